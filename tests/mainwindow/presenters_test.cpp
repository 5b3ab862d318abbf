/*
 * Drives the presenter and error utilities through a backend that writes each request into one
 * journal, and the window lookups through a registry that the test fills by hand. Time is a manual
 * clock: requests wait on the main queue or on that clock until a helper turns the loop or moves
 * the clock on. The expected result is then a list of strings compared in order. Backend, clock
 * and registry are installed process-wide, so they have to be cleared again before the next test.
 */
#include <gtest/gtest.h>

#include "Core/config/config.h"
#include "mainwindow/presenters/presenter_utility.h"
#include "mainwindow/window/lookups.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "tests/support/main_loop.h"
#include "tests/support/shared_log.h"

namespace {

// The description is what ends up in journal entries and in the log line for a missing controller,
// so each test picks a distinct one.
class Controller final : public VKOPresentable {
  public:
    explicit Controller(std::string name) : name_(std::move(name)) {}
    std::string description() const override { return name_; }

  private:
    std::string name_;
};

// Records what the presenter asked for, in order.
class RecordingBackend final : public VKOPresenterBackend {
  public:
    std::vector<std::string> journal;

    void show_alert(const std::string& title, const std::string& text) override {
        journal.push_back("alert " + title + ": " + text);
    }
    void present_sheet(const std::shared_ptr<VKOPresentable>& c,
                       const std::shared_ptr<VKOPresentable>& parent) override {
        journal.push_back("sheet " + c->description() + " on " + parent->description());
    }
    // The last argument, a callback, is dropped, so no test here can act out a window that reports
    // back through it. Only close() on the returned object is recorded.
    std::unique_ptr<VKOPresentedWindow> present_window(const std::shared_ptr<VKOPresentable>& c,
                                                       int width, int height, bool modal,
                                                       std::function<void()>) override {
        journal.push_back("window " + c->description() + " " + std::to_string(width) + "x" +
                          std::to_string(height) + (modal ? " modal" : ""));
        struct window final : VKOPresentedWindow {
            // A raw pointer: the backend has to outlive a window that may still be closed. The
            // fixture's shared pointer sees to that while a test runs.
            RecordingBackend* backend;
            std::string name;
            void close() override { backend->journal.push_back("close " + name); }
        };
        auto w = std::make_unique<window>();
        w->backend = this;
        // Copied now, so that close() can write its entry without the controller.
        w->name = c->description();
        return w;
    }
    void dismiss_other(const std::shared_ptr<VKOPresentable>& c) override {
        journal.push_back("dismiss other " + c->description());
    }
    void present_error(const std::string& title, const std::string& text,
                       const std::shared_ptr<VKOPresentable>&) override {
        journal.push_back("error " + title + ": " + text);
    }
};

class PresenterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kova_test::setup_shared_log();
        platform::set_clock(clock_);
        VKOPresenterUtility::set_backend(backend_);
    }
    // Both are global. Left in place, they would hand the next test this fixture's stopped clock
    // and old journal.
    void TearDown() override {
        VKOPresenterUtility::set_backend(nullptr);
        platform::set_clock(nullptr);
    }
    // One main-queue turn.
    void turn() {
        // The block goes behind what is already queued, so earlier blocks have run when it does.
        // Blocks which those post in turn land behind it and wait for the next turn().
        bool done = false;
        platform::main_queue().async([&] { done = true; });
        ASSERT_TRUE(kova_test::run_until([&] { return done; }));
    }
    // Moves the clock a second on and waits for the journal to reach `size`.
    bool one_second_later(std::size_t size) {
        clock_->advance(std::chrono::seconds(1));
        // At least `size` entries, not exactly: a surplus one shows up when the caller compares
        // the whole journal.
        return kova_test::run_until([&] { return backend_->journal.size() >= size; });
    }

    std::shared_ptr<platform::manual_clock> clock_ = std::make_shared<platform::manual_clock>();
    std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
};

TEST_F(PresenterTest, AnAlertComesAfterTwoHopsBehindWhatTheQueueHeld) {
    VKOPresenterUtility::show_alert("Title", "Text");
    // The queue now holds the alert's first hop, then this block. The first hop posts the second
    // one behind both, so the alert lands after "queued before" although it was asked for first.
    platform::main_queue().async([this] { backend_->journal.push_back("queued before"); });
    EXPECT_TRUE(backend_->journal.empty()) << "never within the call";
    turn();
    turn();
    EXPECT_EQ(backend_->journal, (std::vector<std::string>{"queued before", "alert Title: Text"}));
}

