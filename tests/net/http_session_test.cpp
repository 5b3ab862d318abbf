/*
 * Drives platform's http_session over real sockets: a fixture runs two loopback servers whose
 * routes each produce one condition, such as a redirect, an oversized body, a stall or an error
 * status, and the tests check the http_result that comes back. Blocking tests use perform(), while
 * the cancellation, executor and concurrency tests use start() and wait on a promise that the
 * completion fulfils. State shared with server threads is the sink log, guarded by a mutex, and
 * the stalled promise, which announces that a request has reached its handler. Cases the HTTP
 * library cannot produce, such as broken status lines, come from a small raw socket server. The
 * URL, Retry-After, redaction and JSON tests call their functions directly, without a server.
 */
#include "platform/net/http_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "platform/net/json_reader.h"
#include "platform/net/url.h"
#include "tests/net/loopback_server.h"

using namespace std::chrono_literals;
using platform::http_error_kind;
using platform::http_request;
using platform::http_result;
using platform::http_session;

namespace {

// Gives each test its own servers, session and stalled promise, so no connection, log entry or
// signal carries over from one test to the next.
class HttpSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        srv.server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Answer", "42");
            res.set_content("hello", "text/plain");
        });
        // Echoes method and body, and reports the received X- headers back in X-Seen as name=value
        // pairs, so a test can see from the response alone what went over the wire.
        srv.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            std::string names;
            for (const auto& [name, value] : req.headers) {
                if (name.rfind("X-", 0) == 0) names += name + "=" + value + ";";
            }
            res.set_header("X-Seen", names);
            res.set_content(req.method + " " + req.body, "text/plain");
        });
        srv.server.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + " " + req.body, "text/plain");
        });
        srv.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content(R"({"error":{"code":404,"message":"Requested entity was not found."}})",
                            "application/json");
        });
        srv.server.Post("/token", [](const httplib::Request&, httplib::Response& res) {
            res.status = 400;
            res.set_content(R"({"error":"invalid_grant","error_description":"Bad Request"})",
                            "application/json");
        });
        srv.server.Get("/busy", [](const httplib::Request&, httplib::Response& res) {
            res.status = 429;
            res.set_header("Retry-After", "7");
            res.set_content("slow down", "text/plain");
        });
        srv.server.Get("/down", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            res.set_content("<html>down</html>", "text/html");
        });
        srv.server.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(srv.url("/hello"));
        });
        srv.server.Get("/loop", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(srv.url("/loop"));
        });
        srv.server.Get("/to-remote-http", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://mail.example.com/hello");
        });
        // Answers a POST with a 303 to a relative address, so the client has to resolve it against
        // the request URL. /hello is registered for GET only, which means a client that repeated
        // the POST would not get its body.
        srv.server.Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/hello", 303);
        });
        srv.server.Post("/to-other-origin",
                        [this](const httplib::Request&, httplib::Response& res) {
                            res.set_redirect(other.url("/sink"), 307);
                        });
        srv.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(1 << 20, 'x'), "text/plain");
        });
        srv.server.Get("/bomb", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", "gzip");
            // The 16 MiB of zeros is compressed once and kept for later requests. Its compressed
            // form is far below the 1 MiB cap used in the size test, so a limit that counted only
            // bytes off the wire would let it through.
            static const std::string bomb = gzip(std::string(16 << 20, '\0'));
            res.set_content(bomb, "application/json");
        });
        // One byte every few milliseconds: never idle, never done.
        srv.server.Get("/drip", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
                // 2000 writes with 5 ms pauses last at least 10 seconds, well past the 300 ms
                // deadline in the /drip row. The is_writable() check ends the loop early once the
                // client has gone, so the handler does not hold its thread for the full run.
                for (int i = 0; i < 2000 && sink.is_writable(); ++i) {
                    if (!sink.write("x", 1)) return false;
                    std::this_thread::sleep_for(5ms);
                }
                sink.done();
                return true;
            });
        });
        other.server.Post("/sink", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(sink_mutex);
            // get_header_value gives an empty string for an absent header, so a request without
            // credentials is logged as a bare "|" followed by its body.
            sink_seen.push_back(req.get_header_value("Authorization") + "|" + req.body);
            res.set_content("sunk", "text/plain");
        });
        other.start();
        // Reports the client's source port, which stays the same as long as requests share a TCP
        // connection and so serves as the connection's identity.
        srv.server.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::to_string(req.remote_port), "text/plain");
        });
        srv.server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            // Signals before blocking, so a waiting test knows the request is in flight. A promise
            // can be set only once and a second set_value throws, so a test may request /stall no
            // more than once.
            stalled.set_value();
            srv.stall();
            res.set_content("late", "text/plain");
        });
        // The server closes a connection after this many requests. The limit has to stay above the
        // 20 that the reuse test sends, or the server itself would force a second connection.
        srv.server.set_keep_alive_max_count(1000);
        // Started only after the last route is registered, so the routing table does not change
        // while server threads read it.
        srv.start();
    }

    http_request get(const std::string& path) {
        http_request req;
        req.url = srv.url(path);
        return req;
    }

    // Compresses data into one gzip member in memory with a single deflate call.
    static std::string gzip(const std::string& data) {
        z_stream z{};
        // Window bits of 31 mean the largest window, 15, plus 16 to select a gzip header and
        // trailer instead of the zlib ones. That matches the Content-Encoding the /bomb route
        // declares.
        deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
        // deflateBound gives the worst-case size for this stream's settings, so it must follow
        // deflateInit2. With that much room one Z_FINISH call completes the stream and no output
        // loop is needed.
        std::string out(deflateBound(&z, data.size()), '\0');
        // zlib's input pointer is not const by default, but deflate only reads through it, so
        // casting away const does not alter data.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        // total_out is read before deflateEnd and trims the worst-case buffer to the bytes
        // actually produced.
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    }

    // Guards sink_seen, which a server thread appends to and the test thread reads.
    std::mutex sink_mutex;
    std::vector<std::string> sink_seen;
    // The servers join their threads before the promise they set goes away.
    std::promise<void> stalled;
    kova_test::loopback_server other;
    kova_test::loopback_server srv;
    // Declared last and therefore destroyed first: the session is gone before the servers and the
    // promise its requests may still involve.
    http_session session;
};

