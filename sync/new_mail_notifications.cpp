/*
 * Turns new-message reports into desktop notifications and a launcher badge. Posting runs on the
 * main queue, where the report becomes a notification, is recorded by id in a shared table and
 * goes to the sink. A click brings the id back, which removes the entry and opens its message. One
 * mutex guards the sink, the opener and the table, and is released before the sink or opener is
 * called. Reports handled while no sink is set are dropped.
 */
#include "sync/new_mail_notifications.h"

#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "Core/preferences/preference_data.h"
#include "platform/dispatch/queue.h"
#include "store/model/enums.h"

namespace {

struct center {
    std::mutex mutex;
    std::shared_ptr<VKONotificationSink> sink;
    VKONotificationCenterUtility::message_opener open;
    // The notifications this process posted and not yet handled: id -> zguid.
    std::map<std::string, std::string> posted;
    // Atomic because make_notification counts it up without taking the mutex.
    std::atomic<std::uint64_t> next_id{0};
};

// Kept for good: the sink may hold the desktop application, which must not
// be released during the process's exit.
center& the_center() {
    static center& c = *std::make_unique<center>().release();
    return c;
}

// Blanks and tabs only: line breaks stay.
std::string trim_blanks(const std::string& s) {
    auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// Only a stored integer 0 silences; a missing value or another type leaves the sound on. Both
// integer types are tested because any_cast needs the exact type held.
bool sound_turned_off() {
    auto value = VKOPreferenceData::shared().get(VKONotificationCenterUtility::sound_preference);
    if (!value.has_value()) return false;
    if (value.type() == typeid(std::int64_t)) return std::any_cast<std::int64_t>(value) == 0;
    if (value.type() == typeid(int)) return std::any_cast<int>(value) == 0;
    return false;
}

}  // namespace

std::optional<VKOUserNotification> VKONotificationCenterUtility::make_notification(
    const VKONewMessageInfo& info, bool silent) {
    if (info.push_state == raw_value(push_condition::p_none)) return std::nullopt;
    VKOUserNotification n;
    n.id = "new-mail-" + std::to_string(++the_center().next_id);
    n.title = info.sender;
    // The joining space is trimmed when one side is empty: subject "" and snippet "Hi" give "Hi".
    n.body = trim_blanks(info.subject + " " + info.snippet);
    n.message_zguid = info.zguid;
    n.silent = silent;
    return n;
}

void VKONotificationCenterUtility::set_sink(std::shared_ptr<VKONotificationSink> sink) {
    std::lock_guard lock(the_center().mutex);
    the_center().sink = std::move(sink);
}

void VKONotificationCenterUtility::set_message_opener(message_opener open) {
    std::lock_guard lock(the_center().mutex);
    the_center().open = std::move(open);
}

void VKONotificationCenterUtility::notify_new_message(const VKONewMessageInfo& info) {
    if (info.push_state == raw_value(push_condition::p_none)) return;
    platform::main_queue().async([info] {
        auto notification = make_notification(info, sound_turned_off());
        if (!notification) return;
        std::shared_ptr<VKONotificationSink> sink;
        {
            std::lock_guard lock(the_center().mutex);
            sink = the_center().sink;
            if (!sink) return;
            // Recorded before delivery, so that a click arriving at once already finds its entry.
            the_center().posted[notification->id] = notification->message_zguid;
        }
        sink->deliver(*notification);
        sink->set_badge(std::string("."));
    });
}

void VKONotificationCenterUtility::clear_dock_badge() {
    platform::main_queue().async([] {
        std::shared_ptr<VKONotificationSink> sink;
        {
            std::lock_guard lock(the_center().mutex);
            sink = the_center().sink;
        }
        if (sink) sink->set_badge(std::nullopt);
    });
}

void VKONotificationCenterUtility::activated(const std::string& id) {
    std::shared_ptr<VKONotificationSink> sink;
    message_opener open;
    std::string zguid;
    {
        std::lock_guard lock(the_center().mutex);
        auto found = the_center().posted.find(id);
        if (found == the_center().posted.end()) return;
        zguid = found->second;
        // Erasing makes a click count once: a second call with the same id returns above.
        the_center().posted.erase(found);
        sink = the_center().sink;
        open = the_center().open;
    }
    // Called with the mutex released, since an opener that came back into this class would
    // otherwise lock it twice.
    if (open) open(zguid);
    if (sink) sink->withdraw(id);
}
