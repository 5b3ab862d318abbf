/*
 * Exchanges grants for tokens and keeps a signed-in session supplied with a usable access token.
 * request_tokens posts a form to the token endpoint and passes the answer to read_token_answer or
 * the failure to token_request_error. oauth_session::authorize adds the token to a request at once
 * when it can; otherwise it queues the request and starts a refresh, and refresh_finished stores
 * the result and answers the whole queue. The mutex guards the tokens, the queue and the refusal,
 * and is released before callbacks run.
 */
#include "platform/google/oauth_session.h"

#include "platform/google/oauth_pkce.h"
#include "platform/net/http_session.h"
#include "platform/net/json_reader.h"
#include "platform/net/url.h"

#include <strings.h>

#include <algorithm>

namespace platform {

namespace {

std::string text_member(const nlohmann::json& object, const char* name) {
    auto found = object.find(name);
    // A missing member and one of another type both read as empty, so callers need a single test.
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

// The claims of an ID token received straight from the token endpoint over
// TLS, which OpenID Connect lets a client trust without checking the
// signature.
nlohmann::json id_token_claims(const std::string& token) {
    auto first = token.find('.');
    // The guard on first matters, since npos + 1 would wrap to 0. For "aaa.bbb.ccc" the dots are
    // at 3 and 7, so the part taken is 3 characters from position 4, "bbb".
    auto second = first == std::string::npos ? first : token.find('.', first + 1);
    // Null stands for unreadable claims. An absent ID token arrives here as an empty string and
    // ends the same way, and claims_trusted rejects it as not an object.
    if (second == std::string::npos) return nullptr;
    try {
        return read_json(
            base64url_decode(std::string_view(token).substr(first + 1, second - first - 1)));
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Whether the claims were issued for this client, by its provider, and are
// still current.
bool claims_trusted(const nlohmann::json& claims, const oauth_client_registration& client,
                    std::chrono::system_clock::time_point now) {
    if (!claims.is_object()) return false;
    auto issuer = text_member(claims, "iss");
    if (std::find(client.issuers.begin(), client.issuers.end(), issuer) == client.issuers.end())
        return false;
    auto audience = claims.find("aud");
    if (audience == claims.end()) return false;
    // The audience may be one string or an array; in an array one entry equal to the client id is
    // enough.
    bool ours = audience->is_string() && audience->get<std::string>() == client.client_id;
    if (audience->is_array())
        ours = std::any_of(audience->begin(), audience->end(), [&](const auto& one) {
            return one.is_string() && one.template get<std::string>() == client.client_id;
        });
    // Without the empty test, a client with no id would match a token whose audience is an empty
    // string.
    if (!ours || client.client_id.empty()) return false;
    auto expiry = claims.find("exp");
    if (expiry == claims.end() || !expiry->is_number()) return false;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    // The comparison is strict: a token with exp 1000 is already refused when the clock reads 1000
    // seconds.
    return expiry->get<double>() > static_cast<double>(seconds.count());
}

bool truthy(const nlohmann::json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end()) return false;
    // The flag is accepted as a JSON boolean or as the string "true"; a number, another string or
    // a missing member counts as false.
    if (found->is_boolean()) return found->get<bool>();
    return found->is_string() && found->get<std::string>() == "true";
}

}  // namespace

google::AuthorizationState read_token_answer(std::string_view body,
                                             std::chrono::system_clock::time_point now,
                                             const oauth_client_registration& client,
                                             const google::AuthorizationState& previous) {
    nlohmann::json answer;
    try {
        answer = read_json(body);
    } catch (const json_error& e) {
        throw oauth_error(oauth_error_code::json_deserialization_error, e.what());
    }
    if (!answer.is_object() || text_member(answer, "access_token").empty())
        throw oauth_error(oauth_error_code::token_response_construction_error,
                          "the token answer has no access token");
    // Starting from the previous state keeps what the answer leaves out, notably the refresh token
    // when a refresh does not return a new one.
    google::AuthorizationState state = previous;
    state.access_token = text_member(answer, "access_token");
    // The old expiry belongs to the old token. If the answer gives no numeric expires_in none is
    // set, and access_token_usable_locked then treats the token as not expiring.
    state.access_token_expiration.reset();
    if (auto expires = answer.find("expires_in"); expires != answer.end() && expires->is_number()) {
        // Read as a double first: an integer beyond the range of the clock
        // must not wrap.
        double seconds =
            std::clamp(expires->get<double>(), static_cast<double>(min_token_lifetime.count()),
                       static_cast<double>(max_token_lifetime.count()));
        // Clamping has to come before this cast, because converting a double outside the integer's
        // range is undefined. Any fraction of a second is dropped.
        state.access_token_expiration = now + std::chrono::seconds(static_cast<long long>(seconds));
    }
    if (auto refresh = text_member(answer, "refresh_token"); !refresh.empty())
        state.refresh_token = refresh;
    // Identity fields change only when the claims pass every check; otherwise the tokens are still
    // accepted and the previous user stays. When they pass, a claim missing from them clears its
    // field.
    if (auto claims = id_token_claims(text_member(answer, "id_token"));
        claims_trusted(claims, client, now)) {
        state.user_id = text_member(claims, "sub");
        state.user_email = text_member(claims, "email");
        state.user_email_is_verified = truthy(claims, "email_verified");
    }
    return state;
}

oauth_error token_request_error(const std::optional<http_response>& response,
                                const std::optional<http_error>& error) {
    // Failures other than an HTTP status are sorted out first; a status error may still carry a
    // JSON body that explains it.
    if (error && error->kind() != http_error_kind::status) {
        auto code = error->kind() == http_error_kind::cancelled
                        ? oauth_error_code::program_canceled_authorization_flow
                        : oauth_error_code::network_error;
        return oauth_error(code, error->what());
    }
    if (response) {
        // With exceptions turned off a malformed body yields a discarded value, which is not an
        // object, so it falls through to server_error.
        auto answer = nlohmann::json::parse(response->body, nullptr, false);
        if (answer.is_object()) {
            auto protocol = text_member(answer, "error");
            if (!protocol.empty()) {
                auto description = text_member(answer, "error_description");
                // The protocol code is kept apart from the readable message because
                // grant_refused() compares it with "invalid_grant".
                return oauth_error(oauth_error_code::token_error,
                                   "the token endpoint refused the grant: " +
                                       (description.empty() ? protocol : description),
                                   protocol);
            }
        }
    }
    return oauth_error(oauth_error_code::server_error,
                       error ? error->what() : "the token endpoint failed");
}

void request_tokens(
    http_session& session, const oauth_client_registration& client, url_query_items form,
    google::AuthorizationState previous, wall_clock_fn now,
    std::function<void(std::optional<google::AuthorizationState>, std::optional<oauth_error>)>
        done) {
    form.emplace_back("client_id", client.client_id);
    // A client registered without a secret sends no such field, rather than an empty one.
    if (!client.client_secret.empty()) form.emplace_back("client_secret", client.client_secret);
    http_request request;
    request.method = "POST";
    request.url = client.configuration.token_endpoint;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"Accept", "application/json"}};
    request.body = form_encode(form);
    // The body holds the grant and possibly the client secret, so it must not follow a redirect to
    // another address.
    request.follow_redirects = false;
    // The lambda owns copies of everything it needs, since the answer may come after the caller's
    // arguments are gone.
    session.start(std::move(request), [client, previous = std::move(previous), now = std::move(now),
                                       done = std::move(done)](http_result result) {
        if (!result.ok())
            return done(std::nullopt, token_request_error(result.response, result.error));
        try {
            done(
                read_token_answer(result.response->body,
                                  now ? now() : std::chrono::system_clock::now(), client, previous),
                std::nullopt);
        } catch (const oauth_error& e) {
            done(std::nullopt, e);
        }
    });
}

// An empty clock is replaced here, so access_token_usable_locked can call now_ without testing it.
oauth_session::oauth_session(google::AuthorizationState state, oauth_client_registration client,
                             http_session& session, wall_clock_fn now)
    : state_(std::move(state)),
      client_(std::move(client)),
      http_(session),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

google::AuthorizationState oauth_session::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool oauth_session::access_token_usable_locked() const {
    // The caller must already hold mutex_. An empty token is tested first, which lets
    // credentials_refused discard a token without touching its expiry.
    if (state_.access_token.empty()) return false;
    return !state_.access_token_expiration ||
           *state_.access_token_expiration > now_() + expiry_margin;
}

http_request oauth_session::with_bearer(http_request request, const std::string& token) {
    // Existing Authorization headers are removed in any letter case, so the request leaves with
    // exactly one.
    std::erase_if(request.headers, [](const auto& header) {
        return header.first.size() == 13 && strcasecmp(header.first.c_str(), "Authorization") == 0;
    });
    request.headers.emplace_back("Authorization", "Bearer " + token);
    return request;
}

// The handler is called only when a refresh is first refused; one set after that is not told of
// the earlier refusal.
void oauth_session::on_grant_refused(std::function<void(const oauth_error&)> handler) {
    std::lock_guard lock(mutex_);
    refused_handler_ = std::move(handler);
}

void oauth_session::authorize(http_request request, done_fn done) {
    const auto& roots = client_.configuration.api_roots;
    // A request outside the API roots is passed on without a token, and any Authorization header
    // the caller set is stripped as well.
    if (std::none_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return same_origin(root, request.url); })) {
        std::erase_if(request.headers, [](const auto& header) {
            return strcasecmp(header.first.c_str(), "Authorization") == 0;
        });
        return done(std::move(request), nullptr);
    }
    std::unique_lock lock(mutex_);
    if (access_token_usable_locked()) {
        auto token = state_.access_token;
        // The token is copied under the lock and done runs after it is released, so done may call
        // back into the session without a deadlock.
        lock.unlock();
        return done(with_bearer(std::move(request), token), nullptr);
    }
    // This comes after the token check, so a token that is still valid keeps working after a
    // refusal. Once it is unusable, requests fail with the stored error and no new refresh is
    // sent.
    if (refused_) {
        auto refusal = *refused_;
        lock.unlock();
        return done(std::nullopt, std::make_exception_ptr(refusal));
    }
    if (state_.refresh_token.empty()) {
        lock.unlock();
        return done(std::nullopt,
                    std::make_exception_ptr(oauth_error(oauth_error_code::missing_refresh_token,
                                                        "the session has no refresh token")));
    }
    waiting_.push_back({std::move(request), std::move(done)});
    // One refresh serves all waiting requests: if three arrive together, the first starts it and
    // the other two only join the queue.
    if (refreshing_) return;
    refreshing_ = true;
    auto previous = state_;
    lock.unlock();
    request_tokens(http_, client_,
                   {{"grant_type", "refresh_token"}, {"refresh_token", previous.refresh_token}},
                   previous, now_,
                   [self = shared_from_this()](std::optional<google::AuthorizationState> state,
                                               std::optional<oauth_error> error) {
                       self->refresh_finished(std::move(state), std::move(error));
                   });
}

