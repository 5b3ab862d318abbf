// The IMAP client against the fake's IMAP side: login, a change seen while
// idling, an interrupt, a refused login, a dropped connection, and the
// refusal of plain TCP to anything but the loopback interface.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/imap/session.h"
#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/server.h"

namespace {

using namespace std::chrono_literals;
using platform::imap::imap_error;
using platform::imap::session;
using error_kind = imap_error::kind;

class ImapSessionTest : public ::testing::Test {
  protected:
    // Seeding comes first, so the accounts exist before any client can connect.
    void SetUp() override {
        fake.seed(fake_google::default_fixtures());
        fake.start();
    }
    void TearDown() override { fake.stop(); }

    // The port is read from the running fake, so this is only useful after SetUp. Plain TCP is
    // accepted here because the host is a loopback address.
    platform::imap::settings loopback() {
        return {.host = "127.0.0.1",
                .port = static_cast<std::uint16_t>(fake.imap().port()),
                .tls = false,
                .timeout = 5000ms};
    }
    // Logged in and INBOX examined.
    std::unique_ptr<session> ready(const std::string& mail = "ann@example.com") {
        // The order matters: the login needs a connection, and a mailbox can be opened only after
        // the login. The token is issued for the same address that logs in.
        auto s = std::make_unique<session>(loopback());
        s->connect();
        s->capability();
        s->authenticate_xoauth2(mail, fake.issue_token(mail));
        s->open_mailbox("INBOX");
        return s;
    }
    // Puts an unread message into INBOX, the mailbox that ready() has open, so an idling session
    // gets to hear of it.
    void deliver(const std::string& mail) {
        fake.with_state([&](fake_google::fake_state& state) {
            state.account(mail).insert_message(
                "From: x@example.org\r\nSubject: new\r\n\r\nbody\r\n", {"INBOX", "UNREAD"});
        });
    }

