// Mail that strangers wrote, through both roads into the store: Gmail's
// answer for a message the fake holds, imported, and the message file read
// by the .eml reader. Hostile attachment names are written, read back and
// shown without controls or direction overrides; text in the forms that
// used to lose characters comes out whole.
#include <glib.h>
#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "Core/utilities/file_name.h"
#include "content/attachment_download.h"
#include "content/raw_message_utility.h"
#include "content/thread_page_operation.h"
#include "store/message_utility.h"
#include "tests/content/fake_gmail_fixture.h"
#include "tests/fake_google/fake/services/message_format.h"

namespace kova_test {
namespace {

namespace fs = std::filesystem;

// The first character of `text` that no name may hold, as "U+XXXX"; empty
// when there is none.
std::string forbidden_in(const std::string& text, bool allow_line_breaks = false) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (allow_line_breaks && (c == '\n' || c == '\r' || c == '\t')) continue;
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x200e || c == 0x200f ||
            (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c < 0 ? 0xFFFF : c));
            return code;
        }
    }
    return {};
}

std::string base64(const std::string& bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out = text;
    g_free(text);
    return out;
}

// The RFC 2231 form of a parameter value: any byte in a name survives it.
std::string rfc2231(const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "UTF-8''";
    for (unsigned char c : value) {
        if (g_ascii_isalnum(static_cast<char>(c)) || c == '.' || c == '-' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string mixed(const std::vector<std::string>& parts, const std::string& subject = "files") {
    std::string eml = "From: Eve <eve@example.org>\r\nTo: ann@example.com\r\nSubject: " + subject +
                      "\r\nDate: Fri, 08 Mar 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\n\r\nsee attached\r\n";
    for (const auto& part : parts) eml += "--b\r\n" + part + "\r\n";
    return eml + "--b--\r\n";
}

std::string file_part(const std::string& disposition_parameter, const std::string& data) {
    return "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; " +
           disposition_parameter + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(data);
}

std::string repeat(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

struct hostile_name {
    const char* label;
    std::string sent;
    std::string shown;  // empty: only checked for what it must not hold
};

// 300 bytes of CJK with an extension, the longest.
const std::string k_cjk_stem = repeat("\xE6\x97\xA5", 100);

const std::vector<hostile_name>& hostile_names() {
    static const std::vector<hostile_name> names = {
        {"CJK, 304 bytes", k_cjk_stem + ".pdf", k_cjk_stem + ".pdf"},
        {"right-to-left override",
         "invoice\xE2\x80\xAE"
         "fdp.exe",
         "invoicefdp.exe"},
        {"C0 controls and DEL",
         "a\x01"
         "b\x1B\x07"
         "c\x7F.txt",
         "abc.txt"},
        {"C1 controls", "x\xC2\x85y\xC2\x9B.txt", "xy.txt"},
        {"CR and LF", "report\r\nBcc: eve@example.org.txt", "reportBcc: eve@example.org.txt"},
        {"isolates and marks",
         "\xE2\x81\xA6iso\xE2\x81\xA9\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA.doc", "iso.doc"},
        {"a path up", "../../etc/passwd", "passwd"},
        {"dot dot", "..", ""},
    };
    return names;
}

std::string data_of(std::size_t index) {
    return "contents of file " + std::to_string(index);
}

std::string hostile_eml() {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < hostile_names().size(); ++i)
        parts.push_back(file_part("filename*=" + rfc2231(hostile_names()[i].sent), data_of(i)));
    return mixed(parts);
}

class ReceivedMailTest : public FakeGmailTest {
  protected:
    // The fake's answer to users.messages.get in full format for a message
    // it was given.
    nlohmann::json served(const std::string& eml) {
        return fake.with_state([&](fake_google::fake_state& s) {
            const auto& m = s.account(fake_mail).insert_message(eml, {"INBOX"});
            return fake_google::message_json(m, fake_google::message_format::full);
        });
    }

    std::shared_ptr<VKOMessage> import(const nlohmann::json& gm) {
        std::shared_ptr<VKOMessage> row;
        write([&](transaction& tx) {
            row = VKOMessageUtility::create_or_update_message(gm, account(tx), nullptr, tx);
        });
        return row;
    }

    // Gmail's road's files, from the fake.
    void download(const std::shared_ptr<VKOMessage>& message) {
        auto op = std::make_shared<VKOAttachmentsMessageOperation>();
        write([&](transaction& tx) {
            op->message_shadow =
                std::make_shared<VKOMessageShadow>(std::static_pointer_cast<VKOMessage>(
                    tx.object_with_id(message->entity(), message->row_id())));
        });
        run_operation(op);
        EXPECT_FALSE(op->error());
    }

    std::shared_ptr<VKOThread> open_eml(const std::string& eml) {
        auto file = files_.parent_path() / ("message_" + std::to_string(++opened_) + ".eml");
        std::ofstream(file, std::ios::binary) << eml;
        auto op = std::make_shared<VKOEmlMessageDataOperation>();
        op->path = file.string();
        write([&](transaction& tx) { op->account = account(tx); });
        run_operation(op);
        EXPECT_FALSE(op->error());
        return op->typed_result().value_or(nullptr);
    }

    // The thread's page as the detail view loads it.
    std::string page(const std::shared_ptr<VKOThread>& thread) {
        auto op = std::make_shared<VKOThreadMacWebDetailDataOperation>();
        op->threads = {thread};
        run_operation(op);
        EXPECT_FALSE(op->error());
        auto result = op->typed_result();
        return result && result->url ? read(*result->url) : std::string();
    }

    // Checks every attachment of the thread's message: the stored name, the
    // file written under it, read back, and the name as the page shows it.
    void check_names(const std::shared_ptr<VKOThread>& thread, const char* road) {
        std::string shown_page = page(thread);
        ASSERT_FALSE(shown_page.empty()) << road;
        std::map<std::string, std::size_t> by_data;
        for (std::size_t i = 0; i < hostile_names().size(); ++i) by_data[data_of(i)] = i;
        std::set<std::size_t> seen;
        write([&](transaction& tx) {
            auto t = std::static_pointer_cast<VKOThread>(
                tx.object_with_id(thread->entity(), thread->row_id()));
            for (const auto& m : t->messages()) {
                for (const auto& a : m->attachments()) {
                    const std::string name = a->name().value_or("");
                    SCOPED_TRACE(std::string(road) + " " + name);
                    EXPECT_EQ(forbidden_in(name), "");
                    EXPECT_EQ(name.find_first_of("/\\"), std::string::npos);
                    EXPECT_NE(name, "..");
                    EXPECT_NE(name, ".");
                    const auto file = VKOPathUtility::attachment_file_path(*a);
                    EXPECT_LE(file.filename().string().size(), max_safe_name_bytes);
                    EXPECT_EQ(forbidden_in(file.filename().string()), "");
                    std::string contents;
                    ASSERT_NO_THROW(contents = read(file));
                    auto it = by_data.find(contents);
                    ASSERT_NE(it, by_data.end()) << contents;
                    seen.insert(it->second);
                    const auto& expected = hostile_names()[it->second];
                    if (expected.shown.empty()) continue;
                    if (expected.shown.size() <= max_safe_name_bytes) {
                        EXPECT_EQ(name, expected.shown) << expected.label;
                    } else {
                        // A file's own name is cut where it fits, the extension kept.
                        EXPECT_TRUE(expected.shown.starts_with(name.substr(0, name.size() - 4)));
                        EXPECT_TRUE(name.ends_with(".pdf")) << name;
                    }
                    EXPECT_NE(shown_page.find(name), std::string::npos) << expected.label;
                }
            }
        });
        for (std::size_t i = 0; i < hostile_names().size(); ++i) {
            if (!hostile_names()[i].shown.empty()) {
                EXPECT_TRUE(seen.count(i)) << road << " lost " << hostile_names()[i].label;
            }
        }
        // Nothing the names carried reaches the page.
        EXPECT_EQ(forbidden_in(shown_page, true), "") << road;
        EXPECT_EQ(shown_page.find("report\r\nBcc"), std::string::npos) << road;
        EXPECT_EQ(shown_page.find("report\nBcc"), std::string::npos) << road;
    }

    int opened_ = 0;
};

TEST_F(ReceivedMailTest, HostileNamesAreWrittenReadBackAndShownCleanOnBothRoads) {
    const auto eml = hostile_eml();

    // Gmail's road: the rows come from the fake's answer; the files, the
    // longest name's among them, are downloaded from it.
    auto message = import(served(eml));
    ASSERT_TRUE(message);
    download(message);
    std::shared_ptr<VKOThread> gmail_thread;
    write([&](transaction& tx) {
        auto row = std::static_pointer_cast<VKOMessage>(
            tx.object_with_id(message->entity(), message->row_id()));
        for (const auto& a : row->attachments())
            EXPECT_EQ(a->downloaded(), 1) << a->name().value_or("");
        gmail_thread = row->thread();
    });
    ASSERT_TRUE(gmail_thread);
    check_names(gmail_thread, "gmail");

    // The .eml reader's road.
    auto eml_thread = open_eml(eml);
    ASSERT_TRUE(eml_thread);
    check_names(eml_thread, "eml");
}

// A body the fake serves and the same message as a file: what each road reads.
struct decoding_case {
    const char* label;
    std::string eml;
    std::string subject;     // expected, when not empty
    std::string text;        // contained in the text body, when not empty
    std::string html;        // contained in the HTML body, when not empty
    std::string file_name;   // of the one attachment, when not empty
    std::int64_t file_size;  // of that attachment
    std::string from_name;   // expected, when not empty
};

std::string single(const std::string& headers, const std::string& body,
                   const std::string& subject = "single") {
    return "From: Eve <eve@example.org>\r\nTo: ann@example.com\r\nSubject: " + subject +
           "\r\nDate: Fri, 08 Mar 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n" + headers +
           "\r\n\r\n" + body;
}

const std::string k_nihongo = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // in UTF-8
const std::string k_nihongo_sjis = "\x93\xFA\x96\x7B\x8C\xEA";
const std::string k_privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
const std::string k_privet_koi8 = "\xF0\xD2\xC9\xD7\xC5\xD4";

std::vector<decoding_case> decoding_cases() {
    std::string thousand(1000, '\0');
    for (std::size_t i = 0; i < thousand.size(); ++i) thousand[i] = static_cast<char>(i * 7 + 1);
    std::string unpadded_file = base64(thousand);
    unpadded_file.erase(unpadded_file.find('='));
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("Hi \xFC")) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    std::string split_words =
        mixed({file_part("filename=\"=?utf-8?b?ww==?= =?utf-8?b?nGJlcg==?=.pdf\"", "pdf")},
              "=?utf-8?b?ww==?= =?utf-8?b?nGJlcg==?= =?utf-8?q?alles?=");
    split_words.replace(split_words.find("Eve"), 3,
                        "=?utf-8?b?ww==?=\r\n =?utf-8?b?nGJlcg==?= Eve");
    return {
        {"split B-word in the subject, the sender's name and a file name", split_words,
         "\xC3\x9C"
         "beralles",
         "", "",
         "\xC3\x9C"
         "ber.pdf",
         3,
         "\xC3\x9C"
         "ber Eve"},
        {"charset of the HTML's meta only",
         single("Content-Type: text/html\r\nContent-Transfer-Encoding: 8bit",
                "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
                "charset=Shift_JIS\"></head><body>" +
                    k_nihongo_sjis + "</body></html>"),
         "", "", k_nihongo, "", 0},
        {"meta charset attribute",
         single("Content-Type: text/html\r\nContent-Transfer-Encoding: 8bit",
                "<meta charset='shift_jis'><p>" + k_nihongo_sjis + "</p>"),
         "", "", k_nihongo, "", 0},
        {"an alias iconv does not know",
         single("Content-Type: text/plain; charset=x-sjis\r\nContent-Transfer-Encoding: 8bit",
                k_nihongo_sjis),
         "", k_nihongo, "", "", 0},
        {"unpadded base64",
         mixed({"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
                "base64\r\n\r\nS8O2bG5lciBEb20",
                "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                "filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                    unpadded_file}),
         "", "K\xC3\xB6lner Dom", "", "data.bin", 1000},
        {"single-part Shift_JIS",
         single("Content-Type: text/plain; charset=Shift_JIS\r\nContent-Transfer-Encoding: 8bit",
                k_nihongo_sjis),
         "", k_nihongo, "", "", 0},
        {"single-part KOI8-R",
         single("Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: 8bit",
                k_privet_koi8),
         "", k_privet, "", "", 0},
        {"single-part UTF-16",
         single("Content-Type: text/plain; charset=utf-16\r\nContent-Transfer-Encoding: base64",
                base64(utf16)),
         "", "Hi \xC3\xBC", "", "", 0},
    };
}

TEST_F(ReceivedMailTest, TextIsReadWholeOnBothRoads) {
    for (const auto& c : decoding_cases()) {
        SCOPED_TRACE(c.label);
        auto message = import(served(c.eml));
        ASSERT_TRUE(message);
        if (!c.file_name.empty()) download(message);
        auto thread = open_eml(c.eml);
        ASSERT_TRUE(thread);
        write([&](transaction& tx) {
            auto gmail = std::static_pointer_cast<VKOMessage>(
                tx.object_with_id(message->entity(), message->row_id()));
            auto t = std::static_pointer_cast<VKOThread>(
                tx.object_with_id(thread->entity(), thread->row_id()));
            ASSERT_EQ(t->messages().size(), 1u);
            auto file = t->messages()[0];
            for (const auto& [road, m] : {std::pair{"gmail", gmail}, std::pair{"eml", file}}) {
                SCOPED_TRACE(road);
                if (!c.subject.empty()) {
                    EXPECT_EQ(m->subject().value_or(""), c.subject);
                }
                if (!c.from_name.empty()) {
                    ASSERT_TRUE(m->from());
                    EXPECT_EQ(m->from()->fullName().value_or(""), c.from_name);
                }
                if (!c.text.empty()) {
                    EXPECT_NE(m->text().value_or("").find(c.text), std::string::npos)
                        << m->text().value_or("");
                }
                if (!c.html.empty()) {
                    EXPECT_NE(m->html().value_or("").find(c.html), std::string::npos)
                        << m->html().value_or("");
                }
                if (c.file_name.empty()) continue;
                ASSERT_EQ(m->attachments().size(), 1u);
                const auto a = m->attachments()[0];
                // Gmail names files itself; where Kova reads a name on that
                // road is message import's test of encoded names.
                if (std::string(road) == "eml") {
                    EXPECT_EQ(a->name().value_or(""), c.file_name);
                }
                EXPECT_EQ(a->size(), c.file_size);
                EXPECT_EQ(read(VKOPathUtility::attachment_file_path(*a)).size(),
                          static_cast<std::size_t>(c.file_size));
            }
        });
    }
}

}  // namespace
}  // namespace kova_test
