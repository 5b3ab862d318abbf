/*
 * Sends commands through the interface object and checks which pane each one reaches, and in what
 * order. The list, page and search panes are replaced by recorders that write each command down as
 * text, so a test compares whole call lists and notices an extra call as well as a lacking one.
 * Copied text, printing and refreshing are caught in the same way, through a recording workspace
 * and through callbacks set on the interface. A request may carry its own threads, messages or
 * addresses; the tests also cover what is used when it carries none.
 */
#include <gtest/gtest.h>

#include "google/account_manager.h"
#include "mainwindow/interface/interface.h"
#include "platform/system/workspace.h"
#include "store/model/model.h"
#include "sync/refresh_info.h"
#include "tests/support/mail_fixture.h"
#include "tests/support/main_loop.h"
#include "tests/support/shared_log.h"

namespace {

using T = vko_action_type;

// Rows 0 to 2 count as visible, so selecting a row beyond them should also bring a scroll call.
// The recorder does not update the last selected row itself; a test sets it before each command
// that depends on it.
class FakeList final : public VKOMessageViewControllerProtocol {
  public:
    int last = -1;
    std::vector<std::string> calls;
    bool has_window = true;
    int lastx_selected_row() const override { return last; }
    void select_row(int row, bool upward) override {
        calls.push_back("select " + std::to_string(row) + (upward ? " up" : ""));
    }
    std::vector<int> visible_row_indexes() const override { return {0, 1, 2}; }
    void scroll_to_row(int row) override { calls.push_back("scroll " + std::to_string(row)); }
    void select_next_thread() override { calls.push_back("next"); }
    bool popup_menu(const platform::menu& menu) override {
        calls.push_back("popup " + menu.title);
        return has_window;
    }
};

class FakeBody final : public VKOBodyViewControllerProtocol {
  public:
    std::vector<std::string> calls;
    // Handed to the callback of spacebar, where true means that the page could not scroll further
    // and the list should move on.
    bool page_at_end = false;
    std::shared_ptr<VKOMessage> selected;
    std::shared_ptr<VKOThread> last_thread() const override { return nullptr; }
    std::shared_ptr<VKOMessage> selected_messagex() const override { return selected; }
    bool has_web_view() const override { return true; }
    void expand_thread(bool hide) override { calls.push_back(hide ? "expand hide" : "expand"); }
    void toggle_quote() override { calls.push_back("quote"); }
    void toggle_header() override { calls.push_back("header"); }
    void select_message_in_page(int step) override {
        calls.push_back("page " + std::to_string(step));
    }
    void reveal_render_folder() override { calls.push_back("render folder"); }
    void spacebar(std::function<void(bool)> done) override {
        calls.push_back("space");
        // The callback runs at once, so what follows from it is already recorded when the command
        // returns.
        done(page_at_end);
    }
    void save_all_attachments(const std::shared_ptr<VKOThread>&) override {
        calls.push_back("save");
    }
    void show_render() override { calls.push_back("render"); }
    void show_message_content(const std::string& zguid) override {
        // The quotes make an empty id visible in the recorded text.
        calls.push_back("content '" + zguid + "'");
    }
};

class FakeSearch final : public VKOSearchInterfaceControllerProtocol {
  public:
    std::vector<std::string> calls;
    void close_suggestions() override { calls.push_back("close"); }
    void focus_search_field() override { calls.push_back("focus"); }
    void start_search() override { calls.push_back("start"); }
    void set_search_text(const std::string& text) override { calls.push_back("text " + text); }
    void run_search() override { calls.push_back("run"); }
};

// Keeps copied text and revealed paths in memory, so the tests can read them back and leave the
// desktop alone.
class RecordingWorkspace final : public platform::workspace {
  public:
    std::vector<std::string> copied;
    std::vector<std::filesystem::path> revealed;
    bool open_uri(const std::string&, bool) override { return true; }
    void reveal(const std::vector<std::filesystem::path>& paths) override {
        revealed.insert(revealed.end(), paths.begin(), paths.end());
    }
    void copy_text(const std::string& text) override { copied.push_back(text); }
};

class InterfaceTest : public kova_test::MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        kova_test::setup_shared_log();
        interface_.message_delegate = list_;
        interface_.body_delegate = body_;
        interface_.search_interface_delegate = search_;
        interface_.account_manager = manager_;
        // The current workspace is set outside the fixture, so TearDown clears it before the base
        // class cleans up.
        platform::workspace::set_current(workspace_);
    }
    void TearDown() override {
        platform::workspace::set_current(nullptr);
        MailStoreTest::TearDown();
    }

    // Builds a new request for each command, so nothing set for one carries over to the next.
    // Without fill the request names no threads, messages or addresses, which is how the tests
    // reach the fallbacks.
    void run(vko_action_type type, std::function<void(VKORunActionInfo&)> fill = {}) {
        auto info = std::make_shared<VKORunActionInfo>(nullptr);
        info->action_type = type;
        if (fill) fill(*info);
        interface_.run_interface_action(info);
    }

    std::shared_ptr<FakeList> list_ = std::make_shared<FakeList>();
    std::shared_ptr<FakeBody> body_ = std::make_shared<FakeBody>();
    std::shared_ptr<FakeSearch> search_ = std::make_shared<FakeSearch>();
    std::shared_ptr<RecordingWorkspace> workspace_ = std::make_shared<RecordingWorkspace>();
    std::shared_ptr<VKOAccountManager> manager_ = std::make_shared<VKOAccountManager>();
    VKOInterface interface_;
};

