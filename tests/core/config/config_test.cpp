#include "Core/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/fresh_folder.h"

namespace fs = std::filesystem;

namespace {

struct roots {
    fs::path support;
    fs::path temp;
};

roots fresh_roots(const char* name) {
    fs::path base = kova_test::fresh_folder(std::string("config/") + name);
    fs::create_directories(base / "support");
    return {base / "support", base / "cache" / "KovaOSX7"};
}

void touch(const fs::path& p) {
    std::ofstream(p) << "x";
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace

TEST(Environment, RawValuesAndCaseNames) {
    EXPECT_EQ(raw_value(VKOEnvironment::dev), "DEV");
    EXPECT_EQ(raw_value(VKOEnvironment::pub), "PUB");
    EXPECT_EQ(raw_value(VKOEnvironment::prd), "PRD");
    EXPECT_EQ(case_name(VKOEnvironment::prd), "prd");
    EXPECT_EQ(environment_from_raw_value("PUB"), VKOEnvironment::pub);
    for (const char* bad : {"pub", "Prd", "", "PRD "}) {
        EXPECT_FALSE(environment_from_raw_value(bad)) << bad;
    }
    EXPECT_EQ(device_type_from_raw_value(0), DeviceType::mac);
    EXPECT_EQ(device_type_from_raw_value(2), DeviceType::ipad);
    EXPECT_FALSE(device_type_from_raw_value(3));
    EXPECT_FALSE(device_type_from_raw_value(-1));
}

TEST(Config, NothingIsTouchedBeforeSetup) {
    auto r = fresh_roots("untouched");
    VKOConfig config(r.support, r.temp);
    EXPECT_EQ(config.app_system_temp_path, r.temp);
    EXPECT_FALSE(config.app_path);
    EXPECT_FALSE(config.environment);
    EXPECT_EQ(config.html_render_version, "1");
    EXPECT_TRUE(fs::is_empty(r.support));
    EXPECT_FALSE(fs::exists(r.temp));
}

TEST(Config, SetupCreatesTheFolderTree) {
    auto r = fresh_roots("tree");
    VKOConfig config(r.support, r.temp);
    config.setup(VKOEnvironment::dev, "KovaOSX7");

    const fs::path app = r.support / "KovaOSX7";
    const std::pair<std::optional<fs::path>, fs::path> expected[] = {
        {config.app_path, app},
        {config.app_data_path, app / "Database"},
        {config.app_file_path, app / "Files"},
        {config.pref_path, app / "Preferences"},
        {config.app_icons_path, app / "Icons"},
        {config.app_render_path, app / "Render/1"},
        {config.app_render_icon_path, app / "Render/1/Icons"},
        {config.app_render_assets_path, app / "Render/1/Assets"},
        {config.app_html_composer_path, app / "RenderComposer/1"},
        {config.app_composer_assets_path, app / "RenderComposer/1/Assets"},
        {config.app_html_signature_path, app / "RenderSignature/1"},
        {config.app_signature_assets_path, app / "RenderSignature/1/Assets"},
        {config.app_custom_temp_path, app / "Tmp"},
        {config.app_attach_cache_path, r.temp / "AttachCache"},
    };
    for (const auto& [field, path] : expected) {
        ASSERT_TRUE(field) << path;
        EXPECT_EQ(*field, path);
        EXPECT_TRUE(fs::is_directory(path)) << path;
    }
    // Mail and temporary files are private to the user.
    EXPECT_EQ(mode_of(app), 0700u);
    EXPECT_EQ(mode_of(r.temp), 0700u);
    EXPECT_EQ(mode_of(r.temp / "AttachCache"), 0700u);

    EXPECT_EQ(config.environment, VKOEnvironment::dev);
    EXPECT_EQ(config.device_type, DeviceType::mac);
    EXPECT_TRUE(config.os_version);
    EXPECT_TRUE(config.os_system);
    // A test build carries no identifier; the versions come from the build.
    EXPECT_FALSE(config.app_id);
    EXPECT_TRUE(config.app_short_version);
}

TEST(Config, SecondStartEmptiesTheRebuiltFoldersAndKeepsTheRest) {
    auto r = fresh_roots("second");
    {
        VKOConfig first(r.support, r.temp);
        first.setup(VKOEnvironment::pub, "KovaOSX7");
    }
    const fs::path app = r.support / "KovaOSX7";
    const fs::path kept[] = {app / "Database/Kova.sqlite", app / "Files/message.eml",
                             app / "Preferences/preference.plist", app / "Icons/avatar.png",
                             r.temp / "AttachCache/report.pdf"};
    const fs::path emptied[] = {app / "Render/1/Assets/viewer.css",
                                app / "Render/1/page.html",
                                app / "Render/old",
                                app / "RenderComposer/1/Assets/editor.js",
                                app / "RenderSignature/1/Assets/sig.js",
                                app / "Tmp/scratch",
                                r.temp / "Drops/image.png"};
    fs::create_directories(r.temp / "Drops");
    for (const auto& p : kept) touch(p);
    for (const auto& p : emptied) touch(p);
    for (const auto& p : emptied) ASSERT_TRUE(fs::exists(p)) << p;

    VKOConfig second(r.support, r.temp);
    second.setup(VKOEnvironment::pub, "KovaOSX7");
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    for (const auto& p : emptied) EXPECT_FALSE(fs::exists(p)) << p;
    for (const char* folder : {"Render/1/Icons", "Render/1/Assets", "RenderComposer/1/Assets",
                               "RenderSignature/1/Assets", "Tmp"}) {
        EXPECT_TRUE(fs::is_directory(app / folder)) << folder;
        EXPECT_TRUE(fs::is_empty(app / folder)) << folder;
    }
}

TEST(Config, WithoutAFolderNameTheAppNameIsUsed) {
    auto r = fresh_roots("unnamed");
    VKOConfig config(r.support, r.temp);
    config.setup(VKOEnvironment::pub, std::nullopt);
    EXPECT_EQ(config.app_path, r.support / "APP");

    set_app_name("Kova Mail");
    VKOConfig named(r.support, r.temp);
    named.setup(VKOEnvironment::pub, std::nullopt);
    EXPECT_EQ(named.app_path, r.support / "Kova Mail");
    set_app_name("APP");
}

TEST(Config, AFolderThatCannotBeMadeFailsSetup) {
    auto r = fresh_roots("blocked");
    fs::create_directories(r.support / "KovaOSX7");
    touch(r.support / "KovaOSX7/Database");
    VKOConfig config(r.support, r.temp);
    EXPECT_THROW(config.setup(VKOEnvironment::pub, "KovaOSX7"), fs::filesystem_error);
    // Fields set before the failure keep their values; later ones stay unset.
    EXPECT_EQ(config.app_path, r.support / "KovaOSX7");
    EXPECT_FALSE(config.app_data_path);
    EXPECT_FALSE(config.app_render_path);
    EXPECT_FALSE(config.device_type);
}

// Runs in a child process: 0 when setup fails for want of permission before
// any folder is made.
int setup_in_read_only_support_folder() {
    auto r = fresh_roots("read-only");
    fs::permissions(r.support, fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() == 0) {
        // Permissions do not bind the superuser: go on as an ordinary user who
        // owns the read-only folder, reaching it from inside.
        const fs::path base = r.support.parent_path();
        fs::permissions(base, fs::perms::others_exec, fs::perm_options::add);
        if (::chown(r.support.c_str(), 65534, 65534) != 0 || ::chdir(base.c_str()) != 0 ||
            ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            return 3;
        }
        r = {"support", "cache/KovaOSX7"};
    }
    VKOConfig config(r.support, r.temp);
    try {
        config.setup(VKOEnvironment::pub, "KovaOSX7");
    } catch (const fs::filesystem_error& e) {
        return e.code() == std::errc::permission_denied && !config.app_path ? 0 : 2;
    }
    return 1;
}

TEST(ConfigDeathTest, AReadOnlySupportFolderFailsSetup) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(setup_in_read_only_support_folder()), testing::ExitedWithCode(0), "");
}

TEST(Config, ATemporaryFolderReplacedByALinkIsRefused) {
    auto r = fresh_roots("linked-temp");
    fs::path elsewhere = r.support.parent_path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(r.temp.parent_path());
    fs::create_directory_symlink(elsewhere, r.temp);
    VKOConfig config(r.support, r.temp);
    EXPECT_THROW(config.setup(VKOEnvironment::pub, "KovaOSX7"), fs::filesystem_error);
    EXPECT_FALSE(config.app_attach_cache_path);
    EXPECT_FALSE(fs::exists(elsewhere / "AttachCache"));
}
