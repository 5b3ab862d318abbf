// The layers of one thread-list row: the content (sender, date, avatar,
// subject with draft prefixes and the thread's message count, paper clip,
// two lines of snippet, the unread dot and the star, which are buttons, and
// the grab handle on the last row of a day in the inbox) and, behind it,
// the swipe background that shows what a sideways swipe will do.
//
// A row builds its layers once and only changes their contents when it is
// filled again. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "people/table_roller.h"
#include "platform/foundation/notification_center.h"
#include "store/model/enums.h"
#include "toolkit/layers/button_view.h"
#include "toolkit/layers/image_view.h"
#include "toolkit/layers/label_view.h"
#include "toolkit/layers/shape_views.h"
#include "toolkit/table/row_view.h"

namespace platform::entity {
class object;
}
class VKOFolder;
class VKOMessage;
class VKOThread;
class VKOThreadSort;

// What a row asks of the list that owns it.
class LMNMessageTableCellViewProtocol {
  public:
    virtual ~LMNMessageTableCellViewProtocol() = default;
    virtual bool is_inbox() const = 0;
    virtual bool is_searching() const = 0;
    virtual std::shared_ptr<platform::entity::object> object_at_row(long row) = 0;
    // The folder the account manager has selected.
    virtual std::shared_ptr<VKOFolder> row_selected_folder() const = 0;
    // Runs a command on the row's thread (the dot and the star).
    virtual void perform_row_action(vko_action_type type,
                                    const std::shared_ptr<VKOThread>& thread) = 0;
};

// Where rows get the pictures of senders. The icons service answers here
// once it is installed; until then rows show the sender's initials.
class VKORowIconSource {
  public:
    using image_answer = std::function<void(std::shared_ptr<const platform::image> image,
                                            std::optional<bool> person)>;
    virtual ~VKORowIconSource() = default;
    // Answers on the main thread.
    virtual void icon_for_row(const std::string& mail, const std::string& name,
                              image_answer answer) = 0;
    // Asks for a fresh look-up; `done` runs on any thread when it has ended.
    virtual void icon_for_cell(const std::string& mail, const std::string& name,
                               std::function<void()> done) = 0;
    // The source of the process, none until one is installed.
    static std::shared_ptr<VKORowIconSource>& shared();
    // The object posting "icon_downloaded_noty".
    static const void*& notification_sender();
};

// The star.
class LMNMessageTableCellViewButton : public LMNButtonView {
  public:
    float alpha_overlay_image_view = 0.6f;
    std::shared_ptr<LMNImageView> overlay_image_view();
    void build_layers() override;
    void set_hovering(bool hovering) override;
    void render_overlay(button_status) override {}

  private:
    std::shared_ptr<LMNImageView> overlay_image_view_;
};

// The unread dot.
class LMNMessageTableCellViewUnreadButton : public LMNButtonView {
  public:
    float alpha_overlay = 0.6f;
    // The pressed colour: hue 340 as the toolkit's HSB reads it.
    static platform::color pressed_color();
    std::shared_ptr<LMNView> overlay_unread_view();
    void build_layers() override;
    void set_hovering(bool hovering) override;
    void render_status(button_status s) override;
    void render_overlay(button_status) override {}

  private:
    std::shared_ptr<LMNView> overlay_unread_view_;
};

class LMNMessageTableCellView : public LMNCellView, public VKOMacTableCellRollerProtocol {
  public:
    static constexpr const char* icon_roller_name = "ICON_ROLLER";
    static constexpr std::size_t subject_limit = 50;
    static constexpr std::size_t snippet_limit = 120;