TEST_F(InterfaceTest, ListAndPageCommandsReachTheirPanes) {
    // From row 0 there is no row above, so the target stays 0, which is visible and needs no
    // scroll. From row 5 the target is 4, outside the visible rows 0 to 2, so a scroll to 4
    // follows the selection.
    list_->last = 0;
    run(T::prev_message);  // the first row stays selected
    list_->last = 5;
    run(T::prev_message);  // row 4 is not visible: scrolled to
    run(T::next_message);
    body_->page_at_end = true;
    run(T::spacebar);  // the page was at its end: the next thread
    run(T::expand_thread);
    run(T::toggle_quote);
    run(T::toggle_single_thread_message);
    run(T::prev_thread_message);
    run(T::next_thread_message);
    run(T::show_render_folder);
    run(T::show_thread_render);
    run(T::show_message_render_content);
    // The second "next" comes from the spacebar, which asked the page pane first and went on to
    // the list because the page was at its end.
    EXPECT_EQ(list_->calls,
              (std::vector<std::string>{"select 0 up", "select 4 up", "scroll 4", "next", "next"}));
    EXPECT_EQ(body_->calls,
              (std::vector<std::string>{"space", "expand hide", "quote", "header", "page -1",
                                        "page 1", "render folder", "render", "content ''"}));
}

TEST_F(InterfaceTest, SearchFocusAndSearchingAnAddress) {
    run(T::activate_search);
    run(T::search_address);
    auto address = std::make_shared<VKOAddress>();
    // The address row is inserted in this transaction, and the commands that read its mail run
    // while it is still open.
    write([&](kova_test::transaction& tx) {
        auto a = tx.insert<VKOAddress>();
        a->set_mail("x@example.com");
        run(T::search_address, [&](VKORunActionInfo& info) { info.addresses = std::vector{a}; });
        run(T::copy_address, [&](VKORunActionInfo& info) { info.addresses = std::vector{a}; });
    });
    run(T::copy_address);
    // Activating the search gives close, focus and start. Searching an address repeats these
    // three, then sets the text and runs the search; without an address the text is just the
    // "from: " prefix.
    EXPECT_EQ(search_->calls,
              (std::vector<std::string>{"close", "focus", "start", "close", "focus", "start",
                                        "text from: ", "run", "close", "focus", "start",
                                        "text from: x@example.com", "run"}));
    // Copying without an address still copies, and what it copies is an empty text.
    EXPECT_EQ(workspace_->copied, (std::vector<std::string>{"x@example.com", ""}));
}

