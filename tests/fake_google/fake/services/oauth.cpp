// OAuth 2.0 for installed applications: authorize (approves at once and
// redirects with the code and the caller's state), token (code exchange with
// the PKCE verifier, refresh), revoke, and the user-info document.
#include <algorithm>

#include "tests/fake_google/fake/services/routes.h"
#include "tests/fake_google/fake/util.h"

namespace fake_google {

namespace {

// Ten minutes, or 600000 ms; authorize adds it to the clock's current time to get the code's
// expiry.
constexpr std::int64_t k_code_lifetime_ms = 10 * 60 * 1000;

fake_response oauth_error(int status, const std::string& error, const std::string& description) {
    return fake_response::json({{"error", error}, {"error_description", description}}, status);
}

// Appends the parameters to the caller's URI, keeping a query it already has: "/cb" becomes
// "/cb?code=abc", while "/cb?x=1" becomes "/cb?x=1&code=abc". Values are percent-encoded, keys are
// written as given and so must be plain names.
fake_response redirect(const std::string& uri,
                       const std::vector<std::pair<std::string, std::string>>& params) {
    std::string location = uri;
    char sep = uri.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [key, value] : params) {
        location += sep + key + "=" + url_encode(value);
        sep = '&';
    }
    fake_response r = fake_response::empty(302);
    r.headers.emplace_back("Location", location);
    return r;
}

// JWT segments and PKCE challenges are base64url without padding, while base64url_encode pads, so
// the '=' signs are stripped here.
std::string unpadded_base64url(std::string_view bytes) {
    auto text = base64url_encode(bytes);
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return text;
}

// An OpenID Connect id_token naming the user. It is not signed: nothing on
// loopback could check a signature against Google's keys anyway.
std::string id_token(const route_context& ctx, const std::string& account,
                     const std::string& client_id) {
    const auto& info = ctx.state.info(account);
    // The iat and exp claims count seconds, while the clock and the token lifetime are in
    // milliseconds.
    auto now = ctx.state.clock.now_ms() / 1000;
    nlohmann::json header = {{"alg", "none"}, {"typ", "JWT"}};
    nlohmann::json claims = {{"iss", "https://accounts.google.com"},
                             {"aud", client_id},
                             {"azp", client_id},
                             {"sub", info.user_id},
                             {"email", account},
                             {"email_verified", true},
                             {"iat", now},
                             {"exp", now + ctx.state.oauth.token_lifetime_ms / 1000}};
    // The trailing dot ends the second segment and leaves the third, the signature, empty, so the
    // token still has the three-part JWT shape.
    return unpadded_base64url(header.dump()) + "." + unpadded_base64url(claims.dump()) + ".";
}

// Returns the first match. A missing key and an empty value look the same to the caller.
std::string form_value(const std::vector<std::pair<std::string, std::string>>& form,
                       const char* key) {
    for (const auto& [k, v] : form) {
        if (k == key) return v;
    }
    return {};
}

// The client id from the form or from HTTP Basic authentication.
std::string client_id_of(const fake_request& req,
                         const std::vector<std::pair<std::string, std::string>>& form) {
    auto id = form_value(form, "client_id");
    if (!id.empty()) return id;
    auto auth = req.header("Authorization").value_or("");
    // The scheme name is matched in any case; "basic " is six characters, so the credentials start
    // at offset 6.
    if (to_lower(auth.substr(0, 6)) != "basic ") return {};
    try {
        auto decoded = base64url_decode(trim(auth.substr(6)));
        // The part before the colon is the client id, so "my-id:secret" gives "my-id"; without a
        // colon the whole text is taken. The secret is not compared with anything.
        return url_decode(decoded.substr(0, decoded.find(':')));
    } catch (const std::exception&) {
        // Undecodable credentials count as no client id. Codes made by authorize always carry a
        // nonempty id, so the exchange then ends in invalid_client.
        return {};
    }
}

// Signs a user in without showing a page. Until client_id and redirect_uri are known to be
// present, an error can only be shown as plain text; after that each failure goes back to the
// client through the redirect.
fake_response authorize(route_context& ctx) {
    const auto& req = ctx.request;
    auto client_id = req.param("client_id").value_or("");
    auto redirect_uri = req.param("redirect_uri").value_or("");
    if (client_id.empty() || redirect_uri.empty()) {
        fake_response r;
        r.status = 400;
        r.content_type = "text/plain; charset=utf-8";
        r.body = "Error 400: invalid_request (client_id and redirect_uri are required)";
        return r;
    }
    std::vector<std::pair<std::string, std::string>> params;
    auto state = req.param("state");
    // Echoes the state on failure too, so that the client can match the error to its request. It
    // is called only before the code is added, so the redirect carries an error or a code, never
    // both.
    auto fail = [&](const std::string& error) {
        params.emplace_back("error", error);
        if (state) params.emplace_back("state", *state);
        return redirect(redirect_uri, params);
    };
    if (req.param("response_type").value_or("") != "code") return fail("unsupported_response_type");
    auto method = req.param("code_challenge_method").value_or("");
    auto challenge = req.param("code_challenge").value_or("");
    // RFC 7636 makes "plain" the default method when a challenge comes without one.
    if (!challenge.empty() && method.empty()) method = "plain";
    if (!method.empty() && method != "S256" && method != "plain") return fail("invalid_request");
    // From here on method and challenge are both empty or both set. The token handler relies on
    // this, as it looks at the method alone to decide whether a verifier is needed.
    if (!method.empty() && challenge.empty()) return fail("invalid_request");

    std::string account;
    auto hint = req.param("login_hint").value_or("");
    // Order of choice: the login hint, then next_sign_in, then the first account added. A hint
    // that matches no account falls through to the next choice and is not an error. The name is
    // lower-cased to match the form in which accounts are stored.
    if (ctx.state.find_account(hint))
        account = to_lower(hint);
    else if (ctx.state.find_account(ctx.state.next_sign_in))
        account = to_lower(ctx.state.next_sign_in);
    else if (!ctx.state.account_order().empty())
        account = ctx.state.account_order().front();
    // Reached when the fake has no accounts at all.
    if (account.empty()) return fail("access_denied");

    auto scope = req.param("scope").value_or("");
    // The code remembers the client, redirect URI and challenge, because the token request must
    // present matching values when it redeems the code.
    auto code = ctx.state.oauth.add_code({account, client_id, redirect_uri, challenge, method,
                                          scope, ctx.state.clock.now_ms() + k_code_lifetime_ms});
    params.emplace_back("code", code);
    params.emplace_back("scope", scope);
    if (state) params.emplace_back("state", *state);
    return redirect(redirect_uri, params);
}

// Common end of both grants. The refresh token is always passed in, because issue_access records
// it with the new access token; with_refresh decides only whether the client sees it in the
// answer.
fake_response token_answer(route_context& ctx, const std::string& account,
                           const std::string& client_id, const std::string& refresh_token,
                           const std::string& scope, bool with_refresh) {
    auto& oauth = ctx.state.oauth;
    auto access = oauth.issue_access(account, refresh_token, scope, ctx.state.clock.now_ms());
    nlohmann::json out = {{"access_token", access},
                          {"expires_in", oauth.token_lifetime_ms / 1000},
                          {"scope", scope},
                          {"token_type", "Bearer"},
                          {"id_token", id_token(ctx, account, client_id)}};
    if (with_refresh) out["refresh_token"] = refresh_token;
    return fake_response::json(out);
}

fake_response token(route_context& ctx) {
    auto form = parse_form(ctx.request.body);
    auto grant_type = form_value(form, "grant_type");
    auto client_id = client_id_of(ctx.request, form);
    auto& oauth = ctx.state.oauth;
    if (grant_type == "authorization_code") {
        // The current time is passed in so that the store can judge the code's expiry by the fake
        // clock and not by real time.
        auto grant = oauth.take_code(form_value(form, "code"), ctx.state.clock.now_ms());
        if (!grant) return oauth_error(400, "invalid_grant", "Malformed auth code.");
        if (grant->client_id != client_id)
            return oauth_error(401, "invalid_client", "Unauthorized");
        // The comparison is exact, so a URI that differs only by a trailing slash is refused.
        if (grant->redirect_uri != form_value(form, "redirect_uri"))
            return oauth_error(400, "redirect_uri_mismatch", "Bad Request");
        if (!grant->challenge_method.empty()) {
            auto verifier = form_value(form, "code_verifier");
            if (verifier.empty())
                return oauth_error(400, "invalid_grant", "Missing code verifier.");
            // For S256 the challenge is the base64url form of the raw 32-byte digest, 43
            // characters without padding; hashing to hex or leaving the '=' in place would never
            // match. For plain the verifier is the challenge itself.
            auto derived =
                grant->challenge_method == "S256" ? unpadded_base64url(sha256(verifier)) : verifier;
            if (derived != grant->challenge)
                return oauth_error(400, "invalid_grant", "Invalid code verifier.");
        }
        // The refresh token gets the account and scope of the code, so later refreshes need no new
        // sign-in.
        auto refresh = oauth.issue_refresh({grant->account, client_id, grant->scope, false});
        return token_answer(ctx, grant->account, client_id, refresh, grant->scope, true);
    }
    if (grant_type == "refresh_token") {
        auto refresh_token = form_value(form, "refresh_token");
        const auto* grant = oauth.refresh(refresh_token);
        if (!grant || grant->revoked)
            return oauth_error(400, "invalid_grant", "Token has been expired or revoked.");
        if (grant->client_id != client_id)
            return oauth_error(401, "invalid_client", "Unauthorized");
        // Copied out because grant points into the store, which token_answer is about to change by
        // issuing an access token.
        auto account = grant->account;
        auto scope = grant->scope;
        // The client keeps its refresh token, so the answer doesn't repeat it.
        return token_answer(ctx, account, client_id, refresh_token, scope, false);
    }
    return oauth_error(400, "unsupported_grant_type", "Invalid grant_type: " + grant_type);
}

fake_response revoke(route_context& ctx) {
    // The token may come in the query or in the form body; the query wins.
    auto token = ctx.request.param("token").value_or("");
    if (token.empty()) token = form_value(parse_form(ctx.request.body), "token");
    if (!ctx.state.oauth.revoke(token))
        return oauth_error(400, "invalid_token", "Token expired or revoked");
    return fake_response::json(nlohmann::json::object());
}

// Needs the bearer route, since it reads the signed-in account from ctx.account.
fake_response userinfo(route_context& ctx) {
    const auto& email = ctx.account->email();
    const auto& info = ctx.state.info(email);
    nlohmann::json out = {{"id", info.user_id},
                          {"email", email},
                          {"verified_email", true},
                          {"name", ctx.account->name()},
                          {"given_name", info.given_name},
                          {"family_name", info.family_name},
                          {"locale", "en"}};
    // The link is sent only for accounts that have image bytes, and picture_base_url, when set,
    // replaces the fake's own address in it.
    if (!info.picture.empty())
        out["picture"] =
            (ctx.state.picture_base_url.empty() ? ctx.state.base_url : ctx.state.picture_base_url) +
            "/userphoto/" + info.user_id + ".png";
    return fake_response::json(out);
}

}  // namespace

// Each endpoint is reachable under two paths with one handler. The sign-in, token and revoke
// routes take no bearer token, as a client calls them before it has one or to give one up.
void register_oauth_routes(router& r) {
    r.add("GET", "/o/oauth2/v2/auth", route_auth::none, authorize);
    r.add("GET", "/o/oauth2/auth", route_auth::none, authorize);
    r.add("POST", "/token", route_auth::none, token);
    r.add("POST", "/o/oauth2/token", route_auth::none, token);
    r.add("POST", "/revoke", route_auth::none, revoke);
    r.add("POST", "/o/oauth2/revoke", route_auth::none, revoke);
    r.add("GET", "/oauth2/v1/userinfo", route_auth::bearer, userinfo);
    r.add("GET", "/oauth2/v2/userinfo", route_auth::bearer, userinfo);
}

}  // namespace fake_google
