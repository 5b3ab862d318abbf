/*
 * Supplies a request operation with the service pair of its account. execute first tries the pair
 * kept in the snapshot, then the table for its service, where a pair is reused if the token digest
 * still matches and is otherwise built from the archived authorization. A pair from the table
 * reaches service_ready through hand_off, on a global queue. Errors met on the way there end the
 * operation through finish.
 */
#include "google/service_fetcher_operation.h"

#include <openssl/sha.h>

#include "Core/error/errors.h"
#include "Core/utilities/ts_dictionary.h"
#include "google/gmail_utility.h"
#include "google/sign_in_refusals.h"
#include "platform/dispatch/queue.h"
#include "platform/google/authorization_archive.h"
#include "platform/google/oauth_session.h"
#include "store/shadow/account_shadow.h"

namespace {

struct service_entry {
    // Of the token data the pair was made from: a changed digest means a new
    // sign-in, whose grant the old pair does not have.
    std::string token_digest;
    std::shared_ptr<VKOGoogleServiceFetcher> pair;
};

using service_table = VKOTSDictionary<std::string, service_entry>;  // by account zguid

// The first call makes both tables, whichever mode it asks for.
service_table& table(query_service_mode mode) {
    // Never destroyed: a look-up still running on another thread while the
    // process exits schedules onto these tables' queues.
    static service_table& gmail = *new service_table("gmail_service");
    static service_table& calendar = *new service_table("calendar_service");
    return mode == query_service_mode::service_calendar ? calendar : gmail;
}

// The result is 32 raw bytes, not hexadecimal text: fit for comparing, not for printing.
std::string digest(const std::vector<std::uint8_t>& data) {
    std::string out(SHA256_DIGEST_LENGTH, '\0');
    SHA256(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::shared_ptr<VKOGoogleServiceFetcher> cached(const VKOAccountShadow& shadow,
                                                query_service_mode mode) {
    return mode == query_service_mode::service_calendar ? shadow.calendar_service_fetcher()
                                                        : shadow.gmail_service_fetcher();
}

// Must write the same slot that cached reads for the mode, or the next execute on this snapshot
// goes to the table again.
void cache(VKOAccountShadow& shadow, query_service_mode mode,
           std::shared_ptr<VKOGoogleServiceFetcher> pair) {
    if (mode == query_service_mode::service_calendar)
        shadow.set_calendar_service_fetcher(std::move(pair));
    else
        shadow.set_gmail_service_fetcher(std::move(pair));
}

}  // namespace

query_service_mode VKOServiceFetcherGmailOperation::required_service_mode() const {
    return query_service_mode::service_gmail;
}

void VKOServiceFetcherGmailOperation::service_ready(
    const std::shared_ptr<VKOGoogleServiceFetcher>& pair) {
    // The null exception pointer means success.
    finish(pair, nullptr);
}

std::shared_ptr<VKOGoogleServiceFetcher> VKOServiceFetcherGmailOperation::make_service_fetcher(
    query_service_mode mode, std::shared_ptr<platform::http_authorizer> authorizer,
    const std::string& mail) {
    const bool calendar = mode == query_service_mode::service_calendar;
    auto root = VKOGmailUtility::google_apis_url();
    auto service = std::make_shared<platform::rest_service>(
        calendar ? platform::rest_service_configuration::calendar(root)
                 : platform::rest_service_configuration::gmail(root));
    // The authorizer is copied here and moved into the fetcher below. This order matters, because
    // after the move the parameter is empty.
    service->set_authorizer(authorizer);
    service->set_retry_enabled(true);
    service->set_callback_queue(
        platform::concurrent_queue(mail + (calendar ? "_calendar" : "_gmail")));
    auto fetcher = std::make_shared<platform::http_fetcher_service>();
    fetcher->retry_enabled = true;
    fetcher->authorizer = std::move(authorizer);
    return std::make_shared<VKOGoogleServiceFetcher>(std::move(service), std::move(fetcher));
}

void VKOServiceFetcherGmailOperation::execute() {
    auto shadow = account_shadow;
    if (!shadow) throw VKOError(data_error::missing_account);
    // Set before the look-up, which takes its mode from this field.
    service_mode = required_service_mode();
    // A pair in the snapshot is used as it is; digests are compared only in the table.
    if (auto pair = cached(*shadow, service_mode)) return service_ready(pair);
    look_up_in_table(shadow);
}

void VKOServiceFetcherGmailOperation::look_up_in_table(
    const std::shared_ptr<VKOAccountShadow>& shadow) {
    // The block holds the operation through `self`, so it stays alive until the block has run. The
    // operation must therefore be owned by a shared_ptr.
    auto self = std::static_pointer_cast<VKOServiceFetcherGmailOperation>(shared_from_this());
    auto mode = service_mode;
    table(mode).perform([self, shadow, mode](service_table::dictionary* table_entries) {
        if (!table_entries) return;
        auto& entries = *table_entries;
        try {
            auto token_data = shadow->tokenData();
            auto token_digest = digest(token_data);
            // An alias sends with its owning account's grant and pair.
            const auto& key =
                shadow->account_zguid.empty() ? shadow->account_mail : shadow->account_zguid;
            // An account with an empty zguid is filed under its mail address.
            auto found = entries.find(key);
            // An entry with another digest counts as a miss and is overwritten below.
            if (found != entries.end() && found->second.token_digest == token_digest) {
                cache(*shadow, mode, found->second.pair);
                return self->hand_off(found->second.pair);
            }
            auto state = platform::google::unarchive_authorization(token_data);
            if (!state) throw VKOError(gmail_error::missing_service);
            auto session = std::make_shared<platform::oauth_session>(
                std::move(*state), VKOGmailUtility::client_registration(),
                platform::http_session::shared());
            // Captures only the address, so the session does not keep the snapshot alive. refuse
            // answers repeated refusals quietly, so each failing request may call this.
            session->on_grant_refused([mail = shadow->account_mail](const platform::oauth_error&) {
                VKOSignInRefusals::refuse(mail);
            });
            auto pair = make_service_fetcher(mode, std::move(session), shadow->account_mail);
            // The table and the snapshot take their copies before the pair is moved into hand_off.
            entries[key] = {token_digest, pair};
            cache(*shadow, mode, pair);
            self->hand_off(std::move(pair));
        } catch (...) {
            // Nothing thrown in this block can be left to the caller of execute, so it becomes the
            // operation's result.
            self->finish({}, std::current_exception());
        }
    });
}

// Moves on to a global queue so that service_ready, which subclasses may override with longer
// work, does not run inside the table's block. The catch around the look-up no longer covers that
// work, hence a second one here.
void VKOServiceFetcherGmailOperation::hand_off(std::shared_ptr<VKOGoogleServiceFetcher> pair) {
    auto self = std::static_pointer_cast<VKOServiceFetcherGmailOperation>(shared_from_this());
    platform::global_queue().async([self, pair = std::move(pair)] {
        try {
            self->service_ready(pair);
        } catch (...) {
            self->finish({}, std::current_exception());
        }
    });
}

void VKOServiceFetcherGmailOperation::forget_account(const std::string& account_zguid) {
    for (auto mode : {query_service_mode::service_gmail, query_service_mode::service_calendar})
        table(mode).perform([account_zguid](service_table::dictionary* entries) {
            // Erasing an absent key does nothing, so an account that never used one of the
            // services is fine. Only the table's reference goes: an operation already holding the
            // pair keeps it alive.
            if (entries) entries->erase(account_zguid);
        });
}
