// The menus as the user meets them on a display: every key an entry of the
// Messages menu shows, pressed on the window, runs that entry.
#include <gtest/gtest.h>

#include <algorithm>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include "actions/action_utility.h"
#include "actions/action_vocabulary.h"
#include "google/account_manager.h"
#include "mainwindow/interface/interface.h"
#include "mainwindow/menus/app_menu.h"
#include "mainwindow/window/keyboard_events.h"
#include "mainwindow/window/menu_bar.h"
#include "platform/entity/main_context.h"
#include "platform/layer/appearance.h"
#include "platform/layer/event.h"
#include "platform/layer/event_receiver.h"
#include "platform/ui/layer_widget.h"
#include "platform/ui/menu_bridge.h"
#include "platform/ui/modifiers.h"
#include "store/model/model.h"
#include "sync/folder_utility.h"
#include "tests/mainwindow_gui/main_window_role.h"
#include "tests/support/mail_fixture.h"
#include "tests/support/main_loop.h"

// Last: X11's names would shadow the toolkit's.
#include "tests/support/display_input.h"

namespace kova_test {
namespace {

using T = vko_action_type;

class MenuKeysGui : public MailStoreTest {
  protected:
    static void SetUpTestSuite() {
        setenv("GSK_RENDERER", "cairo", 1);
        gtk_init();
        Gtk::init_gtkmm_internals();
    }
    void SetUp() override {
        MailStoreTest::SetUp();
        platform::set_appearance_override(platform::appearance::light);
        platform::entity::stack::set_default_stack(store_);
        std::shared_ptr<VKOMessage> last;
        write([&](transaction& tx) {
            auto a = make_account(tx, "a@example.com");
            make_folder(tx, a, folder_type::generic, "Receipts");
            // Four messages: the thread entries of the menu are all there.
            for (int k = 0; k < 4; ++k)
                last = add_message(tx, a, "t1", std::nullopt, {folder_type::inbox});
        });
        context = platform::entity::main_context::shared();
        thread = std::static_pointer_cast<VKOMessage>(
                     context->objects().object_with_id(last->entity(), last->row_id()))
                     ->thread();
        ASSERT_TRUE(thread);
    }
    void TearDown() override {
        thread.reset();
        context.reset();
        platform::entity::main_context::release_shared();
        platform::entity::stack::set_default_stack(nullptr);
        platform::clear_appearance_override();
        MailStoreTest::TearDown();
    }

    std::shared_ptr<platform::entity::main_context> context;
    std::shared_ptr<VKOThread> thread;
};

// X's name of a key as GTK names it in the menus.
KeySym key_sym(const std::string& name) {
    return XStringToKeysym(name.c_str());
}

std::vector<KeySym> modifier_syms(unsigned modifiers) {
    std::vector<KeySym> held;
    if (modifiers & platform::modifier_control) held.push_back(XK_Control_L);
    if (modifiers & platform::modifier_alt) held.push_back(XK_Alt_L);
    if (modifiers & platform::modifier_shift) held.push_back(XK_Shift_L);
    return held;
}

// A window holding the menu bar above a button that takes the focus.
struct bar_window {
    Gtk::Window window;
    Gtk::Box box{Gtk::Orientation::VERTICAL};
    VKOMenuBar bar;
    Gtk::Button focus_target{"list"};

