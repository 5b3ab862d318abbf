// The GTK host of a layer tree: its controllers' signals reach the tree's
// hooks, it paints what the offscreen host paints, and assistive
// technologies read its buttons.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/layer/offscreen_host.h"
#include "platform/layer/text.h"
#include "platform/layer/transaction.h"
#include "platform/ui/desktop_settings.h"
#include "platform/ui/layer_widget.h"
#include "platform/ui/menu_bridge.h"
#include "tests/support/atspi_tree.h"
#include "tests/support/main_loop.h"
#include "toolkit/controllers/lmn_ns_view_controller.h"
#include "toolkit/layers/button_view.h"
#include "toolkit/layers/label_view.h"

// Last: X11's names would shadow the toolkit's.
#include "tests/support/display_input.h"

namespace kova_test {
namespace {

struct probe : LMNView {
    std::vector<std::string>* log = nullptr;
    bool handles_keys = false;
    void note(std::string what) {
        if (log) log->push_back(name() + "." + what);
    }
    bool accepts_first_responder(const LMNEvent&) override { return true; }
    bool accepts_mouse_down(const LMNEvent&) override { return true; }
    bool accepts_drag(const LMNEvent&) override { return true; }
    bool accepts_keys(const LMNEvent&) override { return true; }
    bool accepts_scroll_wheel(const LMNEvent&) override { return true; }
    void mouse_down(const LMNEvent& e) override {
        note("mouse_down" + std::to_string(e.ns_event->click_count));
    }
    void mouse_dragged(const LMNEvent&) override { note("mouse_dragged"); }
    void mouse_up(const LMNEvent&) override { note("mouse_up"); }
    void right_mouse_up(const LMNEvent&) override { note("right_mouse_up"); }
    void scroll_wheel(const LMNEvent& e) override {
        const char* phase[] = {"none", "began", "changed", "ended", "cancelled"};
        note(std::string("scroll_") + phase[int(e.ns_event->phase)]);
    }
    bool key_down(const LMNEvent& e) override {
        note("key_down");
        return handles_keys;
    }
};

// The same small tree for both hosts: a red square, a rounded knob, a label.
void build_tree(LMNView& root) {
    auto square = LMNView::make<LMNView>();
    square->set_frame({10, 10, 30, 30});
    square->set_background(platform::color{1, 0, 0, 1});
    root.attach_subview(square);
    auto knob = LMNView::make<LMNView>();
    knob->set_frame({60, 10, 6, 40});
    knob->set_background(platform::color{0, 0, 0, 0.4});
    knob->set_corner_radius(3);
    root.attach_subview(knob);
    auto label = LMNView::make<LMNLabelView>();
    label->set_frame({80, 10, 100, 30});
    label->text_layer->set_string(std::string("Inbox"));
    label->text_layer->set_font_size(18);
    root.attach_subview(label);
}

class LayerWidgetTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        gtk_init();
        Gtk::init_gtkmm_internals();
    }

    void SetUp() override {
        platform::font::set_system_family("DejaVu Sans");
        platform::set_appearance_override(platform::appearance::light);
        window = std::make_unique<Gtk::Window>();
        widget = Gtk::make_managed<platform::layer_widget>();
        window->set_child(*widget);
        window->set_default_size(200, 100);
        controller = std::make_shared<LMNNSViewController>();
        controller->load_view(widget->host());
        widget->set_receiver(controller);
        window->present();
        ASSERT_TRUE(
            run_until([&] { return widget->frames_painted() > 0 && widget->get_width() == 200; }));
    }
    void TearDown() override {
        window->destroy();
        window.reset();
        platform::clear_appearance_override();
    }

    // A red square at (10, 10, 30, 30) in a widget of that size, drawn.
    std::shared_ptr<LMNView> square_in(int width, int height) {
        widget->set_size_request(width, height);
        auto square = LMNView::make<LMNView>();
        square->set_frame({10, 10, 30, 30});
        square->set_background(platform::color{1, 0, 0, 1});
        controller->my_host_layer->attach_subview(square);
        return square;
    }
    // Whether a frame after `painted` is drawn at that size with none pending.
    bool settled_at(int width, int height, int painted) {
        return run_until([&] {
            return widget->get_width() == width && widget->get_height() == height &&
                   widget->frames_painted() > painted && !widget->host()->frame_pending();
        });
    }

