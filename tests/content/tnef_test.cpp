#include <gtest/gtest.h>

#include <fstream>

#include "Core/config/config.h"
#include "Core/error/errors.h"
#include "content/raw_message_utility.h"
#include "content/tnef/libytnef_helper.h"
#include "content/tnef/libytnef_nested.h"
#include "tests/content/tnef_writer.h"
#include "tests/support/fresh_folder.h"

namespace {

using namespace kova_test::tnef;

class TnefTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static int n = 0;
        root_ = kova_test::fresh_folder("tnef_" + std::to_string(++n));
        VKOConfig::shared().app_system_temp_path = root_ / "tmp";
    }

    std::filesystem::path write(const std::string& bytes, const std::string& name = "winmail.dat") {
        auto file = root_ / name;
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

    std::unique_ptr<LibytnefHelper> read(const message& m) {
        return LibytnefHelper::initWithFile(write(stream(m)));
    }

    std::filesystem::path root_;
};

// Folded lines joined again.
std::string unfold(std::string text) {
    for (std::size_t at; (at = text.find("\n ")) != std::string::npos;) text.erase(at, 2);
    return text;
}

property named(std::uint16_t type, std::uint32_t id, std::string value) {
    return {type, 0, std::move(value), true, id};
}

TEST_F(TnefTest, ReadsSenderSubjectDateAndFiles) {
    message m;
    m.from_name = "Ann";
    m.from_address = "SMTP:ann@example.com";
    m.subject = "Quarterly caf\xE9";  // Windows-1252
    m.year = 2024, m.month = 3, m.day = 15, m.hour = 10, m.minute = 30, m.second = 5;
    m.attachments = {
        {1, c_string("report.txt"), "hello", {}},
        // The Unicode long name wins over the 8-bit one.
        {1,
         c_string("R~1.PDF"),
         "%PDF",
         {{pt_string8, 0x3707, c_string("Report 8bit.pdf")},
          {pt_unicode, 0x3707, utf16("R\xC3\xA9sum\xC3\xA9.pdf")}}},
        {1, "", "x", {}},                     // no name at all
        {2, c_string("ole.bin"), "ole", {}},  // not a file: no item
    };
    auto reader = read(m);
    ASSERT_GE(reader->parseResult, 0);
    EXPECT_EQ(reader->from, "ann@example.com");
    EXPECT_EQ(reader->subject, "Quarterly caf\xC3\xA9");
    ASSERT_TRUE(reader->date);
    std::time_t when = std::chrono::system_clock::to_time_t(*reader->date);
    std::tm local{};
    localtime_r(&when, &local);
    EXPECT_EQ(local.tm_year + 1900, 2024);
    EXPECT_EQ(local.tm_hour, 10);
    EXPECT_EQ(local.tm_sec, 5);

    ASSERT_EQ(reader->fileItems.size(), 3u);  // then nothing for the note class
    EXPECT_EQ(reader->fileItems[0]->fileName(), "report.txt");
    EXPECT_EQ(reader->fileItems[0]->fileData(), "hello");
    EXPECT_EQ(reader->fileItems[0]->fileSize(), 5);
    EXPECT_EQ(reader->fileItems[1]->fileName(), "R\xC3\xA9sum\xC3\xA9.pdf");
    EXPECT_EQ(reader->fileItems[2]->fileName(), "Untitled Attachment");
}

// A long name is cut to the file-name limit between characters, keeping
// its extension.
TEST_F(TnefTest, LongFileNamesAreCutBetweenCharacters) {
    std::string marked, kept;
    for (int i = 0; i < 60; ++i) marked += "e\xCC\x81\xCC\xA3";  // five bytes, one character
    for (int i = 0; i < 50; ++i) kept += "e\xCC\x81\xCC\xA3";
    message m;
    m.attachments = {
        {1, c_string("LONG~1.PDF"), "%PDF", {{pt_unicode, 0x3707, utf16(marked + ".pdf")}}}};
    auto reader = read(m);
    ASSERT_EQ(reader->fileItems.size(), 1u);
    EXPECT_EQ(reader->fileItems[0]->fileName(), kept + ".pdf");
}

