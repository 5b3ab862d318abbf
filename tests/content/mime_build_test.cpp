#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "Core/config/config.h"
#include "Core/error/errors.h"
#include "content/mime_utility.h"
#include "content/raw_message_utility.h"
#include "platform/foundation/file_system.h"
#include "platform/google/oauth_pkce.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/shadow/message_shadow.h"
#include "tests/support/header_field.h"
#include "tests/support/mail_fixture.h"

namespace {

using kova_test::transaction;
using platform::mime::object_ptr;

// The built message parsed back, with its parts flattened for checks.
struct parsed {
    object_ptr<GMimeMessage> message;
    std::string structure;  // "mixed(alternative(plain,related(html,png)),pdf)"
    std::vector<GMimePart*> leaves;

    std::string header(const char* name) const {
        const char* value = g_mime_object_get_header(GMIME_OBJECT(message.get()), name);
        return value ? value : "";
    }
    GMimePart* leaf(const std::string& type) const {
        for (auto part : leaves) {
            gchar* t = g_mime_content_type_get_mime_type(
                g_mime_object_get_content_type(GMIME_OBJECT(part)));
            bool match = type == t;
            g_free(t);
            if (match) return part;
        }
        return nullptr;
    }
};

void describe(GMimeObject* object, parsed& out) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    std::string sub = g_mime_content_type_get_media_subtype(type);
    if (GMIME_IS_MULTIPART(object)) {
        out.structure += sub + "(";
        int n = g_mime_multipart_get_count(GMIME_MULTIPART(object));
        for (int i = 0; i < n; ++i) {
            if (i) out.structure += ",";
            describe(g_mime_multipart_get_part(GMIME_MULTIPART(object), i), out);
        }
        out.structure += ")";
    } else {
        out.structure += sub;
        out.leaves.push_back(GMIME_PART(object));
    }
}

parsed parse(const std::string& bytes) {
    platform::mime::ensure_initialized();
    object_ptr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    object_ptr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    parsed out;
    out.message.reset(g_mime_parser_construct_message(parser.get(), nullptr));
    if (out.message) describe(g_mime_message_get_mime_part(out.message.get()), out);
    return out;
}

class MimeBuildTest : public kova_test::MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        files_ = kova_test::fresh_folder("mime_files_" + std::to_string(count_));
        VKOConfig::shared().app_file_path = files_;
    }
    void TearDown() override {
        VKOConfig::shared().app_file_path.reset();
        MailStoreTest::TearDown();
    }

    static std::shared_ptr<VKOAddress> address(transaction& tx, const std::string& mail,
                                               const std::string& name) {
        auto row = tx.insert<VKOAddress>();
        row->set_mail(mail);
        row->set_fullName(name);
        return row;
    }

    // A file-backed attachment row of the draft.
    static std::shared_ptr<VKOAttachment> attach(transaction& tx,
                                                 const std::shared_ptr<VKOLocalMessage>& draft,
                                                 const std::string& name, int external,
                                                 const std::string& content_id,
                                                 const std::string& data) {
        auto row = tx.insert<VKOLocalAttachment>();
        row->set_message(draft);
        row->set_name(name);
        row->set_external(static_cast<std::int16_t>(external));
        if (!content_id.empty()) row->set_contentId(content_id);
        platform::write_file_atomically(VKOPathUtility::attachment_file_path(*row), data);
        return row;
    }

    std::shared_ptr<VKOLocalMessage> draft(transaction& tx) {
        auto account = make_account(tx, "me@example.com");
        account->set_name("Zo\xC3\xAB Example");
        auto d = add_message<VKOLocalMessage>(tx, account, std::string("thread-1"), kova_test::at(),
                                              {folder_type::draft});
        d->set_sender(account);
        return d;
    }

    std::filesystem::path files_;
};

