#include "sync/push_operations.h"

#include "Core/error/errors.h"
#include "store/model/account.h"
#include "store/shadow/account_shadow.h"
#include "sync/folder_unroll.h"

bool VKOPushAccountOperation::data(platform::entity::transaction& tx) {
    auto account = account_shadow ? existing_in(tx, account_shadow->account) : nullptr;
    if (!account) throw VKOError(data_error::missing_account);
    auto wanted = account_shadow->push_state;
    bool watched = wanted == push_condition::p_add || wanted == push_condition::p_done;
    account->set_pushState(::raw_value(watched ? push_condition::p_done : push_condition::p_none));
    if (!watched) account->set_gmailWatchExpirationDate(std::nullopt);
    return true;
}
