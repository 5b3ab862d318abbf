// The Signature pane: an account chooser over every real account (aliases
// and disabled accounts included), remembered under its own key, the chosen
// account's default signature in the composer's body editor, and "Save"
// with a spinner. What Save does and when it is enabled is the model's
// (preferences/model/signature_model.h); the pane shows it and asks the
// user when another account is chosen, the page left or the window closed
// over unsaved edits.
//
// Main thread.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "composer/editor/ui/editor_view_controller.h"
#include "preferences/model/signature_model.h"
#include "preferences/ui/pref_row_views.h"

// The composer's editor pane, as the signature pane hosts it.
class VKOPrefSignatureEditorViewController : public VKOComposerEditorViewController {
  public:
    using VKOComposerEditorViewController::VKOComposerEditorViewController;
};

class VKOPrefSignatureViewController
    : public VKOComposerBaseViewController,
      public VKOComposerEditorViewControllerProtocol,
      public std::enable_shared_from_this<VKOPrefSignatureViewController> {
  public:
    VKOPrefSignatureViewController();

    void setup_interface() override;

    // The editor hands over a picture to show inside the signature: it is
    // copied into the signature's folder as an inline attachment.
    std::optional<std::filesystem::path> add_inline_image(
        const std::filesystem::path& file) override;
    // A signature takes no attachment files.
    void add_attachment(const std::filesystem::path&) override {}

    // "Save": the editor's last keystrokes are read first.
    void act_update_signature();
    // The pane is about to go: the editor's last keystrokes are read, and
    // unsaved edits asked about (`asking` runs before the question shows).
    // `done` learns whether the pane may go.
    void before_leaving(std::function<void()> asking, std::function<void(bool)> done);

    std::shared_ptr<VKOPrefSignatureModel> model;
    std::unique_ptr<VKOPrefAccountChooser> choose_account_controller;
    std::shared_ptr<VKOPrefSignatureEditorViewController> signature_editor_controller;
    Gtk::Button btn_org_update;
    Gtk::Spinner btn_org_progress;

  private:
    void show_in_editor(const std::shared_ptr<VKOSignatureProxySender>& proxy);
    void account_chosen(const std::shared_ptr<VKOAccount>& account);
    void ask_unsaved(std::function<void(VKOPrefSignatureModel::unsaved_answer)> answer);

    // The chooser's item of the signature in the editor, put back when the
    // user stays with unsaved edits.
    std::size_t shown_index_ = 0;
};
