// The web assets: templates with their dark style sheet, the cache, and the
// asset folders copied at start-up.
#include <gtest/gtest.h>

#include "Core/config/appearance.h"
#include "Core/error/errors.h"
#include "content/html_manager.h"
#include "platform/foundation/file_system.h"
#include "tests/support/fresh_folder.h"
#include "tests/support/shared_log.h"

namespace kova_test {
namespace {

namespace fs = std::filesystem;

// Tests VKOHtmlManager against two kinds of bundle: a small one written by SetUp, where a test
// decides which files are missing, and the real one, which must be complete. Templates are loaded
// as text with their dark marker filled in or emptied according to global_dark_mode, while the
// render and composer loaders copy files into a folder given by the test. Failures show up in two
// ways: loading a template or resource throws, while the copying steps write a log line that the
// tests look up by its prefix.
class HtmlManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setup_shared_log();
        bundle_ = fresh_folder("bundle");
        // The marker stands here twice, inside and outside the style element, so a replacement
        // that stopped after the first would be noticed.
        put("BodyTemplateTable.html", "<style>#CSSDARKMODE#</style>#CSSDARKMODE#|table");
        put("BodyTemplateTableDark.css", "dark");
        put("BodyTemplateMessage.html", "message");
        put("BodyTemplateNoMessageSelected.html", "<style>#CSSDARKMODE#</style>");
        put("BodyInlineMessage.css", "inline");
        put("BodyInlineMessageDark.css", "inline-dark");
    }
    // The flag is global and would otherwise stay dark for later tests, also when an assertion
    // ends a test early.
    void TearDown() override { global_dark_mode = false; }

    static bool logged(const std::string& prefix) {
        return !shared_log_lines_starting(prefix).empty();
    }

    void put(const std::string& name, const std::string& text) {
        platform::write_file_atomically(bundle_ / name, text);
    }

    fs::path bundle_;
};

TEST_F(HtmlManagerTest, TheDarkMarkerFollowsTheAppearance) {
    VKOHtmlManager manager(bundle_);
    EXPECT_EQ(manager.load_template(body_template::table, false), "<style></style>|table");
    // No companion is read in light mode, even where none exists.
    EXPECT_EQ(manager.load_template(body_template::no_message_selected, false), "<style></style>");
    global_dark_mode = true;
    EXPECT_EQ(manager.load_template(body_template::table, false), "<style>dark</style>dark|table");
    // The second argument set to true gives the light text although dark mode is on.
    EXPECT_EQ(manager.load_template(body_template::table, true), "<style></style>|table");
    // This template has no marker, so its lack of a dark companion does no harm in dark mode.
    EXPECT_EQ(manager.load_template(body_template::message, false), "message");
    EXPECT_EQ(manager.load_inline_css(), "<style>inline</style><style>inline-dark</style>");
    try {
        // The same template loaded in light mode above; having been read once does not hide the
        // missing companion.
        manager.load_template(body_template::no_message_selected, false);
        FAIL() << "a dark template without its companion";
    } catch (const VKOError& e) {
        EXPECT_TRUE(e.is(render_error::missing_html_template));
    }
    global_dark_mode = false;
    // The second style element stays in light mode, but empty. The result follows the flag at each
    // call, although the texts were read before.
    EXPECT_EQ(manager.load_inline_css(), "<style>inline</style><style></style>");
    // SetUp writes no file for this template.
    EXPECT_THROW(manager.load_template(body_template::collection, false), VKOError);
    EXPECT_THROW(manager.load_resource("../bundle/BodyTemplateMessage.html"), VKOError);

    // The first text read is kept for the life of the manager.
    put("BodyTemplateMessage.html", "changed");
    // The text was first read in the dark mode check above, so the changed file is not seen.
    EXPECT_EQ(manager.load_template(body_template::message, false), "message");
}

