#include "platform/ui/alert.h"

#include <memory>

#include "platform/ui/layer_widget.h"

namespace platform::ui {

void show_alert(Gtk::Window* parent, alert_info info, std::function<void(int)> done) {
    auto dialog = std::make_shared<Gtk::MessageDialog>(
        info.message, false, info.warning ? Gtk::MessageType::WARNING : Gtk::MessageType::INFO,
        Gtk::ButtonsType::NONE, true);
    dialog->set_secondary_text(info.informative);
    // Untitled, the alert would be read as a nameless dialog.
    set_accessible_label(*dialog, info.message);
    if (parent) dialog->set_transient_for(*parent);
    for (std::size_t i = 0; i < info.buttons.size(); ++i) {
        auto* button = dialog->add_button(info.buttons[i], static_cast<int>(i));
        // The dialog also points the button's name at its own text, and the
        // toolkit then reads both: "Dismiss Dismiss".
        gtk_accessible_reset_relation(GTK_ACCESSIBLE(button->gobj()),
                                      GTK_ACCESSIBLE_RELATION_LABELLED_BY);
    }
    dialog->set_default_response(0);
    dialog->set_hide_on_close(true);
    // The handler keeps the dialog alive until the answer; the last reference
    // goes on an idle turn, after GTK has finished with the signal.
    auto holder = std::make_shared<std::shared_ptr<Gtk::MessageDialog>>(dialog);
    const int closed = info.closed_answer;
    dialog->signal_response().connect([holder, closed, done = std::move(done)](int response) {
        if (!*holder) return;
        auto d = std::move(*holder);
        d->hide();
        Glib::signal_idle().connect_once([d] {});
        done(response >= 0 ? response : closed);
    });
    dialog->present();
}

}  // namespace platform::ui
