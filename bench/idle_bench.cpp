// New mail over IMAP IDLE, over 50 messages each:
// - idle_signal: from a message added to the fake's mailbox to the client's
//   IDLE ending with the change, on one connection;
// - idle_to_thread_row: from a message added to the fake's mailbox to its
//   thread row in the store, with the IDLE supervisor and the app cycle
//   running as in the program (one inbox refresh per message, no polling).
//   The next message is added once the watch idles again, a second after the
//   refresh request.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "bench/sync_world.h"
#include "platform/entity/main_context.h"
#include "platform/imap/session.h"
#include "sync/app_cycle_manager.h"
#include "sync/idle_manager.h"
#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/server.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Takes its own copy because it sorts. With 50 values the median is the one at index 25, the upper
// of the middle two. A run skipped before its first measurement has no values and gets no
// counters.
void report(benchmark::State& state, std::vector<double> latencies_ms) {
    std::sort(latencies_ms.begin(), latencies_ms.end());
    if (latencies_ms.empty()) return;
    state.counters["median_ms"] = latencies_ms[latencies_ms.size() / 2];
    state.counters["worst_ms"] = latencies_ms.back();
}

// Runs the main context (where the supervisor, the watches' restarts and the
// refresh requests live) until `done` holds; false after `limit`.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    // The condition is tested before the deadline, so one that already holds succeeds whatever the
    // limit. Each round drains the ready events without blocking, then sleeps for at least 500
    // microseconds, which also bounds how finely a latency measured through this function can be
    // resolved.
    auto deadline = clock_type::now() + limit;
    while (!done()) {
        if (clock_type::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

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
        // The count must be read before the IDLE is launched. Read afterwards, it could already
        // include the new command, and the wait below would never end.
        auto idles = fake.imap().count(mail + " IDLE");
        auto idling =
            std::async(std::launch::async, [&] { return session.idle(std::chrono::seconds(10)); });
        while (fake.imap().count(mail + " IDLE") == idles) std::this_thread::yield();
        // The other thread is now in its IDLE as the fake has counted the command. The clock
        // starts ahead of the insertion, so the time to insert is part of the latency.
        auto start = std::chrono::steady_clock::now();
        fake.with_state([&](fake_google::fake_state& s) {
            s.account(mail).insert_message("From: b@example.org\r\nSubject: n\r\n\r\nx\r\n",
                                           {"INBOX", "UNREAD"});
        });
        // Blocks until the IDLE returns, after which this thread may use the session again. An
        // IDLE that runs out its ten seconds without news does not end as changed.
        if (idling.get() != platform::imap::session::idle_end::changed)
            state.SkipWithError("no change seen");
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        // Manual time is given in seconds, while the latencies kept for report are in
        // milliseconds: 0.004 here is 4 there.
        state.SetIterationTime(took.count());
        latencies.push_back(took.count() * 1000);
    }
    session.logout();
    report(state, std::move(latencies));
}
BENCHMARK(idle_signal)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

void idle_to_thread_row(benchmark::State& state) {
    using platform::entity::fetch_request;
    using platform::entity::key;
    kova_bench::world w(
        "kova_idle_bench",
        [](fake_google::mailbox& box) {
            auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
            // The start lies 200 * 60'000 = 12,000,000 ms, or 200 minutes, before now.
            fake_google::generate_messages(box, 200, 1, now_ms - 200 * 60'000);
        },
        std::nullopt);
    // Written and waited for before the cycle and the supervisor start, so both find the state
    // already in the store.
    w.store->perform_write_and_wait([&](kova_bench::transaction& tx) {
        existing_in(tx, w.account)->set_pushState(raw_value(push_condition::p_done));
    });

    // Declared ahead of the cycle and the supervisor, which are handed it, so it is destroyed
    // after them.
    VKOReachability network{nullptr};
    VKOAppCycleManager cycle;
    cycle.set_reachability(network);
    cycle.set_inbox_finder([&](const std::string&) { return w.inbox; });
    cycle.start_cycle_on_main();
    auto supervisor = std::make_shared<VKOIdleManager>(
        [&] { return std::vector<std::shared_ptr<VKOAccountShadow>>{w.shadow()}; });
    supervisor->set_reachability(network);
    // This joins the two halves: the supervisor asks for a refresh by mail address and the cycle
    // carries it out. The lambda refers to the local cycle, which therefore has to outlive the
    // supervisor.
    supervisor->refresh_inbox = [&](const std::string& mail) { cycle.refresh_account_inbox(mail); };
    supervisor->start();

    auto& imap = w.fake.imap();
    const auto idle_entry = kova_bench::k_mail + " IDLE";
    auto& reader = *platform::entity::main_context::shared();
    // Looks for the message by its Gmail id, then for a sort row pointing to it. A stored message
    // without such a row does not count as arrived.
    auto has_thread_row = [&](const std::string& id) {
        auto message =
            reader.fetch_one(fetch_request{VKOMessage::entity_name, key("gmailMessageId") == id});
        return message && reader.count(fetch_request{VKOThreadSort::entity_name,
                                                     key("message") == message}) > 0;
    };
    // The start's folder list and first inbox refresh are not measured.
    if (!pump_until(
            [&] {
                // Both must hold: the watch has sent its first IDLE, and no start-up refresh is
                // left that could pick up the first measured message.
                return imap.count(idle_entry) == 1 &&
                       cycle.refresh_folder_queue.operation_count() == 0;
            },
            std::chrono::seconds(60))) {
        // Skipping ahead of the loop leaves it no passes to run, so control goes straight on to
        // the teardown.
        state.SkipWithError("the watch did not start");
    }

    std::vector<double> latencies;
    int serial = 0;
    for (auto _ : state) {
        // Read before the message is added, so that the IDLE sent after the refresh raises the
        // count above it.
        auto idles = imap.count(idle_entry);
        std::string id = w.fake.with_state([&](fake_google::fake_state& s) {
            // The serial number gives each message its own subject and Message-ID, from 1 up to
            // 50.
            auto number = std::to_string(++serial);
            return s.account(kova_bench::k_mail)
                .insert_message("From: Dana <dana@example.org>\r\nSubject: New " + number +
                                    "\r\nMessage-ID: <new-" + number +
                                    "@example.org>\r\n\r\nJust arrived.\r\n",
                                {"INBOX", "UNREAD"})
                .id;
        });
        // Starts once the insertion has returned, unlike in idle_signal, so only the way from
        // mailbox to thread row is measured.
        auto start = clock_type::now();
        if (!pump_until([&] { return has_thread_row(id); }, std::chrono::seconds(30))) {
            // SkipWithError does not leave a range-based loop by itself, hence the break.
            state.SkipWithError("the new message did not arrive");
            break;
        }
        std::chrono::duration<double> took = clock_type::now() - start;
        state.SetIterationTime(took.count());
        latencies.push_back(took.count() * 1000);
        // The latency is already recorded, so this wait is not in it. It keeps the next message
        // from being added before the watch is listening again.
        if (!pump_until([&] { return imap.count(idle_entry) > idles; }, std::chrono::seconds(30))) {
            state.SkipWithError("the watch did not idle again");
            break;
        }
    }
    report(state, std::move(latencies));
    // The order matters: the supervisor, which requests refreshes, is let go first, then the queue
    // is given up to 30 seconds to empty while the main context still runs, and the shared context
    // goes last. The reader refers to that context and must not be used afterwards.
    supervisor.reset();
    pump_until([&] { return cycle.refresh_folder_queue.operation_count() == 0; },
               std::chrono::seconds(30));
    platform::entity::main_context::release_shared();
}
BENCHMARK(idle_to_thread_row)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