TEST_F(TnefTest, SenderFromPropertyAndNoDate) {
    message m;
    m.properties = {{pt_unicode, 0x0C1F, utf16("bob@example.org")}};
    auto reader = read(m);
    ASSERT_GE(reader->parseResult, 0);
    EXPECT_EQ(reader->from, "bob@example.org");
    EXPECT_FALSE(reader->date);
    EXPECT_FALSE(reader->subject);
}

TEST_F(TnefTest, CompressedRtfWinsOverHtml) {
    message m;
    m.properties = {{pt_binary, 0x1009,
                     compressed_rtf("{\\rtf1\\ansi {\\fonttbl{\\f0 Arial;}}"
                                    "Hello\\par W\\'e9rld \\u8364?}")},
                    {pt_binary, 0x1013, "<p>html</p>"}};
    auto reader = read(m);
    EXPECT_EQ(reader->body, "Hello\nW\xC3\xA9rld \xE2\x82\xAC");
    EXPECT_FALSE(reader->bodyIsHTML);
    EXPECT_FALSE(reader->bodyHTML);

    message html;
    html.properties = {{pt_binary, 0x1013, "<p>caf\xE9</p>"}};
    auto second = read(html);
    EXPECT_TRUE(second->bodyIsHTML);
    EXPECT_EQ(second->bodyHTML, "<p>caf\xC3\xA9</p>");
}

TEST_F(TnefTest, NestedContactAndAppointmentItems) {
    message contact;
    contact.message_class = "IPM.Contact";
    contact.subject = "Jane Roe";
    contact.properties = {{pt_string8, 0x3001, c_string("")},
                          {pt_string8, 0x3A16, c_string("Acme")},
                          named(pt_string8, 0x8084, c_string("jane@acme.test"))};
    message m;
    m.message_class = "IPM.Appointment";
    m.subject = "Planning";
    m.attachments = {{1, c_string("agenda.txt"), "agenda", {}}, embedded(contact)};
    m.properties = {{pt_string8, 0x0070, c_string("Plan, review\nand ship")}};
    auto reader = read(m);
    ASSERT_EQ(reader->fileItems.size(), 3u);
    EXPECT_EQ(reader->fileItems[0]->fileName(), "agenda.txt");
    EXPECT_EQ(reader->fileItems[1]->fileName(), "Jane Roe.vcf");
    std::string card = reader->fileItems[1]->fileData();
    EXPECT_NE(card.find("FN:Acme\nN:;;;;\n"), std::string::npos) << card;
    EXPECT_NE(card.find("ORG:Acme\n"), std::string::npos);
    EXPECT_NE(card.find("EMAIL:jane@acme.test\n"), std::string::npos);
    EXPECT_EQ(reader->fileItems[2]->fileName(), "Planning.ics");
    std::string event = reader->fileItems[2]->fileData();
    EXPECT_EQ(event.rfind("BEGIN:VCALENDAR\nMETHOD:REQUEST\n", 0), 0u) << event;
    EXPECT_NE(event.find("SUMMARY:Plan\\, review\\nand ship\n"), std::string::npos) << event;
    EXPECT_EQ(reader->fileItems[2]->fileSize(), static_cast<std::int64_t>(event.size()));

    // The file message skips nested items.
    auto raw = VKORawMessageUtility::parse_tnef(write(stream(m), "planning.dat"));
    ASSERT_EQ(raw.attachments.size(), 1u);
    EXPECT_EQ(raw.attachments[0].name, "agenda.txt");
    EXPECT_EQ(raw.from->mail, raw_message_unknown_sender);
    raw.remove_temporary_files();
}