    std::unique_ptr<Gtk::Window> window;
    platform::layer_widget* widget = nullptr;
    std::shared_ptr<LMNNSViewController> controller;
};

TEST_F(LayerWidgetTest, ControllerSignalsReachTheRightHooks) {
    std::vector<std::string> log;
    auto target = LMNView::make<probe>();
    target->set_name("list");
    target->set_frame({0, 0, 200, 100});
    controller->my_host_layer->attach_subview(target);
    target->log = &log;

    g_signal_emit_by_name(widget->primary_click()->gobj(), "pressed", 2, 20.0, 20.0);
    g_signal_emit_by_name(widget->drag()->gobj(), "drag-update", 5.0, 5.0);
    g_signal_emit_by_name(widget->drag()->gobj(), "drag-end", 5.0, 5.0);
    g_signal_emit_by_name(widget->secondary_click()->gobj(), "pressed", 1, 30.0, 30.0);
    g_signal_emit_by_name(widget->secondary_click()->gobj(), "released", 1, 30.0, 30.0);
    gboolean handled = FALSE;
    g_signal_emit_by_name(widget->scroll()->gobj(), "scroll-begin");
    g_signal_emit_by_name(widget->scroll()->gobj(), "scroll", 0.0, 10.0, &handled);
    g_signal_emit_by_name(widget->scroll()->gobj(), "scroll", 0.0, 10.0, &handled);
    g_signal_emit_by_name(widget->scroll()->gobj(), "scroll-end");
    EXPECT_EQ(log,
              (std::vector<std::string>{"list.mouse_down2", "list.mouse_dragged", "list.mouse_up",
                                        "list.right_mouse_up", "list.scroll_began",
                                        "list.scroll_changed", "list.scroll_ended"}));
    EXPECT_EQ(controller->my_first_responder(), target);

    // A declined key propagates to the window; a handled one stops here.
    log.clear();
    g_signal_emit_by_name(widget->keys()->gobj(), "key-pressed", guint(GDK_KEY_Down), guint(116),
                          GdkModifierType(0), &handled);
    EXPECT_FALSE(handled);
    target->handles_keys = true;
    g_signal_emit_by_name(widget->keys()->gobj(), "key-pressed", guint(GDK_KEY_Down), guint(116),
                          GdkModifierType(0), &handled);
    EXPECT_TRUE(handled);
    EXPECT_EQ(log, (std::vector<std::string>{"list.key_down", "list.key_down"}));
}

TEST_F(LayerWidgetTest, TheWidgetPaintsWhatTheOffscreenHostPaints) {
    build_tree(*controller->my_host_layer);
    widget->queue_draw();
    const int painted = widget->frames_painted();
    ASSERT_TRUE(run_until(
        [&] { return widget->frames_painted() > painted && !widget->host()->frame_pending(); }));

    const double scale = widget->get_scale_factor();
    auto offscreen = platform::offscreen_host::create({200, 100}, scale);
    auto reference = std::make_shared<LMNNSViewController>();
    reference->load_view(offscreen);
    build_tree(*reference->my_host_layer);
    offscreen->render_frame();

    struct probe_point {
        double x, y;
    } points[] = {{20, 20}, {5, 5}, {63, 30}, {60, 10}, {90, 25}, {120, 20}, {150, 60}};
    for (int y = 10 * int(scale); y < 40 * int(scale); ++y) {
        for (int x = 80 * int(scale); x < 180 * int(scale); ++x) {
            ASSERT_EQ(widget->backing_pixel(x, y), offscreen->pixel(x, y)) << x << "," << y;
        }
    }
    for (const auto& p : points) {
        int x = int(p.x * scale), y = int(p.y * scale);
        EXPECT_EQ(widget->backing_pixel(x, y), offscreen->pixel(x, y)) << p.x << "," << p.y;
    }
    EXPECT_EQ(widget->backing_pixel(int(20 * scale), int(20 * scale)), 0xffff0000u);
}

