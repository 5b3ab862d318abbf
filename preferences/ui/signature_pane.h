// The Signature pane: an account chooser over every real account (aliases
// and disabled accounts included), remembered under its own key, and the
// chosen account's signature in an editor with a "Save" button.
//
// Main thread.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "preferences/ui/pref_row_views.h"
#include "toolkit/controllers/view_controller.h"

// Makes the editor the pane hosts.
class VKOSignatureEditorFactory {
  public:
    virtual ~VKOSignatureEditorFactory() = default;
    virtual std::shared_ptr<VKOViewController> make_editor() = 0;
};

class VKOPrefSignatureViewController
    : public VKOViewController,
      public std::enable_shared_from_this<VKOPrefSignatureViewController> {
  public:
    void setup_interface() override;

    std::unique_ptr<VKOPrefAccountChooser> choose_account_controller;
    std::shared_ptr<VKOViewController> signature_editor_controller;
    Gtk::Button btn_org_update;
    Gtk::Spinner btn_org_progress;
};
