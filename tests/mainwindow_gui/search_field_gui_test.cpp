// The toolbar's search field and its suggestions under Xvfb, on a store of
// their own and the virtual clock: the pause before a search, the searching
// period and its listeners, the folder scope on focus, the key table, and
// the contacts suggested under the field.
#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include "actions/action_manager.h"
#include "google/account_manager.h"
#include "mainwindow/interface/interface.h"
#include "mainwindow/search/search_field_view_controller.h"
#include "mainwindow/search/search_suggestions.h"
#include "mainwindow/window/keyboard_events.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "platform/layer/appearance.h"
#include "platform/layer/text.h"
#include "tests/support/mail_fixture.h"
#include "tests/support/main_loop.h"

// Last: X11's names would shadow the toolkit's.
#include "tests/support/display_input.h"

namespace kova_test {
namespace {

using platform::entity::key;
using namespace std::chrono_literals;

class recording_listener : public VKOSearchFieldViewControllerProtocol {
  public:
    std::vector<std::string> heard;
    void search_did_start() override { heard.push_back("start"); }
    void search_did_end() override { heard.push_back("end"); }
    void search_did_change(const std::shared_ptr<const VKOSearchInfo>& info) override {
        heard.push_back(info ? "change " + std::to_string(info->search_index) : "change none");
    }
};

// Stands in for the search of Gmail.
class instant_search : public VKOBaseOperation {
  public:
    void execute() override { finish({}, nullptr); }
};

class SearchFieldGui : public MailStoreTest {
  protected:
    static void SetUpTestSuite() {
        setenv("GSK_RENDERER", "cairo", 1);
        gtk_init();
        Gtk::init_gtkmm_internals();
    }
    void SetUp() override {
        MailStoreTest::SetUp();
        platform::font::set_system_family("DejaVu Sans");
        platform::set_appearance_override(platform::appearance::light);
        platform::entity::stack::set_default_stack(store_);
        write([&](transaction& tx) {
            auto a = make_account(tx, "a@example.com");
            make_folder(tx, a, folder_type::generic, "My Work")->set_name(std::string("My Work"));
            for (int k = 0; k < 12; ++k) {
                auto c = tx.insert<VKOContact>();
                c->set_mail("ann" + std::to_string(k) + "@example.com");
                c->set_fullName("Ann " + std::to_string(k));
                c->set_rank(k);
            }
            auto nameless = tx.insert<VKOContact>();
            nameless->set_fullName(std::string("Zed Nomail"));
        });
        context = platform::entity::main_context::shared();
        platform::set_clock(clock);
        field = VKOSearchFieldViewController::make(accounts);
        auto helper = std::make_shared<VKOMacSearchHelper>(actions, accounts);
        helper->make_search_operation = [this](std::shared_ptr<const VKOSearchInfo> info) {
            searches.push_back(info->search_string.value_or("?"));
            return std::make_shared<instant_search>();
        };
        field->set_search_helper(helper);
        field->search_field_multi_delegatex.add(listener);
        window = std::make_unique<Gtk::Window>();
        window->set_child(field->view());
        window->present();
        ASSERT_TRUE(run_until([&] { return field->search_field().get_width() > 0; }));
    }
    void TearDown() override {
        actions->search_queue.wait_until_all_operations_finished();
        actions->search_clean_queue.wait_until_all_operations_finished();
        field.reset();
        window->destroy();
        window.reset();
        platform::set_clock(nullptr);
        context.reset();
        platform::entity::main_context::release_shared();
        platform::entity::stack::set_default_stack(nullptr);
        platform::clear_appearance_override();
        MailStoreTest::TearDown();
    }

    // Moves the virtual clock and lets the main queue run what came due: a
    // marker due now fires after every timer due before it.
    void advance(std::chrono::milliseconds by) {
        clock->advance(by);
        bool flushed = false;
        platform::main_queue().after(std::chrono::milliseconds(0), [&] { flushed = true; });
        ASSERT_TRUE(run_until([&] { return flushed; }));
    }
    void type(const std::string& text) { field->search_field().set_text(text); }
    std::shared_ptr<VKOFolder> folder_named(const std::string& path) {
        return std::dynamic_pointer_cast<VKOFolder>(context->fetch_one(
            platform::entity::fetch_request{VKOFolder::entity_name, key("path") == path, {}}));
    }
    std::shared_ptr<VKOSearchSuggestionWindowController> suggestions() {
        return field->search_suggestion_window_controller;
    }

