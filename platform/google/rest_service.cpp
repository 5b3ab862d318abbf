/*
 * Runs queries against one API root and reports each outcome through a ticket. A single query goes
 * through run_page and answered, which call each other until the last page is in; a batch goes
 * through run_batch and batch_answered, which do the same until no member is waiting. Both build
 * the HTTP request with make_request, take the present settings with make_policy and end in the
 * ticket's complete. The service's mutex guards its settings, while each ticket has a mutex of its
 * own for its fetch and its cancelled and completed flags.
 */
#include "platform/google/rest_service.h"

#include <algorithm>
#include <deque>

#include "platform/google/batch_codec.h"
#include "platform/net/json_reader.h"
#include "platform/net/url.h"

namespace platform {

namespace {

http_error cancelled_error() {
    return http_error(http_error_kind::cancelled, "the query was cancelled");
}

// A member answered with a status that a later send may turn into a success.
bool worth_resending(const rest_query& member, const rest_error& error) {
    // A 429 means the member was refused, so even a create may be repeated; after a 503 a create
    // may already have taken effect, so only idempotent members are repeated. The client's own
    // negative codes, such as -3001, fall outside both cases and are final.
    if (!error.code) return false;
    if (*error.code == 429) return true;
    return *error.code >= 500 && *error.code <= 599 && member.idempotent();
}

}  // namespace

// The service path ends in a slash because a query's path is appended to it directly: "gmail/v1/"
// and "users/me/threads" give "gmail/v1/users/me/threads".
rest_service_configuration rest_service_configuration::gmail(std::string root_url) {
    return {std::move(root_url), "gmail/v1/", "batch/gmail/v1"};
}

rest_service_configuration rest_service_configuration::calendar(std::string root_url) {
    return {std::move(root_url), "calendar/v3/", "batch/calendar/v3"};
}

void rest_ticket::cancel() {
    std::shared_ptr<authorized_fetch> fetch;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || completed_) return;
        cancelled_ = true;
        fetch = fetch_;
    }
    // The lock is released by now, since complete() takes the same mutex. With a fetch under way,
    // the ticket completes when that fetch reports its end; without one, nobody else would
    // complete it, so it is done here.
    if (fetch)
        fetch->cancel();
    else
        complete(nullptr, std::make_exception_ptr(cancelled_error()));
}

bool rest_ticket::is_cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

// The fetch is started before the ticket knows it, so a cancel can come in between and find
// nothing to stop. The flag it left is seen here, and the new fetch is cancelled outside the lock.
bool rest_ticket::set_fetch(std::shared_ptr<authorized_fetch> fetch) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            fetch_ = std::move(fetch);
            return true;
        }
    }
    fetch->cancel();
    return false;
}

bool rest_ticket::clear_fetch() {
    std::lock_guard lock(mutex_);
    fetch_.reset();
    return !cancelled_;
}

// The first caller wins and later calls do nothing. The completion is moved out under the lock, so
// it can run once only and the ticket lets go of whatever it captured. It runs from the queue,
// never inside this call, and the captured self keeps the ticket alive until then.
void rest_ticket::complete(rest_object_ptr object, std::exception_ptr error) {
    rest_completion completion;
    {
        std::lock_guard lock(mutex_);
        if (completed_) return;
        completed_ = true;
        fetch_.reset();
        completion = std::move(completion_);
    }
    queue_.async([self = shared_from_this(), completion = std::move(completion),
                  object = std::move(object), error] {
        if (completion) completion(self, object, error);
    });
}

// Requests capture shared_from_this(), so the service must be owned by a shared_ptr before
// execute() is called. The session is kept by reference and must outlive the service.
rest_service::rest_service(rest_service_configuration configuration, http_session& session)
    : configuration_(std::move(configuration)),
      http_(session),
      callback_queue_(global_queue()),
      delay_(dispatch_delay_scheduler()) {}

void rest_service::set_authorizer(std::shared_ptr<http_authorizer> authorizer) {
    std::lock_guard lock(mutex_);
    authorizer_ = std::move(authorizer);
}

std::shared_ptr<http_authorizer> rest_service::authorizer() const {
    std::lock_guard lock(mutex_);
    return authorizer_;
}

void rest_service::set_retry_enabled(bool enabled) {
    std::lock_guard lock(mutex_);
    retry_enabled_ = enabled;
}

void rest_service::set_callback_queue(dispatch_queue queue) {
    std::lock_guard lock(mutex_);
    // A null queue and the main queue are both replaced by the global queue. Tickets already
    // handed out keep the queue they were given in execute().
    callback_queue_ = queue && queue != main_queue() ? std::move(queue) : global_queue();
}

