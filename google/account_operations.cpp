/*
 * Builds account changes out of small steps: a composite's `execute` lines them up, and each data
 * step does its store work in `data`, inside the transaction it is given. Steps pass no rows to
 * one another; they get the caller's row and look it up anew with `account_in`, throwing a
 * VKOError when it is gone. Removal and enabling share the closing steps of `follow_up_steps`,
 * which must come last because they work on the changed list. Whatever lies outside the store,
 * such as settings, credentials and rendered pages, is touched only after the commit.
 */
#include "google/account_operations.h"

#include <algorithm>
#include <set>

#include "Core/logging/log.h"
#include "Core/operations/chain.h"
#include "Core/preferences/preference_data.h"
#include "google/account_image.h"
#include "google/account_startup.h"
#include "google/account_utility.h"
#include "google/service_fetcher_operation.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/user_defaults.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/query/fetch_clauses.h"

using platform::entity::transaction;

// Looks up by entity and row id, so the caller's object is only read for its identity and never
// written. The cast is unchecked: it holds because the entity comes from an account row. A null
// row gives null, which callers treat like a removed one.
std::shared_ptr<VKOAccount> account_in(transaction& tx, const std::shared_ptr<VKOAccount>& row) {
    if (!row) return nullptr;
    return std::static_pointer_cast<VKOAccount>(tx.object_with_id(row->entity(), row->row_id()));
}

namespace {

// Visibility, selection check and renumbering after a change of the list.
VKOOperationList follow_up_steps(std::shared_ptr<VKOAccountManagerProtocol> manager) {
    // Builds new operations on each call, so two composites never share a step. The selection
    // check gets the caller's manager, or the shared one when that is null.
    auto check = std::make_shared<VKOAccountCheckSelectionOperation>();
    check->xaccount_protocol = manager ? std::move(manager) : VKOAccountManager::shared();
    return {std::make_shared<VKOAllAccountManagerVisiblityOperation>(), check,
            std::make_shared<VKOReorderAccountDataOperation>()};
}

// A snapshot of the account with the push state to register.
class push_snapshot_operation : public VKODataOperation<std::shared_ptr<VKOAccountShadow>> {
  public:
    std::shared_ptr<VKOAccount> account;
    push_condition push_state = push_condition::p_none;

    std::shared_ptr<VKOAccountShadow> data(transaction& tx) override {
        auto row = account_in(tx, account);
        if (!row) throw VKOError(data_error::missing_account);
        auto shadow = std::make_shared<VKOAccountShadow>(row);
        // Set on the snapshot alone; the stored account keeps its own push state.
        shadow->push_state = push_state;
        return shadow;
    }
};

}  // namespace

// Works in two stages because the push operation is made from the snapshot, which exists only once
// the first child has run in its transaction. The completion then reads the typed result and runs
// the push operation as a further child. It holds `self` and `snapshot`, so both live until then.
void VKOPushStepOperation::execute() {
    auto snapshot = std::make_shared<push_snapshot_operation>();
    snapshot->account = account;
    snapshot->push_state = push_state;
    add_children({snapshot});
    auto self = std::static_pointer_cast<VKOPushStepOperation>(shared_from_this());
    add_chain(sub_queue(), {snapshot},
              chain_continue_completion(self, [self, snapshot](const VKOOperationList&) {
                  auto shadow = snapshot->typed_result().value_or(nullptr);
                  self->run_children({VKOAccountServices::make_push_account_operation(shadow)},
                                     chain_mode::op_none);
              }));
}

// The push step must precede the removal, since it takes its snapshot from the row that the
// removal deletes. Without an account it is left out, and the removal step itself then reports
// missing_account. With op_none a failed step does not keep the follow-up steps from running.
void VKORemoveAccountOperation::execute() {
    VKOOperationList steps;
    if (account) {
        auto push = std::make_shared<VKOPushStepOperation>();
        push->account = account;
        push->push_state = push_condition::p_remove;
        steps.push_back(push);
    }
    auto remove = std::make_shared<VKORemoveAccountDataOperation>();
    remove->account = account;
    steps.push_back(remove);
    for (auto& step : follow_up_steps(xaccount_protocol)) steps.push_back(step);
    run_children(steps, chain_mode::op_none);
}

