/*
 * Checks the helpers that stand between the application's own types and the Google client code:
 * search input becomes query fields, settings become an authorization request, and OAuth or batch
 * failures become errors the application can show. The OAuth settings are static members of
 * VKOGmailUtility, so a test writes the ones it depends on before it builds a request, and they
 * stay set afterwards. apply_gmail_defaults() reads the environment anew on each call, which is
 * why the tests change variables first and call it second. The last test runs a whole sign-in up
 * to its redirect, with no browser.
 */
#include <gtest/gtest.h>

#include "Core/error/errors.h"
#include "google/gmail_auth_flow.h"
#include "google/gmail_query_utility.h"
#include "google/gmail_utility.h"
#include "google/local_info.h"
#include "platform/google/rest_query.h"
#include "platform/net/http_session.h"

using namespace std::chrono;

namespace {

// The seconds count from 1970. The separate milliseconds let a row place a moment between two
// whole seconds.
system_clock::time_point utc(long long seconds, long long millis = 0) {
    return system_clock::time_point(std::chrono::seconds(seconds) + milliseconds(millis));
}

// The flag decides which of the two texts is used, so a row can supply both and show that the
// other one is ignored.
VKOSearchInfo search(std::optional<std::string> typed, std::optional<std::string> suggested = {},
                     bool from_suggestion = false) {
    return {std::move(typed), std::move(suggested), from_suggestion};
}

}  // namespace

// The function merges three inputs, a search, a label and a date, into one query text and a label
// list. Each row gives the inputs and both outputs, and the row's name is printed when it does not
// match.
TEST(ManageSearchQuery, Cases) {
    struct row {
        const char* name;
        std::optional<VKOSearchInfo> info;
        std::optional<std::string> label;
        std::optional<system_clock::time_point> before;
        std::string query;
        std::vector<std::string> labels;
    };
    // A search replaces the label, so its rows expect an empty list. An empty typed text still
    // counts as a search, but a chosen suggestion without text does not, and there the label
    // stays. "ALL MAIL", in exactly that spelling, and "" mean no label. The date is added last,
    // after one space when there is text before it. It is written in whole seconds, so
    // 1704067200.9 gives 1704067200, and a moment before 1970 becomes 0.
    const row rows[] = {
        {"inbox before 2024", {}, "INBOX", utc(1704067200), "before:1704067200", {"INBOX"}},
        {"fraction dropped", {}, "INBOX", utc(1704067200, 900), "before:1704067200", {"INBOX"}},
        {"search drops label", search("from:ann"), "INBOX", {}, "from:ann", {}},
        {"suggestion text wins", search("typed", "from:bob", true), "INBOX", {}, "from:bob", {}},
        {"typed text without suggestion", search("typed", "from:bob", false), {}, {}, "typed", {}},
        {"all mail", {}, "ALL MAIL", {}, "", {}},
        {"all mail is case-sensitive", {}, "All Mail", {}, "", {"All Mail"}},
        {"empty label", {}, "", {}, "", {}},
        {"empty search still a search", search(""), "INBOX", {}, "", {}},
        {"blanks trimmed", search("  to:bob\t "), {}, {}, "to:bob", {}},
        {"search with date",
         search("is:unread"),
         "INBOX",
         utc(1704067200),
         "is:unread before:1704067200",
         {}},
        {"absent suggestion text is no search",
         search("typed", {}, true),
         "INBOX",
         {},
         "",
         {"INBOX"}},
        {"before 1970", {}, {}, utc(-5), "before:0", {}},
    };
    for (const auto& r : rows) {
        auto info = VKOGmailQueryUtility::manage_search_query(r.info, r.label, r.before);
        EXPECT_EQ(info.query, r.query) << r.name;
        EXPECT_EQ(info.labelIds, r.labels) << r.name;
        // No combination of inputs in the table may widen the query to spam and trash.
        EXPECT_FALSE(info.includeSpamTrash) << r.name;
    }
}

TEST(GmailUtility, RedirectIsTheReversedClientIdScheme) {
    // The part before ".apps.googleusercontent.com" moves to the end and the domain is turned
    // round in front of it. The address then adds ":/oauthredirect" to that scheme.
    VKOGmailUtility::oauth_client_id =
        "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
    EXPECT_EQ(VKOGmailUtility::redirect_address(),
              "com.googleusercontent.apps.123456789012-abcdefghijklmnopqrstuvwxyz012345:/"
              "oauthredirect");
    // A client id that carries the suffix twice gives the same scheme as "1-a" with one suffix.
    VKOGmailUtility::oauth_client_id = "1-a.apps.googleusercontent.com.apps.googleusercontent.com";
    EXPECT_EQ(VKOGmailUtility::redirect_scheme(), "com.googleusercontent.apps.1-a");
}