    bar_window(VKOAppMenu& menus, int height) : bar(menus, window) {
        window.set_child(box);
        window.set_default_size(600, height);
        box.append(bar.view());
        box.append(focus_target);
    }
};

TEST_F(MenuKeysGui, EveryKeyTheMessagesMenuShowsRunsItsEntry) {
    // The shared menus: the window's shortcuts ask them.
    auto& menus = VKOAppMenu::shared();
    const auto saved_threads = menus.selected_threads;
    const auto saved_perform = menus.perform;
    menus.selected_threads = [&] { return std::vector<std::shared_ptr<VKOThread>>{thread}; };
    std::vector<T> issued;
    menus.perform = [&](T type, VKOActionManager::arguments) { issued.push_back(type); };
    bar_window host(menus, 300);
    auto& window = host.window;
    auto& focus_target = host.focus_target;
    main_window_role role(window);
    VKOKeyBoardEvents keys;
    keys.perform = [&](const key_command& command) { issued.push_back(command.type); };
    keys.selected_threads = menus.selected_threads;
    keys.menu_key = [&](const std::string& key) { return menus.activate_key(key, 0); };
    keys.start(window);
    window.present();
    display_input hands(window);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());
    focus_target.grab_focus();

    // The keys shown, as the menu bar shows them, entry by entry.
    std::size_t walked = 0;
    for (const auto& item : menus.rebuild_messages_menu().items) {
        if (item.separator || item.key_equivalent.empty()) continue;
        const auto* shown = std::any_cast<VKOActionMenuObject>(&item.represented);
        ASSERT_TRUE(shown) << item.title;
        // The label and move entries open their folder menus by their keys.
        T expected = shown->first.action_type;
        if (expected == T::modify_label) expected = T::show_label_folder_menu;
        if (expected == T::move_to) expected = T::show_move_folder_menu;
        const bool acts = item.enabled && (item.callback || item.submenu);
        issued.clear();
        hands.key(key_sym(item.key_equivalent), modifier_syms(item.key_modifiers));
        if (acts) {
            EXPECT_TRUE(run_until([&] { return !issued.empty(); }))
                << item.title << " " << item.key_equivalent << " did nothing";
            EXPECT_EQ(issued, std::vector<T>{expected}) << item.title;
        } else {
            run_until([] { return false; }, std::chrono::milliseconds(100));
            EXPECT_TRUE(issued.empty()) << item.title << " is disabled but acted";
        }
        ++walked;
    }
    // Archive (BackSpace), Trash (Control+BackSpace) and the thread's keys.
    EXPECT_GE(walked, 12u);
    menus.selected_threads = saved_threads;
    menus.perform = saved_perform;
}

// Each entry of the menu model with a key: its action's name and the key.
void keyed_entries(GMenuModel* model, std::vector<std::pair<std::string, std::string>>& out) {
    for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
        gchar* action = nullptr;
        gchar* accel = nullptr;
        if (g_menu_model_get_item_attribute(model, i, "action", "s", &action) &&
            g_menu_model_get_item_attribute(model, i, "accel", "s", &accel))
            out.emplace_back(action, accel);
        g_free(action);
        g_free(accel);
        for (const char* link : {G_MENU_LINK_SUBMENU, G_MENU_LINK_SECTION}) {
            if (GMenuModel* inner = g_menu_model_get_item_link(model, i, link)) {
                keyed_entries(inner, out);
                g_object_unref(inner);
            }
        }
    }
}

