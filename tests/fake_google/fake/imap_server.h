// The fake's IMAP side: plain TCP on 127.0.0.1, logins with the access
// tokens the fake issued (SASL XOAUTH2), and IDLE on INBOX that reports a
// change of the shared mailbox's inbox as EXISTS (or EXPUNGE when messages
// left). Enough for a client that only wants to be told of new mail.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_google/fake/state.h"

namespace fake_google {

class imap_server {
  public:
    explicit imap_server(fake_state& state);
    ~imap_server();
    imap_server(const imap_server&) = delete;
    imap_server& operator=(const imap_server&) = delete;

    // Port 0: an ephemeral one. Throws std::runtime_error when it cannot bind.
    void start(int port = 0);
    void stop();
    int port() const { return port_; }

    // "<account> <COMMAND>" for every command received ("- <COMMAND>" before
    // a login; DONE included).
    std::vector<std::string> commands() const;
    std::size_t count(const std::string& entry) const;
    // Connections currently open.
    std::size_t open_connections() const;
    // Closes every open connection at once, as a network failure would.
    void drop_connections();
    // Refuses every login while set.
    std::atomic<bool> refuse_logins{false};
    // While set, an IDLE is recorded but its continuation is held back.
    std::atomic<bool> hold_idle{false};

  private:
    struct connection;
    void accept_loop();
    void serve(const std::shared_ptr<connection>& c);
    void record(const std::string& entry);

    fake_state& state_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> running_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::vector<std::shared_ptr<connection>> connections_;
    std::vector<std::thread> workers_;
};

}  // namespace fake_google
