// What the account layer calls in the subsystems built above it: the sign-in
// (add-account operation), the push registration step and the app cycle of
// synchronisation, and the main window's error presenter. Each subsystem
// plugs its own in at start-up, before the first account operation runs;
// until then the stand-ins described below answer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Core/error/errors.h"
#include "Core/operations/base_operation.h"

class VKOAccountShadow;
class VKOFolder;

// The maker of the welcome screen shown after a sign-in; the sign-in hands
// it on to its completing step.
class VKOAddAccountCreateViewControllerProtocol {
  public:
    virtual ~VKOAddAccountCreateViewControllerProtocol() = default;
};

class VKOAccountServices {
  public:
    // A new add-account operation for an optional login hint; its error after
    // the end is the sign-in's. Stand-in: an operation failing with
    // data_error.missing_operation.
    using add_account_factory = std::function<std::shared_ptr<VKOBaseOperation>(
        const std::optional<std::string>& mail,
        const std::shared_ptr<VKOAddAccountCreateViewControllerProtocol>& controller)>;
    // The push registration step for a snapshot whose push_state says what to
    // do. Stand-in: an operation that finishes at once with no result.
    using push_account_factory =
        std::function<std::shared_ptr<VKOBaseOperation>(std::shared_ptr<VKOAccountShadow>)>;
    // Whether the background cycle runs, and a refresh of one folder; main
    // thread. Stand-ins: not active, and no refresh.
    using cycle_active_fn = std::function<bool()>;
    using refresh_folder_fn = std::function<void(const std::shared_ptr<VKOFolder>&)>;
    // Shows an error application-modal; called on any thread. Stand-in: none
    // (the caller's log line stays the only trace).
    using present_error_fn = std::function<void(const VKOError&)>;

    static void set_add_account_factory(add_account_factory f);
    static void set_push_account_factory(push_account_factory f);
    static void set_app_cycle(cycle_active_fn active, refresh_folder_fn refresh);
    static void set_error_presenter(present_error_fn f);

    static std::shared_ptr<VKOBaseOperation> make_add_account_operation(
        const std::optional<std::string>& mail,
        const std::shared_ptr<VKOAddAccountCreateViewControllerProtocol>& controller);
    static std::shared_ptr<VKOBaseOperation> make_push_account_operation(
        std::shared_ptr<VKOAccountShadow> shadow);
    static bool cycle_active();
    static void refresh_folder(const std::shared_ptr<VKOFolder>& folder);
    static void present_error(const VKOError& error);

    VKOAccountServices() = delete;
};
