// Label changes and single-folder counters against the fake, and the
// per-user quota of the fake with the client's retry.
#include <gtest/gtest.h>

#include "google/list_request_operations.h"
#include "sync/folder_info_operations.h"
#include "sync/folder_list_operations.h"
#include "sync/folder_unroll.h"
#include "sync/label_operations.h"
#include "tests/sync/sync_fixture.h"

namespace kova_test {
namespace {

using fake_google::failure_rule;

// Runs label changes, visibility changes and counter reads for folders against the fake Gmail,
// then the fake's quota accounting. Each test starts with the folders of two accounts already
// stored and an empty request journal, so the requests it counts are its own. Operations run to
// their end before anything is checked, and the outcome is read in three places: the operation's
// error or result, the stored rows, and the journal. Rows are looked up again in each transaction
// that reads or changes them. The last test uses the quota meter alone, without the store.
class LabelTest : public SyncTest {
  protected:
    void SetUp() override {
        SyncTest::SetUp();
        for (auto& account : {ann, carol}) list_folders(account, false);
        fake.journal().clear();
    }

    // Sends the change for ann's account and returns the finished operation, so callers can read
    // its error and result. An id or body left out stays unset on the operation.
    std::shared_ptr<VKOCRUDFoldersConnOperation> crud(std::optional<folder_crud_type> type,
                                                      std::optional<std::string> id,
                                                      std::optional<nlohmann::json> body = {}) {
        auto op = std::make_shared<VKOCRUDFoldersConnOperation>();
        op->folder_crud = type;
        op->folder_identifier = std::move(id);
        op->gmail_label = std::move(body);
        op->account_shadow = shadow_of(ann);
        run(op);
        return op;
    }

