// Who signed in, and the stored account: the look-ups that follow a browser
// sign-in (Gmail profile, OAuth user-info, the user's picture) and the write
// of the account row with its session.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/operations/data_operation.h"
#include "Core/operations/operation.h"
#include "platform/google/authorized_fetch.h"
#include "platform/google/oauth_session.h"
#include "store/shadow/account_shadow.h"

class VKOAccountInfo {
  public:
    std::optional<nlohmann::json> profile;    // an object
    std::optional<nlohmann::json> user_info;  // an object
    std::optional<platform::entity::blob> picture_data;
    std::shared_ptr<platform::oauth_session> auth;

    // The first non-empty of: the session's address, the profile's
    // "emailAddress", the user-info's "email".
    std::optional<std::string> email() const;
    // The session's user id when set, else the user-info's "id" when it is a
    // text (also an empty one).
    std::optional<std::string> user_id() const;
};

// Needs: `service`, the authorised fetcher service of the sign-in (its
// authorizer the new session). Produces: a VKOAccountInfo. The three look-ups
// run one after another and are each allowed to fail: a failed one leaves
// its field none and the operation still succeeds. The session's bearer
// token goes only to Google's hosts: a picture elsewhere is fetched without
// it, one over plain http (off loopback) not at all, and a picture that does
// not decode within the image limits is dropped. Fails only with
// gmail_error.missing_service without a service. Runs once.
class VKOFetchAccountInfoOperation : public VKOOperation<std::shared_ptr<VKOAccountInfo>> {
  public:
    std::shared_ptr<platform::http_fetcher_service> service;

    void execute() override;
};

// Needs: `account_info`, or the result of the first dependency. Produces: the
// snapshot of the new account row, written in one transaction with its
// folder on disk and its session in the credential store. The address is
// stored trimmed and in lower case. Fails with
// data_error.missing_account_info, gmail_error.missing_oauth_state,
// data_error.missing_email, data_error.account_mail_already_exist (another
// account has the address; a send-as alias with it is replaced), the
// archive's error or the folder's; a failure stores nothing. An account of
// the address that the keyring was found to hold no grant for is signed out:
// it is not refused but given the new grant, and `signed_in_again` is set.
// Runs once.
class VKOAddAccountDataOperation : public VKODataOperation<std::shared_ptr<VKOAccountShadow>> {
  public:
    std::shared_ptr<VKOAccountInfo> account_info;
    bool signed_in_again = false;

    std::shared_ptr<VKOAccountShadow> data(platform::entity::transaction& tx) override;
};

// Whether a request to `url` may carry the account's bearer token: https to
// one of Google's domains, or the configured Google APIs origin.
bool is_google_api_url(const std::string& url);