void oauth_session::refresh_finished(std::optional<google::AuthorizationState> state,
                                     std::optional<oauth_error> error) {
    std::vector<waiter> waiting;
    std::string token;
    std::function<void(const oauth_error&)> handler;
    {
        std::lock_guard lock(mutex_);
        if (state) state_ = std::move(*state);
        // The flag is cleared and the queue taken under one lock. Were they separate, a request
        // could join a queue that no refresh was going to answer.
        refreshing_ = false;
        waiting.swap(waiting_);
        token = state_.access_token;
        // Only a refusal of the grant is remembered. After a network or server failure refused_
        // stays unset, so the next request tries a refresh again.
        if (error && error->grant_refused() && !refused_) {
            refused_ = *error;
            handler = refused_handler_;
        }
    }
    // The handler runs before the waiting requests fail, so the application learns of the lost
    // sign-in first.
    if (handler) handler(*error);
    for (auto& w : waiting) {
        if (error)
            w.done(std::nullopt, std::make_exception_ptr(*error));
        else
            w.done(with_bearer(std::move(w.request), token), nullptr);
    }
}

void oauth_session::credentials_refused(const http_request& request) {
    std::lock_guard lock(mutex_);
    // Only the token that was actually sent is discarded. If a request sent with token A is
    // refused after a refresh has stored B, the values differ and B is kept; if they match, the
    // next authorize() has to refresh.
    const std::string sent = "Bearer " + state_.access_token;
    for (const auto& [name, value] : request.headers)
        if (strcasecmp(name.c_str(), "Authorization") == 0 && value == sent)
            state_.access_token.clear();
}

}  // namespace platform