// Every entry of the menu bar that shows a key, chosen, and its key pressed
// on the window, do the same thing; and every key shown acts.
TEST_F(MenuKeysGui, EveryEntryOfTheBarAndTheKeyItShowsDoTheSame) {
    auto& menus = VKOAppMenu::shared();
    const VKOAppMenu saved = menus;
    std::vector<std::string> ran;
    const auto record = [&](const char* name) { return [&ran, name] { ran.push_back(name); }; };
    menus.show_preferences = record("preferences");
    menus.quit = record("quit");
    menus.close_window = record("close");
    menus.show_contacts = record("contacts");
    menus.show_actions = record("actions");
    menus.show_data_folder = record("data");
    menus.send_logs = record("logs");
    menus.minimize = record("minimize");
    menus.zoom = record("zoom");
    menus.full_screen = record("full screen");
    menus.show_main_window = record("main window");
    menus.undo = record("undo");
    menus.redo = record("redo");
    menus.cut = record("cut");
    menus.copy = record("copy");
    menus.paste = record("paste");
    menus.select_all = record("select all");
    menus.can_undo = [] { return true; };
    menus.can_redo = [] { return true; };
    menus.selected_threads = [&] { return std::vector<std::shared_ptr<VKOThread>>{thread}; };
    menus.perform = [&](T type, VKOActionManager::arguments) {
        ran.emplace_back(action_case_name(type));
    };
    bar_window host(menus, 300);
    auto& window = host.window;
    auto& bar = host.bar;
    auto& focus_target = host.focus_target;
    main_window_role role(window);
    VKOKeyBoardEvents keys;
    keys.perform = [&](const key_command& command) {
        ran.emplace_back(action_case_name(command.type));
    };
    keys.selected_threads = menus.selected_threads;
    keys.menu_key = [&](const std::string& key) { return menus.activate_key(key, 0); };
    keys.start(window);
    window.present();
    display_input hands(window);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());
    focus_target.grab_focus();

    std::vector<std::pair<std::string, std::string>> entries;
    keyed_entries(bar.view().get_menu_model()->gobj(), entries);
    std::size_t acted = 0;
    for (const auto& [action, accel] : entries) {
        SCOPED_TRACE(action + " " + accel);
        ran.clear();
        gtk_widget_activate_action(GTK_WIDGET(window.gobj()), action.c_str(), nullptr);
        const auto chosen = ran;
        guint keyval = 0;
        GdkModifierType mods{};
        ASSERT_TRUE(gtk_accelerator_parse(accel.c_str(), &keyval, &mods));
        std::vector<KeySym> held;
        if (mods & GDK_CONTROL_MASK) held.push_back(XK_Control_L);
        if (mods & GDK_ALT_MASK) held.push_back(XK_Alt_L);
        if (mods & GDK_SHIFT_MASK) held.push_back(XK_Shift_L);
        ran.clear();
        hands.key(static_cast<KeySym>(keyval), held);
        if (chosen.empty()) {
            // A disabled entry: its key does nothing either.
            run_until([] { return false; }, std::chrono::milliseconds(100));
            EXPECT_TRUE(ran.empty());
            continue;
        }
        EXPECT_TRUE(run_until([&] { return !ran.empty(); })) << "the key did nothing";
        EXPECT_EQ(ran, chosen);
        ++acted;
        focus_target.grab_focus();
    }
    // Preferences, Quit, Close, Undo, Redo, Cut, Copy, Paste, Select All,
    // Full Screen, Minimize and the Messages menu's keys.
    EXPECT_GE(acted, 20u);
    menus = saved;
}

