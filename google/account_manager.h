// The account hub of the interface: the current selection (an account, one
// of its folders, the threads chosen in the thread list), the live list of
// every account row in display order, the listeners told of each selection
// change, and the queue that runs account changes one at a time.
//
// Threads: the selection, the listener calls and the live list belong to the
// main thread. The queued operations run on `account_queue`; their
// completions run on the thread that finishes them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/error/errors.h"
#include "google/account_services.h"
#include "platform/entity/monitor.h"
#include "platform/foundation/multicast.h"
#include "platform/foundation/user_defaults.h"
#include "platform/operation/operation_queue.h"
#include "store/model/enums.h"
#include "store/thread_sort_query.h"

class VKOAccount;
class VKOFolder;
class VKOThread;

enum class account_event_type : std::uint8_t { account_changed, folder_changed, threads_changed };

// A listener of selection changes. Every call carries the whole selection at
// the moment of the call.
class VKOAccountManagerEventProtocol {
  public:
    virtual ~VKOAccountManagerEventProtocol() = default;
    virtual void account_event(const std::shared_ptr<VKOAccount>& account,
                               const std::shared_ptr<VKOFolder>& folder,
                               const std::vector<std::shared_ptr<VKOThread>>& threads,
                               account_event_type event, bool flag) = 0;
};

// What the start-up and selection operations reach of the manager.
class VKOAccountManagerProtocol {
  public:
    virtual ~VKOAccountManagerProtocol() = default;
    // Main thread.
    virtual void select_account(const std::shared_ptr<VKOAccount>& account, bool flag) = 0;
    virtual std::string x_last_email_key() const = 0;
};

// A change of an account's name and picture from the account detail sheet.
// `image` holds the chosen picture's bytes in any format the image loader
// reads; it is stored as PNG.
struct VKOAccountDetailUpdate {
    std::optional<platform::entity::blob> image;
    std::optional<std::string> name;
    std::shared_ptr<VKOAccount> account;
};

class VKOAccountManager : public VKOAccountSelection,
                          public VKOAccountManagerProtocol,
                          public std::enable_shared_from_this<VKOAccountManager> {
  public:
    using completion = std::function<void(std::optional<VKOError>)>;

    // The manager of the process, made on first use and never destroyed.
    static std::shared_ptr<VKOAccountManager> shared();

    // A manager of its own (tests); it remembers the last account in the
    // user's defaults like the shared one.
    VKOAccountManager() = default;

    std::shared_ptr<VKOAccount> my_selected_account() const override { return selected_account_; }
    std::shared_ptr<VKOFolder> my_selected_folder() const override { return selected_folder_; }
    const std::vector<std::shared_ptr<VKOThread>>& my_selected_threads() const {
        return selected_threads_;
    }

    // Width one each.
    platform::operation_queue account_queue{"account_queue", 1};
    platform::operation_queue alias_queue{"alias_queue", 1};
    // Holds its listeners weakly.
    platform::multicast<VKOAccountManagerEventProtocol> multi_delegate;

    std::string x_last_email_key() const override { return "last_email"; }

    // Stores the account's address under x_last_email_key and writes the
    // defaults at once; nothing without an account or address.
    void remember_last_account(const std::shared_ptr<VKOAccount>& account);
    // The live list's rows that are not aliases, in order; without the
    // all-accounts entry when `exclude_all`.
    std::vector<std::shared_ptr<VKOAccount>> real_accounts(bool exclude_all);
    // Those of them that are enabled.
    std::vector<std::shared_ptr<VKOAccount>> enabled_accounts(bool exclude_all);
    // The first non-alias row whose address matches, compared trimmed and in
    // lower case; the all-accounts entry takes part.
    std::shared_ptr<VKOAccount> account_with_mail(const std::string& mail);
    // Every account row (aliases and the all-accounts entry included) by
    // `order`, live on the main context; made on first use.
    platform::entity::list_monitor& monitor();

    // Makes the account current and selects its inbox; with no account,
    // clears the folder and threads. See the listener calls in the source.
    void select_account(const std::shared_ptr<VKOAccount>& account, bool flag) override;
    // Makes the folder and its account current; asks the app cycle, when it
    // runs, to refresh the folder.
    void select_folder(const std::shared_ptr<VKOFolder>& folder, bool flag);
    // Position by position the same rows: nothing happens.
    void select_threads(const std::vector<std::shared_ptr<VKOThread>>& threads, bool flag);
    // The current folder; for a folder of the all-accounts entry, the given
    // account's folder of the same type.
    std::shared_ptr<VKOFolder> selected_folder_for_account(
        const std::shared_ptr<VKOAccount>& account);

    // Queue the sign-in of a new account, a change of an account's state,
    // and a push registration change on account_queue; `done` gets the
    // operation's error.
    void add_account(const std::optional<std::string>& mail,
                     std::shared_ptr<VKOAddAccountCreateViewControllerProtocol> controller,
                     completion done);
    void set_account_state(const std::shared_ptr<VKOAccount>& account, account_state state,
                           completion done);
    void set_push_state(const std::shared_ptr<VKOAccount>& account, push_condition push_state,
                        completion done);

  private:
    void notify_delegates(account_event_type event, bool flag);
    void queue_with_completion(const std::shared_ptr<VKOBaseOperation>& op, completion done);

    std::shared_ptr<VKOAccount> selected_account_;
    std::shared_ptr<VKOFolder> selected_folder_;
    std::vector<std::shared_ptr<VKOThread>> selected_threads_;
    std::unique_ptr<platform::entity::list_monitor> monitor_;
};
