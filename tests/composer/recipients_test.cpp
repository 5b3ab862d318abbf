/*
 * Checks whom a reply, a reply to all or a forward is addressed to, and which action row a draft
 * command is stored as. The first fixture builds a message from a table row, lets
 * VKODraftRecipientUtility fill the recipients and compares sorted address lists. The second
 * creates a draft and asks create_send_draft_action for its row, which is either one plain action
 * or a group that sends and then archives. Each table case runs in its own write, and accounts and
 * folders are looked up again through that write's transaction.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "composer/drafts/draft_recipient_utility.h"
#include "draft_world.h"
#include "store/in_transaction.h"
#include "store/shadow/local_message_info.h"

namespace {

using kova_test::transaction;

// An absent list and an empty one both give an empty result. Sorting takes the order out of the
// comparison, but duplicates stay, so an address collected twice fails the test. Each row must
// have a mail, as it is dereferenced unchecked.
std::vector<std::string> mails(const std::optional<VKOAddressRows>& rows) {
    std::vector<std::string> out;
    if (rows)
        for (auto& r : *rows) out.push_back(*r->mail());
    std::sort(out.begin(), out.end());
    return out;
}

class RecipientsTest : public kova_test::DraftWorld {};

TEST_F(RecipientsTest, RepliesLeaveOutOwnAddresses) {
    using list = std::vector<std::string>;
    // alias_sends makes al_ the sender instead of the account itself; where is the folder that
    // holds the message being answered.
    struct row {
        const char* name;
        composer_type type;
        bool alias_sends;
        folder_type where;
        std::string from;
        list reply_to, to, cc, bcc;
        list want_to, want_cc, want_bcc;
    };
    const row cases[] = {
        {"Reply-To of another person",
         composer_type::reply,
         false,
         folder_type::inbox,
         "z@out.test",
         {"r@out.test"},
         {"x@out.test"},
         {},
         {},
         {"r@out.test"},
         {},
         {}},
        {"own Reply-To in another case",
         composer_type::reply,
         false,
         folder_type::inbox,
         "z@out.test",
         {"A@KOVA.TEST"},
         {"x@out.test"},
         {},
         {},
         {"z@out.test"},
         {},
         {}},
        {"own message in Sent",
         composer_type::reply,
         false,
         folder_type::sent,
         "a@kova.test",
         {},
         {"x@out.test", "al@kova.test"},
         {},
         {},
         {"x@out.test"},
         {},
         {}},
        {"own message to own addresses only",
         composer_type::reply,
         false,
         folder_type::sent,
         "a@kova.test",
         {},
         {"al@kova.test"},
         {},
         {},
         {"a@kova.test"},
         {},
         {}},
        {"reply all",
         composer_type::reply_all,
         false,
         folder_type::inbox,
         "z@out.test",
         {"r@out.test"},
         {"x@out.test", "a@kova.test", "y@out.test", "z@out.test"},
         {"x@out.test", "al@kova.test", "w@out.test"},
         {"a@kova.test", "q@out.test"},
         {"r@out.test", "x@out.test", "y@out.test", "z@out.test"},
         {"w@out.test", "x@out.test"},
         {"a@kova.test", "q@out.test"}},
        {"an alias keeps the main address",
         composer_type::reply_all,
         true,
         folder_type::inbox,
         "z@out.test",
         {},
         {"a@kova.test", "al@kova.test"},
         {},
         {},
         {"a@kova.test", "z@out.test"},
         {},
         {}},
        {"forward: From only",
         composer_type::forward,
         false,
         folder_type::inbox,
         "z@out.test",
         {"r@out.test"},
         {"x@out.test"},
         {},
         {},
         {},
         {},
         {}},
    };
    for (const auto& c : cases) {
        write([&](transaction& tx) {
            auto account = in_transaction(tx, a_);
            auto m = add_message(tx, account, "t1", kova_test::at(), {c.where});
            m->set_from(address(tx, c.from));
            for (auto& x : c.reply_to) m->add_replyTo(address(tx, x));
            for (auto& x : c.to) m->add_to(address(tx, x));
            for (auto& x : c.cc) m->add_cc(address(tx, x));
            for (auto& x : c.bcc) m->add_bcc(address(tx, x));
            // The sender decides which address counts as own, and it has to belong to the same
            // transaction as the message.
            auto sender = c.alias_sends ? in_transaction(tx, al_) : account;
            auto filled = VKODraftRecipientUtility::fill_recipients(c.type, sender, m, tx);
            // A failed ASSERT leaves only this block, so the remaining cases still run; that is
            // why the messages carry the case name.
            ASSERT_TRUE(filled.from) << c.name;
            // From is filled for each type, a forward included, where the three recipient lists
            // stay empty.
            EXPECT_EQ(*filled.from->mail(), *sender->mail()) << c.name;
            EXPECT_EQ(mails(filled.to), c.want_to) << c.name;
            EXPECT_EQ(mails(filled.cc), c.want_cc) << c.name;
            EXPECT_EQ(mails(filled.bcc), c.want_bcc) << c.name;
        });
    }
}

// The address arrives once from From and once from To under another name. The mail alone decides
// that both are the same person; which name is kept is not checked.
TEST_F(RecipientsTest, SameMailCollectedOnce) {
    write([&](transaction& tx) {
        auto account = in_transaction(tx, a_);
        auto m = add_message(tx, account, "t1", kova_test::at(), {folder_type::inbox});
        m->set_from(address(tx, "x@out.test", "X"));
        m->add_to(address(tx, "x@out.test", "Other name"));
        auto to = VKODraftRecipientUtility::to_recipients(composer_type::reply_all, *account, m);
        EXPECT_EQ(to.size(), 1u);
    });
}

class SendDraftActionTest : public kova_test::DraftWorld {
  protected:
    // A reply draft of A in a thread of two messages (or alone).
    std::shared_ptr<VKOLocalMessage> draft(transaction& tx, bool alone) {
        auto account = in_transaction(tx, a_);
        // The shared thread id "abc" is what gives the draft a second message in its conversation.
        // The lonely draft takes an id that no other message here uses.
        if (!alone) received(tx, account, "x@out.test", {"a@kova.test"}, folder_type::inbox, "abc");
        auto d = add_message<VKOLocalMessage>(tx, account, alone ? "lonely" : "abc",
                                              kova_test::at(), {folder_type::draft});
        d->set_sender(account);
        return d;
    }
};

// The group needs four things at once: a send, send_archive set, a current folder and another
// message in the thread. The first two rows meet them all, and each later row breaks exactly one.
TEST_F(SendDraftActionTest, GroupOnlyWhenEveryConditionHolds) {
    struct row {
        const char* name;
        vko_action_type type;
        std::int16_t send_archive;
        bool alone;
        // A function rather than a folder, since the folder has to come from the transaction that
        // is open when the case runs.
        std::function<std::shared_ptr<VKOFolder>(transaction&)> current;
        bool group;
        bool retryable;
    };
    // The account is passed as a getter for the same reason: a_ or u_ is read when the case runs,
    // not when the table is built.
    auto inbox = [&](auto account) {
        return [=, this](transaction& tx) {
            return folder(in_transaction(tx, account()), folder_type::inbox);
        };
    };
    auto no_folder = [](transaction&) { return std::shared_ptr<VKOFolder>(); };
    const row cases[] = {
        {"send and archive", vko_action_type::send_draft, 1, false, inbox([&] { return a_; }), true,
         true},
        {"from the unified inbox", vko_action_type::send_draft, 1, false, inbox([&] { return u_; }),
         true, true},
        {"alone in its thread", vko_action_type::send_draft, 1, true, inbox([&] { return a_; }),
         false, true},
        {"no current folder", vko_action_type::send_draft, 1, false, no_folder, false, true},
        {"not asked", vko_action_type::send_draft, 0, false, inbox([&] { return a_; }), false,
         true},
        {"an update", vko_action_type::update_draft, 1, false, inbox([&] { return a_; }), false,
         true},
        {"a find", vko_action_type::find_draft, 1, false, inbox([&] { return a_; }), false, false},
    };
    for (const auto& c : cases) {
        write([&](transaction& tx) {
            auto d = draft(tx, c.alone);
            VKOLocalMessageInfo info(d);
            info.send_archive = c.send_archive;
            auto row =
                VKODraftRecipientUtility::create_send_draft_action(info, c.type, c.current(tx), tx);
            ASSERT_TRUE(row) << c.name;
            // Without a group the row is the requested action itself and points at the draft. Of
            // the types tried, only find_draft is not retryable.
            if (!c.group) {
                EXPECT_EQ(*row->action_type(), action_type_raw_value(c.type)) << c.name;
                EXPECT_EQ(row->draft()->row_id(), d->row_id()) << c.name;
                EXPECT_EQ(row->action_is_retryable(), c.retryable ? 1 : 0) << c.name;
                return;
            }
            EXPECT_EQ(*row->action_type(), "action_group") << c.name;
            EXPECT_EQ(row->action_group(), 1);
            auto subs = row->sub_actions();
            ASSERT_EQ(subs.size(), 2u) << c.name;
            // Row ids stand in for the order of creation here: the send must have been created
            // before the archive.
            std::sort(subs.begin(), subs.end(),
                      [](auto& x, auto& y) { return x->row_id() < y->row_id(); });
            EXPECT_EQ(*subs[0]->action_type(), "action_send_draft");
            EXPECT_EQ(*subs[1]->action_type(), "action_archive");
            // commands() in the refused sign-in test relies on this flag to leave the parts of a
            // group out of its list.
            for (auto& sub : subs) EXPECT_EQ(sub->action_has_parent(), 1);
            auto archived_from = subs[1]->action_current_folder();
            ASSERT_TRUE(archived_from);
            // This matters for the case started from the unified inbox: the current folder belongs
            // to u_, yet the archive must work on the inbox of a_.
            EXPECT_EQ(archived_from->account()->row_id(), a_->row_id())
                << c.name << ": the draft account's folder";
        });
    }
    write([&](transaction& tx) {
        auto d = draft(tx, false);
        VKOLocalMessageInfo info(d);
        // The info was made from a real draft, but its guid now matches none. That has to end in a
        // VKOError, not in a row without a draft.
        info.draft_guid = "gone";
        EXPECT_THROW(VKODraftRecipientUtility::create_send_draft_action(
                         info, vko_action_type::send_draft, nullptr, tx),
                     VKOError);
    });
}

}  // namespace
