// The Accounts pane without its widgets: the rows it lists, the drag payload
// of a reorder and the new order a drop gives, and the operations behind
// the buttons. Every change is an operation on a queue; `pref_ordigno` is
// posted once the change is stored, so that whoever refreshes on it reads
// the new state.
//
// Main thread, except the completions, which run where the operations end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/error/errors.h"
#include "google/account_manager.h"
#include "platform/operation/operation_queue.h"
#include "store/query/fetch_clauses.h"

class VKOAccount;

// One dragged row: the account's zguid and its row when the drag began.
struct VKOPrefAccountDragEntry {
    std::string zguid;
    std::int64_t row = 0;
};

class VKOPrefAccountsModel {
  public:
    // The private drag type of the pane's reordering.
    static constexpr const char* dropping_account_type = "pref_account";

    using completion = std::function<void(std::optional<VKOError>)>;

    // Every real account, enabled or not, without the all-accounts entry
    // and without aliases, by order.
    static VKOFetchClauses account_list_clauses();

    // The payload of a drag of the given rows of `accounts` (ascending; rows
    // without an account or a zguid left out), as a JSON array.
    static std::string drag_payload(const std::vector<std::shared_ptr<VKOAccount>>& accounts,
                                    const std::vector<std::int64_t>& rows);
    // The entries of a payload; none unless it is a JSON array of objects.
    // Entries whose fields are missing or of another type come back with an
    // empty zguid or a row of -1 and are skipped by the drop.
    static std::optional<std::vector<VKOPrefAccountDragEntry>> read_payload(std::string_view json);
    // The accounts in their new order after a drop between rows, above row
    // `target` (0 to the row count); none when nothing moved: a malformed
    // payload, or no entry naming a listed account at a row of the list.
    static std::optional<std::vector<std::shared_ptr<VKOAccount>>> drop(
        std::string_view payload, const std::vector<std::shared_ptr<VKOAccount>>& accounts,
        std::int64_t target);

    // Stores the order on `pref_acc_queue`; when it is stored, posts
    // `pref_ordigno` and then calls `done` (on the operation's thread).
    void reorder_accounts(std::vector<std::shared_ptr<VKOAccount>> accounts,
                          completion done = nullptr);
    // The detail sheet's change, on the manager's account_queue; posts
    // `pref_ordigno` when it succeeded.
    void update_account(std::shared_ptr<VKOAccountDetailUpdate> update, completion done);
    // Removes the account with all its local mail on the account_queue; posts
    // `pref_ordigno` whatever the outcome.
    void remove_account(std::shared_ptr<VKOAccount> account, completion done);

    // Runs reorders, one at a time.
    platform::operation_queue pref_acc_queue{"pref_acc_queue", 1};
    // The manager whose queue runs updates and removals (the shared one when
    // not set).
    std::shared_ptr<VKOAccountManager> manager;

  private:
    VKOAccountManager& account_manager();
};
