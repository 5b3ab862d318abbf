// The menus as the user meets them on a display: every key an entry of the
// Messages menu shows, pressed on the window, runs that entry.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include "actions/action_utility.h"
#include "mainwindow/menus/app_menu.h"
#include "mainwindow/window/keyboard_events.h"
#include "mainwindow/window/menu_bar.h"
#include "platform/entity/main_context.h"
#include "platform/layer/appearance.h"
#include "platform/layer/event.h"
#include "store/model/model.h"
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

TEST_F(MenuKeysGui, EveryKeyTheMessagesMenuShowsRunsItsEntry) {
    // The shared menus: the window's shortcuts ask them.
    auto& menus = VKOAppMenu::shared();
    const auto saved_threads = menus.selected_threads;
    const auto saved_perform = menus.perform;
    menus.selected_threads = [&] { return std::vector<std::shared_ptr<VKOThread>>{thread}; };
    std::vector<T> issued;
    menus.perform = [&](T type, VKOActionManager::arguments) { issued.push_back(type); };
    Gtk::Window window;
    Gtk::Box box(Gtk::Orientation::VERTICAL);
    window.set_child(box);
    window.set_default_size(600, 300);
    VKOMenuBar bar(menus, window);
    box.append(bar.view());
    Gtk::Button focus_target("list");
    box.append(focus_target);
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

// The bar's Messages menu is refilled while the user works in it (the window
// turns active and inactive as its popovers open, a sync commits): each
// submenu still opens under the pointer, an entry chosen there acts, and the
// window takes the pointer and keys again afterwards.
TEST_F(MenuKeysGui, EachSubmenuOfTheMessagesMenuOpensUnderThePointerAndActs) {
    auto& menus = VKOAppMenu::shared();
    const auto saved_threads = menus.selected_threads;
    const auto saved_run = menus.run;
    const auto saved_current = menus.selected_folder_for_account;
    menus.selected_threads = [&] { return std::vector<std::shared_ptr<VKOThread>>{thread}; };
    menus.selected_folder_for_account = [](const std::shared_ptr<VKOAccount>& account) {
        return folder(account, folder_type::inbox);
    };
    // A chosen folder runs its action with that folder.
    std::vector<std::pair<T, std::string>> issued;
    menus.run = [&](const std::shared_ptr<VKORunActionInfo>& info) {
        const bool one = info->folders_add && info->folders_add->size() == 1;
        issued.emplace_back(info->action_type,
                            one ? info->folders_add->front()->name().value_or("") : "");
    };
    Gtk::Window window;
    // Under a title bar, as in the main window: a window's top edge resizes it.
    Gtk::HeaderBar title_bar;
    window.set_titlebar(title_bar);
    Gtk::Box box(Gtk::Orientation::VERTICAL);
    window.set_child(box);
    window.set_default_size(600, 400);
    VKOMenuBar bar(menus, window);
    box.append(bar.view());
    int pressed = 0;
    Gtk::Button button("list");
    button.set_vexpand(true);
    button.signal_clicked().connect([&] { ++pressed; });
    box.append(button);
    // The inputs the application follows.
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

    struct submenu_case {
        const char* entry;
        T chosen;
    };
    for (const auto& [entry, chosen] :
         {submenu_case{"Label...", T::modify_label}, submenu_case{"Move To...", T::move_to}}) {
        SCOPED_TRACE(entry);
        issued.clear();
        Gtk::Widget* title = nullptr;
        // The window can be active before its first layout.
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
        Gtk::Widget* folder = nullptr;
        ASSERT_TRUE(run_until([&] {
            folder = find_by_text(bar.view(), "GtkModelButton", "text", "Receipts");
            return folder != nullptr;
        })) << "no submenu: "
            << entry_texts(bar.view());
        hands.click_middle(*folder);
        EXPECT_TRUE(run_until([&] { return !issued.empty(); })) << "the entry did nothing";
        EXPECT_EQ(issued, (std::vector<std::pair<T, std::string>>{{chosen, "Receipts"}}));
        EXPECT_TRUE(run_until([&] { return open_popovers(bar.view()) == 0; }));
        // The window is the user's again.
        const int before = pressed;
        hands.click_middle(button);
        EXPECT_TRUE(run_until([&] { return pressed == before + 1; })) << "the click was lost";
    }
    commits.disconnect();
    active.disconnect();
    menus.selected_threads = saved_threads;
    menus.run = saved_run;
    menus.selected_folder_for_account = saved_current;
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
