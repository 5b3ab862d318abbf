/*
 * Checks the message helpers: deleting a message with the rows that depend on it, deriving its
 * flags from its folders, taking a folder away, and a few read-only queries. Messages come from
 * the shared mail fixture, and the rows it does not supply are inserted here. The thread's sort
 * rows, read through row_types, show whether a change to a message also reached the lists. The
 * delete test checks its result in a second transaction, after the commit, while the other tests
 * check within the transaction that made the change.
 */
#include "store/message_utility.h"

#include <gtest/gtest.h>

#include "tests/support/mail_fixture.h"

using namespace kova_test;
using platform::entity::key;

namespace {

class MessageUtilityTest : public MailStoreTest {
  protected:
    // Inserts a bare address that no message uses yet. The test links it in the roles it needs,
    // and those links decide whether a delete may take the row.
    static std::shared_ptr<VKOAddress> address(transaction& tx, const std::string& mail) {
        auto a = tx.insert<VKOAddress>();
        a->set_mail(mail);
        return a;
    }
    static std::shared_ptr<VKOMessageId> message_id(transaction& tx, const std::string& id) {
        auto x = tx.insert<VKOMessageId>();
        x->set_messageId(id);
        return x;
    }
};

TEST_F(MessageUtilityTest, DeleteTakesTheThreadAndRowsOnlyTheMessageUsed) {
    // Row ids outlive the first transaction, so the second can look up each row afresh and see
    // whether it is still stored.
    std::int64_t shared_sender = 0, lone_sender = 0, referenced_id = 0, lone_id = 0;
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        auto doomed = add_message(tx, a, "t1", at(), {folder_type::inbox});
        auto other = add_message(tx, a, "t2", at(), {folder_type::inbox});
        auto shared = address(tx, "shared@example.com");
        auto lone = address(tx, "lone@example.com");
        doomed->set_from(shared);
        other->set_from(shared);
        doomed->add_to(lone);
        doomed->add_cc(lone);  // two roles: deleted once
        auto own = message_id(tx, "<doomed@example.com>");
        doomed->set_messageId(own);
        // The id row is now both the doomed message's own id and a reference from the other
        // message. That second use must keep it in the store when its owner goes.
        other->add_references(own);
        // Shares t2 with `other`, so deleting it must leave the thread in place and only refresh
        // its rows. Nobody else refers to its message id, which therefore goes with it.
        auto second = add_message(tx, a, "t2", at(1), {folder_type::inbox});
        auto second_id = message_id(tx, "<second@example.com>");
        second->set_messageId(second_id);
        shared_sender = shared->row_id();
        lone_sender = lone->row_id();
        referenced_id = own->row_id();
        lone_id = second_id->row_id();

        VKOMessageUtility::delete_message(doomed, tx);
        VKOMessageUtility::delete_message(second, tx);
    });
    write([&](transaction& tx) {
        EXPECT_EQ(tx.count<VKOThread>(), 1) << "t1 went with its only message";
        EXPECT_EQ(tx.count<VKOMessage>(), 1);
        EXPECT_EQ(tx.count<VKOThreadSort>(key("thread.gmailThreadId") == "t1"), 0);
        EXPECT_TRUE(tx.object_with_id(VKOAddress::entity_description(), shared_sender));
        EXPECT_FALSE(tx.object_with_id(VKOAddress::entity_description(), lone_sender));
        // The lookup is made with the VKOMessageId description, which is what makes the unchecked
        // downcast valid.
        auto kept = std::static_pointer_cast<VKOMessageId>(
            tx.object_with_id(VKOMessageId::entity_description(), referenced_id));
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->messageId(), "<doomed@example.com>");
        EXPECT_FALSE(tx.object_with_id(VKOMessageId::entity_description(), lone_id));
        // t2's rows now show its remaining message.
        auto t2 = tx.fetch_one<VKOThread>(key("gmailThreadId") == "t2");
        // The same two row types appear for a thread with a single inbox message, so nothing of
        // the deleted message lingers.
        EXPECT_EQ(row_types(*t2), (std::vector<int>{1, 50}));
        for (auto& r : t2->sort_threads()) EXPECT_EQ(r->message(), t2->messages().front());
    });
}

TEST_F(MessageUtilityTest, FlagsFollowTheFolders) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        auto m = add_message(tx, a, "t1", at(), {folder_type::inbox});
        m->add_folders(folder(a, folder_type::unread));
        m->add_folders(folder(a, folder_type::starred));
        // True because flags changed. The starred folder sets both starred and flagged.
        EXPECT_TRUE(VKOMessageUtility::update_flags_from_folders(*m, tx));
        EXPECT_EQ(m->unread(), 1);
        EXPECT_EQ(m->starred(), 1);
        EXPECT_EQ(m->flagged(), 1);
        // The sum is a short way to check that each of the three flags is 0, since folders the
        // message is not in must not set theirs.
        EXPECT_EQ(m->spam() + m->trash() + m->sent(), 0);
        // Nothing changed, but the thread is still refreshed.
        EXPECT_FALSE(VKOMessageUtility::update_flags_from_folders(*m, tx));
        // Compared with the 1 and 50 of a plain inbox message in the delete test, the unread and
        // starred folders add rows 2 and 7.
        EXPECT_EQ(row_types(*m->thread()), (std::vector<int>{1, 2, 7, 50}));

        for (auto& f : m->folders()) m->remove_folders(f);
        EXPECT_TRUE(VKOMessageUtility::update_flags_from_folders(*m, tx));
        EXPECT_EQ(m->unread() + m->starred() + m->flagged(), 0);
        // The flags were already 0 before this call, so true does not just mean that something
        // changed. A message without folders gives true each time, and callers cannot read the
        // result as "modified".
        EXPECT_TRUE(VKOMessageUtility::update_flags_from_folders(*m, tx)) << "no folder: true";
    });
}

