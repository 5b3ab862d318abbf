// A small IMAP client for one mailbox: enough to be told that the mailbox
// changed (IDLE), never to read mail. One session is one connection, used
// from one thread at a time; interrupt() is the only call allowed from any
// thread.
//
// The bearer token goes only to the configured host, over TLS whose
// certificate and host name have been verified. Plain TCP is refused unless
// the host is the loopback interface (the test fake). Nothing sent or
// received is logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/imap/response_parser.h"

namespace platform::imap {

struct settings {
    std::string host;
    std::uint16_t port = 993;
    bool tls = true;
    // A certificate authority trusted besides the system's (tests).
    std::string ca_file;
    // How long a command's answer may take.
    std::chrono::milliseconds timeout{30'000};
};

class imap_error : public std::runtime_error {
  public:
    enum class kind { connect, tls, login_refused, refused, protocol, closed, timeout, cancelled };
    imap_error(kind k, const std::string& what) : std::runtime_error(what), kind_(k) {}
    kind code() const { return kind_; }

  private:
    kind kind_;
};

// Whether plain TCP may be tried for the host: "localhost" or an address
// literal of 127.0.0.0/8 or ::1. The connection itself then goes only to
// resolved addresses of the loopback interface.
bool is_loopback_host(const std::string& host);

class session {
  public:
    enum class idle_end { changed, interrupted, timed_out };

    explicit session(settings s);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Connects and reads the greeting. Throws imap_error.
    void connect();
    std::vector<std::string> capability();
    // SASL XOAUTH2; a refusal throws login_refused.
    void authenticate_xoauth2(const std::string& user, const std::string& access_token);
    // EXAMINE (read only) or SELECT; the mailbox's message count.
    std::uint32_t open_mailbox(const std::string& name, bool read_only = true);
    // IDLE until the mailbox changes (EXISTS, EXPUNGE, RECENT or FETCH),
    // interrupt() is called or `max_wait` has passed; then DONE, and the
    // command's end is read. `accepted` runs once the server confirmed the
    // IDLE, on the calling thread. Throws imap_error when the server fails
    // it or the connection drops.
    idle_end idle(std::chrono::milliseconds max_wait, const std::function<void()>& accepted = {});
    void noop();
    // Best effort: LOGOUT, then the connection is closed.
    void logout();
    void close();

    // Any thread: the blocked idle() ends as interrupted (so does the next
    // one, at once, when none is blocked); any other blocked call throws
    // cancelled.
    void interrupt();
    bool connected() const;
    // Whether the server ever accepted an IDLE of this session.
    bool idle_accepted() const { return idle_accepted_; }

    // The commands sent, without their arguments (tests).
    const std::vector<std::string>& sent_commands() const { return sent_; }

  private:
    class transport;

    void clear_wake();
    std::string next_tag();
    void send_line(const std::string& line, const std::string& command);
    // The next response; nullopt when `deadline` passed or an interrupt came
    // (`interruptible`).
    std::optional<response> read_response(std::chrono::steady_clock::time_point deadline,
                                          bool interruptible);
    response read_required(std::chrono::steady_clock::time_point deadline);
    // Runs one command and returns its untagged responses; a NO or BAD
    // throws `on_no`.
    std::vector<response> command(const std::string& line, const std::string& name,
                                  imap_error::kind on_no = imap_error::kind::refused);

    settings settings_;
    std::unique_ptr<transport> transport_;
    response_parser parser_;
    std::vector<std::string> capabilities_;
    std::vector<std::string> sent_;
    std::uint32_t tag_counter_ = 0;
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> idle_accepted_{false};
    // An event descriptor interrupt() signals, so that a blocked wait wakes.
    int wake_fd_;
};

}  // namespace platform::imap