    std::weak_ptr<LMNMessageTableCellViewProtocol> cell_delegatex;
    const std::shared_ptr<LMNLabelView> subject_label = LMNView::make<LMNLabelView>();
    const std::shared_ptr<LMNLabelView> thread_label = LMNView::make<LMNLabelView>();
    const std::shared_ptr<LMNLabelView> thread_border = LMNView::make<LMNLabelView>();
    const std::shared_ptr<LMNLabelView> detail_label = LMNView::make<LMNLabelView>();
    const std::shared_ptr<LMNLabelView> from_label = LMNView::make<LMNLabelView>();
    const std::shared_ptr<LMNLabelView> date_label = LMNView::make<LMNLabelView>();
    const std::shared_ptr<LMNMessageTableCellViewUnreadButton> unread_view =
        LMNView::make<LMNMessageTableCellViewUnreadButton>();
    const std::shared_ptr<LMNMessageTableCellViewButton> starred_view =
        LMNView::make<LMNMessageTableCellViewButton>();
    const std::shared_ptr<LMNDarkModeImageView> attachment_view =
        LMNView::make<LMNDarkModeImageView>();
    const std::shared_ptr<LMNImageView> section_view = LMNView::make<LMNImageView>();
    bool is_section = false;
    const std::shared_ptr<LMNImageView> img_view = LMNView::make<LMNImageView>();
    // The sender's initials while no picture is shown.
    const std::shared_ptr<LMNLabelView> initials_label = LMNView::make<LMNLabelView>();
    // Outlines of the avatar and the count box.
    const std::shared_ptr<LMNBorderView> img_border = LMNView::make<LMNBorderView>();
    const std::shared_ptr<LMNBorderView> thread_box = LMNView::make<LMNBorderView>();
    const std::shared_ptr<LMNView> filino_view = LMNView::make<LMNView>();
    const std::shared_ptr<LMNView> selection_view = LMNView::make<LMNView>();
    std::shared_ptr<VKOMessage> message;
    // Fixed when the layers are built: "pref_show_icons" was 1.
    bool shows_icons = false;

    ~LMNMessageTableCellView() override;

    // The index row shown, when the object is one with a thread and a message.
    std::shared_ptr<VKOThreadSort> sort_row() const;

    void set_selected(bool flag) override;
    void build_layers() override;
    void fill() override;
    bool is_bulk_swipe(const LMNEvent& e) override;
    void show_action(const std::shared_ptr<VKOLMNTableSwipeActions>&) override;
    void begin_slide_out(bool) override { update_background(false); }
    void swipe_cancelled() override { update_background(false); }
    void set_animating(bool animating) override { update_background(animating); }
    void dark_mode_changed() override { update_background(false); }
    virtual void update_background(bool raised);

    // Sender, subject, date and snippet: the avatar's initials and the
    // message count say nothing read aloud.
    std::string accessible_name() const override;
    void toggle_unread();
    void toggle_star();
    void icon_changed(const platform::notification& note);
    // The icon roller's refresh of the sender's picture; `done` always runs.
    void reload_sender_icon(const std::optional<std::string>& roller_name,
                            std::function<void()> done);

    // The icon roller's view of the row.
    bool roller_has_message() const override { return message != nullptr; }
    // True while the avatar shows a picture found by the icon service that
    // is not the initials one.
    bool icon_fetched() const override { return icon_fetched_; }
    void reload_sender_icon(const std::shared_ptr<VKOMacTableRoller>& roller,
                            const std::shared_ptr<VKOMacTableCellRollerProtocol>& cell,
                            const std::shared_ptr<VKOBaseOperation>& turn) override;

    // The texts, exposed for the list's tests and the benchmark.
    static std::string sender_text(const VKOMessage& message, bool unified);
    static std::string subject_text(const VKOMessage& message, bool any_in_drafts);

  private:
    void update_section(const VKOThreadSort& row);
    void set_section(std::int32_t day);
    void load_sender_icon(const VKOMessage& message);
    void show_initials(const std::string& name, const std::string& mail);
    void layout_subject(const VKOThreadSort& row, bool has_attachments);

    platform::observer_token icon_observer_;
    bool icon_fetched_ = false;
};

class LMNMessageTableRowActionView : public LMNRowActionView {
  public:
    std::shared_ptr<LMNView> sfondo_view();
    std::shared_ptr<LMNView> action_bg_left();
    std::shared_ptr<LMNLabelView> action_label_left();
    std::shared_ptr<LMNView> action_bg_right();
    std::shared_ptr<LMNImageView> action_bg_right_image();
    std::shared_ptr<LMNImageView> action_bg_left_image();
    std::shared_ptr<LMNLabelView> action_label_right();

    void build_layers() override;
    void show_action(const std::shared_ptr<VKOLMNTableSwipeActions>& actions) override;
    void show_swipe_state(bool armed, bool toward_left) override;
    void swipe_cancelled() override;
    void reset_swipe() override;
    void swipe_finished() override;
    virtual void set_armed(bool armed);

  private:
    std::shared_ptr<LMNView> sfondo_view_;
    std::shared_ptr<LMNView> action_bg_left_;
    std::shared_ptr<LMNLabelView> action_label_left_;
    std::shared_ptr<LMNView> action_bg_right_;
    std::shared_ptr<LMNImageView> action_bg_right_image_;
    std::shared_ptr<LMNImageView> action_bg_left_image_;
    std::shared_ptr<LMNLabelView> action_label_right_;
};
