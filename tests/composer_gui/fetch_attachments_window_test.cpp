/*
 * Checks the attachment download window on a live GTK display, with time moved by hand. The
 * fixture installs a manual clock and a GTK presenter backend as process-wide state before the
 * test and clears both afterwards. The test presents the controller, steps the clock, turns the
 * main loop until a condition holds, and reaches the window through the root of the controller's
 * view.
 */
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include "composer/commands/ui/fetch_attachments_view_controller.h"
#include "platform/dispatch/clock.h"
#include "tests/support/main_loop.h"

namespace kova_test {
namespace {

class FetchWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Set before GTK starts, because GTK reads the variable when it chooses how to draw; the
        // last argument replaces a value already in the environment.
        setenv("GSK_RENDERER", "cairo", 1);
        gtk_init();
        Gtk::init_gtkmm_internals();
    }
    void SetUp() override {
        // The clock goes in before the backend and comes out after it, so the backend is installed
        // only while the manual clock is.
        platform::set_clock(clock_);
        VKOPresenterUtility::set_backend(std::make_shared<VKOGtkPresenterBackend>(nullptr));
    }
    void TearDown() override {
        VKOPresenterUtility::set_backend(nullptr);
        platform::set_clock(nullptr);
    }

    static Gtk::Window* window_of(VKOComposerFetchAttachmentsViewController& c) {
        // A view outside a window has no root, so the cast yields null; the test reads null as
        // "not shown".
        return dynamic_cast<Gtk::Window*>(c.view().get_root());
    }
    static std::string label_text(Gtk::Widget& view) {
        // Looks at direct children only and stops at the first label; without one the result is an
        // empty string.
        for (auto* child = view.get_first_child(); child; child = child->get_next_sibling())
            if (auto* label = dynamic_cast<Gtk::Label*>(child)) return label->get_text();
        return {};
    }

    std::shared_ptr<platform::manual_clock> clock_ = std::make_shared<platform::manual_clock>();
};

TEST_F(FetchWindowTest, TheWindowComesASecondLaterFixedAndOnlyItsDismissalTakesItAway) {
    auto controller = std::make_shared<VKOComposerFetchAttachmentsViewController>();
    VKOPresenterUtility::present_controller(controller, nullptr, false);
    // The manual clock has not moved yet, so 100 ms of real time must bring no window.
    EXPECT_FALSE(run_until([&] { return window_of(*controller) != nullptr; },
                           std::chrono::milliseconds(100)));

    clock_->advance(std::chrono::seconds(1));
    ASSERT_TRUE(run_until([&] {
        auto* w = window_of(*controller);
        // Width stays zero until layout has run, and the size checks below need a finished layout.
        return w && w->get_visible() && controller->view().get_width() > 0;
    }));
    auto* window = window_of(*controller);
    EXPECT_EQ(label_text(controller->view()), "Downloading Attachments...");
    EXPECT_EQ(window->get_title(), "Downloading Attachments...");
    EXPECT_FALSE(window->get_deletable());
    EXPECT_FALSE(window->get_resizable());
    int width = 0, height = 0;
    window->get_default_size(width, height);
    EXPECT_EQ(std::pair(width, height), std::pair(300, 100));
    EXPECT_EQ(std::pair(controller->view().get_width(), controller->view().get_height()),
              std::pair(300, 100));

    // Closing from the keyboard or the window manager is refused.
    window->close();
    EXPECT_FALSE(run_until([&] { return !window->get_visible(); }, std::chrono::milliseconds(100)));
    EXPECT_EQ(VKOPresenterUtility::window_count(), 1u);

    bool dismissed = false;
    // The callback writes to a local by reference, so the test waits for it here before it
    // returns.
    VKOPresenterUtility::dismiss_controller(controller, [&] { dismissed = true; });
    clock_->advance(std::chrono::seconds(1));
    ASSERT_TRUE(run_until([&] { return dismissed; }));
    EXPECT_EQ(VKOPresenterUtility::window_count(), 0u);
    EXPECT_EQ(window_of(*controller), nullptr);
}

}  // namespace
}  // namespace kova_test
