// The REST and OAuth clients against servers that misbehave: secrets must
// stay with Google's own hosts, lists must end, and an answer that cannot be
// trusted is not believed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "platform/google/gmail_queries.h"
#include "platform/google/oauth_pkce.h"
#include "platform/google/oauth_session.h"
#include "platform/google/rest_service.h"
#include "platform/net/http_session.h"
#include "tests/net/loopback_server.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Serves both as the registered client and as the audience in the identity claims, so a row
// matches or fails on purpose.
constexpr const char* client_id = "1-abc.apps.googleusercontent.com";

// What a loopback server saw: one line per request, "METHOD path auth|body".
struct request_log {
    // The handlers run on the servers' threads while the test reads the lines from its own.
    std::mutex mutex;
    std::vector<std::string> lines;

    void add(const httplib::Request& req) {
        std::lock_guard lock(mutex);
        // A missing header reads as an empty string, so a request without a token is logged as
        // "GET /photo.png |", with the blank and the bar still there.
        lines.push_back(req.method + " " + req.path + " " + req.get_header_value("Authorization") +
                        "|" + req.body);
    }
    // Reading also empties the log, so each check counts only the requests made since the last
    // one.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

// Turns the asynchronous call into a blocking one and returns its error, or a null pointer on
// success. The callback shares ownership of the promise, so the promise lives as long as the
// callback does.
std::exception_ptr run(rest_service& service, rest_query_ptr query) {
    auto promise = std::make_shared<std::promise<std::exception_ptr>>();
    service.execute(std::move(query), [promise](const auto&, rest_object_ptr,
                                                std::exception_ptr e) { promise->set_value(e); });
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
}

// An empty result means there was no error at all. An exception that is not an http_error is
// reported as invalid_request, so it can never be mistaken for success.
std::optional<http_error_kind> kind_of(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const http_error& e) {
        return e.kind();
    } catch (...) {
    }
    return http_error_kind::invalid_request;
}

