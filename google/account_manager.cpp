/*
 * Keeps the current selection of account, folder and threads and tells the registered listeners
 * when it changes. The selection calls build on each other: choosing an account looks for its
 * inbox and selects that, and choosing a folder sets the account to the folder's owner and clears
 * the threads. Account lists are read from one monitor on the main context, while adding an
 * account or changing its state is queued as an operation that reports through a completion.
 */
#include "google/account_manager.h"

#include "Core/logging/log.h"
#include "google/account_operations.h"
#include "platform/entity/main_context.h"
#include "store/account_folder_utility.h"
#include "store/model/model.h"
#include "store/query/fetch_clauses.h"

using platform::entity::fetch_request;
using platform::entity::key;

std::shared_ptr<VKOAccountManager> VKOAccountManager::shared() {
    static auto instance = std::make_shared<VKOAccountManager>();
    return instance;
}

// A null account, or one without an address, leaves the address remembered earlier in place.
void VKOAccountManager::remember_last_account(const std::shared_ptr<VKOAccount>& account) {
    if (!account) return;
    auto mail = account->mail();
    if (!mail) return;
    auto& defaults = platform::user_defaults::shared();
    defaults.set_string(x_last_email_key(), *mail);
    defaults.synchronize();
}

// Created on the first call and then reused, so the account lists below all read the same ordered
// rows.
platform::entity::list_monitor& VKOAccountManager::monitor() {
    if (!monitor_) {
        monitor_ = std::make_unique<platform::entity::list_monitor>(
            platform::entity::main_context::shared(),
            fetch_request{VKOAccount::entity_name, {}, {{"order", true}}});
    }
    return *monitor_;
}

