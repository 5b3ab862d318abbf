// The GTK controllers on a display: the load order with the appearance, the
// spinner switch, the small views and file icons.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include <fstream>
#include <thread>

#include "platform/dispatch/clock.h"
#include "platform/layer/appearance.h"
#include "tests/support/fresh_folder.h"
#include "tests/support/main_loop.h"
#include "toolkit/controllers/file_thumbnail.h"
#include "toolkit/controllers/small_views.h"
#include "toolkit/controllers/view_controller.h"

namespace {

class ControllersGuiTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite. No Gtk::Application is created here to initialise the
    // libraries, so GTK is started first and then the gtkmm type wrappers that Glib::wrap needs.
    static void SetUpTestSuite() {
        gtk_init();
        Gtk::init_gtkmm_internals();
    }
    // The override and the clock are global to the process. They are reset here rather than in the
    // tests, so a failed assertion cannot leave them set for the next test.
    void TearDown() override {
        platform::clear_appearance_override();
        platform::set_clock(nullptr);
    }
};

class Appearing : public VKOViewController {
  public:
    std::vector<std::string> seen;
    // Both hooks record `dark_mode` as it is at the time of the call, so `seen` shows the order
    // and the value together.
    void setup_interface() override { seen.push_back(dark_mode ? "setup dark" : "setup light"); }
    void update_appearance() override { seen.push_back(dark_mode ? "dark" : "light"); }
};

TEST_F(ControllersGuiTest, SetupSeesLightThenTheAppearanceHookGetsTheRealValueAndEachSwitch) {
    platform::set_appearance_override(platform::appearance::dark);
    Appearing controller;
    // The first call to view() loads the controller: setup_interface() runs while `dark_mode` is
    // still false, then update_appearance() runs with the real value.
    controller.view();
    EXPECT_EQ(controller.seen, (std::vector<std::string>{"setup light", "dark"}));
    // The name contains the namespace, so moving or renaming the class changes it.
    EXPECT_EQ(controller.view().name, "(anonymous namespace)::Appearing");
    platform::set_appearance_override(platform::appearance::light);
    // The switch arrives through the main loop, so the test has to run the loop until the third
    // entry appears.
    ASSERT_TRUE(kova_test::run_until([&] { return controller.seen.size() == 3; }));
    EXPECT_EQ(controller.seen.back(), "light");
    EXPECT_FALSE(controller.dark_mode);
}

TEST_F(ControllersGuiTest, AShowAfterAHideKeepsTheSpinnerAndALoneHideHidesItASecondLater) {
    auto clock = std::make_shared<platform::manual_clock>();
    // Installed before the first hide, so the delay of one second is measured on a clock that
    // moves when the test advances it.
    platform::set_clock(clock);
    Gtk::Spinner spinner;
    set_spinner_visible(spinner, true);
    ASSERT_TRUE(kova_test::run_until([&] { return spinner.get_spinning(); }));

    set_spinner_visible(spinner, false);
    set_spinner_visible(spinner, true);
    // The condition is never true, so this simply runs the loop for 50 ms to let pending work
    // through.
    kova_test::run_until([] { return false; }, std::chrono::milliseconds(50));
    // Goes past the full second, so a hide that the later show had not cancelled would take effect
    // now.
    clock->advance(std::chrono::milliseconds(1100));
    kova_test::run_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(spinner.get_visible());
    EXPECT_TRUE(spinner.get_spinning());

    set_spinner_visible(spinner, false);
    kova_test::run_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(spinner.get_spinning()) << "not before the second";
    clock->advance(std::chrono::milliseconds(1100));
    ASSERT_TRUE(kova_test::run_until([&] { return !spinner.get_visible(); }));
    EXPECT_FALSE(spinner.get_spinning());
}

TEST_F(ControllersGuiTest, SmallViews) {
    VKOToggleButton toggle;
    toggle.on_image = Glib::wrap(gdk_paintable_new_empty(8, 8));
    toggle.set_state(1);
    EXPECT_TRUE(dynamic_cast<Gtk::Image*>(toggle.get_child()));
    toggle.set_state(7);  // no such state: the image stays
    EXPECT_TRUE(toggle.get_child());
    toggle.set_state(0);  // no off image: cleared
    EXPECT_FALSE(toggle.get_child());
    EXPECT_EQ(toggle.state(), 0);

    VKOWaitingViewController plain;
    plain.view();
    EXPECT_EQ(plain.label()->get_text(), "Waiting...");
    VKOWaitingViewController told;
    // Set before view(), which builds the label from it.
    told.text = "Removing...";
    told.view();
    EXPECT_EQ(told.label()->get_text(), "Removing...");
    EXPECT_EQ(told.label()->get_ellipsize(), Pango::EllipsizeMode::END);
    EXPECT_FALSE(told.label()->get_selectable());
}

TEST_F(ControllersGuiTest, AFileThatIsNoPictureGetsItsTypesIconAtTheSize) {
    const auto path = kova_test::fresh_folder("thumbnail_icons") / "notes.kovaunknown";
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before the icon is made.
    std::ofstream(path) << "plain words, no picture";
    auto icon = make_file_thumbnail(path, true, 64, 64);
    ASSERT_TRUE(icon);
    EXPECT_LE(icon->point_size().width, 64);
    EXPECT_LE(icon->point_size().height, 64);
    EXPECT_GT(icon->point_size().width, 0);

    // Loaded in the background, the same icon reaches the main thread.
    const auto main_thread = std::this_thread::get_id();
    std::shared_ptr<const platform::image> delivered;
    bool called = false, on_main = false;
    load_file_thumbnail(
        path, true,
        [&](std::shared_ptr<const platform::image> picture) {
            // The callback writes to locals by reference, so the loop below has to wait for it
            // before the test goes on.
            on_main = std::this_thread::get_id() == main_thread;
            called = true;
            delivered = std::move(picture);
        },
        64, 64);
    ASSERT_TRUE(kova_test::run_until([&] { return called; }));
    EXPECT_TRUE(on_main);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->point_size(), icon->point_size());
    // Comparing the centre pixel as well as the size tells the same icon from another one of equal
    // size.
    EXPECT_EQ(delivered->pixel(delivered->pixel_width() / 2, delivered->pixel_height() / 2),
              icon->pixel(icon->pixel_width() / 2, icon->pixel_height() / 2));
}

}  // namespace