// A frame hands GTK anew only the tiles its change touched; the others are
// the last frame's nodes, so GTK neither redraws nor uploads them. What the
// nodes show is the backing, pixel for pixel.
TEST_F(LayerWidgetTest, AFrameRemakesOnlyTheTilesItsChangeTouched) {
    auto square = square_in(600, 300);
    auto corner = LMNView::make<LMNView>();
    corner->set_frame({520, 260, 30, 30});
    corner->set_background(platform::color{0, 0, 1, 1});
    controller->my_host_layer->attach_subview(corner);
    auto settled = [&](int painted) { return settled_at(600, 300, painted); };
    ASSERT_TRUE(settled(widget->frames_painted()));
    const int scale = widget->get_scale_factor();

    struct where {
        double x, y;
    };
    struct change_case {
        const char* name;
        std::function<void()> apply;
        std::vector<where> remade, kept;
        where now_green;
    } cases[] = {
        {"a colour",
         [&] {
             square->set_background(platform::color{0, 1, 0, 1});
         },
         {{20, 20}},
         {{530, 270}, {300, 20}, {20, 280}},
         {20, 20}},
        {"a move",
         [&] {
             square->set_frame({300, 10, 30, 30});
         },
         {{20, 20}, {310, 20}},
         {{530, 270}, {20, 280}},
         {310, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto node_at = [&](where p) {
            return widget->tile_node(int(p.x * scale), int(p.y * scale));
        };
        std::vector<GskRenderNode*> before_remade, before_kept;
        for (auto p : c.remade) before_remade.push_back(node_at(p));
        for (auto p : c.kept) before_kept.push_back(node_at(p));
        const int painted = widget->frames_painted();
        {
            platform::transaction t;
            t.set_disable_actions(true);
            c.apply();
        }
        ASSERT_TRUE(settled(painted));
        for (std::size_t i = 0; i < c.remade.size(); ++i) {
            ASSERT_NE(node_at(c.remade[i]), nullptr);
            EXPECT_NE(node_at(c.remade[i]), before_remade[i])
                << c.remade[i].x << "," << c.remade[i].y;
        }
        for (std::size_t i = 0; i < c.kept.size(); ++i) {
            ASSERT_NE(node_at(c.kept[i]), nullptr);
            EXPECT_EQ(node_at(c.kept[i]), before_kept[i]) << c.kept[i].x << "," << c.kept[i].y;
        }
        EXPECT_EQ(widget->backing_pixel(int(c.now_green.x) * scale, int(c.now_green.y) * scale),
                  0xff00ff00u);

        // Every tile, drawn as GTK draws it, matches the backing; under GL it
        // is a texture, under GTK's cairo renderer a cairo node.
        const int bw = 600 * scale, bh = 300 * scale;
        std::vector<GskRenderNode*> tiles;
        for (int y = 0; y < bh; ++y) {
            for (int x = 0; x < bw; ++x) {
                GskRenderNode* node = widget->tile_node(x, y);
                ASSERT_NE(node, nullptr) << x << "," << y;
                if (std::find(tiles.begin(), tiles.end(), node) == tiles.end())
                    tiles.push_back(node);
            }
        }
        auto* gsk = gtk_native_get_renderer(widget->get_native()->gobj());
        const auto kind = GSK_IS_CAIRO_RENDERER(gsk) ? GSK_CAIRO_NODE : GSK_TEXTURE_NODE;
        cairo_surface_t* shown = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bw, bh);
        cairo_t* cr = cairo_create(shown);
        for (auto* node : tiles) {
            EXPECT_EQ(gsk_render_node_get_node_type(node), kind);
            gsk_render_node_draw(node, cr);
        }
        cairo_destroy(cr);
        cairo_surface_flush(shown);
        const unsigned char* data = cairo_image_surface_get_data(shown);
        const int stride = cairo_image_surface_get_stride(shown);
        int differing = 0;
        for (int y = 0; y < bh; ++y) {
            for (int x = 0; x < bw; ++x) {
                const auto pixel =
                    *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
                if (pixel != widget->backing_pixel(x, y)) ++differing;
            }
        }
        cairo_surface_destroy(shown);
        EXPECT_EQ(differing, 0);
    }
}

// A tile's node draws the widget's own pixels, not a copy of them: a node
// kept past the frame that paints its pixels anew draws the new ones.
TEST_F(LayerWidgetTest, ATilesNodeHoldsNoCopyOfThePixels) {
    auto square = square_in(300, 300);
    auto settled = [&](int painted) { return settled_at(300, 300, painted); };
    ASSERT_TRUE(settled(0));
    const int scale = widget->get_scale_factor();
    GskRenderNode* kept = gsk_render_node_ref(widget->tile_node(20 * scale, 20 * scale));
    const int painted = widget->frames_painted();
    square->set_background(platform::color{0, 1, 0, 1});
    ASSERT_TRUE(settled(painted));
    EXPECT_NE(widget->tile_node(20 * scale, 20 * scale), kept);
    cairo_surface_t* drawn =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 300 * scale, 300 * scale);
    cairo_t* cr = cairo_create(drawn);
    gsk_render_node_draw(kept, cr);
    cairo_destroy(cr);
    gsk_render_node_unref(kept);
    cairo_surface_flush(drawn);
    const auto* data = cairo_image_surface_get_data(drawn);
    const auto pixel = *reinterpret_cast<const std::uint32_t*>(
        data + 20 * scale * cairo_image_surface_get_stride(drawn) + 20 * scale * 4);
    EXPECT_EQ(pixel, 0xff00ff00u);
    cairo_surface_destroy(drawn);
}