TEST_F(TnefTest, NotTnefFailsToParse) {
    auto reader = LibytnefHelper::initWithFile(write("From: a@b\r\n\r\nplain mail"));
    EXPECT_LT(reader->parseResult, 0);
    EXPECT_TRUE(reader->fileItems.empty());
    try {
        VKORawMessageUtility::parse_tnef(write("nope", "x.dat"));
        FAIL() << "no error";
    } catch (const VKOError& e) {
        EXPECT_TRUE(e.is(attachment_error::parse_tnef));
    }
}

// Values from the file cannot add properties or parameters of their own.
TEST_F(TnefTest, VCardAndCalendarValuesAreEscapedAndFolded) {
    message contact;
    contact.message_class = "IPM.Contact";
    contact.properties = {
        {pt_string8, 0x3001, c_string("Eve\r\nEMAIL:evil@attacker.test")},
        {pt_string8, 0x3A11, c_string("Doe;Smith")},
        {pt_string8, 0x3A27, c_string("Springfield")},
        {pt_string8, 0x3A17, c_string(std::string(200, 'T'))},
    };
    auto contact_reader = read(contact);
    ASSERT_EQ(contact_reader->fileItems.size(), 1u);
    std::string card = contact_reader->fileItems[0]->fileData();
    EXPECT_NE(card.find("FN:Eve\\r\\nEMAIL:evil@attacker.test\n"), std::string::npos) << card;
    EXPECT_EQ(card.find("\nEMAIL:evil"), std::string::npos);
    EXPECT_NE(card.find("N:Doe\\;Smith;;;;\n"), std::string::npos);
    EXPECT_NE(card.find("ADR;QUOTED-PRINTABLE;WORK:;;;Springfield;;;\n"), std::string::npos);
    for (std::size_t start = 0, end; (end = card.find('\n', start)) != std::string::npos;
         start = end + 1)
        EXPECT_LE(end - start, 75u) << card.substr(start, end - start);
    EXPECT_NE(card.find("\n T"), std::string::npos);  // the title continues folded

    message meeting;
    meeting.message_class = "IPM.Microsoft Schedule.MtgReq";
    meeting.properties = {
        {pt_string8, 0x0C1F, c_string("SMTP:boss@corp.test\"\r\nX-INJECT:1")},
        named(pt_binary, 0x0003, std::string("\x04\x00\xE0", 3)),
        named(pt_string8, 0x823B, c_string("a@corp.test; b@corp.test;  c@corp.test")),
        named(pt_string8, 0x823C, c_string("d@corp.test")),
        named(pt_long, 0x8201, int32(3)),
        named(pt_systime, 0x820D, systime(2024, 5, 6, 7, 8, 9)),
    };
    auto reader = read(meeting);
    ASSERT_EQ(reader->fileItems.size(), 1u);
    std::string event = unfold(reader->fileItems[0]->fileData());
    EXPECT_NE(event.find("METHOD:REQUEST\n"), std::string::npos) << event;
    EXPECT_NE(event.find("UID:0400E0\n"), std::string::npos);
    EXPECT_NE(event.find("SEQUENCE:3\n"), std::string::npos);
    EXPECT_NE(
        event.find("ORGANIZER;CN=\"boss@corp.testX-INJECT:1\":MAILTO:boss@corp.testX-INJECT:1\n"),
        std::string::npos)
        << event;
    EXPECT_EQ(event.find("\nX-INJECT"), std::string::npos);
    EXPECT_NE(event.find("ROLE=REQ-PARTICIPANT;RSVP=TRUE;CN=\"c@corp.test\":MAILTO:c@corp.test\n"),
              std::string::npos);
    EXPECT_NE(event.find("ROLE=OPT-PARTICIPANT;RSVP=TRUE;CN=\"d@corp.test\""), std::string::npos);
    EXPECT_NE(event.find("DTSTART:20240506T070809Z\n"), std::string::npos);
    EXPECT_NE(event.find("CLASS:PUBLIC\nEND:VEVENT\nEND:VCALENDAR\n"), std::string::npos);
}

