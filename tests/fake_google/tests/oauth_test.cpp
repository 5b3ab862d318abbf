/*
 * Drives the sign-in flow of the fake over HTTP: an authorize step yields a code, the code and its
 * verifier are exchanged for tokens, and the tokens are tried on Gmail and user info calls. The
 * helpers of the test class build these requests, and the tests then change one element at a time
 * to see it refused. A code works for one exchange attempt, so a test that needs a second attempt
 * authorizes again. Expiry is driven through the server, by ending a token or moving its clock, so
 * no test has to wait.
 */
#include <gtest/gtest.h>

#include "platform/google/oauth_request.h"
#include "tests/fake_google/fake/util.h"
#include "tests/fake_google/tests/fake_fixture.h"

namespace fake_google_test {
namespace {

using fake_google::url_encode;

class oauth_test : public fake_fixture {
  protected:
    // Built from the server's own address, so the redirect comes back to the same fake. The
    // authorize step and the exchange must name the same address, and both take it from here.
    std::string redirect_uri() { return server.base_url() + "/callback"; }

    // The S256 challenge of PKCE: the SHA-256 of the verifier in base64url without padding. The 32
    // bytes of the hash give 43 characters once the "=" is gone.
    std::string challenge_of(const std::string& verifier) {
        auto c = fake_google::base64url_encode(fake_google::sha256(verifier));
        c.erase(std::remove(c.begin(), c.end(), '='), c.end());
        return c;
    }

    // Runs the authorize step; returns the query of the redirect target.
    std::map<std::string, std::string> authorize(const std::string& state,
                                                 const std::string& verifier,
                                                 const std::string& hint = {}) {
        std::string path =
            "/o/oauth2/v2/auth?client_id=kova-test&response_type=code&scope=" +
            url_encode("openid profile https://mail.google.com/") +
            "&redirect_uri=" + url_encode(redirect_uri()) + "&state=" + url_encode(state) +
            "&code_challenge=" + challenge_of(verifier) + "&code_challenge_method=S256";
        // Without a hint the parameter is left out entirely, and the fake picks the account
        // itself.
        if (!hint.empty()) path += "&login_hint=" + url_encode(hint);
        auto response = send("GET", path);
        // The session follows the redirect to the loopback redirect address.
        EXPECT_EQ(response.effective_url.rfind(redirect_uri() + "?", 0), 0u)
            << response.effective_url;
        std::map<std::string, std::string> out;
        auto q = response.effective_url.find('?');
        for (auto& [k, v] : fake_google::parse_form(response.effective_url.substr(q + 1)))
            out[k] = v;
        return out;
    }

    // Sends no bearer token: the form alone, with its code or refresh token, has to prove the
    // right to a grant.
    platform::http_response token(const std::string& form) {
        return send("POST", "/token", form,
                    {{"Content-Type", "application/x-www-form-urlencoded"}});
    }

    std::string exchange_form(const std::string& code, const std::string& verifier) {
        return "grant_type=authorization_code&client_id=kova-test&code=" + url_encode(code) +
               "&redirect_uri=" + url_encode(redirect_uri()) +
               "&code_verifier=" + url_encode(verifier);
    }

