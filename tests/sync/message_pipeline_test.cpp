// The new-message pipeline against the fake: the present/missing filter, the
// download in bunches and the parser's order.
#include <gtest/gtest.h>

#include "store/model/model.h"
#include "sync/message_download_operations.h"
#include "tests/sync/sync_fixture.h"

namespace kova_test {
namespace {

class MessagePipelineTest : public SyncTest {
  protected:
    // `count` new one-message threads in carol's inbox; their ids, newest last.
    std::vector<std::string> post(int count) {
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            std::string raw = "From: Bob <bob@example.org>\r\nSubject: Note " + std::to_string(i) +
                              "\r\n\r\nHello.\r\n";
            ids.push_back(fake.with_state([&](fake_google::fake_state& s) {
                // Each message is dated 60'000 later than the one before it, so the order of the
                // returned ids is also the order of their dates.
                return s.account("carol@example.net")
                    .insert_message(raw, {"INBOX"}, 1'711'929'600'000 + i * 60'000)
                    .id;
            }));
        }
        return ids;
    }
    // Builds the kind of list a Gmail listing gives, without asking the fake for one. The message
    // id is reused as the thread id.
    static VKOGmailMessageList listed(const std::vector<std::string>& ids) {
        VKOGmailMessageList out;
        for (auto& id : ids) out.push_back({{"id", id}, {"threadId", id}});
        return out;
    }
    // Runs the whole pipeline for carol and returns the finished operation, so that a test can
    // look at its error as well as its rows.
    std::shared_ptr<VKOElaborateNewMessagesOperation> elaborate(const VKOGmailMessageList& list) {
        auto op = std::make_shared<VKOElaborateNewMessagesOperation>();
        op->gmail_messages = list;
        op->account_shadow = shadow_of(carol);
        run(op);
        return op;
    }
    // Rebuilds the size of each batch from the journal. A part with index 0 opens a new count and
    // the following parts add to the last one, so indexes 0 to 9 and then 0 and 1 give {10, 2}.
    // This relies on the parts of a batch being journaled together with index 0 first. Entries
    // outside a batch or for other paths are passed over.
    std::vector<int> message_batches() {
        std::vector<int> out;
        for (auto& e : fake.journal().entries()) {
            if (!e.batch_part || e.path.find("/messages/") == std::string::npos) continue;
            if (e.batch_index == 0) out.push_back(0);
            ++out.back();
        }
        return out;
    }
    // A row without a Gmail id becomes an empty string, so positions and the number of rows stay
    // comparable.
    static std::vector<std::string> ids_of(const VKOMessageList& rows) {
        std::vector<std::string> out;
        for (auto& r : rows) out.push_back(r->gmailMessageId().value_or(""));
        return out;
    }
};

TEST_F(MessagePipelineTest, OnlyMissingMessagesAreFetchedInBunches) {
    list_folders(carol);
    auto ids = post(15);
    // The first 12 of the 15 are stored by a run of their own, which leaves exactly 3 missing for
    // the second run.
    std::vector<std::string> first(ids.begin(), ids.begin() + 12);
    auto stored = elaborate(listed(first));
    ASSERT_FALSE(stored->error());
    EXPECT_EQ(stored->typed_result()->size(), 12u);
    EXPECT_EQ(message_batches(), (std::vector<int>{10, 2}));

    // All 15 listed, one of them twice: 3 fetched in one batch; the rows of
    // the fetched bunch come first, then the present ones.
    fake.journal().clear();
    // The journal was cleared so that the batches counted below belong to this run alone.
    auto list = listed(ids);
    // The repeated id is ids[0], which is already stored. The 16 entries must therefore give 15
    // rows, and the filter must count 12 present rather than 13.
    list.push_back(list.front());
    auto op = elaborate(list);
    ASSERT_FALSE(op->error());
    EXPECT_EQ(message_batches(), std::vector<int>{3});
    auto rows = ids_of(*op->typed_result());
    ASSERT_EQ(rows.size(), 15u);
    // The three fetched rows are ids[12] to ids[14]. Only their place at the front is checked; the
    // order of the present rows after them is left open.
    EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 3),
              std::vector<std::string>(ids.begin() + 12, ids.end()));
    EXPECT_EQ(
        logged_count("filter_messages gmail_messages_present 12 gmail_messages_to_download 3"), 1u);

    // Nothing listed: no request, an empty result.
    fake.journal().clear();
    auto none = elaborate({});
    EXPECT_EQ(none->typed_result(), VKOMessageList{});
    EXPECT_TRUE(fake.journal().entries().empty());
}

TEST_F(MessagePipelineTest, TheFilterCountsDraftsAndOtherAccountsAsMissing) {
    list_folders(carol);
    list_folders(ann);
    auto ids = post(2);
    // Only ids[0] is downloaded, so it is the one real message the filter can find.
    elaborate(listed({ids[0]}));
    // A local draft that carries the Gmail id of the second message. If the filter looked at the
    // id alone, it would take ids[1] as present and the real message would never be downloaded.
    write([&](transaction& tx) {
        auto draft = tx.insert<VKOLocalMessage>();
        draft->set_account(existing_in(tx, carol));
        draft->set_gmailMessageId(ids[1]);
        draft->set_local_draft(1);
    });
    auto filter = std::make_shared<VKOFilterMessagesDataOperation>();
    auto list = listed(ids);
    // An entry without an id can be neither looked up nor fetched, so it must show up in neither
    // of the two lists.
    list.push_back({{"threadId", "no id"}});
    filter->gmail_messages = list;
    filter->account_shadow = shadow_of(carol);
    run(filter);
    auto info = filter->typed_result().value();
    ASSERT_EQ(info->gmail_messages_present.size(), 1u);
    EXPECT_EQ(info->gmail_messages_present[0]["id"], ids[0]);
    ASSERT_EQ(info->gmail_messages_to_download.size(), 1u) << "the message without id is dropped";
    EXPECT_EQ(info->gmail_messages_to_download[0]["id"], ids[1]);

    // The same two ids are asked for under ann. The store holds them for carol only, so the lookup
    // has to be bound to the account and both count as missing.
    filter = std::make_shared<VKOFilterMessagesDataOperation>();
    filter->gmail_messages = listed(ids);
    filter->account_shadow = shadow_of(ann);
    run(filter);
    EXPECT_EQ(filter->typed_result().value()->gmail_messages_to_download.size(), 2u);
}

TEST_F(MessagePipelineTest, TheParserStoresOldestFirst) {
    list_folders(carol);
    auto ids = post(3);
    // The messages are stored first, because the parser's rows are read from the store by id. The
    // dates given below are then free to contradict the order of posting.
    elaborate(listed(ids));
    auto parse = std::make_shared<VKOParseMessagesOperation>();
    parse->account_shadow = shadow_of(carol);
    // The expected order comes from internalDate compared as a number: no date sorts before 100,
    // and 100 before 300, giving ids[2], ids[1], ids[0]. The entry "unknown" has a date but no
    // stored message, so it adds no row and no error.
    parse->gmail_messages = VKOGmailMessageList{
        {{"id", ids[0]}, {"internalDate", "300"}},
        {{"id", ids[1]}, {"internalDate", "100"}},
        {{"id", ids[2]}},
        {{"id", "unknown"}, {"internalDate", "200"}},
    };
    run(parse);
    EXPECT_EQ(ids_of(*parse->typed_result()), (std::vector<std::string>{ids[2], ids[1], ids[0]}));
}

}  // namespace
}  // namespace kova_test