    std::shared_ptr<platform::manual_clock> clock = std::make_shared<platform::manual_clock>();
    std::shared_ptr<platform::entity::main_context> context;
    std::shared_ptr<VKOActionManager> actions = VKOActionManager::make();
    std::shared_ptr<VKOAccountManager> accounts = std::make_shared<VKOAccountManager>();
    std::shared_ptr<recording_listener> listener = std::make_shared<recording_listener>();
    std::shared_ptr<VKOSearchFieldViewController> field;
    std::unique_ptr<Gtk::Window> window;
    std::vector<std::string> searches;
};

TEST_F(SearchFieldGui, ThreeQuickLettersSearchOnceAfterThePause) {
    type("a");
    advance(300ms);
    type("ab");
    advance(300ms);
    type("abc");
    advance(700ms);
    EXPECT_TRUE(searches.empty());
    EXPECT_FALSE(field->searching);
    advance(100ms);
    EXPECT_EQ(searches, (std::vector<std::string>{"abc"}));
    EXPECT_TRUE(field->searching);
    EXPECT_TRUE(field->spinning);
    EXPECT_TRUE(field->search_spinner().get_visible());
    // Deleted and typed again within the pause: the same text, no search.
    type("ab");
    type("abc");
    advance(800ms);
    EXPECT_EQ(searches.size(), 1u);
}

TEST_F(SearchFieldGui, ASearchingPeriodTellsItsListenersAndTheClearIconEndsIt) {
    type("bob");
    advance(800ms);
    field->cancel_search();
    EXPECT_EQ(listener->heard,
              (std::vector<std::string>{"start", "change 1", "change 2", "change none", "end"}));
    EXPECT_FALSE(field->searching);
    EXPECT_FALSE(field->spinning);
    EXPECT_FALSE(field->search_spinner().get_visible());
    EXPECT_EQ(field->search_field().get_text(), "");
    EXPECT_FALSE(field->last_search);
    // Cleared by the program: not typing, so nothing is searched later.
    advance(800ms);
    EXPECT_EQ(searches.size(), 1u);
    field->cancel_search();
    EXPECT_EQ(listener->heard.size(), 5u);
}

TEST_F(SearchFieldGui, FocusScopesToALabelButNotToTheInbox) {
    accounts->select_folder(folder_named("My Work"), false);
    field->field_did_focus();
    EXPECT_FALSE(field->searching);
    advance(250ms);
    EXPECT_EQ(field->search_field().get_text(), "label: My-Work ");
    EXPECT_EQ(searches, (std::vector<std::string>{"label:My-Work"}));
    field->cancel_search();

    accounts->select_folder(folder_named("Work"), false);
    field->field_did_focus();
    advance(250ms);
    EXPECT_EQ(field->search_field().get_text(), "label: Work ");
    field->cancel_search();

    accounts->select_folder(folder_named("INBOX"), false);
    field->field_did_focus();
    EXPECT_TRUE(field->searching);
    advance(250ms);
    EXPECT_EQ(field->search_field().get_text(), "");
    EXPECT_EQ(searches.size(), 2u);
}

TEST_F(SearchFieldGui, AFolderChangeEndsSearchingButClearedThreadsDoNot) {
    accounts->select_folder(folder_named("INBOX"), false);
    type("x");
    advance(800ms);
    ASSERT_TRUE(field->searching);
    accounts->select_threads({}, false);
    EXPECT_TRUE(field->searching);
    accounts->select_folder(folder_named("Work"), false);
    EXPECT_FALSE(field->searching);
    EXPECT_EQ(field->search_field().get_text(), "");
}

TEST_F(SearchFieldGui, TheKeyTableTakesItsKeysWithAndWithoutSuggestions) {
    for (unsigned key :
         {GDK_KEY_Up, GDK_KEY_Down, GDK_KEY_Return, GDK_KEY_KP_Enter, GDK_KEY_Tab, GDK_KEY_Escape})
        EXPECT_TRUE(field->handle_key(key)) << key;
    EXPECT_FALSE(field->handle_key(GDK_KEY_a));
    EXPECT_TRUE(searches.empty());

    type("ann");
    advance(800ms);
    ASSERT_TRUE(run_until([&] { return suggestions() && suggestions()->visible(); }));
    auto& list = suggestions()->list();
    ASSERT_TRUE(run_until([&] { return list.table_view()->number_of_rows == 10; }));
    // Best ranked first, and selected.
    EXPECT_EQ(list.selected_contact()->mail(), "ann11@example.com");
    EXPECT_TRUE(field->handle_key(GDK_KEY_Down));
    EXPECT_TRUE(field->handle_key(GDK_KEY_Down));
    EXPECT_TRUE(field->handle_key(GDK_KEY_Up));
    EXPECT_EQ(list.selected_contact()->mail(), "ann10@example.com");
    EXPECT_TRUE(field->handle_key(GDK_KEY_Return));
    EXPECT_FALSE(suggestions());
    EXPECT_EQ(field->search_field().get_text(), "from: ann10@example.com");
    EXPECT_EQ(searches.back(), "from:ann10@example.com");
}

TEST_F(SearchFieldGui, SuggestionHeightsAndChoices) {
    struct height_case {
        const char* word;
        double height;
    };
    field->start_search();
    field->present_search_suggestion_window("nobody");
    auto popover = suggestions();
    ASSERT_TRUE(popover);
    auto& list = popover->list();
    const height_case cases[] = {{"nobody", 0}, {"ann1", 20 * 3 + 20}, {"ann", 220}};
    for (const auto& c : cases) {
        field->present_search_suggestion_window(c.word);
        ASSERT_TRUE(run_until([&] { return list.content_height() == c.height; })) << c.word;
        EXPECT_EQ(list.table_view()->selected_rows.empty(), c.height == 0) << c.word;
        // Empty, it stays attached but out of sight.
        EXPECT_EQ(popover->visible(), c.height > 0) << c.word;
        EXPECT_EQ(suggestions(), popover);
    }
    EXPECT_TRUE(popover->visible());
    EXPECT_TRUE(run_until([&] {
        return popover->popover().get_width() >= field->search_field().get_width();
    })) << popover->popover().get_width();

    // A contact without an address only closes, through Tab.
    field->present_search_suggestion_window("zed");
    ASSERT_TRUE(run_until([&] { return list.table_view()->number_of_rows == 1; }));
    const auto before = searches.size();
    EXPECT_TRUE(field->handle_key(GDK_KEY_Tab));
    EXPECT_FALSE(suggestions());
    EXPECT_FALSE(popover->visible());
    EXPECT_EQ(searches.size(), before);
}

TEST_F(SearchFieldGui, PressesOutsideAndDeactivationClose) {
    field->start_search();
    field->present_search_suggestion_window("ann");
    auto popover = suggestions();
    ASSERT_TRUE(popover);
    // A press in the field keeps it. The press aims at the middle of the
    // field's bounds in the window (a window may place its content away
    // from its origin, as under client-side decorations).
    graphene_rect_t bounds;
    ASSERT_TRUE(run_until([&] {
        return gtk_widget_compute_bounds(GTK_WIDGET(field->search_field().gobj()),
                                         GTK_WIDGET(window->gobj()), &bounds) &&
               bounds.size.width > 0;
    }));
    popover->window_pressed(*window, bounds.origin.x + bounds.size.width / 2.0,
                            bounds.origin.y + bounds.size.height / 2.0);
    advance(10ms);
    EXPECT_TRUE(suggestions());
    // A press elsewhere in the window closes it.
    popover->window_pressed(*window, field->view().get_width() - 2.0, 1.0);
    advance(10ms);
    EXPECT_FALSE(suggestions());
    EXPECT_FALSE(popover->visible());

    field->present_search_suggestion_window("ann");
    auto again = suggestions();
    ASSERT_TRUE(again);
    EXPECT_NE(again, popover);
    again->window_activity_changed(false);
    EXPECT_FALSE(suggestions());
    // Leaving the searching state closes it too.
    field->present_search_suggestion_window("ann");
    ASSERT_TRUE(suggestions());
    field->cancel_search();
    EXPECT_FALSE(suggestions());
}

class SearchFieldInput : public SearchFieldGui {
  protected:
    void SetUp() override {
        SearchFieldGui::SetUp();
        hands = std::make_unique<display_input>(*window);
        ASSERT_TRUE(hands->ready());
        ASSERT_TRUE(hands->focus());
    }
    void TearDown() override {
        hands.reset();
        SearchFieldGui::TearDown();
    }
    // A click into the field, then the text typed key by key; the search
    // runs after the pause.
    void type_in_field(const std::string& text) {
        hands->click_middle(field->search_field());
        ASSERT_TRUE(run_until([&] { return window->get_focus() != nullptr; }));
        hands->type(text);
        advance(800ms);
    }
    Gtk::Widget& list_widget() { return *suggestions()->popover().get_child(); }
    static double row_height() { return VKOSearchSuggestionViewController::row_height; }