    // Uses the profile call as a probe for an access token: 200 if it is accepted, 401 if it is
    // not.
    int profile_status(const std::string& access) {
        return static_cast<int>(
            send("GET", "/gmail/v1/users/me/profile", {}, {{"Authorization", "Bearer " + access}})
                .status);
    }
};

TEST_F(oauth_test, full_round_of_authorize_exchange_refresh_and_revoke) {
    const std::string verifier = "verifier-0123456789-0123456789-0123456789-abcdef";
    // The state holds "&", "=", a space and "/", which would break the query if any step failed to
    // encode or decode it.
    auto first = authorize("st&te=1 /x", verifier);
    EXPECT_EQ(first["state"], "st&te=1 /x");
    ASSERT_FALSE(first["code"].empty());

    auto wrong = token(exchange_form(first["code"], verifier + "x"));
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(nlohmann::json::parse(wrong.body)["error"], "invalid_grant");
    // The code is spent by the failed attempt: a stolen code cannot be retried.
    EXPECT_EQ(token(exchange_form(first["code"], verifier)).status, 400);

    // The failed attempt used up the first code, so the successful exchange needs a new one.
    auto second = authorize("again", verifier);
    auto granted = token(exchange_form(second["code"], verifier));
    ASSERT_EQ(granted.status, 200) << granted.body;
    auto grant = nlohmann::json::parse(granted.body);
    EXPECT_EQ(grant["token_type"], "Bearer");
    EXPECT_GT(grant["expires_in"].get<int>(), 0);
    const std::string access = grant["access_token"];
    const std::string refresh = grant["refresh_token"];
    EXPECT_EQ(profile_status(access), 200);

    auto refreshed =
        token("grant_type=refresh_token&client_id=kova-test&refresh_token=" + url_encode(refresh));
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    const std::string access2 = nlohmann::json::parse(refreshed.body)["access_token"];
    EXPECT_NE(access2, access);
    EXPECT_EQ(profile_status(access2), 200);

    // Only the refresh token is sent, yet both access tokens that came from its grant must stop
    // working, and it must give no new ones.
    auto revoked = send("POST", "/revoke", "token=" + url_encode(refresh),
                        {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(revoked.status, 200);
    EXPECT_EQ(profile_status(access), 401);
    EXPECT_EQ(profile_status(access2), 401);
    EXPECT_EQ(
        token("grant_type=refresh_token&client_id=kova-test&refresh_token=" + url_encode(refresh))
            .status,
        400);
}

// The OAuth client's own authorization request works against the fake.
TEST_F(oauth_test, request_built_by_the_oauth_client) {
    platform::oauth_client_registration client{
        {server.base_url() + "/o/oauth2/v2/auth", server.base_url() + "/token"}, "kova-test", ""};
    auto request =
        platform::make_oauth_authorization_request(client, {"openid", "profile"}, redirect_uri(),
                                                   "code", {{"login_hint", "carol@example.net"}});
    // The client builds a full URL, while the helper takes a path on the server, so the base
    // address is cut off.
    auto landed = send("GET", request.authorization_url().substr(server.base_url().size()));
    std::map<std::string, std::string> query;
    for (auto& [k, v] :
         fake_google::parse_form(landed.effective_url.substr(landed.effective_url.find('?') + 1)))
        query[k] = v;
    EXPECT_EQ(query["state"], request.state);
    EXPECT_EQ(query["scope"], "openid profile");
    // The exchange uses the verifier that the client kept, so it succeeds only if the challenge in
    // its URL was made from that verifier.
    auto granted = token(exchange_form(query["code"], request.code_verifier));
    ASSERT_EQ(granted.status, 200) << granted.body;
    auto info = send(
        "GET", "/oauth2/v1/userinfo", {},
        {{"Authorization",
          "Bearer " + nlohmann::json::parse(granted.body)["access_token"].get<std::string>()}});
    // Shows that the extra login_hint parameter made it into the URL and chose the account.
    EXPECT_EQ(nlohmann::json::parse(info.body)["email"], "carol@example.net");
}

TEST_F(oauth_test, exchange_is_bound_to_client_and_redirect_address) {
    const std::string verifier = "another-verifier-with-enough-length-0123456789";
    auto other_client = authorize("s", verifier);
    auto form = exchange_form(other_client["code"], verifier);
    // Nine is the length of "kova-test". The client id stands before the code in the form, so the
    // first match is the right one.
    form.replace(form.find("kova-test"), 9, "intruder");
    EXPECT_EQ(token(form).status, 401);

    // The first code has been through an exchange, so the second case gets its own. A wrong
    // redirect address then gives 400, where a wrong client gave 401.
    auto other_redirect = authorize("s", verifier);
    auto form2 = "grant_type=authorization_code&client_id=kova-test&code=" +
                 url_encode(other_redirect["code"]) +
                 "&redirect_uri=" + url_encode("http://127.0.0.1:1/elsewhere") +
                 "&code_verifier=" + verifier;
    EXPECT_EQ(token(form2).status, 400);
}

TEST_F(oauth_test, login_hint_picks_the_account_and_user_info_describes_it) {
    const std::string verifier = "hint-verifier-0123456789-0123456789-0123456789";
    auto code = authorize("s", verifier, "carol@example.net")["code"];
    auto grant = nlohmann::json::parse(token(exchange_form(code, verifier)).body);
    auto info = send("GET", "/oauth2/v1/userinfo", {},
                     {{"Authorization", "Bearer " + grant["access_token"].get<std::string>()}});
    ASSERT_EQ(info.status, 200);
    auto doc = nlohmann::json::parse(info.body);
    EXPECT_EQ(doc["email"], "carol@example.net");
    EXPECT_EQ(doc["name"], "Carol Reyes");
    EXPECT_EQ(doc["id"].get<std::string>().size(), 21u);

    // The id_token names the same user.
    auto parts = grant["id_token"].get<std::string>();
    // The token is three parts joined by dots, and the claims are the middle one. In "aa.bbb.c"
    // the dots are at 2 and 6, so the part starts at 3 and is 6 - 2 - 1 = 3 long. The signature is
    // not checked here.
    auto claims = nlohmann::json::parse(fake_google::base64url_decode(
        parts.substr(parts.find('.') + 1, parts.rfind('.') - parts.find('.') - 1)));
    EXPECT_EQ(claims["email"], "carol@example.net");
    EXPECT_EQ(claims["sub"], doc["id"]);
}

// Covers a missing header, an unknown token and one that worked until it was expired. All give
// 401, and the last also checks the error body and the header that asks for credentials.
TEST_F(oauth_test, bearer_tokens_are_checked_on_every_call) {
    EXPECT_EQ(send("GET", "/gmail/v1/users/me/profile").status, 401);
    EXPECT_EQ(
        send("GET", "/gmail/v1/users/me/labels", {}, {{"Authorization", "Bearer nonsense"}}).status,
        401);
    auto token = server.issue_token("ann@example.com");
    EXPECT_EQ(profile_status(token), 200);
    server.expire_tokens(token);
    EXPECT_EQ(profile_status(token), 401);
    auto response =
        send("GET", "/gmail/v1/users/me/profile", {}, {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(nlohmann::json::parse(response.body)["error"]["status"], "UNAUTHENTICATED");
    EXPECT_TRUE(response.header("WWW-Authenticate").has_value());
}

TEST_F(oauth_test, tokens_expire_with_the_fake_clock) {
    // The clock is set before the token is issued, because its lifetime counts from the time of
    // issue.
    server.clock().set_ms(1'700'000'000'000);
    auto token = server.issue_token("ann@example.com");
    // A token lives 3600 seconds: it is good after 3599, and one second more, exactly at the
    // limit, already refuses it.
    server.clock().advance_ms(3'599'000);
    EXPECT_EQ(profile_status(token), 200);
    server.clock().advance_ms(1'000);
    EXPECT_EQ(profile_status(token), 401);
}

// The token is Ann's in both calls. Her own address works in place of "me", while a valid token
// for another user's mailbox gives 403 and not 401.
TEST_F(oauth_test, another_users_mailbox_is_refused) {
    EXPECT_EQ(call("GET", "/gmail/v1/users/carol@example.net/profile").status, 403);
    EXPECT_EQ(call("GET", "/gmail/v1/users/ann@example.com/profile").status, 200);
}

}  // namespace
}  // namespace fake_google_test
