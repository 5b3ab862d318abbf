// The REST service object of one Google API for one account: it executes
// typed queries and batches with the account's authorizer and retry, and
// delivers every completion on its callback queue (never the main thread).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/google/authorized_fetch.h"
#include "platform/google/rest_query.h"

namespace platform {

struct rest_service_configuration {
    std::string root_url;      // "https://www.googleapis.com"
    std::string service_path;  // "gmail/v1/"
    std::string batch_path;    // "batch/gmail/v1"

    static rest_service_configuration gmail(std::string root_url);
    static rest_service_configuration calendar(std::string root_url);
};

using rest_completion =
    std::function<void(const std::shared_ptr<rest_ticket>&, rest_object_ptr, std::exception_ptr)>;

// The handle of one executed query.
class rest_ticket : public std::enable_shared_from_this<rest_ticket> {
  public:
    explicit rest_ticket(rest_query_ptr query) : query_(std::move(query)) {}

    // Safe from any thread at any time, also after completion. A query that
    // has not completed completes with an http_error of kind cancelled; the
    // completion runs once either way.
    void cancel();
    bool is_cancelled() const;
    const rest_query_ptr& query() const { return query_; }

  private:
    friend class rest_service;
    // Keeps the fetch of the present page; false when the ticket was
    // cancelled meanwhile (the fetch is then cancelled).
    bool set_fetch(std::shared_ptr<authorized_fetch> fetch);
    // Forgets the ended fetch while the ticket waits between two sends, so
    // that a cancel meanwhile completes it at once; false when cancelled.
    bool clear_fetch();
    void complete(rest_object_ptr object, std::exception_ptr error);

    rest_query_ptr query_;
    rest_completion completion_;
    dispatch_queue queue_;
    mutable std::mutex mutex_;
    std::shared_ptr<authorized_fetch> fetch_;
    bool cancelled_ = false;
    bool completed_ = false;
    // The page token of each page fetched so far ("" for a first page
    // without one). Pages run one after another: one thread at a time.
    std::vector<std::string> page_tokens_;
};

// Runs a batch query as one request per `rest_batch_query::max_queries`
// members, one after another; members answered 429 or 5xx are sent again in
// a later request after the retry policy's wait (at least the Retry-After of
// the answer), counted as failures only once the policy gives up. A request
// that answered some members starts the count of waits afresh.
class rest_service : public std::enable_shared_from_this<rest_service> {
  public:
    explicit rest_service(rest_service_configuration configuration,
                          http_session& session = http_session::shared());

    void set_authorizer(std::shared_ptr<http_authorizer> authorizer);
    std::shared_ptr<http_authorizer> authorizer() const;
    void set_retry_enabled(bool enabled);
    void set_callback_queue(dispatch_queue queue);
    dispatch_queue callback_queue() const;
    void set_retry_policy(retry_policy policy);
    void set_delay_scheduler(delay_scheduler delay);
    // The most pages one list query with next pages may fetch; more is an
    // error of kind protocol, as is a page token the server repeats.
    void set_page_limit(int pages);

    std::shared_ptr<rest_ticket> execute(rest_query_ptr query, rest_completion completion);

    // The HTTP request a query (or a batch) is sent as.
    http_request make_request(const rest_query& query) const;

  private:
    struct batch_run;

    fetch_policy make_policy(const rest_query& query);
    void run_batch(const std::shared_ptr<rest_ticket>& ticket,
                   const std::shared_ptr<batch_run>& run);
    void batch_answered(const std::shared_ptr<rest_ticket>& ticket,
                        const std::shared_ptr<batch_run>& run,
                        const std::shared_ptr<rest_batch_query>& sent,
                        std::optional<http_response> response, std::exception_ptr error);
    void run_page(const std::shared_ptr<rest_ticket>& ticket, nlohmann::json gathered);
    void answered(const std::shared_ptr<rest_ticket>& ticket, nlohmann::json gathered,
                  std::optional<http_response> response, std::exception_ptr error);
    std::string resource_url(const rest_query& query) const;
    std::string resource_target(const rest_query& query) const;

    rest_service_configuration configuration_;
    http_session& http_;
    mutable std::mutex mutex_;
    std::shared_ptr<http_authorizer> authorizer_;
    bool retry_enabled_ = false;
    dispatch_queue callback_queue_;
    retry_policy retry_;
    delay_scheduler delay_;
    int page_limit_ = 1000;
};

}  // namespace platform