namespace {

// Rows that the account's messages share with other accounts' messages: a
// row is gone with the account only when no message is left that uses it.
struct shared_rows {
    std::vector<std::shared_ptr<VKOMessageId>> message_ids;
    std::vector<std::shared_ptr<VKOAddress>> addresses;

    // Must run before the account is removed, while its messages can still be walked. The sets
    // keep a row from being listed twice: an address with id 7 in both `from` and `cc` enters
    // once. Message ids and addresses need separate sets, as their row ids may coincide.
    explicit shared_rows(const VKOAccount& account) {
        std::set<std::int64_t> seen_ids, seen_addresses;
        const auto id = [&](const std::shared_ptr<VKOMessageId>& row) {
            if (row && seen_ids.insert(row->row_id()).second) message_ids.push_back(row);
        };
        const auto address = [&](const std::shared_ptr<VKOAddress>& row) {
            if (row && seen_addresses.insert(row->row_id()).second) addresses.push_back(row);
        };
        for (const auto& message : account.messages()) {
            id(message->messageId());
            for (const auto& row : message->inReplyTo()) id(row);
            for (const auto& row : message->references()) id(row);
            address(message->from());
            for (const auto& row : message->to()) address(row);
            for (const auto& row : message->cc()) address(row);
            for (const auto& row : message->bcc()) address(row);
            for (const auto& row : message->replyTo()) address(row);
        }
    }

    // Call after the account's removal, when its messages no longer count as users. An address
    // that was in `to` of one removed message and one message of another account still has one
    // entry in messageTo, so it stays. Rows already deleted are skipped.
    void remove_unused(transaction& tx) const {
        for (const auto& row : message_ids)
            if (!row->is_deleted() && row->messages().empty() && row->inReplyToMessages().empty() &&
                row->referencesMessages().empty())
                tx.remove(row);
        for (const auto& row : addresses)
            if (!row->is_deleted() && row->messageFrom().empty() && row->messageTo().empty() &&
                row->messageCc().empty() && row->messageBcc().empty() &&
                row->messageReplyTo().empty())
                tx.remove(row);
    }
};

// Every setting that names the removed account, by one of its addresses or
// its identifier (the account last selected, the sender of the last message,
// the default sender, the reply account, an account chosen in a pane), is
// cleared: kept, it would name an account that is gone. Every key is looked
// at, so a setting added later cannot be forgotten here. The selection check
// after the removal remembers the account it selects.
void forget_removed_account(const std::vector<std::string>& mails,
                            const std::vector<std::string>& zguids) {
    const auto names_removed = [&](const std::optional<std::string>& stored) {
        // An empty setting names nobody; without this test it would match an account whose address
        // is empty.
        if (!stored || stored->empty()) return false;
        if (std::find(zguids.begin(), zguids.end(), *stored) != zguids.end()) return true;
        const auto wanted = VKOAccountQueryUtility::normalized_mail(*stored);
        return std::any_of(mails.begin(), mails.end(), [&](const std::string& mail) {
            return VKOAccountQueryUtility::normalized_mail(mail) == wanted;
        });
    };
    auto& defaults = platform::user_defaults::shared();
    bool changed = false;
    for (const auto& key : defaults.keys()) {
        if (!names_removed(defaults.text(key))) continue;
        defaults.remove(key);
        changed = true;
    }
    if (changed) defaults.synchronize();
    auto& preferences = VKOPreferenceData::shared();
    for (const auto& key : preferences.keys())
        if (names_removed(preferences.get_string(key))) preferences.reset(key);
}

}  // namespace

