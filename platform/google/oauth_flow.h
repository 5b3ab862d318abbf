// One authorization in the browser: the request is opened in the user's
// browser and the flow waits for the browser to hand the redirect back to
// the application, which offers it to resume().
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/google/authorization_archive.h"
#include "platform/google/oauth_request.h"
#include "platform/google/oauth_session.h"

namespace platform {

class http_session;

// Called once per flow, with the tokens or the error.
using oauth_flow_callback =
    std::function<void(std::optional<google::AuthorizationState>, std::optional<oauth_error>)>;

class oauth_flow_session : public std::enable_shared_from_this<oauth_flow_session> {
  public:
    oauth_flow_session(oauth_authorization_request request, oauth_flow_callback callback,
                       http_session& session, wall_clock_fn now = nullptr);

    // True when `url` is this flow's redirect carrying this flow's state, and
    // the flow was still waiting: the code is then exchanged for tokens (with
    // the PKCE verifier) and the callback follows. Any other address (another
    // scheme or path, a missing or different state, a flow already ended) is
    // refused with false and changes nothing.
    bool resume(std::string_view url);

    // Ends a waiting flow: the callback gets program_canceled_authorization_flow
    // (-4), or user_canceled_authorization_flow (-3) when the user asked.
    void cancel(bool by_user = false);

    bool is_finished() const;
    const oauth_authorization_request& request() const { return request_; }

  private:
    friend std::shared_ptr<oauth_flow_session> present_authorization_request(
        oauth_authorization_request, oauth_flow_callback, http_session&,
        std::function<void(const std::string&)>);
    // Marks the flow ended; false when it already was.
    bool finish();

    oauth_authorization_request request_;
    oauth_flow_callback callback_;
    http_session& http_;
    wall_clock_fn now_;
    mutable std::mutex mutex_;
    bool finished_ = false;
};

using url_opener = std::function<void(const std::string&)>;

// Opens the request's address with `open` (the browser by default) and
// returns the waiting flow. When the address cannot be opened the flow ends
// at once and the callback gets the opener's error (browser_open_error).
std::shared_ptr<oauth_flow_session> present_authorization_request(
    oauth_authorization_request request, oauth_flow_callback callback, http_session& session,
    url_opener open = nullptr);

}  // namespace platform
