#include "store/query/fetch_clauses.h"

#include "Core/utilities/address_text.h"

using platform::entity::fetch_request;
using platform::entity::key;
using platform::entity::predicate;

VKOFetchClauses VKOAccountQueryUtility::account_clauses(bool include_all_accounts,
                                                        account_type type, account_state state,
                                                        std::optional<bool> alias) {
    std::vector<predicate> parts;
    if (type == account_type::none) {
        if (!include_all_accounts)
            parts.push_back(key("accountType") != raw_value(account_type::all));
    } else {
        parts.push_back(key("accountType") == raw_value(type));
    }
    if (alias) parts.push_back(key("alias") == (*alias ? 1 : 0));
    if (state != account_state::all) parts.push_back(key("accountState") == raw_value(state));
    return {fetch_request{VKOAccount::entity_name, predicate::all_of(parts), {{"order", true}}}};
}

std::shared_ptr<VKOAccount> VKOAccountQueryUtility::fetch_account_of_type(
    platform::entity::transaction& tx) {
    return tx.fetch_one<VKOAccount>(key("accountType") == raw_value(account_type::all));
}

std::string VKOAccountQueryUtility::normalized_mail(std::string_view address) {
    return normalized_address(address);
}

std::shared_ptr<VKOAccount> VKOAccountQueryUtility::fetch_account_by_mail(
    const std::string& address, platform::entity::transaction& tx) {
    return tx.fetch_one<VKOAccount>(key("mail") == normalized_mail(address));
}

VKOFetchClauses VKOFolderQueryUtility::folder_clauses(const std::shared_ptr<VKOAccount>& account,
                                                      int mode) {
    predicate where;
    if (!account) {
        where = key("folder_visible") == -1;
    } else if (mode == 0) {
        where = key("account") == account;
    } else if (mode == 1) {
        where = key("account") == account && key("folderType") != raw_value(folder_type::inbox);
    } else {
        where = key("account") == account && key("folder_visible") == 1;
    }
    return {fetch_request{VKOFolder::entity_name, where, {{"folderType", true}, {"path", true}}},
            20};
}

VKOFetchClauses VKOContactQueryUtility::contact_search_clauses(const std::string& text,
                                                               std::optional<std::int64_t> limit) {
    predicate where = text.empty()
                          ? key("mail") == ""
                          : key("mail").contains_cd(text) || key("fullName").contains_cd(text);
    fetch_request request{VKOContact::entity_name, where, {{"rank", false}}};
    if (limit) request.limit = *limit;
    return {request, 20};
}

std::shared_ptr<VKOApnToken> VKOApnTokenQueryUtility::apn_token_clauses(
    const std::string& token, VKOEnvironment environment, platform::entity::transaction& tx) {
    fetch_request request{
        VKOApnToken::entity_name,
        key("token") == token && key("environment") == std::string(raw_value(environment)),
        {{"date", false}},
        1};
    return std::static_pointer_cast<VKOApnToken>(tx.fetch_one(request));
}
