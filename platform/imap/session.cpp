/*
 * A blocking IMAP client over a TCP socket, with TLS or, to loopback addresses only, in plain
 * text. connect() builds the transport and checks the greeting; after that each command is sent
 * under a fresh tag and responses are read until the one with that tag arrives. Reading goes
 * through read_response(), which empties the parser before it waits on the socket and feeds it
 * more bytes. interrupt() sets interrupted_ and signals wake_fd_, which ends interruptible waits.
 * capability() has to run before authenticate_xoauth2(), which looks up the server's offers in
 * capabilities_.
 */
#include "platform/imap/session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace platform::imap {

namespace {

using clock_type = std::chrono::steady_clock;
using kind = imap_error::kind;

// These deleters let unique_ptr free the C libraries' objects on every way out, also when an
// exception passes through.
struct ctx_free {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct ssl_free {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct addr_free {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Reports the oldest queued OpenSSL error and drops the others, so that they are not taken for the
// cause of a later failure.
std::string openssl_reason() {
    auto code = ERR_get_error();
    if (code == 0) return "unknown";
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    ERR_clear_error();
    return text.data();
}

std::string base64(const std::string& bytes) {
    // EVP_EncodeBlock also writes a terminating zero, hence the extra byte: one input byte needs 4
    // * 1 + 1 = 5, and the resize below cuts the result back to 4.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    auto n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool has_cr_or_lf(const std::string& s) {
    return s.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

namespace {

bool is_loopback_address(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

}  // namespace

// Judges the text of the host without resolving it. connect() uses it to refuse early;
// open_socket() then checks each resolved address, since "localhost" too is only a name.
bool is_loopback_host(const std::string& host) {
    std::string name = host;
    // IPv6 literals may come in brackets, which inet_pton does not accept: "[::1]" becomes "::1".
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost") return true;
    // Only an address literal says where it goes: "127.example.net" is a name.
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The socket, its TLS layer, and an event descriptor that interrupt() signals
// so that a blocked wait wakes at once.
class session::transport {
  public:
    transport(const settings& s, int wake) : wake_(wake) {
        open_socket(s);
        if (s.tls) start_tls(s);
    }
    ~transport() {
        // The shutdown notice travels over the socket, so it must go out before the descriptor is
        // closed. SSL_set_fd leaves closing the descriptor to its caller, hence the separate
        // close.
        if (ssl_) SSL_shutdown(ssl_.get());
        ssl_.reset();
        if (fd_ >= 0) ::close(fd_);
    }

    void write_all(const std::string& bytes) {
        std::size_t done = 0;
        // One call may take only part of the bytes, so the loop goes on from done until all are
        // sent.
        while (done < bytes.size()) {
            long n = 0;
            if (ssl_) {
                n = SSL_write(ssl_.get(), bytes.data() + done,
                              static_cast<int>(bytes.size() - done));
            } else {
                // MSG_NOSIGNAL turns writing to a closed connection into an error return;
                // otherwise SIGPIPE would by default end the process.
                n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
            }
            if (n <= 0) throw imap_error(kind::closed, "connection lost while sending");
            done += static_cast<std::size_t>(n);
        }
    }

    enum class wait_result { data, woken, timed_out };

    // Waits for bytes until the deadline; woken by wake() when asked to.
    wait_result wait(clock_type::time_point deadline, bool wakeable) {
        // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll could
        // sleep while data is ready.
        if (ssl_ && SSL_pending(ssl_.get()) > 0) return wait_result::data;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            // The remainder is cut to whole milliseconds, so less than one millisecond left
            // already counts as timed out.
            if (left.count() <= 0) return wait_result::timed_out;
            std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
            // With a count of 1 poll ignores the wake descriptor. Each sleep lasts at most a
            // minute, which keeps the value within int; the loop starts another one until the
            // deadline.
            int n = ::poll(fds.data(), wakeable ? 2 : 1,
                           static_cast<int>(std::min<long long>(left.count(), 60'000)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw imap_error(kind::closed, "poll failed");
            // When both descriptors are ready the wake wins; the data stays in the socket for the
            // next wait.
            if (wakeable && (fds[1].revents & POLLIN)) return wait_result::woken;
            // Hang-up and error flags count as data too, so that the following read reports the
            // loss.
            if (fds[0].revents != 0) return wait_result::data;
        }
    }

    // Some bytes; throws closed at the end of the stream.
    std::string read_some() {
        std::array<char, 16 * 1024> buffer{};
        long n = 0;
        for (;;) {
            if (ssl_) {
                n = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(buffer.size()));
                // Readable bytes need not contain application data yet. The empty result changes
                // nothing in the parser, and read_response() waits again.
                if (n <= 0 && SSL_get_error(ssl_.get(), static_cast<int>(n)) == SSL_ERROR_WANT_READ)
                    return {};
            } else {
                n = ::recv(fd_, buffer.data(), buffer.size(), 0);
                if (n < 0 && errno == EINTR) continue;
            }
            break;
        }
        if (n <= 0) throw imap_error(kind::closed, "connection closed by the server");
        return {buffer.data(), static_cast<std::size_t>(n)};
    }

  private:
    void open_socket(const settings& s) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        auto host = s.host;
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (getaddrinfo(host.c_str(), std::to_string(s.port).c_str(), &hints, &found) != 0)
            throw imap_error(kind::connect, "host not found");
        // Owns the address list from here on, so both the early return and the throws free it.
        std::unique_ptr<addrinfo, addr_free> list(found);
        bool refused = false;
        for (auto* a = found; a; a = a->ai_next) {
            // The name decides nothing: plain text goes only to an address
            // of this machine's loopback interface, whatever the name says.
            if (!s.tls && !is_loopback_address(a->ai_addr)) {
                // Remembered so that, if no address connects, the error names the refusal even
                // when a loopback address was also tried and failed.
                refused = true;
                continue;
            }
            int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            // A failure here concerns this address only, for example a family the system does not
            // support; the next one may work.
            if (fd < 0) continue;
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
                fd_ = fd;
                return;
            }
            ::close(fd);
        }
        if (refused)
            throw imap_error(kind::tls, "plain IMAP is only allowed to the loopback interface");
        throw imap_error(kind::connect, "cannot connect");
    }

    void start_tls(const settings& s) {
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx_) throw imap_error(kind::tls, "TLS unavailable");
        SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
        // With peer verification on and no callback, a certificate chain that does not verify
        // makes SSL_connect fail. This is set before SSL_new, which copies the context's settings.
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1)
            throw imap_error(kind::tls, "no trusted certificates");
        // The extra authority is added to the system's default ones and does not replace them.
        if (!s.ca_file.empty() &&
            SSL_CTX_load_verify_locations(ctx_.get(), s.ca_file.c_str(), nullptr) != 1)
            throw imap_error(kind::tls, "certificate authority not readable");
        ssl_.reset(SSL_new(ctx_.get()));
        if (!ssl_) throw imap_error(kind::tls, "TLS unavailable");
        SSL_set_tlsext_host_name(ssl_.get(), s.host.c_str());
        // The certificate must name the host we meant to reach.
        if (SSL_set1_host(ssl_.get(), s.host.c_str()) != 1)
            throw imap_error(kind::tls, "host name not checkable");
        SSL_set_fd(ssl_.get(), fd_);
        if (SSL_connect(ssl_.get()) != 1) throw imap_error(kind::tls, "TLS: " + openssl_reason());
        if (SSL_get_verify_result(ssl_.get()) != X509_V_OK)
            throw imap_error(kind::tls, "certificate not trusted");
    }

    int fd_ = -1;
    int wake_;  // the session's
    std::unique_ptr<SSL_CTX, ctx_free> ctx_;
    std::unique_ptr<SSL, ssl_free> ssl_;
};

// The descriptor is non-blocking so that clear_wake() returns at once when no signal is pending.
session::session(settings s)
    : settings_(std::move(s)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ < 0) throw imap_error(kind::connect, "eventfd failed");
}

session::~session() {
    // The transport goes first because it polls wake_fd_ and does not own it.
    close();
    ::close(wake_fd_);
}

void session::clear_wake() {
    std::uint64_t value = 0;
    // One read takes the whole counter: after three interrupts it returns 3 and leaves 0, so a
    // single call clears them all.
    [[maybe_unused]] auto n = ::read(wake_fd_, &value, sizeof value);
}

// Tells only that a transport exists. A connection lost during a command still counts as connected
// until close() or another connect().
bool session::connected() const {
    return transport_ != nullptr;
}

void session::connect() {
    if (!settings_.tls && !is_loopback_host(settings_.host))
        throw imap_error(kind::tls, "plain IMAP is only allowed to the loopback interface");
    transport_ = std::make_unique<transport>(settings_, wake_fd_);
    // A BYE greeting does not reach the check below: read_required() throws closed for it.
    auto greeting = read_required(clock_type::now() + settings_.timeout);
    if (greeting.type != response::kind::untagged ||
        (greeting.status != "OK" && greeting.status != "PREAUTH"))
        throw imap_error(kind::refused, "server refused the connection");
}

// The counter rises before use and does not restart on connect(), so a session does not repeat a
// tag: after k7 comes k8.
std::string session::next_tag() {
    return "k" + std::to_string(++tag_counter_);
}

void session::send_line(const std::string& line, const std::string& command) {
    if (!transport_) throw imap_error(kind::closed, "not connected");
    transport_->write_all(line + "\r\n");
    // Only the command's name is kept, and only after the write succeeded; the full line, which
    // may hold a credential, is not stored.
    sent_.push_back(command);
}

// Returns the next response, or nothing when the deadline passed or, if interruptible, when a wake
// came. Callers tell the two apart by interrupted_ and the clock.
std::optional<response> session::read_response(clock_type::time_point deadline,
                                               bool interruptible) {
    for (;;) {
        // One read can complete several responses, so queued ones go out first, even after the
        // deadline or an interrupt.
        if (auto r = parser_.next()) return r;
        if (interruptible && interrupted_) return std::nullopt;
        switch (transport_->wait(deadline, interruptible)) {
            case transport::wait_result::timed_out:
            case transport::wait_result::woken:
                return std::nullopt;
            case transport::wait_result::data:
                break;
        }
        try {
            parser_.feed(transport_->read_some());
        } catch (const parse_error& e) {
            // Parser errors become imap_error here, so callers such as logout() have one exception
            // type to handle.
            throw imap_error(kind::protocol, std::string("bad server response: ") + e.what());
        }
    }
}

// Unlike read_response(), never returns empty-handed: an interrupt, a timeout and a BYE become
// exceptions. It leaves interrupted_ set, so further calls are cancelled as well until idle() or
// logout() resets it.
response session::read_required(clock_type::time_point deadline) {
    for (;;) {
        if (interrupted_) throw imap_error(kind::cancelled, "cancelled");
        auto r = read_response(deadline, true);
        if (r) {
            if (r->type == response::kind::untagged && r->status == "BYE")
                throw imap_error(kind::closed, "server closed the session");
            return *r;
        }
        if (interrupted_) throw imap_error(kind::cancelled, "cancelled");
        if (clock_type::now() >= deadline) throw imap_error(kind::timeout, "server did not answer");
    }
}

std::vector<response> session::command(const std::string& line, const std::string& name,
                                       imap_error::kind on_no) {
    auto tag = next_tag();
    send_line(tag + " " + line, name);
    std::vector<response> untagged;
    // One deadline covers the whole command; responses that trickle in do not extend it.
    auto deadline = clock_type::now() + settings_.timeout;
    for (;;) {
        auto r = read_required(deadline);
        // Tagged responses with another tag and continuations are dropped; untagged ones are
        // collected for the caller.
        if (r.type == response::kind::tagged && r.tag == tag) {
            // NO and BAD both end up as on_no. The message carries the name and not the line,
            // which would show the arguments.
            if (r.status != "OK") throw imap_error(on_no, name + " refused");
            return untagged;
        }
        if (r.type == response::kind::untagged) untagged.push_back(std::move(r));
    }
}

std::vector<std::string> session::capability() {
    // Cleared first, so that after a failed command no old offers remain and a login is refused.
    capabilities_.clear();
    for (auto& r : command("CAPABILITY", "CAPABILITY")) {
        if (r.keyword != "CAPABILITY") continue;
        std::string word;
        // The added space closes the last word, so no separate step is needed after the loop;
        // repeated spaces give empty words, which are skipped.
        for (char c : r.text + " ") {
            if (c == ' ') {
                if (!word.empty()) capabilities_.push_back(word);
                word.clear();
            } else {
                // Upper case here lets authenticate_xoauth2() compare with plain equality.
                word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
    }
    return capabilities_;
}

void session::authenticate_xoauth2(const std::string& user, const std::string& access_token) {
    if (has_cr_or_lf(user) || has_cr_or_lf(access_token))
        throw imap_error(kind::login_refused, "invalid credentials");
    auto has = [&](const char* cap) {
        return std::find(capabilities_.begin(), capabilities_.end(), cap) != capabilities_.end();
    };
    if (!has("AUTH=XOAUTH2")) throw imap_error(kind::login_refused, "XOAUTH2 not offered");
    // The literal is split after \x01 because a hex escape takes every hex digit that follows: in
    // "\x01auth" the "a" would belong to it.
    auto blob = base64("user=" + user + "\x01" + "auth=Bearer " + access_token + "\x01\x01");
    auto tag = next_tag();
    auto deadline = clock_type::now() + settings_.timeout;
    if (has("SASL-IR")) {
        send_line(tag + " AUTHENTICATE XOAUTH2 " + blob, "AUTHENTICATE");
    } else {
        send_line(tag + " AUTHENTICATE XOAUTH2", "AUTHENTICATE");
    }
    // With SASL-IR the credential went out with the command, so even the first challenge gets the
    // empty line.
    bool blob_sent = has("SASL-IR");
    for (;;) {
        auto r = read_required(deadline);
        if (r.type == response::kind::continuation) {
            // The first challenge asks for the credential; any later one
            // carries the server's error details, answered with an empty line.
            if (!blob_sent) {
                // Written directly since this continues the AUTHENTICATE command: it has no tag
                // and no entry in sent_.
                transport_->write_all(blob + "\r\n");
                blob_sent = true;
            } else {
                transport_->write_all("\r\n");
            }
            continue;
        }
        if (r.type == response::kind::tagged && r.tag == tag) {
            if (r.status != "OK") throw imap_error(kind::login_refused, "login refused");
            return;
        }
    }
}

std::uint32_t session::open_mailbox(const std::string& name, bool read_only) {
    // The name is sent as a quoted string without escaping, so a quote or backslash would break
    // the quoting and a line break would end the command early.
    if (name.find_first_of("\"\\\r\n") != std::string::npos)
        throw imap_error(kind::refused, "invalid mailbox name");
    const std::string verb = read_only ? "EXAMINE" : "SELECT";
    std::uint32_t exists = 0;
    for (auto& r : command(verb + " \"" + name + "\"", verb)) {
        // Without an EXISTS in the answer the count stays 0; with several the last one holds.
        if (r.keyword == "EXISTS" && r.number) exists = *r.number;
    }
    return exists;
}

session::idle_end session::idle(std::chrono::milliseconds max_wait,
                                const std::function<void()>& accepted) {
    if (!transport_) throw imap_error(kind::closed, "not connected");
    // An interrupt that came before is not lost: no IDLE is started.
    if (interrupted_.exchange(false)) {
        // The flag was reset by the exchange; the descriptor must be emptied as well, or the next
        // interruptible wait would wake at once.
        clear_wake();
        return idle_end::interrupted;
    }
    auto tag = next_tag();
    send_line(tag + " IDLE", "IDLE");
    auto answer_deadline = clock_type::now() + settings_.timeout;
    // The server first confirms with a continuation. An interrupt meanwhile
    // waits for it: the server is idling by then and must still get its DONE.
    for (;;) {
        // Since this wait is not interruptible, an empty result can only mean the deadline passed.
        auto r = read_response(answer_deadline, false);
        if (!r) throw imap_error(kind::timeout, "server did not answer");
        if (r->type == response::kind::untagged && r->status == "BYE")
            throw imap_error(kind::closed, "server closed the session");
        if (r->type == response::kind::continuation) break;
        if (r->type == response::kind::tagged && r->tag == tag)
            throw imap_error(kind::refused, "IDLE refused");
    }
    idle_accepted_ = true;
    if (accepted) accepted();
    auto end = idle_end::timed_out;
    // The waiting time starts after the server's confirmation and the callback, so neither
    // shortens it.
    auto until = clock_type::now() + max_wait;
    for (bool waiting = true; waiting;) {
        auto r = read_response(until, true);
        if (!r) {
            // An empty result is a wake or the deadline; the flag decides, so an interrupt that
            // coincides with the deadline is reported as an interrupt.
            end = interrupted_ ? idle_end::interrupted : idle_end::timed_out;
            break;
        }
        if (r->type == response::kind::untagged && r->status == "BYE")
            throw imap_error(kind::closed, "server closed the session");
        if (r->type == response::kind::tagged && r->tag == tag)
            throw imap_error(kind::refused, "IDLE ended by the server");
        // Only news about messages ends the wait. Others, such as "* OK Still here", are skipped
        // without moving the deadline.
        if (r->type == response::kind::untagged &&
            (r->keyword == "EXISTS" || r->keyword == "EXPUNGE" || r->keyword == "RECENT" ||
             r->keyword == "FETCH")) {
            end = idle_end::changed;
            waiting = false;
        }
    }
    // The interrupt has done its work; DONE and its answer must still pass.
    interrupted_ = false;
    clear_wake();
    // DONE carries no tag: it ends the IDLE command, whose own tag then comes back in the final
    // answer.
    send_line("DONE", "DONE");
    auto done_deadline = clock_type::now() + settings_.timeout;
    for (;;) {
        auto r = read_required(done_deadline);
        if (r.type == response::kind::tagged && r.tag == tag) {
            if (r.status != "OK") throw imap_error(kind::refused, "IDLE failed");
            return end;
        }
    }
}

void session::noop() {
    command("NOOP", "NOOP");
}

void session::logout() {
    if (!transport_) return;
    try {
        // An earlier interrupt should not outlive the connection; the reads below ignore it
        // anyway.
        interrupted_ = false;
        auto tag = next_tag();
        send_line(tag + " LOGOUT", "LOGOUT");
        auto deadline = clock_type::now() + std::chrono::milliseconds(2000);
        // Uses read_response() because a BYE is the normal answer to LOGOUT, and read_required()
        // would throw on it. The loop also ends, without an error, after two seconds of waiting.
        while (auto r = read_response(deadline, false)) {
            if (r->type == response::kind::tagged && r->tag == tag) break;
        }
    } catch (const imap_error&) {
        // The connection is going away anyway.
    }
    close();
}

void session::close() {
    // The transport's destructor ends TLS and closes the socket; calling this again does nothing.
    transport_.reset();
}

void session::interrupt() {
    // The flag is set before the signal, so a reader woken by the descriptor finds the reason
    // already there.
    interrupted_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

}  // namespace platform::imap
