/*
 * Checks how a composer request becomes a stored local draft, by running the real creation code
 * against a small mail store and reading the rows and files back. A shared fixture stores one
 * parent message with attachments; each test fills a composer info, creates the draft in one write
 * transaction and inspects it in a later one. Most tests call the creation function directly,
 * while the last two run the operation that wraps it and hands its result to the main thread.
 * Objects are fetched again in each transaction before use, and requests that use the fixture's
 * parent take it from a shared field at the moment they are built.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include <nlohmann/json.hpp>

#include "composer/drafts/draft_html_utility.h"
#include "composer/drafts/draft_operations.h"
#include "composer/drafts/draft_utility.h"
#include "content/mime_utility.h"
#include "draft_world.h"
#include "store/in_transaction.h"
#include "store/message_utility.h"
#include "tests/support/header_field.h"

namespace {

using kova_test::transaction;

// Collects the ids into a set, so comparisons ignore row order and duplicates. A row without an id
// shows up as an empty string, which makes an expected set fail instead of hiding the row.
std::set<std::string> ids(const std::vector<std::shared_ptr<VKOMessageId>>& rows) {
    std::set<std::string> out;
    for (auto& r : rows) out.insert(r->messageId().value_or(""));
    return out;
}

// Stores the parent message and offers helpers to build a request, create a draft and list its
// attachments. The parent has an own id, one earlier reference and three files, chosen so that
// reply and forward must select different subsets of them.
class DraftCreationTest : public kova_test::DraftWorld {
  protected:
    void SetUp() override {
        DraftWorld::SetUp();
        write([&](transaction& tx) {
            auto a = in_transaction(tx, a_);
            auto m = received(tx, a, "x@out.test", {"a@kova.test"});
            auto own = tx.insert<VKOMessageId>();
            own->set_messageId("own@out.test");
            m->set_messageId(own);
            auto earlier = tx.insert<VKOMessageId>();
            earlier->set_messageId("earlier@out.test");
            m->add_references(earlier);
            m->set_html("<p>Hello <img src=\"cid:pic1\"></p>");
            // The three files separate the selection rules. inline.png has a content id that the
            // HTML refers to, report.pdf is a plain attachment, and late.png has no content on
            // disk, so neither a reply nor a forward may carry it.
            add_file(tx, m, "inline.png", "pic1", false, "PNG");
            add_file(tx, m, "report.pdf", "", true, "PDF");
            add_file(tx, m, "late.png", "pic2", false, "", false);
            reply_ = m;
        });
    }

    // Takes the info by value, so whatever creation writes back into it is lost to the caller. A
    // test that needs those changes must call create_draft itself with its own info. The returned
    // draft must go through in_transaction before a later transaction uses it.
    std::shared_ptr<VKOLocalMessage> create(VKOComposerInfo info) {
        std::shared_ptr<VKOLocalMessage> draft;
        write([&](transaction& tx) { draft = VKODraftUtility::create_draft(info, tx); });
        return draft;
    }

    // Reads reply_ when called, so a test that wants another parent must assign it first or
    // overwrite reply_message afterwards. The parent is set for all types, also those that should
    // ignore it. The selected folder is the inbox as the main context sees it.
    VKOComposerInfo info(composer_type type, const std::shared_ptr<VKOAccount>& selected) {
        VKOComposerInfo i;
        i.type = type;
        i.reply_message = reply_;
        i.selected_folder = folder(on_main(selected), folder_type::inbox);
        return i;
    }

    // Gives "name:contentId", or the bare name when there is no content id, sorted so that the
    // order of the rows does not matter. It also reads each file through the draft's own row and
    // expects "PDF" for any name but inline.png, so it suits only the fixture's files.
    std::vector<std::string> attachment_names(const std::shared_ptr<VKOLocalMessage>& draft) {
        return read<std::vector<std::string>>([&](transaction& tx) {
            std::vector<std::string> out;
            for (auto& row : in_transaction(tx, draft)->attachments()) {
                out.push_back(*row->name() + (row->contentId() ? ":" + *row->contentId() : ""));
                EXPECT_EQ(slurp(VKOPathUtility::attachment_file_path(*row)),
                          *row->name() == "inline.png" ? "PNG" : "PDF");
            }
            std::sort(out.begin(), out.end());
            return out;
        });
    }

    std::shared_ptr<VKOMessage> reply_;
};

TEST_F(DraftCreationTest, ReplyJoinsTheThread) {
    auto draft = create(info(composer_type::reply, a_));
    write([&](transaction& tx) {
        auto d = in_transaction(tx, draft);
        auto r = in_transaction(tx, reply_);
        EXPECT_EQ(d->thread()->row_id(), r->thread()->row_id());
        EXPECT_EQ(d->gmailThreadId(), r->gmailThreadId());
        // The number is the hexadecimal reading of the thread id text 18c0ffee, the form the
        // messages of the next test are given.
        EXPECT_EQ(d->threadId(), 0x18c0ffeeu);
        // A reply answers only its direct parent, whereas its references hold the parent's
        // references plus the parent's own id.
        EXPECT_EQ(ids(d->inReplyTo()), std::set<std::string>{"own@out.test"});
        EXPECT_EQ(ids(d->references()),
                  (std::set<std::string>{"earlier@out.test", "own@out.test"}));
        EXPECT_EQ(d->subject(), "Re: Lunch");
        EXPECT_EQ(d->local_draft(), 1);
        EXPECT_EQ(d->local_editing_draft(), 1);
        // The stored number is compared as a literal: 2 for a reply, and 5 for the editor in a
        // later test. Renumbering the types would change what existing rows mean, and fails here.
        EXPECT_EQ(d->composerType(), 2);
        EXPECT_EQ(d->from()->mail(), "a@kova.test");
        // Guards the index on the next line. A failed ASSERT leaves only this lambda, so the
        // attachment check after the transaction still runs.
        ASSERT_EQ(d->to().size(), 1u);
        EXPECT_EQ(d->to()[0]->mail(), "x@out.test");
        auto id = d->messageId()->messageId().value_or("");
        EXPECT_TRUE(id.starts_with("etPan.") && id.ends_with("@kova.test")) << id;
        // Message ids are stored without angle brackets; the References test shows them being
        // present again in the built header.
        EXPECT_EQ(id.find_first_of("<>"), std::string::npos);
        EXPECT_EQ(d->folders().at(0)->row_id(),
                  folder(in_transaction(tx, a_), folder_type::draft)->row_id());
        EXPECT_NE(d->html()->find("blockquote"), std::string::npos);
    });
    EXPECT_EQ(attachment_names(draft), std::vector<std::string>{"inline.png:pic1"})
        << "inline and downloaded only";
}

// A reply's References are the parent's in the order its header gave them,
// then the parent's own id, also where this mailbox holds only some of the
// messages they name. A parent stored before that order was kept has only
// the set: ids of messages not held here go first, then the held ones by
// the time they came.
TEST_F(DraftCreationTest, AReplysReferencesFollowTheParentsHeaderInOrder) {
    std::vector<std::shared_ptr<VKOMessage>> parents;
    write([&](transaction& tx) {
        auto a = in_transaction(tx, a_);
        // Two of the ancestors are stored here, the later one first.
        int hour = 0;
        // kickoff-1 gets hour 1 and chain-1 hour 2, while the header below names chain-1 first.
        // With both orders alike, a reply sorted by time could not be told from one that follows
        // the header. chain-3 is never stored as a message.
        for (const char* id : {"kickoff-1@out.test", "chain-1@out.test"}) {
            auto m = add_message(tx, a, "18c0ffee", kova_test::at(++hour), {folder_type::inbox});
            auto row = tx.insert<VKOMessageId>();
            row->set_messageId(id);
            m->set_messageId(row);
        }
        // Both parents get the same References, folded over two lines, and differ only in their
        // own id. Any difference between the two results therefore comes from the text cleared
        // below.
        for (const char* own : {"<chain-4@out.test>", "<chain-5@out.test>"}) {
            auto parent = received(tx, a, "x@out.test", {"a@kova.test"});
            const nlohmann::json headers = {
                {"payload",
                 {{"headers",
                   {{{"name", "From"}, {"value", "X <x@out.test>"}},
                    {{"name", "Message-ID"}, {"value", own}},
                    {{"name", "References"},
                     {"value",
                      "<chain-1@out.test>\r\n <kickoff-1@out.test> <chain-3@out.test>"}}}}}}};
            ASSERT_TRUE(VKOMessageUtility::parse_headers(*parent, headers, tx));
            parents.push_back(parent);
        }
        // Only the second parent loses the ordered text. Its reply must start with chain-3, which
        // is not held, then take kickoff-1 and chain-1 by hour, and end with chain-5.
        parents.back()->set_referencesText(std::nullopt);
    });
    const struct {
        std::shared_ptr<VKOMessage> parent;
        const char* references;
    } cases[] = {
        {parents.front(),
         "<chain-1@out.test> <kickoff-1@out.test> <chain-3@out.test> <chain-4@out.test>"},
        {parents.back(),
         "<chain-3@out.test> <kickoff-1@out.test> <chain-1@out.test> <chain-5@out.test>"},
    };
    for (const auto& c : cases) {
        auto i = info(composer_type::reply, a_);
        i.reply_message = c.parent;
        auto draft = create(i);
        std::string bytes;
        write([&](transaction& tx) {
            // The check goes through the finished MIME bytes, because the order matters in the
            // header that is sent and a set of rows cannot show it.
            bytes = VKOMimeUtility::build_mime(*in_transaction(tx, draft), 0);
        });
        EXPECT_EQ(kova_test::header_field(bytes, "References"), c.references);
    }
}

TEST_F(DraftCreationTest, ForwardGetsANewLocalThreadAndEveryDownloadedFile) {
    auto draft = create(info(composer_type::forward, a_));
    write([&](transaction& tx) {
        auto d = in_transaction(tx, draft);
        EXPECT_NE(d->thread()->row_id(), in_transaction(tx, reply_)->thread()->row_id());
        // A forward starts a conversation of its own: the number stays 0 and the text id carries a
        // local prefix in place of the parent's id.
        EXPECT_EQ(d->threadId(), 0u);
        EXPECT_TRUE(d->gmailThreadId().value_or("").starts_with("LOCAL_GMAIL_THREAD_ID_"));
        EXPECT_TRUE(d->inReplyTo().empty());
        EXPECT_EQ(d->subject(), "Fwd: Lunch");
        EXPECT_TRUE(d->to().empty());
    });
    EXPECT_EQ(attachment_names(draft), (std::vector<std::string>{"inline.png:pic1", "report.pdf"}));
}

TEST_F(DraftCreationTest, DraftLiesWithTheSendersAccount) {
    // The default sender differs from the account of the selected folder, so the test shows which
    // one wins for a new message. Account, sender, folder and thread must all follow the sender,
    // or the draft would be split between two accounts.
    VKOPreferenceData::shared().set("pref_default_sender", std::string("b@kova.test"));
    auto draft = create(info(composer_type::new_, a_));
    write([&](transaction& tx) {
        auto d = in_transaction(tx, draft);
        EXPECT_EQ(d->account()->row_id(), b_->row_id());
        EXPECT_EQ(d->sender()->row_id(), b_->row_id());
        EXPECT_EQ(d->folders().at(0)->row_id(),
                  folder(in_transaction(tx, b_), folder_type::draft)->row_id())
            << "in the Drafts of the account that sends it";
        EXPECT_EQ(d->thread()->account()->row_id(), b_->row_id());
        EXPECT_EQ(*d->html(), "<br><br/> <div class=\"gmail_signature\"></div><br/>");
    });
    // The new parent was sent to the alias address. The default sender is still set, yet the reply
    // must take the alias as its sender, since the address the parent was written to goes first.
    // reply_ is replaced before info reads it.
    write([&](transaction& tx) {
        auto m = received(tx, in_transaction(tx, a_), "x@out.test", {"al@kova.test"});
        reply_ = m;
    });
    auto alias_draft = create(info(composer_type::reply, a_));
    write([&](transaction& tx) {
        auto d = in_transaction(tx, alias_draft);
        EXPECT_EQ(d->sender()->row_id(), al_->row_id());
        EXPECT_EQ(d->account()->row_id(), a_->row_id()) << "an alias only sends";
        EXPECT_EQ(d->from()->mail(), "al@kova.test");
    });
}

TEST_F(DraftCreationTest, CustomTakesTheCallersContent) {
    const auto file = root_ / "notes.txt";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the draft copies the file.
    std::ofstream(file) << "notes";
    VKOComposerInfoBag bag;
    bag.ci_to = {make_composer_address("t@out.test", "T")};
    bag.ci_bcc = {make_composer_address("b@out.test", ""), make_composer_address("", "nobody")};
    bag.ci_attachments = {
        make_composer_attachment(platform::file_url(file), false, true, "", false, "")};
    bag.custom_subject = "Logs";
    bag.custom_html = "<p>Here<script>x()</script></p>";
    auto i = VKOComposerInfo::custom(folder(on_main(a_), folder_type::inbox), bag);
    // A parent is set on purpose. The subject, the single recipient and the single attachment
    // checked below show that nothing of it leaks into a custom draft.
    i.reply_message = reply_;
    std::shared_ptr<VKOLocalMessage> draft;
    // Called directly and not through create, which would pass a copy: the last check needs the
    // attachment id that creation writes into this very info.
    write([&](transaction& tx) { draft = VKODraftUtility::create_draft(i, tx); });
    write([&](transaction& tx) {
        auto d = in_transaction(tx, draft);
        EXPECT_EQ(d->subject(), "Logs");
        EXPECT_EQ(d->to().size(), 1u);
        EXPECT_EQ(d->bcc().size(), 1u) << "an entry without mail gives no row";
        // The script element is dropped together with its content, and one break is put ahead of
        // the caller's HTML.
        EXPECT_EQ(*d->html(), "<br><p>Here</p>");
        ASSERT_EQ(d->attachments().size(), 1u);
        EXPECT_EQ(i.attachments[0].original_attachment_zguid, d->attachments()[0]->zguid())
            << "the caller's attachment learns its row";
    });
}

TEST_F(DraftCreationTest, EditorReusesALocalDraftAndMigratesAStoredOne) {
    auto local = create(info(composer_type::new_, a_));
    auto count = [&] {
        return read<std::int64_t>([](transaction& tx) { return tx.count<VKOLocalMessage>(); });
    };
    const auto before = count();
    auto editor = info(composer_type::editor, a_);
    editor.editing_message = local;
    // Editing a local draft returns the same row, and the unchanged count shows that no second one
    // was made beside it.
    EXPECT_EQ(create(editor)->row_id(), local->row_id());
    EXPECT_EQ(count(), before);
    write([&](transaction& tx) {
        auto d = in_transaction(tx, local);
        EXPECT_EQ(d->composerType(), 5);
        // Creation stored the breaks as <br/>; cleaning writes them as <br>, so the expected text
        // differs from that of a new draft only in this.
        EXPECT_EQ(*d->html(), "<br><br> <div class=\"gmail_signature\"></div><br>")
            << "the stored body cleaned: no break added, no wrapper";
    });

    // A draft synced from Gmail with its files on disk.
    std::shared_ptr<VKOMessage> synced, broken;
    write([&](transaction& tx) {
        auto a = in_transaction(tx, a_);
        synced = received(tx, a, "a@kova.test", {"x@out.test"}, folder_type::draft, "77");
        add_file(tx, synced, "plan.pdf", "", true, "PDF");
        broken = received(tx, a, "a@kova.test", {"x@out.test"}, folder_type::draft, "78");
        add_file(tx, broken, "gone.pdf", "", true, "PDF", false);
    });
    editor.editing_message = broken;
    // The error is caught inside the transaction, so it does not pass through write. That the
    // message is still there afterwards thus shows that creation stopped before deleting it, not
    // that a thrown error undid the deletion.
    write([&](transaction& tx) {
        try {
            VKODraftUtility::create_draft(editor, tx);
            ADD_FAILURE() << "a missing file must stop the migration";
        } catch (const VKOError& e) {
            EXPECT_TRUE(e.is(data_error::missing_attachment));
        }
    });
    EXPECT_TRUE(read<bool>([&](transaction& tx) { return in_transaction(tx, broken) != nullptr; }));

    editor.editing_message = synced;
    auto migrated = create(editor);
    write([&](transaction& tx) {
        EXPECT_FALSE(in_transaction(tx, synced)) << "the stored message goes";
        auto d = in_transaction(tx, migrated);
        EXPECT_EQ(d->composerType(), 5);
        EXPECT_EQ(d->sender()->row_id(), a_->row_id());
        ASSERT_EQ(d->attachments().size(), 1u);
        // The stored message is already gone here, so the content must have reached the path of
        // the draft's own row and not depend on the old one.
        EXPECT_EQ(slurp(VKOPathUtility::attachment_file_path(*d->attachments()[0])), "PDF");
        EXPECT_TRUE(d->thread());
    });
}

// A Gmail draft written as plain text elsewhere opens with its text in the
// editor, escaped and with its lines kept.
TEST_F(DraftCreationTest, APlainTextGmailDraftOpensWithItsText) {
    std::shared_ptr<VKOMessage> synced;
    write([&](transaction& tx) {
        synced = received(tx, in_transaction(tx, a_), "a@kova.test", {"x@out.test"},
                          folder_type::draft, "79");
        synced->set_text("Line one <b>\nLine two");
    });
    auto editor = info(composer_type::editor, a_);
    editor.editing_message = synced;
    auto migrated = create(editor);
    write([&](transaction& tx) {
        // The whole body is compared, so this also shows that no leading break or signature is
        // added when a stored draft is opened.
        EXPECT_EQ(in_transaction(tx, migrated)->html(), "Line one &lt;b&gt;<br>Line two");
    });
}

TEST_F(DraftCreationTest, CreateOperationHandsOverAMainThreadDraft) {
    const auto main_thread = std::this_thread::get_id();
    bool completed_on_main = false;
    auto op = std::make_shared<VKODraftCreateDataOperation>();
    // The block captures locals by reference, which holds because run is expected to finish the
    // operation, completion included, before it returns.
    op->set_complete_block([&](const std::shared_ptr<VKOBaseOperation>&) {
        completed_on_main = std::this_thread::get_id() == main_thread;
    });
    run(op);
    EXPECT_TRUE(failed_with(*op, draft_error::missing_composer_info));
    EXPECT_TRUE(completed_on_main) << "a failure ends on the main thread too";

    op = std::make_shared<VKODraftCreateDataOperation>();
    op->composer_info = std::make_shared<VKOComposerInfo>(info(composer_type::reply, a_));
    run(op);
    auto draft = op->typed_result();
    // Checks first that there is a result and then that the pointer in it is not null.
    ASSERT_TRUE(draft && *draft);
    // Compares the pointers, not the row ids: the result must be the very object the main context
    // holds, or the interface would work on another context's copy.
    EXPECT_EQ(*draft, on_main(*draft)) << "the main context's object";
    EXPECT_EQ((*draft)->subject(), "Re: Lunch");

    op = std::make_shared<VKODraftCreateDataOperation>();
    op->composer_info = std::make_shared<VKOComposerInfo>(info(composer_type::reply, a_));
    op->composer_info->selected_folder = nullptr;
    run(op);
    EXPECT_TRUE(failed_with(*op, draft_error::missing_selected_folder));
}

// The quote of a reply is made before the store transaction, from the text
// and HTML read on the main thread; inside it, a quote made of exactly the
// message's text and HTML is taken as it is, any other is made again.
TEST_F(DraftCreationTest, TheQuoteIsMadeBeforeTheTransaction) {
    auto html_of = [&](const std::shared_ptr<VKOLocalMessage>& draft) {
        return read<std::string>(
            [&](transaction& tx) { return in_transaction(tx, draft)->html().value_or(""); });
    };
    auto op = std::make_shared<VKODraftCreateDataOperation>();
    op->composer_info = std::make_shared<VKOComposerInfo>(info(composer_type::reply, a_));
    op->composer_info->reply_message = on_main(reply_);
    // Reading the source must come first and leave the quote empty; the quote appears in the same
    // shared info only after run, which is how the test sees it.
    op->read_source();
    EXPECT_FALSE(op->composer_info->prepared_quote) << "nothing is quoted on the main thread";
    run(op);
    const auto prepared = op->composer_info->prepared_quote;
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->html, "<p>Hello <img src=\"cid:pic1\"></p>");
    EXPECT_NE(prepared->quote.find("Hello"), std::string::npos);
    auto draft = op->typed_result();
    ASSERT_TRUE(draft && *draft);
    EXPECT_TRUE(html_of(*draft).ends_with(prepared->quote)) << html_of(*draft);

    const struct {
        std::optional<std::string> html;
        bool taken;
    } rows[] = {{prepared->html, true}, {std::string("<p>Stale</p>"), false}};
    for (const auto& r : rows) {
        auto i = info(composer_type::reply, a_);
        i.prepared_quote = std::make_shared<const VKOPreparedQuote>(
            VKOPreparedQuote{prepared->text, r.html, "<blockquote>made ahead</blockquote>"});
        const auto body = html_of(create(i));
        EXPECT_EQ(body.ends_with("<blockquote>made ahead</blockquote>"), r.taken) << body;
        // The marker quote does not contain "Hello", so finding that word proves the quote was
        // made again from the stored message.
        EXPECT_EQ(body.find("Hello") != std::string::npos, !r.taken) << body;
    }
}

}  // namespace