// Two local servers share the work: one plays Google, the other stands for any other host. Both
// write what they receive to a log, and the members below are knobs that change how the first one
// misbehaves. Each test gets a fresh fixture, so neither logs nor knobs carry over.
class HostileServer : public testing::Test {
  protected:
    void SetUp() override {
        // Google's API root and token endpoint.
        api.server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            // Logged before any answer is chosen, so redirected and refused requests are counted
            // too.
            api_log.add(req);
            if (req.path == "/gmail/v1/users/me/messages") return page(req, res);
            // The target is on the other server, so a client that followed it would leave a line
            // in that server's log.
            if (req.path == "/moved") return res.set_redirect(elsewhere.url("/sink"), 307);
            if (req.path == "/gmail/v1/users/me/labels") {
                res.status = 503;
                // The header's text comes straight from the running test, which lets it send
                // values that are no sensible wait.
                res.set_header("Retry-After", retry_after);
                return;
            }
            res.set_content("{}", "application/json");
        });
        api.server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            api_log.add(req);
            if (req.path == "/token") {
                // A 307 keeps the method and the body. Following it would post the whole form,
                // refresh token included, to the other host.
                res.set_redirect(elsewhere.url("/sink"), 307);
                return;
            }
            // The chosen status is used up by one POST, and later ones get 200. With 429 set, the
            // first send is refused and a second one succeeds, so the number of logged requests
            // shows whether the client tried again.
            res.status = status_for_posts.exchange(200);
            res.set_content("{}", "application/json");
        });
        // Any other host: a picture link, a forged redirect target.
        auto sink = [this](const httplib::Request& req, httplib::Response& res) {
            elsewhere_log.add(req);
            res.set_content("{}", "application/json");
        };
        elsewhere.server.Get(".*", sink);
        elsewhere.server.Post(".*", sink);
        // Both start after their handlers are in place and before the addresses below are put into
        // the client and the service.
        api.start();
        elsewhere.start();
        // The list inside the endpoints holds the API root. The first test expects the access
        // token at addresses under it and not at the other server.
        client = {{api.url("/auth"), api.url("/token"), {api.url("/")}}, client_id, "secret"};
        google::AuthorizationState state;
        state.access_token = "ya29.live";
        state.refresh_token = "1//refresh";
        // An hour ahead, so the access token is still current and no refresh adds requests to the
        // logs.
        state.access_token_expiration = std::chrono::system_clock::now() + 1h;
        session = std::make_shared<oauth_session>(state, client, http);
        service =
            std::make_shared<rest_service>(rest_service_configuration::gmail(api.url("/")), http);
        service->set_authorizer(session);
        service->set_retry_enabled(true);
        // The work runs at once on the calling thread, so retries take no real time. The length of
        // the wait is ignored here.
        service->set_delay_scheduler(
            [](std::chrono::milliseconds, std::function<void()> work) { work(); });
    }

    // messages.list that never ends: the next token is fixed, or counts up.
    void page(const httplib::Request& req, httplib::Response& res) {
        // The first request has no token and counts as page 0. After that the token is both the
        // message's id and the number to step: pageToken=3 answers with message 3 and next token
        // 4.
        auto token = req.has_param("pageToken") ? req.get_param_value("pageToken") : "0";
        // Only the chosen side is evaluated. This matters because the token "same" comes back on
        // the next request, and stoi would throw on it.
        auto next = repeat_token ? std::string("same") : std::to_string(std::stoi(token) + 1);
        res.set_content(
            R"({"messages":[{"id":")" + token + R"("}],"nextPageToken":")" + next + "\"}",
            "application/json");
    }

    request_log api_log, elsewhere_log;
    bool repeat_token = false;
    std::string retry_after;
    // Atomic because the test sets it on its own thread while a server thread swaps it back.
    std::atomic<int> status_for_posts{200};
    // Members are destroyed in reverse order, so the servers go before the logs and knobs that
    // their handlers use.
    kova_test::loopback_server api, elsewhere;
    http_session http;
    oauth_client_registration client;
    std::shared_ptr<oauth_session> session;
    std::shared_ptr<rest_service> service;
};