TEST(GmailUtility, AuthorizationRequestNeedsAClientIdAndSendsTheHint) {
    // Without a client id no redirect can be formed, so the call has to throw before it returns a
    // request.
    VKOGmailUtility::oauth_client_id = "";
    try {
        VKOGmailUtility::make_authorization_request(std::nullopt);
        // Reached only when nothing was thrown. An exception of another type passes the handler
        // below, and the test framework reports it.
        ADD_FAILURE() << "a request without a client id";
    } catch (const VKOError& e) {
        EXPECT_TRUE(e.is(gmail_error::create_ouath_config));
    }
    VKOGmailUtility::oauth_client_id = "1-a.apps.googleusercontent.com";
    // The scopes and endpoints are set here so that the request does not depend on what an earlier
    // test left in the static members.
    VKOGmailUtility::oauth_scopes = {"openid", "profile"};
    VKOGmailUtility::oauth_service = {"https://auth.test/auth", "https://auth.test/token"};
    // The account hint is the sole extra parameter. Without an account the list must be empty, not
    // hold an empty login_hint.
    auto with = VKOGmailUtility::make_authorization_request("ann@example.com");
    ASSERT_EQ(with.additional_parameters.size(), 1u);
    EXPECT_EQ(with.additional_parameters[0],
              std::make_pair(std::string("login_hint"), std::string("ann@example.com")));
    EXPECT_EQ(with.redirect_uri, "com.googleusercontent.apps.1-a:/oauthredirect");
    EXPECT_EQ(with.response_type, "code");
    EXPECT_TRUE(
        VKOGmailUtility::make_authorization_request(std::nullopt).additional_parameters.empty());

    // The blank travels from the client id into the redirect scheme, where a URL does not allow
    // it. The error is therefore about the address, not about missing settings.
    VKOGmailUtility::oauth_client_id = "bad id.apps.googleusercontent.com";
    try {
        VKOGmailUtility::make_authorization_request(std::nullopt);
        ADD_FAILURE() << "a redirect with a blank";
    } catch (const VKOError& e) {
        EXPECT_TRUE(e.is(gmail_error::invalid_url));
    }
}

TEST(GmailUtility, CancellationsBecomeUserCanceled) {
    using platform::oauth_error;
    using platform::oauth_error_code;
    // Whether the user or the program stopped the flow, the application sees a single error for
    // it.
    for (auto code : {oauth_error_code::user_canceled_authorization_flow,
                      oauth_error_code::program_canceled_authorization_flow}) {
        try {
            // sign_in_error() hands back an exception pointer, so it has to be rethrown before its
            // type and code can be looked at.
            std::rethrow_exception(VKOGmailUtility::sign_in_error(oauth_error(code, "cancelled")));
        } catch (const VKOError& e) {
            EXPECT_TRUE(e.is(gmail_error::user_canceled));
        }
    }
}