TEST_F(HttpSessionTest, GetReturnsBodyStatusAndHeaders) {
    http_result r = session.perform(get("/hello"));
    ASSERT_TRUE(r.ok()) << r.error->what();
    EXPECT_EQ(r.response->status, 200);
    EXPECT_EQ(r.response->body, "hello");
    EXPECT_EQ(r.response->header("x-answer"), "42");
    EXPECT_EQ(r.response->reason_phrase, "OK");
}

TEST_F(HttpSessionTest, MethodsSendBodyAndHeadersInOrder) {
    http_request req = get("/echo");
    req.method = "POST";
    req.body = R"({"a":1})";
    req.headers = {{"X-First", "1"}, {"X-Second", "2"}, {"Content-Type", "application/json"}};
    http_result r = session.perform(req);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response->body, R"(POST {"a":1})");
    EXPECT_EQ(r.response->header("X-Seen"), "X-First=1;X-Second=2;");

    req.method = "PUT";
    req.body = "put body";
    r = session.perform(req);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response->body, "PUT put body");

    // A shared body goes in place of the request's own.
    req.shared_body = std::make_shared<const std::string>("shared body");
    // The request still holds "put body" here, so this result shows that shared_body wins when
    // both are set.
    r = session.perform(req);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response->body, "PUT shared body");
}