TEST(TnefCalendar, CancelledMeeting) {
    message cancel;
    cancel.message_class = "IPM.Microsoft Schedule.MtgCncl";
    std::string data = stream(cancel);
    TNEFStruct tnef;
    TNEFInitialize(&tnef);
    tnef.Debug = 0;
    ASSERT_GE(TNEFParseMemory(reinterpret_cast<unsigned char*>(data.data()),
                              static_cast<long>(data.size()), &tnef),
              0);
    EXPECT_EQ(
        LibytnefNestedHelper::SaveVCalendar(tnef).rfind("BEGIN:VCALENDAR\nMETHOD:CANCEL\n", 0), 0u);
    TNEFFree(&tnef);
}

TEST_F(TnefTest, TaskWithoutSubjectIsUntitled) {
    message task;
    task.message_class = "IPM.Task";
    auto reader = read(task);
    ASSERT_EQ(reader->fileItems.size(), 1u);
    EXPECT_EQ(reader->fileItems[0]->fileName(), "Untitled.ics");
    EXPECT_NE(reader->fileItems[0]->fileData().find("BEGIN:VTODO\n"), std::string::npos);
}

TEST(TnefRecurrence, RulesFromPatterns) {
    TNEFStruct tnef;
    TNEFInitialize(&tnef);
    auto pattern = [](std::initializer_list<std::pair<int, int>> bytes, int size = 40) {
        std::string data(static_cast<std::size_t>(size), '\0');
        for (auto [offset, value] : bytes)
            data[static_cast<std::size_t>(offset)] = static_cast<char>(value);
        return data;
    };
    const struct {
        std::string data;
        const char* rule;
    } cases[] = {
        {pattern({{4, 0x0B}, {14, 1}, {22, 0x2A}}),
         "RRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,WE,FR\n"},
        {pattern({{4, 0x0C}, {6, 3}, {14, 1}, {22, 0x20}, {26, 5}, {30, 0x22}, {34, 10}}),
         "RRULE:FREQ=MONTHLY;BYDAY=FR;BYSETPOS=-1;INTERVAL=1;COUNT=10\n"},
        {pattern({{4, 0x0D}, {6, 2}, {10, 0xE0}, {11, 0x56}, {22, 14}}),
         "RRULE:FREQ=YEARLY;BYMONTH=9;BYMONTHDAY=14\n"},
        {pattern({{4, 0x0A}, {22, 0x3E}}), "RRULE:FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR\n"},
        // Patterns of 31 to 34 bytes read nothing beyond their end.
        {pattern({{4, 0x0C}, {6, 3}, {14, 2}, {22, 0x02}, {26, 1}, {30, 0x21}}, 31),
         "RRULE:FREQ=MONTHLY;BYDAY=MO;BYSETPOS=1;INTERVAL=2;COUNT=0\n"},
    };
    for (auto& c : cases)
        EXPECT_EQ(
            LibytnefNestedHelper::PrintRrule(reinterpret_cast<const unsigned char*>(c.data.data()),
                                             static_cast<int>(c.data.size()), tnef),
            c.rule);
    std::string short_pattern(30, '\x0B');
    EXPECT_FALSE(LibytnefNestedHelper::PrintRrule(
        reinterpret_cast<const unsigned char*>(short_pattern.data()), 30, tnef));
    TNEFFree(&tnef);
}

TEST(TnefSizeText, Boundaries) {
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {{0, "0 bytes"},         {1022, "1022 bytes"}, {1023, "1.0 KB"},
                 {1047551, "1023.0 KB"}, {1047552, "1.0 MB"},  {5LL << 30, "5.0 GB"}};
    for (auto& c : cases) EXPECT_EQ(libytnef_size_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