// GTK picks its renderer once a process, from the environment: the same
// test again in a child under GTK's cairo renderer.
TEST_F(LayerWidgetTest, TheTilesTestPassesUnderTheCairoRendererToo) {
    if (g_strcmp0(g_getenv("GSK_RENDERER"), "cairo") == 0) GTEST_SKIP() << "this is the child";
    std::vector<char*> env;
    std::string renderer = "GSK_RENDERER=cairo";
    for (char** e = environ; *e; ++e) {
        if (!g_str_has_prefix(*e, "GSK_RENDERER=")) env.push_back(*e);
    }
    env.push_back(renderer.data());
    env.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter =
        "--gtest_filter=LayerWidgetTest.AFrameRemakesOnlyTheTilesItsChangeTouched:"
        "LayerWidgetTest.ATilesNodeHoldsNoCopyOfThePixels";
    char* argv[] = {self.data(), filter.data(), nullptr};
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, std::size_t(n));
    ::close(out[0]);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 2 tests."), std::string::npos) << output;
}

// A parent may let go of the GTK widget after the widget's object is gone (a
// controller's members go in declaration order): unmapping it then must
// reach no handler of the object, so none of its controllers stays.
TEST_F(LayerWidgetTest, AWidgetOutlivingItsObjectKeepsNoControllerOfIt) {
    Gtk::Box parent;
    auto lone = std::make_unique<platform::layer_widget>();
    parent.append(*lone);
    auto* gtk_widget = GTK_WIDGET(g_object_ref(lone->gobj()));
    lone.reset();
    ASSERT_EQ(gtk_widget_get_parent(gtk_widget), GTK_WIDGET(parent.gobj()));
    GListModel* controllers = gtk_widget_observe_controllers(gtk_widget);
    EXPECT_EQ(g_list_model_get_n_items(controllers), 0u);
    g_object_unref(controllers);
    gtk_box_remove(parent.gobj(), gtk_widget);
    g_object_unref(gtk_widget);
}

TEST_F(LayerWidgetTest, AHiddenWidgetEndsItsAnimations) {
    auto square = LMNView::make<LMNView>();
    square->set_frame({0, 0, 10, 10});
    controller->my_host_layer->attach_subview(square);
    widget->queue_draw();
    const int painted = widget->frames_painted();
    ASSERT_TRUE(run_until([&] { return widget->frames_painted() > painted; }));
    bool done = false;
    {
        platform::transaction t;
        t.set_duration(30);
        t.set_completion([&] { done = true; });
        square->set_opacity(0.2);
    }
    ASSERT_TRUE(square->has_animations());
    window->set_visible(false);
    EXPECT_FALSE(square->has_animations());
    EXPECT_TRUE(run_until([&] { return done; }));
}

// A hidden pane holds no pixels; shown again, it paints itself whole.
TEST_F(LayerWidgetTest, AHiddenWidgetLetsGoOfItsPixelsAndPaintsThemAgainWhenShown) {
    build_tree(*controller->my_host_layer);
    widget->queue_draw();
    const int painted = widget->frames_painted();
    ASSERT_TRUE(run_until(
        [&] { return widget->frames_painted() > painted && !widget->host()->frame_pending(); }));
    const int scale = widget->get_scale_factor();
    const int x = 20 * scale, y = 20 * scale;
    ASSERT_EQ(widget->backing_pixel(x, y), 0xffff0000u);
    ASSERT_NE(widget->tile_node(x, y), nullptr);

    window->set_visible(false);
    EXPECT_EQ(widget->backing_pixel(x, y), 0u);
    EXPECT_EQ(widget->tile_node(x, y), nullptr);

    window->set_visible(true);
    EXPECT_TRUE(run_until([&] {
        return widget->backing_pixel(x, y) == 0xffff0000u && widget->tile_node(x, y) != nullptr;
    }));
}

