// An HTTP session: every request of the session runs on one I/O thread
// (libcurl's multi interface), shares its connections (HTTP/2 multiplexing,
// keep-alive) and completes exactly once on a background thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/net/http_types.h"

namespace platform {

// Runs a piece of work somewhere else (a dispatch queue, a worker thread).
using http_executor = std::function<void(std::function<void()>)>;

using http_completion = std::function<void(http_result)>;

class http_session;

// A running request. Cancelling it is safe from any thread at any time; a
// task cancelled before it ended completes with an error of kind cancelled.
class http_task {
  public:
    void cancel();
    // Whether the completion has been handed to its executor.
    bool is_finished() const;

  private:
    friend class http_session;
    struct state;
    explicit http_task(std::shared_ptr<state> s) : state_(std::move(s)) {}
    std::shared_ptr<state> state_;
};

class http_session {
  public:
    // callbacks: where completions run; without one, on a worker thread of
    // the session (one at a time, in the order the requests ended).
    explicit http_session(http_executor callbacks = nullptr);
    ~http_session();  // cancels what still runs; every completion has run when it returns
    http_session(const http_session&) = delete;
    http_session& operator=(const http_session&) = delete;

    // The process-wide session.
    static http_session& shared();

    // Starts the request; the completion runs exactly once, on `callbacks`
    // when given, else on the session's executor.
    std::shared_ptr<http_task> start(http_request request, http_completion completion,
                                     http_executor callbacks = nullptr);

    // Runs the request and waits for its result. Never call it from a
    // completion or a progress callback of this session.
    http_result perform(http_request request);

  private:
    friend class http_task;
    struct core;
    std::shared_ptr<core> core_;
};

}  // namespace platform
