// New mail over IMAP IDLE: from a message added to the fake's mailbox to the
// client's IDLE ending with the change, over 50 messages on one connection.
// This is the signal half of the way to the thread row; the inbox refresh
// it triggers is measured by the sync benchmarks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/imap/session.h"
#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/server.h"

namespace {

void idle_signal(benchmark::State& state) {
    fake_google::fake_server fake;
    fake.seed(fake_google::default_fixtures());
    fake.start();
    const std::string mail = "ann@example.com";
    platform::imap::session session({.host = "127.0.0.1",
                                     .port = static_cast<std::uint16_t>(fake.imap().port()),
                                     .tls = false});
    session.connect();
    session.capability();
    session.authenticate_xoauth2(mail, fake.issue_token(mail));
    session.open_mailbox("INBOX");
    std::vector<double> latencies;
    for (auto _ : state) {
        auto idles = fake.imap().count(mail + " IDLE");
        auto idling =
            std::async(std::launch::async, [&] { return session.idle(std::chrono::seconds(10)); });
        while (fake.imap().count(mail + " IDLE") == idles) std::this_thread::yield();
        auto start = std::chrono::steady_clock::now();
        fake.with_state([&](fake_google::fake_state& s) {
            s.account(mail).insert_message("From: b@example.org\r\nSubject: n\r\n\r\nx\r\n",
                                           {"INBOX", "UNREAD"});
        });
        if (idling.get() != platform::imap::session::idle_end::changed)
            state.SkipWithError("no change seen");
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        latencies.push_back(took.count() * 1000);
    }
    session.logout();
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["median_ms"] = latencies[latencies.size() / 2];
        state.counters["worst_ms"] = latencies.back();
    }
}
BENCHMARK(idle_signal)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
