/*
 * Runs URL operations against an HTTP server on the local machine and checks what each leaves
 * behind: a result, an error or neither. The fixture registers the routes and starts the server; a
 * test then queues an operation and turns the main loop until it is finished, and only then reads
 * its outcome. The plain and the JSON operation are sent to the same routes, which shows where
 * they differ. The stalling route holds its reply until teardown, which gives the timeout and
 * cancel tests a request that stays in flight.
 */
#include "Core/operations/url_conn_operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/net/json_reader.h"
#include "tests/net/loopback_server.h"
#include "tests/operations/operation_fixture.h"
#include "tests/support/main_loop.h"

using namespace std::chrono_literals;

namespace {

// The error is held as an exception pointer, so its type can be tested only by throwing it again
// and catching it. An empty optional means either no error or one of another type.
template <class E>
std::optional<E> error_as(const VKOBaseOperation& op) {
    try {
        if (auto e = op.error_ptr()) std::rethrow_exception(e);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

class UrlConnOperationTest : public kova_test::OperationTest {
  protected:
    void SetUp() override {
        OperationTest::SetUp();
        srv.server.Get("/empty",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        srv.server.Get("/json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"ip":"192.0.2.7","cc":"NL"})", "application/json");
        });
        srv.server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>not json</html>", "text/html");
        });
        srv.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<html>no such page</html>", "text/html");
        });
        srv.server.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content(R"({"error":{"message":"backend error"}})", "application/json");
        });
        srv.server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            // A promise can be set only once, so a test may send just one request to this route; a
            // second would throw in the handler. Each test gets a new fixture and with it a new
            // promise.
            stalled.set_value();
            srv.stall();
            res.set_content("late", "text/plain");
        });
        // The reply joins the header and the body, so one string shows that both arrived.
        srv.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("X-Kind") + ":" + req.body, "text/plain");
        });
        srv.start();
    }
    // Lets a handler still held in stall() return; until it does, the server cannot join that
    // thread.
    void TearDown() override { srv.release(); }

    // Queues one operation and returns it once finished. The check is EXPECT because ASSERT cannot
    // be used in a function that returns a value, so after a failed wait the caller gets an
    // unfinished operation.
    template <class Op>
    std::shared_ptr<Op> run(const std::string& path) {
        auto op = std::make_shared<Op>();
        op->url = srv.url(path);
        queue.add_operation(op);
        EXPECT_TRUE(kova_test::run_until([&] { return op->is_finished(); }));
        return op;
    }

    // The server joins its threads before the promise they set goes away.
    std::promise<void> stalled;
    kova_test::loopback_server srv;
    platform::operation_queue& queue = queue_;
};

TEST_F(UrlConnOperationTest, BodyIsTheResultAsBytesOrJson) {
    auto plain = run<VKOUrlConnOperation>("/json");
    EXPECT_FALSE(plain->error_ptr());
    EXPECT_EQ(plain->result_as<std::string>(), R"({"ip":"192.0.2.7","cc":"NL"})");

    auto json = run<VKOUrlJsonConnOperation>("/json");
    EXPECT_FALSE(json->error_ptr());
    // The same bytes as above now come back parsed. The optional must be checked before it is
    // dereferenced.
    auto doc = json->result_as<nlohmann::json>();
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["cc"], "NL");
}

// Empty text is not valid JSON, so the JSON operation has to finish without treating the missing
// body as a parse error.
TEST_F(UrlConnOperationTest, EmptyOkBodyGivesNoResultAndNoError) {
    for (auto op : std::vector<std::shared_ptr<VKOBaseOperation>>{
             run<VKOUrlConnOperation>("/empty"), run<VKOUrlJsonConnOperation>("/empty")}) {
        EXPECT_FALSE(op->result().has_value());
        EXPECT_FALSE(op->error_ptr());
    }
}

// An error page is not a download: both kinds finish with the status.
TEST_F(UrlConnOperationTest, ErrorStatusFinishesWithTheStatus) {
    // The body of /broken is valid JSON and that of /missing is not, yet both end alike: the
    // status decides before the body counts.
    for (auto [path, status] : {std::pair{"/missing", 404L}, std::pair{"/broken", 500L}}) {
        for (auto op : std::vector<std::shared_ptr<VKOBaseOperation>>{
                 run<VKOUrlConnOperation>(path), run<VKOUrlJsonConnOperation>(path)}) {
            SCOPED_TRACE(path);
            EXPECT_FALSE(op->result().has_value());
            auto error = error_as<platform::http_error>(*op);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), platform::http_error_kind::status);
            EXPECT_EQ(error->status(), status);
        }
    }
}