TEST_F(MimeBuildTest, StructureLinksAndHeadersRoundTrip) {
    std::string bytes, file_path;
    write([&](transaction& tx) {
        auto d = draft(tx);
        d->set_subject("Caf\xC3\xA9 \xE2\x98\x95 plans\r\nBcc: victim@example.org");
        d->add_to(address(tx, "bob@example.org", "Bob \"B\" Builder"));
        d->add_cc(address(tx, "cc@example.org\r\nX-Evil: 1", "\xC3\x89lodie"));
        auto id = tx.insert<VKOMessageId>();
        id->set_messageId("<abc@example.com>");
        d->set_messageId(id);
        auto pic = attach(tx, d, "pic.png", 0, "c1", "\x89PNG");
        file_path = VKOPathUtility::attachment_file_path(*pic).string();
        attach(tx, d, "run.EXE", 0, "c2", "MZ");
        attach(tx, d, "R\xC3\xA9sum\xC3\xA9 final.pdf", 1, "", "%PDF");
        attach(tx, d, "orphan.png", 0, "", "x");  // inline without a content id
        d->set_html(
            "<p>Hi</p><img src=\"TYPO_ASSET_KEY/pic.png\"><img src=\"" + file_path +
            "\"><img src=\"TYPO_ASSET_KEY/run.EXE\"><img src=\"https://example.org/r.png\">");
        bytes = VKOMimeUtility::build_mime(*d, 1);
    });
    auto out = parse(bytes);
    ASSERT_TRUE(out.message);
    EXPECT_EQ(out.structure, "mixed(alternative(plain,related(html,png)),pdf)");
    EXPECT_STREQ(g_mime_message_get_subject(out.message.get()),
                 "Caf\xC3\xA9 \xE2\x98\x95 plans  Bcc: victim@example.org");
    EXPECT_EQ(out.header("Bcc"), "");
    EXPECT_EQ(out.header("X-Evil"), "");
    EXPECT_EQ(out.header("Message-ID"), "<abc@example.com>");
    EXPECT_EQ(out.header("In-Reply-To"), "");

    InternetAddressList* from = g_mime_message_get_from(out.message.get());
    ASSERT_EQ(internet_address_list_length(from), 1);
    EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(from, 0)),
                 "Zo\xC3\xAB Example");
    InternetAddressList* to = g_mime_message_get_to(out.message.get());
    EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(to, 0)),
                 "Bob \"B\" Builder");
    InternetAddressList* cc = g_mime_message_get_cc(out.message.get());
    ASSERT_EQ(internet_address_list_length(cc), 1);
    EXPECT_EQ(std::string(internet_address_mailbox_get_addr(
                              INTERNET_ADDRESS_MAILBOX(internet_address_list_get_address(cc, 0))))
                  .rfind("cc@example.org", 0),
              0u);

    std::string html = platform::mime::part_text(out.leaf("text/html"));
    EXPECT_NE(html.find("src=\"cid:c1\""), std::string::npos) << html;
    EXPECT_EQ(html.find("TYPO_ASSET_KEY"), std::string::npos) << html;  // refused image removed
    EXPECT_EQ(html.find(file_path), std::string::npos) << html;  // second copy: no local path
    EXPECT_NE(html.find("https://example.org/r.png"), std::string::npos);
    EXPECT_EQ(platform::mime::part_text(out.leaf("text/plain")), "Hi");

    GMimePart* png = out.leaf("image/png");
    EXPECT_STREQ(g_mime_object_get_content_id(GMIME_OBJECT(png)), "c1");
    EXPECT_STREQ(g_mime_part_get_filename(out.leaf("application/pdf")),
                 "R\xC3\xA9sum\xC3\xA9 final.pdf");
    EXPECT_EQ(platform::mime::part_bytes(out.leaf("application/pdf")), "%PDF");
}

TEST_F(MimeBuildTest, WithoutAttachmentsAndWithoutHtml) {
    std::string no_attachments, text_only, reply_lines;
    write([&](transaction& tx) {
        auto d = draft(tx);
        attach(tx, d, "pic.png", 0, "c1", "\x89PNG");
        attach(tx, d, "a.pdf", 1, "", "%PDF");
        d->set_html("<div>Body <b>text</b></div><img src=\"TYPO_ASSET_KEY/pic.png\">");
        no_attachments = VKOMimeUtility::build_mime(*d, 0);
        d->set_html(std::nullopt);
        d->set_text("Plain words");
        text_only = VKOMimeUtility::build_mime(*d, 0);
        d->set_text(std::nullopt);
        d->set_html(
            "<div>Thanks,<br>see you</div><div><br></div><div>Bob wrote:<blockquote>"
            "<div>Line A</div><div>Line B</div></blockquote></div>");
        reply_lines = VKOMimeUtility::build_mime(*d, 0);
    });
    auto a = parse(no_attachments);
    EXPECT_EQ(a.structure, "alternative(plain,html)");
    EXPECT_EQ(platform::mime::part_text(a.leaf("text/plain")), "Body text");
    EXPECT_EQ(platform::mime::part_text(a.leaf("text/html")).find("pic.png"), std::string::npos);
    auto b = parse(text_only);
    EXPECT_EQ(b.structure, "plain");
    // The text made from the HTML keeps its lines: the reply, then the quote.
    auto lines = parse(reply_lines);
    auto text = platform::mime::part_text(lines.leaf("text/plain"));
    std::erase(text, '\r');
    EXPECT_EQ(text, "Thanks,\nsee you\n\nBob wrote:\n\nLine A\nLine B");
    // A generated id takes the sender's domain.
    EXPECT_NE(b.header("Message-ID").find("@example.com>"), std::string::npos);
}