TEST_F(HtmlManagerTest, RenderAssetsAreCopiedUnderTheirPageNames) {
    // The real bundle: every file the pages refer to is there.
    const auto folder = fresh_folder("assets");
    VKOHtmlManager real(VKOHtmlManager::default_bundle_folder());
    real.load_render_html(folder);
    EXPECT_EQ(real.render_assets_path, folder);
    for (const char* name :
         {"reply.png", "menu.png", "BodyTemplateTable.js", "spinner.gif", "icons8-star.svg",
          "icons8-star-selected.svg", "inbox_kova_screen.jpg"})
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    // The script is stored as BodyTemplateTableJs.js but copied as BodyTemplateTable.js, so the
    // contents are compared across the two names.
    EXPECT_EQ(
        platform::read_file(folder / "BodyTemplateTable.js"),
        platform::read_file(VKOHtmlManager::default_bundle_folder() / "BodyTemplateTableJs.js"));

    // A missing resource costs one line and the list goes on.
    VKOHtmlManager sparse(bundle_);
    // Just two of the listed assets are added; both must arrive although others, such as
    // cancel.png, are missing.
    put("icons8-more.svg", "m");
    put("empty.png", "e");
    const auto partial = fresh_folder("partial");
    sparse.load_render_html(partial);
    EXPECT_TRUE(fs::exists(partial / "icons8-more.svg"));
    EXPECT_TRUE(fs::exists(partial / "empty.png"));
    EXPECT_TRUE(logged("copy_resource missing cancel.png"));
}

TEST_F(HtmlManagerTest, TheRealBundleHoldsEveryComposerScript) {
    const auto folder = fresh_folder("composer_assets");
    VKOHtmlManager real(VKOHtmlManager::default_bundle_folder());
    // The log may already hold lines, so the loop below starts at this count and judges just those
    // written by this load.
    const auto before = shared_log_lines().size();
    real.load_composer_html(folder);
    const auto lines = shared_log_lines();
    for (auto line = lines.begin() + static_cast<std::ptrdiff_t>(before); line != lines.end();
         ++line)
        for (const char* tag : {"jquery_internal_path ", "copy_mac_composer_resources ",
                                "js_composer_internal_path ", "copy_resource missing "})
            EXPECT_FALSE(line->starts_with(tag)) << *line;
    EXPECT_TRUE(fs::is_regular_file(real.js_composer_internal_path));
    EXPECT_EQ(real.js_composer_internal_path.filename(), "composer.js");
    EXPECT_EQ(real.jquery_internal_path.filename(), "jquery-3.3.1.min.js");
    for (const char* name : {"jquery-ui.min.js", "jquery-3.3.1.min.js", "ComposerMac.js",
                             "ComposerMac.css", "Autolinker.min.js"})
        EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
}

TEST_F(HtmlManagerTest, ComposerPreparationStopsWithoutItsScripts) {
    VKOHtmlManager manager(bundle_);
    put("ComposerMac.js", "c");
    const auto folder = fresh_folder("composer");
    manager.load_composer_html(folder);
    EXPECT_TRUE(logged("jquery_internal_path "));
    // ComposerMac.js is in the bundle but jQuery is not, and even the script that exists is not
    // copied: preparation stops before it fills the folder.
    EXPECT_TRUE(fs::is_empty(folder));
    // Without a folder the call logs one line and returns; it does not throw.
    manager.load_composer_html(std::nullopt);
    EXPECT_TRUE(logged("load_composer_html no assests_path"));

    // An existing file is never replaced.
    const auto target = folder / "picture.png";
    platform::write_file_atomically(target, "old");
    platform::write_file_atomically(bundle_ / "picture.png", "new");
    // The target path is returned although nothing was copied, so the result does not tell a new
    // copy from a file that was already there.
    EXPECT_EQ(manager.copy_asset(folder, bundle_ / "picture.png"), target);
    EXPECT_EQ(platform::read_file(target), "old");
}

}  // namespace
}  // namespace kova_test