    // GoogleTest builds a new fixture object for each test, so command counts start from zero and
    // no state carries over.
    fake_google::fake_server fake;
};

TEST_F(ImapSessionTest, ANewMessageEndsTheIdleWhichIsClosedWithDone) {
    auto s = ready();
    // idle() blocks, so it runs on its own thread. Without launch::async it could be deferred
    // until get(), and the wait loop below would never see the IDLE.
    auto idling = std::async(std::launch::async, [&] { return s->idle(10s); });
    while (fake.imap().count("ann@example.com IDLE") == 0) std::this_thread::sleep_for(5ms);
    // Delivered only once the server has counted the IDLE, so the change arrives during the idle
    // and not before it.
    deliver("ann@example.com");
    EXPECT_EQ(idling.get(), session::idle_end::changed);
    EXPECT_EQ(fake.imap().count("ann@example.com DONE"), 1u);

    // The same connection idles again; an interrupt ends it with DONE too.
    auto again = std::async(std::launch::async, [&] { return s->idle(10s); });
    while (fake.imap().count("ann@example.com IDLE") < 2) std::this_thread::sleep_for(5ms);
    // Called from the test's thread while the other one is inside idle().
    s->interrupt();
    EXPECT_EQ(again.get(), session::idle_end::interrupted);
    EXPECT_EQ(fake.imap().count("ann@example.com DONE"), 2u);
    // An ordinary command still works after two idles, so each DONE left the connection in step
    // with the server.
    s->noop();
    s->logout();
    EXPECT_FALSE(s->connected());
    EXPECT_EQ(fake.imap().count("ann@example.com LOGOUT"), 1u);
    // The full order as the client sent it: every IDLE is followed by its DONE before another
    // command goes out.
    EXPECT_EQ(s->sent_commands(),
              (std::vector<std::string>{"CAPABILITY", "AUTHENTICATE", "EXAMINE", "IDLE", "DONE",
                                        "IDLE", "DONE", "NOOP", "LOGOUT"}));
}

TEST_F(ImapSessionTest, AnInterruptBeforeTheIdleStartsNoIdle) {
    auto s = ready();
    // The interrupt comes while nothing is idling and must be remembered, so the next idle()
    // returns without sending IDLE.
    s->interrupt();
    EXPECT_EQ(s->idle(10s), session::idle_end::interrupted);
    EXPECT_EQ(fake.imap().count("ann@example.com IDLE"), 0u);
}

TEST_F(ImapSessionTest, AnInterruptBeforeTheServerConfirmsTheIdleStillEndsItWithDone) {
    auto s = ready();
    // While this is set the fake counts the IDLE but holds back its confirmation, which opens the
    // gap the interrupt has to fall into.
    fake.imap().hold_idle = true;
    auto idling = std::async(std::launch::async, [&] { return s->idle(10s); });
    while (fake.imap().count("ann@example.com IDLE") == 0) std::this_thread::sleep_for(5ms);
    s->interrupt();
    // Gives the client time to notice the interrupt while the IDLE is still unconfirmed.
    std::this_thread::sleep_for(50ms);
    fake.imap().hold_idle = false;
    EXPECT_EQ(idling.get(), session::idle_end::interrupted);
    EXPECT_EQ(fake.imap().count("ann@example.com DONE"), 1u);
    s->noop();
}

TEST_F(ImapSessionTest, RefusedLoginsAndLostConnectionsAreErrorsOfTheirKind) {
    // Returns the kind of error the login ended with. connect() and capability() stay outside the
    // try, so a failure there is not mistaken for a refusal.
    auto refused = [&](const std::string& token) {
        session s(loopback());
        s.connect();
        s.capability();
        try {
            s.authenticate_xoauth2("ann@example.com", token);
        } catch (const imap_error& e) {
            return e.code();
        }
        // Reached only if the login succeeds. Any kind other than login_refused would do, as it
        // makes the expectations below fail.
        return error_kind::cancelled;
    };
    EXPECT_EQ(refused("not-a-token"), error_kind::login_refused);
    EXPECT_EQ(refused(fake.issue_token("carol@example.net")), error_kind::login_refused)
        << "a token of another account";
    EXPECT_EQ(refused("tok\r\nen"), error_kind::login_refused) << "no line break reaches the server";

    auto s = ready();
    auto idling = std::async(std::launch::async, [&] { return s->idle(10s); });
    while (fake.imap().count("ann@example.com IDLE") == 0) std::this_thread::sleep_for(5ms);
    fake.imap().drop_connections();
    try {
        // get() rethrows on this thread what idle() threw on the other.
        idling.get();
        ADD_FAILURE() << "a dropped connection must fail the idle";
    } catch (const imap_error& e) {
        EXPECT_EQ(e.code(), error_kind::closed);
    }
}

TEST_F(ImapSessionTest, PlainTextOnlyToLoopbackAndTlsIsAlwaysVerified) {
    // Names are never taken at their word, however they begin.
    for (const char* host : {"imap.example.com", "127.example.net", "127.0.0.1.example.net",
                             "localhost.example.net", "::2", "128.0.0.1"}) {
        auto remote = loopback();
        remote.host = host;
        session plain(remote);
        try {
            plain.connect();
            ADD_FAILURE() << "plain IMAP to " << host;
        } catch (const imap_error& e) {
            EXPECT_EQ(e.code(), error_kind::tls) << host;
        }
    }
    // Loopback addresses and the loopback name connect in plain text.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        auto local = loopback();
        local.host = host;
        session plain(local);
        EXPECT_NO_THROW(plain.connect()) << host;
    }
    // The fake speaks no TLS: a TLS session to it never gets to the greeting.
    auto tls = loopback();
    // Host and port are the ones that work in plain text, so the handshake is the only thing left
    // to fail.
    tls.tls = true;
    session secured(tls);
    try {
        secured.connect();
        ADD_FAILURE() << "TLS without a handshake";
    } catch (const imap_error& e) {
        EXPECT_EQ(e.code(), error_kind::tls);
    }
}

TEST(ImapLoopbackHost, OnlyLoopbackLiteralsAndLocalhostMayGoPlain) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.255.3.4", true},
        {"localhost", true},
        {"LocalHost", true},
        {"::1", true},
        {"[::1]", true},
        {"127.example.net", false},
        {"127.0.0.1.nip.io", false},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"::2", false},
        {"", false},
        {"imap.gmail.com", false},
        {"localhost.example.net", false},
    };
    for (const auto& [host, expected] : cases)
        EXPECT_EQ(platform::imap::is_loopback_host(host), expected) << host;
}

}  // namespace