struct menu_view : LMNView {
    std::vector<std::string>* chosen = nullptr;
    bool accepts_menu(const LMNEvent&) override { return true; }
    std::optional<platform::menu> menu_for_event(const LMNEvent&) override {
        platform::menu m;
        platform::menu_item archive;
        archive.title = "Move to my_label";
        archive.key_equivalent = "e";
        archive.represented = std::string("label-7");
        archive.callback = [this](const platform::menu_item& item) {
            chosen->push_back(std::any_cast<std::string>(item.represented));
        };
        m.items = {archive, platform::menu_item::make_separator(), platform::menu_item{"Disabled"}};
        return m;
    }
};

TEST_F(LayerWidgetTest, ARightPressShowsTheContextMenuAsAPopover) {
    std::vector<std::string> chosen;
    auto row = LMNView::make<menu_view>();
    row->set_frame({0, 0, 200, 100});
    row->chosen = &chosen;
    controller->my_host_layer->attach_subview(row);
    g_signal_emit_by_name(widget->secondary_click()->gobj(), "pressed", 1, 30.0, 30.0);
    auto* popover = dynamic_cast<Gtk::PopoverMenu*>(widget->get_first_child());
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(run_until([&] { return popover->get_mapped(); }));
    EXPECT_EQ(controller->my_right_mouse_down, nullptr);  // the menu took the press
    widget->activate_action("layermenu.item0");
    popover->popdown();
    EXPECT_TRUE(run_until([&] { return widget->get_first_child() == nullptr; }));
    EXPECT_EQ(chosen, std::vector<std::string>{"label-7"});
}

Gtk::Label* label_with_text(Gtk::Widget& widget, const std::string& text) {
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && label->get_text().raw() == text)
        return label;
    for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling())
        if (auto* found = label_with_text(*child, text)) return found;
    return nullptr;
}

// Whether a stack below `widget` is still sliding between its pages: its
// children are already placed where the transition ends, so a click made
// meanwhile lands on what is drawn there only afterwards.
bool sliding(Gtk::Widget& widget) {
    if (auto* stack = dynamic_cast<Gtk::Stack*>(&widget); stack && stack->get_transition_running())
        return true;
    for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling())
        if (sliding(*child)) return true;
    return false;
}

// In a pop-up menu an entry with an icon (a folder's tinted picture) shows
// it on the screen, at the top or in a submenu (Move To…), and a click on
// the entry runs it and closes the menu.
TEST_F(LayerWidgetTest, PopUpMenuEntriesWithAnIconShowItBesideTheirTitle) {
    if (widget->get_scale_factor() != 1) GTEST_SKIP() << "the pointer is placed in unscaled pixels";
    display_input hands(*window);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());
    std::vector<std::string> chosen;
    auto entry = [&](std::string title, std::uint32_t argb) {
        platform::menu_item item;
        item.title = std::move(title);
        if (argb) item.icon = platform::image::filled({12, 12}, 1.0, argb);
        item.represented = item.title;
        item.callback = [&chosen](const platform::menu_item& i) {
            chosen.push_back(std::any_cast<std::string>(i.represented));
        };
        return item;
    };
    platform::menu folders;
    folders.items = {entry("Work", 0xffff0000), entry("Home", 0xff0000ff), entry("Plain", 0)};
    folders.items[0].checked = true;
    folders.items[1].key_equivalent = "e";

    for (const bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "in a submenu" : "at the top");
        chosen.clear();
        platform::menu m = folders;
        if (nested) {
            platform::menu_item move{"Move To…"};
            move.submenu = std::make_shared<platform::menu>(folders);
            m.items = {entry("Archive", 0), move};
        }
        bool closed = false;
        platform::show_popover_menu(*widget, m, {30, 30}, [&] { closed = true; });
        auto* popover = dynamic_cast<Gtk::PopoverMenu*>(widget->get_first_child());
        ASSERT_NE(popover, nullptr);
        ASSERT_TRUE(run_until([&] { return popover->get_mapped(); }));
        if (nested) {
            auto* submenu = label_with_text(*popover, "Move To…");
            ASSERT_NE(submenu, nullptr);
            ASSERT_TRUE(run_until([&] { return submenu->get_width() > 0; }));
            hands.click_middle(*submenu);
            // The submenu's page shown, and done sliding in.
            ASSERT_TRUE(run_until([&] {
                auto* home = label_with_text(*popover, "Home");
                return home && home->get_mapped() && !sliding(*popover);
            }));
        }

        // Each icon in its colour on the screen, in its entry.
        for (const auto& [title, colour] :
             {std::pair{"Work", 0xff0000ul}, std::pair{"Home", 0x0000fful}}) {
            auto* label = label_with_text(*popover, title);
            ASSERT_NE(label, nullptr) << title;
            auto& entry = *label->get_parent();
            ASSERT_TRUE(run_until([&] { return entry.get_mapped() && entry.get_width() > 0; }));
            std::size_t tinted = 0;
            EXPECT_TRUE(run_until([&] {
                const auto shot = hands.pixels(entry);
                tinted = std::size_t(std::count(shot.begin(), shot.end(), colour));
                return tinted >= 12 * 12 / 2;
            })) << title
                << ": " << tinted;
        }
        auto* home = label_with_text(*popover, "Home");
        ASSERT_NE(home, nullptr);
        hands.click_middle(*home);
        EXPECT_TRUE(run_until([&] { return closed; }));
        EXPECT_EQ(chosen, std::vector<std::string>{"Home"});
        ASSERT_TRUE(run_until([&] { return widget->get_first_child() == nullptr; }));
    }
}

