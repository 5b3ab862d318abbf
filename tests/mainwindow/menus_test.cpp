/*
 * Builds the application's menus and checks their entries, which of them are enabled, and the
 * requests they send when chosen or reached by key. The window registry decides whether a composer
 * has the focus, and with it whether the send entries or the thread entries are live. Callbacks
 * set on the menu object catch its output in two lists, one for plain actions and one for requests
 * that carry folders, so no action is carried out. Threads and messages come from a store with two
 * accounts, read back through a main context made after the data is written.
 */
#include <gtest/gtest.h>

#include "actions/action_utility.h"
#include "mainwindow/menus/app_menu.h"
#include "platform/entity/main_context.h"
#include "platform/layer/event.h"
#include "store/model/model.h"
#include "tests/support/mail_fixture.h"

namespace {

using T = vko_action_type;
using kova_test::at;
using kova_test::transaction;

// One window whose focus chain is given by the test.
class FakeRegistry final : public VKOWindowRegistry {
  public:
    std::vector<VKOWindowHandle> handles;
    std::vector<VKOWindowHandle> windows() const override { return handles; }
    // The first handle counts as the active window, and without handles there is none.
    const void* active_window() const override {
        return handles.empty() ? nullptr : handles.front().window;
    }
    const void* main_window() const override { return nullptr; }
};

// A composer whose state the test sets directly. It reports a message at all times; recipients and
// the archive offer start out false, so sending is disabled until a test turns them on.
class FakeComposer final : public VKOComposerMenuTarget {
  public:
    bool recipients = false, archive_offered = false;
    int saved = 0;
    // The send-and-archive flag of each send, in order.
    std::vector<int> sends;
    bool has_composer_message() const override { return true; }
    bool has_recipients() const override { return recipients; }
    bool can_send_and_archive() const override { return archive_offered; }
    void send(int send_and_archive) override { sends.push_back(send_and_archive); }
    void choose_attachments() override {}
    void mark_modified() override {}
    void save_draft() override { ++saved; }
};

// Empty because only its type matters: it tells the menus that the main view has the focus and not
// a composer.
class MainMarker final : public VKOMainViewControllerProtocol {};

class MenusTest : public kova_test::MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        write([&](transaction& tx) {
            auto a = make_account(tx, "a@example.com");
            // Alpha gets no message, so it appears in the folder menus without a check mark. The
            // generic folder that holds the first message is the one listed as Work.
            make_folder(tx, a, folder_type::generic, "Alpha");
            auto m = add_message(tx, a, "t1", at(), {folder_type::inbox, folder_type::generic});
            add_message(tx, a, "t1", at(1), {folder_type::inbox});
            auto b = make_account(tx, "b@example.com");
            auto other = add_message(tx, b, "t2", at(2), {folder_type::inbox});
            // Only row ids leave the transaction. The objects used by the tests are fetched again
            // below from the main context.
            ids_ = {m->thread()->row_id(), other->thread()->row_id(), m->row_id()};
        });
        main_ = platform::entity::main_context::create(store_);
        thread_a_ = live<VKOThread>(ids_[0]);
        thread_b_ = live<VKOThread>(ids_[1]);
        message_ = live<VKOMessage>(ids_[2]);
        // Records the action and its arguments without running it, so an empty list proves that a
        // command went elsewhere.
        menus_.perform = [this](vko_action_type type, VKOActionManager::arguments args) {
            performed_.emplace_back(type, std::move(args));
        };
        menus_.run = [this](const std::shared_ptr<VKORunActionInfo>& info) {
            ran_.push_back(info);
        };
        // Reads the member at each call, so a test can set the selection after SetUp has finished.
        menus_.selected_threads = [this] { return selection_; };
        // The inbox is the current folder for whichever account is asked about, which makes it the
        // folder a move leaves.
        menus_.selected_folder_for_account = [this](const std::shared_ptr<VKOAccount>& account) {
            return folder(account, folder_type::inbox);
        };
        registry_ = std::make_shared<FakeRegistry>();
        VKOLookups::set_registry(registry_);
    }
    void TearDown() override {
        // The registry is set outside the fixture and has to go, and the main context is released
        // before the base class cleans up.
        VKOLookups::set_registry(nullptr);
        main_.reset();
        MailStoreTest::TearDown();
    }

    // The cast is not checked, so the id must belong to a row of type E: the first two saved ids
    // are threads and the third is a message.
    template <class E>
    std::shared_ptr<E> live(std::int64_t id) {
        return std::static_pointer_cast<E>(
            main_->objects().object_with_id(E::entity_description(), id));
    }

    // A window whose focus chain holds the controller.
    void focus(const std::shared_ptr<VKOResponder>& controller) {
        VKOLookups::map_controller(controller.get(), controller);
        // Replaces the whole list, so there is one window at a time, whose focus chain has the
        // controller as its single member. The controller's address doubles as the window's, as it
        // only has to be a distinct pointer.
        registry_->handles = {{controller.get(), true, {controller.get()}}};
    }

    // Returns a pointer into the given menu, so that menu must outlive the result. The first entry
    // with the title wins, and null means there is none.
    static const platform::menu_item* entry(const platform::menu& menu, const std::string& title) {
        for (const auto& item : menu.items)
            if (item.title == title) return &item;
        return nullptr;
    }
    static std::vector<std::string> titles(const platform::menu& menu) {
        std::vector<std::string> out;
        for (const auto& item : menu.items) out.push_back(item.title + (item.checked ? " ✓" : ""));
        return out;
    }

    std::vector<std::int64_t> ids_;
    std::shared_ptr<platform::entity::main_context> main_;
    std::shared_ptr<VKOThread> thread_a_, thread_b_;
    std::shared_ptr<VKOMessage> message_;
    std::vector<std::shared_ptr<VKOThread>> selection_;
    std::shared_ptr<FakeRegistry> registry_;
    VKOAppMenu menus_;
    std::vector<std::pair<vko_action_type, VKOActionManager::arguments>> performed_;
    std::vector<std::shared_ptr<VKORunActionInfo>> ran_;
};