TEST_F(UrlConnOperationTest, NonJsonGivesTheReaderErrorOnlyToTheJsonOperation) {
    // The page arrives with a success status, so the JSON operation can fail only on reading the
    // body.
    auto json = run<VKOUrlJsonConnOperation>("/page");
    EXPECT_FALSE(json->result().has_value());
    EXPECT_TRUE(error_as<platform::json_error>(*json));

    auto plain = run<VKOUrlConnOperation>("/page");
    EXPECT_FALSE(plain->error_ptr());
    EXPECT_EQ(plain->result_as<std::string>(), "<html>not json</html>");
}

TEST_F(UrlConnOperationTest, StalledServerTimesOut) {
    auto op = std::make_shared<VKOUrlConnOperation>();
    op->url = srv.url("/stall");
    // The limit is set before the operation is queued. The 20 second wait leaves ample room for
    // the 1 second timeout to come first, as the server sends nothing before teardown.
    op->timeout = 1s;
    queue.add_operation(op);
    ASSERT_TRUE(kova_test::run_until([&] { return op->is_finished(); }, 20s));
    auto error = error_as<platform::http_error>(*op);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), platform::http_error_kind::timeout);
}

TEST_F(UrlConnOperationTest, CancelInFlightFinishesOnce) {
    auto op = std::make_shared<VKOUrlConnOperation>();
    op->url = srv.url("/stall");
    std::atomic<int> completions{0};
    op->set_complete_block([&](const auto&) { completions++; });
    queue.add_operation(op);
    // Cancelling counts as in flight only once the handler has the request. This wait blocks
    // without turning the main loop, so the request must get there without it.
    ASSERT_EQ(stalled.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(kova_test::run_until([&] { return op->data_task() != nullptr; }));
    op->cancel();
    // Checked with no wait: cancel() itself has to finish the operation before it returns.
    ASSERT_TRUE(op->is_finished());
    EXPECT_TRUE(op->is_cancelled());
    EXPECT_FALSE(op->result().has_value());
    EXPECT_FALSE(op->error_ptr());
    // The request's own cancelled completion arrives and changes nothing.
    ASSERT_TRUE(kova_test::run_until([&] { return op->data_task()->is_finished(); }));
    // Another request goes through the shared session before the count is read, leaving room for a
    // second completion to show up as 2.
    platform::http_session::shared().perform({.url = srv.url("/empty")});
    EXPECT_EQ(completions.load(), 1);
    EXPECT_FALSE(op->error_ptr());
    EXPECT_TRUE(lines().empty()) << lines().front().text;
}

// With no url set and make_request not overridden there is nothing to send, but the operation must
// still finish, or whatever waits for it would hang.
TEST_F(UrlConnOperationTest, WithoutUrlOrRequestFailsWithInvalidParameter) {
    auto op = std::make_shared<VKOUrlConnOperation>();
    queue.add_operation(op);
    ASSERT_TRUE(kova_test::run_until([&] { return op->is_finished(); }));
    ASSERT_TRUE(op->error());
    EXPECT_TRUE(op->error()->is(operation_error::invalid_parameter));
}

// Leaves url unset and supplies the whole request itself, so it succeeds where the plain operation
// without a url fails.
class EchoOperation : public VKOUrlConnOperation {
  public:
    std::string base;
    platform::http_request make_request() override {
        platform::http_request req;
        req.method = "POST";
        req.url = base + "/echo";
        req.headers = {{"X-Kind", "probe"}, {"Content-Type", "text/plain"}};
        req.body = "payload";
        return req;
    }
};

TEST_F(UrlConnOperationTest, SubclassBuildsItsOwnRequest) {
    auto op = std::make_shared<EchoOperation>();
    op->base = srv.url("");
    queue.add_operation(op);
    ASSERT_TRUE(kova_test::run_until([&] { return op->is_finished(); }));
    // "probe" is the X-Kind header and "payload" the body, joined by the echo route. Only a POST
    // reaches that route, so the method is confirmed as well.
    EXPECT_EQ(op->result_as<std::string>(), "probe:payload");
}

}  // namespace