// Any other failure is told in words of what happened and what to do, never
// by a type name nor in the server's text.
TEST(GmailUtility, OtherSignInFailuresAreToldInWords) {
    using platform::oauth_error;
    using platform::oauth_error_code;
    // The words are fragments that must occur in the description, not the whole text. The first
    // two codes share one sentence, since the user can do the same about both.
    const struct {
        oauth_error_code code;
        const char* words;
    } cases[] = {
        {oauth_error_code::token_error, "Google did not accept the sign-in."},
        {oauth_error_code::authorization_error, "Google did not accept the sign-in."},
        {oauth_error_code::network_error, "could not reach Google"},
        {oauth_error_code::server_error, "Google could not finish the sign-in just now."},
        {oauth_error_code::browser_open_error, "could not open a web browser"},
        {oauth_error_code::json_deserialization_error, "could not be used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::to_string(c.code));
        try {
            // The message given in imitates a server's answer. It is the source of two of the
            // fragments that the loop below forbids in the description.
            std::rethrow_exception(VKOGmailUtility::sign_in_error(oauth_error(
                c.code, "the token endpoint refused the grant: Malformed auth code 4/0AQ")));
            ADD_FAILURE() << "nothing thrown";
        } catch (const VKOError& e) {
            const auto& text = e.localized_description();
            EXPECT_NE(text.find(c.words), std::string::npos) << text;
            // Each text has to tell the user to try again, whichever code led to it.
            EXPECT_NE(text.find("again"), std::string::npos) << text;
            for (const char* foreign : {"oauth_error", "platform::", "4/0AQ", "Malformed"})
                EXPECT_EQ(text.find(foreign), std::string::npos) << text;
        }
    }
}

namespace {

// Builds a batch result made only of failures, with keys q0, q1 and so on in the order of the
// codes. An empty optional gives an error without a code, which is not the same as code 0.
std::shared_ptr<platform::batch_result> failures(std::vector<std::optional<long>> codes) {
    auto result = std::make_shared<platform::batch_result>();
    int n = 0;
    for (auto code : codes) {
        platform::rest_error error;
        error.code = code;
        // The number is read here and stepped in the emplace below, so key and message carry the
        // same one: q0 goes with "part 0".
        error.message = "part " + std::to_string(n);
        result->failures.emplace("q" + std::to_string(n++), error);
    }
    return result;
}

}  // namespace

// The second argument is a code to ignore, and the third tells whether errors with that code are
// kept all the same.
TEST(GmailUtility, CollectBatchErrors) {
    platform::batch_result clean;
    clean.successes.emplace("q", std::make_shared<platform::rest_object>("k", nullptr));
    // A batch without failures gives no list at all. That differs from the case below, where
    // failures exist but are all ignored and the list is present and empty. Callers can tell the
    // two apart.
    EXPECT_FALSE(VKOGmailUtility::collect_batch_errors(clean, 0, true));
    EXPECT_TRUE(VKOGmailUtility::collect_all_batch_errors(
                    {std::make_shared<platform::batch_result>(clean)}, 0, true)
                    .empty());

    auto ignored = failures({-3001, -3001, -3001});
    auto dropped = VKOGmailUtility::collect_batch_errors(*ignored, -3001, false);
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(dropped->empty());
    EXPECT_EQ(VKOGmailUtility::collect_batch_errors(*ignored, -3001, true)->size(), 3u);

    // An error without a code does not match the ignored one, so it stays: of three failures only
    // -3001 goes and two are left.
    auto mixed = failures({std::nullopt, -3001, 404});
    EXPECT_EQ(VKOGmailUtility::collect_batch_errors(*mixed, -3001, false)->size(), 2u);

    // The lists are joined in the order of the batches. The first batch fills places 0 and 1, so
    // place 2 holds the first error of the second batch.
    auto all = VKOGmailUtility::collect_all_batch_errors(
        {failures({500, 501}), failures({1, 2, 3})}, 0, true);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].code, 500);
    EXPECT_EQ(all[2].code, 1);

    auto errors = VKOGmailUtility::batch_errors(*failures({404, 429}));
    ASSERT_EQ(errors.size(), 2u);
    // Each failure becomes an exception of its own, and a handler for std::exception has to be
    // able to catch it.
    for (const auto& e : errors) EXPECT_THROW(std::rethrow_exception(e), std::exception);
}

TEST(GmailUtility, BatchSuccessesConcatenateInOrder) {
    auto a = std::make_shared<platform::batch_result>();
    a->successes.emplace("1", std::make_shared<platform::rest_object>("k", 1));
    auto b = std::make_shared<platform::batch_result>();
    b->successes.emplace("1", std::make_shared<platform::rest_object>("k", 2));
    b->successes.emplace("2", std::make_shared<platform::rest_object>("k", 3));
    // The null batch in the middle is skipped. Key "1" occurs in both of the others and neither
    // value replaces the other, so three objects come back: 1, 2 and 3.
    auto all = VKOGmailUtility::batch_successes({a, nullptr, b});
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]->json(), 1);
    EXPECT_EQ(all[2]->json(), 3);
}

TEST(GmailUtility, DefaultsAskForTheSixScopesInOrderAndKeepNoSecret) {
    // The final 1 overwrites a value that is already set. The environment belongs to the whole
    // process, so the test sets or clears each variable it relies on.
    setenv("KOVA_GOOGLE_AUTHORIZE_URL", "http://127.0.0.1:9/auth", 1);
    unsetenv("KOVA_GOOGLE_TOKEN_URL");  // another case may have set it
    unsetenv("KOVA_OAUTH_CLIENT_ID");
    unsetenv("KOVA_OAUTH_CLIENT_SECRET");
    VKOGmailUtility::apply_gmail_defaults();
    // A missing variable gives an empty string for the id and the secret, but the token endpoint
    // falls back to Google's address.
    EXPECT_EQ(VKOGmailUtility::oauth_client_id, "");
    EXPECT_EQ(VKOGmailUtility::oauth_client_secret, "");
    EXPECT_EQ(VKOGmailUtility::oauth_service.authorization_endpoint, "http://127.0.0.1:9/auth");
    EXPECT_EQ(VKOGmailUtility::oauth_service.token_endpoint, "https://oauth2.googleapis.com/token");

    // The second call has to pick up the new id, which shows that the first call's values are not
    // kept.
    setenv("KOVA_OAUTH_CLIENT_ID", "1-a.apps.googleusercontent.com", 1);
    VKOGmailUtility::apply_gmail_defaults();
    auto url = VKOGmailUtility::make_authorization_request(std::nullopt).authorization_url();
    // The redirect parser splits any URL with a query, so it serves here to read back the decoded
    // parameters of the outgoing address.
    auto parsed = platform::parse_redirect_address(url);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(
        *parsed->parameter("scope"),
        "openid profile https://mail.google.com/ "
        "https://www.googleapis.com/auth/gmail.settings.basic https://www.google.com/m8/feeds "
        "https://www.googleapis.com/auth/calendar");
    EXPECT_EQ(*parsed->parameter("redirect_uri"), "com.googleusercontent.apps.1-a:/oauthredirect");
}

