// A seeded mutation run over the two readers of files a user opens: any
// crash, hang or sanitizer report fails it. The test command also runs it
// from an AddressSanitizer and UndefinedBehaviorSanitizer build.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "Core/config/config.h"
#include "content/raw_message_utility.h"
#include "content/tnef/libytnef_helper.h"
#include "tests/content/tnef_writer.h"
#include "tests/support/fresh_folder.h"

namespace {

using namespace kova_test::tnef;

std::string mutate(std::string data, std::mt19937& random) {
    std::uniform_int_distribution<int> kind(0, 5);
    int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits && !data.empty(); ++e) {
        std::size_t at = random() % data.size();
        switch (kind(random)) {
            case 0:
                data[at] = static_cast<char>(random());
                break;
            case 1:
                data[at] ^= static_cast<char>(1 << (random() % 8));
                break;
            case 2:
                data.erase(at, 1 + random() % 16);
                break;
            case 3:
                data.insert(at, data.substr(random() % data.size(), 1 + random() % 64));
                break;
            case 4:
                data.resize(at);
                break;
            // Lengths and counts are where readers go wrong.
            default: {
                static const char extremes[][4] = {{'\xFF', '\xFF', '\xFF', '\x7F'},
                                                   {'\0', '\0', '\0', '\x80'},
                                                   {'\xFF', '\xFF', '\xFF', '\xFF'},
                                                   {'\0', '\0', '\0', '\0'}};
                data.replace(at, 4, extremes[random() % 4], 4);
            }
        }
    }
    return data;
}

std::vector<std::string> tnef_seeds() {
    message contact;
    contact.message_class = "IPM.Contact";
    contact.properties = {{pt_string8, 0x3001, c_string("Jane")},
                          {pt_string8, 0x8084, c_string("j@x.test")}};
    message note;
    note.from_address = "SMTP:a@b.test";
    note.subject = "s";
    note.year = 2024, note.month = 1, note.day = 2;
    note.properties = {{pt_binary, 0x1009, compressed_rtf("{\\rtf1 Hi\\par there}")},
                       {pt_unicode, 0x0C1F, utf16("a@b.test")}};
    note.attachments = {{1, c_string("a.txt"), "data", {{pt_unicode, 0x3707, utf16("long.txt")}}},
                        embedded(contact)};
    message meeting;
    meeting.message_class = "IPM.Microsoft Schedule.MtgReq";
    meeting.properties = {{pt_string8, 0x0070, c_string("topic")},
                          {pt_binary, 0, std::string(40, '\x0C'), true, 0x8216},
                          {pt_string8, 0, c_string("a@x; b@y"), true, 0x823B}};
    return {stream(note), stream(meeting), stream(contact)};
}

std::vector<std::string> eml_seeds() {
    return {
        "From: Ann <ann@x.test>\r\nTo: b@y.test, g: c@z.test;\r\nSubject: =?UTF-8?B?w4k=?=\r\n"
        "Content-Type: multipart/mixed; boundary=a\r\n\r\n--a\r\n"
        "Content-Type: multipart/related; boundary=r\r\n\r\n--r\r\nContent-Type: text/html\r\n\r\n"
        "<img src=cid:i>\r\n--r\r\nContent-Type: image/png\r\nContent-ID: <i>\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--r--\r\n--a\r\n"
        "Content-Type: message/rfc822\r\n\r\nContent-Type: text/calendar\r\n\r\nBEGIN:VCALENDAR\r\n"
        "--a\r\nContent-Disposition: attachment; filename*=UTF-8''%C3%A9.txt\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n=C3=A9=\r\n--a--\r\n",
    };
}

class ReaderFuzz : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = kova_test::fresh_folder("reader_fuzz");
        VKOConfig::shared().app_system_temp_path = root_ / "tmp";
    }

    std::filesystem::path write(const std::string& data) {
        auto file = root_ / "input";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
        return file;
    }

    template <class Parse>
    void run(const std::vector<std::string>& seeds, Parse parse, unsigned seed) {
        std::mt19937 random(seed);
        for (int i = 0; i < 1500; ++i) {
            auto input = mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], random);
            try {
                auto raw = parse(write(input));
                raw.remove_temporary_files();
            } catch (const std::exception&) {
                // Refusing an input is fine; crashing is not.
            }
        }
        EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp") ||
                    !std::filesystem::exists(root_ / "tmp"));
    }

    std::filesystem::path root_;
};

TEST_F(ReaderFuzz, TnefReaderSurvivesMutations) {
    run(
        tnef_seeds(),
        [](const std::filesystem::path& file) {
            auto reader = LibytnefHelper::initWithFile(file);
            for (auto& item : reader->fileItems) {
                item->fileName();
                item->fileData();
                item->fileSizeAsString();
            }
            return VKORawMessageUtility::parse_tnef(file);
        },
        1);
}

TEST_F(ReaderFuzz, EmlReaderSurvivesMutations) {
    run(eml_seeds(), &VKORawMessageUtility::parse_eml, 2);
}

}  // namespace