// Edit's entries in the window do what their keys do where the keys go: the
// focused text field's own command, or the key itself for a view of layers
// (the thread list's Control+A selects every row).
TEST_F(MenuKeysGui, EditEntriesDoWhatTheirKeysDoInTheFocusedView) {
    class heard_keys : public platform::event_receiver {
      public:
        std::vector<std::pair<unsigned, unsigned>> keys;
        bool handle_event(const platform::event& e) override {
            if (e.type != platform::event_type::key_down) return false;
            keys.emplace_back(e.keyval, e.modifiers);
            return true;
        }
    };
    Gtk::Window window;
    follow_edit_target(window);
    Gtk::Box box(Gtk::Orientation::VERTICAL);
    window.set_child(box);
    Gtk::Entry field;
    field.set_text("some words");
    box.append(field);
    platform::layer_widget layers;
    layers.set_focusable(true);
    layers.set_size_request(200, 100);
    auto receiver = std::make_shared<heard_keys>();
    layers.set_receiver(receiver);
    box.append(layers);
    window.present();
    ASSERT_TRUE(run_until([&] { return layers.get_mapped(); }));

    struct edit_case {
        const char* action;
        unsigned keyval;
    };
    const edit_case cases[] = {{"selection.select-all", GDK_KEY_a},
                               {"clipboard.copy", GDK_KEY_c},
                               {"clipboard.cut", GDK_KEY_x},
                               {"clipboard.paste", GDK_KEY_v}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        layers.grab_focus();
        receiver->keys.clear();
        edit_in_window(window, c.action, c.keyval);
        EXPECT_EQ(receiver->keys, (std::vector<std::pair<unsigned, unsigned>>{
                                      {c.keyval, platform::modifiers_from_gdk(GDK_CONTROL_MASK)}}));
    }
    field.grab_focus();
    field.select_region(0, 0);
    receiver->keys.clear();
    edit_in_window(window, "selection.select-all", GDK_KEY_a);
    int start = 0, end = 0;
    EXPECT_TRUE(field.get_selection_bounds(start, end));
    EXPECT_EQ(end - start, 10);
    EXPECT_TRUE(receiver->keys.empty()) << "the field's own command, not the list's";

    // Chosen in an open menu, whose entry holds the focus, an entry acts on
    // the widget focused before the menu opened.
    Gtk::Popover menu;
    Gtk::Button entry("Copy");
    menu.set_child(entry);
    menu.set_parent(field);
    layers.grab_focus();
    menu.popup();
    ASSERT_TRUE(run_until([&] { return entry.grab_focus() && entry.has_focus(); }));
    receiver->keys.clear();
    edit_in_window(window, "clipboard.copy", GDK_KEY_c);
    EXPECT_EQ(receiver->keys, (std::vector<std::pair<unsigned, unsigned>>{
                                  {GDK_KEY_c, platform::modifiers_from_gdk(GDK_CONTROL_MASK)}}));
    EXPECT_TRUE(layers.has_focus()) << "the focus is back where the menu took it from";
    menu.popdown();
    menu.unparent();
}

// The shown widget below `top` (itself included) of the toolkit's type
// `type` whose text property `property` is `text`, once it has its place and
// no page slides under it: a point of it is then where the user sees it.
Gtk::Widget* find_by_text(Gtk::Widget& top, const char* type, const char* property,
                          const std::string& text) {
    if (!top.is_drawable() || top.get_width() <= 0) return nullptr;
    if (auto* stack = dynamic_cast<Gtk::Stack*>(&top); stack && stack->get_transition_running())
        return nullptr;
    if (std::string(G_OBJECT_TYPE_NAME(top.gobj())) == type) {
        gchar* shown = nullptr;
        g_object_get(top.gobj(), property, &shown, nullptr);
        const bool same = shown && text == shown;
        g_free(shown);
        if (same) return &top;
    }
    for (auto* child = top.get_first_child(); child; child = child->get_next_sibling())
        if (auto* found = find_by_text(*child, type, property, text)) return found;
    return nullptr;
}

// What the entries below `top` say, for a failure's message.
std::string entry_texts(Gtk::Widget& top) {
    std::string out;
    if (std::string(G_OBJECT_TYPE_NAME(top.gobj())) == "GtkModelButton") {
        gchar* shown = nullptr;
        g_object_get(top.gobj(), "text", &shown, nullptr);
        out += std::string(shown ? shown : "") + (top.is_drawable() ? "" : " (hidden)") + "; ";
        g_free(shown);
    }
    for (auto* child = top.get_first_child(); child; child = child->get_next_sibling())
        out += entry_texts(*child);
    return out;
}

// The shown popovers of the bar (menus and their submenus).
int open_popovers(Gtk::Widget& top) {
    int n = 0;
    if (auto* popover = dynamic_cast<Gtk::Popover*>(&top); popover && popover->get_visible()) ++n;
    for (auto* child = top.get_first_child(); child; child = child->get_next_sibling())
        n += open_popovers(*child);
    return n;
}