TEST_F(InterfaceTest, PrintFallsBackFromRequestToSelectionToTheSelectedMessage) {
    std::vector<std::string> printed;
    // Records what would be printed and returns a null operation, so the interface must cope with
    // having nothing to run.
    interface_.make_print_operation = [&](const std::shared_ptr<VKOThread>& thread,
                                          const std::shared_ptr<VKOMessage>& message,
                                          const std::shared_ptr<VKOFolder>&) {
        printed.push_back(thread ? "thread" : message ? "message" : "none");
        return std::shared_ptr<VKOBaseOperation>();
    };
    std::shared_ptr<VKOThread> thread;
    std::shared_ptr<VKOMessage> message;
    write([&](kova_test::transaction& tx) {
        auto account = make_account(tx, "a@example.com");
        message = add_message(tx, account, "t", kova_test::at(), {folder_type::inbox});
        thread = message->thread();
    });
    run(T::print, [&](VKORunActionInfo& info) { info.threads = std::vector{thread}; });
    run(T::print, [&](VKORunActionInfo& info) { info.messages = std::vector{message}; });
    run(T::print);  // nothing selected, no message in the pane
    body_->selected = message;
    run(T::print);
    // The message in the pane is still set from the step before, so the "thread" recorded next
    // shows that the selected threads take precedence over it.
    manager_->select_threads({thread}, false);
    run(T::print);
    // Five print commands leave four entries: the third found nothing to print and did not ask for
    // an operation.
    EXPECT_EQ(printed, (std::vector<std::string>{"thread", "message", "message", "thread"}));
}

TEST_F(InterfaceTest, FolderPopUpsGoToTheListPaneAndUnmappedTypesAreLogged) {
    run(T::show_go_to_folder);
    run(T::show_move_folder_menu);
    run(T::show_label_folder_menu);
    EXPECT_EQ(list_->calls,
              (std::vector<std::string>{"popup Go To...", "popup Move To...", "popup Label..."}));
    // These two commands have no handler in the interface. They must leave a line with the name of
    // the action in the log rather than vanish silently.
    run(T::archive);
    run(T::compose);
    auto lines = kova_test::shared_log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "interface action not mapped archive"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "interface action not mapped compose"),
              lines.end());
}

TEST_F(InterfaceTest, RefreshRunsOnlyWhileTheAppCycleRuns) {
    bool active = false;
    int refreshed = 0;
    // The callback reads the local flag through a reference, so the interface sees the change made
    // between the two commands, provided it asks again each time.
    interface_.cycle_active = [&] { return active; };
    interface_.cycle_refresh = [&](const std::shared_ptr<VKOMultipleRefreshInfo>& info) {
        ++refreshed;
        EXPECT_FALSE(info->load_more);
    };
    run(T::refresh_inbox_action);
    EXPECT_EQ(refreshed, 0);
    active = true;
    run(T::refresh_inbox_action);
    // A count of 1 also shows that the refresh asked for while the cycle was inactive was dropped
    // and not kept for later.
    EXPECT_EQ(refreshed, 1);
}

TEST_F(InterfaceTest, WithoutPanesTheCommandsAreDropped) {
    // The fixture still holds the three recorders after they are detached, so their lists can be
    // read below. The loop must get through without following a null pane.
    interface_.message_delegate = nullptr;
    interface_.body_delegate = nullptr;
    interface_.search_interface_delegate = nullptr;
    for (T type : {T::prev_message, T::next_message, T::spacebar, T::activate_search,
                   T::search_address, T::show_go_to_folder, T::expand_thread, T::fetch_icon})
        run(type);
    EXPECT_TRUE(list_->calls.empty());
    EXPECT_TRUE(body_->calls.empty());
    EXPECT_TRUE(search_->calls.empty());
}

}  // namespace