// A pop-up menu that closes gives the keyboard back at once to the widget it
// was shown over: a key typed right after choosing an entry is the widget's,
// not one for the menu's hidden entries.
TEST_F(LayerWidgetTest, APopUpMenuGivesTheKeyboardBackAsItCloses) {
    widget->set_focusable(true);
    ASSERT_TRUE(widget->grab_focus());
    platform::menu_item item{"Archive"};
    item.callback = [](const platform::menu_item&) {};
    platform::menu m;
    m.items = {item};
    platform::show_popover_menu(*widget, m, {30, 30}, nullptr);
    auto* popover = dynamic_cast<Gtk::PopoverMenu*>(widget->get_first_child());
    ASSERT_NE(popover, nullptr);
    // The menu takes the keyboard as it opens.
    ASSERT_TRUE(run_until([&] {
        auto* focus = window->get_focus();
        return popover->get_mapped() && focus && focus->is_ancestor(*popover);
    }));
    popover->popdown();
    // Before the main loop turns again, as a key already queued would find it.
    auto* focus = window->get_focus();
    EXPECT_EQ(focus, widget) << (focus ? G_OBJECT_TYPE_NAME(focus->gobj()) : "no focus");
    ASSERT_TRUE(run_until([&] { return widget->get_first_child() == nullptr; }));
    EXPECT_TRUE(widget->has_focus());
}

// A menu bar keeps GTK's own entries: widgets of our own placed in its
// nested menus break the toolkit.
TEST_F(LayerWidgetTest, MenuBarEntriesAreTheToolkitsOwn) {
    platform::menu_item work{"Work"};
    work.icon = platform::image::filled({12, 12}, 1.0, 0xffff0000);
    work.callback = [](const platform::menu_item&) {};
    platform::menu folders;
    folders.items = {work};
    platform::menu_item move{"Move To…"};
    move.submenu = std::make_shared<platform::menu>(folders);
    platform::menu top;
    top.items = {move};
    auto table = std::make_shared<platform::menu_side_table>();
    auto actions = Gio::SimpleActionGroup::create();
    auto model = platform::build_menu_model(top, "bar", *table, *actions);
    // The bar's one section, its Move To… entry, the submenu's one section.
    GMenuModel* link = G_MENU_MODEL(model->gobj());
    for (const char* kind : {"section", "submenu", "section"}) {
        GMenuModel* next = g_menu_model_get_item_link(link, 0, kind);
        ASSERT_NE(next, nullptr) << kind;
        // The model holds its links: the borrowed pointer stays valid.
        g_object_unref(next);
        link = next;
    }
    auto attribute = [&](const char* name) {
        GVariant* value = g_menu_model_get_item_attribute_value(link, 0, name, nullptr);
        if (value) g_variant_unref(value);
        return value != nullptr;
    };
    EXPECT_TRUE(attribute("label"));
    EXPECT_FALSE(attribute("custom"));
}

