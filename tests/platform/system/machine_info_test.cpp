#include "platform/system/machine_info.h"

#include <gtest/gtest.h>

#include <regex>

TEST(MachineInfo, OsReleaseParsing) {
    auto values = platform::parse_os_release(
        "# comment\n"
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
        "NAME='Debian \"GNU\"'\n"
        "VERSION_ID=\"12\"\n"
        "ID=debian\n"
        "ESCAPED=\"a \\\"quoted\\\" \\$word\"\n"
        "not a pair\n");
    EXPECT_EQ(values["PRETTY_NAME"], "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(values["NAME"], "Debian \"GNU\"");
    EXPECT_EQ(values["VERSION_ID"], "12");
    EXPECT_EQ(values["ID"], "debian");
    EXPECT_EQ(values["ESCAPED"], "a \"quoted\" $word");
    EXPECT_EQ(values.count("not a pair"), 0u);
}

TEST(MachineInfo, OsVersionHasThreeNumbers) {
    struct Case {
        const char* version_id;
        const char* kernel;
        const char* expected;
    };
    const Case cases[] = {
        {"12", "6.1.0-18-amd64", "12.0.0"},
        {"22.04", "6.5.0", "22.4.0"},
        {"1.2.3.4", "", "1.2.3"},
        {"", "6.1.0-18-amd64", "6.1.0"},  // rolling releases give no VERSION_ID
        {"", "6.8", "6.8.0"},
        {"", "", "0.0.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::os_version_from(c.version_id, c.kernel), c.expected)
            << c.version_id << " / " << c.kernel;
    }
    EXPECT_TRUE(std::regex_match(platform::os_version(), std::regex(R"(\d+\.\d+\.\d+)")));
}

TEST(MachineInfo, PlatformUuidIsAStableHashThatHidesTheMachineId) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    auto uuid = platform::platform_uuid_from_machine_id(id);
    ASSERT_TRUE(uuid);
    EXPECT_TRUE(std::regex_match(
        *uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << *uuid;
    EXPECT_EQ(uuid, platform::platform_uuid_from_machine_id(id));
    EXPECT_NE(uuid, platform::platform_uuid_from_machine_id("1123456789abcdef0123456789abcdef"));
    std::string plain = *uuid;
    std::erase(plain, '-');
    EXPECT_EQ(plain.find("0123456789ABCDEF"), std::string::npos);

    EXPECT_FALSE(platform::platform_uuid_from_machine_id("short"));
    EXPECT_FALSE(platform::platform_uuid_from_machine_id("0123456789abcdef0123456789abcdeg"));
}
