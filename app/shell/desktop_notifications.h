// New-mail notifications on the desktop: GNotification through the
// application, and the launcher entry's badge through the launcher-entry
// D-Bus signal (launchers that support it show the entry as needing
// attention; it carries no count).
#pragma once

#include <giomm/application.h>

#include <string>

#include "sync/new_mail_notifications.h"

class VKODesktopNotificationSink final : public VKONotificationSink {
  public:
    // `desktop_id`: the application's desktop file name without ".desktop".
    VKODesktopNotificationSink(Glib::RefPtr<Gio::Application> application, std::string desktop_id);

    void deliver(const VKOUserNotification& notification) override;
    void withdraw(const std::string& id) override;
    void set_badge(const std::optional<std::string>& label) override;

    // The application action a click runs, with the notification's id.
    static constexpr const char* open_action = "open-new-mail";

  private:
    Glib::RefPtr<Gio::Application> application_;
    std::string desktop_id_;
};