// The entries of the shown popover menu that does not belong to the bar (the
// folder chooser), top to bottom; none while it is not shown.
std::vector<Gtk::Widget*> chooser_entries(Gtk::Widget& top, Gtk::Widget& bar) {
    std::vector<Gtk::Widget*> found;
    if (&top == &bar || !top.is_drawable()) return found;
    if (dynamic_cast<Gtk::Popover*>(&top)) {
        std::vector<Gtk::Widget*> pending{&top};
        while (!pending.empty()) {
            auto* w = pending.front();
            pending.erase(pending.begin());
            if (!w->is_drawable()) continue;
            if (std::string(G_OBJECT_TYPE_NAME(w->gobj())) == "GtkModelButton") found.push_back(w);
            for (auto* c = w->get_first_child(); c; c = c->get_next_sibling()) pending.push_back(c);
        }
        return found;
    }
    for (auto* child = top.get_first_child(); child && found.empty();
         child = child->get_next_sibling())
        found = chooser_entries(*child, bar);
    return found;
}

// The thread list as the folder chooser needs it: the menu pops up over it.
class chooser_host final : public VKOMessageViewControllerProtocol {
  public:
    explicit chooser_host(Gtk::Widget& list) : list_(list) {}
    int lastx_selected_row() const override { return 0; }
    void select_row(int, bool) override {}
    std::vector<int> visible_row_indexes() const override { return {}; }
    void scroll_to_row(int) override {}
    void select_next_thread() override {}
    bool popup_menu(const platform::menu& menu) override {
        platform::show_popover_menu(list_, menu, {list_.get_width() / 2.0, 0.0}, nullptr);
        return true;
    }

  private:
    Gtk::Widget& list_;
};