// A reply's References run oldest first with the message replied to last,
// whatever order the store came to hold the ids in.
TEST_F(MimeBuildTest, ReferencesRunOldestFirstWithTheMessageRepliedToLast) {
    std::string bytes;
    write([&](transaction& tx) {
        auto d = draft(tx);
        auto id = [&](const char* text) {
            auto row = tx.insert<VKOMessageId>();
            row->set_messageId(text);
            return row;
        };
        // Made newest first, as a sync that starts with the newest message
        // makes them; the oldest id names a message this account never got.
        auto third = id("kickoff-3@example.org"), second = id("kickoff-2@example.com"),
             first = id("kickoff-1@example.org"), unseen = id("lost-0@example.net");
        int hour = 0;
        for (const auto& row : {first, second, third}) {
            auto m = add_message<VKOMessage>(tx, d->sender(), std::string("thread-k"),
                                             kova_test::at(++hour), {folder_type::inbox});
            m->set_messageId(row);
        }
        for (const auto& row : {third, second, first, unseen}) d->add_references(row);
        d->add_inReplyTo(third);
        bytes = VKOMimeUtility::build_mime(*d, 0);
    });
    EXPECT_EQ(kova_test::header_field(bytes, "References"),
              "<lost-0@example.net> <kickoff-1@example.org> <kickoff-2@example.com> "
              "<kickoff-3@example.org>");
}

// One Content-ID names one part: the draft's copy of its signature picture
// stands for the signature's own, and a second part of the draft under an
// id already taken (a forwarded message may hold two) goes as an ordinary
// attachment, not lost.
TEST_F(MimeBuildTest, EachContentIdNamesOnePart) {
    std::string bytes;
    write([&](transaction& tx) {
        auto d = draft(tx);
        auto signature = tx.insert<VKOSignature>();
        signature->set_account(d->sender());
        auto logo = tx.insert<VKOSignatureAttachment>();
        logo->set_signature(signature);
        logo->set_is_signature(1);
        logo->set_name("logo.png");
        logo->set_external(0);
        logo->set_contentId("logo");
        const auto logo_file = VKOPathUtility::attachment_file_path(*logo);
        std::filesystem::create_directories(logo_file.parent_path());
        platform::write_file_atomically(logo_file, "\x89PNG logo");
        d->set_signature(signature);
        attach(tx, d, "logo.png", 0, "logo", "\x89PNG logo");
        attach(tx, d, "chart.png", 0, "chart", "\x89PNG first");
        attach(tx, d, "chart.png", 0, "chart", "\x89PNG second");
        d->set_html("<p>Hi</p><img src=\"cid:logo\"><img src=\"cid:chart\">");
        bytes = VKOMimeUtility::build_mime(*d, 1);
    });
    auto out = parse(bytes);
    ASSERT_TRUE(out.message);
    std::map<std::string, int> parts_of_id;
    std::vector<std::string> attached;
    for (auto* part : out.leaves) {
        if (const char* id = g_mime_object_get_content_id(GMIME_OBJECT(part)))
            ++parts_of_id[id];
        else if (g_mime_part_is_attachment(part))
            attached.push_back(platform::mime::part_bytes(part));
    }
    EXPECT_EQ(parts_of_id, (std::map<std::string, int>{{"chart", 1}, {"logo", 1}}));
    EXPECT_EQ(attached, std::vector<std::string>{"\x89PNG second"});
}

