/*
 * A small IMAP server on the loopback address that lets a client log in with a token, select the
 * inbox and idle for changes. One thread accepts connections and each connection gets its own
 * worker, which runs serve() until the client leaves or the socket is shut down. Mail and tokens
 * come from the shared fake_state under its mutex; the lists of connections, workers and recorded
 * commands have a mutex of their own. start() comes first, and stop(), which the destructor also
 * calls, ends all threads before the object goes.
 */
#include "tests/fake_google/fake/imap_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/fake_google/fake/mailbox.h"

namespace fake_google {

// One client's socket, with the bytes read but not yet used. The worker owns fd and closes it;
// other threads may only call shut(), which is why closed is atomic.
struct imap_server::connection {
    int fd = -1;
    std::string buffer;
    std::string account;
    std::atomic<bool> closed{false};

    // Shuts the socket down without closing it, which wakes a worker blocked in poll or recv. The
    // exchange lets only the first call through, so a later one does not touch a descriptor number
    // that may since belong to another socket.
    void shut() {
        if (!closed.exchange(true)) ::shutdown(fd, SHUT_RDWR);
    }
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
    // client into a false result; otherwise SIGPIPE would end the process.
    bool send(const std::string& line) {
        auto bytes = line + "\r\n";
        std::size_t done = 0;
        while (done < bytes.size()) {
            auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The next line, waiting at most `wait_ms` (-1: for ever); nullopt on
    // time-out; throws at the end of the stream.
    std::optional<std::string> line(int wait_ms) {
        for (;;) {
            // The buffer is searched before waiting: one recv can bring several commands, and the
            // later ones would otherwise sit there until more data came.
            auto eol = buffer.find("\r\n");
            if (eol != std::string::npos) {
                auto out = buffer.substr(0, eol);
                buffer.erase(0, eol + 2);
                return out;
            }
            pollfd p{fd, POLLIN, 0};
            int n = ::poll(&p, 1, wait_ms);
            if (n == 0) return std::nullopt;
            char chunk[4096];
            auto got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) throw std::runtime_error("closed");
            buffer.append(chunk, static_cast<std::size_t>(got));
            // Bounds what a client can make the server hold when it never ends its line.
            if (buffer.size() > 64 * 1024) throw std::runtime_error("line too long");
        }
    }
};

namespace {

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Malformed input gives an empty text, which the caller then turns down as having no user.
std::string unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    // EVP_DecodeBlock counts padding as zero bytes: "YWI=" gives 3 bytes, "ab" and a NUL. The loop
    // below takes such bytes off the end.
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

// "user=<mail>\1auth=Bearer <token>\1\1" -> the token's account when it
// matches the user.
std::optional<std::string> xoauth2_account(fake_state& state, const std::string& blob) {
    auto text = unbase64(blob);
    auto user_at = text.find("user=");
    auto auth_at = text.find(
        "\x01"
        "auth=Bearer ");
    // The user has to come first. As the separator is searched for with its leading \1, auth_at is
    // at least 5 here and the subtraction below cannot wrap.
    if (user_at != 0 || auth_at == std::string::npos) return std::nullopt;
    auto user = text.substr(5, auth_at - 5);
    // 13 is the length of the \1 and "auth=Bearer ". For the user "a@b" auth_at is 8 and the token
    // starts at 21.
    auto token_from = auth_at + 13;
    auto token = text.substr(token_from, text.find('\x01', token_from) - token_from);
    std::lock_guard lock(state.mutex);
    auto account = state.oauth.account_for(token, state.clock.now_ms());
    if (!account || *account != user) return std::nullopt;
    return account;
}

}  // namespace

imap_server::imap_server(fake_state& state) : state_(state) {}

imap_server::~imap_server() {
    stop();
}

// Port 0 lets the system choose a free port. A failed start throws before running_ is set or a
// thread exists.
void imap_server::start(int port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw std::runtime_error("fake IMAP: cannot bind port " + std::to_string(port));
    }
    // Reads back the port really bound, which differs from the argument when that was 0.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Set before the thread starts, since accept_loop() would otherwise see false and return at
    // once.
    running_ = true;
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the acceptor is woken and joined first, so no connection can be added after
// the existing ones are dropped. Calling it again, or without a start, does nothing.
void imap_server::stop() {
    if (!running_.exchange(false)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
    drop_connections();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // The threads are joined outside the lock, because each worker takes mutex_ to remove its
        // connection before it ends; joining with the lock held would deadlock.
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
}

void imap_server::accept_loop() {
    while (running_) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // stop() clears running_ before it shuts the socket, so an accept woken by it ends the
            // thread here.
            if (!running_) return;
            continue;
        }
        auto c = std::make_shared<connection>();
        c->fd = fd;
        std::lock_guard lock(mutex_);
        connections_.push_back(c);
        // The worker holds its own shared_ptr, so the connection outlives its removal from the
        // list. The thread object stays in workers_ after the worker is done, until stop() joins
        // it.
        workers_.emplace_back([this, c] {
            try {
                serve(c);
            } catch (const std::exception&) {
                // The client went away or broke the protocol.
            }
            c->shut();
            ::close(c->fd);
            std::lock_guard lock(mutex_);
            std::erase(connections_, c);
        });
    }
}

void imap_server::record(const std::string& entry) {
    std::lock_guard lock(mutex_);
    commands_.push_back(entry);
}

// Returns a copy, so a test can go through it while workers go on recording.
std::vector<std::string> imap_server::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::size_t imap_server::count(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(commands_.begin(), commands_.end(), entry));
}

