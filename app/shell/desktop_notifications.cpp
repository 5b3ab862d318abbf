/*
 * Posts, replaces and withdraws desktop notifications through the application, and signals the
 * launcher entry over D-Bus. The notification's id ties the calls together: it names the posted
 * note, is handed to the click action and is what withdraw takes. The badge travels separately and
 * keeps no state here.
 */
#include "app/shell/desktop_notifications.h"

#include <giomm/dbusconnection.h>
#include <giomm/notification.h>

#include <map>

VKODesktopNotificationSink::VKODesktopNotificationSink(Glib::RefPtr<Gio::Application> application,
                                                       std::string desktop_id)
    : application_(std::move(application)), desktop_id_(std::move(desktop_id)) {}

void VKODesktopNotificationSink::deliver(const VKOUserNotification& n) {
    auto note = Gio::Notification::create(n.title);
    note->set_body(n.body);
    // The desktop has no per-notification sound switch: a silent one is posted
    // with low priority, which notification servers show without a sound.
    note->set_priority(n.silent ? Gio::Notification::Priority::LOW
                                : Gio::Notification::Priority::NORMAL);
    // The "app." prefix addresses the application's own actions, so open_action must be registered
    // there with a string parameter.
    note->set_default_action_variant(std::string("app.") + open_action,
                                     Glib::Variant<Glib::ustring>::create(n.id));
    // Posting again under the same id replaces the earlier notification.
    application_->send_notification(n.id, note);
}

void VKODesktopNotificationSink::withdraw(const std::string& id) {
    application_->withdraw_notification(id);
}

// Only the presence of a label matters: "5" sends urgent true, no label sends urgent false, and
// the text itself is not sent.
void VKODesktopNotificationSink::set_badge(const std::optional<std::string>& label) {
    auto bus = application_->get_dbus_connection();
    if (!bus) return;
    std::map<Glib::ustring, Glib::VariantBase> properties{
        {"urgent", Glib::Variant<bool>::create(label.has_value())},
        {"count-visible", Glib::Variant<bool>::create(false)},
    };
    auto parameters = Glib::VariantContainerBase::create_tuple(
        {Glib::Variant<Glib::ustring>::create("application://" + desktop_id_ + ".desktop"),
         Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>::create(properties)});
    try {
        bus->emit_signal("/org/kova/Mail/LauncherEntry", "com.canonical.Unity.LauncherEntry",
                         "Update", {}, parameters);
    } catch (const Glib::Error&) {
        // No launcher listens: nothing to show the badge on.
    }
}
