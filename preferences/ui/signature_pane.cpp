#include "preferences/ui/signature_pane.h"

#include "platform/foundation/localization.h"
#include "preferences/ui/preference_window.h"

using platform::localized;

void VKOPrefSignatureViewController::setup_interface() {
    auto& root = view();
    root.set_orientation(Gtk::Orientation::VERTICAL);
    choose_account_controller = std::make_unique<VKOPrefAccountChooser>(
        std::make_unique<VKOPrefSignatureChooseAccountModel>());
    choose_account_controller->set_margin(20);
    choose_account_controller->set_margin_bottom(0);
    root.append(*choose_account_controller);

    Gtk::Widget* editor = nullptr;
    if (auto& factory = VKOPreferenceServices::shared().signature_editor) {
        signature_editor_controller = factory->make_editor();
        if (signature_editor_controller) editor = &signature_editor_controller->view();
    }
    if (!editor) {
        // Without the composer's editor the pane says so instead of editing.
        auto* placeholder = Gtk::make_managed<Gtk::Label>(
            localized("The signature editor is not available in this build."));
        placeholder->add_css_class("dim-label");
        editor = placeholder;
    }
    editor->set_margin_start(20);
    editor->set_margin_end(20);
    editor->set_margin_top(20);
    editor->set_vexpand(true);
    root.append(*editor);

    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
    buttons->set_halign(Gtk::Align::END);
    buttons->set_margin(20);
    btn_org_update.set_label(localized("Save"));
    btn_org_update.set_size_request(60, 24);
    btn_org_update.set_sensitive(false);
    btn_org_progress.set_visible(false);
    buttons->append(btn_org_progress);
    buttons->append(btn_org_update);
    root.append(*buttons);
    choose_account_controller->load(VKOPreferenceServices::shared().main_context());
}
