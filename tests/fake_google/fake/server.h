// The loopback fake of Google's services: one HTTP server on 127.0.0.1 that
// answers OAuth, user-info, Gmail v1 (with batches), Calendar v3, the
// contacts feed, contact photos, the avatar service and the icon service,
// from a stateful model. Tests drive it through the journal, the failure
// injector, the clock and the token controls below.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fake_google/fake/failures.h"
#include "tests/fake_google/fake/imap_server.h"
#include "tests/fake_google/fake/journal.h"
#include "tests/fake_google/fake/quota.h"
#include "tests/fake_google/fake/router.h"
#include "tests/fake_google/fake/state.h"

namespace httplib {
class Server;
}

namespace fake_google {

class fake_server {
  public:
    fake_server();
    ~fake_server();
    fake_server(const fake_server&) = delete;
    fake_server& operator=(const fake_server&) = delete;

    // Loads a fixture folder (see seed.h); call before start.
    void seed(const std::filesystem::path& dir);

    // Binds 127.0.0.1 on port (0: an ephemeral port) and serves on a thread
    // of its own until stop or destruction. Throws std::runtime_error when
    // the port cannot be bound.
    void start(int port = 0);
    void stop();
    int port() const { return port_; }
    std::string base_url() const;

    // The model. While the server runs, hold state().mutex around any use,
    // or use with_state.
    fake_state& state() { return state_; }
    template <typename F>
    decltype(auto) with_state(F&& f) {
        std::lock_guard lock(state_.mutex);
        return f(state_);
    }

    request_journal& journal() { return journal_; }
    failure_injector& failures() { return failures_; }
    fake_clock& clock() { return state_.clock; }
    // Gmail's per-user quota; off unless turned on.
    quota_meter& quota() { return quota_; }
    // The IMAP side, started and stopped with the HTTP side on a port of
    // its own; it shares the mailboxes.
    imap_server& imap() { return imap_; }

    // An access token for the account, as if it had signed in.
    std::string issue_token(const std::string& email);
    // The access token and the refresh token of a new grant of the account.
    std::pair<std::string, std::string> issue_grant(const std::string& email);
    // Revokes every grant of the account: its refresh tokens then answer
    // "invalid_grant", its access tokens 401, and its IMAP logins are refused.
    // Answers how many refresh tokens were revoked.
    std::size_t forget_grants(const std::string& email);
    // Makes one access token (or all when empty) expire now.
    void expire_tokens(const std::string& token = {});

    // The settings to give Kova so that it talks to this server, as
    // environment variable names and values.
    std::vector<std::pair<std::string, std::string>> settings() const;

    // One request through journal, failures and routing, as the HTTP
    // front end calls it.
    fake_response handle(const fake_request& request);

  private:
    fake_response handle_one(const fake_request& request, bool batch_part,
                             const std::string& content_id, int index);
    // The 429 of a call beyond its user's quota; none when it fits.
    std::optional<fake_response> over_quota(const fake_request& request);

    fake_state state_;
    router router_;
    request_journal journal_;
    failure_injector failures_;
    quota_meter quota_;
    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
    int port_ = 0;
    imap_server imap_{state_};
};

}  // namespace fake_google
