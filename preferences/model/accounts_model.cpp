/*
 * Turns a drag in the account list into a new order and sends account changes to operation queues.
 * A drag is written as JSON text, which the drop reads back entry by entry and applies to a copy
 * of the list, so nothing is stored until an order is handed on for reordering. Reorders run on
 * this object's own queue, while updates and removals share the account manager's queue. Each
 * operation gets its completion block before it is queued, and that block posts the preference
 * notification before it calls the caller's completion.
 */
#include "preferences/model/accounts_model.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Core/logging/log.h"
#include "Core/preferences/preference_data.h"
#include "google/account_operations.h"
#include "store/model/model.h"

namespace {

void post_ordigno() {
    VKOPreferenceData::shared().post_noty(VKOPreferenceData::pref_ordigno);
}

}  // namespace

VKOFetchClauses VKOPrefAccountsModel::account_list_clauses() {
    return VKOAccountQueryUtility::account_clauses(false, account_type::none, account_state::all,
                                                   false);
}

std::string VKOPrefAccountsModel::drag_payload(
    const std::vector<std::shared_ptr<VKOAccount>>& accounts,
    const std::vector<std::int64_t>& rows) {
    // Starting from an array rather than a null value makes a drag with no usable rows "[]", which
    // still reads back as a valid, empty payload.
    auto payload = nlohmann::json::array();
    // Sorts a copy, so rows {2, 0} are written as 0, then 2.
    auto sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    for (auto row : sorted) {
        if (row < 0 || row >= static_cast<std::int64_t>(accounts.size())) continue;
        const auto& account = accounts[static_cast<std::size_t>(row)];
        auto zguid = account ? account->zguid() : std::nullopt;
        if (!zguid) continue;
        payload.push_back({{"zguid", *zguid}, {"row", row}});
    }
    return payload.dump();
}

std::optional<std::vector<VKOPrefAccountDragEntry>> VKOPrefAccountsModel::read_payload(
    std::string_view json) {
    // With exceptions turned off, bad text comes back as a discarded value instead of throwing.
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded()) {
        log_error("account table acceptDrop not JSON");
        return std::nullopt;
    }
    if (!parsed.is_array()) return std::nullopt;
    std::vector<VKOPrefAccountDragEntry> out;
    for (const auto& entry : parsed) {
        if (!entry.is_object()) return std::nullopt;
        VKOPrefAccountDragEntry e;
        // Replaces the default of 0, so an entry without a whole-number row fails the drop's range
        // check instead of pointing at the first account.
        e.row = -1;
        if (auto it = entry.find("zguid"); it != entry.end() && it->is_string())
            e.zguid = it->get<std::string>();
        if (auto it = entry.find("row"); it != entry.end() && it->is_number_integer())
            e.row = it->get<std::int64_t>();
        out.push_back(std::move(e));
    }
    return out;
}

std::optional<std::vector<std::shared_ptr<VKOAccount>>> VKOPrefAccountsModel::drop(
    std::string_view payload, const std::vector<std::shared_ptr<VKOAccount>>& accounts,
    std::int64_t target) {
    auto entries = read_payload(payload);
    if (!entries) return std::nullopt;
    auto working = accounts;
    bool moved = false;
    for (const auto& entry : *entries) {
        if (entry.zguid.empty()) continue;
        std::shared_ptr<VKOAccount> found;
        for (const auto& account : accounts) {
            if (account && account->zguid() == entry.zguid) {
                found = account;
                break;
            }
        }
        if (!found) continue;
        const auto origin = entry.row;
        if (origin < 0 || origin >= static_cast<std::int64_t>(working.size())) continue;
        working.erase(working.begin() + origin);
        // The target counts rows before the removal, so moving down shifts it by one. In A B C D,
        // row 1 dropped at target 3 leaves A C D and goes in at 2, giving A C B D; row 3 dropped
        // at 1 stays at 1. The clamp keeps the insertion within the shortened list.
        const auto to = std::clamp<std::int64_t>(origin < target ? target - 1 : target, 0,
                                                 static_cast<std::int64_t>(working.size()));
        working.insert(working.begin() + to, found);
        moved = true;
    }
    if (!moved) return std::nullopt;
    return working;
}

void VKOPrefAccountsModel::reorder_accounts(std::vector<std::shared_ptr<VKOAccount>> accounts,
                                            completion done) {
    auto op = std::make_shared<VKOReorderAccountDataOperation>();
    op->accounts = std::move(accounts);
    // Posted only once stored: the sidebar reads the order when it hears it.
    op->set_complete_block([done](const std::shared_ptr<VKOBaseOperation>& finished) {
        post_ordigno();
        if (done) done(finished ? finished->error() : std::nullopt);
    });
    pref_acc_queue.add_operation(op);
}

void VKOPrefAccountsModel::update_account(std::shared_ptr<VKOAccountDetailUpdate> update,
                                          completion done) {
    auto op = std::make_shared<VKOUpdateAccountDataOperation>();
    op->bag = std::move(update);
    op->set_complete_block([done](const std::shared_ptr<VKOBaseOperation>& finished) {
        auto error = finished ? finished->error() : std::nullopt;
        // A failed update changed nothing to reread, so only the completion hears of it.
        if (!error) post_ordigno();
        if (done) done(error);
    });
    account_manager().account_queue.add_operation(op);
}

void VKOPrefAccountsModel::remove_account(std::shared_ptr<VKOAccount> account, completion done) {
    auto op = std::make_shared<VKORemoveAccountOperation>();
    op->account = std::move(account);
    // The operation gets the same manager whose queue runs it, chosen by the same fallback as
    // account_manager().
    op->xaccount_protocol = manager ? manager : VKOAccountManager::shared();
    op->set_complete_block([done](const std::shared_ptr<VKOBaseOperation>& finished) {
        post_ordigno();
        if (done) done(finished ? finished->error() : std::nullopt);
    });
    account_manager().account_queue.add_operation(op);
}

VKOAccountManager& VKOPrefAccountsModel::account_manager() {
    return manager ? *manager : *VKOAccountManager::shared();
}