dispatch_queue rest_service::callback_queue() const {
    std::lock_guard lock(mutex_);
    return callback_queue_;
}

void rest_service::set_retry_policy(retry_policy policy) {
    std::lock_guard lock(mutex_);
    retry_ = policy;
}

void rest_service::set_page_limit(int pages) {
    std::lock_guard lock(mutex_);
    // At least one page is allowed: 0 or -5 becomes 1.
    page_limit_ = std::max(1, pages);
}

void rest_service::set_delay_scheduler(delay_scheduler delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay ? std::move(delay) : dispatch_delay_scheduler();
}

std::string rest_service::resource_url(const rest_query& query) const {
    return url_with_query(
        join_url(configuration_.root_url, configuration_.service_path + query.path()),
        query.parameters());
}

// The address of a batch member inside the batch body: the same as resource_url() but without
// scheme and host, keeping any path the root has. A root that cannot be parsed adds no prefix.
std::string rest_service::resource_target(const rest_query& query) const {
    auto root = parse_url(configuration_.root_url);
    std::string prefix = root ? root->path : std::string{};
    return url_with_query(join_url(prefix, configuration_.service_path + query.path()),
                          query.parameters());
}

http_request rest_service::make_request(const rest_query& query) const {
    http_request request;
    request.headers.emplace_back("Accept", "application/json");
    // A batch is a POST to the batch address, with every member encoded as a part under its
    // request id. Those ids must be set by now, because the answers are matched by them.
    if (const auto* batch = dynamic_cast<const rest_batch_query*>(&query)) {
        std::vector<batch_request_part> parts;
        parts.reserve(batch->queries().size());
        for (const auto& member : batch->queries()) {
            auto body = member->body();
            parts.push_back({member->request_id, member->http_method(), resource_target(*member),
                             body ? std::optional<std::string>(body->dump()) : std::nullopt});
        }
        auto boundary = make_batch_boundary();
        request.method = "POST";
        request.url = join_url(configuration_.root_url, configuration_.batch_path);
        request.headers.emplace_back("Content-Type", "multipart/mixed; boundary=" + boundary);
        request.body = encode_batch_request(parts, boundary);
        return request;
    }
    request.method = query.http_method();
    request.url = resource_url(query);
    // No text means no body, and then no Content-Type is sent either. The text is shared with the
    // request, not copied.
    if (auto text = query.body_text()) {
        request.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
        request.shared_body = std::move(text);
    }
    return request;
}

// The progress of one batch query, passed from send to send. Sends follow one another, so it has
// no lock.
struct rest_service::batch_run {
    std::deque<rest_query_ptr> waiting;
    std::shared_ptr<batch_result> answered = std::make_shared<batch_result>();
    // Sends in a row that answered no member.
    int stalled = 0;
};

// The completion may run before this returns, so it should use the ticket passed to it rather than
// the returned one. The ticket's completion and queue are set before the run starts, since the run
// may complete it at once, as it does for a batch without members.
std::shared_ptr<rest_ticket> rest_service::execute(rest_query_ptr query,
                                                   rest_completion completion) {
    static std::atomic<unsigned long long> next_id{1};
    if (query->request_id.empty()) query->request_id = "gr" + std::to_string(next_id++);
    auto ticket = std::make_shared<rest_ticket>(std::move(query));
    ticket->completion_ = std::move(completion);
    ticket->queue_ = callback_queue();
    if (auto batch = std::dynamic_pointer_cast<rest_batch_query>(ticket->query())) {
        auto run = std::make_shared<batch_run>();
        run->waiting.assign(batch->queries().begin(), batch->queries().end());
        run_batch(ticket, run);
    } else {
        run_page(ticket, nullptr);
    }
    return ticket;
}

// Takes the service's mutex, so it must not be called with that mutex held. It is called for each
// request, so a changed authorizer or retry setting applies from the next page or batch request
// on. The query's own retry setting, when present, overrides the service's.
fetch_policy rest_service::make_policy(const rest_query& query) {
    fetch_policy policy;
    {
        std::lock_guard lock(mutex_);
        policy.authorizer = authorizer_;
        policy.retry_enabled = retry_enabled_;
        policy.retry = retry_;
        policy.delay = delay_;
        policy.idempotent = query.idempotent();
        auto queue = callback_queue_;
        policy.callbacks = [queue](std::function<void()> work) { queue.async(std::move(work)); };
    }
    const auto& parameters = query.execution_parameters;
    if (parameters && parameters->retry_enabled) policy.retry_enabled = *parameters->retry_enabled;
    return policy;
}