TEST_F(MenusTest, TheMessagesMenuEnablesOnlyTheSendEntriesOfAnActiveComposer) {
    selection_ = {thread_a_};
    auto composer = std::make_shared<FakeComposer>();
    focus(composer);
    struct state_case {
        bool recipients;
        const char* title;
        bool enabled;
    };
    // Only "Send Message" depends on the recipients here. "Send And Archive" stays off because the
    // composer does not offer it, and the thread commands are off although a thread is selected.
    const state_case cases[] = {
        {true, "Send Message", true},       {false, "Send Message", false},
        {false, "Attach files...", true},   {false, "Save Draft", true},
        {false, "Send And Archive", false}, {true, "Archive", false},
        {true, "Refresh", false},
    };
    for (const auto& c : cases) {
        composer->recipients = c.recipients;
        // Rebuilt in each round so that the entries are worked out again from the recipients flag
        // just set.
        auto menu = menus_.rebuild_messages_menu();
        auto* item = entry(menu, c.title);
        ASSERT_TRUE(item) << c.title;
        EXPECT_EQ(item->enabled, c.enabled) << c.title << " recipients " << c.recipients;
    }
    // The enabled send entry reaches the composer, not the action manager.
    composer->recipients = true;
    EXPECT_TRUE(menus_.activate_key("Return", platform::modifier_control));
    EXPECT_EQ(composer->sends, std::vector<int>{0});
    EXPECT_TRUE(performed_.empty());
}

// Each send entry, by its key or chosen in the menu, tells the composer
// whether to archive the thread too.
TEST_F(MenusTest, SendAndArchiveSendsWithTheArchiveFlag) {
    selection_ = {thread_a_};
    auto composer = std::make_shared<FakeComposer>();
    composer->recipients = true;
    composer->archive_offered = true;
    focus(composer);
    struct send_case {
        const char* title;
        unsigned keys;
        int flag;
    };
    // Both keys are Return with Control; adding Shift is what asks for the archive, and turns the
    // expected flag from 0 to 1.
    const send_case cases[] = {
        {"Send Message", platform::modifier_control, 0},
        {"Send And Archive", platform::modifier_control | platform::modifier_shift, 1},
    };
    for (const auto& c : cases) {
        composer->sends.clear();
        EXPECT_TRUE(menus_.activate_key("Return", c.keys)) << c.title;
        auto menu = menus_.rebuild_messages_menu();
        auto* item = entry(menu, c.title);
        ASSERT_TRUE(item && item->enabled && item->callback) << c.title;
        item->callback(*item);
        // One send came from the key and one from the menu entry, so each round must leave the
        // same flag twice.
        EXPECT_EQ(composer->sends, (std::vector<int>{c.flag, c.flag})) << c.title;
    }
    EXPECT_TRUE(performed_.empty());
}

TEST_F(MenusTest, WithoutAComposerEverythingButTheSendEntriesIsEnabled) {
    selection_ = {thread_a_};
    focus(std::make_shared<MainMarker>());
    auto menu = menus_.rebuild_messages_menu();
    for (const auto& item : menu.items) {
        if (item.separator) continue;
        // These four need a composer. The check below expects the exact opposite for the remaining
        // entries, so a new entry that needs a composer has to be added here.
        const bool send = item.title == "Send Message" || item.title == "Send And Archive" ||
                          item.title == "Attach files..." || item.title == "Save Draft";
        EXPECT_EQ(item.enabled, !send) << item.title;
    }
    // The thread has two messages: the thread commands are offered; it is in
    // the inbox: archive, not "To Inbox".
    EXPECT_TRUE(entry(menu, "Open/Close Quote"));
    EXPECT_TRUE(entry(menu, "Archive"));
    EXPECT_FALSE(entry(menu, "To Inbox"));
    // A disabled entry's key does nothing.
    EXPECT_FALSE(menus_.activate_key("Return", platform::modifier_control));
    EXPECT_TRUE(menus_.activate_key("r", platform::modifier_control | platform::modifier_alt));
    // A single entry also shows that the disabled Return key did not reach the action callback.
    ASSERT_EQ(performed_.size(), 1u);
    EXPECT_EQ(performed_[0].first, T::refresh_inbox_action);
}