TEST_F(HttpSessionTest, RedirectsAreFollowed) {
    http_result r = session.perform(get("/moved"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response->body, "hello");
    // effective_url names the address that finally answered, not the one that was asked for.
    EXPECT_EQ(r.response->effective_url, srv.url("/hello"));
}

// Redirects obey the same address rules as the first request, never loop,
// and a request that carries a secret follows none.
TEST_F(HttpSessionTest, RedirectsFollowTheRules) {
    struct row {
        const char* name;
        std::string method;
        std::string path;
        bool follow;
        std::optional<http_error_kind> kind;  // none: success
        std::string body;
    };
    const std::vector<row> rows = {
        {"loop", "GET", "/loop", true, http_error_kind::redirect, ""},
        {"plain http to another host", "GET", "/to-remote-http", true, http_error_kind::redirect,
         ""},
        {"303 continues as a GET", "POST", "/see-other", true, std::nullopt, "hello"},
        {"secret-bearing request", "POST", "/to-other-origin", false, http_error_kind::status, ""},
        {"307 to another origin drops the credentials", "POST", "/to-other-origin", true,
         std::nullopt, "sunk"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so the check after the loop sees just what the last row sent. The
        // followed 307 has to stay the last row for that check to hold.
        sink_seen.clear();
        http_request req = get(row.path);
        req.method = row.method;
        // With following switched off, the 307 itself is the outcome and is reported as a status
        // error rather than a redirect error.
        req.follow_redirects = row.follow;
        if (row.method == "POST") {
            req.body = "refresh_token=secret";
            req.headers = {{"Authorization", "Bearer ya29.secret"}};
        }
        http_result r = session.perform(req);
        if (!row.kind) {
            ASSERT_TRUE(r.ok()) << r.error->what();
            EXPECT_EQ(r.response->body, row.body);
            continue;
        }
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->kind(), *row.kind);
        EXPECT_FALSE(r.error->retryable());
    }
    // Only the followed 307 reached the other origin, without the bearer.
    std::lock_guard lock(sink_mutex);
    // The text before the bar is the Authorization value, empty because the credentials were
    // dropped at the origin change. The body is still there because a 307 repeats the method and
    // body unchanged.
    EXPECT_EQ(sink_seen, std::vector<std::string>{"|refresh_token=secret"});
}

TEST(UrlRules, RedirectTargets) {
    struct row {
        const char* from;
        const char* to;
        bool allowed;
    };
    // An https page may lead only to https, even when the http target is loopback. A loopback http
    // page may go to another loopback name or port, or up to https, but not to plain http
    // elsewhere.
    const row rows[] = {
        {"https://a.example/x", "https://b.example/y", true},
        {"https://a.example/x", "http://a.example/y", false},
        {"https://a.example/x", "http://127.0.0.1/y", false},
        {"http://127.0.0.1/x", "http://localhost:9/y", true},
        {"http://127.0.0.1/x", "http://b.example/y", false},
        {"http://127.0.0.1/x", "https://b.example/y", true},
        {"https://a.example/x", "file:///etc/passwd", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(platform::redirect_allowed(r.from, r.to), r.allowed) << r.from << " " << r.to;
    // The base directory of /p/q is /p/, so ".." climbs to the root and gives /r. The base's query
    // is not carried over.
    EXPECT_EQ(platform::resolve_url("https://a.example/p/q?x", "../r"), "https://a.example/r");
    EXPECT_EQ(platform::resolve_url("https://a.example/p", "mailto:x@y"), std::nullopt);
}

// Each answer is capped, counting decompressed bytes, and each exchange has
// a deadline however steadily the bytes come.
TEST_F(HttpSessionTest, AnswersAreBoundedInSizeAndTime) {
    struct row {
        const char* path;
        platform::http_limits limits;
        http_error_kind kind;
    };
    // Each limits pair is a byte cap followed by a total time. /big sends 1 MiB against 64 KiB,
    // /bomb unpacks to 16 MiB against 1 MiB and then against the picture cap, and /drip meets the
    // 300 ms deadline.
    const row rows[] = {
        {"/big", {64 << 10, 10s}, http_error_kind::too_large},
        {"/bomb", {1 << 20, 10s}, http_error_kind::too_large},
        {"/bomb", platform::http_limits::image(), http_error_kind::too_large},
        {"/drip", {1 << 20, 300ms}, http_error_kind::timeout},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        http_request req = get(row.path);
        req.limits = row.limits;
        // Set well above the /drip deadline, so the timeout in that row has to come from limits
        // and not from this setting.
        req.timeout = 10s;
        http_result r = session.perform(req);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->kind(), row.kind) << r.error->what();
        // An answer cut off by a limit leaves no partial response behind, unlike a status error,
        // which keeps its response.
        EXPECT_FALSE(r.response);
    }
    http_request within = get("/big");
    // /big is exactly 1 << 20 bytes, so this also pins the cap as inclusive: a body equal to the
    // limit is accepted.
    within.limits.max_response_bytes = 1 << 20;
    EXPECT_TRUE(session.perform(within).ok());
    within.limits = platform::http_limits::image();
    EXPECT_TRUE(session.perform(within).ok()) << "a 1 MiB picture is within the picture cap";
}

// Every status outcome becomes one typed error that keeps the response.
TEST_F(HttpSessionTest, StatusOutcomesAreClassified) {
    struct row {
        std::string path;
        std::string method;
        long status;
        std::string reason;
        bool retryable;
        std::optional<std::chrono::seconds> retry_after;
    };
    // The reason for /missing comes from the message inside its JSON error object. The plain text
    // and HTML bodies of /busy and /down offer no such field, so the standard phrase for the
    // status is expected. 429 and 503 are retryable, 404 and 400 are not.
    const std::vector<row> rows = {
        {"/missing", "GET", 404, "Requested entity was not found.", false, std::nullopt},
        {"/token", "POST", 400, "Bad Request", false, std::nullopt},
        {"/busy", "GET", 429, "Too Many Requests", true, 7s},
        {"/down", "GET", 503, "Service Unavailable", true, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        http_request req = get(row.path);
        req.method = row.method;
        http_result r = session.perform(req);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->kind(), http_error_kind::status);
        EXPECT_EQ(r.error->status(), row.status);
        EXPECT_EQ(r.error->reason(), row.reason);
        EXPECT_EQ(r.error->retryable(), row.retryable);
        EXPECT_FALSE(r.error->offline());
        EXPECT_EQ(r.error->retry_after(), row.retry_after);
        ASSERT_TRUE(r.response);
        EXPECT_EQ(r.response->status, row.status);
        EXPECT_FALSE(r.response->body.empty());
    }
}

TEST_F(HttpSessionTest, RefusedConnectionIsOfflineAndRetryable) {
    // A port that was just free: bind, note and close.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still zero, which asks the kernel to pick a free one; getsockname then
    // reads back the choice.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int port = ntohs(addr.sin_port);
    // The socket never listened, so after closing it a connection to that port is refused at once
    // rather than timing out.
    close(fd);
    http_request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    http_result r = session.perform(req);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), http_error_kind::connect);
    EXPECT_TRUE(r.error->offline());
    EXPECT_TRUE(r.error->retryable());
    EXPECT_FALSE(r.response);
}

