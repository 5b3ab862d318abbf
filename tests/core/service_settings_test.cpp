/*
 * Checks how a service setting is looked up: first an environment variable, then a JSON file in
 * the user's configuration folder, then the caller's default. The environment and the file are
 * shared by the whole process, so the fixture clears both around each test. The last test covers
 * the stricter lookup for addresses, which can turn a configured value down.
 */
#include "Core/settings/service_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

class ServiceSettingsTest : public ::testing::Test {
  protected:
    // A variable set in the developer's own shell would otherwise win over the file and the
    // defaults under test.
    void SetUp() override { unsetenv("KOVA_NEWSLETTER_URL"); }
    void TearDown() override {
        unsetenv("KOVA_NEWSLETTER_URL");
        // Removing a file that does not exist is no error, so tests that never write one can share
        // this.
        std::filesystem::remove(service_settings_file());
    }
    void write_file(const std::string& text) {
        std::filesystem::create_directories(service_settings_file().parent_path());
        std::ofstream(service_settings_file()) << text;
    }
};

TEST_F(ServiceSettingsTest, FileUnderTheXdgConfigFolder) {
    // XDG_CONFIG_HOME has to be set before this runs: getenv returns null otherwise, and a path
    // cannot be built from null.
    EXPECT_EQ(service_settings_file(),
              std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "KovaOSX7/settings.json");
    EXPECT_EQ(service_setting_env_name("ip_lookup_url"), "KOVA_IP_LOOKUP_URL");
    // The prefix is added, letters become upper case, "." and "-" both turn into "_", and digits
    // stay.
    EXPECT_EQ(service_setting_env_name("gmail.base-url2"), "KOVA_GMAIL_BASE_URL2");
}

TEST_F(ServiceSettingsTest, EnvironmentBeatsFileBeatsDefault) {
    EXPECT_EQ(service_setting("newsletter_url", "https://default.example/"),
              "https://default.example/");
    EXPECT_EQ(service_setting("newsletter_url"), "");

    write_file(R"({"newsletter_url": "https://file.example/", "other": 3})");
    // The lookup sees a file written after the previous call, so an earlier result must not be
    // cached.
    EXPECT_EQ(service_setting("newsletter_url", "https://default.example/"),
              "https://file.example/");
    EXPECT_EQ(service_setting("other", "fallback"), "fallback");  // not text

    setenv("KOVA_NEWSLETTER_URL", "http://127.0.0.1:9/", 1);
    EXPECT_EQ(service_setting("newsletter_url", "https://default.example/"), "http://127.0.0.1:9/");
}

TEST_F(ServiceSettingsTest, DamagedFileFallsBackToTheDefault) {
    write_file("{ not json");
    EXPECT_EQ(service_setting("newsletter_url", "https://default.example/"),
              "https://default.example/");
    // Valid JSON whose root is not an object counts as damaged too.
    write_file(R"(["newsletter_url"])");
    EXPECT_EQ(service_setting("newsletter_url", "d"), "d");
}

TEST_F(ServiceSettingsTest, AddressesMustBeHttpsOrLoopback) {
    struct row {
        const char* value;
        bool accepted;
    };
    // Plain http is accepted for loopback hosts only, and a user name or token before the host is
    // refused even there.
    const row rows[] = {{"https://ip.example/", true},       {"http://127.0.0.1:8080/x", true},
                        {"http://localhost/", true},         {"http://ip.example/", false},
                        {"ftp://ip.example/", false},        {"", false},
                        {"https://u:pw@ip.example/", false}, {"https://token@ip.example/", false},
                        {"http://u:pw@127.0.0.1/", false}};
    for (const auto& r : rows) {
        // The row with an empty value sets the variable to an empty string, and the result is
        // still nothing: the default does not step in for a value that was set but refused.
        setenv("KOVA_NEWSLETTER_URL", r.value, 1);
        auto url = service_url_setting("newsletter_url", "https://default.example/");
        EXPECT_EQ(url.has_value(), r.accepted) << r.value;
        if (r.accepted) {
            EXPECT_EQ(*url, r.value);
        }
    }
    unsetenv("KOVA_NEWSLETTER_URL");
    EXPECT_EQ(service_url_setting("newsletter_url", "https://default.example/"),
              "https://default.example/");
    // Neither a setting nor a default leaves no address at all.
    EXPECT_FALSE(service_url_setting("newsletter_url"));
}

}  // namespace
