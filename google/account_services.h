// What the account layer calls in the subsystems built above it: the sign-in
// (add-account operation), the push registration step, the label listing and
// the app cycle of synchronisation, and the main window's error presenter. Each subsystem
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

// The user's answer on the welcome screen shown after a sign-in.
class VKOAccountPushNewsletterChoose {
  public:
    bool push = false;
    bool newsletter = false;
};

// The side that waits for the welcome screen's answer. Main thread.
class VKOAddAccountResultViewControllerProtocol {
  public:
    virtual ~VKOAddAccountResultViewControllerProtocol() = default;
    virtual void add_account_answered(const VKOAccountPushNewsletterChoose& choice) = 0;
};

// The welcome screen as the add flow sees it.
class VKOAddAccountViewControllerProtocol {
  public:
    virtual ~VKOAddAccountViewControllerProtocol() = default;
    std::shared_ptr<VKOAccountShadow> account_shadow;
    // Weak: a flow that ended meanwhile is not kept alive by its screen.
    std::weak_ptr<VKOAddAccountResultViewControllerProtocol> add_account_result_delgatex;
};

// The add flow's windows, made by the interface (the account layer draws
// nothing): the window shown while the browser sign-in runs, and the welcome
// screen after it. Every call comes on the main thread.
class VKOAddAccountCreateViewControllerProtocol {
  public:
    virtual ~VKOAddAccountCreateViewControllerProtocol() = default;

    // Shows that the sign-in continues in the browser, with a Cancel control
    // that calls `cancel` (closing the window counts as Cancel). The returned
    // function closes the window without calling `cancel`.
    virtual std::function<void()> show_sign_in_wait(std::function<void()> cancel) = 0;

    // The welcome screen of a new account, answering `delegate`.
    virtual std::shared_ptr<VKOAddAccountViewControllerProtocol> create_view_controller(
        std::shared_ptr<VKOAccountShadow> account_shadow,
        std::weak_ptr<VKOAddAccountResultViewControllerProtocol> delegate) = 0;
    // Shows the screen one second later in a modal window of its own. It
    // answers once: when the user presses its button or closes it.
    virtual void present_controller(
        const std::shared_ptr<VKOAddAccountViewControllerProtocol>& controller) = 0;
};

// Why an account can no longer reach Gmail until the user signs in to it
// again.
enum class signed_out_reason {
    keyring_lost,   // the desktop keyring no longer holds its sign-in
    grant_refused,  // Gmail refused its sign-in for good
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
    // The listing of an account's Gmail labels into its folders, with their
    // counters; fails with the listing's error. Stand-in: an operation failing
    // with data_error.missing_operation.
    using list_folders_factory =
        std::function<std::shared_ptr<VKOBaseOperation>(std::shared_ptr<VKOAccountShadow>)>;
    // Whether the background cycle runs, and a refresh of one folder; main
    // thread. Stand-ins: not active, and no refresh.
    using cycle_active_fn = std::function<bool()>;
    using refresh_folder_fn = std::function<void(const std::shared_ptr<VKOFolder>&)>;
    // Shows an error application-modal; called on any thread. Stand-in: none
    // (the caller's log line stays the only trace).
    using present_error_fn = std::function<void(const VKOError&)>;
    // Shows that an account (by its address) is signed out and why, and
    // offers to sign in to it again; called on any thread. Stand-in: none.
    using present_signed_out_fn = std::function<void(const std::string&, signed_out_reason)>;

    static void set_add_account_factory(add_account_factory f);
    static void set_push_account_factory(push_account_factory f);
    static void set_list_folders_factory(list_folders_factory f);
    static void set_app_cycle(cycle_active_fn active, refresh_folder_fn refresh);
    static void set_error_presenter(present_error_fn f);
    static void set_signed_out_presenter(present_signed_out_fn f);

    static std::shared_ptr<VKOBaseOperation> make_add_account_operation(
        const std::optional<std::string>& mail,
        const std::shared_ptr<VKOAddAccountCreateViewControllerProtocol>& controller);
    static std::shared_ptr<VKOBaseOperation> make_push_account_operation(
        std::shared_ptr<VKOAccountShadow> shadow);
    static std::shared_ptr<VKOBaseOperation> make_list_folders_operation(
        std::shared_ptr<VKOAccountShadow> shadow);
    static bool cycle_active();
    static void refresh_folder(const std::shared_ptr<VKOFolder>& folder);
    static void present_error(const VKOError& error);
    static void present_signed_out(const std::string& mail, signed_out_reason reason);

    VKOAccountServices() = delete;
};
