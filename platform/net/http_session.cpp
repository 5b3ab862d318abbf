/*
 * Runs HTTP requests on one I/O thread that drives a curl multi handle. start() queues a task, and
 * the I/O thread prepares its easy handle, runs the transfer, follows redirects itself and ends
 * the task in complete(), which passes the completion to an executor. Other threads only append to
 * the queues under the mutex and wake the loop; they do not touch the transfers. The running map
 * holds a reference to each task in flight, because curl keeps raw pointers into it. Ending the
 * session cancels what is left and joins the I/O thread before the default worker drains.
 */
#include "platform/net/http_session.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/net/url.h"

namespace platform {

namespace {

struct easy_deleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct slist_deleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct multi_deleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs completions one at a time on a thread of its own; drains its queue
// before the thread ends.
class worker {
  public:
    // Starting the thread here relies on thread_ being the last member: the mutex, condition,
    // queue and flag that run() uses are already constructed.
    worker() : thread_([this] { run(); }) {}
    ~worker() {
        {
            std::lock_guard lock(mu_);
            // Set under the lock so that run() cannot test the condition, miss the change and then
            // sleep through the notification.
            stopping_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(work));
        }
        cv_.notify_one();
    }

  private:
    void run() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                // An empty queue after the wait means stopping. While work remains it is still
                // run, even once stopping_ is set.
                if (queue_.empty()) return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs without the lock, so the work may itself call post().
            work();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// Sorts curl's codes into the kinds callers can act on; a code not listed here counts as a
// transport failure.
http_error_kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return http_error_kind::resolve;
        case CURLE_COULDNT_CONNECT:
            return http_error_kind::connect;
        case CURLE_OPERATION_TIMEDOUT:
            return http_error_kind::timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return http_error_kind::tls;
        case CURLE_URL_MALFORMAT:
            return http_error_kind::invalid_request;
        default:
            return http_error_kind::transport;
    }
}

