/*
 * Carries one Google request per operation: service_ready runs a typed query or fetches a plain
 * address, and a callback finishes the operation with the answer. Subclasses shape the request
 * through build_query or request_url, and the result through query_completed or parse_data. The
 * query side keeps its ticket and start time under mutex_, since a cancel can arrive while
 * service_ready is still at work.
 */
#include "google/query_service_operation.h"

#include "Core/error/errors.h"
#include "google/gmail_utility.h"
#include "platform/google/gmail_queries.h"
#include "platform/net/json_reader.h"
#include "platform/net/url.h"

// Returns a copy taken under the lock, so the caller can use the ticket without holding mutex_.
std::shared_ptr<platform::rest_ticket> VKOQueryServiceConnGmailOperation::ticket() const {
    std::lock_guard lock(mutex_);
    return ticket_;
}

std::optional<std::chrono::system_clock::time_point> VKOQueryServiceConnGmailOperation::start_date()
    const {
    std::lock_guard lock(mutex_);
    return start_date_;
}

void VKOQueryServiceConnGmailOperation::query_completed(platform::rest_object_ptr object,
                                                        std::exception_ptr error) {
    // A null object becomes an empty any, not an any holding a null pointer, so the operation then
    // has no result at all.
    finish(object ? std::any(std::move(object)) : std::any(), error);
}

platform::rest_query_ptr VKOQueryServiceConnGmailOperation::build_query() {
    throw VKOError(gmail_error::missing_query);
}

void VKOQueryServiceConnGmailOperation::service_ready(
    const std::shared_ptr<VKOGoogleServiceFetcher>& pair) {
    // A ready query wins over build_query. The copy points to the same object, so the settings
    // written below also show in the caller's query.
    auto sent = query;
    if (!sent) {
        try {
            sent = build_query();
        } catch (const VKOError& e) {
            // Only skip_execute_query ends the operation quietly; other errors go on to the
            // caller.
            if (!e.is(gmail_error::skip_execute_query)) throw;
            return finish({}, nullptr);
        }
    }
    if (!sent) throw VKOError(gmail_error::missing_query);
    // These two values replace what the list query already carried, even when page_token is empty.
    // Other query types do not match the cast and keep their own settings.
    if (auto* list = dynamic_cast<platform::gmail_list_query*>(sent.get())) {
        list->page_token = page_token;
        list->max_results = gmail_max_results;
    }
    auto parameters = std::make_shared<platform::rest_execution_parameters>();
    parameters->retry_enabled = retryEnabled;
    parameters->should_fetch_next_pages = should_fetch_next_page;
    parameters->upload_progress = upload_progress_block;
    sent->execution_parameters = std::move(parameters);

    // The callback owns this pointer, which keeps the operation alive until the answer has been
    // delivered.
    auto self = std::static_pointer_cast<VKOQueryServiceConnGmailOperation>(shared_from_this());
    {
        std::lock_guard lock(mutex_);
        start_date_ = std::chrono::system_clock::now();
    }
    auto running = pair->service->execute(
        std::move(sent),
        [self](const auto&, platform::rest_object_ptr object, std::exception_ptr error) {
            // A cancelled operation has ended already; its ticket still
            // reports once.
            if (self->is_finished()) return;
            self->query_completed(std::move(object), error);
        });
    {
        std::lock_guard lock(mutex_);
        ticket_ = running;
    }
    // A cancel that came before the ticket was stored found nothing to stop, so it is passed on to
    // the request here.
    if (is_cancelled()) running->cancel();
}

void VKOQueryServiceConnGmailOperation::cancel_op(bool finish) {
    // ticket() has released mutex_ before cancel() runs, so code reached from the cancel can take
    // the lock again.
    if (auto running = ticket()) running->cancel();
    VKOServiceFetcherGmailOperation::cancel_op(finish);
}

std::optional<std::string> VKOUrlServiceConnGmailOperation::request_url() const {
    return url;
}

std::any VKOUrlServiceConnGmailOperation::parse_data(const std::string& body) {
    return body;
}

void VKOUrlServiceConnGmailOperation::handle_response(std::optional<std::string> body,
                                                      std::exception_ptr error) {
    if (error) return finish({}, error);
    if (!body || body->empty()) return finish({}, nullptr);
    std::any parsed;
    try {
        // This runs inside the fetch's callback, so whatever parse_data throws is caught and
        // becomes the operation's error.
        parsed = parse_data(*body);
    } catch (...) {
        return finish({}, std::current_exception());
    }
    finish(std::move(parsed), nullptr);
}

void VKOUrlServiceConnGmailOperation::execute() {
    // With a fetcher service given, the base's account look-up is bypassed and service_ready is
    // not needed.
    if (fetcher_service) return fetch(fetcher_service);
    VKOServiceFetcherGmailOperation::execute();
}

void VKOUrlServiceConnGmailOperation::service_ready(
    const std::shared_ptr<VKOGoogleServiceFetcher>& pair) {
    fetch(pair->fetcher_service);
}

void VKOUrlServiceConnGmailOperation::fetch(
    const std::shared_ptr<platform::http_fetcher_service>& service) {
    // Asked through the virtual method, so a subclass can supply a fixed address and leave `url`
    // unset.
    auto address = request_url();
    if (!address || address->empty()) throw VKOError(gmail_error::invalid_url);
    platform::http_request request;
    request.url = *address;
    request.timeout = std::chrono::seconds(60);
    request.limits = limits;
    auto self = std::static_pointer_cast<VKOUrlServiceConnGmailOperation>(shared_from_this());
    service->fetch(std::move(request), [self](std::optional<platform::http_response> response,
                                              std::exception_ptr error) {
        std::optional<std::string> body;
        // Without a response the body stays nullopt; if there is no error either, handle_response
        // finishes with no result.
        if (response) body = std::move(response->body);
        self->handle_response(std::move(body), error);
    });
}

namespace {
std::string api_url(const char* path) {
    return platform::join_url(VKOGmailUtility::google_apis_url(), path);
}
}  // namespace

// Ignores the inherited `url`, as the user-info operation below does; both addresses hang off
// google_apis_url().
std::optional<std::string> VKOFetchProfileGmailOperation::request_url() const {
    return api_url("gmail/v1/users/me/profile");
}

std::any VKOFetchProfileGmailOperation::parse_data(const std::string& body) {
    return platform::read_json(body);
}

std::optional<std::string> VKOFetchUserInfoGmailOperation::request_url() const {
    return api_url("oauth2/v1/userinfo");
}

std::any VKOFetchUserInfoGmailOperation::parse_data(const std::string& body) {
    return platform::read_json(body);
}