TEST_F(MimeBuildTest, ErrorsAndRawResource) {
    write([&](transaction& tx) {
        auto d = draft(tx);
        d->sender()->set_mail(std::nullopt);
        try {
            VKOMimeUtility::build_mime(*d, 1);
            FAIL() << "no error";
        } catch (const VKOError& e) {
            EXPECT_TRUE(e.is(data_error::missing_email));
        }
        d->set_sender(nullptr);
        EXPECT_THROW(VKOMimeUtility::build_mime(*d, 1), VKOError);
    });

    std::shared_ptr<VKOLocalMessageShadow> shadow;
    write([&](transaction& tx) {
        auto account = make_account(tx, "other@example.com");
        auto d = add_message<VKOLocalMessage>(tx, account, std::string("t-9"), kova_test::at(), {});
        d->set_sender(account);
        d->set_gmailMessageId("m-1");
        d->set_composerType(static_cast<std::int16_t>(composer_type::reply));
        shadow = std::make_shared<VKOLocalMessageShadow>(d);
    });
    auto resource = VKOMimeUtility::gmail_message_for_raw(*shadow, "raw bytes?>");
    EXPECT_EQ(platform::base64url_decode(resource["raw"].get<std::string>()), "raw bytes?>");
    EXPECT_EQ(resource["threadId"], "t-9");
    shadow->c_type = composer_type::forward;
    EXPECT_FALSE(VKOMimeUtility::gmail_message_for_raw(*shadow, "x").contains("threadId"));

    auto op = std::make_shared<VKOCreateMimeDataOperation>();
    op->draft = shadow;
    run_operation(op);
    EXPECT_FALSE(op->error());
    const auto built = op->typed_result().value_or(nullptr);
    ASSERT_TRUE(built);
    EXPECT_NE(built->find("\r\nMIME-Version: 1.0\r\n"), std::string::npos) << *built;
    auto missing = std::make_shared<VKOCreateMimeDataOperation>();
    run_operation(missing);
    ASSERT_TRUE(missing->error());
    EXPECT_TRUE(missing->error()->is(draft_error::missing_draft));
}

// The writer reserves from sizes alone and writes once: what it writes must
// be what GMime's own writer gives, and the reservation must hold it.
TEST(MimeWriteTest, OnePassWriteMatchesGMimeAndItsBoundHoldsIt) {
    platform::mime::ensure_initialized();
    const auto folder = kova_test::fresh_folder("mime_write");
    std::string binary(100'001, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 131 % 251);
    platform::write_file_atomically(folder / "film.mov", binary);

    auto text_part = [](const char* subtype, const std::string& text) {
        auto* part = g_mime_text_part_new_with_subtype(subtype);
        g_mime_text_part_set_text(part, text.c_str());
        g_mime_part_set_content_encoding(GMIME_PART(part),
                                         g_mime_part_get_best_content_encoding(
                                             GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT));
        return GMIME_OBJECT(part);
    };
    auto message_with = [](GMimeObject* body) {
        object_ptr<GMimeMessage> message(g_mime_message_new(TRUE));
        g_mime_message_set_subject(message.get(), "Caf\xC3\xA9 plans", "utf-8");
        g_mime_message_set_mime_part(message.get(), body);
        g_object_unref(body);
        return message;
    };
    auto parsed_message = [](const std::string& text) {
        object_ptr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
        object_ptr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
        return object_ptr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
    };

    std::string accented;  // long lines of 8-bit text: quoted-printable, soft breaks
    for (int i = 0; i < 400; ++i) accented += "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC";
    struct example {
        const char* name;
        std::function<object_ptr<GMimeMessage>()> make;
    };
    const std::vector<example> examples = {
        {"short plain text", [&] { return message_with(text_part("plain", "Hi\nthere\n")); }},
        {"quoted-printable", [&] { return message_with(text_part("plain", accented)); }},
        {"alternative and a file attachment",
         [&] {
             auto* mixed = g_mime_multipart_new_with_subtype("mixed");
             auto* alternative = g_mime_multipart_new_with_subtype("alternative");
             for (auto* part : {text_part("plain", "Body"), text_part("html", "<p>Body</p>")}) {
                 g_mime_multipart_add(alternative, part);
                 g_object_unref(part);
             }
             g_mime_multipart_add(mixed, GMIME_OBJECT(alternative));
             g_object_unref(alternative);
             int fd = ::open((folder / "film.mov").c_str(), O_RDONLY | O_CLOEXEC);
             object_ptr<GMimeStream> stream(g_mime_stream_fs_new(fd));
             object_ptr<GMimeDataWrapper> content(
                 g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
             auto* file = g_mime_part_new_with_type("video", "quicktime");
             g_mime_part_set_content(file, content.get());
             g_mime_part_set_content_encoding(file, GMIME_CONTENT_ENCODING_BASE64);
             g_mime_part_set_filename(file, "film.mov");
             g_mime_multipart_add(mixed, GMIME_OBJECT(file));
             g_object_unref(file);
             return message_with(GMIME_OBJECT(mixed));
         }},
        {"many recipients",
         [&] {
             auto message = message_with(text_part("plain", "To all"));
             auto* to = g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO);
             for (int i = 0; i < 300; ++i) {
                 auto* mailbox = internet_address_mailbox_new(
                     ("\xC3\x89lodie " + std::to_string(i)).c_str(),
                     ("person" + std::to_string(i) + "@example.org").c_str());
                 internet_address_list_add(to, mailbox);
                 g_object_unref(mailbox);
             }
             return message;
         }},
        {"parsed, with prologue, epilogue and a forwarded message",
         [&] {
             return parsed_message(
                 "From: a@example.org\nSubject: fwd\nMIME-Version: 1.0\n"
                 "Content-Type: multipart/mixed; boundary=\"b1\"\n\nprologue text\n"
                 "--b1\nContent-Type: text/plain\n\nsee below\n"
                 "--b1\nContent-Type: message/rfc822\n\n"
                 "From: b@example.org\nSubject: inner\nContent-Type: text/plain\n"
                 "Content-Transfer-Encoding: base64\n\naW5uZXIgYm9keQo=\n"
                 "--b1--\nepilogue text\n");
         }},
    };
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    for (const auto& e : examples) {
        SCOPED_TRACE(e.name);
        auto message = e.make();
        ASSERT_TRUE(message);
        auto* object = GMIME_OBJECT(message.get());
        const std::size_t bound = platform::mime::written_size_bound(object, options);
        const std::string written = platform::mime::write_to_string(object, options);
        gchar* reference = g_mime_object_to_string(object, options);
        EXPECT_EQ(written, reference);
        g_free(reference);
        EXPECT_GE(bound, written.size());
        EXPECT_GE(written.capacity(), bound);  // reserved at the bound
        // A bound far above the size would reserve memory for nothing; the
        // file's bytes dominate where there is one.
        EXPECT_LE(bound, 4 * written.size() + 8192);
    }
    g_mime_format_options_free(options);
}

}  // namespace

