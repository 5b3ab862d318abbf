// The welcome screen after a sign-in and the window shown while the browser
// sign-in runs, on a display.
#include <gtest/gtest.h>

#include <gtkmm/init.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/welcome_screen.h"
#include "platform/dispatch/clock.h"
#include "tests/support/atspi_tree.h"
#include "tests/support/main_loop.h"

namespace {

using kova_test::run_until;

struct recorder final : VKOAddAccountResultViewControllerProtocol {
    int answers = 0;
    VKOAccountPushNewsletterChoose last{true, true};
    void add_account_answered(const VKOAccountPushNewsletterChoose& choice) override {
        ++answers;
        last = choice;
    }
};

class WelcomeScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("GSK_RENDERER", "cairo", 1);
        gtk_init();
        Gtk::init_gtkmm_internals();
        platform::set_clock(clock);
    }
    void TearDown() override { platform::set_clock(nullptr); }

    // A screen presented through the maker, once its second has passed.
    std::shared_ptr<VKOAddAccountViewController> present(
        const std::shared_ptr<recorder>& delegate) {
        auto screen = std::dynamic_pointer_cast<VKOAddAccountViewController>(
            maker->create_view_controller(nullptr, delegate));
        maker->present_controller(screen);
        EXPECT_FALSE(
            run_until([&] { return screen->window != nullptr; }, std::chrono::milliseconds(100)));
        clock->advance(std::chrono::seconds(1));
        EXPECT_TRUE(run_until([&] { return screen->window && screen->window->get_visible(); }));
        return screen;
    }

    std::shared_ptr<platform::manual_clock> clock = std::make_shared<platform::manual_clock>();
    std::shared_ptr<VKOAddAccountCreateViewController> maker =
        std::make_shared<VKOAddAccountCreateViewController>(nullptr);
};

TEST_F(WelcomeScreenTest, GoOrClosingAnswersOnceWithPushAndNoNewsletter) {
    struct row {
        const char* how;
        bool press_go;
    };
    for (auto r : {row{"GO", true}, row{"window closed", false}}) {
        SCOPED_TRACE(r.how);
        auto delegate = std::make_shared<recorder>();
        auto screen = present(delegate);
        ASSERT_TRUE(screen->window);
        EXPECT_TRUE(screen->window->get_modal());
        const int side = VKOAddAccountViewController::preferred_content_size;
        EXPECT_TRUE(run_until([&] {
            return screen->view().get_width() == side && screen->view().get_height() == side;
        }));
        if (r.press_go)
            screen->go_on();
        else
            screen->window->close();
        EXPECT_TRUE(run_until([&] { return !screen->window->get_visible(); }));
        screen->go_on();
        EXPECT_EQ(delegate->answers, 1);
        EXPECT_TRUE(delegate->last.push) << "push is the IDLE watch, on by default";
        EXPECT_FALSE(delegate->last.newsletter);
    }
}

TEST_F(WelcomeScreenTest, WithoutADelegateGoOnlyClosesTheWindow) {
    auto screen = present(nullptr);
    screen->go_on();
    EXPECT_TRUE(run_until([&] { return !screen->window->get_visible(); }));
}

// A screen reader reads the welcome screen's title and its three buttons by
// what they say, and nothing on it by a type name (the links, the picture,
// the background, the frame holding them).
TEST_F(WelcomeScreenTest, AScreenReaderReadsEachPartByWhatItSays) {
    auto screen = present(nullptr);
    std::optional<kova_test::atspi_node> window;
    run_until([&] {
        window.reset();
        auto tree = kova_test::read_own_accessibility_tree();
        if (!tree) return false;
        for (const auto& w : tree->children)
            if (!w.find_all("button").empty()) window = w;
        return window && window->find_all("button").size() >= 3;
    });
    ASSERT_TRUE(window) << "the welcome screen was not read";
    std::vector<std::string> buttons;
    for (const auto* b : window->find_all("button")) buttons.push_back(b->name);
    EXPECT_EQ(buttons, (std::vector<std::string>{"GO", "Privacy Policy", "Term of Service"}))
        << window->text();
    const auto misread = kova_test::misread_nodes(*window);
    EXPECT_TRUE(misread.empty()) << testing::PrintToString(misread) << "\n" << window->text();
    screen->go_on();
}

TEST_F(WelcomeScreenTest, TheWaitWindowCancelsWhenClosedButNotWhenDismissed) {
    int cancels = 0;
    auto close = maker->show_sign_in_wait([&] { ++cancels; });
    auto find_wait = [] {
        for (auto* w : Gtk::Window::list_toplevels())
            if (w->get_visible() && !dynamic_cast<VKONewsLetterWindow*>(w)) return w;
        return static_cast<Gtk::Window*>(nullptr);
    };
    ASSERT_TRUE(run_until([&] { return find_wait() != nullptr; }));
    find_wait()->close();
    EXPECT_TRUE(run_until([&] { return find_wait() == nullptr; }));
    EXPECT_EQ(cancels, 1);
    close();

    auto dismiss = maker->show_sign_in_wait([&] { ++cancels; });
    ASSERT_TRUE(run_until([&] { return find_wait() != nullptr; }));
    dismiss();
    EXPECT_TRUE(run_until([&] { return find_wait() == nullptr; }));
    EXPECT_EQ(cancels, 1);
}

}  // namespace
