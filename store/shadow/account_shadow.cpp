#include "store/shadow/account_shadow.h"

#include <variant>

#include "store/model/model.h"
#include "store/model/store_hooks.h"

namespace {

// A credential the row knows without the credential store: one set in the
// running transaction, or one a store written earlier kept in the row.
std::vector<std::uint8_t> row_value(const VKOAccount& row, const char* key) {
    return row.known_credential(key).value_or(std::vector<std::uint8_t>{});
}

std::vector<std::uint8_t> stored_value(const std::string& zguid, const char* key) {
    if (zguid.empty()) return {};
    return VKOStoreHooks::credential_store()
        ->load(zguid, key)
        .value_or(std::vector<std::uint8_t>{});
}

}  // namespace

VKOAccountShadow::VKOAccountShadow(const std::shared_ptr<VKOAccount>& row)
    : zguid(row->zguid().value_or("")), account(row), mail(row->mail().value_or("")) {
    account_zguid = zguid;
    account_mail = mail;
    std::shared_ptr<VKOAccount> grant_row = row;
    auto alias = std::dynamic_pointer_cast<VKOAlias>(row);
    if (auto owner = alias ? alias->account() : nullptr) {
        grant_row = owner;
        if (auto owner_zguid = owner->zguid()) account_zguid = *owner_zguid;
        if (auto owner_mail = owner->mail()) account_mail = *owner_mail;
    }
    row_credentials_.token_data = row_value(*grant_row, "tokenData");
    auto refresh = row_value(*grant_row, "tokenRefresh");
    row_credentials_.token_refresh.assign(refresh.begin(), refresh.end());
    account_typex = stored_account_type(row->accountType());
    push_state = stored_push_condition(row->pushState());
    newsletter_state = stored_newsletter_condition(row->newsletterState());
    watchExpirationDate = row->gmailWatchExpirationDate();
}

VKOAccountShadow::credentials VKOAccountShadow::loaded_credentials() const {
    std::lock_guard lock(mutex_);
    if (!credentials_) {
        credentials loaded = row_credentials_;
        if (loaded.token_data.empty()) {
            loaded.token_data = stored_value(account_zguid, "tokenData");
        }
        if (loaded.token_refresh.empty()) {
            auto refresh = stored_value(account_zguid, "tokenRefresh");
            loaded.token_refresh.assign(refresh.begin(), refresh.end());
        }
        // A missing grant is asked for again: signing in again brings one.
        if (loaded.token_data.empty()) return loaded;
        credentials_ = std::move(loaded);
    }
    return *credentials_;
}

std::vector<std::uint8_t> VKOAccountShadow::tokenData() const {
    return loaded_credentials().token_data;
}

std::string VKOAccountShadow::token_refresh() const {
    return loaded_credentials().token_refresh;
}

std::shared_ptr<VKOGoogleServiceFetcher> VKOAccountShadow::gmail_service_fetcher() const {
    std::lock_guard lock(mutex_);
    return gmail_service_fetcher_;
}

void VKOAccountShadow::set_gmail_service_fetcher(std::shared_ptr<VKOGoogleServiceFetcher> fetcher) {
    std::lock_guard lock(mutex_);
    gmail_service_fetcher_ = std::move(fetcher);
}

std::shared_ptr<VKOGoogleServiceFetcher> VKOAccountShadow::calendar_service_fetcher() const {
    std::lock_guard lock(mutex_);
    return calendar_service_fetcher_;
}

void VKOAccountShadow::set_calendar_service_fetcher(
    std::shared_ptr<VKOGoogleServiceFetcher> fetcher) {
    std::lock_guard lock(mutex_);
    calendar_service_fetcher_ = std::move(fetcher);
}

std::string VKOAccountShadow::description() const {
    return "VKOAccountShadow zguid=" + zguid + " mail=" + mail + " account_zguid=" + account_zguid +
           " account_mail=" + account_mail;
}
