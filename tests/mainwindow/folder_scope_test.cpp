// The scope the search field writes for a folder finds that folder's mail:
// every label of a fake mailbox becomes a folder as the sync makes it, and
// the scope's text, sent as Gmail's q, lists the threads the label lists.
#include <gtest/gtest.h>

#include <set>

#include "google/search_query.h"
#include "mainwindow/search/search_field_view_controller.h"
#include "sync/folder_utility.h"
#include "sync/gmail_label.h"
#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/state.h"
#include "tests/support/mail_fixture.h"

namespace kova_test {
namespace {

std::set<std::string> thread_ids(const fake_google::mailbox& box,
                                 const fake_google::list_request& request) {
    std::set<std::string> ids;
    for (const auto* thread : box.list_threads(request).items) ids.insert(thread->id);
    return ids;
}

class FolderScopeTest : public MailStoreTest {};

TEST_F(FolderScopeTest, EveryFoldersScopeFindsThatFoldersMail) {
    fake_google::fake_state state;
    fake_google::seed_from_directory(state, fake_google::default_fixtures());
    auto& box = state.account("ann@example.com");
    // Labels whose names Gmail cannot read as one word: a blank, a nesting.
    for (const char* name : {"Tax Returns", "Work/Projects"}) {
        const auto& label = box.create_label({{"name", name}});
        box.insert_message(std::string("From: a@example.org\r\nSubject: ") + name +
                               "\r\nMessage-ID: <" + label.id + "@example.org>\r\n\r\nx",
                           {label.id}, 1700000000000);
    }
    box.insert_message(
        "From: b@example.org\r\nSubject: Sale\r\nMessage-ID: <sale@example.org>"
        "\r\n\r\nx",
        {"CATEGORY_PERSONAL"}, 1700000000000);

    std::size_t checked = 0;
    write([&](transaction& tx) {
        auto account = make_account(tx, "ann@example.com", false);
        for (const auto* label : box.labels()) {
            VKOGmailLabel gmail;
            gmail.id = label->id;
            gmail.name = label->name;
            gmail.type = label->type;
            auto folder = VKOFolderUtility::folder_from_label(account, gmail, tx);
            SCOPED_TRACE(label->id + " " + label->name);
            fake_google::list_request in_label;
            in_label.label_ids = {label->id};
            in_label.include_spam_trash = label->id == "SPAM" || label->id == "TRASH";
            const auto expected = thread_ids(box, in_label);
            const auto scope = VKOSearchFieldViewController::folder_scope(*folder);
            if (label->id == "INBOX") {
                // The inbox searches everything on purpose.
                EXPECT_FALSE(scope);
                continue;
            }
            ASSERT_TRUE(scope);
            fake_google::list_request searched;
            searched.q = VKOSearchUtility::normalize_text(*scope);
            EXPECT_EQ(thread_ids(box, searched), expected) << searched.q;
            ++checked;
        }
        // All Mail has no label at Gmail: no scope, and a search with none
        // lists every thread outside Spam and Trash.
        auto all_mail = make_folder(tx, account, folder_type::all_mail, "ALL MAIL");
        all_mail->set_name(std::string("ALL MAIL"));
        EXPECT_FALSE(VKOSearchFieldViewController::folder_scope(*all_mail));
    });
    EXPECT_GE(checked, 12u);
}

}  // namespace
}  // namespace kova_test