TEST_F(HostileServer, SecretsGoOnlyToTheApiAndFollowNoRedirect) {
    // The bearer goes to the API root only.
    http_fetcher_service fetcher(http);
    fetcher.authorizer = session;
    // The same fetcher and authorizer are used for both addresses, so only the host can make the
    // difference in the logs.
    for (const auto& url : {api.url("/oauth2/v1/userinfo"), elsewhere.url("/photo.png")}) {
        // The callback refers to this local promise, so the wait has to finish before the loop
        // moves on.
        std::promise<void> done;
        fetcher.fetch({.url = url}, [&](auto, auto) { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }
    EXPECT_EQ(api_log.take(),
              std::vector<std::string>{"GET /oauth2/v1/userinfo Bearer ya29.live|"});
    EXPECT_EQ(elsewhere_log.take(), std::vector<std::string>{"GET /photo.png |"});

    // An authorised request answered by a redirect stops there.
    std::promise<std::optional<http_error_kind>> moved;
    fetcher.fetch({.url = api.url("/moved")},
                  [&](auto, std::exception_ptr e) { moved.set_value(kind_of(e)); });
    // The redirect is handed back as a status error instead of being followed.
    EXPECT_EQ(moved.get_future().get(), http_error_kind::status);

    // So does the token endpoint, whose form holds the refresh token.
    std::promise<std::optional<oauth_error>> refreshed;
    request_tokens(http, client, {{"grant_type", "refresh_token"}, {"refresh_token", "1//refresh"}},
                   {}, nullptr,
                   [&](auto, std::optional<oauth_error> e) { refreshed.set_value(std::move(e)); });
    auto error = refreshed.get_future().get();
    ASSERT_TRUE(error);
    // The client makes no use of the redirect's target and reports the answer as the server's
    // failure.
    EXPECT_EQ(error->code(), oauth_error_code::server_error);
    // Checked once at the end, so it covers both the authorised fetch and the token request.
    EXPECT_TRUE(elsewhere_log.take().empty());
}

// A query that is not idempotent is not sent twice after it may have reached
// the server; a 429 is a refusal and may be sent again.
TEST_F(HostileServer, OnlyIdempotentQueriesAreResentAfterAServerError) {
    struct row {
        const char* name;
        // A function and not a finished query, so each row sends a new object.
        std::function<rest_query_ptr()> make;
        int status;
        // Counts the requests that reached the server, with the first one included.
        std::size_t sends;
        bool fails;
    };
    auto send = [] {
        return std::make_shared<gmail_drafts_send_query>(
            gmail_draft_resource("r1", std::nullopt, {}));
    };
    auto modify = [] {
        return std::make_shared<gmail_modify_query>(gmail_item::message, "m1", gmail_modify_body{});
    };
    // Sending a draft twice could deliver a mail twice, so after a 500 or 503 it stops at one
    // request and fails. Changing labels twice ends in the same state, so the 500 is followed by a
    // second request, which gets 200. The 429 says that the send was not carried out, so it too
    // may go again.
    const std::vector<row> rows = {
        {"send answered 500", send, 500, 1, true},
        {"send answered 503", send, 503, 1, true},
        {"send refused with 429", send, 429, 2, false},
        {"modify answered 500", modify, 500, 2, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        status_for_posts = row.status;
        auto error = run(*service, row.make());
        EXPECT_EQ(error != nullptr, row.fails);
        EXPECT_EQ(api_log.take().size(), row.sends);
    }
}

// A wait beyond the policy's ceiling, however it is written, gives up at once
// instead of wrapping round into a short one.
TEST_F(HostileServer, HugeRetryAfterGivesUpAtOnce) {
    std::atomic<int> waits{0};
    // Replaces the fixture's scheduler with one that counts, so a retry after even the shortest
    // wait would be noticed.
    service->set_delay_scheduler([&](std::chrono::milliseconds, std::function<void()> work) {
        ++waits;
        work();
    });
    // The first number does not fit in 64 bits. The second still fits as milliseconds,
    // 9223372036854775000, but not in any finer unit. The date lies beyond what a 64-bit count of
    // nanoseconds from 1970 can hold. Each takes a different path to an overflow.
    for (const char* value :
         {"99999999999999999999", "9223372036854775", "Fri, 31 Dec 9999 23:59:59 GMT"}) {
        SCOPED_TRACE(value);
        retry_after = value;
        EXPECT_EQ(kind_of(run(*service, std::make_shared<gmail_labels_list_query>())),
                  http_error_kind::status);
        // One request means that the 503 was passed on as it came. The zero waits below show that
        // no retry was even planned.
        EXPECT_EQ(api_log.take().size(), 1u);
    }
    EXPECT_EQ(waits.load(), 0);
}

TEST_F(HostileServer, EndlessPagingStopsWithAnError) {
    // Low enough for the counting case to reach the ceiling after a few requests.
    service->set_page_limit(5);
    for (bool repeat : {true, false}) {
        SCOPED_TRACE(repeat ? "repeated token" : "page ceiling");
        repeat_token = repeat;
        auto all = std::make_shared<gmail_messages_list_query>();
        all->execution_parameters = std::make_shared<rest_execution_parameters>();
        // Without this flag a list query asks for one page, and there would be no loop to stop.
        all->execution_parameters->should_fetch_next_pages = true;
        EXPECT_EQ(kind_of(run(*service, all)), http_error_kind::protocol);
        // A repeated token is noticed early: the first page names "same", the second is fetched
        // with it and names it again, so two requests suffice. Counting tokens are always new, so
        // pages 0 to 4 are fetched and the limit of five ends it.
        EXPECT_EQ(api_log.take().size(), repeat ? 2u : 5u);
    }
}

// Writes the answer of a token endpoint. Null claims leave the id_token out. Otherwise it has the
// usual three parts joined by dots, with header and claims encoded and a fixed text in the third
// place.
std::string token_answer(const nlohmann::json& claims, const nlohmann::json& expires_in) {
    nlohmann::json answer = {{"access_token", "ya29.new"}, {"expires_in", expires_in}};
    if (!claims.is_null())
        answer["id_token"] =
            base64url_encode(R"({"alg":"RS256"})") + "." + base64url_encode(claims.dump()) + ".sig";
    return answer.dump();
}

TEST(TokenAnswer, IdentityOnlyFromTrustedClaims) {
    // A fixed moment is passed in as the present, so the expiry rows do not depend on when the
    // test runs.
    const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
    const long long at = 1'700'000'000;
    oauth_client_registration client{{}, client_id, ""};
    // The audience is taken as JSON because it may be one string or a list. In the list row the
    // two strings in braces become an array, since neither is a pair that could form an object
    // member.
    auto claims = [&](const char* iss, nlohmann::json aud, long long exp) {
        return nlohmann::json{{"iss", iss},
                              {"aud", aud},
                              {"exp", exp},
                              {"sub", "42"},
                              {"email", "ann@example.com"},
                              {"email_verified", true}};
    };
    struct row {
        const char* name;
        nlohmann::json claims;
        bool trusted;
    };
    // Issuer, audience and expiry must all hold. The issuer may come with or without its scheme,
    // and a list passes when it contains the client id. Each refused row breaks one condition: at
    // - 1 is a second too late, and a missing expiry counts as failed, not as unlimited.
    const std::vector<row> rows = {
        {"good", claims("https://accounts.google.com", client_id, at + 3600), true},
        {"issuer without scheme", claims("accounts.google.com", client_id, at + 60), true},
        {"audience list", claims("accounts.google.com", {"x", client_id}, at + 60), true},
        {"other issuer", claims("https://evil.example", client_id, at + 3600), false},
        {"other audience", claims("https://accounts.google.com", "2-x.apps", at + 3600), false},
        {"expired", claims("https://accounts.google.com", client_id, at - 1), false},
        {"no expiry",
         nlohmann::json{
             {"iss", "accounts.google.com"}, {"aud", client_id}, {"email", "ann@example.com"}},
         false},
    };
    google::AuthorizationState previous;
    previous.user_email = "known@example.com";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto state = read_token_answer(token_answer(row.claims, 3600), now, client, previous);
        // Refused claims do not make the whole answer fail. The known address is carried over, and
        // the address in the claims, which is the same in the refused rows, is not taken.
        EXPECT_EQ(state.user_email, row.trusted ? "ann@example.com" : "known@example.com");
        EXPECT_EQ(state.user_id, row.trusted ? "42" : "");
    }
}

TEST(TokenAnswer, LifetimeIsClamped) {
    const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
    oauth_client_registration client{{}, client_id, ""};
    struct row {
        nlohmann::json expires_in;
        std::chrono::seconds lifetime;
    };
    // Zero and negative lifetimes are raised to the minimum. The largest 64-bit number would
    // overflow when added to a time, and 1e300 fits in no integer type, so the limit has to apply
    // before the value is converted or added.
    const std::vector<row> rows = {
        {3599, 3599s},
        {0, min_token_lifetime},
        {-40, min_token_lifetime},
        {9223372036854775807LL, max_token_lifetime},
        {1e300, max_token_lifetime},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expires_in.dump());
        // Null claims keep identity out of this test, so only the lifetime varies between rows.
        auto state = read_token_answer(token_answer(nullptr, row.expires_in), now, client);
        ASSERT_TRUE(state.access_token_expiration);
        EXPECT_EQ(*state.access_token_expiration - now, row.lifetime);
    }
}

}  // namespace
