// The main window's widgets under Xvfb: pane widths, the toolbar, the menu
// bar, keys with real focus, alerts and modal windows.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include <algorithm>

#include "Core/config/config.h"
#include "mainwindow/appearance/dark_mode.h"
#include "mainwindow/menus/app_menu.h"
#include "mainwindow/presenters/gtk_presenter_backend.h"
#include "mainwindow/window/gtk_window_registry.h"
#include "mainwindow/window/keyboard_events.h"
#include "mainwindow/window/main_toolbar.h"
#include "mainwindow/window/main_view_controller.h"
#include "mainwindow/window/menu_bar.h"
#include "platform/dispatch/clock.h"
#include "tests/support/atspi_tree.h"
#include "tests/support/main_loop.h"

namespace {

class MainWindowGui : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Software GL under Xvfb takes seconds to start.
        setenv("GSK_RENDERER", "cairo", 1);
        gtk_init();
        Gtk::init_gtkmm_internals();
        set_app_name("Kova Mail");
    }
};

TEST_F(MainWindowGui, PanesKeepTheirLimitsAndTheDetailPaneTakesTheRest) {
    struct width_case {
        int window;
        std::array<int, 3> panes;
    };
    // 800 is below the panes' minimum: the window grows to 998.
    const width_case cases[] = {{800, {216, 380, 400}}, {1200, {216, 380, 602}}};
    for (const auto& c : cases) {
        auto controller = VKOMainViewController::make();
        Gtk::Window window;
        window.set_child(controller->view());
        window.set_default_size(c.window, 600);
        window.present();
        auto widths = [&] {
            return std::array<int, 3>{controller->folder_view().get_width(),
                                      controller->message_view().get_width(),
                                      controller->detail_view_controller->view().get_width()};
        };
        ASSERT_TRUE(kova_test::run_until([&] { return widths() == c.panes; }))
            << c.window << ": " << widths()[0] << " " << widths()[1] << " " << widths()[2];
        if (c.window == 1200) {
            // Wider than the test display: the split view is given the width itself.
            controller->view().size_allocate(Gtk::Allocation(0, 0, 3000, 600), -1);
            EXPECT_EQ(widths(), (std::array<int, 3>{216, 380, 2402}));
        }
        window.hide();
    }
    // Beyond the detail pane's maximum the sidebar grows to its own.
    EXPECT_EQ(pane_widths({}, 12000), (std::array<int, 3>{250, 380, 10000}));
}