// Messages > Label... and Move To... choose a folder: each folder at every
// height its chooser gives it, round after round, acts once with that
// folder, every menu closes and stays closed (no menu of the bar opens by
// itself), and the next keys and clicks are the window's.
TEST_F(MenuKeysGui, ChoosingEveryFolderOfTheMessagesMenuLeavesEveryMenuClosed) {
    auto& menus = VKOAppMenu::shared();
    const VKOAppMenu saved = menus;
    auto& interface = VKOInterface::shared();
    const auto saved_list = interface.message_delegate;
    const auto saved_manager = interface.account_manager;
    auto manager = std::make_shared<VKOAccountManager>();
    manager->select_threads({thread}, false);
    interface.account_manager = manager;
    menus.selected_threads = [&] { return std::vector<std::shared_ptr<VKOThread>>{thread}; };
    menus.selected_folder_for_account = [](const std::shared_ptr<VKOAccount>& account) {
        return folder(account, folder_type::inbox);
    };
    // The entries open the chooser their keys open.
    menus.perform = [&](T type, VKOActionManager::arguments) {
        auto info = std::make_shared<VKORunActionInfo>(nullptr);
        info->action_type = type;
        interface.run_interface_action(info);
    };
    std::vector<std::pair<T, std::string>> chosen;
    menus.run = [&](const std::shared_ptr<VKORunActionInfo>& info) {
        const bool one = info->folders_add && info->folders_add->size() == 1;
        chosen.emplace_back(info->action_type,
                            one ? VKOFolderUtility::display_name(info->folders_add->front()) : "");
    };
    int quits = 0;
    menus.quit = [&] { ++quits; };
    Gtk::Window window;
    // Under a title bar, as in the main window: a window's top edge resizes it.
    Gtk::HeaderBar title_bar;
    window.set_titlebar(title_bar);
    Gtk::Box box(Gtk::Orientation::VERTICAL);
    window.set_child(box);
    window.set_default_size(700, 600);
    VKOMenuBar bar(menus, window);
    box.append(bar.view());
    int pressed = 0, keys = 0;
    Gtk::Button button("list");
    button.set_vexpand(true);
    button.signal_clicked().connect([&] { ++pressed; });
    auto heard = Gtk::EventControllerKey::create();
    heard->signal_key_pressed().connect(
        [&](guint keyval, guint, Gdk::ModifierType) {
            if (keyval == GDK_KEY_x) ++keys;
            return keyval == GDK_KEY_x;
        },
        false);
    button.add_controller(heard);
    box.append(button);
    interface.message_delegate = std::make_shared<chooser_host>(button);
    // The inputs the application follows: the window turns active and
    // inactive as menus open, a sync commits.
    auto active =
        window.property_is_active().signal_changed().connect([&] { bar.request_rebuild(); });
    auto commits = Glib::signal_timeout().connect(
        [&] {
            bar.request_rebuild();
            return true;
        },
        50);
    window.present();
    display_input hands(window);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());
    button.grab_focus();

    struct chooser_case {
        const char* entry;
        T chosen;
    };
    for (int round = 0; round < 10; ++round) {
        for (const auto& [entry, type] :
             {chooser_case{"Label...", T::modify_label}, chooser_case{"Move To...", T::move_to}}) {
            // Half the folders in one round, the other half in the next:
            // each folder in five rounds, at five heights of its entry.
            for (std::size_t at = std::size_t(round) % 2;; at += 2) {
                SCOPED_TRACE(std::string(entry) + " folder " + std::to_string(at) + " round " +
                             std::to_string(round));
                Gtk::Widget* title = nullptr;
                ASSERT_TRUE(run_until([&] {
                    title = find_by_text(bar.view(), "GtkLabel", "label", "Messages");
                    return title != nullptr;
                }));
                hands.click_middle(*title);
                Gtk::Widget* opener = nullptr;
                ASSERT_TRUE(run_until([&] {
                    opener = find_by_text(bar.view(), "GtkModelButton", "text", entry);
                    return opener != nullptr;
                })) << open_popovers(bar.view())
                    << " open: " << entry_texts(bar.view());
                hands.click_middle(*opener);
                std::vector<Gtk::Widget*> folders;
                ASSERT_TRUE(run_until([&] {
                    folders = chooser_entries(window, bar.view());
                    return !folders.empty();
                })) << "no chooser";
                // Round by round the pointer stands at another height of
                // the entry.
                const double y = folders.front()->get_height() * (0.15 + 0.07 * round);
                if (at >= folders.size()) {
                    hands.key(XK_Escape);
                    ASSERT_TRUE(run_until([&] { return open_popovers(window) == 0; }));
                    break;
                }
                const auto name = entry_texts(*folders[at]);
                chosen.clear();
                hands.click(*folders[at], folders[at]->get_width() / 2.0, y);
                ASSERT_TRUE(run_until([&] { return !chosen.empty(); })) << "nothing chosen";
                EXPECT_EQ(chosen.size(), 1u);
                EXPECT_EQ(chosen.front().first, type);
                EXPECT_EQ(chosen.front().second + "; ", name);
                ASSERT_TRUE(run_until([&] { return open_popovers(window) == 0; }));
                // The keys are the window's: an x reaches the focused button.
                // The chooser's release of the keyboard reaches the server
                // before the key does.
                gdk_display_sync(window.get_display()->gobj());
                const int keys_before = keys;
                hands.key(XK_x);
                EXPECT_TRUE(run_until([&] { return keys == keys_before + 1; }))
                    << "the key went elsewhere; open: " << open_popovers(window) << " focus: "
                    << (window.get_focus() ? G_OBJECT_TYPE_NAME(window.get_focus()->gobj())
                                           : "none");
                EXPECT_EQ(open_popovers(window), 0);
                const int before = pressed;
                hands.click_middle(button);
                EXPECT_TRUE(run_until([&] { return pressed == before + 1; }))
                    << "the click was lost";
                button.grab_focus();
                if (at + 2 >= folders.size()) break;
            }
        }
    }
    EXPECT_EQ(quits, 0);
    commits.disconnect();
    active.disconnect();
    interface.message_delegate = saved_list;
    interface.account_manager = saved_manager;
    menus = saved;
}

