// The body editor of a composer window (and, subclassed with nothing of its
// own, of the signature editor): the formatting toolbar above the editor web
// view. It carries out the toolbar's commands (files to attach, an image to
// show inline, formatting for the page) and relays the editor's focus and
// selection to the toolbar. File requests go to its delegate: the composer
// (its attachment strip) or the signature pane.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <sigc++/connection.h>

#include <nlohmann/json.hpp>

#include "composer/editor/ui/composer_base_view_controller.h"
#include "composer/editor/ui/editor_toolbar_view_controller.h"
#include "composer/editor/ui/editor_web_view_controller.h"

class VKOComposerEditorViewControllerProtocol {
  public:
    virtual ~VKOComposerEditorViewControllerProtocol() = default;
    // The address the page should show, or none.
    virtual std::optional<std::filesystem::path> add_inline_image(
        const std::filesystem::path& file) = 0;
    virtual void add_attachment(const std::filesystem::path& file) = 0;
};

class VKOComposerEditorViewController
    : public VKOComposerBaseViewController,
      public VKOComposerEditorToolbarViewControllerProtocol,
      public VKOComposerEditorWebViewControllerProtocol,
      public std::enable_shared_from_this<VKOComposerEditorViewController> {
  public:
    explicit VKOComposerEditorViewController(VKOEditorServices services = {});
    ~VKOComposerEditorViewController() override;

    std::weak_ptr<VKOComposerEditorViewControllerProtocol> composer_editor_delegatex;

    std::shared_ptr<VKOComposerEditorWebViewController> web_view_controller();
    std::shared_ptr<VKOComposerEditorToolbarViewController> toolbar_controller();

    void setup_interface() override;
    // The body's page follows the desktop's look after it loaded with one.
    void update_appearance() override;

    void toolbar_did_command(editor_command command, const nlohmann::json& arguments,
                             std::function<void()> completion) override;

    void editor_selection_changed(const nlohmann::json& state) override;
    void editor_focus_changed(bool focused) override;
    std::optional<std::filesystem::path> add_inline_image(
        const std::filesystem::path& file) override;
    void add_attachment(const std::filesystem::path& file) override;

    std::string description() const override { return "VKOComposerEditorViewController"; }

  private:
    // Where the keyboard went when the body let it go: into a menu of the
    // toolbar, or elsewhere.
    void check_focus_left();
    void menu_closed();

    VKOEditorServices services_;
    sigc::connection focus_check_, menu_closed_;
    std::optional<bool> shown_dark_;
    std::shared_ptr<VKOComposerEditorWebViewController> web_view_controller_;
    std::shared_ptr<VKOComposerEditorToolbarViewController> toolbar_controller_;
};
