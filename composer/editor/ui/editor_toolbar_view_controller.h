// The formatting toolbar above the body editor: a collapsed row with the three
// insertion commands or an expanded row with every formatting command, the
// choice kept under "toolbar_expanded_key" and shared by every composer and
// the signature editor. Controls are made once; collapsing only gives hidden
// ones width 0. Frames are in points from the view's top-left corner, the
// controls lifted 4 points above its top edge (the view lets them overflow);
// a toggle moves them over 0.25 s on the frame clock.
//
// Clicks and choices go to the delegate (the editor pane) as commands; the
// page's selection reports set the controls. The link sheet and the image
// chooser open only after the page has saved its selection.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "composer/editor/editor_command.h"
#include "composer/editor/ui/composer_base_view_controller.h"
#include "composer/editor/ui/toolbar_controls.h"

class VKOComposerEditorToolbarViewControllerProtocol {
  public:
    virtual ~VKOComposerEditorToolbarViewControllerProtocol() = default;
    // `completion` runs once the page has run the command.
    virtual void toolbar_did_command(editor_command command, const nlohmann::json& arguments,
                                     std::function<void()> completion) = 0;
};

class VKOComposerEditorToolbarLinkViewControllerProtocol {
  public:
    virtual ~VKOComposerEditorToolbarLinkViewControllerProtocol() = default;
    virtual void link_chosen(const std::string& text) = 0;
};

struct VKOToolbarFrame {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const VKOToolbarFrame&) const = default;
};

class VKOComposerEditorToolbarViewController
    : public VKOComposerBaseViewController,
      public VKOComposerEditorToolbarButtonEventProtocol,
      public VKOComposerEditorToolbarLinkViewControllerProtocol,
      public std::enable_shared_from_this<VKOComposerEditorToolbarViewController> {
  public:
    VKOComposerEditorToolbarViewController();
    ~VKOComposerEditorToolbarViewController() override;

    static constexpr const char* toolbar_expanded_key = "toolbar_expanded_key";
    static constexpr double my_minus = 4.0;

    std::weak_ptr<VKOComposerEditorToolbarViewControllerProtocol> composer_editor_toolbar_delegatex;
    nlohmann::json my_last_selection = nlohmann::json::object();

    static const std::vector<editor_command>& extended_commands();
    static const std::vector<editor_command>& basic_commands();
    const std::vector<std::shared_ptr<VKOComposerEditorToolbarButtonProtocol>>& toolbar_buttons();
    VKOToolbarExpandButton& expand_btn();

    void setup_interface() override;
    void update_appearance() override;

    // Places the expand button (x 0 for a signature, 26 for a mail) and shows
    // the stored row.
    void set_up(std::shared_ptr<VKOComposerMessageProtocol> message);
    void restore_expanded_state();
    void act_toolbar_expand();
    void show_commands(std::vector<editor_command> commands, bool immediately);
    void button_did_command(editor_command command,
                            const std::optional<nlohmann::json>& value) override;
    void open_link_sheet();
    void link_chosen(const std::string& text) override;
    void choose_attachments();
    void set_enabled(bool enabled);
    void update_selection(const nlohmann::json& selection);
    std::shared_ptr<VKOComposerEditorToolbarButtonProtocol> button_for_command(
        editor_command command);
    std::shared_ptr<VKOComposerEditorToolbarButtonProtocol> make_button(editor_command command);

    // Where each control ends up (the animation's target), in the order of
    // toolbar_buttons.
    const std::vector<VKOToolbarFrame>& button_frames() const { return targets_; }
    bool is_animating() const { return tick_ != 0; }

    // How the choosers and the link sheet are shown; tests replace them.
    std::function<void(std::function<void(std::vector<std::string>)>)> run_attachment_chooser;
    std::function<void(std::function<void(std::optional<std::string>)>)> run_image_chooser;
    std::function<void(std::optional<std::string> anchor_href)> present_link_sheet;

    std::string description() const override { return "VKOComposerEditorToolbarViewController"; }

  private:
    void layout_buttons(const std::vector<editor_command>& visible, bool animated);
    void place(std::size_t index, const VKOToolbarFrame& frame);
    void send(editor_command command, const nlohmann::json& arguments,
              std::function<void()> completion);

    Gtk::Fixed fixed_;
    std::vector<std::shared_ptr<VKOComposerEditorToolbarButtonProtocol>> buttons_;
    std::unique_ptr<VKOToolbarExpandButton> expand_;
    std::vector<VKOToolbarFrame> shown_, targets_, starts_;
    gint64 animation_start_ = 0;
    guint tick_ = 0;
};
