/*
 * Pins down which commands the menus and the swipe gestures offer for a given selection, and in
 * what order. The fixture stores one account whose threads each show one state, then loads them
 * again through a main context, because the functions under test take live objects. A test picks
 * threads by name, asks VKOActionUtility for a list and compares its titles as one string, so a
 * missing, extra or misplaced entry shows at once. The last test needs no store and checks how a
 * command's record becomes a menu item.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "actions/action_menu_infos.h"
#include "platform/entity/main_context.h"
#include "platform/layer/event.h"
#include "tests/support/mail_fixture.h"

namespace {

using T = vko_action_type;
using kova_test::at;
using kova_test::transaction;

// The titles of a list, "-" for a separator, joined by "|".
std::string titles(const VKOActionUIInfoList& list) {
    // A separator needs its own mark, since two in a row are meaningful in some of the expected
    // lists. An empty list gives an empty string.
    std::string out;
    for (const auto& info : list) {
        if (!out.empty()) out += "|";
        out += info.action_type == T::separator ? "-" : info.name;
    }
    return out;
}

// A null record means that no command is offered on that side, which the swipe table writes as
// "none".
std::string title(const VKOActionUIInfo* info) {
    return info ? info->name : "none";
}

// One account whose threads each show one state of a selection.
class ActionMenusTest : public kova_test::MailStoreTest {
  protected:
    // Objects are made in one transaction and only their row ids leave it; the live objects are
    // fetched afterwards, once the context can see the stored rows.
    void SetUp() override {
        MailStoreTest::SetUp();
        std::map<std::string, std::int64_t> ids;
        write([&](transaction& tx) {
            auto a = make_account(tx, "a@example.com");
            auto thread_of = [&](const std::string& id, int messages,
                                 std::initializer_list<folder_type> folders) {
                // Stays null when no messages are asked for, so the count must be at least 1. The
                // messages share the id and thus one thread, and the last one is returned.
                std::shared_ptr<VKOMessage> m;
                for (int i = 0; i < messages; ++i) m = add_message(tx, a, id, at(i), folders);
                ids[id] = m->thread()->row_id();
                return m;
            };
            // The key ends in "message" because the loop below tells messages from threads by that
            // ending. The same thread is also stored under "inbox" with its thread's row id.
            ids["inbox message"] = thread_of("inbox", 2, {folder_type::inbox})->row_id();
            thread_of("unread", 1, {folder_type::inbox, folder_type::unread});
            thread_of("starred", 1, {folder_type::starred});
            thread_of("spam", 1, {folder_type::spam});
            ids["trash message"] = thread_of("trash", 1, {folder_type::trash})->row_id();
            thread_of("drafts", 1, {folder_type::draft});
            thread_of("three", 3, {folder_type::inbox});
            thread_of("four", 4, {folder_type::inbox});
            // Made apart from the helper because it has to be a VKOLocalMessage: that, and not the
            // draft folder alone, sets it apart from the "drafts" thread, which keeps its mail
            // commands.
            auto editing =
                add_message<VKOLocalMessage>(tx, a, "editing", at(9), {folder_type::draft});
            ids["editing"] = editing->thread()->row_id();
            ids["editing message"] = editing->row_id();
        });
        main_ = platform::entity::main_context::create(store_);
        for (auto& [name, id] : ids) {
            // A thread whose name had this ending would be looked up as a message with a thread's
            // row id, so new names have to respect the rule.
            if (name.ends_with("message"))
                messages_[name] = live<VKOMessage>(id);
            else
                threads_[name] = live<VKOThread>(id);
        }
    }
    // The live objects go first, then the context they came from, and last the store beneath it.
    void TearDown() override {
        threads_.clear();
        messages_.clear();
        main_.reset();
        MailStoreTest::TearDown();
    }

    // The cast is unchecked. It holds because the entity description that selects the row comes
    // from the same type E.
    template <class E>
    std::shared_ptr<E> live(std::int64_t id) {
        return std::static_pointer_cast<E>(
            main_->objects().object_with_id(E::entity_description(), id));
    }
    // An unknown name throws at once, so a misspelt one cannot pass as a smaller selection.
    VKOThreadList threads(const std::vector<const char*>& names) {
        VKOThreadList out;
        for (auto* name : names) out.push_back(threads_.at(name));
        return out;
    }

    std::shared_ptr<platform::entity::main_context> main_;
    std::map<std::string, std::shared_ptr<VKOThread>> threads_;
    std::map<std::string, std::shared_ptr<VKOMessage>> messages_;
};

TEST_F(ActionMenusTest, TheContextMenuFollowsTheSelection) {
    // These parts are the same for each selection, so the table lists only the middle. The head
    // ends with a separator and the middle for trash begins with one, so that menu shows two in a
    // row where Archive and Trash would be.
    const std::string head = "Reply|Reply All|Forward|-|";
    const std::string tail = "|-|Label...|Move To...";
    // Vectors, not initializer lists: a list's array would end with the
    // statement that builds the table.
    const std::pair<std::vector<const char*>, std::string> cases[] = {
        {{"inbox"}, "Archive|Trash|-|Mark as Unread|Mark as Starred|Mark as Spam"},
        {{"unread"}, "Archive|Trash|-|Mark as Read|Mark as Starred|Mark as Spam"},
        {{"starred"}, "Trash|-|Mark as Unread|Remove Star|Mark as Spam"},
        {{"spam"}, "Trash|-|Mark as Unread|Mark as Starred|Mark as not spam"},
        {{"trash"}, "-|Mark as Unread|Mark as Starred|Mark as Spam"},
        {{"drafts"}, "Trash|-|Mark as Unread|Mark as Starred|Mark as Spam"},
        // One unread or starred thread is enough; spam only when all are.
        {{"unread", "starred", "spam"}, "Archive|Trash|-|Mark as Read|Remove Star|Mark as Spam"},
    };
    for (const auto& [names, middle] : cases)
        EXPECT_EQ(titles(VKOActionUtility::thread_menu_infos(threads(names))), head + middle + tail)
            << names.front();
    // A draft being edited empties the menu, even beside an ordinary thread. Passing true still
    // adds the separator and Info, which is then all that remains.
    EXPECT_EQ(titles(VKOActionUtility::thread_menu_infos(threads({"editing"}))), "");
    EXPECT_EQ(titles(VKOActionUtility::thread_menu_infos(threads({"inbox", "editing"}), true)),
              "-|Info");
}

TEST_F(ActionMenusTest,
       TheMessagesMenuHasTheThreadGroupForLongerThreadsAndNoMailCommandsWhileEditing) {
    const std::string head =
        "Refresh|-|Compose New Message|Attach files...|Save Draft|Send Message|Send And Archive|-|";
    // Appears for the thread of three messages and not for those of one; the thread of four also
    // gets Expand Thread before it.
    const std::string nav =
        "Open/Close Thread Message|Open/Close Quote|Go to Previous Thread Message|"
        "Go to Next Thread Message|-|";
    const std::string moves = "Go to Previous Message|Go to Next Message|-|";
    // The separator in front of Trash is missing because the command before it varies. This text
    // fits an unstarred, read selection, so the starred one below spells out its own.
    const std::string mail =
        "|Trash|-|Label...|Move To...|-|Mark as Unread|Mark as Starred|Mark as Spam|-|Reply|"
        "Reply All|Forward|-";
    EXPECT_EQ(titles(VKOActionUtility::app_menu_infos(threads({"unread"}))),
              head + moves +
                  "Archive|Trash|-|Label...|Move To...|-|Mark as Read|Mark as Starred|"
                  "Mark as Spam|-|Reply|Reply All|Forward|-");
    EXPECT_EQ(titles(VKOActionUtility::app_menu_infos(threads({"three"}))),
              head + nav + moves + "Archive" + mail);
    // One long thread is enough for the thread group, and one starred thread is enough for Remove
    // Star, although neither holds for the whole selection.
    EXPECT_EQ(titles(VKOActionUtility::app_menu_infos(threads({"four", "starred"}))),
              head + "Expand Thread|" + nav + moves + "Archive" +
                  "|Trash|-|Label...|Move To...|-|Mark as Unread|Remove Star|Mark as Spam|-|Reply|"
                  "Reply All|Forward|-");
    // In the trash, To Inbox takes the place of both Archive and Trash. The context menu offers
    // neither there and has no such replacement.
    EXPECT_EQ(titles(VKOActionUtility::app_menu_infos(threads({"trash"}))),
              head + moves +
                  "To Inbox|-|Label...|Move To...|-|Mark as Unread|Mark as Starred|Mark as Spam|-|"
                  "Reply|Reply All|Forward|-");
    // The draft being edited takes the mail commands out: two separators end it.
    EXPECT_EQ(titles(VKOActionUtility::app_menu_infos(threads({"editing"}))), head + moves + "-");
}

TEST_F(ActionMenusTest, MessageAndAddressMenus) {
    // This menu goes by a single message. It has no reply commands and ends with Print, the one
    // entry left for a draft being edited.
    EXPECT_EQ(titles(VKOActionUtility::message_menu_infos(*messages_.at("inbox message"))),
              "Archive|Trash|-|Label...|Move To...|-|Mark as Unread|Mark as Starred|Mark as Spam|"
              "Print");
    EXPECT_EQ(titles(VKOActionUtility::message_menu_infos(*messages_.at("trash message"))),
              "To Inbox|-|Label...|Move To...|-|Mark as Unread|Mark as Starred|Mark as Spam|Print");
    EXPECT_EQ(titles(VKOActionUtility::message_menu_infos(*messages_.at("editing message"))),
              "Print");
    EXPECT_EQ(titles(VKOActionUtility::address_menu_infos()),
              "New Message|Copy|Add To Contatcs|Search Address");
}

// The expected text is the left command, a slash and the right one. Archive is offered on the left
// only for a thread in the inbox; in trash and spam the right side turns from Trash to Delete. An
// empty selection still has Delete on the right.
TEST_F(ActionMenusTest, SwipeChoices) {
    const std::pair<std::vector<const char*>, std::string> cases[] = {
        {{"inbox"}, "Archive/Trash"},
        {{"starred"}, "To Inbox/Trash"},
        {{"trash"}, "To Inbox/Delete"},
        {{"spam"}, "To Inbox/Delete"},
        {{"drafts"}, "none/Trash"},
        {{"editing"}, "none/none"},
        {{}, "none/Delete"},
    };
    for (const auto& [names, expected] : cases) {
        auto [left, right] = VKOActionUtility::swipe_ui_info(threads(names));
        EXPECT_EQ(title(left) + "/" + title(right), expected) << expected;
        // Compares addresses, not contents: the record must be the shared one that ui_info
        // returns, so no copy is handed out whose lifetime a caller would have to mind.
        if (left) {
            EXPECT_EQ(left, &VKOActionUtility::ui_info(left->action_type));
        }
    }
}

TEST(ActionMenuItem, CarriesTheRecordAndPayloadAndASeparatorIgnoresItsTarget) {
    int chosen = 0;
    // Counts its calls, so the final value of 1 also shows that building the items did not run it.
    auto action = [&chosen](const platform::menu_item&) { ++chosen; };
    VKOActionUIInfo separator;
    separator.action_type = T::separator;
    // A payload and an action are passed on purpose, to show that a separator takes neither a
    // callback nor a title from them.
    auto rule = VKOActionUtility::menu_item(separator, std::string("payload"), action);
    EXPECT_TRUE(rule.separator);
    EXPECT_FALSE(rule.callback);
    EXPECT_TRUE(rule.title.empty());

    const auto& trash = VKOActionUtility::ui_info(T::trash);
    auto item = VKOActionUtility::menu_item(trash, std::string("payload"), action);
    EXPECT_EQ(item.title, "Trash");
    EXPECT_EQ(item.key_equivalent, "BackSpace");
    EXPECT_EQ(item.key_modifiers, platform::modifier_control);
    EXPECT_EQ(item.icon, trash.image);
    // The pointer form of any_cast gives null for another type instead of throwing, so the
    // assertion can stop the test before the object is used.
    auto* object = std::any_cast<VKOActionMenuObject>(&item.represented);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->first.action_type, T::trash);
    // any_cast needs the exact stored type, which is why the payload was passed as a std::string
    // and not as a plain literal.
    EXPECT_EQ(std::any_cast<std::string>(object->second), "payload");
    item.callback(item);
    EXPECT_EQ(chosen, 1);
}

}  // namespace
