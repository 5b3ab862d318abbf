/*
 * Merges Gmail's send-as addresses into alias rows, one account after another. The operations
 * nest: the outermost hands account snapshots to the next, which queues one listing and merge per
 * snapshot, and the merge does the store writing in one transaction. The listing reaches the merge
 * only as the previous result, so an absent or foreign answer gives it no entries, while the
 * signature upkeep at its end still runs.
 */
#include "google/aliases.h"

#include <filesystem>

#include "Core/logging/log.h"
#include "Core/operations/chain.h"
#include "google/account_operations.h"
#include "google/use_signature.h"
#include "platform/google/gmail_queries.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/query/fetch_clauses.h"

using platform::entity::key;
using platform::entity::transaction;

namespace {

// A plain C string, so it joins directly only to a std::string such as error_text gives; in front
// of a literal it has to be wrapped first, as add_missing_signature does.
constexpr const char* kLogPrefix = "VKOAliasListSyncDataOperation ";

std::string error_text(const std::exception& e) {
    if (auto error = dynamic_cast<const VKOError*>(&e)) return error->localized_description();
    return e.what();
}

// Trimmed of all white space at both ends, then in the stored form.
std::string send_as_address(const std::string& text) {
    constexpr const char* blanks = " \t\r\n\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return VKOAccountQueryUtility::normalized_mail(
        text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// A field that is absent, null or of another type counts as not given. The type check matters
// because get<std::string> throws on other types, and the merge does not catch that.
std::optional<std::string> string_field(const nlohmann::json& entry, const char* name) {
    auto found = entry.find(name);
    if (found == entry.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Keeps the import a one-time step: once a row has a signature with this flag, the merge leaves
// the row alone, even if the text on Gmail has changed since.
bool has_gmail_signature(const VKOAccount& row) {
    for (auto& signature : row.signatures())
        if (signature->signGmail() == 1) return true;
    return false;
}

// A Gmail signature for the row; false (logged) when its folder cannot be made.
bool import_signature(transaction& tx, const std::shared_ptr<VKOAccount>& row,
                      const std::string& html) {
    auto signature = tx.insert<VKOSignature>();
    signature->set_account(row);
    try {
        VKOPathUtility::create_signature_folder(*signature);
    } catch (const std::exception& e) {
        ::log_error(kLogPrefix + error_text(e));
        return false;
    }
    // Set only after the folder exists, so a signature whose folder failed is never marked as
    // imported from Gmail.
    signature->set_signGmail(1);
    signature->set_signDefault(1);
    signature->set_signHtml(html);
    return true;
}

// An empty default signature for a row that has none.
void add_missing_signature(transaction& tx, const std::shared_ptr<VKOAccount>& row) {
    if (!row->signatures().empty()) return;
    auto signature = tx.insert<VKOSignature>();
    signature->set_account(row);
    try {
        auto folder = VKOPathUtility::signature_folder(*signature);
        // symlink_status looks at the link itself, so a dangling link counts as present and no
        // directory is created over it.
        if (!std::filesystem::exists(std::filesystem::symlink_status(folder)))
            std::filesystem::create_directories(folder);
    } catch (const std::exception& e) {
        ::log_error(std::string(kLogPrefix) + "create missing signature " + error_text(e));
        return;
    }
    signature->set_signDefault(1);
}

}  // namespace

std::shared_ptr<VKOAlias> VKOAliasUtility::create_alias(const std::string& address,
                                                        const std::shared_ptr<VKOAccount>& owner,
                                                        transaction& tx) {
    auto alias = tx.insert<VKOAlias>();
    alias->set_account(owner);
    alias->set_mail(address);
    // This flag is how a later merge tells an alias (1) from an account of its own (0).
    alias->set_alias(1);
    alias->set_accountState(owner->accountState());
    alias->set_accountType(owner->accountType());
    // Comes last because the folder is made from the row alone, which by now carries its owner and
    // address.
    VKOPathUtility::create_account_folder(*alias);
    return alias;
}

void VKOAllAliasesListOperation::execute() {
    // The first child's snapshots become the second's input, since the second is created with no
    // list of its own.
    run_children({std::make_shared<VKOGmailAccountsShadowDataOperation>(),
                  std::make_shared<VKOMultipleAliasListOperation>()},
                 chain_mode::op_last);
}

void VKOMultipleAliasListOperation::execute() {
    // A list set by the caller wins over the previous result. An empty list passes the check below
    // and simply gives no steps; only an absent one is an error.
    if (!account_multiple_shadow)
        account_multiple_shadow =
            previous_result_as<std::vector<std::shared_ptr<VKOAccountShadow>>>();
    if (!account_multiple_shadow) throw VKOError(data_error::missing_account);
    VKOOperationList steps;
    for (auto& shadow : *account_multiple_shadow) {
        auto one = std::make_shared<VKOAliasListOperation>();
        one->account_shadow = shadow;
        steps.push_back(one);
    }
    run_children(steps, chain_mode::op_none);
}

void VKOAliasListOperation::execute() {
    if (!account_shadow) throw VKOError(data_error::missing_account);
    auto list = std::make_shared<VKOAliasListGmailOperation>();
    list->account_shadow = account_shadow;
    // Only the request is tolerant: a network failure must not fail the account's run, while a
    // failing merge still does.
    make_tolerant(*list);
    auto merge = std::make_shared<VKOAliasListSyncDataOperation>();
    merge->account_shadow = account_shadow;
    run_children({list, merge}, chain_mode::op_none);
}

platform::rest_query_ptr VKOAliasListGmailOperation::build_query() {
    return std::make_shared<platform::gmail_send_as_list_query>();
}

bool VKOAliasListSyncDataOperation::data(transaction& tx) {
    // The row is fetched again in this transaction, because the account may have been removed
    // while the request was under way.
    auto owner = account_shadow ? account_in(tx, account_shadow->account) : nullptr;
    if (!owner || owner->is_deleted()) throw VKOError(data_error::missing_account);
    auto owner_mail = VKOAccountQueryUtility::normalized_mail(owner->mail().value_or(""));

    nlohmann::json entries = nlohmann::json::array();
    auto response = previous_result_as<platform::rest_object_ptr>();
    // Each mismatch here, from no result to a `sendAs` that is not an array, leaves `entries`
    // empty, so the loop does nothing and the merge goes on.
    if (response && *response && (*response)->kind() == "gmail.users.settings.sendAs.list") {
        const auto& json = (*response)->json();
        if (json.is_object() && json.contains("sendAs") && json["sendAs"].is_array())
            entries = json["sendAs"];
    }

    bool imported = false;
    for (const auto& entry : entries) {
        if (!entry.is_object()) continue;
        auto raw_address = string_field(entry, "sendAsEmail");
        if (!raw_address) continue;
        auto address = send_as_address(*raw_address);
        if (address.empty()) continue;
        // No signature on Gmail is treated as an empty one: it is still stored and flagged, and so
        // counts as imported.
        auto html = string_field(entry, "signature").value_or("");

        std::shared_ptr<VKOAccount> found;
        try {
            found = tx.fetch_one<VKOAccount>(key("mail") == address);
        } catch (const std::exception& e) {
            ::log_error(kLogPrefix + error_text(e));
            continue;
        }
        std::shared_ptr<VKOAccount> signed_row;
        if (found) {
            if (found->alias() == 1) {
                auto alias = std::dynamic_pointer_cast<VKOAlias>(found);
                // State and type come from the alias's own account, which need not be `owner`: the
                // same address may already be an alias of another account. Its name and signatures
                // stay untouched.
                if (auto alias_owner = alias ? alias->account() : nullptr) {
                    alias->set_accountState(alias_owner->accountState());
                    alias->set_accountType(alias_owner->accountType());
                }
                continue;
            }
            // What passes is an account row still without a Gmail signature: the owner itself, or
            // another stored account whose address is listed here.
            if (found->alias() != 0 || has_gmail_signature(*found)) continue;
            signed_row = found;
        } else {
            // The look-up can miss the owner when its stored mail is not in normalized form.
            // Comparing with the normalized `owner_mail` keeps the account from becoming its own
            // alias.
            if (address == owner_mail) continue;
            std::shared_ptr<VKOAlias> alias;
            try {
                alias = VKOAliasUtility::create_alias(address, owner, tx);
            } catch (const std::exception& e) {
                ::log_error(kLogPrefix + error_text(e));
                continue;
            }
            // Taken from Gmail only when the alias is created, so later merges do not overwrite
            // the stored name.
            alias->set_name(string_field(entry, "displayName"));
            signed_row = alias;
        }
        if (import_signature(tx, signed_row, html)) imported = true;
    }

    // Has to follow the imports, because a row that already has a signature gets no empty one.
    // follow_signatures comes after it in turn, to see the final set.
    add_missing_signature(tx, owner);
    VKOUseSignatureUtility::follow_signatures(*owner);
    for (auto& alias : owner->aliases()) {
        add_missing_signature(tx, alias);
        VKOUseSignatureUtility::follow_signatures(*alias);
    }
    return imported;
}