namespace {

class TempMessageTest : public MimeBuildTest {};

TEST_F(TempMessageTest, EmlFileBecomesATemporaryThreadWithItsFiles) {
    VKOConfig::shared().app_system_temp_path = files_ / "tmp";
    auto file = files_ / "in.eml";
    platform::write_file_atomically(
        file,
        "From: Ann <ann@example.com>\r\nTo: bob@example.org\r\nSubject: Minutes\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
        "See attached\r\n--b\r\nContent-Type: application/pdf\r\n"
        "Content-Disposition: attachment; filename=\"../notes.pdf\"\r\n\r\n%PDF-1\r\n--b--\r\n");
    std::shared_ptr<VKOAccount> account;
    write([&](transaction& tx) { account = make_account(tx, "me@example.com"); });

    std::vector<std::string> subjects;
    for (int run = 0; run < 2; ++run) {
        auto op = std::make_shared<VKOEmlMessageDataOperation>();
        op->path = file.string();
        op->account = account;
        run_operation(op);
        ASSERT_FALSE(op->error()) << op->error()->localized_description();
    }
    write([&](transaction& tx) {
        auto messages = tx.fetch<VKOTempMessage>();
        ASSERT_EQ(messages.size(), 2u);  // each import is a thread of its own
        EXPECT_NE(messages[0]->thread(), messages[1]->thread());
        for (auto& message : messages) {
            EXPECT_EQ(message->thread()->temp(), 1);
            EXPECT_EQ(message->subject(), "Minutes");
            EXPECT_EQ(message->from()->mail(), "ann@example.com");
            ASSERT_EQ(message->to().size(), 1u);
            auto attachments = message->attachments();
            ASSERT_EQ(attachments.size(), 1u);
            EXPECT_EQ(attachments[0]->external(), 1);
            EXPECT_EQ(platform::read_file(VKOPathUtility::attachment_file_path(*attachments[0])),
                      "%PDF-1");
        }
    });
    // The extracted copies are gone once the rows have their own.
    EXPECT_TRUE(std::filesystem::is_empty(files_ / "tmp"));

    auto missing = std::make_shared<VKOEmlMessageDataOperation>();
    missing->account = account;
    run_operation(missing);
    ASSERT_TRUE(missing->error());
    EXPECT_TRUE(missing->error()->is(path_error::invalid_path));
}

}  // namespace
