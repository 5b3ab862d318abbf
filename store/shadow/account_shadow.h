// The snapshot of an account or alias row that background work carries
// between queues (see message_shadow.h for the common rules of snapshots).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/model/enums.h"

class VKOAccount;
// The pair of one account's REST service and HTTP fetcher service, made and
// shared by the Google service layer.
class VKOGoogleServiceFetcher;

class VKOAccountShadow {
  public:
    // Taken inside a store transaction; never fails. The credentials are
    // looked up in the credential store on first use, so that the many
    // snapshots that never send a request neither wait on the keyring nor
    // fail when it cannot be reached.
    explicit VKOAccountShadow(const std::shared_ptr<VKOAccount>& row);

    std::string zguid;
    // Only followed inside a store transaction.
    std::shared_ptr<VKOAccount> account;
    // The owning account's zguid and address for an alias with an owner, else
    // `zguid` and `mail`: an alias signs in with its owner's grant, so these
    // key its credentials and the shared REST service objects.
    std::string account_zguid;
    std::string account_mail;
    std::string mail;
    std::string pswd;  // always empty

    // The archived authorization session and the refresh token of the
    // account (the owner's, for an alias): what a store written earlier still
    // holds in the row, else the credential store's item; empty when neither
    // has them. Throw VKOError when the credential
    // store cannot be reached.
    std::vector<std::uint8_t> tokenData() const;
    std::string token_refresh() const;

    account_type account_typex = account_type::gmail;
    push_condition push_state = push_condition::p_none;
    newsletter_condition newsletter_state = newsletter_condition::none;
    std::optional<std::chrono::system_clock::time_point> watchExpirationDate;

    // The service pairs of this account, empty when the snapshot is taken;
    // filled by the Google service layer (from its own queue) and reused by
    // every later request made with this snapshot.
    std::shared_ptr<VKOGoogleServiceFetcher> gmail_service_fetcher() const;
    void set_gmail_service_fetcher(std::shared_ptr<VKOGoogleServiceFetcher> fetcher);
    std::shared_ptr<VKOGoogleServiceFetcher> calendar_service_fetcher() const;
    void set_calendar_service_fetcher(std::shared_ptr<VKOGoogleServiceFetcher> fetcher);

    // Identifiers only, for logs: never a credential.
    std::string description() const;

  private:
    struct credentials {
        std::vector<std::uint8_t> token_data;
        std::string token_refresh;
    };
    credentials loaded_credentials() const;

    // What the row itself held (a store written before the credential store).
    credentials row_credentials_;
    mutable std::mutex mutex_;
    mutable std::optional<credentials> credentials_;
    std::shared_ptr<VKOGoogleServiceFetcher> gmail_service_fetcher_;
    std::shared_ptr<VKOGoogleServiceFetcher> calendar_service_fetcher_;
};
