/*
 * Turns remote-notification callbacks into work for the rest of the sync code. A registration,
 * successful or failed, updates the configuration and queues a push pass over the accounts; a
 * received notification refreshes the inbox of the account it names.
 */
#include "sync/remote_notifications.h"

#include "Core/config/config.h"
#include "Core/logging/log.h"
#include "sync/app_cycle_manager.h"
#include "sync/push_operations.h"

namespace {

// Nothing registers for remote notifications here, so none of their kinds is
// ever enabled.
constexpr bool remote_notification_types_enabled = false;

}  // namespace

// The manager is looked up on each call of the lambda. The queue is kept by reference in either
// constructor, so it must outlive this object.
VKORemoteNotifications::VKORemoteNotifications()
    : VKORemoteNotifications(VKOAppCycleManager::shared().refresh_push_queue,
                             [](const std::string& mail) {
                                 VKOAppCycleManager::shared().refresh_account_inbox(mail);
                             }) {}

VKORemoteNotifications::VKORemoteNotifications(platform::operation_queue& push_queue,
                                               refresh_fn refresh_inbox)
    : push_queue_(push_queue), refresh_inbox_(std::move(refresh_inbox)) {}

// The high half of each byte comes first: the bytes 0x0a and 0xff give "0aff". An empty token
// gives an empty text.
std::string VKORemoteNotifications::hex_token(std::span<const std::uint8_t> token) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(token.size() * 2);
    for (auto byte : token) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

// Logs the token's length only. Both settings are written before the pass is queued, so the pass
// cannot run ahead of them.
void VKORemoteNotifications::did_register_with_device_token(std::span<const std::uint8_t> token) {
    log_verbose("didRegisterForRemoteNotificationsWithDeviceToken " + std::to_string(token.size()) +
                " bytes");
    auto& config = VKOConfig::shared();
    config.set_apn_token(hex_token(token));
    config.notification_user_permission_enabled = remote_notification_types_enabled;
    start_pass();
}

void VKORemoteNotifications::did_fail_to_register(const VKOError& error) {
    log_error("didFailToRegisterForRemoteNotificationsWithError " + error.localized_description());
    VKOConfig::shared().notification_user_permission_enabled = remote_notification_types_enabled;
    start_pass();
}

// A payload that is no object logs an empty key list and is dropped. The type of "mail" is checked
// before get, which would throw on anything but a text.
void VKORemoteNotifications::did_receive(const nlohmann::json& user_info) {
    // The keys only: the values are the sender's.
    std::string keys;
    if (user_info.is_object())
        for (auto& [name, value] : user_info.items()) keys += (keys.empty() ? "" : ",") + name;
    log_verbose("didReceiveRemoteNotification keys " + keys);
    if (!user_info.is_object()) return;
    auto mail = user_info.find("mail");
    if (mail == user_info.end() || !mail->is_string()) return;
    auto address = mail->get<std::string>();
    // An empty refresh function is skipped, since calling it would throw.
    if (!address.empty() && refresh_inbox_) refresh_inbox_(address);
}

// Each call queues a new operation with its default folder.
void VKORemoteNotifications::start_pass() {
    push_queue_.add_operation(std::make_shared<VKOPushMultipleAccountOperation>());
}