// Without the list settings a configured sign-up never sends.
TEST(GmailUtility, DefaultsStoreTheNewsletterList) {
    setenv("KOVA_NEWSLETTER_LIST_ID", "0a1b2c3d4e", 1);
    VKOGmailUtility::apply_gmail_defaults();
    // Copied out of the shared settings, so the checks do not depend on the later call that clears
    // the list.
    auto list = VKOLocalInfo::shared().my_mail_chimp_list;
    ASSERT_TRUE(list);
    EXPECT_EQ(list->name, "0a1b2c3d4e");
    EXPECT_FALSE(list->double_optin);
    EXPECT_TRUE(list->send_welcome);
    EXPECT_TRUE(list->update_existing);
    EXPECT_TRUE(list->groups.empty());

    // Applying the defaults without the variable has to remove the stored list, not leave the
    // earlier one. It also leaves the shared settings without a list for later tests.
    unsetenv("KOVA_NEWSLETTER_LIST_ID");
    VKOGmailUtility::apply_gmail_defaults();
    EXPECT_FALSE(VKOLocalInfo::shared().my_mail_chimp_list);
}

namespace {

// The smallest owner of a running flow. The member is public so that the test can put a session in
// directly and see when the code under test takes it out.
class flow_holder : public GmailAuthFlowProtocol {
  public:
    std::shared_ptr<platform::oauth_flow_session> my_gmail_oauth_flow() const override {
        return flow;
    }
    void set_my_gmail_oauth_flow(std::shared_ptr<platform::oauth_flow_session> f) override {
        flow = std::move(f);
    }
    std::shared_ptr<platform::oauth_flow_session> flow;
};

}  // namespace

TEST(GmailAuthFlow, UrlHandlerResumesOnlyTheRunningFlowsRedirect) {
    VKOGmailUtility::oauth_client_id = "1-a.apps.googleusercontent.com";
    VKOGmailUtility::oauth_service = {"https://auth.test/auth", "https://auth.test/token"};
    std::vector<platform::oauth_error> outcomes;
    platform::http_session http;
    flow_holder holder;
    // With no flow running, the handler must decline the address and leave it to others.
    EXPECT_FALSE(resume_gmail_oauth_flow(holder, "file:///tmp/a.eml"));
    // The last argument receives the address to open and does nothing with it, so no browser
    // starts. The callback reads the error without a check, which holds because this test never
    // completes a sign-in.
    holder.flow = platform::present_authorization_request(
        VKOGmailUtility::make_authorization_request(std::nullopt),
        [&](auto, auto error) { outcomes.push_back(*error); }, http, [](const std::string&) {});
    const auto state = holder.flow->request().state;  // the flow goes when it is resumed
    const auto redirect = VKOGmailUtility::redirect_address();

    EXPECT_FALSE(resume_gmail_oauth_flow(holder, "file:///tmp/a.eml"));
    // A wrong state and a missing one are both refused, even though the address is the right one.
    // Neither may end the running flow or call back, which the two checks below confirm.
    EXPECT_FALSE(resume_gmail_oauth_flow(holder, redirect + "?state=other&error=access_denied"));
    EXPECT_FALSE(resume_gmail_oauth_flow(holder, redirect + "?error=access_denied"));
    ASSERT_TRUE(holder.flow);
    EXPECT_TRUE(outcomes.empty());

    // The matching state ends the flow: the holder is emptied and the callback has run by the time
    // the call returns.
    EXPECT_TRUE(
        resume_gmail_oauth_flow(holder, redirect + "?state=" + state + "&error=access_denied"));
    EXPECT_FALSE(holder.flow);
    ASSERT_EQ(outcomes.size(), 1u);
    // The server's access_denied is reported as -3, the number of
    // user_canceled_authorization_flow, so a refusal on the consent page counts as a cancellation.
    EXPECT_EQ(outcomes[0].numeric_code(), -3);
    EXPECT_EQ(outcomes[0].protocol_error(), "access_denied");
    // The state was right a moment ago, but its flow is gone, so a second redirect cannot complete
    // it.
    EXPECT_FALSE(resume_gmail_oauth_flow(holder, redirect + "?state=" + state + "&code=x"));
}
