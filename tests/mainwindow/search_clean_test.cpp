// The clean that follows a search, against the fake: what the search alone
// brought into the store goes, what the ordinary sync brought since and what
// lies in the inbox stays.
#include <gtest/gtest.h>

#include "mainwindow/search/search_operations.h"
#include "sync/list_sync_thread_operations.h"
#include "sync/multi_refresh_operation.h"
#include "sync/search_listing_operations.h"
#include "tests/sync/sync_fixture.h"

namespace kova_test {
namespace {

using platform::entity::key;

class SearchCleanTest : public SyncTest {
  protected:
    void SetUp() override {
        SyncTest::SetUp();
        register_thread_list_sync();
        register_search_listing();
        list_folders(carol);
        inbox = folder_of(carol, "INBOX");
    }

    void refresh(const std::shared_ptr<VKOFolder>& folder,
                 std::optional<VKOSearchInfo> search = std::nullopt) {
        auto op = std::make_shared<VKOMultiRefreshFolderOperation>();
        op->multiple_refresh_info = std::make_shared<VKOMultipleRefreshInfo>(
            folder, std::nullopt, nullptr, std::move(search), false, false);
        run(op);
        ASSERT_FALSE(op->error()) << op->error()->localized_description();
    }

    // A label of the user's at Gmail, listed as a folder.
    std::string user_label(const std::string& name) {
        auto id = fake.with_state([&](fake_google::fake_state& s) {
            return s.account(k_carol).create_label({{"name", name}}).id;
        });
        list_folders(carol);
        return id;
    }

    struct stored_thread {
        bool exists = false;
        std::size_t messages = 0;
        bool in_inbox = false;
    };
    stored_thread stored(const std::string& gmail_thread_id) {
        stored_thread out;
        write([&](transaction& tx) {
            auto t = tx.fetch_one<VKOThread>(key("gmailThreadId") == gmail_thread_id);
            if (!t) return;
            out.exists = true;
            out.messages = t->messages().size();
            for (auto& f : t->folders())
                out.in_inbox = out.in_inbox || f->folderType() == raw_value(folder_type::inbox);
        });
        return out;
    }

    std::shared_ptr<VKOFolder> inbox;
};

TEST_F(SearchCleanTest, MailTheSyncBroughtAndInboxMailOutliveTheSearchThatFoundThem) {
    const auto label = user_label("Receipts");
    ASSERT_FALSE(label.empty());
    auto receipts = folder_of(carol, label);
    ASSERT_TRUE(receipts);
    // Found by the search alone, each in a folder the sync does not list now.
    const auto replied = post(k_carol, "Your receipt 1042", {label}, k_start - 90 * k_minute);
    const auto labelled = post(k_carol, "Your receipt 1043", {label}, k_start - 80 * k_minute);
    const auto only_found = post(k_carol, "Your receipt 1044", {label}, k_start - 70 * k_minute);
    // In the inbox, but not stored before the search found it.
    const auto in_inbox = post(k_carol, "Your receipt 1045", {"INBOX"}, k_start - 60 * k_minute);

    refresh(inbox, VKOSearchInfo::typed("receipt", 7, inbox));
    for (const auto& p : {replied, labelled, only_found, in_inbox})
        ASSERT_TRUE(stored(p.thread).exists) << p.thread;

    // While the search shows: a reply arrives in the first thread's inbox,
    // and another in the second thread under its label; the ordinary sync
    // stores both.
    post(k_carol, "Re: Your receipt 1042", {"INBOX", "UNREAD"}, k_start, replied.thread);
    post(k_carol, "Re: Your receipt 1043", {label}, k_start + k_minute, labelled.thread);
    refresh(inbox);
    refresh(receipts);
    ASSERT_EQ(stored(replied.thread).messages, 2u);
    ASSERT_EQ(stored(labelled.thread).messages, 2u);

    auto clean = std::make_shared<VKOCleanSearchDataOperation>();
    clean->search_index = 7;
    run(clean);
    ASSERT_FALSE(clean->error());

    const auto after_reply = stored(replied.thread);
    EXPECT_TRUE(after_reply.exists);
    EXPECT_EQ(after_reply.messages, 2u) << "the new mail and the mail it answers stay";
    EXPECT_TRUE(after_reply.in_inbox);
    EXPECT_EQ(stored(labelled.thread).messages, 2u);
    EXPECT_TRUE(stored(in_inbox.thread).exists);
    EXPECT_TRUE(stored(in_inbox.thread).in_inbox);
    EXPECT_FALSE(stored(only_found.thread).exists) << "what the search alone brought goes";
    write([&](transaction& tx) { EXPECT_EQ(tx.count<VKOThread>(key("search_index") == 7), 0); });
}

}  // namespace
}  // namespace kova_test
