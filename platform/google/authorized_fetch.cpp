/*
 * Drives one HTTP request to a single completion. attempt() has the authorizer add credentials,
 * send() hands the request to the session, and answered() finishes, renews the credentials or
 * schedules a retry, the last two leading back to attempt(). The callbacks hold a shared_ptr to
 * the fetch, which keeps it alive while work is pending. The mutex guards the task, the retry
 * count and the flags, and is released before the authorizer, the delay or the completion is
 * called, as these may call back in.
 */
#include "platform/google/authorized_fetch.h"

#include <strings.h>

#include <algorithm>

#include "platform/dispatch/queue.h"

namespace platform {

namespace {

bool idempotent_method(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
           method == "OPTIONS";
}

// Header names are compared without case, as HTTP treats them.
bool carries_credentials(const http_request& request) {
    return std::any_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
        return strcasecmp(header.first.c_str(), "Authorization") == 0;
    });
}

}  // namespace

delay_scheduler dispatch_delay_scheduler() {
    return [](std::chrono::milliseconds delay, std::function<void()> work) {
        global_queue().after(delay, std::move(work));
    };
}

authorized_fetch::authorized_fetch(http_session& session, fetch_policy policy, http_request request,
                                   fetch_completion done)
    : http_(session),
      policy_(std::move(policy)),
      request_(std::move(request)),
      done_(std::move(done)) {
    if (!policy_.delay) policy_.delay = dispatch_delay_scheduler();
    // From here on the optional is set, so answered() reads it without a test.
    if (!policy_.idempotent) policy_.idempotent = idempotent_method(request_.method);
}

std::shared_ptr<authorized_fetch> authorized_fetch::start(http_session& session,
                                                          fetch_policy policy, http_request request,
                                                          fetch_completion done) {
    auto fetch = std::make_shared<authorized_fetch>(session, std::move(policy), std::move(request),
                                                    std::move(done));
    // Not done in the constructor, because attempt() calls shared_from_this(), which needs an
    // owning shared_ptr.
    fetch->attempt();
    return fetch;
}

void authorized_fetch::attempt() {
    {
        std::lock_guard lock(mutex_);
        // A retry timer may fire after cancel(); nothing is sent then.
        if (cancelled_ || finished_) return;
    }
    if (!policy_.authorizer) return send(request_);
    // request_ is copied and stays as given, so each attempt is authorised afresh.
    policy_.authorizer->authorize(
        request_, [self = shared_from_this()](std::optional<http_request> authorized,
                                              std::exception_ptr error) {
            if (error || !authorized) return self->complete(std::nullopt, error);
            self->send(std::move(*authorized));
        });
}

void authorized_fetch::send(http_request authorized) {
    std::lock_guard lock(mutex_);
    if (cancelled_ || finished_) return;
    if (carries_credentials(authorized)) authorized.follow_redirects = false;
    // Kept so that credentials_refused() can be given the very request the server refused.
    auto sent = authorized;
    // The lock is held across start() so that an answer on another thread cannot reset task_
    // before it is assigned. start() must not run the callback before returning, as the callback
    // takes the same mutex.
    task_ = http_.start(std::move(authorized),
                        [self = shared_from_this(), sent = std::move(sent)](http_result result) {
                            self->answered(sent, std::move(result));
                        });
}

void authorized_fetch::answered(const http_request& sent, http_result result) {
    if (result.ok()) return complete(std::move(result.response), nullptr);
    const http_error error = *result.error;
    enum class next { finish, renew, retry } step = next::finish;
    std::chrono::milliseconds wait{0};
    {
        std::lock_guard lock(mutex_);
        task_.reset();
        if (!cancelled_) {
            if (error.kind() == http_error_kind::status && error.status() == 401 &&
                policy_.authorizer && !renewed_credentials_) {
                // Renewal happens once per fetch, works with retry off and does not count in
                // retries_.
                renewed_credentials_ = true;
                step = next::renew;
            } else if (policy_.retry_enabled && error.retryable() &&
                       (*policy_.idempotent || error.offline() ||
                        (error.kind() == http_error_kind::status && error.status() == 429))) {
                // retries_ holds the retries already made, 0 at the first. When no delay comes
                // back, the step stays finish and the fetch ends with this error.
                if (auto delay = policy_.retry.delay(retries_, error.retry_after())) {
                    ++retries_;
                    wait = *delay;
                    step = next::retry;
                }
            }
        }
    }
    switch (step) {
        case next::finish:
            return complete(std::move(result.response), std::make_exception_ptr(error));
        case next::renew:
            // Must come before attempt(), so that the next authorize() gets new credentials.
            policy_.authorizer->credentials_refused(sent);
            return attempt();
        case next::retry:
            return policy_.delay(wait, [self = shared_from_this()] { self->attempt(); });
    }
}

void authorized_fetch::complete(std::optional<http_response> response, std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        // The first caller wins, be it an answer or cancel(); later ones stop here, so done_ can
        // be moved below without the lock.
        if (finished_) return;
        finished_ = true;
        task_.reset();
    }
    auto done = std::move(done_);
    if (policy_.callbacks)
        policy_.callbacks([done = std::move(done), response = std::move(response),
                           error]() mutable { done(std::move(response), error); });
    else
        done(std::move(response), error);
}

void authorized_fetch::cancel() {
    std::shared_ptr<http_task> task;
    {
        std::lock_guard lock(mutex_);
        if (finished_ || cancelled_) return;
        cancelled_ = true;
        task = task_;
    }
    // Called outside the lock, as the task's callback may need it. There may be no task, during
    // authorisation or a retry delay, so complete() is called here directly too.
    if (task) task->cancel();
    complete(std::nullopt, std::make_exception_ptr(http_error(http_error_kind::cancelled,
                                                              "the request was cancelled")));
}

std::shared_ptr<authorized_fetch> http_fetcher_service::fetch(http_request request,
                                                              fetch_completion done) {
    // No callbacks executor is set, so the completion runs on the thread that ends the fetch;
    // idempotent stays unset and follows from the method.
    return authorized_fetch::start(http_, {authorizer, retry_enabled, retry, delay, nullptr},
                                   std::move(request), std::move(done));
}

}  // namespace platform
