// The signed-in session of one account: its tokens and who it is. It
// authorises requests to the client's API roots with the bearer access token
// (any other address goes without it) and refreshes that token at the token
// endpoint when it has expired.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/google/authorization_archive.h"
#include "platform/google/authorizer.h"
#include "platform/google/oauth_request.h"

namespace platform {

class http_session;

using wall_clock_fn = std::function<std::chrono::system_clock::time_point()>;

// The token endpoint's answer, read into the stored form of a session. The
// user's identifier, address and verified flag come from the ID token's
// claims only when its issuer is one of the client's, its audience is the
// client and it has not expired; otherwise they stay `previous`'s, and the
// caller learns who the user is from the user-info answer. A refresh answer
// without a new refresh token keeps `previous`'s. The access token's
// lifetime is taken within [min_token_lifetime, max_token_lifetime].
google::AuthorizationState read_token_answer(std::string_view body,
                                             std::chrono::system_clock::time_point now,
                                             const oauth_client_registration& client,
                                             const google::AuthorizationState& previous = {});

inline constexpr std::chrono::seconds min_token_lifetime{5 * 60};
inline constexpr std::chrono::seconds max_token_lifetime{24 * 3600};

// The error of a token endpoint answer that is not a grant, or of a failed
// exchange: token_error with the endpoint's error code ("invalid_grant"),
// network_error when it could not be reached, server_error otherwise.
oauth_error token_request_error(const std::optional<http_response>& response,
                                const std::optional<http_error>& error);

// POSTs a form to the token endpoint, following no redirect (the form holds
// the grant and the secret); `done` gets the new state or the error, on the
// session's completion thread.
void request_tokens(
    http_session& session, const oauth_client_registration& client, url_query_items form,
    google::AuthorizationState previous, wall_clock_fn now,
    std::function<void(std::optional<google::AuthorizationState>, std::optional<oauth_error>)>
        done);

class oauth_session final : public http_authorizer,
                            public std::enable_shared_from_this<oauth_session> {
  public:
    // A token that expires within this margin is refreshed before use, so
    // that it does not expire while the request is on its way.
    static constexpr std::chrono::seconds expiry_margin{60};

    oauth_session(google::AuthorizationState state, oauth_client_registration client,
                  http_session& session, wall_clock_fn now = nullptr);

    // The present state, with the latest tokens, for archiving.
    google::AuthorizationState state() const;
    const oauth_client_registration& client() const { return client_; }

    // Called once, on the completion thread, when the token endpoint refuses
    // the grant for good (oauth_error::grant_refused). From then on every
    // authorisation fails at once with that error and the endpoint is not
    // asked again: the same refresh token would be refused again. Set it
    // before the first authorisation.
    void on_grant_refused(std::function<void(const oauth_error&)> handler);

    void authorize(http_request request, done_fn done) override;
    void credentials_refused(const http_request& request) override;

  private:
    struct waiter {
        http_request request;
        done_fn done;
    };
    bool access_token_usable_locked() const;
    void refresh_finished(std::optional<google::AuthorizationState> state,
                          std::optional<oauth_error> error);
    static http_request with_bearer(http_request request, const std::string& token);

    mutable std::mutex mutex_;
    google::AuthorizationState state_;
    oauth_client_registration client_;
    http_session& http_;
    wall_clock_fn now_;
    bool refreshing_ = false;
    std::vector<waiter> waiting_;
    std::optional<oauth_error> refused_;
    std::function<void(const oauth_error&)> refused_handler_;
};

}  // namespace platform