    std::unique_ptr<display_input> hands;
};

TEST_F(SearchFieldInput, ASuggestionIsChosenByReturnAtOnceOrByAClick) {
    type_in_field("ann1");
    ASSERT_TRUE(run_until([&] { return suggestions() && suggestions()->visible(); }));
    ASSERT_TRUE(run_until([&] { return suggestions()->list().table_view()->number_of_rows == 3; }));
    // Return right after the list appeared takes the best ranked contact.
    hands->key(XK_Return);
    EXPECT_FALSE(suggestions());
    EXPECT_EQ(field->search_field().get_text(), "from: ann11@example.com");

    // Typed over the whole text, then the second row clicked.
    hands->key(XK_a, {XK_Control_L});
    hands->type("ann1");
    advance(800ms);
    ASSERT_TRUE(run_until([&] {
        return suggestions() && suggestions()->visible() &&
               suggestions()->list().table_view()->number_of_rows == 3 &&
               list_widget().get_height() > 60;
    }));
    auto popover = suggestions();
    hands->click(list_widget(), list_widget().get_width() / 2.0,
                 VKOSearchSuggestionViewController::inset +
                     VKOSearchSuggestionViewController::row_height * 1.5);
    EXPECT_TRUE(run_until([&] { return !suggestions(); }));
    EXPECT_FALSE(popover->visible());
    EXPECT_EQ(field->search_field().get_text(), "from: ann10@example.com");
    EXPECT_EQ(searches.back(), "from:ann10@example.com");
}

// In the main window the field sits in the title bar, whose own press
// handling the toolkit gave a press on the hanging list to: the list never
// heard it. A click on a row chooses it there too, a click on the list's
// frame keeps it open, and so does a click in the field. A pick with
// Return first (which searches, as a click does) leaves the next lists
// clickable.
TEST_F(SearchFieldInput, AClickOnASuggestionUnderTheTitleBarChoosesIt) {
    window->unset_child();
    Gtk::HeaderBar bar;
    bar.set_title_widget(field->view());
    window->set_titlebar(bar);
    Gtk::Box pane;
    pane.set_size_request(400, 300);
    window->set_child(pane);
    ASSERT_TRUE(run_until([&] { return field->search_field().get_width() > 0; }));
    ASSERT_TRUE(hands->focus());
    struct pick_case {
        const char* word;
        long rows;
        long clicked;  // -1: Return picks the selected row
        const char* mail;
    };
    // Best ranked first: ann11, ann10, ann1.
    for (const auto& [word, rows, clicked, mail] :
         {pick_case{"ann1", 3, -1, "ann11@example.com"},
          pick_case{"ann1", 3, 1, "ann10@example.com"},
          pick_case{"ann10", 1, 0, "ann10@example.com"}}) {
        SCOPED_TRACE(std::string(word) + " " + std::to_string(clicked));
        hands->click_middle(field->search_field());
        hands->key(XK_a, {XK_Control_L});
        hands->type(word);
        advance(800ms);
        ASSERT_TRUE(run_until([&] {
            return suggestions() && suggestions()->visible() &&
                   suggestions()->list().table_view()->number_of_rows == rows &&
                   list_widget().get_height() > int(row_height() * double(rows));
        }));
        auto popover = suggestions();
        if (clicked < 0) {
            hands->key(XK_Return);
        } else {
            // The frame above the first row: nothing chosen, still open.
            hands->click(list_widget(), list_widget().get_width() / 2.0, 2.0);
            hands->click_middle(field->search_field());
            advance(10ms);
            EXPECT_EQ(suggestions(), popover);
            EXPECT_TRUE(popover->visible());
            hands->click(
                list_widget(), list_widget().get_width() / 2.0,
                VKOSearchSuggestionViewController::inset + row_height() * (double(clicked) + 0.5));
        }
        EXPECT_TRUE(run_until([&] { return !suggestions(); }));
        EXPECT_FALSE(popover->visible());
        EXPECT_EQ(std::string(field->search_field().get_text()), std::string("from: ") + mail);
        EXPECT_EQ(searches.back(), std::string("from:") + mail);
        // The caret is after the chosen address: the next letter follows it.
        hands->type("x");
        EXPECT_EQ(std::string(field->search_field().get_text()),
                  std::string("from: ") + mail + "x");
    }
    window->unset_titlebar();
}

// The screen, not the layers, shows what the user sees: each suggested row
// carries its name's text across the list, and the chosen row stands out.
TEST_F(SearchFieldInput, TheSuggestedRowsAreDrawnOnTheScreen) {
    type_in_field("ann1");
    ASSERT_TRUE(run_until([&] {
        return suggestions() && suggestions()->visible() &&
               suggestions()->list().table_view()->number_of_rows == 3 &&
               list_widget().get_height() > 60;
    }));
    // The popover's surface shows its first frames.
    run_until([] { return false; }, 300ms);
    auto& list = list_widget();
    const int w = list.get_width();
    const auto shot = hands->pixels(list);
    ASSERT_EQ(shot.size(), std::size_t(w) * std::size_t(list.get_height()));
    auto at = [&](int x, int y) { return shot[std::size_t(y) * std::size_t(w) + std::size_t(x)]; };
    auto brightness = [](unsigned long p) {
        return ((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff);
    };
    const double inset = VKOSearchSuggestionViewController::inset;
    const double row_height = VKOSearchSuggestionViewController::row_height;
    std::vector<unsigned long> row_backgrounds;
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        const int top = int(inset + row_height * r);
        // Text from the left edge on; the row's far right stays clear.
        int dark = 0, dark_right = 0;
        for (int y = top; y < top + int(row_height); ++y) {
            for (int x = 0; x < w; ++x) {
                if (brightness(at(x, y)) >= 300) continue;
                ++(x < w - 12 ? dark : dark_right);
            }
        }
        EXPECT_GT(dark, 40);
        EXPECT_EQ(dark_right, 0);
        row_backgrounds.push_back(at(w - 3, top + int(row_height) / 2));
    }
    EXPECT_NE(row_backgrounds[0], row_backgrounds[1]);
    EXPECT_EQ(row_backgrounds[1], row_backgrounds[2]);
}

TEST_F(SearchFieldInput, TheFolderScopeLeavesTheCaretAtTheEnd) {
    accounts->select_folder(folder_named("My Work"), false);
    hands->click_middle(field->search_field());
    advance(250ms);
    ASSERT_EQ(field->search_field().get_text(), "label: My-Work ");
    hands->type("x");
    EXPECT_EQ(field->search_field().get_text(), "label: My-Work x");
}

// The "/" key focuses the field and enters searching at once (the
// interface's search command): the scope still comes, unless the user typed
// first.
TEST_F(SearchFieldInput, TheSearchCommandScopesLikeAClickUnlessTypingCameFirst) {
    accounts->select_folder(folder_named("My Work"), false);
    VKOInterface interface;
    interface.search_interface_delegate = field;
    auto command = std::make_shared<VKORunActionInfo>(folder_named("My Work"));
    command->action_type = vko_action_type::activate_search;
    interface.run_interface_action(command);
    hands->type("ann");
    advance(250ms);
    EXPECT_EQ(field->search_field().get_text(), "ann");
    field->cancel_search();
    window->unset_focus();
    ASSERT_TRUE(run_until([&] { return !field->search_field().has_focus(); }));

    interface.run_interface_action(command);
    ASSERT_TRUE(field->searching);
    advance(250ms);
    EXPECT_EQ(field->search_field().get_text(), "label: My-Work ");
    EXPECT_EQ(searches.back(), "label:My-Work");
}

TEST_F(SearchFieldInput, TheTextKeepsItsEditingKeysAndTheWindowUndoesOnlyOutsideIt) {
    std::vector<bool> undone;
    install_undo_keys(*window, [&](bool redo) { undone.push_back(redo); });
    type_in_field("abc");
    ASSERT_EQ(field->search_field().get_text(), "abc");
    // The text's own undo.
    hands->key(XK_z, {XK_Control_L});
    EXPECT_TRUE(run_until([&] { return field->search_field().get_text() != "abc"; }));
    hands->key(XK_z, {XK_Control_L, XK_Shift_L});
    EXPECT_TRUE(run_until([&] { return field->search_field().get_text() == "abc"; }));
    // Select all, cut, paste twice.
    hands->key(XK_a, {XK_Control_L});
    hands->key(XK_x, {XK_Control_L});
    EXPECT_TRUE(run_until([&] { return field->search_field().get_text() == ""; }));
    hands->key(XK_v, {XK_Control_L});
    hands->key(XK_v, {XK_Control_L});
    EXPECT_TRUE(run_until([&] { return field->search_field().get_text() == "abcabc"; }));
    // Copy leaves the text as it is.
    hands->key(XK_a, {XK_Control_L});
    hands->key(XK_c, {XK_Control_L});
    EXPECT_EQ(field->search_field().get_text(), "abcabc");
    EXPECT_TRUE(undone.empty());

    // With no text being edited the keys undo and redo the window's commands.
    window->unset_focus();
    ASSERT_TRUE(run_until([&] { return window->get_focus() == nullptr; }));
    hands->key(XK_z, {XK_Control_L});
    hands->key(XK_z, {XK_Control_L, XK_Shift_L});
    EXPECT_EQ(undone, (std::vector<bool>{false, true}));
    EXPECT_EQ(field->search_field().get_text(), "abcabc");
}

}  // namespace
}  // namespace kova_test
