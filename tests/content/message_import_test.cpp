/*
 * Drives the import of Gmail message JSON into the mail store and checks the rows, files and hook
 * calls it leaves behind. Messages begin as RFC 822 text, become JSON through gmail_message and
 * pass through the fixture's import inside a write transaction; tests that need attachment bytes
 * first push hand-made parts into that JSON. Later write blocks fetch rows again by key instead of
 * carrying objects over. Hooks are set through static functions and outlast a transaction, so a
 * test that installs one clears it again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "content/attachment_utility.h"
#include "content/import_hooks.h"
#include "content/mail_text.h"
#include "google/search_info.h"
#include "platform/entity/sqlite.h"
#include "platform/foundation/file_system.h"
#include "store/message_utility.h"
#include "tests/content/import_fixture.h"
#include "tests/fake_google/fake/util.h"

namespace {

namespace fs = std::filesystem;
using kova_test::gmail_fixture;
using kova_test::gmail_message;
using platform::entity::key;
using platform::entity::transaction;

// Many tests import this text, so its values return in their expectations. The encoded subject
// word reads Café, and 09:30 at +0100 is 08:30 UTC.
const std::string k_plain =
    "From: Ann Lee <ann@example.org>\r\n"
    "To: Bob <bob@example.org>, carol@example.org\r\n"
    "Subject: =?UTF-8?Q?Caf=C3=A9?= plans\r\n"
    "Message-ID: <first@example.org>\r\n"
    "Date: Wed, 31 Jan 2024 09:30:00 +0100\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\n"
    "Hello there.\r\n";

// Pass id without angle brackets and references with them, since only the Message-ID line adds its
// own. In-Reply-To is fixed to k_plain's Message-ID, whatever references holds.
std::string reply_eml(const std::string& id, const std::string& references) {
    return "From: Bob <bob@example.org>\r\nTo: Ann Lee <ann@example.org>\r\n"
           "Subject: Re: plans\r\nMessage-ID: <" +
           id + ">\r\nIn-Reply-To: <first@example.org>\r\nReferences: " + references +
           "\r\nContent-Type: text/plain\r\n\r\nYes.\r\n";
}

class MessageImportTest : public kova_test::ImportTest {
  protected:
    // Looks the account up afresh in the given transaction, so a caller needs only tx. The result
    // is null when the import fails; search is passed only for messages that a search brought in.
    std::shared_ptr<VKOMessage> import(transaction& tx, const nlohmann::json& gm,
                                       const VKOSearchInfo* search = nullptr) {
        auto account = tx.fetch_one<VKOAccount>(key("mail") == "me@example.org");
        return VKOMessageUtility::create_or_update_message(gm, account, search, tx);
    }
    void SetUp() override {
        // The base set-up has to come first, because write works on the store that the base
        // fixtures prepare.
        ImportTest::SetUp();
        write([&](transaction& tx) { make_account(tx, "me@example.org"); });
    }
};

TEST_F(MessageImportTest, NewMessageFieldsHeadersAndThread) {
    gmail_fixture f;
    f.labels = {"INBOX", "UNREAD", "CHAT"};
    write([&](transaction& tx) {
        auto m = import(tx, gmail_message(k_plain, f));
        // Inside a lambda, ASSERT leaves the lambda only. It guards the dereferences below, but
        // code after the write block would still run.
        ASSERT_TRUE(m);
        EXPECT_EQ(m->gmailMessageId(), "18c2f0a1b2c3d4e5");
        // The same id is kept twice: as Gmail's text and as the 64-bit number that text spells in
        // base 16.
        EXPECT_EQ(m->gmailId(), 0x18c2f0a1b2c3d4e5ULL);
        EXPECT_EQ(m->threadId(), 0x18c2f0a1b2c3d4e5ULL);
        EXPECT_EQ(m->historyId(), 4242u);
        EXPECT_EQ(m->messageType(), 1);
        // Gmail escapes the snippet as HTML, so the named and the numeric entity are both turned
        // back into characters.
        EXPECT_EQ(m->snippet(), "Snippet & more \u00e9");
        EXPECT_EQ(m->subject(), "Caf\u00e9 plans");
        EXPECT_EQ(m->from()->mail(), "ann@example.org");
        EXPECT_EQ(m->to().size(), 2u);
        EXPECT_EQ(m->messageId()->messageId(), "first@example.org");
        // Milliseconds dropped, not rounded; the Date header in its zone.
        EXPECT_EQ(m->internal_date(), kova_test::at(0));
        // The header's 08:30 UTC lies 210 minutes before the internal date of 12:00 UTC.
        EXPECT_EQ(m->date(), kova_test::at(0) - std::chrono::minutes(210));
        EXPECT_EQ(m->unread(), 1);
        EXPECT_EQ(m->folders().size(), 2u) << "INBOX and UNREAD; CHAT dropped";
        EXPECT_EQ(m->text(), "Hello there.\r\n");
        EXPECT_EQ(m->html(), "");
        ASSERT_TRUE(m->thread());
        EXPECT_EQ(m->thread()->gmailThreadId(), "18c2f0a1b2c3d4e5");
        // The same message again is found, not stored twice.
        EXPECT_EQ(import(tx, gmail_message(k_plain, f)), m);
        EXPECT_EQ(tx.count<VKOMessage>(), 1);
    });
}

// A Message-ID is one shared row. The message that carries it, a reply that answers it and a reply
// that lists it among its references must all point to the same row.
TEST_F(MessageImportTest, MessageIdsAndReferencesJoinRows) {
    write([&](transaction& tx) {
        auto first = import(tx, gmail_message(k_plain));
        // The replies have Gmail ids of their own but the first message's thread id, which puts
        // all three into one thread.
        gmail_fixture a{"a1", "18c2f0a1b2c3d4e5"}, b{"b1", "18c2f0a1b2c3d4e5"};
        // One reference list is separated by a space, the next by a comma; both have to give the
        // same two rows.
        auto r1 = import(tx, gmail_message(reply_eml("r1@x", "<first@example.org> <zero@x>"), a));
        auto r2 = import(tx, gmail_message(reply_eml("r2@x", "<first@example.org>, <zero@x>"), b));
        ASSERT_TRUE(first && r1 && r2);
        EXPECT_EQ(r1->references().size(), 2u);
        EXPECT_EQ(r1->inReplyTo(), std::vector{first->messageId()});
        for (auto& r : {r1, r2}) {
            auto refs = r->references();
            EXPECT_NE(std::find(refs.begin(), refs.end(), first->messageId()), refs.end());
        }
        EXPECT_EQ(r1->references(), r2->references());
        EXPECT_EQ(first->thread(), r1->thread());
        EXPECT_EQ(first->thread()->messages().size(), 3u);
        EXPECT_EQ(tx.count<VKOMessageId>(), 4);  // first, zero, r1, r2

        // Angle brackets make no difference; letter case does.
        auto first_id = first->messageId();
        gmail_fixture c{"c1", "c1"}, d{"d1", "d1"};
        auto c1 = import(tx, gmail_message(reply_eml("first@example.org", "<x@y>"), c));
        auto d1 = import(tx, gmail_message(reply_eml("FIRST@example.org", "<x@y>"), d));
        // Two messages may carry the same Message-ID: c1 is a message of its own, yet it shares
        // the id row of the first one.
        EXPECT_EQ(c1->messageId(), first_id);
        EXPECT_NE(d1->messageId(), first_id);
    });
}

// A Date header that is missing or unreadable gives way to the internal date, and a message
// without a sender gets a placeholder address, so code that reads either finds a value.
TEST_F(MessageImportTest, DatesAndMissingHeaders) {
    const struct {
        const char* label;
        std::string headers;
        std::optional<platform::entity::date> date;  // none: the internal date
    } cases[] = {
        {"no date", "From: a@x.org\r\n", std::nullopt},
        {"broken date", "From: a@x.org\r\nDate: yesterday-ish\r\n", std::nullopt},
        {"two-digit year", "From: a@x.org\r\nDate: Wed, 31 Jan 24 12:00:00 GMT\r\n",
         kova_test::at(0)},
        {"no headers at all", "X-Nothing: 1\r\n", std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        write([&](transaction& tx) {
            gmail_fixture f;
            // Ids d1 to d4 keep the cases apart; with a repeated id, the later cases would be
            // taken for the message already stored.
            f.id = f.thread_id = "d" + std::to_string(++n);
            auto m = import(tx, gmail_message(c.headers + "\r\nbody\r\n", f));
            // A failed case ends its own lambda only, so the loop still tries the remaining cases.
            ASSERT_TRUE(m) << c.label;
            EXPECT_EQ(m->date(), c.date.value_or(*m->internal_date())) << c.label;
            ASSERT_TRUE(m->from()) << c.label;
        });
    }
    write([&](transaction& tx) {
        // d4 is the fourth case, whose only header is X-Nothing: it has neither From nor Subject.
        auto m = tx.fetch_one<VKOMessage>(key("gmailMessageId") == "d4");
        EXPECT_EQ(m->from()->mail(), "unknown");
        EXPECT_EQ(m->from()->fullName(), "Unknown");
        // A missing subject stays unset, which differs from a subject that is present but empty.
        EXPECT_FALSE(m->subject());
    });
}

// Each entry of parts is a whole MIME part: headers, blank line, body. The boundary is fixed, so a
// part must not hold a line that begins with --BB, and one result cannot be nested in another.
std::string multipart(const std::string& type, const std::vector<std::string>& parts) {
    std::string out =
        "From: a@x.org\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
        "Content-Type: " +
        type + "; boundary=\"BB\"\r\n\r\n";
    for (auto& p : parts) out += "--BB\r\n" + p + "\r\n";
    return out + "--BB--\r\n";
}

// There is no line break at the end: the one multipart adds belongs to the boundary, so the body
// reads exactly "plain".
const std::string k_text_part = "Content-Type: text/plain; charset=utf-8\r\n\r\nplain";
const std::string k_html_part = "Content-Type: text/html; charset=utf-8\r\n\r\n<p>rich</p>";

// Plain text parts are decoded to UTF-8 and joined in their order, HTML is kept apart from them,
// and files add to the counters without touching either body.
TEST_F(MessageImportTest, BodiesAndAttachmentCounters) {
    // The literal is split before the e because a hex escape takes every hex digit that follows,
    // and e is one.
    const std::string latin1_part =
        "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
        "Gr\xfc\xdf"
        "e";
    // The byte 0xEF followed by a plain v is not valid UTF-8, so the declared charset cannot hold.
    // Read as windows-1252, 0xEF is ï and 0x80 is the euro sign.
    const std::string wrong_charset_part =
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
        "na\xefve \x80";
    // An inline picture with a Content-ID, which the related case expects to be counted as its one
    // internal attachment.
    const std::string image_part =
        "Content-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Disposition: inline\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=";
    // Makes RFC 822 text for multipart, unlike the function of the same name further down, which
    // makes Gmail's JSON for a part.
    auto file_part = [](const std::string& name, const std::string& type) {
        return "Content-Type: " + type + "\r\nContent-Disposition: attachment; filename=\"" + name +
               "\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK";
    };
    const struct {
        const char* label;
        std::string eml;
        std::string text, html;
        // count is the total, so it has to equal external plus internal: the last case has 3 = 2 +
        // 1.
        int count, external, internal;
    } cases[] = {
        {"alternative", multipart("multipart/alternative", {k_text_part, k_html_part}), "plain",
         "<p>rich</p>", 0, 0, 0},
        {"html only", "From: a@x.org\r\nContent-Type: text/html\r\n\r\n<b>hi</b>", "", "<b>hi</b>",
         0, 0, 0},
        {"two text parts around a file",
         multipart("multipart/mixed", {k_text_part, file_part("a.pdf", "application/pdf"),
                                       "Content-Type: text/plain\r\n\r\n after"}),
         "plain after", "", 1, 1, 0},
        {"latin-1 part", multipart("multipart/mixed", {latin1_part}), "Gr\u00fc\u00dfe", "", 0, 0,
         0},
        {"declared utf-8, really windows-1252", multipart("multipart/mixed", {wrong_charset_part}),
         "na\u00efve \u20ac", "", 0, 0, 0},
        {"inline image and two files",
         multipart("multipart/related",
                   {k_html_part, image_part, file_part("a.pdf", "application/pdf"),
                    file_part("b.zip", "application/zip")}),
         "", "<p>rich</p>", 3, 2, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        write([&](transaction& tx) {
            gmail_fixture f;
            f.id = f.thread_id = "b" + std::to_string(++n);
            // gm is not const, and flatten_parts returns pointers into it. Casting their const
            // away is therefore legal, and the change reaches the import.
            auto gm = gmail_message(c.eml, f);
            // Gmail gives an inline picture an attachment id too.
            for (auto* part : VKOMessageUtility::flatten_parts(gm["payload"]))
                if (part->value("mimeType", "") == "image/png")
                    const_cast<nlohmann::json*>(part)->at("body")["attachmentId"] = "img-1";
            auto m = import(tx, gm);
            ASSERT_TRUE(m) << c.label;
            EXPECT_EQ(m->text(), c.text) << c.label;
            EXPECT_EQ(m->html(), c.html) << c.label;
            EXPECT_EQ(m->attachmentCount(), c.count) << c.label;
            EXPECT_EQ(m->attachmentExternalCount(), c.external) << c.label;
            EXPECT_EQ(m->attachmentInternalCount(), c.internal) << c.label;
            // The counters are also held against the rows themselves, since the two could drift
            // apart.
            EXPECT_EQ(m->attachments().size(), static_cast<std::size_t>(c.count)) << c.label;
        });
    }
}

// Gmail's part for a file with its data inline, as the attachment id and the
// data come in one answer.
nlohmann::json file_part(const std::string& filename, const std::string& disposition,
                         const std::string& bytes, const std::string& id) {
    // nlohmann::json reads a braced list as an object when every element is a pair that begins
    // with a string, and as an array otherwise. That makes headers an array of two name and value
    // objects. The size is that of the raw bytes, not of their base64url form.
    return {{"mimeType", "application/pdf"},
            {"filename", filename},
            {"headers",
             {{{"name", "Content-Type"}, {"value", "application/pdf"}},
              {{"name", "Content-Disposition"}, {"value", disposition}}}},
            {"body",
             {{"attachmentId", id},
              {"size", bytes.size()},
              {"data", fake_google::base64url_encode(bytes)}}}};
}

// The parts bring their data along, so the import itself writes the files and marks them as
// downloaded. File names come from the message and may be repeated, missing, encoded or shaped
// like a path.
TEST_F(MessageImportTest, SameNamedFilesKeptApartAndEncodedNamesRead) {
    write([&](transaction& tx) {
        auto gm = gmail_message(multipart("multipart/mixed", {k_text_part}));
        // This has to be a reference: parts pushed into a copy would not reach the import.
        auto& parts = gm["payload"]["parts"];
        parts.push_back(file_part("report.pdf", "attachment", "first file", "att-1"));
        parts.push_back(file_part("report.pdf", "attachment", "second file", "att-2"));
        // Gmail left the name out; the header's RFC 2231 form still names it.
        parts.push_back(file_part("",
                                  "attachment; filename*0*=UTF-8''r%C3%A9sum%C3%A9;"
                                  " filename*1=\"_2024.pdf\"",
                                  "third", "att-3"));
        // Only the last component of such a name is kept, as passwd, so that the file stays below
        // the files folder.
        parts.push_back(file_part("../../etc/passwd", "attachment", "fourth", "att-4"));
        // Encoded words that split a character between them.
        parts.push_back(
            file_part("", "attachment; filename=\"=?utf-8?b?ww==?= =?utf-8?b?nGJlcg==?=.pdf\"",
                      "fifth", "att-5"));
        auto m = import(tx, gm);
        ASSERT_TRUE(m);
        auto rows = m->attachments();
        // The checks by index below need all five rows, in the order of the parts.
        ASSERT_EQ(rows.size(), 5u);
        // Keyed by attachment id because two files share the name report.pdf. If the second
        // overwrote the first on disk, att-1 would read "second file".
        std::map<std::string, std::string> contents;
        for (auto& a : rows) {
            EXPECT_EQ(a->downloaded(), 1) << *a->name();
            auto file = VKOPathUtility::attachment_file_path(*a);
            EXPECT_TRUE(file.string().starts_with(files_.string())) << file;
            contents[a->gmailAttachmentId().value_or("")] = platform::read_file(file);
        }
        EXPECT_EQ(contents["att-1"], "first file");
        EXPECT_EQ(contents["att-2"], "second file");
        // The two numbered pieces are joined into one name. Only the piece whose number is
        // followed by a star is percent-decoded.
        EXPECT_EQ(rows[2]->name(), "r\u00e9sum\u00e9_2024.pdf");
        EXPECT_EQ(rows[3]->name(), "passwd");
        // The first encoded word ends in the middle of the two-byte Ü, so the words must be joined
        // as bytes before they are read as UTF-8.
        EXPECT_EQ(rows[4]->name(), "\u00dcber.pdf");
        EXPECT_EQ(rows[0]->is_pdf(), 1);
    });
}

// Each label can set a flag and place the message in a folder. A label that has no folder is
// passed over instead of creating one, so the four labels of the SPAM case give three folders.
TEST_F(MessageImportTest, LabelsBecomeFoldersAndFlags) {
    const struct {
        std::vector<std::string> labels;
        int unread, starred, spam, trash, sent;
        std::size_t folders;
    } cases[] = {
        {{"INBOX", "UNREAD", "CHAT"}, 1, 0, 0, 0, 0, 2},
        {{"STARRED"}, 0, 1, 0, 0, 0, 1},
        {{"Starred"}, 0, 1, 0, 0, 0, 0},  // the flag in any case, the folder only exact
        {{"SPAM", "TRASH", "SENT", "NO_SUCH_LABEL"}, 0, 0, 1, 1, 1, 3},
        {{}, 0, 0, 0, 0, 0, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        write([&](transaction& tx) {
            gmail_fixture f;
            // The ids run from l1 to l5; the block after the loop relies on l2 being the message
            // with STARRED alone.
            f.id = f.thread_id = "l" + std::to_string(++n);
            f.labels = c.labels;
            auto m = import(tx, gmail_message(k_plain, f));
            ASSERT_TRUE(m);
            EXPECT_EQ(m->unread(), c.unread) << n;
            EXPECT_EQ(m->starred(), c.starred) << n;
            EXPECT_EQ(m->flagged(), c.starred) << n;
            EXPECT_EQ(m->spam(), c.spam) << n;
            EXPECT_EQ(m->trash(), c.trash) << n;
            EXPECT_EQ(m->sent(), c.sent) << n;
            EXPECT_EQ(m->folders().size(), c.folders) << n;
        });
    }
    write([&](transaction& tx) {
        // The same label set leaves disagreeing flags alone; another replaces them.
        auto m = tx.fetch_one<VKOMessage>(key("gmailMessageId") == "l2");
        // This now contradicts the stored labels, which lack UNREAD, and so shows whether the
        // flags are worked out again.
        m->set_unread(1);
        gmail_fixture f{"l2", "l2", {"STARRED"}};
        // False says that the label set is unchanged. The flags are then left as they are, and the
        // unread mark set above survives.
        EXPECT_FALSE(VKOMessageUtility::apply_label_ids(*m, gmail_message(k_plain, f)));
        EXPECT_EQ(m->unread(), 1);
        f.labels = {"INBOX"};
        import(tx, gmail_message(k_plain, f));
        // INBOX replaces STARRED, so the flags are derived anew and the unread mark set by hand
        // goes as well.
        EXPECT_EQ(m->unread(), 0);
        EXPECT_EQ(m->starred(), 0);
        // The thread's folders follow its message: STARRED drops out and INBOX alone is left.
        EXPECT_EQ(m->thread()->folders().size(), 1u);
    });
}

// An exception from a hook must not pass through the import. It returns null and takes back its
// own rows, while the surrounding transaction stays usable and keeps what it held before.
TEST_F(MessageImportTest, AFailingImportLeavesNothingAndTheNextOneStoresIt) {
    gmail_fixture f;
    f.labels = {"INBOX", "STARRED"};
    auto gm = gmail_message(multipart("multipart/mixed", {k_text_part}));
    // gm was made from the default fixture, so the labels have to be put into the JSON by hand.
    gm["labelIds"] = f.labels;
    gm["payload"]["parts"].push_back(file_part("a.pdf", "attachment", "data", "att-1"));
    write([&](transaction& tx) {
        // This message goes in first, in the same transaction, so the counts below show that only
        // the failed import was undone.
        auto other = import(tx, gmail_message(reply_eml("keep@x", "<first@example.org>"),
                                              gmail_fixture{"k1", "k1"}));
        ASSERT_TRUE(other);
        VKOImportHooks::set_contact_ranker([](VKOMessage&, contact_rank, transaction&) {
            throw std::runtime_error("contacts unavailable");
        });
        EXPECT_FALSE(import(tx, gm));
        // Cleared before the second write block, whose import of the same message has to succeed.
        VKOImportHooks::set_contact_ranker({});
        EXPECT_EQ(tx.count<VKOMessage>(), 1);
        EXPECT_EQ(tx.count<VKOThread>(), 1);
        EXPECT_EQ(tx.count<VKOAttachment>(), 0);
        EXPECT_EQ(tx.count<VKOMessageId>(), 2);  // keep@x and first@example.org of the other
        EXPECT_EQ(tx.count<VKOAddress>(), 2);
        EXPECT_TRUE(other->thread());
    });
    // The same JSON goes in again. A row left over from the failed try would be found by its id
    // and taken for a known message.
    write([&](transaction& tx) {
        auto m = import(tx, gm);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->attachmentCount(), 1);
        EXPECT_EQ(m->starred(), 1);
    });
}

// A database rollback does not reach the disk, so the import has to remove the files it wrote when
// a later step fails.
TEST_F(MessageImportTest, AnImportThatFailsAfterItsFilesWereWrittenRemovesThem) {
    auto gm = gmail_message(multipart("multipart/mixed", {k_text_part}));
    gm["payload"]["parts"].push_back(file_part("a.pdf", "attachment", "data", "att-1"));
    VKOSearchInfo search;
    search.search_index = 3;
    // The suggestion is what makes the import write its rows out while it is still running, so
    // that the refused insert fails inside the import and not at the end of the transaction.
    search.suggestion = true;
    write([&](transaction& tx) {
        // The store refuses the attachment row when the import writes its
        // rows out for the suggestion look-up: after the file is on disk.
        tx.db().exec(
            "CREATE TEMP TRIGGER refuse_attachments BEFORE INSERT ON VKOAttachment "
            "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        EXPECT_FALSE(import(tx, gm, &search));
        // A TEMP trigger lasts as long as its connection, so if it stayed it could refuse the
        // attachment of the second import too.
        tx.db().exec("DROP TRIGGER refuse_attachments");
        EXPECT_EQ(tx.count<VKOMessage>(), 0);
        EXPECT_EQ(tx.count<VKOAttachment>(), 0);
    });
    // Only regular files count as leftovers; empty folders may remain.
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(files_))
        if (entry.is_regular_file()) left.push_back(entry.path().string());
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(left.empty()) << left.front();
    // The next import stores the message and its file.
    write([&](transaction& tx) {
        auto m = import(tx, gm, &search);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->attachments().size(), 1u);
        EXPECT_EQ(platform::read_file(VKOPathUtility::attachment_file_path(*m->attachments()[0])),
                  "data");
    });
}

// Deleting a message also removes what nothing else uses any more: its addresses, its message id,
// its thread and its folder on disk. Rows that another message still needs have to stay.
TEST_F(MessageImportTest, DeletingCleansOrphanRowsAndFiles) {
    fs::path folder;
    write([&](transaction& tx) {
        auto gm = gmail_message(multipart("multipart/mixed", {k_text_part}));
        gm["payload"]["parts"].push_back(file_part("a.pdf", "attachment", "data", "att-1"));
        auto first = import(tx, gm);
        auto reply = import(
            tx, gmail_message(reply_eml("r@x", "<first@example.org>"), gmail_fixture{"r1", "r1"}));
        // Asked for while the message still exists, since the path is worked out from it. The
        // variable lives outside the block because the folder is checked after the write has
        // ended.
        folder = VKOPathUtility::message_folder(*first, false);
        EXPECT_TRUE(fs::exists(folder));
        VKOMessageUtility::delete_message(first, tx);
        // first@example.org stays: the reply still names it.
        EXPECT_TRUE(VKOMessageUtility::find_message_id("first@example.org", tx));
        EXPECT_EQ(tx.count<VKOAddress>(key("mail") == "a@x.org"), 0);
        VKOMessageUtility::delete_message(reply, tx);
        EXPECT_FALSE(VKOMessageUtility::find_message_id("r@x", tx));
        EXPECT_EQ(tx.count<VKOAddress>(), 0);
        // The messages were in two threads, the default one and r1, and each thread goes with its
        // last message.
        EXPECT_EQ(tx.count<VKOThread>(), 0);
    });
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(MessageImportTest, NewMailNotificationAndSearches) {
    std::vector<std::string> notified;
    // The hook keeps a reference to the local vector, so it must be cleared before this test
    // returns.
    VKOImportHooks::set_new_message_notifier(
        [&](const VKONewMessageInfo& info) { notified.push_back(info.subject); });
    write([&](transaction& tx) {
        auto account = tx.fetch_one<VKOAccount>();
        // The inbox's newest known date is the limit that a message has to pass to be announced.
        folder(account, folder_type::inbox)->set_max_message_date(kova_test::at(0));
        // With its milliseconds dropped, 400.999 becomes the limit itself and is not newer. The
        // next message is one full second later and passes; the third is later still but already
        // read.
        gmail_fixture same{"n1", "n1", {"INBOX", "UNREAD"}, 1'706'702'400'999};
        gmail_fixture later{"n2", "n2", {"INBOX", "UNREAD"}, 1'706'702'401'000};
        gmail_fixture read{"n3", "n3", {"INBOX"}, 1'706'702'409'000};
        import(tx, gmail_message(k_plain, same));
        import(tx, gmail_message(k_plain, later));
        import(tx, gmail_message(k_plain, read));
        import(tx, gmail_message(k_plain, later));  // known: no second notice
    });
    VKOImportHooks::set_new_message_notifier({});
    EXPECT_EQ(notified, std::vector<std::string>{"Caf\u00e9 plans"});

    write([&](transaction& tx) {
        VKOSearchInfo search;
        search.search_index = 7;
        search.suggestion = true;
        // n1 is in the store already, so the search gives its thread the index but does not mark
        // it as found online. The new message s1 gets that mark.
        auto known =
            import(tx, gmail_message(k_plain, gmail_fixture{"n1", "n1", {"INBOX"}}), &search);
        EXPECT_EQ(known->thread()->search_index(), 7);
        EXPECT_EQ(known->thread()->search_online(), 0);
        auto found = import(tx, gmail_message(k_plain, gmail_fixture{"s1", "s1"}), &search);
        EXPECT_EQ(found->thread()->search_online(), 1);
        import(tx, gmail_message(reply_eml("s2@x", "<a@b>"), gmail_fixture{"s2", "s1"}), &search);
        // Three imports ran with this search, but s2 lies in the thread of s1, which leaves two
        // threads.
        EXPECT_EQ(tx.count<VKOSearchSuggestion>(), 2) << "one per thread";
        // n1, n2, n3, s1 and s2. Four of them share k_plain's Message-ID, so it is the Gmail id
        // that tells messages apart.
        EXPECT_EQ(tx.count<VKOMessage>(), 5);
    });
}

// A locally deleted draft can still hold the Gmail id of an arriving message. It must not be taken
// for the known message and updated; it is removed, and an ordinary message is stored in its
// place.
TEST_F(MessageImportTest, ADeletedDraftGivesWayToGmailsCopy) {
    write([&](transaction& tx) {
        auto account = tx.fetch_one<VKOAccount>();
        auto draft =
            add_message<VKOLocalMessage>(tx, account, "dt", kova_test::at(0), {folder_type::draft});
        // The same id as the import below, so a look-up by Gmail id would come upon this draft.
        draft->set_gmailMessageId("dm");
        draft->set_local_deleted_draft(1);
        auto m = import(tx, gmail_message(k_plain, gmail_fixture{"dm", "dt", {"INBOX"}}));
        ASSERT_TRUE(m);
        EXPECT_NE(m, std::static_pointer_cast<VKOMessage>(draft));
        EXPECT_TRUE(draft->is_deleted());
        EXPECT_FALSE(dynamic_cast<VKOLocalMessage*>(m.get()));
        EXPECT_EQ(tx.count<VKOMessage>(), 1);
    });
}

// Gmail may file a draft in a thread other than the one it was written in;
// the local thread takes Gmail's id only when nothing else in it is filed
// under another Gmail thread.
TEST_F(MessageImportTest, AFilledDraftRenamesOnlyAThreadOfItsOwn) {
    // One way a draft is written and filed. With written_in empty, the draft is alone in a thread
    // without a Gmail id, which may then take the one from Gmail.
    struct row {
        const char* name;
        std::optional<std::string> written_in;  // the Gmail thread of the replied message
        std::string filed_in;                   // the thread Gmail answers with
        std::string thread_after;
    };
    const row rows[] = {
        {"new message", std::nullopt, "f1e2", "f1e2"},
        {"reply kept in its thread", "a0b1", "a0b1", "a0b1"},
        {"reply filed in a new thread", "a0b2", "f1e3", "a0b2"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        write([&](transaction& tx) {
            auto account = tx.fetch_one<VKOAccount>();
            std::shared_ptr<VKOMessage> original;
            if (r.written_in)
                original =
                    add_message(tx, account, r.written_in, kova_test::at(0), {folder_type::inbox});
            auto draft = add_message<VKOLocalMessage>(tx, account, r.written_in, kova_test::at(1),
                                                      {folder_type::draft});
            // Taken before the fill, so that the checks look at the thread the draft was written
            // in.
            auto thread = draft->thread();
            ASSERT_TRUE(thread);
            VKOMessageUtility::fill_message(
                *draft,
                gmail_message(k_plain, gmail_fixture{"d" + r.filed_in, r.filed_in, {"DRAFT"}}), tx);
            // The draft records where Gmail filed it even if its thread keeps another id: in the
            // last row the draft has f1e3 and the thread stays a0b2.
            EXPECT_EQ(draft->gmailThreadId(), r.filed_in);
            EXPECT_EQ(thread->gmailThreadId(), r.thread_after);
            if (original) {
                // The replied message must not be pulled out of its thread by the draft's new id.
                EXPECT_EQ(original->thread(), thread);
            }
        });
    }
}

// Mutated copies of the fixtures: whatever arrives, import neither crashes
// nor stores a row that breaks the invariants.
TEST_F(MessageImportTest, MutatedMessagesNeverBreakTheStore) {
    std::vector<nlohmann::json> seeds = {
        gmail_message(k_plain),
        gmail_message(multipart("multipart/mixed", {k_text_part, k_html_part})),
    };
    // Gives the second seed an attachment with data, so that the mutations also reach the file
    // names, the contents and the counters.
    seeds[1]["payload"]["parts"].push_back(file_part("x.pdf", "inline", "%PDF", "att-9"));
    // The seed is fixed and the standard defines the numbers mt19937 yields, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    auto mutate_string = [&](std::string s) {
        switch (rng() % 5) {
            case 0:
                return std::string();
            case 1:
                return s.substr(0, s.size() / 2);
            case 2: {
                // The new byte may well be invalid in UTF-8, which the text checks at the end
                // depend on to be worth anything.
                if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng() % 256);
                return s;
            }
            case 3:
                // An encoded word with an unknown charset, followed by two bytes that cannot occur
                // in UTF-8.
                return s + "=?x-unknown?B?////?=\xff\xfe";
            default:
                // One time in three this is a run of 70,000 opening brackets with no closing one,
                // otherwise just three.
                return std::string(rng() % 3 == 0 ? 70'000 : 3, '<');
        }
    };
    // A std::function, since the lambda has to call itself by name.
    std::function<void(nlohmann::json&)> mutate = [&](nlohmann::json& j) {
        // A string that is not picked here falls through to the last branch. One string in four is
        // mutated, and one in eight of the rest, 3 in 32 overall, becomes "junk".
        if (j.is_string() && rng() % 4 == 0) {
            j = mutate_string(j.get<std::string>());
        } else if (j.is_object() || j.is_array()) {
            // Children change first; then one container in sixteen is replaced whole by 42 or
            // null. This can hit the root too, so a mutated message need not be an object any
            // more.
            for (auto& child : j) mutate(child);
            if (rng() % 16 == 0) j = rng() % 2 ? nlohmann::json(42) : nlohmann::json();
        } else if (rng() % 8 == 0) {
            j = "junk";
        }
    };
    // A part tree deeper than any real message.
    nlohmann::json deep = seeds[0];
    nlohmann::json* cursor = &deep["payload"];
    for (int i = 0; i < 5000; ++i) {
        (*cursor)["parts"] = nlohmann::json::array({seeds[0]["payload"]});
        // The pointer stays valid, because later rounds change only what lies below it.
        cursor = &(*cursor)["parts"][0];
    }
    // Moved, not copied: a copy of the tree recurses once a level.
    std::vector<nlohmann::json> inputs;
    // When the vector grows it moves its elements as well, since the move constructor of json
    // cannot throw.
    inputs.push_back(std::move(deep));
    // A null, an empty array, and an object whose id and payload have the wrong types.
    inputs.emplace_back();
    inputs.push_back(nlohmann::json::array());
    inputs.push_back(nlohmann::json{{"id", 5}, {"payload", "x"}});
    for (int i = 0; i < 300; ++i) {
        auto j = seeds[i % seeds.size()];
        mutate(j);
        // A fresh id keeps a mutated message from being found as an earlier one. The check is
        // needed because setting a key on a number or an array throws.
        if (j.is_object()) j["id"] = "f" + std::to_string(i);
        inputs.push_back(std::move(j));
    }
    write([&](transaction& tx) {
        // All inputs share one transaction, so a refused message must also leave the store fit for
        // the next.
        for (auto& j : inputs) {
            auto m = import(tx, j);
            // Refusing a message is a valid outcome; the rules below bind only what was stored.
            if (!m) continue;
            EXPECT_EQ(m->attachmentCount(),
                      m->attachmentExternalCount() + m->attachmentInternalCount());
            EXPECT_EQ(static_cast<std::size_t>(m->attachmentCount()), m->attachments().size());
            for (auto text : {m->text(), m->html(), m->subject(), m->snippet()})
                if (text) {
                    // Stored text has to be UTF-8 already, so converting it once more must change
                    // nothing.
                    EXPECT_EQ(mail_text::to_utf8(*text), *text);
                }
            // The placeholder sender and the internal date step in when the headers are lost, so
            // neither value may be missing.
            EXPECT_TRUE(m->from());
            EXPECT_TRUE(m->date());
        }
    });
}

}  // namespace
