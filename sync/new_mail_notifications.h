// New-mail notifications and the launcher badge. Message import reports each
// new unread inbox message; a user whose account's push is not turned off
// (push state other than p_none) gets a desktop notification with the sender
// as title and subject and snippet as text, and the launcher shows the
// badge, cleared when the application becomes active.
//
// What a notification shows comes from received mail: it is handed to the
// desktop as plain text, never logged. A click acts only on a notification
// this process posted, and then only by the message's identifier, which the
// interface looks up among the stored rows.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "content/import_hooks.h"

struct VKOUserNotification {
    // Unique within the process; the desktop hands it back on a click.
    std::string id;
    std::string title;
    std::string body;
    // The "message" entry: the message's zguid.
    std::string message_zguid;
    bool silent = false;
};

// The desktop's side (a platform implementation; tests record).
class VKONotificationSink {
  public:
    virtual ~VKONotificationSink() = default;
    virtual void deliver(const VKOUserNotification& notification) = 0;
    virtual void withdraw(const std::string& id) = 0;
    // "." shows the badge, none clears it.
    virtual void set_badge(const std::optional<std::string>& label) = 0;
};

class VKONotificationCenterUtility {
  public:
    static constexpr const char* sound_preference = "pref_notification_sound";
    // Opens a message by its zguid (the action manager's show_select_message).
    using message_opener = std::function<void(const std::string& zguid)>;

    // The notification of a new message, or none when the account's push is
    // p_none. `silent`: the sound preference holds the integer 0.
    static std::optional<VKOUserNotification> make_notification(const VKONewMessageInfo& info,
                                                                bool silent);

    static void set_sink(std::shared_ptr<VKONotificationSink> sink);
    static void set_message_opener(message_opener open);

    // Any thread; delivers from the main queue, then shows the badge.
    static void notify_new_message(const VKONewMessageInfo& info);
    // Any thread; clears the badge from the main queue.
    static void clear_dock_badge();
    // Main thread: the user clicked the notification with that id. Unknown
    // ids (not posted by this process, or already handled) do nothing.
    static void activated(const std::string& id);

    VKONotificationCenterUtility() = delete;
};