std::string trim(std::string_view s) {
    // Takes unsigned char because std::isspace is undefined for negative values, which a plain
    // char above 127 may have.
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

// What one request needs from start to completion, shared by the caller's http_task and the I/O
// thread. The request is not constant: a redirect rewrites its address, and sometimes its method,
// headers and body.
struct http_task::state {
    http_request request;
    http_completion completion;
    http_executor callbacks;
    // Weak, so a task handle kept by a caller does not keep the session's core alive.
    std::weak_ptr<http_session::core> core;
    std::atomic<bool> finished{false};
    // Lets a task that is cancelled while still queued end without being sent.
    std::atomic<bool> cancel_requested{false};

    // Owned by the I/O thread once the task is handed to it.
    std::unique_ptr<CURL, easy_deleter> easy;
    std::unique_ptr<curl_slist, slist_deleter> header_list;
    http_response response;
    char error_text[CURL_ERROR_SIZE] = {};
    // Starts at -1, which is no real count, so that a first report of 0 bytes still differs and is
    // delivered.
    curl_off_t last_sent = -1;
    // Whole-exchange bookkeeping, across redirects.
    std::chrono::steady_clock::time_point started;
    int redirects = 0;
    std::uint64_t header_bytes = 0;
    bool too_large = false;
};

struct http_session::core {
    using task_state = http_task::state;

    explicit core(http_executor callbacks) : callbacks_(std::move(callbacks)) {
        static std::once_flag global_init;
        // curl's global set-up must happen once per process, however many sessions are created.
        std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi_.reset(curl_multi_init());
        curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        // Like a browser: a few connections per host, reused; more requests
        // wait for one of them (or share it, over HTTP/2).
        curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
        if (!callbacks_) {
            worker_ = std::make_unique<worker>();
            // The executor holds a plain pointer to the worker, which stop() therefore destroys
            // only after the I/O thread has been joined.
            callbacks_ = [w = worker_.get()](std::function<void()> work) {
                w->post(std::move(work));
            };
        }
        // Started last, since run() uses the multi handle and the executor at once.
        io_ = std::thread([this] { run(); });
    }

    // Ends the I/O thread, cancelling every task, then lets the worker drain.
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        // Without the wake-up the loop could sit in its poll for up to a second before it saw the
        // flag.
        curl_multi_wakeup(multi_.get());
        io_.join();
        // Comes after the join: the cancelled completions posted by the ending I/O thread are in
        // the queue by now, and the worker runs them before it ends.
        worker_.reset();
    }

    void submit(std::shared_ptr<task_state> task) {
        {
            std::lock_guard lock(mu_);
            if (!stopping_) {
                // Moving the task away leaves the local pointer null, which marks it as accepted.
                // Testing stopping_ and queueing under one lock means that a task is either seen
                // by the loop's last pass or refused here.
                adds_.push_back(std::move(task));
                task = nullptr;
            }
        }
        if (task) {
            // Called after the lock is released, because the completion may run caller code that
            // submits again.
            complete(*task, cancelled_result());
            return;
        }
        curl_multi_wakeup(multi_.get());
    }

    // Only queues the wish. The multi handle may not be used from two threads at once, so the I/O
    // thread takes the transfer down; curl_multi_wakeup is the call that curl allows from
    // elsewhere.
    void cancel(std::shared_ptr<task_state> task) {
        {
            std::lock_guard lock(mu_);
            cancels_.push_back(std::move(task));
        }
        curl_multi_wakeup(multi_.get());
    }

    static http_result cancelled_result() {
        return {std::nullopt, http_error(http_error_kind::cancelled, "The request was cancelled")};
    }

    // The one place a task ends: it hands over its completion exactly once.
    void complete(task_state& task, http_result result) {
        // The atomic exchange lets the first caller through and turns back any later one.
        if (task.finished.exchange(true)) return;
        // A failure without an answer names the address it concerns, for
        // the log (a status failure and a refused address already do).
        if (result.error && result.error->kind() != http_error_kind::status &&
            result.error->kind() != http_error_kind::invalid_request &&
            result.error->kind() != http_error_kind::cancelled) {
            // Builds a new error with the same kind, status, reason and retry time, and only
            // lengthens the message with the redacted address.
            const auto& e = *result.error;
            result.error = http_error(e.kind(), e.what() + (" " + redacted_url(task.request.url)),
                                      e.status(), e.reason(), e.retry_after());
        }
        auto completion = std::move(task.completion);
        // Dropped so that whatever the callback captured is released now, even if the caller keeps
        // the task handle for long.
        task.request.upload_progress = nullptr;
        if (!completion) return;
        auto run = [completion = std::move(completion), result = std::move(result)]() mutable {
            completion(std::move(result));
        };
        if (task.callbacks) {
            // An executor given with the request takes precedence over the session's own.
            task.callbacks(std::move(run));
        } else {
            callbacks_(std::move(run));
        }
    }

    static constexpr int max_redirects = 10;
    // Far beyond any real answer's head; a server streaming header lines
    // for ever is cut off here.
    static constexpr std::uint64_t max_header_bytes = 1 << 20;

    // Returning less than was given makes curl end the transfer.
    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* task = static_cast<task_state*>(user);
        const size_t n = size * count;
        // Checked before appending, so the body never exceeds the limit. With a limit of 10 and 8
        // bytes held, a chunk of 2 is accepted and a chunk of 3 ends the transfer.
        if (task->response.body.size() + n > task->request.limits.max_response_bytes) {
            task->too_large = true;
            return 0;
        }
        task->response.body.append(data, n);
        return n;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* task = static_cast<task_state*>(user);
        task->header_bytes += size * count;
        if (task->header_bytes > max_header_bytes) {
            // The flag is what later tells this deliberate abort from a real write failure, as
            // curl reports the same code for both.
            task->too_large = true;
            return 0;
        }
        std::string_view line(data, size * count);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response (after a redirect or a 100 Continue) replaces the last.
            task->response.headers.clear();
            // The reason starts after the second space: "HTTP/1.1 404 Not Found" gives "Not
            // Found", and a line without a second space gives an empty reason.
            auto first = line.find(' ');
            auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
            task->response.reason_phrase =
                second == std::string_view::npos ? std::string() : trim(line.substr(second + 1));
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            // Splits at the first colon only, so a value such as an address keeps its own colons.
            // Trimming also removes the line end; the blank line that closes the head has no colon
            // and is skipped.
            task->response.headers.emplace_back(trim(line.substr(0, colon)),
                                                trim(line.substr(colon + 1)));
        }
        return size * count;
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal,
                           curl_off_t ulnow) {
        auto* task = static_cast<task_state*>(user);
        // curl calls this repeatedly even when nothing moved, so only a changed count is passed
        // on. The callback runs directly on the I/O thread, not through an executor, and a slow
        // one holds up the other transfers.
        if (ulnow != task->last_sent && task->request.upload_progress) {
            task->last_sent = ulnow;
            task->request.upload_progress(static_cast<std::uint64_t>(ulnow),
                                          static_cast<std::uint64_t>(ultotal));
        }
        // Any other value would make curl abort the transfer.
        return 0;
    }

    // Prepares the easy handle; an error when the request cannot be sent.
    std::optional<http_error> prepare(task_state& task) {
        // Runs for the first request and again for each redirect, so the address checks and the
        // deadline apply to every hop.
        const http_request& req = task.request;
        if (!parse_url(req.url)) {
            return http_error(http_error_kind::invalid_request,
                              "Not an http(s) address: " + redacted_url(req.url));
        }
        if (!is_secure_or_loopback(req.url)) {
            return http_error(http_error_kind::invalid_request,
                              "Plain http goes only to this machine: " + redacted_url(req.url));
        }
        // The deadline covers the whole exchange from start(), including time spent queued. With a
        // deadline of 60 s and 45 s already gone, this hop gets 15 s.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            req.limits.deadline - (std::chrono::steady_clock::now() - task.started));
        // Zero must not reach curl, where a timeout of 0 means no limit.
        if (left <= std::chrono::milliseconds::zero())
            return http_error(http_error_kind::timeout, "The request ran past its deadline");
        task.easy.reset(curl_easy_init());
        CURL* e = task.easy.get();
        if (!e) return http_error(http_error_kind::transport, "Out of memory");
        // curl stores the task's bare address here and for the callbacks below, so the task must
        // outlive the handle; the entry in running_ sees to that during the transfer.
        curl_easy_setopt(e, CURLOPT_PRIVATE, &task);
        curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed here, hop by hop, under our own rules.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        // Keeps curl from using signals for timeouts, which does not suit a multithreaded process.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        // Prefers waiting for a connection that may be shared to opening another one.
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(e, CURLOPT_USERAGENT, "Kova");
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, task.error_text);
        // The timeout is an idle timeout: at least one byte per period.
        long idle_ms = std::max<long>(1, static_cast<long>(req.timeout.count()));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, idle_ms);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // curl takes this period in whole seconds, so it is rounded up: 1500 ms becomes 2 s. It is
        // kept at 1 or more because 0 would switch the check off.
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, (idle_ms + 999) / 1000));
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &core::on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &task);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &core::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &task);
        if (req.upload_progress) {
            curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &core::on_progress);
            curl_easy_setopt(e, CURLOPT_XFERINFODATA, &task);
        }

        const std::string& payload = req.payload();
        // A GET that carries a payload does not match here; it takes the last branch, which sends
        // the body under a custom method name.
        if (req.method == "GET" && payload.empty()) {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (req.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            if (req.method != "POST")
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
            // A POST takes this path even when empty, because setting the fields is what makes
            // curl send a POST, here with a length of 0.
            if (!payload.empty() || req.method == "POST") {
                // curl does not copy these bytes. They belong to task.request, which must stay
                // unchanged until the handle is retired.
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, payload.data());
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(payload.size()));
            }
        }

        curl_slist* list = nullptr;
        for (const auto& [name, value] : req.headers) {
            // curl's own notation: "Name;" sends a header with an empty value, whereas "Name:"
            // would remove the header.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            curl_slist* next = curl_slist_append(list, line.c_str());
            if (!next) {
                // A failed append leaves the earlier list intact and still ours to free.
                curl_slist_free_all(list);
                return http_error(http_error_kind::transport, "Out of memory");
            }
            list = next;
        }
        // No 100-continue round trip before a body.
        if (curl_slist* next = curl_slist_append(list, "Expect:")) list = next;
        // curl keeps only the pointer to the list, so the task owns it for as long as the handle
        // needs it.
        task.header_list.reset(list);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
        return std::nullopt;
    }

    // Turns a finished transfer into a result. It needs the easy handle, so it must run before
    // retire().
    http_result outcome(task_state& task, CURLcode code) {
        CURL* e = task.easy.get();
        // Tested before the code, since the callbacks' abort reaches us as a write error and would
        // otherwise be reported as a transport failure.
        if (task.too_large) {
            return {
                std::nullopt,
                http_error(http_error_kind::too_large,
                           "The answer is larger than " +
                               std::to_string(task.request.limits.max_response_bytes) + " bytes")};
        }
        if (code != CURLE_OK) {
            // The error buffer holds the more specific text but may be empty, and then curl's
            // general description of the code is used.
            std::string message = task.error_text[0] ? task.error_text : curl_easy_strerror(code);
            return {std::nullopt, http_error(kind_of(code), std::move(message))};
        }
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        task.response.status = status;
        char* effective = nullptr;
        if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            task.response.effective_url = effective;
        // Derived before the response is moved out. A result can carry both, so the caller may
        // still read the body of a failed answer.
        auto error = status_error(task.response);
        return {std::move(task.response), std::move(error)};
    }

    static bool is_redirect(long status) {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

    // Sends the task on to the answer's Location, or says why not.
    std::optional<http_error> redirect(const std::shared_ptr<task_state>& owner,
                                       const http_response& answer) {
        task_state& task = *owner;
        auto location = answer.header("Location");
        if (!location) return http_error(http_error_kind::redirect, "A redirect without a target");
        // Counts first, then compares: the tenth redirect is followed and the eleventh fails.
        if (++task.redirects > max_redirects)
            return http_error(http_error_kind::redirect, "Too many redirects");
        http_request& req = task.request;
        // A relative Location is resolved against the address of the current hop, not the one
        // first requested.
        auto target = resolve_url(req.url, *location);
        if (!target || !redirect_allowed(req.url, *target))
            return http_error(http_error_kind::redirect,
                              "A redirect to an address that is not allowed: " +
                                  (target ? redacted_url(*target) : std::string("<invalid>")));
        // Credentials meant for one origin are not sent to another. They are erased from the
        // request itself, so a later hop back to the first origin goes without them too.
        if (!same_origin(req.url, *target)) {
            std::erase_if(req.headers, [](const auto& header) {
                return strcasecmp(header.first.c_str(), "Authorization") == 0 ||
                       strcasecmp(header.first.c_str(), "Cookie") == 0;
            });
        }
        // As browsers do: 303, and 301/302 after a POST, continue as a GET.
        const long status = answer.status;
        // A POST answered with 302 goes on as a GET without a body, while a PUT answered with 302
        // keeps its method and body. So does any method after 307 or 308.
        if ((status == 303 && req.method != "HEAD") ||
            ((status == 301 || status == 302) && req.method == "POST")) {
            req.method = "GET";
            // Clearing the body is allowed here because the old handle, which pointed into it, has
            // already been retired.
            req.body.clear();
            req.shared_body.reset();
            std::erase_if(req.headers, [](const auto& header) {
                return strcasecmp(header.first.c_str(), "Content-Type") == 0 ||
                       strcasecmp(header.first.c_str(), "Content-Length") == 0;
            });
        }
        // Replaced only now, as the checks above compare the target with the old address.
        req.url = std::move(*target);
        // Each hop collects its answer from nothing, with a fresh allowance for header bytes. The
        // start time and the redirect count carry over.
        task.response = {};
        task.header_bytes = 0;
        task.last_sent = -1;
        task.error_text[0] = 0;
        // On failure the task is in neither the multi handle nor running_, so the caller only has
        // to complete it with this error.
        if (auto error = prepare(task)) return error;
        curl_multi_add_handle(multi_.get(), task.easy.get());
        running_.emplace(task.easy.get(), owner);
        return std::nullopt;
    }

    // Takes the task off the multi handle; its handle is freed here, on the
    // I/O thread, whatever thread drops the task later.
    void retire(task_state& task) {
        // The order matters: the handle is the map key, so the entry goes first, then the handle
        // leaves the multi handle, then it is freed, and last the header list it pointed to.
        // Erasing the entry drops a reference, so the caller must hold one of its own.
        running_.erase(task.easy.get());
        curl_multi_remove_handle(multi_.get(), task.easy.get());
        task.easy.reset();
        task.header_list.reset();
    }

    void run() {
        for (;;) {
            std::vector<std::shared_ptr<task_state>> adds;
            std::vector<std::shared_ptr<task_state>> cancels;
            bool stopping;
            {
                std::lock_guard lock(mu_);
                // Takes both queues in one short lock, so preparing tasks and running completions
                // happen with the mutex free and may lead to new submits.
                adds.swap(adds_);
                cancels.swap(cancels_);
                stopping = stopping_;
            }
            for (auto& task : adds) {
                // A task cancelled before this pass ends without a handle being created.
                if (stopping || task->cancel_requested) {
                    complete(*task, cancelled_result());
                } else if (auto error = prepare(*task)) {
                    complete(*task, {std::nullopt, std::move(error)});
                } else {
                    curl_multi_add_handle(multi_.get(), task->easy.get());
                    running_.emplace(task->easy.get(), task);
                }
            }
            for (auto& task : cancels) {
                auto it = running_.find(task->easy.get());
                // Passes over tasks that have ended in the meantime; their handle is already gone,
                // or the entry belongs to another task.
                if (!task->easy || it == running_.end() || it->second != task) continue;
                retire(*task);
                complete(*task, cancelled_result());
            }
            // Leaves only after the queued tasks were dealt with, so those end cancelled as well
            // and none loses its completion.
            if (stopping) break;

            int still_running = 0;
            curl_multi_perform(multi_.get(), &still_running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = running_.find(msg->easy_handle);
                if (it == running_.end()) continue;
                // A copy rather than a reference into the map, since retire() erases the entry.
                std::shared_ptr<task_state> task = it->second;
                // Read before retire(), because the message is no longer valid once its handle has
                // been removed.
                CURLcode code = msg->data.result;
                http_result result = outcome(*task, code);
                retire(*task);
                if (result.response && is_redirect(result.response->status) &&
                    task->request.follow_redirects) {
                    auto error = redirect(task, *result.response);
                    // The next hop is under way, so the task is not finished and its completion
                    // stays with it.
                    if (!error) continue;
                    result = {std::nullopt, std::move(error)};
                }
                complete(*task, std::move(result));
            }
            // Sleeps until there is traffic, a curl timer or a wake-up, for at most a second. A
            // wake-up sent before the poll begins is remembered and ends it at once.
            curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
        }
        // Stopping: what still runs ends cancelled.
        while (!running_.empty()) {
            // Holds the task across retire(), which removes the entry and so moves the loop
            // towards an empty map.
            std::shared_ptr<task_state> task = running_.begin()->second;
            retire(*task);
            complete(*task, cancelled_result());
        }
    }

    std::unique_ptr<CURLM, multi_deleter> multi_;
    http_executor callbacks_;
    std::unique_ptr<worker> worker_;
    // Guards adds_, cancels_ and stopping_, the state that callers' threads share with the I/O
    // thread.
    std::mutex mu_;
    std::vector<std::shared_ptr<task_state>> adds_;
    std::vector<std::shared_ptr<task_state>> cancels_;
    bool stopping_ = false;
    std::unordered_map<CURL*, std::shared_ptr<task_state>> running_;  // I/O thread only
    std::thread io_;
};