// The entry labels of a menu model, its sections' and submenus' included, in
// the order of the model.
void model_labels(GMenuModel* model, std::vector<std::string>& out) {
    for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
        gchar* label = nullptr;
        if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label))
            out.emplace_back(label);
        g_free(label);
        for (const char* kind : {G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU}) {
            if (GMenuModel* linked = g_menu_model_get_item_link(model, i, kind)) {
                model_labels(linked, out);
                g_object_unref(linked);
            }
        }
    }
}

// The menu models linked from `model` (sections and submenus, at any depth),
// each counted in `alive` from the first time it is seen until it is
// finalized. The count is the process's own: a model the toolkit keeps
// outlives the test.
void watch_linked_models(GMenuModel* model, int& alive) {
    for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
        for (const char* kind : {G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU}) {
            GMenuModel* linked = g_menu_model_get_item_link(model, i, kind);
            if (!linked) continue;
            if (!g_object_get_data(G_OBJECT(linked), "kova-watched")) {
                g_object_set_data(G_OBJECT(linked), "kova-watched", GINT_TO_POINTER(1));
                ++alive;
                g_object_weak_ref(
                    G_OBJECT(linked), +[](gpointer count, GObject*) { --*static_cast<int*>(count); },
                    &alive);
            }
            watch_linked_models(linked, alive);
            g_object_unref(linked);
        }
    }
}

// The texts of the entries shown (drawn) below `top`, top to bottom.
void shown_entries(Gtk::Widget& top, std::vector<std::string>& out) {
    if (!top.is_drawable()) return;
    if (std::string(G_OBJECT_TYPE_NAME(top.gobj())) == "GtkModelButton") {
        gchar* text = nullptr;
        g_object_get(top.gobj(), "text", &text, nullptr);
        out.emplace_back(text ? text : "");
        g_free(text);
    }
    for (auto* child = top.get_first_child(); child; child = child->get_next_sibling())
        shown_entries(*child, out);
}

// The Messages menu is filled anew for every selection, and a day of reading
// changes the selection thousands of times. Whatever the toolkit made for a
// section taken out of the shown menu stays for the life of the process, so
// the fills between a long and a one-message thread, which differ in their
// sections, leave no more menu models alive after fifty changes than after
// five; and the menu, opened, shows the entries of the last selection.
TEST_F(MenuKeysGui, ChangingTheSelectionLeavesNothingOfEarlierMessagesMenus) {
    std::shared_ptr<VKOThread> single;
    {
        std::shared_ptr<VKOMessage> only;
        write([&](transaction& tx) {
            auto b = make_account(tx, "b@example.com");
            only = add_message(tx, b, "t2", std::nullopt, {folder_type::inbox});
        });
        single = std::static_pointer_cast<VKOMessage>(
                     context->objects().object_with_id(only->entity(), only->row_id()))
                     ->thread();
        ASSERT_TRUE(single);
    }
    auto& menus = VKOAppMenu::shared();
    const VKOAppMenu saved = menus;
    std::vector<std::shared_ptr<VKOThread>> selected{thread};
    menus.selected_threads = [&] { return selected; };
    menus.perform = [](T, VKOActionManager::arguments) {};
    const auto labels_for = [&](const std::shared_ptr<VKOThread>& t) {
        selected = {t};
        std::vector<std::string> titles;
        for (const auto& item : menus.rebuild_messages_menu().items)
            if (!item.separator) titles.push_back(item.title);
        return titles;
    };
    const auto long_labels = labels_for(thread);
    const auto single_labels = labels_for(single);
    ASSERT_NE(long_labels, single_labels);

    bar_window host(menus, 700);
    auto& window = host.window;
    auto& bar = host.bar;
    window.present();
    display_input hands(window);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());

    static int alive = 0;
    alive = 0;
    GMenuModel* top = bar.view().get_menu_model()->gobj();
    // The selection changes as a click in the list changes it: the bar hears
    // of it and fills its menu on the next turn.
    const auto select = [&](const std::shared_ptr<VKOThread>& t,
                            const std::vector<std::string>& expected) {
        selected = {t};
        bar.request_rebuild();
        const bool filled = run_until([&] {
            std::vector<std::string> shown;
            model_labels(top, shown);
            return std::search(shown.begin(), shown.end(), expected.begin(), expected.end()) !=
                   shown.end();
        });
        watch_linked_models(top, alive);
        return filled;
    };
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(select(thread, long_labels));
        ASSERT_TRUE(select(single, single_labels));
    }
    const int after_few = alive;
    for (int round = 0; round < 50; ++round) {
        ASSERT_TRUE(select(thread, long_labels));
        ASSERT_TRUE(select(single, single_labels));
    }
    EXPECT_EQ(alive, after_few) << "menu models alive after 5 changes: " << after_few
                                << ", after 55: " << alive;

    Gtk::Widget* title = nullptr;
    ASSERT_TRUE(run_until([&] {
        title = find_by_text(bar.view(), "GtkLabel", "label", "Messages");
        return title != nullptr;
    }));
    hands.click_middle(*title);
    std::vector<std::string> shown;
    EXPECT_TRUE(run_until([&] {
        shown.clear();
        shown_entries(bar.view(), shown);
        return shown == single_labels;
    })) << "shown: " << ::testing::PrintToString(shown);
    hands.key(XK_Escape);
    EXPECT_TRUE(run_until([&] { return open_popovers(window) == 0; }));
    menus = saved;
}