    // Returns null when the account has no folder with that label, which is how the delete test
    // sees that the row is gone.
    std::shared_ptr<VKOFolder> folder_with_label(const std::shared_ptr<VKOAccount>& account,
                                                 const std::string& id) {
        std::shared_ptr<VKOFolder> out;
        write([&](transaction& tx) {
            for (auto& f : existing_in(tx, account)->folders())
                if (f->gmailLabelId() == id) out = f;
        });
        return out;
    }
};

TEST_F(LabelTest, CreateRenameAndDeleteComeBackThroughTheFolderList) {
    auto created =
        crud(folder_crud_type::create, std::nullopt, nlohmann::json{{"name", "new label"}});
    ASSERT_FALSE(created->error()) << created->error()->localized_description();
    auto label = created->result_as<platform::rest_object_ptr>().value_or(nullptr);
    ASSERT_TRUE(label);
    auto id = label->json()["id"].get<std::string>();
    // The test itself asks for no new listing, so finding the row here shows that the label change
    // also brought the stored folders up to date.
    auto row = folder_with_label(ann, id);
    ASSERT_TRUE(row);
    write([&](transaction& tx) {
        auto f = existing_in(tx, row);
        EXPECT_EQ(f->folderType(), raw_value(folder_type::generic));
        EXPECT_EQ(f->path(), "new label");
    });
    EXPECT_TRUE(requests("GET", "/labels/").empty()) << "no counters after a label change";

    auto renamed =
        crud(folder_crud_type::update, id, nlohmann::json{{"id", id}, {"name", "Job/Clients"}});
    ASSERT_FALSE(renamed->error());
    write([&](transaction& tx) {
        auto f = existing_in(tx, row);
        EXPECT_EQ(f->path(), "Job/Clients");
        // The rename shows in the path alone; the name from the creation stays.
        EXPECT_EQ(f->name(), "new label");
    });

    // Gmail refuses: the error comes back and the folder keeps its path.
    fake.failures().add(
        failure_rule{.method = "PUT", .path_pattern = ".*/labels/.*", .status = 400});
    auto refused =
        crud(folder_crud_type::update, id, nlohmann::json{{"id", id}, {"name", "Other"}});
    ASSERT_TRUE(refused->error());
    write([&](transaction& tx) { EXPECT_EQ(existing_in(tx, row)->path(), "Job/Clients"); });

    // The rule set for PUT does not match a delete, so this request reaches the fake normally.
    auto deleted = crud(folder_crud_type::delete_, id);
    ASSERT_FALSE(deleted->error());
    EXPECT_FALSE(deleted->result().has_value());
    EXPECT_FALSE(folder_with_label(ann, id));
}

// The first row lacks an account as well as an operation, and its expected error shows that the
// operation is checked first. A missing id and a missing body give the same error. Deleting the
// all-mail folder is no failure: it ends without an error and without a request.
TEST_F(LabelTest, RequestsThatCannotBeSent) {
    struct row {
        const char* name;
        std::optional<folder_crud_type> type;
        std::optional<std::string> id;
        bool account;
        std::optional<VKOError> error;
    };
    const row rows[] = {
        {"no operation", std::nullopt, "Label_1", false, VKOError(data_error::missing_folder_crud)},
        {"no account", folder_crud_type::get, "Label_1", false,
         VKOError(data_error::missing_account)},
        {"no id", folder_crud_type::delete_, std::nullopt, true,
         VKOError(data_error::missing_folder)},
        {"no body", folder_crud_type::create, std::nullopt, true,
         VKOError(data_error::missing_folder)},
        {"the all-mail folder", folder_crud_type::delete_, "ALL MAIL", true, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto op = std::make_shared<VKOCRUDFoldersConnOperation>();
        op->folder_crud = r.type;
        op->folder_identifier = r.id;
        if (r.account) op->account_shadow = shadow_of(ann);
        run(op);
        EXPECT_EQ(op->error(), r.error);
    }
    // Checked once after the loop, since no row may have reached the network.
    EXPECT_TRUE(fake.journal().entries().empty());
}

TEST_F(LabelTest, VisibilityIsLocalAndSurvivesTheNextMerge) {
    auto work = folder_with_label(ann, label_id("ann@example.com", "Work"));
    auto hide = std::make_shared<VKOChangeVisibilityFolderDataOperation>();
    hide->folder = work;
    hide->folder_visiblex = 1;
    run(hide);
    ASSERT_FALSE(hide->error());
    // Listing again merges the server's labels into the stored folders, which is the moment a
    // purely local setting could be overwritten.
    list_folders(ann, false);
    write([&](transaction& tx) { EXPECT_EQ(existing_in(tx, work)->folder_visible(), 1); });
    EXPECT_EQ(requests("GET", "/users/me/labels").size(), 1u)
        << "only the list, nothing for the change";

    auto gone = std::make_shared<VKOChangeVisibilityFolderDataOperation>();
    run(gone);
    ASSERT_TRUE(gone->error());
    EXPECT_TRUE(gone->error()->is(data_error::missing_folder));
}

// The unified inbox adds up the inboxes of the enabled accounts. Ann's mailbox counts 5 messages,
// as the disabled account with the same address shows further down, so the total of 6 leaves 1 for
// carol. Had the disabled account been included, there would be a third request and a higher
// total.
TEST_F(LabelTest, SingleFolderCountersOfUnifiedAllMailAndOtherFolders) {
    std::shared_ptr<VKOFolder> unified_inbox, unified_spam, off_inbox;
    write([&](transaction& tx) {
        auto all = tx.insert<VKOAccount>();
        all->set_accountType(raw_value(account_type::all));
        all->set_accountState(raw_value(account_state::enabled));
        unified_inbox = make_folder(tx, all, folder_type::inbox, "Inbox");
        unified_spam = make_folder(tx, all, folder_type::spam, "Spam");
        // An arbitrary marker value: it must still be there after the inbox is refreshed.
        unified_spam->set_gmailMessagesTotal(99);
        auto off = signed_in(tx, "ann@example.com", 4, account_state::disabled);
        off_inbox = make_folder(tx, off, folder_type::inbox, "INBOX");
    });
    auto counters = [&](std::shared_ptr<VKOFolder> f) {
        auto op = std::make_shared<VKOFolderInfoConnOperation>();
        op->folder = std::move(f);
        run(op);
        return op;
    };
    auto unified = counters(unified_inbox);
    ASSERT_FALSE(unified->error()) << unified->error()->localized_description();
    auto gets = requests("GET", "/labels/");
    ASSERT_EQ(gets.size(), 2u) << "one request per enabled account's inbox";
    EXPECT_FALSE(gets[0].batch_part);
    write([&](transaction& tx) {
        auto inbox = existing_in(tx, unified_inbox);
        EXPECT_EQ(inbox->gmailMessagesTotal(), 6);
        EXPECT_EQ(inbox->gmailThreadsUnread(), 3);
        EXPECT_EQ(existing_in(tx, unified_spam)->gmailMessagesTotal(), 99) << "only the inbox type";
    });

    // All mail has no counters to fetch, so the operation succeeds without sending anything.
    fake.journal().clear();
    EXPECT_FALSE(counters(folder_with_label(ann, "ALL MAIL"))->error());
    EXPECT_TRUE(fake.journal().entries().empty());

    EXPECT_FALSE(counters(off_inbox)->error()) << "a folder of a disabled account counts itself";
    write([&](transaction& tx) { EXPECT_EQ(existing_in(tx, off_inbox)->gmailMessagesTotal(), 5); });

    // The single-folder operation does not spread a unified folder over accounts as the one above
    // does. Given such a folder directly, it must report that the account is missing.
    auto direct = std::make_shared<VKOSingleFolderInfoConnOperation>();
    write([&](transaction& tx) {
        direct->folder_shadow = std::make_shared<VKOFolderShadow>(existing_in(tx, unified_inbox));
    });
    run(direct);
    ASSERT_TRUE(direct->error());
    EXPECT_TRUE(direct->error()->is(data_error::missing_account));
}

// Two lists use 10 of the 12 units and a third would need 15, so it is answered with 429 and sent
// again. That gives four requests for three operations, with the refusal third and the retry last.
TEST_F(LabelTest, QuotaAnswers429AndTheClientWaitsAsAsked) {
    // A fixed time at the start of a second keeps the first three requests within one budget; only
    // the scheduler below moves the clock.
    fake.clock().set_ms(1'700'000'000'000);
    fake.quota().enable(12);
    auto list = [&] {
        auto op = std::make_shared<VKOListThreadsGmailOperation>();
        op->account_shadow = shadow_of(ann);
        return op;
    };
    // Two lists fit in the second's budget (5 units each); the third does not.
    auto first = list();
    run(first);
    ASSERT_FALSE(first->error());
    auto pair = first->account_shadow->gmail_service_fetcher();
    ASSERT_TRUE(pair);
    std::vector<std::chrono::milliseconds> waits;
    std::mutex waits_mutex;
    // Replaces real waiting: the delay is recorded, the fake's clock is moved on by the same
    // amount, and the retry is queued at once. The clock must move before the work is queued, or
    // the retry could be charged to the used-up second.
    pair->service->set_delay_scheduler(
        [&](std::chrono::milliseconds delay, std::function<void()> work) {
            {
                // The scheduler may be called on another thread than the test's, so the list is
                // locked here and again where it is read.
                std::lock_guard lock(waits_mutex);
                waits.push_back(delay);
            }
            fake.clock().advance_ms(delay.count());
            platform::global_queue().async(std::move(work));
        });
    auto second = list();
    // Sharing the first operation's shadow makes the later lists use the same service, and with it
    // the replaced scheduler.
    second->account_shadow = first->account_shadow;
    auto third = list();
    third->account_shadow = first->account_shadow;
    run(second);
    run(third);
    EXPECT_FALSE(second->error());
    EXPECT_FALSE(third->error()) << third->error()->localized_description();
    auto sent = requests("GET", "/users/me/threads");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2].status, 429);
    EXPECT_EQ(sent[3].status, 200);
    std::lock_guard lock(waits_mutex);
    ASSERT_EQ(waits.size(), 1u);
    // From the start of a second, at least 1000 ms are needed to reach a fresh budget.
    EXPECT_GE(waits[0], std::chrono::milliseconds(1000));
}

// A charge returns nothing when it fits and a value when it is refused. 25 charges of 10 use up
// the default 250, so one more unit at 1,999 ms is refused, being still in the second that began
// at 1,000. At 2,000 ms the count starts afresh.
TEST(FakeQuota, UnitsPerGmailMethodAndBudgetPerUser) {
    using fake_google::quota_meter;
    struct row {
        const char* method;
        const char* path;
        std::optional<int> units;
    };
    const row rows[] = {
        {"GET", "/gmail/v1/users/me/messages/abc", 5},
        {"GET", "/gmail/v1/users/me/threads/abc", 10},
        {"GET", "/gmail/v1/users/me/labels/INBOX", 1},
        {"GET", "/gmail/v1/users/me/labels", 5},
        {"GET", "/gmail/v1/users/me/threads", 5},
        {"GET", "/gmail/v1/users/me/history", 2},
        {"POST", "/gmail/v1/users/me/messages/abc/modify", 5},
        {"PUT", "/gmail/v1/users/me/drafts/d1", 15},
        {"POST", "/gmail/v1/users/me/drafts/send", 100},
        {"POST", "/batch/gmail/v1", std::nullopt},
        {"POST", "/token", std::nullopt},
    };
    // The path decides as much as the method: one label costs 1 but the label list 5. Paths
    // without units of their own, such as the batch endpoint, give nullopt, not 0.
    for (const auto& r : rows) EXPECT_EQ(quota_meter::units(r.method, r.path), r.units) << r.path;

    quota_meter quota;
    // 300 is more than the default budget, so acceptance here can only mean that the meter is off.
    EXPECT_FALSE(quota.charge("ann", 300, 0)) << "off by default";
    quota.enable();
    for (int i = 0; i < 25; ++i) ASSERT_FALSE(quota.charge("ann", 10, 1'000));
    EXPECT_EQ(quota.charge("ann", 1, 1'999), 1);
    EXPECT_FALSE(quota.charge("carol", 250, 1'999)) << "each user has a budget of their own";
    EXPECT_FALSE(quota.charge("ann", 10, 2'000)) << "a new second, a new budget";
}

}  // namespace
}  // namespace kova_test
