/*
 * Tests the snapshot classes, which copy the values of a row and of the rows linked to it into
 * objects of their own when they are constructed. Small builders make the rows, and each test
 * works on them inside write(). The first test goes through a table of incomplete rows and checks
 * which error the constructor raises. The others build complete rows and compare the copied
 * fields, including the defaults for unset or unexpected values and the snapshots nested inside.
 * The last one loads an existing snapshot a second time and looks at what a failure leaves behind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Core/error/errors.h"
#include "store/shadow/action_shadow.h"
#include "store/shadow/local_message_info.h"
#include "store/shadow/signature_shadow.h"
#include "tests/store/shadow/store_fixture.h"

using platform::entity::transaction;

namespace {

// Makes an ordinary Gmail account without alias flag or credentials. Tests that need other values
// overwrite them afterwards.
std::shared_ptr<VKOAccount> make_account(transaction& tx, const std::string& mail) {
    auto a = tx.insert<VKOAccount>();
    a->set_mail(mail);
    a->set_accountType(raw_value(account_type::gmail));
    return a;
}

// The account may be null: the thread then has an id but no account, which the error cases rely
// on.
std::shared_ptr<VKOThread> make_thread(transaction& tx, const std::shared_ptr<VKOAccount>& a,
                                       const std::string& id) {
    auto t = tx.insert<VKOThread>();
    t->set_gmailThreadId(id);
    t->set_account(a);
    return t;
}

// A template so that drafts (VKOLocalMessage) can be built like received messages. Account and
// thread may be null to leave out that link; a draft still needs its sender set by the caller.
template <class Message = VKOMessage>
std::shared_ptr<Message> make_message(transaction& tx, const std::shared_ptr<VKOAccount>& a,
                                      const std::shared_ptr<VKOThread>& t, const std::string& id) {
    auto m = tx.insert<Message>();
    m->set_gmailMessageId(id);
    m->set_account(a);
    m->set_thread(t);
    return m;
}

// Uses the label both as path and as Gmail label id. The folder type is left unset, so a snapshot
// sees the stored 0.
std::shared_ptr<VKOFolder> make_folder(transaction& tx, const std::shared_ptr<VKOAccount>& a,
                                       const std::string& label) {
    auto f = tx.insert<VKOFolder>();
    f->set_path(label);
    f->set_gmailLabelId(label);
    f->set_account(a);
    return f;
}

// One row of the error table. take_snapshot builds incomplete rows in the given transaction and
// constructs a snapshot from them; `expected` is the error that has to come out, and `name` labels
// the case in the output.
struct error_case {
    const char* name;
    std::function<void(transaction&)> take_snapshot;
    VKOError expected;
};

using kova_test::StoreFixture;
using SnapshotTest = StoreFixture;

// Each snapshot constructor reports the first missing identifier, in the
// order its checks run; an error of a nested snapshot passes through as it is.
TEST_F(SnapshotTest, ConstructorsFailWithTheFirstMissingIdentifier) {
    // Neighbouring cases fix the order of the checks. A folder with neither account nor label
    // reports the account; once it has an account, the label is reported. Reordering checks in a
    // constructor changes which error appears and shows up here.
    const std::vector<error_case> cases = {
        {"folder with neither account nor label",
         [](transaction& tx) { VKOFolderShadow(tx.insert<VKOFolder>()); },
         data_error::missing_account},
        {"folder with an account but no label",
         [](transaction& tx) {
             auto f = tx.insert<VKOFolder>();
             f->set_account(make_account(tx, "a@example.com"));
             // Braces are needed: VKOFolderShadow(f); would be read as the declaration of a
             // variable f, not as the construction of a snapshot from f. The same holds for the
             // other braced cases.
             VKOFolderShadow{f};
         },
         data_error::missing_identifier},
        {"thread with neither id nor account",
         [](transaction& tx) { VKOThreadShadow(tx.insert<VKOThread>()); },
         data_error::missing_thread_id},
        {"thread with an id but no account",
         [](transaction& tx) { VKOThreadShadow(make_thread(tx, nullptr, "t1")); },
         data_error::missing_account},
        {"message with nothing", [](transaction& tx) { VKOMessageShadow(tx.insert<VKOMessage>()); },
         data_error::missing_messageid},
        {"message with an id only",
         [](transaction& tx) { VKOMessageShadow(make_message(tx, nullptr, nullptr, "m1")); },
         data_error::missing_account},
        {"message without a thread",
         [](transaction& tx) {
             VKOMessageShadow(make_message(tx, make_account(tx, "a@x"), nullptr, "m1"));
         },
         data_error::missing_thread},
        {"message whose thread has no Gmail id",
         [](transaction& tx) {
             // The message has its id, account and thread, so the error comes from the thread
             // snapshot built inside it.
             auto a = make_account(tx, "a@x");
             auto t = tx.insert<VKOThread>();
             t->set_account(a);
             VKOMessageShadow(make_message(tx, a, t, "m2"));
         },
         data_error::missing_thread_id},
        {"draft without a sender or anything else",
         [](transaction& tx) { VKOLocalMessageShadow(tx.insert<VKOLocalMessage>()); },
         draft_error::missing_sender},
        {"draft with a sender but no Gmail message id",
         [](transaction& tx) {
             // Account and thread are missing too, so this also shows that the message id is
             // checked before them.
             auto d = tx.insert<VKOLocalMessage>();
             d->set_sender(make_account(tx, "a@x"));
             VKOLocalMessageShadow{d};
         },
         data_error::missing_messageid},
        {"draft whose reply message has no thread",
         [](transaction& tx) {
             // The draft itself is complete, with sender, id, account and thread. What fails is
             // the nested snapshot of the message it replies to.
             auto a = make_account(tx, "a@x");
             auto d = make_message<VKOLocalMessage>(tx, a, make_thread(tx, a, "t"), "d1");
             d->set_sender(a);
             d->set_replyMessage(make_message(tx, a, nullptr, "m1"));
             VKOLocalMessageShadow{d};
         },
         data_error::missing_thread},
        {"draft options of a draft without zguid",
         [](transaction& tx) {
             auto d = tx.insert<VKOLocalMessage>();
             // A row gets its zguid when it is inserted, so a missing one has to be made by
             // clearing it.
             d->set_zguid(std::nullopt);
             VKOLocalMessageInfo{d};
         },
         draft_error::missing_gmail_draft},
        {"attachment without a message",
         [](transaction& tx) { VKOAttachmentShadow(tx.insert<VKOAttachment>()); },
         data_error::missing_message},
        {"attachment whose message has no account (its folder is unknown)",
         [](transaction& tx) {
             auto at = tx.insert<VKOAttachment>();
             // This message lacks its thread as well. The account is reported because it is needed
             // first, for the path.
             at->set_message(make_message(tx, nullptr, nullptr, "m1"));
             VKOAttachmentShadow{at};
         },
         data_error::missing_account},
        {"attachment whose message has no thread",
         [](transaction& tx) {
             auto at = tx.insert<VKOAttachment>();
             at->set_message(make_message(tx, make_account(tx, "a@x"), nullptr, "m1"));
             VKOAttachmentShadow{at};
         },
         data_error::missing_thread},
        {"attachment without a Gmail attachment id",
         [](transaction& tx) {
             // Everything around the attachment is complete, which leaves its own Gmail id as the
             // missing piece.
             auto a = make_account(tx, "a@x");
             auto at = tx.insert<VKOAttachment>();
             at->set_message(make_message(tx, a, make_thread(tx, a, "t"), "m1"));
             VKOAttachmentShadow{at};
         },
         data_error::missing_attachmentid},
        {"signature image without a signature",
         [](transaction& tx) {
             auto at = tx.insert<VKOSignatureAttachment>();
             // The flag decides what the constructor looks for: the row has neither message nor
             // signature, and with the flag set the signature is the one reported.
             at->set_is_signature(1);
             VKOAttachmentShadow{at};
         },
         data_error::missing_signature},
        {"signature without an account",
         [](transaction& tx) { VKOSignatureShadow(tx.insert<VKOSignature>()); },
         data_error::missing_account},
        {"action without zguid",
         [](transaction& tx) {
             auto act = tx.insert<VKOAction>();
             // The action has no account either, so the zguid is checked before the account.
             act->set_zguid(std::nullopt);
             VKOActionShadow{act};
         },
         action_error::missing_zguid},
        {"action without an account",
         [](transaction& tx) { VKOActionShadow(tx.insert<VKOAction>()); },
         action_error::missing_account},
        {"action whose target thread has no Gmail id",
         [](transaction& tx) {
             auto a = make_account(tx, "a@x");
             auto act = tx.insert<VKOAction>();
             act->set_action_account(a);
             // The target thread is a bare row; its own first check fails, and the error passes
             // unchanged through the action snapshot.
             act->add_action_threads(tx.insert<VKOThread>());
             VKOActionShadow{act};
         },
         data_error::missing_thread_id},
        {"action whose draft has no sender",
         [](transaction& tx) {
             auto act = tx.insert<VKOAction>();
             // The action has no account, yet the draft's error is expected: the draft is loaded
             // before the account is required.
             act->set_draft(tx.insert<VKOLocalMessage>());
             VKOActionShadow{act};
         },
         draft_error::missing_sender},
        {"action whose sub-action has no account",
         [](transaction& tx) {
             // The outer action is complete enough. The error arises when its sub-action, which
             // has no account, is loaded in turn.
             auto act = tx.insert<VKOAction>();
             act->set_action_account(make_account(tx, "a@x"));
             act->add_sub_actions(tx.insert<VKOAction>());
             VKOActionShadow{act};
         },
         action_error::missing_account},
    };
    for (const auto& c : cases) {
        // Each case runs in a write() of its own and its error is caught inside the block. The
        // exception does not leave the transaction, and a failed case does not keep the next ones
        // from running.
        write([&](transaction& tx) {
            try {
                c.take_snapshot(tx);
                ADD_FAILURE() << c.name << ": no error";
            } catch (const VKOError& e) {
                EXPECT_EQ(e, c.expected) << c.name << ": got " << e.domain() << " " << e.code();
            }
        });
    }
}

TEST_F(SnapshotTest, AccountSnapshotOfAccountsAndAliases) {
    write([&](transaction& tx) {
        auto owner = make_account(tx, "owner@example.com");
        // Overwrites the type set by make_account. The snapshot has to turn the stored 7 into
        // account_type::gmail and the stored 9 into p_none, without raising an error.
        owner->set_accountType(7);
        owner->set_pushState(9);
        owner->set_newsletterState(1);
        auto alias = tx.insert<VKOAlias>();
        alias->set_mail("alias@example.com");
        alias->set_alias(1);
        // The link to the owner is what separates this alias from the orphan below: account_mail
        // is taken from the owner, while mail stays the alias's own.
        alias->set_account(owner);
        // The stored 5 is expected to read as newsletter_condition::none.
        alias->set_newsletterState(5);
        alias->set_pushState(raw_value(push_condition::p_done));
        // An alias without an account is not an error; its own mail then serves as account_mail as
        // well.
        auto orphan = tx.insert<VKOAlias>();
        orphan->set_mail("orphan@example.com");
        orphan->set_alias(1);

        VKOAccountShadow of_owner(owner), of_alias(alias), of_orphan(orphan);
        EXPECT_EQ(of_owner.zguid, owner->zguid().value());
        EXPECT_EQ(of_owner.account_mail, "owner@example.com");
        EXPECT_EQ(of_owner.account_typex, account_type::gmail);
        EXPECT_EQ(of_owner.push_state, push_condition::p_none);
        EXPECT_EQ(of_owner.newsletter_state, newsletter_condition::waiting);
        EXPECT_EQ(of_owner.pswd, "");
        // Both service fetchers are null on this snapshot, so code that uses them has to be ready
        // for that.
        EXPECT_EQ(of_owner.gmail_service_fetcher(), nullptr);
        EXPECT_EQ(of_owner.calendar_service_fetcher(), nullptr);

        EXPECT_EQ(of_alias.mail, "alias@example.com");
        EXPECT_EQ(of_alias.account_mail, "owner@example.com");
        EXPECT_EQ(of_alias.newsletter_state, newsletter_condition::none);
        EXPECT_EQ(of_alias.push_state, push_condition::p_done);
        EXPECT_EQ(of_orphan.mail, "orphan@example.com");
        EXPECT_EQ(of_orphan.account_mail, "orphan@example.com");
    });
}

TEST_F(SnapshotTest, FolderDraftAndAttachmentValues) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "a@example.com");
        auto folder = make_folder(tx, a, "Label_7");
        VKOFolderShadow f(folder);
        EXPECT_EQ(f.folder_typez, folder_type::generic);  // stored 0
        EXPECT_EQ(f.gmail_history_id, 0u);
        EXPECT_EQ(f.gmail_label_id, "Label_7");
        EXPECT_EQ(f.account_shadow->mail, "a@example.com");
        // 2^63 is 9223372036854775808, one more than a signed 64-bit integer can hold. The id must
        // come back unsigned and unchanged.
        folder->set_gmailHistoryId(std::uint64_t{1} << 63);
        folder->set_folderType(raw_value(folder_type::all_mail));
        // A second snapshot is needed, because the values are copied at construction and f was
        // taken before the change.
        VKOFolderShadow g(folder);
        EXPECT_EQ(g.gmail_history_id, std::uint64_t{1} << 63);
        EXPECT_EQ(g.folder_typez, folder_type::all_mail);

        auto t = make_thread(tx, a, "t1");
        auto draft = make_message<VKOLocalMessage>(tx, a, t, "d1");
        // Sender, message id, account and thread are all in place, so the constructor gets past
        // its checks and the values can be compared.
        draft->set_sender(a);
        // The stored 5 has to read as composer_style::html.
        draft->set_composerStyle(5);
        draft->set_sendAndArchive(1);
        // The draft id and the message id "d1" are separate values; gmail_draft_id has to show
        // this one.
        draft->set_draft_gmailMessageId("r-123");
        // The mail's own message id lives in a row of its own, which the snapshot follows to fill
        // rfc_message_id.
        auto rfc = tx.insert<VKOMessageId>();
        rfc->set_messageId("<abc@example.com>");
        draft->set_messageId(rfc);
        draft->set_replyMessage(make_message(tx, a, t, "m1"));
        VKOLocalMessageShadow d(draft);
        // No subject was set on the draft, so the snapshot supplies this text.
        EXPECT_EQ(d.subject, "No Subject");
        EXPECT_EQ(d.c_type, composer_type::new_);  // stored 0
        EXPECT_EQ(d.c_style, composer_style::html);
        EXPECT_EQ(d.send_archive, 1);
        EXPECT_EQ(d.gmail_draft_id, "r-123");
        EXPECT_EQ(d.rfc_message_id, "<abc@example.com>");
        // These three were not set anywhere: they are the defaults of a draft that is not loaded
        // through an action. An action can override the first two, as the last test shows.
        EXPECT_EQ(d.include_attachments, 1);
        EXPECT_EQ(d.delete_local, 0);
        EXPECT_EQ(d.save_online, 1);
        ASSERT_NE(d.reply_message_shadow, nullptr);
        EXPECT_EQ(d.reply_message_shadow->gmail_message_id, "m1");
        EXPECT_EQ(d.thread->gmail_thread_id, "t1");

        auto at = tx.insert<VKOAttachment>();
        at->set_gmailAttachmentId("att-1");
        // The snapshot still holds the row it was taken from, which saves a separate variable for
        // the message "m1".
        at->set_message(d.reply_message_shadow->message);
        VKOAttachmentShadow s(at);
        // An attachment without a name gets this fixed text to show, while its file on disk is
        // named by the zguid. The path therefore ends in the zguid twice, once for the folder and
        // once for the file.
        EXPECT_EQ(s.name, "Unknow");
        EXPECT_EQ(s.path.parent_path(), root / "Files" / a->zguid().value() / "AMessages" /
                                            d.reply_message_shadow->zguid / at->zguid().value());
        EXPECT_EQ(s.path.filename(), at->zguid().value());
        EXPECT_EQ(s.part_body, nullptr);
    });
}

// The row that groups the per-account rows of a request loads its sub-actions
// but has no account, no targets and no calendar answer of its own.
TEST_F(SnapshotTest, LoadActionOfAnAccountGroupRow) {
    write([&](transaction& tx) {
        auto group = tx.insert<VKOAction>();
        group->set_action_type("action_account_group");
        group->set_action_group(1);
        group->set_action_account_group(1);
        // Set on the group so that the check below proves it is ignored there: act_cal_action has
        // to stay without a value.
        group->set_attachment_calendar_action(2);
        // With the date removed the snapshot has to supply one itself, which is why it is later
        // compared with a time taken just before loading.
        group->set_createDate(std::nullopt);
        for (const char* mail : {"a@example.com", "b@example.com"}) {
            auto account = make_account(tx, mail);
            auto part = tx.insert<VKOAction>();
            part->set_action_type("action_group");
            part->set_action_group(1);
            part->set_action_account(account);
            part->set_action_is_undoable(1);
            part->add_action_threads(make_thread(tx, account, std::string("t-") + mail));
            part->add_action_folders_remove(make_folder(tx, account, "INBOX"));
            // The link is set from the child's side; the group is expected to find both parts
            // through it as sub-actions.
            part->set_parent_action(group);
        }

        auto before = std::chrono::system_clock::now();
        // The group has no account, and for an ordinary action that is an error. An account group
        // is exempt, while its parts still have accounts of their own.
        VKOActionShadow shadow(group);
        EXPECT_EQ(shadow.action_zguid, group->zguid().value());
        EXPECT_EQ(shadow.act_type, vko_action_type::act_account_group);
        EXPECT_EQ(shadow.act_group, 1);
        EXPECT_EQ(shadow.act_account_group, 1);
        EXPECT_GE(shadow.act_create_date, before);
        EXPECT_EQ(shadow.account_shadow, nullptr);
        EXPECT_TRUE(shadow.thread_shadow.empty());
        EXPECT_TRUE(shadow.folder_remove_shadow.empty());
        EXPECT_FALSE(shadow.act_cal_action.has_value());
        // An assertion, so the loop below cannot pass by having nothing to check.
        ASSERT_EQ(shadow.actions_sub_shadow.size(), 2u);
        // Collected in a set because the test does not rely on the order in which sub-actions are
        // loaded.
        std::set<std::string> mails;
        for (const auto& part : shadow.actions_sub_shadow) {
            EXPECT_EQ(part->act_type, vko_action_type::act_group);
            EXPECT_EQ(part->action_is_undoable, 1);
            ASSERT_NE(part->account_shadow, nullptr);
            mails.insert(part->account_shadow->mail);
            ASSERT_EQ(part->thread_shadow.size(), 1u);
            EXPECT_EQ(part->thread_shadow[0]->gmail_thread_id, "t-" + part->account_shadow->mail);
            ASSERT_EQ(part->folder_remove_shadow.size(), 1u);
            // A part with no calendar value set reads as calendar_action::none, which differs from
            // the group, where the optional is empty.
            EXPECT_EQ(part->act_cal_action, calendar_action::none);
        }
        EXPECT_EQ(mails, (std::set<std::string>{"a@example.com", "b@example.com"}));
    });
}

TEST_F(SnapshotTest, LoadActionOfADraftAndAfreshAfterAFailure) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "a@example.com");
        auto t = make_thread(tx, a, "t1");
        auto draft = make_message<VKOLocalMessage>(tx, a, t, "d1");
        draft->set_sender(a);
        draft->set_sendAndArchive(1);
        auto act = tx.insert<VKOAction>();
        // An unknown type must not stop the loading; it is read as vko_action_type::none.
        act->set_action_type("no_such_action");
        act->set_action_account(a);
        act->set_draft(draft);
        // Opposite to the draft's defaults, 0 instead of 1 here and 1 instead of 0 below, so the
        // snapshot shows that the action's options win.
        act->set_draft_include_attachments(0);
        act->set_draft_delete_local(1);
        // Contradicts the 1 set on the draft above, to show which of the two values the snapshot
        // takes.
        act->set_draft_send_archive(0);
        // The stored 9 is expected to read as calendar_action::none.
        act->set_attachment_calendar_action(9);

        VKOActionShadow shadow(act);
        EXPECT_EQ(shadow.act_type, vko_action_type::none);
        ASSERT_NE(shadow.draft_shadow, nullptr);
        EXPECT_EQ(shadow.draft_shadow->include_attachments, 0);
        EXPECT_EQ(shadow.draft_shadow->delete_local, 1);
        EXPECT_EQ(shadow.draft_shadow->send_archive, 1);  // from the draft, not the row
        EXPECT_EQ(shadow.act_cal_action, calendar_action::none);
        // The row has a creation date from its insertion, and the snapshot has to take that one
        // instead of the current time.
        EXPECT_EQ(shadow.act_create_date, act->createDate().value());

        // Loaded afresh from a row that lost its account: the values read
        // before the failure stay.
        act->set_action_error("quota");
        act->set_action_retry(3);
        act->set_action_account(nullptr);
        try {
            // Loads into the existing snapshot. A failure does not restore the earlier state:
            // fields read before the account check already have new values, so after an exception
            // the snapshot may mix both loads.
            shadow.load_action(act);
            ADD_FAILURE() << "loaded without an account";
        } catch (const VKOError& e) {
            EXPECT_EQ(e, action_error::missing_account);
        }
        EXPECT_EQ(shadow.act_error, "quota");
        EXPECT_EQ(shadow.act_retry, 3);
    });
}

}  // namespace