TEST_F(MainWindowGui, TheToolbarShowsLinkButtonsOutsideProductionAndWhiteImagesInDark) {
    VKOMainToolBar prd(VKOEnvironment::prd);
    EXPECT_EQ(prd.default_item_identifiers().size(), 7u);
    EXPECT_EQ(prd.item("feedback"), nullptr);
    EXPECT_TRUE(prd.item("archive"));
    VKOMainToolBar dev(VKOEnvironment::dev);
    EXPECT_TRUE(dev.item("feedback"));
    EXPECT_TRUE(dev.item("slack"));
    EXPECT_TRUE(dev.item("localize"));
    EXPECT_EQ(VKOMainToolBar::allowed_item_identifiers().size(), 10u);

    // The brightest pixel of an item's image: the drawn strokes.
    auto brightest = [](VKOMainToolBar& bar) {
        auto* button = dynamic_cast<Gtk::Button*>(bar.item("archive"));
        auto* image = button ? dynamic_cast<Gtk::Image*>(button->get_child()) : nullptr;
        auto texture =
            image ? std::dynamic_pointer_cast<Gdk::Texture>(image->get_paintable()) : nullptr;
        if (!texture) return -1;
        std::vector<guchar> pixels(texture->get_width() * texture->get_height() * 4);
        texture->download(pixels.data(), texture->get_width() * 4);
        int best = 0;
        for (std::size_t i = 0; i + 3 < pixels.size(); i += 4)
            if (pixels[i + 3] == 255) best = std::max<int>(best, pixels[i]);
        return best;
    };
    EXPECT_LT(brightest(prd), 128) << "dark strokes in light mode";
    prd.refresh_items(true);
    EXPECT_EQ(brightest(prd), 255) << "white strokes in dark mode";

    // At the panes' minimum width every item shows whole, left of the field.
    {
        VKOMainToolBar bar(VKOEnvironment::prd);
        Gtk::Window window;
        window.set_titlebar(bar.view());
        window.set_default_size(998, 600);
        window.present();
        // A widget's left edge in `ref`'s coordinates.
        auto left = [](Gtk::Widget& widget, Gtk::Widget& ref) {
            double x = -1, y = -1;
            if (!widget.translate_coordinates(ref, 0, 0, x, y)) return -1.0;
            return x;
        };
        auto& trash = *bar.item("trash");
        auto& field = *bar.item("searchbox");
        ASSERT_TRUE(kova_test::run_until([&] { return left(field, bar.view()) > 0; }));
        const double trash_end = left(trash, bar.view()) + trash.get_width();
        EXPECT_GT(trash.get_width(), 0);
        EXPECT_LE(trash_end, left(field, bar.view()));
        // Not clipped by the items' scroller either.
        Gtk::Widget* scroller = trash.get_ancestor(GTK_TYPE_SCROLLED_WINDOW);
        ASSERT_TRUE(scroller);
        EXPECT_LE(left(trash, *scroller) + trash.get_width(), scroller->get_width());
        window.hide();
    }

    std::vector<std::pair<vko_action_type, bool>> issued;
    prd.perform = [&](vko_action_type type, bool threads) { issued.emplace_back(type, threads); };
    g_signal_emit_by_name(prd.item("new_mail")->gobj(), "clicked");
    g_signal_emit_by_name(prd.item("trash")->gobj(), "clicked");
    EXPECT_EQ(issued, (std::vector<std::pair<vko_action_type, bool>>{
                          {vko_action_type::compose, false}, {vko_action_type::trash, true}}));
}

// The image items show no text: a screen reader reads them by the command
// they issue, in either appearance, instead of by their widget type.
TEST_F(MainWindowGui, AScreenReaderReadsTheToolbarsImageItemsByTheirCommands) {
    VKOMainToolBar bar(VKOEnvironment::prd);
    Gtk::Window window;
    window.set_titlebar(bar.view());
    window.present();
    auto button_names = [] {
        std::vector<std::string> names;
        if (auto tree = kova_test::read_own_accessibility_tree())
            for (const char* role : {"button", "push button"})
                for (const auto* b : tree->find_all(role)) names.push_back(b->name);
        std::sort(names.begin(), names.end());
        return names;
    };
    // The window's own buttons (close and the like) are read too.
    const std::vector<std::string> items = {"Archive", "New Message", "Reply", "Trash"};
    for (bool dark : {false, true}) {
        bar.refresh_items(dark);
        std::vector<std::string> names;
        ASSERT_TRUE(kova_test::run_until(
            [&] {
                names = button_names();
                return std::includes(names.begin(), names.end(), items.begin(), items.end());
            },
            std::chrono::seconds(30)))
            << testing::PrintToString(names);
        for (const auto& name : names) {
            EXPECT_FALSE(name.empty()) << dark;
            EXPECT_EQ(name.find("gtkmm"), std::string::npos) << name << ", dark " << dark;
        }
    }
    window.hide();
}

TEST_F(MainWindowGui, TheMenuBarHasTheMessagesMenuFifthAndItsEntriesFollowTheBuilder) {
    VKOAppMenu menus;
    menus.selected_threads = [] { return std::vector<std::shared_ptr<VKOThread>>{}; };
    Gtk::Window window;
    VKOMenuBar bar(menus, window);
    window.set_child(bar.view());
    window.present();
    auto model = bar.view().get_menu_model();
    ASSERT_EQ(model->get_n_items(), 6);
    auto label = [&](int i) {
        gchar* text = nullptr;
        g_menu_model_get_item_attribute(model->gobj(), i, "label", "s", &text);
        std::string out = text ? text : "";
        g_free(text);
        return out;
    };
    EXPECT_EQ(label(4), "Messages");
    EXPECT_EQ(label(5), "Window");
    // The Messages actions: Refresh enabled, Send Message disabled without a composer.
    auto actions = bar.messages_actions();
    ASSERT_TRUE(actions);
    EXPECT_TRUE(actions->get_action_enabled("item0"));
    auto messages = menus.rebuild_messages_menu();
    int index = 0;
    for (const auto& item : messages.items) {
        if (item.separator) continue;
        if (item.title == "Send Message") break;
        ++index;
    }
    EXPECT_FALSE(actions->get_action_enabled("item" + std::to_string(index)));
}

