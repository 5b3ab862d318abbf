/*
 * Collects what is known about a user who has just signed in and turns it into an account row. The
 * first operation runs three look-ups as a chain, whose completion blocks fill one shared info
 * object. The second takes that object from its own field or from its first dependency, and works
 * inside the transaction it is given. There it either inserts a new row or puts the new tokens
 * into an existing row whose grant is missing or refused.
 */
#include "google/account_info.h"

#include "Core/operations/chain.h"
#include "google/account_image.h"
#include "google/gmail_utility.h"
#include "google/query_service_operation.h"
#include "google/sign_in_refusals.h"
#include "platform/google/authorization_archive.h"
#include "platform/net/url.h"
#include "store/model/model.h"
#include "store/model/store_hooks.h"
#include "store/path_utility.h"
#include "store/query/fetch_clauses.h"

namespace {

std::optional<std::string> text_of(const std::optional<nlohmann::json>& document, const char* key) {
    if (!document || !document->is_object()) return std::nullopt;
    auto found = document->find(key);
    if (found == document->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<nlohmann::json> object_result(const VKOBaseOperation& op) {
    auto value = op.result_as<nlohmann::json>();
    if (value && value->is_object()) return value;
    return std::nullopt;
}

// Matches the domain itself or a name below it: for "google.com", "mail.google.com" passes, but
// "notgoogle.com" fails because the character before the suffix is "t" and not a dot. The size
// test comes first so that the index cannot wrap below zero.
bool ends_with_domain(const std::string& host, std::string_view domain) {
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool is_google_api_url(const std::string& url) {
    auto parts = platform::parse_url(url);
    if (!parts) return false;
    // Checked before the https test, so a configured origin with another scheme can still match,
    // provided that scheme, host and port are all equal.
    if (auto api = platform::parse_url(VKOGmailUtility::google_apis_url())) {
        if (parts->scheme == api->scheme && parts->host == api->host && parts->port == api->port)
            return true;
    }
    if (parts->scheme != "https") return false;
    for (std::string_view domain : {"google.com", "googleapis.com", "googleusercontent.com"}) {
        if (ends_with_domain(parts->host, domain)) return true;
    }
    return false;
}

std::optional<std::string> VKOAccountInfo::email() const {
    if (auth) {
        auto address = auth->state().user_email;
        if (!address.empty()) return address;
    }
    for (auto value : {text_of(profile, "emailAddress"), text_of(user_info, "email")}) {
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

std::optional<std::string> VKOAccountInfo::user_id() const {
    if (auth) {
        auto id = auth->state().user_id;
        if (!id.empty()) return id;
    }
    return text_of(user_info, "id");
}

void VKOFetchAccountInfoOperation::execute() {
    if (!service) throw VKOError(gmail_error::missing_service);
    auto info = std::make_shared<VKOAccountInfo>();
    // Null when the authorizer is of another type. The look-ups still run then, and it is
    // VKOAddAccountDataOperation that fails, with missing_oauth_state.
    info->auth = std::dynamic_pointer_cast<platform::oauth_session>(service->authorizer);

    auto profile = std::make_shared<VKOFetchProfileGmailOperation>();
    profile->fetcher_service = service;
    profile->set_complete_block([info](const std::shared_ptr<VKOBaseOperation>& op) {
        info->profile = op ? object_result(*op) : std::nullopt;
    });
    auto user_info = std::make_shared<VKOFetchUserInfoGmailOperation>();
    user_info->fetcher_service = service;
    user_info->set_complete_block([info](const std::shared_ptr<VKOBaseOperation>& op) {
        info->user_info = op ? object_result(*op) : std::nullopt;
    });
    auto picture = std::make_shared<VKOUrlServiceConnGmailOperation>();
    picture->fetcher_service = service;
    // The picture's address is known only once the user-info look-up has finished, so it is read
    // here from the first dependency and not when the step is built.
    picture->set_input_block([service = service](const std::shared_ptr<VKOBaseOperation>& op) {
        auto self = std::dynamic_pointer_cast<VKOUrlServiceConnGmailOperation>(op);
        auto previous = self ? self->first_dependency() : nullptr;
        auto document = previous ? object_result(*previous) : std::nullopt;
        auto address = text_of(document, "picture");
        // Also covers a failed cast: a null `self` gives no document and so no address, and this
        // throws before `self` is dereferenced below.
        if (!address || !platform::is_secure_or_loopback(*address))
            throw VKOError(gmail_error::invalid_url);
        self->url = address;
        // For other hosts the step gets a fetcher service of its own, with only the retry setting
        // carried over from the signed-in one.
        if (!is_google_api_url(*address)) {
            auto anonymous = std::make_shared<platform::http_fetcher_service>();
            anonymous->retry_enabled = service->retry_enabled;
            self->fetcher_service = std::move(anonymous);
        }
    });
    picture->set_complete_block([info](const std::shared_ptr<VKOBaseOperation>& op) {
        info->picture_data.reset();
        auto body = op ? op->result_as<std::string>() : std::nullopt;
        if (!body) return;
        platform::entity::blob data(body->begin(), body->end());
        if (VKOAccountImage::is_acceptable(data)) info->picture_data = std::move(data);
    });

    // The order matters: the picture step reads the user-info result through its first dependency,
    // so it must come right after `user_info`.
    VKOOperationList steps{profile, user_info, picture};
    for (auto& step : steps) make_tolerant(*step);
    add_children(steps);
    // The completion holds `self`, which keeps this operation alive until the chain is done. It
    // passes a null error whatever the look-ups gave.
    auto self = std::static_pointer_cast<VKOFetchAccountInfoOperation>(shared_from_this());
    add_chain(sub_queue(), steps,
              chain_continue_completion(
                  self, [self, info](const VKOOperationList&) { self->finish(info, nullptr); }));
}

std::shared_ptr<VKOAccountShadow> VKOAddAccountDataOperation::data(
    platform::entity::transaction& tx) {
    if (!account_info) {
        auto previous = previous_result_as<std::shared_ptr<VKOAccountInfo>>();
        if (previous) account_info = *previous;
    }
    if (!account_info) throw VKOError(data_error::missing_account_info);
    if (!account_info->auth) throw VKOError(gmail_error::missing_oauth_state);
    auto email = account_info->email();
    if (!email) throw VKOError(data_error::missing_email);
    auto mail = VKOAccountQueryUtility::normalized_mail(*email);

    std::shared_ptr<VKOAccount> signed_out;
    if (auto existing = VKOAccountQueryUtility::fetch_account_by_mail(mail, tx)) {
        // An alias row is removed and `signed_out` stays null, so the code goes on to insert a
        // fresh row.
        if (existing->alias() == 1) {
            tx.remove(existing);
        } else {
            // Asks no keyring (this is the store's writer): only a grant
            // found missing earlier, as the start-up check does, or one
            // Gmail refused, in this run or an earlier one, counts.
            auto id = existing->zguid();
            auto grant = id ? VKOStoreHooks::credential_store()->known_grant(*id) : std::nullopt;
            const bool refused = existing->signInRefused() == 1 || VKOSignInRefusals::refused(mail);
            // An unknown grant counts as present: with no refusal, both "none" and "true" mean the
            // address is taken. Only a grant known to be missing, or a refusal, lets the row be
            // reused.
            if ((!grant || *grant) && !refused)
                throw VKOError(data_error::account_mail_already_exist);
            signed_out = existing;
        }
    }

    auto state = account_info->auth->state();
    // Filled in before archiving, so the archive carries the identity too. If only the address is
    // missing, the session's id survives, because user_id() returns it first.
    if (state.user_id.empty() || state.user_email.empty()) {
        state.user_id = account_info->user_id().value_or("");
        state.user_email = mail;
        state.user_email_is_verified = true;
    }
    // Archived before the signed-out row is changed or a new one inserted, so an archive error
    // leaves neither half written.
    auto archived = platform::google::archive_authorization(state);
    if (signed_out) {
        signed_in_again = true;
        signed_out->set_tokenRefresh(state.refresh_token);
        signed_out->set_tokenData(archived);
        // Cleared so that no earlier access token stays beside the new refresh token.
        signed_out->set_tokenAccess(std::nullopt);
        signed_out->set_signInRefused(0);
        // Waits for the commit, so a transaction that fails does not report a sign-in that was
        // never stored.
        tx.after_commit([mail] { VKOSignInRefusals::signed_in(mail); });
        // Returns here with the row's name, picture, state and folder as they were; only its
        // tokens and refusal mark have changed.
        return std::make_shared<VKOAccountShadow>(signed_out);
    }

    auto row = tx.insert<VKOAccount>();
    row->set_mail(mail);
    row->set_name(text_of(account_info->user_info, "name"));
    row->set_accountType(::raw_value(account_type::gmail));
    row->set_accountState(::raw_value(account_state::enabled));
    row->set_userId(account_info->user_id());
    row->set_imageData(account_info->picture_data);
    // The folder before the grant: a folder that cannot be made must not
    // leave the session behind in the credential store.
    VKOPathUtility::create_account_folder(*row);
    row->set_tokenRefresh(state.refresh_token);
    row->set_tokenData(archived);
    return std::make_shared<VKOAccountShadow>(row);
}