TEST_F(HttpSessionTest, NonHttpAddressesAreRefusedBeforeSending) {
    // The last address is well formed but uses plain http to a host that is not loopback. As a
    // first request that is invalid_request, while the same kind of address reached through a
    // redirect gives the redirect kind.
    for (std::string url :
         {"file:///etc/passwd", "ftp://127.0.0.1/", "not a url", "", "http://mail.example.com/"}) {
        http_request req;
        req.url = url;
        http_result r = session.perform(req);
        ASSERT_TRUE(r.error) << url;
        EXPECT_EQ(r.error->kind(), http_error_kind::invalid_request) << url;
    }
}

TEST_F(HttpSessionTest, StalledServerTimesOutAsIdle) {
    http_request req = get("/stall");
    req.timeout = 1s;
    http_result r = session.perform(req);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), http_error_kind::timeout);
    EXPECT_TRUE(r.error->retryable());
}

TEST_F(HttpSessionTest, CancelInFlightCompletesOnceWithCancelled) {
    std::atomic<int> calls{0};
    std::promise<http_result> done;
    auto task = session.start(get("/stall"), [&](http_result r) {
        // Setting the promise twice would throw, so a surplus completion is only counted here and
        // shows up in the final check on calls.
        if (calls.fetch_add(1) == 0) done.set_value(std::move(r));
    });
    // Cancelling only after the handler has signalled makes this a cancel of a request already at
    // the server, not of one still queued.
    ASSERT_EQ(stalled.get_future().wait_for(10s), std::future_status::ready);
    task->cancel();
    task->cancel();
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    http_result r = future.get();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), http_error_kind::cancelled);
    // The future becomes ready inside the completion, so this relies on the task being marked
    // finished before its completion runs.
    EXPECT_TRUE(task->is_finished());
    // A later request proves the I/O thread went on; the cancelled task
    // must not have completed a second time meanwhile.
    EXPECT_TRUE(session.perform(get("/hello")).ok());
    srv.release();
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(HttpSessionTest, CancelAfterCompletionChangesNothing) {
    std::atomic<int> calls{0};
    std::promise<void> done;
    auto task = session.start(get("/hello"), [&](http_result r) {
        EXPECT_TRUE(r.ok());
        calls++;
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    task->cancel();
    // A full round trip gives a wrongly queued second completion time to run before calls is
    // checked.
    EXPECT_TRUE(session.perform(get("/hello")).ok());
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(HttpSessionTest, DestroyingTheSessionCancelsWhatRuns) {
    std::promise<http_result> done;
    {
        http_session local;
        // The returned task is discarded, so the request has to keep running without the caller
        // holding a handle to it.
        local.start(get("/stall"), [&](http_result r) { done.set_value(std::move(r)); });
        ASSERT_EQ(stalled.get_future().wait_for(10s), std::future_status::ready);
    }
    auto future = done.get_future();
    // The wait is zero because the session's destructor must have delivered the cancelled result
    // before it returned. done is declared outside the block so that it outlives that late
    // completion.
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(future.get().error->kind(), http_error_kind::cancelled);
}

TEST_F(HttpSessionTest, CompletionsRunOnTheGivenExecutorOffTheCallerThread) {
    std::atomic<int> posted{0};
    std::promise<std::thread::id> ran_on;
    auto executor = [&](std::function<void()> work) {
        // Counted before the thread starts, so posted already includes this work by the time the
        // completion fulfils ran_on.
        posted++;
        std::thread(std::move(work)).detach();
    };
    session.start(
        get("/hello"), [&](http_result) { ran_on.set_value(std::this_thread::get_id()); },
        executor);
    auto future = ran_on.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
    EXPECT_EQ(posted.load(), 1);

    std::promise<std::thread::id> default_thread;
    // Without an executor the completion must still stay off the calling thread.
    session.start(get("/hello"),
                  [&](http_result) { default_thread.set_value(std::this_thread::get_id()); });
    auto second = default_thread.get_future();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_NE(second.get(), std::this_thread::get_id());
}

TEST_F(HttpSessionTest, UploadProgressReachesTheWholeBody) {
    http_request req = get("/echo");
    req.method = "POST";
    req.body.assign(256 * 1024, 'x');
    req.headers = {{"Content-Type", "application/octet-stream"}};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    req.upload_progress = [&](std::uint64_t sent, std::uint64_t expected) {
        seen.emplace_back(sent, expected);
    };
    http_result r = session.perform(req);
    // perform() blocks until the exchange is over, so seen is read only after the progress calls
    // that fill it.
    ASSERT_TRUE(r.ok()) << r.error->what();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, req.body.size());
    EXPECT_EQ(seen.back().second, req.body.size());
    // Progress may repeat a value but must not go back. Starting at 1 gives each entry a
    // predecessor and skips the loop when there was a single report.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first);
}

TEST_F(HttpSessionTest, SequentialRequestsReuseOneConnection) {
    std::set<std::string> ports;
    for (int i = 0; i < 20; ++i) {
        http_result r = session.perform(get("/port"));
        ASSERT_TRUE(r.ok());
        ports.insert(r.response->body);
    }
    // Twenty answers naming a single source port mean that all twenty requests went over one
    // connection.
    EXPECT_EQ(ports.size(), 1u);
}

TEST_F(HttpSessionTest, ManyConcurrentRequestsEachCompleteOnce) {
    constexpr int kCount = 50;
    std::atomic<int> ok{0};
    std::atomic<int> calls{0};
    std::promise<void> all;
    for (int i = 0; i < kCount; ++i) {
        session.start(get("/hello"), [&](http_result r) {
            // ok is raised before calls, so when the fiftieth completion releases the waiting
            // test, all earlier successes are already counted.
            if (r.ok() && r.response->body == "hello") ok++;
            // The atomic increment gives each completion a different number, so exactly one of
            // them sees 50 and sets the promise.
            if (++calls == kCount) all.set_value();
        });
    }
    ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(ok.load(), kCount);
}

TEST(HttpRequestTest, RedactedFormHidesCredentials) {
    http_request req;
    req.method = "POST";
    req.url = "https://user:pw@example.com/v1/lookup?ip=1.2.3.4&auth=secret-key#frag";
    req.headers = {{"Authorization", "Bearer ya29.token"},
                   {"X-Newsletter-Secret", "c2VjcmV0"},
                   {"Content-Type", "application/json"}};
    req.body = "{}";
    std::string text = req.redacted();
    // User info, fragment, query values and secret header values must all be gone. The checks that
    // follow show what remains for diagnosis: method, host, path, query names, header names and
    // harmless header values.
    for (std::string secret : {"ya29", "secret-key", "c2VjcmV0", "pw@", "1.2.3.4", "user"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    EXPECT_NE(text.find("POST https://example.com/v1/lookup?ip=*&auth=*"), std::string::npos);
    EXPECT_NE(text.find("Authorization: <redacted>"), std::string::npos);
    EXPECT_NE(text.find("Content-Type: application/json"), std::string::npos);
}

// A server that answers whatever bytes it is given, once per connection.
class raw_server {
  public:
    // Binds to a kernel-chosen loopback port and listens before starting the thread, so a client
    // may connect as soon as the constructor returns, even if accept has not been reached yet.
    explicit raw_server(std::string reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 4);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            // One connection is accepted and then the thread ends, so each reply under test needs
            // a server of its own.
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            char buffer[4096];
            // The request is read before replying because closing a socket with unread input can
            // reset the connection and lose the reply on the client's side.
            [[maybe_unused]] auto got = read(client, buffer, sizeof buffer);
            [[maybe_unused]] auto sent = write(client, reply_.data(), reply_.size());
            close(client);
        });
    }
    ~raw_server() {
        // Shutting down the listening socket wakes a thread still blocked in accept, which then
        // returns a negative value and lets the thread end. Closing the descriptor alone may not
        // wake it, and join would hang.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(HttpSessionRawTest, MalformedAnswersAreTransportErrors) {
    http_session session;
    // The three replies have no HTTP status line, a status code with a letter in it, and an
    // unknown protocol version.
    for (std::string reply :
         {"HELLO THERE\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n", "HTTP/7.3 200 OK\r\n\r\n"}) {
        SCOPED_TRACE(reply);
        raw_server server(reply);
        http_request req;
        req.url = server.url();
        http_result r = session.perform(req);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->kind(), http_error_kind::transport) << r.error->what();
    }
}

TEST(HttpErrorTest, RetryAfterIsClamped) {
    // This instant is 07:28:00 GMT on 21 Oct 2015, so the row dated 07:26:00 lies two minutes in
    // the past and becomes zero rather than a negative delay.
    auto now = std::chrono::system_clock::from_time_t(1445412480);
    struct row {
        const char* value;
        std::optional<std::chrono::seconds> expected;
    };
    // Numbers too large for 64 bits, the largest signed 64-bit value and a far-off date all end at
    // max_retry_after, so the arithmetic must not overflow on the way. Negative numbers and plain
    // words count as no value at all.
    const row rows[] = {
        {"7", 7s},
        {"99999999999999999999999", platform::max_retry_after},
        {"9223372036854775807", platform::max_retry_after},
        {"Fri, 31 Dec 9999 23:59:59 GMT", platform::max_retry_after},
        {"Wed, 21 Oct 2015 07:26:00 GMT", 0s},
        {"-5", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(platform::parse_retry_after(r.value, now), r.expected) << r.value;
}

TEST(HttpErrorTest, RetryAfterAsHttpDate) {
    platform::http_response res;
    res.status = 503;
    res.headers = {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}};
    // The current time is passed in, which makes the result exact: the header's date minus this
    // instant is 120 seconds.
    auto now = std::chrono::system_clock::from_time_t(1445412480 - 120);  // two minutes before
    auto error = platform::status_error(res, now);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->retry_after(), std::chrono::seconds(120));

    res.status = 204;
    // A 204 yields no error even though the Retry-After header is still set, so the status alone
    // decides whether there is one.
    EXPECT_FALSE(platform::status_error(res));
}

TEST(JsonReaderTest, ReadsDocumentsAndReportsGarbage) {
    EXPECT_EQ(platform::read_json(R"({"ip":"1.2.3.4"})")["ip"], "1.2.3.4");
    EXPECT_TRUE(platform::read_json("[1,2]").is_array());
    EXPECT_TRUE(platform::read_json("3").is_number());
    // Empty input, a truncated object and text after a complete value must throw rather than
    // return a partial or null document.
    for (std::string bad : {"<html>", "", "{\"a\":", "{} trailing"})
        EXPECT_THROW(platform::read_json(bad), platform::json_error) << bad;
}

}  // namespace
