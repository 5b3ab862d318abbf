/*
 * Checks the anchoring helpers and the stored window frame against real GTK widgets. The fixture
 * starts GTK once for the suite and sends GLib's log into one list shared by the whole process,
 * which a test clears before it compares warnings. The anchoring tests read the constraints back
 * from the parent's layout manager. The window tests keep a defaults file in a fresh folder and
 * compare the frame text or rectangle that comes out of it, while a real window is resized and
 * closed.
 */
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <set>
#include <string>
#include <vector>

#include "platform/foundation/frame_text.h"
#include "platform/ui/anchoring.h"
#include "platform/ui/window_state.h"
#include "tests/support/fresh_folder.h"
#include "tests/support/main_loop.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string>& warnings() {
    static std::vector<std::string> seen;
    return seen;
}

// GLib passes a message as key and value fields, and the text is the one under MESSAGE. The level
// can carry other flags beside the severity, hence the bit test. Answering "handled" for every
// level keeps the messages off the terminal too.
GLogWriterOutput capture(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
    for (gsize i = 0; i < n; ++i) {
        if (std::string_view(fields[i].key) == "MESSAGE" && (level & G_LOG_LEVEL_WARNING)) {
            warnings().emplace_back(static_cast<const char*>(fields[i].value));
        }
    }
    return G_LOG_WRITER_HANDLED;
}

class Ui : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // GSK reads this when it picks a renderer for a window, so it has to be set before the
        // first one is shown.
        setenv("GSK_RENDERER", "cairo", 1);
        gtk_init();
        // Making an application sets up gtkmm's wrappers of GTK's types.
        static auto application =
            Gtk::Application::create("org.kova.UiTest", Gio::Application::Flags::NON_UNIQUE);
        // GLib accepts a writer function once per process, so this belongs here and not in a
        // set-up that runs for each test.
        g_log_set_writer_func(&capture, nullptr, nullptr);
    }
};

// The pointers are borrowed: they hold as long as the parent's layout keeps its constraints. A
// Gtk::Box starts with a box layout, so the parent must have been through an anchoring call before
// the cast fits.
std::vector<GtkConstraint*> constraints_of(Gtk::Widget& parent) {
    auto* layout = GTK_CONSTRAINT_LAYOUT(gtk_widget_get_layout_manager(parent.gobj()));
    GListModel* model = gtk_constraint_layout_observe_constraints(layout);
    std::vector<GtkConstraint*> found;
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
        auto* c = GTK_CONSTRAINT(g_list_model_get_item(model, i));
        found.push_back(c);
        g_object_unref(c);  // the layout keeps it
    }
    g_object_unref(model);
    return found;
}

// Precondition: the display lists at least one monitor, as item 0 is taken as it comes.
Gdk::Rectangle first_monitor() {
    auto monitor = std::dynamic_pointer_cast<Gdk::Monitor>(
        Gdk::Display::get_default()->get_monitors()->get_object(0));
    Gdk::Rectangle area;
    monitor->get_geometry(area);
    return area;
}

}  // namespace

TEST_F(Ui, AnchoringAddsOneConstraintPerCallAgainstTheParent) {
    Gtk::Box parent;
    Gtk::Label view("x");
    parent.append(view);

    auto bottom = platform::ui::pin_bottom_to_superview(view, 10);
    ASSERT_TRUE(bottom);
    EXPECT_EQ(bottom->get_target_attribute(), Gtk::Constraint::Attribute::BOTTOM);
    EXPECT_EQ(bottom->get_source_attribute(), Gtk::Constraint::Attribute::BOTTOM);
    EXPECT_EQ(bottom->get_relation(), Gtk::Constraint::Relation::EQ);
    // The target equals the source plus the constant and y grows downwards, so a gap of 10 above
    // the parent's bottom edge is -10.
    EXPECT_DOUBLE_EQ(bottom->get_constant(), -10);
    EXPECT_TRUE(bottom->is_required());
    EXPECT_EQ(gtk_constraint_get_target(bottom->gobj()), GTK_CONSTRAINT_TARGET(view.gobj()));
    EXPECT_EQ(gtk_constraint_get_source(bottom->gobj()), nullptr);  // the parent

    EXPECT_DOUBLE_EQ(platform::ui::pin_right_to_superview(view, 4)->get_constant(), -4);
    EXPECT_DOUBLE_EQ(platform::ui::pin_top_to_superview(view, 3)->get_constant(), 3);
    platform::ui::pin_bottom_to_superview(view, 10);  // twice: two equal constraints
    EXPECT_EQ(constraints_of(parent).size(), 4u);

    Gtk::Box other;
    Gtk::Label filled("y");
    other.append(filled);
    // Filling is expressed by size and centre, not by the four edges. The set makes the order of
    // the constraints irrelevant.
    platform::ui::pin_to_superview(filled);
    std::set<GtkConstraintAttribute> attributes;
    for (auto* c : constraints_of(other)) {
        EXPECT_EQ(gtk_constraint_get_source_attribute(c), gtk_constraint_get_target_attribute(c));
        EXPECT_DOUBLE_EQ(gtk_constraint_get_constant(c), 0);
        attributes.insert(gtk_constraint_get_target_attribute(c));
    }
    EXPECT_EQ(attributes,
              (std::set<GtkConstraintAttribute>{
                  GTK_CONSTRAINT_ATTRIBUTE_WIDTH, GTK_CONSTRAINT_ATTRIBUTE_HEIGHT,
                  GTK_CONSTRAINT_ATTRIBUTE_CENTER_X, GTK_CONSTRAINT_ATTRIBUTE_CENTER_Y}));
}