TEST_F(MenusTest, TheContextMenuIsAllEnabledWhateverWindowIsActive) {
    // With a composer in focus the messages menu would disable the thread commands; the context
    // menu must not follow that rule.
    focus(std::make_shared<FakeComposer>());
    std::vector<std::shared_ptr<VKOThreadSort>> rows(thread_a_->sort_threads<VKOThreadSort>());
    auto menu = menus_.thread_context_menu(rows);
    // An empty menu would pass the loop below without a check.
    ASSERT_FALSE(menu.items.empty());
    for (const auto& item : menu.items) EXPECT_TRUE(item.separator || item.enabled) << item.title;
}

TEST_F(MenusTest, FolderSubmenusListTheFirstAccountsFoldersInTypeAndPathOrderWithChecks) {
    const auto& label = VKOActionUtility::ui_info(T::modify_label);
    auto labels = menus_.thread_label_menu({thread_a_, thread_b_}, label);
    // The second thread is in another account, yet only folders of the first thread's account are
    // listed. The label menu leaves out the system folders, and Alpha comes before Work by path.
    EXPECT_EQ(titles(labels), (std::vector<std::string>{"Alpha", "Work ✓"}));
    auto move =
        menus_.folder_menu(folder_menu_type::full, {thread_a_},
                           VKOActionUtility::ui_info(T::move_to), folder_menu_action::thread_move);
    // System folders come first in the order of their types, then the generic ones by path. The
    // two check marks are the folders the thread is in.
    EXPECT_EQ(titles(move),
              (std::vector<std::string>{"Inbox ✓", "Starred", "Sent", "Draft", "Spam", "Trash",
                                        "Unread", "Important", "All Mail", "Alpha", "Work ✓"}));
}

TEST_F(MenusTest, FolderEntriesBuildTheirRequests) {
    auto folder_named = [&](const platform::menu& menu, const std::string& title) {
        auto* item = entry(menu, title);
        // An expectation and not an assertion, because the fatal form returns without a value and
        // this lambda returns a pointer.
        EXPECT_TRUE(item) << title;
        return item;
    };
    auto choose = [](const platform::menu_item* item) { item->callback(*item); };
    // Joins the folder paths, not the menu titles, which is why the inbox reads "INBOX" below. An
    // absent list and an empty one both give an empty text, so absence is checked separately.
    auto names = [](const std::optional<std::vector<std::shared_ptr<VKOFolder>>>& folders) {
        std::string out;
        if (folders)
            for (auto& f : *folders) out += (out.empty() ? "" : " ") + f->path().value_or("");
        return out;
    };
    const auto& label = VKOActionUtility::ui_info(T::modify_label);
    const auto& move_to = VKOActionUtility::ui_info(T::move_to);

    // Label: a carried label is removed, another added; only the first
    // account's threads go with it.
    auto labels = menus_.thread_label_menu({thread_a_, thread_b_}, label);
    choose(folder_named(labels, "Work"));
    choose(folder_named(labels, "Alpha"));
    // Stops the test before the list is indexed if a choice sent no request. The list keeps
    // growing through the test: 0 and 1 are the label choices, 2 is the move and 3 the message
    // label.
    ASSERT_EQ(ran_.size(), 2u);
    EXPECT_EQ(names(ran_[0]->folders_remove), "Work");
    EXPECT_FALSE(ran_[0]->folders_add);
    EXPECT_EQ(names(ran_[1]->folders_add), "Alpha");
    // The menu was built for two threads, but the second belongs to the other account, where these
    // folders do not exist.
    EXPECT_EQ(ran_[0]->threads->size(), 1u);
    EXPECT_EQ(ran_[0]->threads->front(), thread_a_);
    EXPECT_EQ(ran_[0]->action_type, T::modify_label);

    // Move: the current folder (the inbox) is left, the chosen one added.
    auto move = menus_.folder_menu(folder_menu_type::full, {thread_a_}, move_to,
                                   folder_menu_action::thread_move);
    choose(folder_named(move, "Alpha"));
    EXPECT_EQ(names(ran_[2]->folders_remove), "INBOX");
    EXPECT_EQ(names(ran_[2]->folders_add), "Alpha");

    // A message's label only adds, even one it carries.
    auto message_item = menus_.make_message_menu_item(label, message_);
    // The submenu is dereferenced on the next line, so the test has to stop here if it is absent.
    ASSERT_TRUE(message_item.submenu);
    choose(folder_named(*message_item.submenu, "Work"));
    EXPECT_EQ(names(ran_[3]->folders_add), "Work");
    // The thread menu removed Work because the thread carries it; the same choice for a single
    // message must leave the removal list unset.
    EXPECT_FALSE(ran_[3]->folders_remove);
    EXPECT_EQ(ran_[3]->messages->front(), message_);
}

}  // namespace