void rest_service::run_batch(const std::shared_ptr<rest_ticket>& ticket,
                             const std::shared_ptr<batch_run>& run) {
    if (run->waiting.empty()) return ticket->complete(run->answered, nullptr);
    std::vector<rest_query_ptr> members;
    // 250 members go out as 100, 100 and 50 when none has to be repeated.
    while (!run->waiting.empty() && members.size() < rest_batch_query::max_queries) {
        members.push_back(std::move(run->waiting.front()));
        run->waiting.pop_front();
    }
    // Wraps the same query objects, so they keep their ids. The answer is matched against this
    // smaller batch, not against the ticket's whole one.
    auto sent = std::make_shared<rest_batch_query>(ticket->query()->api(), std::move(members));
    sent->execution_parameters = ticket->query()->execution_parameters;
    http_request request;
    try {
        request = make_request(*sent);
    } catch (const std::exception&) {
        return ticket->complete(nullptr, std::current_exception());
    }
    request.limits = sent->limits();
    auto fetch = authorized_fetch::start(
        http_, make_policy(*sent), std::move(request),
        [self = shared_from_this(), ticket, run, sent](std::optional<http_response> response,
                                                       std::exception_ptr error) {
            self->batch_answered(ticket, run, sent, std::move(response), error);
        });
    ticket->set_fetch(std::move(fetch));
}

void rest_service::batch_answered(const std::shared_ptr<rest_ticket>& ticket,
                                  const std::shared_ptr<batch_run>& run,
                                  const std::shared_ptr<rest_batch_query>& sent,
                                  std::optional<http_response> response, std::exception_ptr error) {
    // An error of the request as a whole ends the entire query, even when earlier requests have
    // answered some members.
    if (error) return ticket->complete(nullptr, error);
    std::shared_ptr<batch_result> result;
    try {
        auto type = response->header("Content-Type").value_or("");
        result = make_batch_result(*sent, decode_batch_response(type, response->body));
    } catch (const std::exception& e) {
        return ticket->complete(
            nullptr, std::make_exception_ptr(
                         http_error(http_error_kind::transport,
                                    std::string("the answer could not be read: ") + e.what())));
    }
    for (auto& [id, object] : result->successes) run->answered->successes[id] = std::move(object);

    const bool retry = make_policy(*sent).retry_enabled;
    std::vector<rest_query_ptr> again;
    std::optional<std::chrono::seconds> retry_after;
    for (const auto& member : sent->queries()) {
        auto failed = result->failures.find(member->request_id);
        if (failed == result->failures.end()) continue;
        if (retry && worth_resending(*member, failed->second)) {
            again.push_back(member);
            // The longest wait asked for by a member to be resent counts: 5 and 20 seconds give
            // 20.
            if (failed->second.retry_after)
                retry_after = std::max(retry_after.value_or(std::chrono::seconds(0)),
                                       *failed->second.retry_after);
        }
    }
    std::optional<std::chrono::milliseconds> wait;
    if (!again.empty()) {
        // The reset comes before the delay is asked for, so a request with some success gets the
        // first wait again. Without any success the policy sees 0, then 1, then 2, as the count is
        // raised after each such send.
        if (!result->successes.empty()) run->stalled = 0;
        std::lock_guard lock(mutex_);
        wait = retry_.delay(run->stalled, retry_after);
    }
    // With no wait, either nothing is worth resending or the policy has given up, and every
    // failure is recorded. Otherwise the members to be resent are left out, so that none ends up
    // both as a failure and, later, as a success.
    for (auto& [id, failure] : result->failures) {
        bool resent = wait && std::any_of(again.begin(), again.end(),
                                          [&](const auto& m) { return m->request_id == id; });
        if (!resent) run->answered->failures[id] = std::move(failure);
    }
    if (!wait) return run_batch(ticket, run);

    if (result->successes.empty()) ++run->stalled;
    // Repeated members go to the front in their old order, and the next request is filled up
    // behind them: 3 repeated and 150 waiting make a request of 3 and 97.
    run->waiting.insert(run->waiting.begin(), again.begin(), again.end());
    if (!ticket->clear_fetch()) return;
    // The scheduler is copied and called without the lock, because run_batch() takes the mutex
    // again through make_policy().
    delay_scheduler delay;
    {
        std::lock_guard lock(mutex_);
        delay = delay_;
    }
    delay(*wait, [self = shared_from_this(), ticket, run] {
        // A cancel during the wait has found no fetch and completed the ticket already, so nothing
        // more may be sent.
        if (!ticket->is_cancelled()) self->run_batch(ticket, run);
    });
}

