/*
 * Feeds hand-written mails to VKORawMessageUtility::parse_eml and checks the message that comes
 * back: decoded headers, addresses, the text and HTML bodies, and attachments written out as
 * temporary files. Each test gets its own root folder, and the fixture points the shared
 * configuration at a temporary folder inside it, where the parser puts its files. Those files stay
 * until remove_temporary_files is called, so their contents are read before that. The last test
 * separates a file that cannot be read from one that cannot be parsed, as the two raise different
 * errors.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "Core/config/config.h"
#include "Core/error/errors.h"
#include "content/raw_message_utility.h"
#include "platform/foundation/file_system.h"
#include "platform/mime/mime_support.h"
#include "tests/support/fresh_folder.h"

namespace {

class EmlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // GoogleTest makes a new fixture object for each test, so the counter is static to keep
        // giving new folder names: eml_1, eml_2 and so on.
        static int n = 0;
        root_ = kova_test::fresh_folder("eml_" + std::to_string(++n));
        temp_ = root_ / "tmp";
        // This setting is shared by the whole process, so it has to be set again for each test,
        // before anything is parsed.
        VKOConfig::shared().app_system_temp_path = temp_;
    }

    // Binary mode keeps CRLF and NUL bytes as given. A second call in one test overwrites the same
    // message.eml.
    VKORawMessage parse(const std::string& text) {
        auto file = root_ / "message.eml";
        std::ofstream(file, std::ios::binary) << text;
        return VKORawMessageUtility::parse_eml(file);
    }

    std::filesystem::path root_, temp_;
};

// There is no blank line at the end, so a test can add its own content headers before the body.
const char* headers =
    "From: Ann Lee <ann@example.com>\r\n"
    "To: Bob <bob@example.org>, team: carl@example.net, dora@example.net;\r\n"
    "Cc: =?UTF-8?B?w4lsaWU=?= <elie@example.fr>\r\n"
    "Subject: =?ISO-8859-1?Q?R=E9union?=\r\n"
    "Date: Fri, 15 Mar 2024 10:00:00 +0000\r\n"
    "MIME-Version: 1.0\r\n";

TEST_F(EmlTest, HeadersAddressesBodiesAndReceivedDate) {
    auto raw = parse(std::string("Received: from mx by mail; Sat, 16 Mar 2024 08:00:00 +0000\r\n") +
                     headers +
                     "Content-Type: text/plain; charset=iso-8859-1\r\n"
                     "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                     "Caf=E9 <b>at</b> noon\r\n");
    EXPECT_EQ(raw.subject, "R\xC3\xA9union");
    ASSERT_TRUE(raw.from);
    EXPECT_EQ(raw.from->mail, "ann@example.com");
    EXPECT_EQ(raw.from->name, "Ann Lee");
    // Bob, carl and dora make three; the group name "team" is not an entry of its own.
    ASSERT_EQ(raw.to.size(), 3u);  // group members are listed
    EXPECT_EQ(raw.to[2].mail, "dora@example.net");
    ASSERT_EQ(raw.cc.size(), 1u);
    EXPECT_EQ(raw.cc[0].name, "\xC3\x89lie");
    // 16 March 2024, 08:00 UTC. The Date header, 15 March at 10:00, would give 1710496800.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(raw.date), 1710576000);  // the Received date
    // Two decodings in a row: quoted-printable turns =E9 into one ISO-8859-1 byte, which then
    // becomes the two UTF-8 bytes C3 A9.
    EXPECT_NE(raw.text.find("Caf\xC3\xA9 <b>at</b> noon"), std::string::npos);
    // Text becomes escaped HTML, never markup.
    EXPECT_NE(raw.html.find("Caf\xC3\xA9 &lt;b&gt;at&lt;/b&gt; noon"), std::string::npos);
    EXPECT_TRUE(raw.attachments.empty());
}

TEST_F(EmlTest, MissingSenderAndDateTakePlaceholders) {
    auto before = std::chrono::system_clock::now();
    auto raw = parse("Subject: x\r\n\r\nbody\r\n");
    EXPECT_EQ(raw.from->mail, raw_message_unknown_sender);
    EXPECT_EQ(raw.from->name, "");
    // The missing date is filled with the time of parsing; the second of slack allows for a clock
    // value rounded down.
    EXPECT_GE(raw.date, before - std::chrono::seconds(1));
}

TEST_F(EmlTest, AddressWithoutMailboxFails) {
    // GMime drops such addresses while parsing; one made by hand still fails.
    platform::mime::ensure_initialized();
    platform::mime::object_ptr<InternetAddress> nobody(internet_address_mailbox_new("Nobody", ""));
    try {
        VKORawMessageUtility::raw_address(nobody.get());
        FAIL() << "no error";
    } catch (const VKOError& e) {
        EXPECT_TRUE(e.is(data_error::invalid_email));
    }
}

TEST_F(EmlTest, CalendarMainPartIsTheOneAttachment) {
    auto raw = parse(std::string(headers) +
                     "Content-Type: text/calendar; method=REQUEST\r\n\r\n"
                     "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
    ASSERT_EQ(raw.attachments.size(), 1u);
    EXPECT_EQ(raw.attachments[0].name, "calendar.vcs");
    EXPECT_FALSE(raw.attachments[0].is_internal);
    // The calendar text is stored byte for byte, line ends included.
    EXPECT_EQ(platform::read_file(raw.attachments[0].local_url),
              "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
    raw.remove_temporary_files();
    // The private folder goes along with the file; local_url still holds the old path after the
    // removal.
    EXPECT_FALSE(std::filesystem::exists(raw.attachments[0].local_url.parent_path()));
}

TEST_F(EmlTest, PartsAreClassifiedAndNamed) {
    auto raw =
        parse(std::string(headers) +
              "Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
              "--outer\r\n"
              "Content-Type: multipart/related; boundary=rel\r\n\r\n"
              "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
              "<p>pic <img src=\"cid:img1@x\"></p>\r\n"
              "--rel\r\nContent-Type: image/png\r\nContent-ID: <img1@x>\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n"
              "--rel--\r\n"
              "--outer\r\nContent-Type: application/pdf\r\nContent-Disposition: inline\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n"
              "--outer\r\nContent-Type: text/plain\r\n"
              "Content-Disposition: attachment; filename=\"../../etc/passwd\"\r\n\r\nroot\r\n"
              "--outer\r\nContent-Type: text/plain\r\n"
              "Content-Disposition: attachment; filename=\"same.txt\"\r\n\r\none\r\n"
              "--outer\r\nContent-Type: text/plain\r\n"
              "Content-Disposition: attachment; filename=\"same.txt\"\r\n\r\ntwo\r\n"
              "--outer\r\nContent-Type: message/rfc822\r\n\r\n"
              "From: inner@example.com\r\nSubject: fwd\r\n"
              "Content-Type: multipart/mixed; boundary=in\r\n\r\n"
              "--in\r\nContent-Type: text/plain\r\n\r\ninner body\r\n"
              "--in\r\nContent-Type: text/plain\r\n"
              "Content-Disposition: attachment; filename=inner.txt\r\n\r\ninner\r\n"
              "--in--\r\n"
              "--outer--\r\n");
    EXPECT_NE(raw.html.find("cid:img1@x"), std::string::npos);
    EXPECT_EQ(raw.text.find("inner body"), std::string::npos);  // not the forwarded message's
    // The image, the PDF, passwd, two files named same.txt and inner.txt. The HTML body, the inner
    // text body and the forwarded message itself are not counted.
    ASSERT_EQ(raw.attachments.size(), 6u);
    // The image referred to by its Content-ID is internal, while the PDF is not, although it is
    // marked inline. A name holding a path keeps just its last component.
    const struct {
        const char* name;
        bool internal;
        const char* data;
    } expected[] = {
        {"Unknown", true, "\x89PNG\r\n\x1a\n"},
        {"Unknown.pdf", false, "%PDF-"},
        {"passwd", false, "root"},
        {"same.txt", false, "one"},
        {"same.txt", false, "two"},
        {"inner.txt", false, "inner"},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        auto& a = raw.attachments[i];
        EXPECT_EQ(a.name, expected[i].name) << i;
        EXPECT_EQ(a.is_internal, expected[i].internal) << i;
        EXPECT_EQ(platform::read_file(a.local_url), expected[i].data) << i;
        // The size is that of the decoded data: 8 bytes for the image, not its 12 Base64
        // characters. strlen works because no expected text holds a NUL.
        EXPECT_EQ(a.size, static_cast<std::int64_t>(std::strlen(expected[i].data))) << i;
        // Each file has a private folder of its own directly in the temporary folder.
        EXPECT_EQ(a.local_url.parent_path().parent_path(), temp_) << i;
    }
    // The angle brackets of the header are removed, which leaves the form used in the "cid:"
    // reference.
    EXPECT_EQ(raw.attachments[0].content_id, "img1@x");
    EXPECT_NE(raw.attachments[3].local_url, raw.attachments[4].local_url);
    raw.remove_temporary_files();
}

TEST_F(EmlTest, UnreadableFileAndGarbage) {
    EXPECT_THROW(VKORawMessageUtility::parse_eml(root_ / "missing.eml"),
                 std::filesystem::filesystem_error);
    try {
        // The length is given because a plain C string would end at the first NUL and leave an
        // empty mail: 3 bytes, a space and 7 letters make 11.
        parse(std::string("\0\0\xFF garbage", 11));
        FAIL() << "no error";
    } catch (const VKOError& e) {
        EXPECT_TRUE(e.is(attachment_error::parse_mime_message));
    }
}

}  // namespace