std::size_t imap_server::open_connections() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

// Only shuts the sockets; each worker then fails in its read, closes its descriptor and leaves the
// list by itself.
void imap_server::drop_connections() {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) c->shut();
}

// Handles one command at a time. It returns after LOGOUT or when the client leaves a login
// challenge unanswered; a closed stream leaves it by the exception from line().
void imap_server::serve(const std::shared_ptr<connection>& c) {
    auto inbox_count = [&]() -> std::size_t {
        // Taken for each count and released before anything is sent, so a slow client does not
        // hold up the rest of the fake.
        std::lock_guard lock(state_.mutex);
        auto* mb = state_.find_account(c->account);
        if (!mb) return 0;
        return mb->label_json(mb->label("INBOX"), true).value("messagesTotal", std::size_t{0});
    };
    c->send("* OK [CAPABILITY IMAP4rev1 IDLE SASL-IR AUTH=XOAUTH2] fake IMAP ready");
    bool selected = false;
    // The inbox size the client was last told of: a change since then is
    // reported as soon as it idles, as a real server's would be.
    std::size_t reported = 0;
    while (auto line = c->line(-1)) {
        auto space = line->find(' ');
        if (space == std::string::npos) {
            c->send("* BAD missing tag");
            continue;
        }
        auto tag = line->substr(0, space);
        auto rest = line->substr(space + 1);
        auto verb = upper(rest.substr(0, rest.find(' ')));
        auto args = rest.size() > verb.size() ? rest.substr(verb.size() + 1) : std::string{};
        // Recorded before it is carried out, so refused and unknown commands are there too. Until
        // a login succeeds the account is "-", which makes a first login "- AUTHENTICATE".
        record((c->account.empty() ? std::string("-") : c->account) + " " + verb);
        if (verb == "CAPABILITY") {
            c->send("* CAPABILITY IMAP4rev1 IDLE SASL-IR AUTH=XOAUTH2");
            c->send(tag + " OK CAPABILITY completed");
        } else if (verb == "AUTHENTICATE") {
            // 8 is the length of "XOAUTH2 ". A client that sends no token along leaves this empty
            // and is asked for it with a bare "+".
            auto blob = args.size() > 8 ? args.substr(8) : std::string{};
            if (blob.empty()) {
                c->send("+ ");
                auto answer = c->line(10'000);
                if (!answer) return;
                blob = *answer;
            }
            // With refuse_logins set even a valid token is turned down, without being looked up.
            auto account = refuse_logins ? std::nullopt : xoauth2_account(state_, blob);
            if (!account) {
                // As Gmail: the error details, then the refusal once the
                // client answered the challenge.
                c->send("+ eyJzdGF0dXMiOiI0MDAifQ==");
                // The client's reply to the error is read and dropped; left in the buffer, it
                // would be taken for the next command.
                c->line(10'000);
                c->send(tag + " NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)");
                continue;
            }
            c->account = *account;
            c->send(tag + " OK " + *account + " authenticated (Success)");
        } else if (verb == "SELECT" || verb == "EXAMINE") {
            if (c->account.empty()) {
                c->send(tag + " BAD not authenticated");
                continue;
            }
            selected = true;
            c->send("* FLAGS (\\Answered \\Flagged \\Draft \\Deleted \\Seen)");
            // Later changes are measured from the count told here. It is the inbox's, whichever
            // mailbox the command named.
            reported = inbox_count();
            c->send("* " + std::to_string(reported) + " EXISTS");
            c->send(tag + " OK [" + std::string(verb == "SELECT" ? "READ-WRITE" : "READ-ONLY") +
                    "] " + verb + " completed");
        } else if (verb == "IDLE") {
            if (!selected) {
                c->send(tag + " BAD no mailbox selected");
                continue;
            }
            // Lets a test hold back the go-ahead for idling. Dropping the connection sets closed
            // and so ends this wait as well.
            while (hold_idle && !c->closed)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            c->send("+ idling");
            for (;;) {
                auto now = inbox_count();
                // A client last told of 3 messages gets "* 5 EXISTS" when there are now 5.
                if (now > reported) c->send("* " + std::to_string(now) + " EXISTS");
                if (now < reported) c->send("* " + std::to_string(reported) + " EXPUNGE");
                reported = now;
                // Waits 10 ms for the client, then counts again, so a change in the inbox is
                // noticed about that fast.
                auto next = c->line(10);
                if (!next) continue;
                record(c->account + " " + upper(*next));
                if (upper(*next) == "DONE") break;
                c->send("* BAD expected DONE");
            }
            c->send(tag + " OK IDLE terminated");
        } else if (verb == "NOOP") {
            c->send(tag + " OK NOOP completed");
        } else if (verb == "LOGOUT") {
            c->send("* BYE LOGOUT requested");
            c->send(tag + " OK LOGOUT completed");
            return;
        } else {
            c->send(tag + " BAD unknown command");
        }
    }
}

}  // namespace fake_google
