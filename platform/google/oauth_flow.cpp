/*
 * Carries one browser sign-in from opening the address to handing over the tokens or the error.
 * present_authorization_request opens the page and returns the flow; a later resume() matches the
 * redirect and trades its code for tokens through request_tokens, while cancel() ends the wait.
 * Each of these endings first goes through finish(), which returns true once, so a race between
 * them still gives a single callback. The mutex guards only the finished flag and is released
 * before the callback runs.
 */
#include "platform/google/oauth_flow.h"

#include "platform/google/browser.h"
#include "platform/net/http_session.h"

namespace platform {

oauth_flow_session::oauth_flow_session(oauth_authorization_request request,
                                       oauth_flow_callback callback, http_session& session,
                                       wall_clock_fn now)
    : request_(std::move(request)),
      callback_(std::move(callback)),
      http_(session),
      now_(std::move(now)) {}

bool oauth_flow_session::is_finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool oauth_flow_session::finish() {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    finished_ = true;
    return true;
}

bool oauth_flow_session::resume(std::string_view url) {
    auto redirect = parse_redirect_address(url);
    // The request's own address goes through the same parser, so the case of the scheme does not
    // matter but the rest must match exactly: for app:/cb, APP:/cb?state=x matches and app:/cb/
    // does not.
    auto expected = parse_redirect_address(request_.redirect_uri);
    if (!redirect || !expected || redirect->scheme != expected->scheme ||
        redirect->rest != expected->rest)
        return false;
    const std::string* state = redirect->parameter("state");
    if (!state || *state != request_.state) return false;
    // The flow is claimed only after address and state match, so a stray URL leaves it waiting.
    // From here on cancel() has no effect, even while the token request is running.
    if (!finish()) return false;

    if (const std::string* error = redirect->parameter("error")) {
        const std::string* description = redirect->parameter("error_description");
        // Refusing consent on the provider's page is the user cancelling.
        auto code = *error == "access_denied" ? oauth_error_code::user_canceled_authorization_flow
                                              : oauth_error_code::authorization_error;
        callback_(std::nullopt, oauth_error(code,
                                            "the authorization was refused: " +
                                                (description ? *description : *error),
                                            *error));
        return true;
    }
    const std::string* code = redirect->parameter("code");
    if (!code || code->empty()) {
        callback_(std::nullopt, oauth_error(oauth_error_code::authorization_error,
                                            "the redirect carries no authorization code"));
        return true;
    }
    // The captured shared pointer keeps the flow alive until the answer arrives. It requires the
    // flow to be owned by a shared_ptr, otherwise shared_from_this() throws.
    request_tokens(http_, request_.client,
                   {{"grant_type", "authorization_code"},
                    {"code", *code},
                    {"redirect_uri", request_.redirect_uri},
                    {"code_verifier", request_.code_verifier}},
                   {}, now_, [self = shared_from_this()](auto state, auto error) {
                       self->callback_(std::move(state), std::move(error));
                   });
    return true;
}

void oauth_flow_session::cancel(bool by_user) {
    if (!finish()) return;
    auto code = by_user ? oauth_error_code::user_canceled_authorization_flow
                        : oauth_error_code::program_canceled_authorization_flow;
    callback_(std::nullopt, oauth_error(code, by_user ? "the user cancelled the sign-in"
                                                      : "the sign-in was cancelled"));
}

std::shared_ptr<oauth_flow_session> present_authorization_request(
    oauth_authorization_request request, oauth_flow_callback callback, http_session& session,
    url_opener open) {
    // Until resume() starts the token request, only the returned pointer keeps the flow alive, so
    // the caller has to hold it.
    auto flow =
        std::make_shared<oauth_flow_session>(std::move(request), std::move(callback), session);
    try {
        (open ? open : open_in_browser)(flow->request().authorization_url());
    } catch (const oauth_error& e) {
        // oauth_error is itself a std::exception, so it is caught first to keep its own code; the
        // next handler would report it as browser_open_error.
        if (flow->finish()) flow->callback_(std::nullopt, e);
    } catch (const std::exception& e) {
        if (flow->finish())
            flow->callback_(std::nullopt,
                            oauth_error(oauth_error_code::browser_open_error, e.what()));
    }
    return flow;
}

}  // namespace platform