std::monostate VKORemoveAccountDataOperation::data(transaction& tx) {
    auto row = account_in(tx, account);
    if (!row || row->is_deleted()) throw VKOError(data_error::missing_account);
    // Everything needed later is read off the row now: identifiers, addresses, page folders,
    // shared rows and contacts. After `tx.remove(row)` these could no longer be gathered from it.
    std::vector<std::string> zguids, mails;
    if (auto id = row->zguid()) zguids.push_back(*id);
    if (auto mail = row->mail()) mails.push_back(*mail);
    for (auto& alias : row->aliases()) {
        if (auto id = alias->zguid()) zguids.push_back(*id);
        if (auto mail = alias->mail()) mails.push_back(*mail);
    }
    const auto pages = VKOPathUtility::account_render_folders(*row);
    const shared_rows shared(*row);
    // The contacts its import brought; the ranking's and the address book's
    // stay.
    std::vector<std::shared_ptr<VKOContact>> contacts;
    // An empty address is not used as a key, since it would pick contacts whose provider is empty.
    if (auto mail = row->mail(); mail && !mail->empty())
        contacts = tx.fetch<VKOContact>(platform::entity::key("provider") == *mail);
    tx.remove(row);
    shared.remove_unused(tx);
    for (auto& contact : contacts) tx.remove(contact);
    // Captures copies of plain values, no rows, because it runs when this method has returned and
    // the account is gone. If the transaction fails, settings, credentials and pages stay as they
    // were.
    tx.after_commit([zguids, pages, mails] {
        forget_removed_account(mails, zguids);
        for (auto& id : zguids) VKOServiceFetcherGmailOperation::forget_account(id);
        for (auto& page : pages) {
            // Caught for each page, so one folder that cannot be removed does not keep the rest;
            // the deletion is already committed by then.
            try {
                platform::remove_recursively(page);
            } catch (const std::exception& e) {
                log_warn(std::string("remove account page ") + e.what());
            }
        }
    });
    return {};
}

// The state is written first, so the visibility and selection steps meet the new one. No push step
// takes part here, unlike in removal.
void VKOEnableAccountOperation::execute() {
    auto enable = std::make_shared<VKOEnableAccountDataOperation>();
    enable->account = account;
    enable->account_statex = account_statex;
    VKOOperationList steps{enable};
    for (auto& step : follow_up_steps(xaccount_protocol)) steps.push_back(step);
    run_children(steps, chain_mode::op_none);
}

std::monostate VKOEnableAccountDataOperation::data(transaction& tx) {
    auto row = account_in(tx, account);
    if (!row) throw VKOError(data_error::missing_account);
    if (!account_statex) throw VKOError(data_error::missing_account_state);
    auto state = ::raw_value(*account_statex);
    row->set_accountState(state);
    // Only entries marked as aliases follow the account; any other row in the relation keeps its
    // state.
    for (auto& alias : row->aliases())
        if (alias->alias() == 1) alias->set_accountState(state);
    return {};
}

std::monostate VKOUpdateAccountDataOperation::data(transaction& tx) {
    // A missing bag is reported as a missing account. Within the bag, an absent name or image
    // leaves the stored one alone, while a name that is present but empty is written.
    auto row = bag ? account_in(tx, bag->account) : nullptr;
    if (!row) throw VKOError(data_error::missing_account);
    if (bag->name) row->set_name(bag->name);
    if (bag->image) {
        if (auto png = VKOAccountImage::png_data(*bag->image)) {
            row->set_imageData(std::move(png));
            VKOAccountUtility::clear_account_avatar(row);
        }
    }
    return {};
}

std::monostate VKOReorderAccountDataOperation::data(transaction& tx) {
    std::vector<std::shared_ptr<VKOAccount>> rows;
    // A list that is set but empty renumbers nothing; only an absent list selects the query.
    // Accounts left out of a given list keep their old number.
    if (accounts) {
        for (auto& wanted : *accounts) {
            auto row = account_in(tx, wanted);
            if (row && row->alias() != 1 && row->accountType() != ::raw_value(account_type::all))
                rows.push_back(std::move(row));
        }
    } else {
        auto clauses = VKOAccountQueryUtility::account_clauses(false, account_type::none,
                                                               account_state::all, false);
        for (auto& o : tx.fetch(clauses.request))
            rows.push_back(std::static_pointer_cast<VKOAccount>(o));
    }
    // Numbers count the rows kept, so gaps close: orders 0, 2, 5 become 0, 1, 2. The first row
    // already matches and is not written, which spares the store a needless change.
    std::int16_t order = 0;
    for (auto& row : rows) {
        if (row->order() != order) row->set_order(order);
        ++order;
    }
    return {};
}

std::vector<std::shared_ptr<VKOAccountShadow>> VKOGmailAccountsShadowDataOperation::data(
    transaction& tx) {
    auto clauses = VKOAccountQueryUtility::account_clauses(false, account_type::gmail,
                                                           account_state::enabled, false);
    // Copied while the transaction is open, so the result can be used without touching its rows.
    std::vector<std::shared_ptr<VKOAccountShadow>> out;
    for (auto& o : tx.fetch(clauses.request))
        out.push_back(std::make_shared<VKOAccountShadow>(std::static_pointer_cast<VKOAccount>(o)));
    return out;
}
