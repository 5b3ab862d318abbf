// The answers to the platform's remote-notification callbacks. This desktop
// has no remote push service for Kova and registers for none: new mail is
// signalled by IMAP IDLE. The answers are kept so that a push source can be
// plugged in; nothing calls them in the running program.
//
// Device tokens and notification payloads are never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/error/errors.h"
#include "platform/operation/operation_queue.h"

class VKORemoteNotifications {
  public:
    using refresh_fn = std::function<void(const std::string& mail)>;

    // The app cycle's push queue and inbox refresh.
    VKORemoteNotifications();
    VKORemoteNotifications(platform::operation_queue& push_queue, refresh_fn refresh_inbox);

    // Stores the token's hexadecimal form and starts a registration pass.
    void did_register_with_device_token(std::span<const std::uint8_t> token);
    // Starts the same pass; the stored token stays.
    void did_fail_to_register(const VKOError& error);
    // Refreshes the inbox of the account a non-empty "mail" text names.
    void did_receive(const nlohmann::json& user_info);

    // Two lower-case hexadecimal digits per byte, no separator.
    static std::string hex_token(std::span<const std::uint8_t> token);

  private:
    void start_pass();

    platform::operation_queue& push_queue_;
    refresh_fn refresh_inbox_;
};