TEST_F(MessageUtilityTest, RemovingAFolder) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        // The second folder shows that neither the true result nor the empty rows depend on draft
        // being the only folder.
        auto draft = add_message<VKOLocalMessage>(tx, a, "t1", at(),
                                                  {folder_type::draft, folder_type::important});
        draft->set_draft_is_online(1);
        // Removing the draft folder from a local message marks it as a deleted draft and clears
        // its online mark. The row itself stays, as the checks on it show.
        EXPECT_TRUE(VKOMessageUtility::remove_folder(*draft, folder(a, folder_type::draft), tx));
        EXPECT_EQ(draft->local_deleted_draft(), 1);
        EXPECT_EQ(draft->draft_is_online(), 0);
        EXPECT_TRUE(row_types(*draft->thread()).empty()) << "a deleted draft is listed nowhere";

        auto m = add_message(tx, a, "t2", at(), {folder_type::inbox, folder_type::trash});
        // False while the inbox folder is left, though the trash flag is cleared. Removing the
        // inbox as well takes the last folder and gives true.
        EXPECT_FALSE(VKOMessageUtility::remove_folder(*m, folder(a, folder_type::trash), tx));
        EXPECT_EQ(m->trash(), 0);
        EXPECT_TRUE(VKOMessageUtility::remove_folder(*m, folder(a, folder_type::inbox), tx));
    });
}

TEST_F(MessageUtilityTest, SmallQuestions) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "me@example.com");
        auto m = add_message(tx, a, "t1", at(), {folder_type::inbox});
        // The limit is 30 characters: at 31 the subject is cut and gets "...", while the 30
        // characters further down stay whole. The two-byte character falls just past the cut, so
        // no half of it may appear in the output.
        m->set_subject(std::string(30, 'x') + "\xC3\xA9");  // 31 characters, 32 bytes
        EXPECT_EQ(VKOMessageUtility::log_description(*m),
                  "VKO local_draft:0 sub:" + std::string(30, 'x') +
                      "... [INBOX] 2024-01-31 12:00:00 +0000");
        m->set_subject(std::string(30, 'y'));
        // The bracket directly after the subject proves that no dots were added.
        EXPECT_NE(VKOMessageUtility::log_description(*m).find(std::string(30, 'y') + " ["),
                  std::string::npos);

        auto file = [&](int external, int downloaded) {
            auto att = tx.insert<VKOAttachment>();
            att->set_external(external);
            att->set_downloaded(downloaded);
            m->add_attachments(att);
            return att;
        };
        auto listed_on_disk = file(1, 1);
        auto listed_missing = file(1, 0);
        auto inline_image = file(0, 0);
        auto pick = [&](attachment_type_filter f, downloaded_filter d) {
            auto out = VKOMessageUtility::message_attachments(*m, f, d);
            // Sorts by pointer, so a comparison does not depend on the order in which the message
            // returns its attachments.
            std::sort(out.begin(), out.end());
            return out;
        };
        EXPECT_EQ(pick(attachment_type_filter::all, downloaded_filter::any).size(), 3u);
        // Both filters must hold. The inline image is not downloaded either, but it is not
        // external, so only one attachment matches.
        EXPECT_EQ(pick(attachment_type_filter::external, downloaded_filter::not_downloaded),
                  (std::vector<std::shared_ptr<VKOAttachment>>{listed_missing}));
        EXPECT_EQ(pick(attachment_type_filter::not_external, downloaded_filter::any),
                  (std::vector<std::shared_ptr<VKOAttachment>>{inline_image}));
        EXPECT_EQ(pick(attachment_type_filter::all, downloaded_filter::downloaded),
                  (std::vector<std::shared_ptr<VKOAttachment>>{listed_on_disk}));

        auto drafted = add_message<VKOLocalMessage>(tx, a, "t1", at(1), {folder_type::draft});
        auto online = add_message<VKOLocalMessage>(tx, a, "t1", at(2), {folder_type::draft});
        online->set_draft_gmailMessageId("r-1");
        // `m` is not a local draft and `online` already has a Gmail message id, which leaves
        // `drafted` alone.
        VKOMessageList mixed{m, online, drafted};
        EXPECT_EQ(VKOMessageUtility::drafts_without_gmail_draft(mixed), (VKOMessageList{drafted}));
    });
}

}  // namespace