TEST_F(Ui, AnchoringWithoutAParentWarnsAndChangesNothing) {
    Gtk::Label alone("x");
    warnings().clear();
    EXPECT_FALSE(platform::ui::center_x_in_superview(alone));
    EXPECT_FALSE(platform::ui::match_superview_width(alone));
    EXPECT_EQ(warnings(), (std::vector<std::string>{"missing superview", "missing superview"}));
}

TEST_F(Ui, WindowStateRestoresTheStoredFrameOrCentresTheDefault) {
    platform::user_defaults defaults(kova_test::fresh_folder("ui/restore") / "defaults.json");
    const Gdk::Rectangle screen = first_monitor();
    // On a 1920 x 1080 monitor this is x 560, y 240. Dividing by 2.0 keeps the half pixel of an
    // odd width.
    const platform::frame_rect centred{(screen.get_width() - 800) / 2.0,
                                       (screen.get_height() - 600) / 2.0, 800, 600};
    EXPECT_EQ(VKOWindowState::restore_frame("main_window", 800, 600, defaults), centred);
    defaults.set_string("main_window", "{{12, 34}, {1000, 700}}");
    EXPECT_EQ(VKOWindowState::restore_frame("main_window", 800, 600, defaults),
              (platform::frame_rect{12, 34, 1000, 700}));
    EXPECT_EQ(VKOWindowState::restore_frame(std::nullopt, 800, 600, defaults), centred);
    // Text that is no frame gives the empty rectangle, not the centred default that a missing
    // entry gives.
    defaults.set_string("broken", "no frame");
    EXPECT_EQ(VKOWindowState::restore_frame("broken", 800, 600, defaults),
              (platform::frame_rect{}));
    defaults.set_integer("number", 5);
    EXPECT_EQ(VKOWindowState::stored_frame("number", defaults), "");
}

TEST_F(Ui, WindowStateSavesEachSizeChangeOnceAndNothingAfterTheClose) {
    const fs::path file = kova_test::fresh_folder("ui/save") / "defaults.json";
    platform::user_defaults defaults(file);
    defaults.set_string("kept", "{{5, 6}, {300, 200}}");
    Gtk::Window window;
    window.set_default_size(300, 200);
    VKOWindowState state(window, "kept", defaults);
    state.start();
    window.present();

    // The main loop isn't run before the check, so the save has to happen within this call. The
    // new size joins the stored origin 5, 6.
    window.set_default_size(640, 480);
    EXPECT_EQ(VKOWindowState::stored_frame("kept", defaults), "{{5, 6}, {640, 480}}");
    // With the file gone, a later write would show by bringing it back.
    fs::remove(file);
    state.save_frame();  // unchanged: nothing written
    EXPECT_FALSE(fs::exists(file));

    EXPECT_TRUE(VKOWindowState::origin_in_use(5, 6));
    EXPECT_FALSE(VKOWindowState::origin_in_use(5.001, 6));

    window.close();
    window.set_default_size(500, 400);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(VKOWindowState::stored_frame("kept", defaults), "{{5, 6}, {640, 480}}");
    EXPECT_FALSE(VKOWindowState::origin_in_use(5, 6));  // no longer visible
}
