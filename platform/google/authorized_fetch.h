// One HTTP request sent with credentials and retry: the authorizer adds the
// credentials before each send, a refused credential (401) is renewed and the
// request sent once more, and with retry on, network failures, 408, 429 and
// 5xx are sent again after a growing delay that honours Retry-After. A
// request that is not idempotent is sent again only when it cannot have
// reached the server (no name, no connection) or was refused with 429. A
// request that carries credentials follows no redirect.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/google/authorizer.h"
#include "platform/google/retry_policy.h"
#include "platform/net/http_session.h"

namespace platform {

// Runs `work` once `delay` has passed. Tests pass one that runs at once and
// records the delays.
using delay_scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

// The scheduler on the dispatch timers (and their clock).
delay_scheduler dispatch_delay_scheduler();

struct fetch_policy {
    std::shared_ptr<http_authorizer> authorizer;  // none: the request goes as it is
    bool retry_enabled = false;
    retry_policy retry;
    delay_scheduler delay;    // dispatch_delay_scheduler() when empty
    http_executor callbacks;  // where the completion runs; the session's thread when empty
    // Unset: GET, HEAD, PUT, DELETE and OPTIONS are, anything else is not.
    std::optional<bool> idempotent;
};

// The answer (also for a status error, so that its body stays readable) and
// the failure: an http_error, or the authorizer's error.
using fetch_completion = std::function<void(std::optional<http_response>, std::exception_ptr)>;

class authorized_fetch : public std::enable_shared_from_this<authorized_fetch> {
  public:
    // The completion runs exactly once.
    static std::shared_ptr<authorized_fetch> start(http_session& session, fetch_policy policy,
                                                   http_request request, fetch_completion done);

    // Safe from any thread at any time; a fetch that has not ended completes
    // with an http_error of kind cancelled.
    void cancel();

    authorized_fetch(http_session& session, fetch_policy policy, http_request request,
                     fetch_completion done);

  private:
    void attempt();
    void send(http_request authorized);
    void answered(const http_request& sent, http_result result);
    void complete(std::optional<http_response> response, std::exception_ptr error);

    http_session& http_;
    fetch_policy policy_;
    http_request request_;
    fetch_completion done_;

    std::mutex mutex_;
    std::shared_ptr<http_task> task_;
    int retries_ = 0;
    bool renewed_credentials_ = false;
    bool cancelled_ = false;
    bool finished_ = false;
};

// Plain authorised requests (GET of a profile, a picture) with the same
// authorizer and retry as the REST service of the account.
class http_fetcher_service {
  public:
    explicit http_fetcher_service(http_session& session = http_session::shared())
        : http_(session) {}

    std::shared_ptr<http_authorizer> authorizer;
    bool retry_enabled = false;
    retry_policy retry;
    delay_scheduler delay;

    std::shared_ptr<authorized_fetch> fetch(http_request request, fetch_completion done);

  private:
    http_session& http_;
};

}  // namespace platform
