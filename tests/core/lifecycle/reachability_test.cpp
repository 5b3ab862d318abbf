/*
 * Checks how VKOReachability turns the reports of a monitor into listener calls and log lines. The
 * test and the fake monitor share one control block, through which the test sets the status and
 * sends reports. start_listening() reads the status into was_reachable and starts the monitor; if
 * it was reachable, the first reachable report brings no news and is dropped, once in the object's
 * life. Later reports go to the listeners in order, until stop_listening() stops the monitor.
 */
#include "Core/lifecycle/reachability.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "tests/support/shared_log.h"

namespace {

using platform::reachability_status;
using state = reachability_status::state;

// A monitor whose status the test sets and whose reports it sends.
class fake_monitor final : public platform::reachability_monitor {
  public:
    struct control {
        // Reachable by default. A test that needs an unreachable start has to change this before
        // start_listening(), which reads it.
        reachability_status status{state::reachable, "full"};
        report on_change;
        int starts = 0;
        int stops = 0;
        // Stores the status before reporting, so a status() call made from inside the report sees
        // the same state. While no callback is set, the status changes silently.
        void send(state value) {
            status.value = value;
            status.connection = value == state::reachable ? "full" : "";
            if (on_change) on_change(status);
        }
    };
    // The monitor is moved into VKOReachability, so the shared control block is the test's
    // remaining way to steer it.
    explicit fake_monitor(std::shared_ptr<control> c) : c_(std::move(c)) {}
    reachability_status status() const override { return c_->status; }
    void start(report on_change) override {
        ++c_->starts;
        c_->on_change = std::move(on_change);
    }
    void stop() override {
        ++c_->stops;
        // Dropping the callback makes a later send() report to nobody, and lets a test see that
        // the stop arrived.
        c_->on_change = nullptr;
    }

  private:
    std::shared_ptr<control> c_;
};

struct reachability_listener final : VKOReachabilityProtocol {
    std::vector<bool> reports;
    void reachability_changed(bool reachable) override { reports.push_back(reachable); }
};

struct fixture {
    // Must stay declared before reachability: members are initialised in this order, and the
    // monitor built there takes a copy of this pointer.
    std::shared_ptr<fake_monitor::control> monitor = std::make_shared<fake_monitor::control>();
    VKOReachability reachability{std::make_unique<fake_monitor>(monitor)};
    std::shared_ptr<reachability_listener> heard = std::make_shared<reachability_listener>();

    fixture() {
        kova_test::setup_shared_log();
        reachability.multi_delegate.add(heard);
        // Counted before the test sends any report. If 5 matching lines exist already, logged()
        // begins at index 5, the first line this test can have caused.
        earlier_ = all_logged().size();
    }
    // Only this test's lines: the log is the process's, and earlier tests
    // of the same process wrote into it too.
    std::vector<std::string> logged() const {
        // Relies on the log only growing during a test. Were it cleared in between, the start
        // position could lie beyond the end.
        auto lines = all_logged();
        return {lines.begin() + static_cast<std::ptrdiff_t>(earlier_), lines.end()};
    }

  private:
    static std::vector<std::string> all_logged() {
        return kova_test::shared_log_lines_starting("Network Status Changed: ");
    }
    std::size_t earlier_ = 0;
};

}  // namespace

TEST(Reachability, TheFirstReachableReportOfAReachableStartIsSwallowedOnce) {
    fixture f;
    f.reachability.start_listening();
    EXPECT_TRUE(f.reachability.was_reachable);
    f.monitor->send(state::reachable);  // the report the monitor gives at start
    EXPECT_TRUE(f.heard->reports.empty());
    EXPECT_TRUE(f.logged().empty());
    // Turns false once a report has been swallowed, and this is what lets later reachable reports
    // through.
    EXPECT_FALSE(f.reachability.first);

    f.monitor->send(state::not_reachable);
    f.monitor->send(state::reachable);
    EXPECT_EQ(f.heard->reports, (std::vector<bool>{false, true}));
    EXPECT_EQ(f.logged(), (std::vector<std::string>{"Network Status Changed: not reachable",
                                                    "Network Status Changed: reachable (full)"}));

    // Never again in this process: a new listening period passes its first report on.
    f.reachability.stop_listening();
    f.reachability.start_listening();
    // The same situation as the first start, reachable with a reachable report, yet now it is
    // passed on as the third entry, because first is already false.
    f.monitor->send(state::reachable);
    EXPECT_EQ(f.heard->reports, (std::vector<bool>{false, true, true}));
}

TEST(Reachability, AnUnreachableStartPassesTheFirstReportOn) {
    fixture f;
    // Set directly and not through send(), so that the state is in place before listening starts
    // and no report goes out.
    f.monitor->status.value = state::not_reachable;
    f.reachability.start_listening();
    EXPECT_FALSE(f.reachability.was_reachable);
    f.monitor->send(state::not_reachable);
    EXPECT_EQ(f.heard->reports, (std::vector<bool>{false}));
    EXPECT_EQ(f.logged(), (std::vector<std::string>{"Network Status Changed: not reachable"}));
    // An unreachable report does not use up the one-time swallowing.
    EXPECT_TRUE(f.reachability.first);
}

TEST(Reachability, StartAndStopRunTheMonitorOnceEachAndWakeReadsTheStateAfresh) {
    fixture f;
    f.reachability.start_listening();
    // A repeated start while already listening must not reach the monitor again, so the count
    // stays at 1.
    f.reachability.start_listening();
    EXPECT_EQ(f.monitor->starts, 1);
    f.reachability.stop_listening();  // sleep
    f.reachability.stop_listening();
    EXPECT_EQ(f.monitor->stops, 1);
    EXPECT_FALSE(f.reachability.listening);
    EXPECT_FALSE(f.monitor->on_change);  // nothing arrives while not listening

    // Changes the state while nobody listens. was_reachable was true from the first start, so it
    // can become false below only if the second start reads the status again.
    f.monitor->status.value = state::not_reachable;
    f.reachability.start_listening();  // wake
    EXPECT_EQ(f.monitor->starts, 2);
    EXPECT_FALSE(f.reachability.was_reachable);
}

TEST(Reachability, AReleasedListenerHearsNothingAndWithoutAMonitorNothingHappens) {
    fixture f;
    auto other = std::make_shared<reachability_listener>();
    f.reachability.multi_delegate.add(other);
    f.heard.reset();
    f.monitor->status.value = state::not_reachable;
    f.reachability.start_listening();
    f.monitor->send(state::not_reachable);
    EXPECT_EQ(other->reports, (std::vector<bool>{false}));
    // After the report only the live listener is counted, although two were added.
    EXPECT_EQ(f.reachability.multi_delegate.count(), 1u);

    // With no monitor the listening flag still follows start and stop, and was_reachable comes out
    // false as there is no status to read.
    VKOReachability without(nullptr);
    without.start_listening();
    EXPECT_TRUE(without.listening);
    EXPECT_FALSE(without.was_reachable);
    without.stop_listening();
    EXPECT_FALSE(without.listening);
}