TEST_F(MainWindowGui, TheEditMenuOffersUndoAndRedoOnlyWhileThereIsSomethingToUndoOrRedo) {
    VKOAppMenu menus;
    menus.selected_threads = [] { return std::vector<std::shared_ptr<VKOThread>>{}; };
    bool can_undo = false, can_redo = false;
    menus.undo = [] {};
    menus.redo = [] {};
    menus.can_undo = [&] { return can_undo; };
    menus.can_redo = [&] { return can_redo; };
    Gtk::Window window;
    VKOMenuBar bar(menus, window);
    window.set_child(bar.view());
    window.present();

    // The Edit menu's popover and the actions of its first two entries.
    auto edit =
        Glib::wrap(g_menu_model_get_item_link(bar.view().get_menu_model()->gobj(), 2, "submenu"));
    auto first_section = Glib::wrap(g_menu_model_get_item_link(edit->gobj(), 0, "section"));
    auto action_of = [&](int i) {
        gchar* name = nullptr;
        g_menu_model_get_item_attribute(first_section->gobj(), i, "action", "s", &name);
        std::string out = name ? name : "";
        g_free(name);
        return out.substr(out.find('.') + 1);
    };
    const auto undo_action = action_of(0), redo_action = action_of(1);
    Gtk::Popover* popover = nullptr;
    for (auto* item = bar.view().get_first_child(); item; item = item->get_next_sibling())
        for (auto* child = item->get_first_child(); child; child = child->get_next_sibling())
            if (auto* menu = dynamic_cast<Gtk::PopoverMenu*>(child);
                menu && menu->get_menu_model() == edit)
                popover = menu;
    ASSERT_TRUE(popover);

    const std::pair<bool, bool> states[] = {{true, false}, {false, false}, {false, true}};
    for (auto [undo, redo] : states) {
        can_undo = undo;
        can_redo = redo;
        popover->popup();
        ASSERT_TRUE(kova_test::run_until([&] { return popover->get_mapped(); }));
        EXPECT_EQ(bar.main_actions()->get_action_enabled(undo_action), undo) << undo << redo;
        EXPECT_EQ(bar.main_actions()->get_action_enabled(redo_action), redo) << undo << redo;
        popover->popdown();
        ASSERT_TRUE(kova_test::run_until([&] { return !popover->get_mapped(); }));
    }
    window.hide();
}