TEST_F(PresenterTest, PresentThenDismissOneSecondLaterEachWithTheCompletionOnce) {
    auto controller = std::make_shared<Controller>("add-account");
    auto parent = std::make_shared<Controller>("prefs");
    int completions = 0;
    // Without a parent the controller gets a window of its own; with one, as in the next call, it
    // becomes a sheet on that parent.
    VKOPresenterUtility::present_controller(controller, nullptr, true);
    VKOPresenterUtility::present_controller(std::make_shared<Controller>("waiting"), parent, true);
    // Asked for before the window exists. It still works because presenting and dismissing wait
    // equally long and keep their order.
    VKOPresenterUtility::dismiss_controller(controller, [&] { ++completions; });
    // Turns the queue without moving the clock, so nothing that waits for the second may show.
    turn();
    EXPECT_TRUE(backend_->journal.empty()) << "nothing before a second has passed";
    ASSERT_TRUE(one_second_later(3));
    EXPECT_EQ(backend_->journal,
              (std::vector<std::string>{"window add-account 800x600 modal",
                                        "sheet waiting on prefs", "close add-account"}));
    EXPECT_EQ(completions, 1);
    // The sheet is still up at this point, but it is not counted as a window.
    EXPECT_EQ(VKOPresenterUtility::window_count(), 0u);
}

TEST_F(PresenterTest, DismissingAnUnknownControllerWarnsAndCallsNoCompletion) {
    auto sheet = std::make_shared<Controller>("Removing...");
    bool completed = false;
    // This controller was not presented, so the request is passed to the backend as dismiss_other
    // and a warning is logged.
    VKOPresenterUtility::dismiss_controller(sheet, [&] { completed = true; });
    ASSERT_TRUE(one_second_later(1));
    EXPECT_EQ(backend_->journal, (std::vector<std::string>{"dismiss other Removing..."}));
    EXPECT_FALSE(completed);
    auto lines = kova_test::shared_log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "dismiss missing controller Removing..."),
              lines.end());
}

TEST_F(PresenterTest, ErrorsAreTitledWithTheProductName) {
    set_app_name("Kova Mail");
    VKOErrorUtility::present_error(VKOError("test", 3, "The message could not be printed"));
    // The clock is not moved here: an error does not wait for the second that controllers wait.
    ASSERT_TRUE(kova_test::run_until([&] { return !backend_->journal.empty(); }));
    EXPECT_EQ(backend_->journal,
              (std::vector<std::string>{"error Kova Mail: The message could not be printed"}));
    // The domain "test" is replaced by the app name, while the code 3 is kept.
    auto presentable = make_presentable_error(VKOError("test", 3, "x"));
    EXPECT_EQ(presentable.domain, "Kova Mail");
    EXPECT_EQ(presentable.code, 3);
}

class PresenterRegistry final : public VKOWindowRegistry {
  public:
    // Plain fields, so that a test can change the windows and the focus between two lookups.
    std::vector<VKOWindowHandle> handles;
    const void* active = nullptr;
    const void* main = nullptr;
    std::vector<VKOWindowHandle> windows() const override { return handles; }
    const void* active_window() const override { return active; }
    const void* main_window() const override { return main; }
};

// Two empty types are enough, since the lookup tells controllers apart by class.
class Composer final : public VKOResponder {};
class Root final : public VKOResponder {};

TEST(Lookups, TheFirstControllerOnTheFocusChainOfTheActiveElseTheMainWindow) {
    auto registry = std::make_shared<PresenterRegistry>();
    VKOLookups::set_registry(registry);
    // Only the addresses matter; they serve as the identity of windows and views.
    int main_window = 0, composer_window = 0, entry = 0, hidden = 0;
    auto root = std::make_shared<Root>();
    auto composer = std::make_shared<Composer>();
    VKOLookups::map_controller(&main_window, root);
    VKOLookups::map_controller(&composer_window, composer);
    // Each handle is a window, whether it is visible, and its focus chain. `entry` has no
    // controller mapped, so the lookup must go past it to the main window to find root.
    registry->handles = {{&main_window, true, {&entry, &main_window}},
                         {&composer_window, true, {&composer_window}},
                         {&hidden, false, {&hidden}}};
    EXPECT_FALSE(VKOLookups::first_responder_of_class<Root>()) << "no active and no main window";
    registry->main = &main_window;
    EXPECT_EQ(VKOLookups::first_responder_of_class<Root>(), root);
    registry->active = &composer_window;
    // The active window replaces the main one altogether: root is not found through the main
    // window once another is active.
    EXPECT_FALSE(VKOLookups::first_responder_of_class<Root>());
    EXPECT_EQ(VKOLookups::first_responder_of_class<Composer>(), composer);
    EXPECT_EQ(VKOLookups::visible_windows().size(), 2u);
    // Unlike visible_windows(), this counts the hidden window too.
    EXPECT_EQ(VKOLookups::windows_without_status_bar().size(), 3u);
    EXPECT_EQ(VKOLookups::visible_controllers<Composer>().size(), 1u);
    composer.reset();  // a controller that went away is not found
    EXPECT_TRUE(VKOLookups::visible_controllers<Composer>().empty());
    VKOLookups::set_registry(nullptr);
}

}  // namespace