void http_task::cancel() {
    // Repeated calls queue one cancellation at most. If the transfer ends before the I/O thread
    // sees the wish, the completion gets the real result instead.
    if (state_->finished || state_->cancel_requested.exchange(true)) return;
    if (auto core = state_->core.lock()) core->cancel(state_);
}

// Turns true just before the completion is handed to its executor, so the completion may not have
// run yet.
bool http_task::is_finished() const {
    return state_->finished;
}

http_session::http_session(http_executor callbacks)
    : core_(std::make_shared<core>(std::move(callbacks))) {}

http_session::~http_session() {
    // Stopped explicitly rather than by the core's destructor, because a concurrent
    // http_task::cancel() can hold the core a little longer than the session.
    core_->stop();
}

http_session& http_session::shared() {
    static http_session session;
    return session;
}

std::shared_ptr<http_task> http_session::start(http_request request, http_completion completion,
                                               http_executor callbacks) {
    auto s = std::make_shared<http_task::state>();
    s->request = std::move(request);
    s->completion = std::move(completion);
    s->callbacks = std::move(callbacks);
    s->core = core_;
    // Taken before queueing, as the deadline counts from here.
    s->started = std::chrono::steady_clock::now();
    // Passes a copy of the pointer, since the handle below needs the state too. The completion may
    // run before start() has returned.
    core_->submit(s);
    return std::shared_ptr<http_task>(new http_task(std::move(s)));
}

http_result http_session::perform(http_request request) {
    std::promise<http_result> promise;
    auto future = promise.get_future();
    // The inline executor fulfils the promise on the I/O thread, so waiting here does not depend
    // on the worker and works from a completion running there. Calling perform() on the I/O thread
    // itself would wait for ever.
    start(
        std::move(request),
        [&promise](http_result result) { promise.set_value(std::move(result)); },
        [](std::function<void()> work) { work(); });
    return future.get();
}

}  // namespace platform
