/*
 * Asks for a link address in a small modal window and hands it to the delegate. present_over
 * builds the window and stores a shared pointer to the object in self_, so the sheet keeps itself
 * alive while open. OK and Return lead to confirm_link; Cancel, Escape and the window's close
 * button lead to close_sheet. Either one empties self_, which ends that ownership.
 */
#include "composer/editor/ui/link_sheet.h"

#include "platform/dispatch/queue.h"
#include "platform/foundation/localization.h"

VKOComposerEditorToolbarLinkViewController::VKOComposerEditorToolbarLinkViewController() {
    window_.set_modal(true);
    window_.set_resizable(false);
    window_.set_default_size(400, 100);
    window_.set_title(platform::localized("Insert Link"));
    // Returning true stops GTK from destroying the window, which close_sheet has hidden. The false
    // connects this handler ahead of the default one, so its result counts.
    window_.signal_close_request().connect(
        [this] {
            close_sheet();
            return true;
        },
        false);
}

VKOComposerEditorToolbarLinkViewController::~VKOComposerEditorToolbarLinkViewController() {
    window_.hide();
}

void VKOComposerEditorToolbarLinkViewController::setup_interface() {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    box->set_margin(20);
    box->set_margin_bottom(10);
    link_field_.set_placeholder_text("https://www.example.com");
    link_field_.set_size_request(-1, 20);
    link_field_.set_hexpand(true);
    // Filled in while the sheet is built, so anchor_href has to be set before present_over.
    if (anchor_href && !anchor_href->empty()) link_field_.set_text(*anchor_href);
    link_field_.set_activates_default(true);
    box->append(link_field_);

    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
    buttons->set_halign(Gtk::Align::END);
    buttons->set_valign(Gtk::Align::END);
    buttons->set_vexpand(true);
    cancel_.set_label(platform::localized("Cancel"));
    ok_.set_label(platform::localized("OK"));
    cancel_.set_size_request(60, 20);
    ok_.set_size_request(60, 20);
    ok_.add_css_class("suggested-action");
    cancel_.signal_clicked().connect([this] { close_sheet(); });
    ok_.signal_clicked().connect([this] { confirm_link(); });
    buttons->append(cancel_);
    buttons->append(ok_);
    box->append(*buttons);
    window_.set_child(*box);
    window_.set_default_widget(ok_);

    // Return confirms and Escape cancels, wherever the focus is.
    auto keys = Gtk::ShortcutController::create();
    keys->set_scope(Gtk::ShortcutScope::GLOBAL);
    keys->add_shortcut(Gtk::Shortcut::create(
        Gtk::KeyvalTrigger::create(GDK_KEY_Return, Gdk::ModifierType(0)),
        Gtk::CallbackAction::create([this](Gtk::Widget&, const Glib::VariantBase&) {
            confirm_link();
            return true;
        })));
    keys->add_shortcut(Gtk::Shortcut::create(
        Gtk::KeyvalTrigger::create(GDK_KEY_Escape, Gdk::ModifierType(0)),
        Gtk::CallbackAction::create([this](Gtk::Widget&, const Glib::VariantBase&) {
            close_sheet();
            return true;
        })));
    window_.add_controller(keys);
}

void VKOComposerEditorToolbarLinkViewController::present_over(Gtk::Window* parent) {
    setup_interface();
    if (parent) window_.set_transient_for(*parent);
    // shared_from_this() throws unless a shared_ptr already owns the sheet.
    self_ = shared_from_this();
    window_.present();
    link_field_.grab_focus();
}

void VKOComposerEditorToolbarLinkViewController::confirm_link() {
    // Return and a click on OK can both arrive; the second finds self_ empty, so the link is sent
    // once.
    if (!self_) return;
    window_.hide();
    std::weak_ptr<VKOComposerEditorToolbarLinkViewControllerProtocol> delegate =
        composer_toolbar_link_delegatex;
    // The editor takes the link only once the sheet has gone.
    platform::main_queue().after(confirm_delay, [delegate, self = std::move(self_)] {
        // The captured self keeps the field alive until its text is read here. An editor closed
        // during the delay is not called.
        if (auto d = delegate.lock()) d->link_chosen(self->link_field_.get_text());
    });
}

// After confirm_link self_ is empty, so this merely hides the window again and does not call back
// a link already on its way.
void VKOComposerEditorToolbarLinkViewController::close_sheet() {
    window_.hide();
    // Released on a later turn: this may run inside the sheet's own handler.
    if (auto self = std::move(self_)) Glib::signal_idle().connect_once([self] {});
}