TEST_F(LayerWidgetTest, TheDesktopsSchemeAndFontReachTheTree) {
    auto settings = Gtk::Settings::get_default();
    settings->property_gtk_application_prefer_dark_theme() = false;
    platform::clear_appearance_override();
    platform::start_desktop_settings();
    auto view = LMNView::make<LMNView>();
    controller->my_host_layer->attach_subview(view);
    EXPECT_FALSE(view->dark_mode);
    settings->property_gtk_application_prefer_dark_theme() = true;
    EXPECT_EQ(platform::current_appearance(), platform::appearance::dark);
    EXPECT_TRUE(controller->dark_mode);
    EXPECT_TRUE(view->dark_mode);
    settings->property_gtk_font_name() = "DejaVu Serif 10";
    EXPECT_EQ(platform::font::system_family(), "DejaVu Serif");
    settings->property_gtk_application_prefer_dark_theme() = false;
}

TEST_F(LayerWidgetTest, AssistiveTechnologiesReadButtonsByNameAndState) {
    // A push button named by its label, a toggle named only by its given name
    // (it shows a picture), and a hidden button that must not be read.
    auto send = LMNView::make<LMNButtonView>();
    send->set_frame({10, 10, 60, 24});
    send->label()->text_layer->set_string(std::string("Send"));
    auto star = LMNView::make<LMNButtonView>();
    star->set_frame({80, 10, 20, 20});
    star->type = button_type::toggle;
    star->accessible_name = "Starred";
    auto hidden = LMNView::make<LMNButtonView>();
    hidden->set_frame({110, 10, 60, 24});
    hidden->label()->text_layer->set_string(std::string("Hidden"));
    hidden->set_hidden(true);
    for (const auto& b : {send, star, hidden}) controller->my_host_layer->attach_subview(b);

    struct step {
        const char* what;
        std::function<void()> act;
        bool star_pressed;
        bool send_enabled;
    } steps[] = {
        {"as built", [] {}, false, true},
        {"star on", [&] { star->status = button_status::on; }, true, true},
        {"send disabled", [&] { send->enabled = false; }, true, false},
        {"star off", [&] { star->status = button_status::off; }, false, false},
    };
    for (const auto& s : steps) {
        s.act();
        // A state change alone paints nothing here: mark the tree as the
        // buttons' own drawing of a status does.
        widget->host()->mark_all_dirty();
        std::vector<const atspi_node*> buttons;
        std::optional<atspi_node> tree;
        run_until(
            [&] {
                tree = read_own_accessibility_tree();
                if (!tree) return false;
                // GTK 4.8 has no toggle button role: a toggle is a button
                // with a pressed state.
                buttons = tree->find_all("button");
                if (buttons.size() != 2) return false;
                const auto* st = buttons[0]->name == "Starred" ? buttons[0] : buttons[1];
                const auto* se = buttons[0]->name == "Send" ? buttons[0] : buttons[1];
                return st->has("pressed") == s.star_pressed &&
                       se->has("sensitive") == s.send_enabled;
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(tree) << s.what;
        ASSERT_EQ(buttons.size(), 2u) << s.what;
        std::set<std::string> names{buttons[0]->name, buttons[1]->name};
        EXPECT_EQ(names, (std::set<std::string>{"Send", "Starred"})) << s.what;
        for (const auto* b : buttons) {
            if (b->name == "Starred") {
                EXPECT_EQ(b->has("pressed"), s.star_pressed) << s.what;
            } else {
                EXPECT_EQ(b->has("sensitive"), s.send_enabled) << s.what;
            }
        }
    }
}

TEST(DesktopTheme, AThemeForcedByTheEnvironmentDecidesAsItDoesForGtk) {
    struct theme_case {
        const char* gtk_theme;
        const char* theme_name;
        bool prefer_dark;
        bool dark;
    };
    const theme_case cases[] = {
        {"Adwaita:dark", "Adwaita", false, true},
        {"Adwaita:Dark", "Adwaita", false, true},
        {"Adwaita-dark", "Adwaita", false, true},
        {"Adwaita", "Adwaita", true, false},
        {"Adwaita:light", "Adwaita-dark", true, false},
        {"", "Adwaita", true, true},
        {nullptr, "Adwaita", true, true},
        {nullptr, "Adwaita-dark", false, true},
        {nullptr, "Adwaita", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::gtk_theme_is_dark(c.gtk_theme, c.theme_name, c.prefer_dark), c.dark)
            << (c.gtk_theme ? c.gtk_theme : "(unset)") << " " << c.theme_name << " "
            << c.prefer_dark;
}

}  // namespace
}  // namespace kova_test