// The keys that act on the selection (Return and the arrows among them) are
// the window's own even with nothing selected, but then issue nothing: there
// is nothing to archive or trash, and no error to report.
TEST_F(MenuKeysGui, KeysForTheSelectionIssueNothingWithNothingSelected) {
    Gtk::Window window;
    main_window_role role(window);
    std::vector<std::shared_ptr<VKOThread>> selected;
    std::vector<T> issued;
    VKOKeyBoardEvents keys;
    keys.perform = [&](const key_command& command) { issued.push_back(command.type); };
    keys.selected_threads = [&] { return selected; };
    keys.menu_key = [](const std::string&) { return false; };
    struct key_case {
        unsigned keyval;
        T with_selection;
    };
    const key_case cases[] = {
        {GDK_KEY_Return, T::archive},
        {GDK_KEY_Right, T::archive},
        {GDK_KEY_Left, T::trash},
        {GDK_KEY_Delete, T::trash},
        {'e', T::archive},
        {'#', T::trash},
        {'r', T::reply},
        {'a', T::reply_all},
        {'f', T::forward},
        {'s', T::mark_as_starred},
        {'i', T::none},
        {'u', T::none},
    };
    for (const auto& c : cases) {
        selected.clear();
        issued.clear();
        EXPECT_TRUE(keys.handle_key_down(window, c.keyval, Gdk::ModifierType{})) << c.keyval;
        EXPECT_TRUE(issued.empty()) << c.keyval;
        selected = {thread};
        EXPECT_TRUE(keys.handle_key_down(window, c.keyval, Gdk::ModifierType{})) << c.keyval;
        EXPECT_EQ(issued, std::vector<T>{c.with_selection}) << c.keyval;
    }
    // Keys that need no selection still act without one.
    selected.clear();
    issued.clear();
    for (unsigned keyval : {unsigned('c'), unsigned('g'), unsigned(GDK_KEY_space)})
        EXPECT_TRUE(keys.handle_key_down(window, keyval, Gdk::ModifierType{})) << keyval;
    EXPECT_EQ(issued, (std::vector<T>{T::compose, T::show_go_to_folder, T::spacebar}));
}

}  // namespace
}  // namespace kova_test