TEST_F(MainWindowGui, SingleKeysActOnTheListAndPassInAnEntry) {
    auto app = Gtk::Application::create("org.kova.MainWindowGuiKeys");
    Gtk::Window window;
    auto controller = VKOMainViewController::make();
    Gtk::Box box(Gtk::Orientation::VERTICAL);
    Gtk::Entry entry;
    box.append(entry);
    box.append(controller->view());
    window.set_child(box);
    VKOLookups::map_controller(window.gobj(), controller);
    class one_window final : public VKOWindowRegistry {
      public:
        explicit one_window(Gtk::Window& w) : w_(w) {}
        std::vector<VKOWindowHandle> windows() const override {
            VKOWindowHandle h{w_.gobj(), true, {}};
            for (Gtk::Widget* f = w_.get_focus(); f && f != &w_; f = f->get_parent())
                h.focus_chain.push_back(f->gobj());
            h.focus_chain.push_back(w_.gobj());
            return {h};
        }
        const void* active_window() const override { return w_.gobj(); }
        const void* main_window() const override { return w_.gobj(); }

      private:
        Gtk::Window& w_;
    };
    VKOLookups::set_registry(std::make_shared<one_window>(window));
    window.present();
    VKOKeyBoardEvents keys;
    std::vector<vko_action_type> issued;
    keys.perform = [&](const key_command& c) { issued.push_back(c.type); };
    keys.selected_threads = [] { return std::vector<std::shared_ptr<VKOThread>>{}; };
    keys.start(window);

    controller->message_view().grab_focus();
    EXPECT_TRUE(keys.handle_key_down(window, 'g', Gdk::ModifierType{}));
    EXPECT_FALSE(keys.handle_key_down(window, 'g', Gdk::ModifierType::CONTROL_MASK));
    entry.grab_focus();
    ASSERT_TRUE(kova_test::run_until([&] { return is_text_editor(window.get_focus()); }));
    EXPECT_FALSE(keys.handle_key_down(window, 'g', Gdk::ModifierType{}));
    EXPECT_EQ(issued, std::vector<vko_action_type>{vko_action_type::show_go_to_folder});
    VKOLookups::set_registry(nullptr);
    VKOLookups::unmap_controller(window.gobj());
}

// A Return pressed before the window's keys have started (a stray one, or
// one meant for the welcome window) must not reach the Compose button.
TEST_F(MainWindowGui, TheWindowOpensWithTheFocusInTheThreadList) {
    Gtk::Window window;
    VKOMainToolBar toolbar(VKOEnvironment::prd);
    window.set_titlebar(toolbar.view());
    auto controller = VKOMainViewController::make();
    window.set_child(controller->view());
    ASSERT_TRUE(toolbar.item("new_mail"));
    ASSERT_TRUE(toolbar.item("new_mail")->get_focusable());
    window.present();
    ASSERT_TRUE(kova_test::run_until([&] { return window.get_mapped() && window.get_focus(); }));
    EXPECT_EQ(window.get_focus(), &controller->message_view())
        << "focus on " << window.get_focus()->get_name();
    window.hide();
}

class Content final : public VKOGtkPresentable {
  public:
    Gtk::Widget& view() override { return label_; }
    std::string title() const override { return "Add Account"; }

  private:
    Gtk::Label label_{"content"};
};

TEST_F(MainWindowGui, AlertsCarryTheProductNameAndAModalWindowKeepsInputFromTheMainWindow) {
    auto clock = std::make_shared<platform::manual_clock>();
    platform::set_clock(clock);
    Gtk::Window main_window;
    main_window.present();
    VKOPresenterUtility::set_backend(std::make_shared<VKOGtkPresenterBackend>(&main_window));

    VKOErrorUtility::present_error(VKOError("test", 2, "The print failed"));
    Gtk::MessageDialog* alert = nullptr;
    ASSERT_TRUE(kova_test::run_until([&] {
        for (auto* w : Gtk::Window::list_toplevels())
            if (auto* d = dynamic_cast<Gtk::MessageDialog*>(w); d && d->get_visible()) alert = d;
        return alert != nullptr;
    }));
    EXPECT_EQ(alert->property_text().get_value(), "Kova Mail");
    EXPECT_EQ(alert->property_secondary_text().get_value(), "The print failed");
    alert->response(0);

    auto content = std::make_shared<Content>();
    VKOPresenterUtility::present_controller(content, nullptr, true);
    clock->advance(std::chrono::seconds(1));
    Gtk::Window* modal = nullptr;
    ASSERT_TRUE(kova_test::run_until([&] {
        for (auto* w : Gtk::Window::list_toplevels())
            if (w->get_visible() && w->get_title() == "Add Account") modal = w;
        return modal != nullptr;
    }));
    EXPECT_TRUE(modal->get_modal());
    EXPECT_EQ(modal->get_transient_for(), &main_window);
    VKOPresenterUtility::dismiss_controller(content);
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(kova_test::run_until([&] { return VKOPresenterUtility::window_count() == 0; }));
    VKOPresenterUtility::set_backend(nullptr);
    platform::set_clock(nullptr);
}

}  // namespace