// `gathered` is null for the first page and afterwards the last page's document with the items of
// all earlier pages merged in.
void rest_service::run_page(const std::shared_ptr<rest_ticket>& ticket, nlohmann::json gathered) {
    const auto& query = *ticket->query();
    http_request request;
    try {
        request = make_request(query);
    } catch (const std::exception&) {
        return ticket->complete(nullptr, std::current_exception());
    }
    auto policy = make_policy(query);
    request.limits = query.limits();
    const auto& parameters = query.execution_parameters;
    if (parameters && parameters->upload_progress) {
        // The progress callback holds the ticket weakly, so it does not keep it alive, and reports
        // are dropped once the ticket is gone.
        std::weak_ptr<rest_ticket> weak = ticket;
        request.upload_progress = [weak, progress = parameters->upload_progress](
                                      std::uint64_t sent, std::uint64_t expected) {
            if (auto owner = weak.lock()) progress(owner, sent, expected);
        };
    }
    auto fetch = authorized_fetch::start(
        http_, std::move(policy), std::move(request),
        [self = shared_from_this(), ticket, gathered = std::move(gathered)](
            std::optional<http_response> response, std::exception_ptr error) mutable {
            self->answered(ticket, std::move(gathered), std::move(response), error);
        });
    ticket->set_fetch(std::move(fetch));
}

void rest_service::answered(const std::shared_ptr<rest_ticket>& ticket, nlohmann::json gathered,
                            std::optional<http_response> response, std::exception_ptr error) {
    if (error) return ticket->complete(nullptr, error);
    const auto& query = ticket->query();
    try {
        nlohmann::json document;
        // An empty or blank body is a valid answer and leaves the document null; parsing it would
        // fail.
        if (response->body.find_first_not_of(" \t\r\n") != std::string::npos)
            document = read_json(response->body);

        auto* list = dynamic_cast<rest_list_query*>(query.get());
        const auto& parameters = query->execution_parameters;
        if (list && parameters && parameters->should_fetch_next_pages.value_or(false) &&
            document.is_object()) {
            auto key = list->items_key();
            // The earlier items go first, then this page's, which keeps the server's order. A page
            // without the key adds nothing but does not lose what was gathered. All other members
            // are those of the newest page.
            if (!gathered.is_null() && gathered.contains(key)) {
                auto items = gathered[key];
                if (document.contains(key))
                    for (auto& item : document[key]) items.push_back(std::move(item));
                document[key] = std::move(items);
            }
            auto next = document.find("nextPageToken");
            if (next != document.end() && next->is_string() && !ticket->is_cancelled()) {
                auto token = next->get<std::string>();
                auto& seen = ticket->page_tokens_;
                // The token the first page was asked with is recorded too, so a server leading
                // back to the start is noticed.
                if (seen.empty()) seen.push_back(list->page_token.value_or(""));
                int limit;
                {
                    std::lock_guard lock(mutex_);
                    limit = page_limit_;
                }
                std::string fault;
                // Tokens running "", "A", "B", "A" would loop forever, so the second "A" is an
                // error. `seen` has one entry for each page fetched: with a limit of 3, a third
                // page that names a next one fails, and the items gathered are not delivered.
                if (std::find(seen.begin(), seen.end(), token) != seen.end())
                    fault = "the server repeated a page token of ";
                else if (static_cast<int>(seen.size()) >= limit)
                    fault = "more than " + std::to_string(limit) + " pages of ";
                if (!fault.empty())
                    return ticket->complete(
                        nullptr, std::make_exception_ptr(http_error(http_error_kind::protocol,
                                                                    fault + query->method_name())));
                seen.push_back(token);
                // The token is written into the caller's own query object, from which parameters()
                // can put it into the next request. After the run it still holds the last page's
                // token.
                list->page_token = std::move(token);
                document.erase("nextPageToken");
                return run_page(ticket, std::move(document));
            }
        }
        ticket->complete(std::make_shared<rest_object>(query->method_name(), std::move(document)),
                         nullptr);
    } catch (const std::exception& e) {
        ticket->complete(nullptr, std::make_exception_ptr(http_error(
                                      http_error_kind::transport,
                                      std::string("the answer could not be read: ") + e.what())));
    }
}

}  // namespace platform