std::vector<std::shared_ptr<VKOAccount>> VKOAccountManager::real_accounts(bool exclude_all) {
    std::vector<std::shared_ptr<VKOAccount>> out;
    for (auto& o : monitor().objects()) {
        // The static cast relies on the monitor's request naming only the VKOAccount entity.
        auto row = std::static_pointer_cast<VKOAccount>(o);
        if (row->alias() == 1) continue;
        if (exclude_all && row->accountType() == raw_value(account_type::all)) continue;
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<std::shared_ptr<VKOAccount>> VKOAccountManager::enabled_accounts(bool exclude_all) {
    auto rows = real_accounts(exclude_all);
    std::erase_if(rows, [](const auto& row) {
        return row->accountState() != raw_value(account_state::enabled);
    });
    return rows;
}

// Both sides are normalized before they are compared, so the caller may pass an address as typed.
// Alias rows are not searched, rows without an address are skipped, and the first match wins.
std::shared_ptr<VKOAccount> VKOAccountManager::account_with_mail(const std::string& mail) {
    auto wanted = VKOAccountQueryUtility::normalized_mail(mail);
    for (auto& row : real_accounts(false)) {
        auto stored = row->mail();
        if (stored && VKOAccountQueryUtility::normalized_mail(*stored) == wanted) return row;
    }
    return nullptr;
}

void VKOAccountManager::notify_delegates(account_event_type event, bool flag) {
    // Copied before the calls, so a listener that changes the selection while being told does not
    // alter what later listeners receive for this event.
    auto account = selected_account_;
    auto folder = selected_folder_;
    auto threads = selected_threads_;
    multi_delegate.invoke([&](VKOAccountManagerEventProtocol& listener) {
        listener.account_event(account, folder, threads, event, flag);
    });
}

void VKOAccountManager::select_account(const std::shared_ptr<VKOAccount>& account, bool flag) {
    if (!account) {
        selected_folder_.reset();
        selected_threads_.clear();
        notify_delegates(account_event_type::folder_changed, false);
        notify_delegates(account_event_type::account_changed, flag);
        return;
    }
    // Choosing the same account again does nothing only while one of its folders is selected;
    // without one, the code goes on to look for the inbox.
    if (account == selected_account_ && selected_folder_ && selected_folder_->account() == account)
        return;
    selected_account_ = account;
    selected_threads_.clear();
    remember_last_account(account);
    try {
        auto context = platform::entity::main_context::shared();
        auto inbox = std::static_pointer_cast<VKOFolder>(context->fetch_one(fetch_request{
            VKOFolder::entity_name,
            key("account") == account && key("folderType") == raw_value(folder_type::inbox)}));
        // With an inbox, select_folder does the notifying, as folder_changed; account_changed
        // below is sent when there is no inbox or when something in this block throws.
        if (inbox) return select_folder(inbox, false);
    } catch (const std::exception& e) {
        ::log_error(std::string("select_account ") + e.what());
    }
    notify_delegates(account_event_type::account_changed, flag);
}

void VKOAccountManager::select_folder(const std::shared_ptr<VKOFolder>& folder, bool flag) {
    if (!folder) {
        selected_folder_.reset();
        selected_threads_.clear();
        notify_delegates(account_event_type::folder_changed, flag);
        return;
    }
    // Returns before the threads are cleared, so choosing the same folder again keeps the thread
    // selection and sends no event.
    if (folder == selected_folder_) return;
    selected_folder_ = folder;
    // The account follows the folder, so choosing a folder of another account switches accounts
    // without a call to select_account.
    selected_account_ = folder->account();
    selected_threads_.clear();
    remember_last_account(selected_account_);
    notify_delegates(account_event_type::folder_changed, flag);
    if (VKOAccountServices::cycle_active()) VKOAccountServices::refresh_folder(folder);
}

void VKOAccountManager::select_threads(const std::vector<std::shared_ptr<VKOThread>>& threads,
                                       bool flag) {
    // Compares the pointers in order, so the same threads in another order count as a change.
    if (threads == selected_threads_) return;
    selected_threads_ = threads;
    notify_delegates(account_event_type::threads_changed, flag);
}

std::shared_ptr<VKOFolder> VKOAccountManager::selected_folder_for_account(
    const std::shared_ptr<VKOAccount>& account) {
    auto folder = selected_folder_;
    if (!folder) return nullptr;
    auto owner = folder->account();
    if (!owner) return nullptr;
    // A folder of the "all" account is mapped to the given account's folder of the same type: with
    // the combined inbox selected, the look-up is for that account's inbox. Otherwise the selected
    // folder is returned as it is, even if it belongs to an account other than the one passed.
    if (owner->accountType() != raw_value(account_type::all) || !account) return folder;
    return VKOAccountFolderUtility::folder_of_type(*account,
                                                   stored_folder_type(folder->folderType()));
}

void VKOAccountManager::queue_with_completion(const std::shared_ptr<VKOBaseOperation>& op,
                                              completion done) {
    // The block is set before the operation is queued, since it may finish soon after. An empty
    // `done` leaves the operation's own completion block untouched.
    if (done) {
        op->set_complete_block([done](const std::shared_ptr<VKOBaseOperation>& finished) {
            done(finished ? finished->error() : std::nullopt);
        });
    }
    account_queue.add_operation(op);
}

void VKOAccountManager::add_account(
    const std::optional<std::string>& mail,
    std::shared_ptr<VKOAddAccountCreateViewControllerProtocol> controller, completion done) {
    queue_with_completion(VKOAccountServices::make_add_account_operation(mail, controller),
                          std::move(done));
}

void VKOAccountManager::set_account_state(const std::shared_ptr<VKOAccount>& account,
                                          account_state state, completion done) {
    auto op = std::make_shared<VKOEnableAccountOperation>();
    op->account = account;
    op->account_statex = state;
    // Needs the manager to be owned by a shared pointer, as the one from shared() is; otherwise
    // shared_from_this throws.
    op->xaccount_protocol = shared_from_this();
    queue_with_completion(op, std::move(done));
}

// Uses the same queue as the other account changes; the outcome reaches the caller only through
// `done`.
void VKOAccountManager::set_push_state(const std::shared_ptr<VKOAccount>& account,
                                       push_condition push_state, completion done) {
    auto op = std::make_shared<VKOPushStepOperation>();
    op->account = account;
    op->push_state = push_state;
    queue_with_completion(op, std::move(done));
}
