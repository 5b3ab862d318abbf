// Secondary windows: made through open_window_controller, alive while open,
// their owner told once when they close.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include <string>
#include <vector>

#include "platform/foundation/user_defaults.h"
#include "tests/support/main_loop.h"
#include "tests/support/toolkit_complaints.h"
#include "toolkit/controllers/generic_window_controller.h"

namespace {

// Counts close notices, so a test can tell a missing notice (0) from a repeated one (2).
class Owner : public VKOManageWindowControllerProtocol {
  public:
    int closed = 0;
    void window_controller_closed(VKOGenericWindowController&) override { ++closed; }
};

class Content : public VKOViewController {};

// Setting the title in window_did_load works only if the window already exists when that hook
// runs. The loaded count shows that opening runs the hook once, before show_window.
class Screen : public VKOGenericWindowController {
  public:
    int loaded = 0;
    std::shared_ptr<VKOViewController> make_content_view_controller() override {
        return std::make_shared<Content>();
    }
    void window_did_load() override {
        ++loaded;
        window()->set_title("Screen");
    }
};

class Sized : public VKOWindowGeneratorProtocol {
  public:
    platform::size preferred_content_size() const override { return {420, 310}; }
};

class WindowControllerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        gtk_init();
        Gtk::init_gtkmm_internals();
    }
};

TEST_F(WindowControllerTest, TheOwnerIsToldOnceWhetherTheWindowIsClosedOrCancelled) {
    for (bool cancel : {false, true}) {
        auto owner = std::make_shared<Owner>();
        // The only strong reference the test takes ends with the inner block. After that the weak
        // pointer shows whether the open controller stays alive without the test's help, and later
        // whether closing lets it go.
        std::weak_ptr<Screen> weak;
        {
            auto screen = open_window_controller<Screen>("screen_framex", owner);
            weak = screen;
            EXPECT_EQ(screen->loaded, 1);
            ASSERT_TRUE(screen->window());
            EXPECT_EQ(screen->window()->get_title(), "Screen");
            EXPECT_TRUE(screen->window_state);
            EXPECT_EQ(screen->window()->get_child(), &screen->content_view_controller()->view());
            screen->show_window();
        }
        // Nobody but its own close observer keeps the controller.
        ASSERT_FALSE(weak.expired());
        // Both ways of closing must end the same. The temporary from lock() holds the controller
        // until the whole statement is done, so it cannot be destroyed in the middle of its own
        // call.
        if (cancel)
            weak.lock()->cancel();
        else
            weak.lock()->window()->close();
        ASSERT_TRUE(kova_test::run_until([&] { return weak.expired(); })) << cancel;
        EXPECT_EQ(owner->closed, 1) << cancel;
    }
}

TEST_F(WindowControllerTest, AClosedWindowGoesWithoutAToolkitComplaint) {
    kova_test::toolkit_complaints complaints;
    for (bool cancel : {false, true}) {
        auto owner = std::make_shared<Owner>();
        std::weak_ptr<Screen> weak;
        {
            auto screen = open_window_controller<Screen>(std::nullopt, owner);
            weak = screen;
            screen->show_window();
        }
        if (cancel)
            weak.lock()->cancel();
        else
            weak.lock()->window()->close();
        ASSERT_TRUE(kova_test::run_until([&] { return weak.expired(); })) << cancel;
    }
    // The message after << is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(complaints.heard().empty()) << complaints.heard().front();
}

TEST_F(WindowControllerTest, AKeptSizeComesBackAndAGeneratorGetsAFixedWindowOfItsSize) {
    // The frame must be stored before the controller opens, under the same name that is passed to
    // it. The second pair is the size, so 1000 by 700 is expected back as the default size.
    platform::user_defaults::shared().set_string("kept_framex", "{{0, 0}, {1000, 700}}");
    auto owner = std::make_shared<Owner>();
    auto kept = open_window_controller<Screen>("kept_framex", owner);
    int w = 0, h = 0;
    kept->window()->get_default_size(w, h);
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(h, 700);
    // The size request is the window's lower limit. The kept 1000 by 700 lies above 800 by 600, so
    // it comes back unchanged.
    kept->window()->get_size_request(w, h);
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 600);

    auto plain = open_window_controller<Screen>(std::nullopt, owner, std::make_shared<Sized>());
    EXPECT_FALSE(plain->window_state);
    plain->window()->get_default_size(w, h);
    EXPECT_EQ(w, 420);
    EXPECT_EQ(h, 310);
    EXPECT_FALSE(plain->window()->get_deletable());
    EXPECT_FALSE(plain->window()->get_resizable());
    kept->show_window();
    plain->show_window();
    // Both controllers report to the same owner, so one notice from each brings the count to 2.
    kept->cancel();
    plain->cancel();
    ASSERT_TRUE(kova_test::run_until([&] { return owner->closed == 2; }));
}

}  // namespace
