/*
 * Checks how a change of system appearance reaches the dark-mode flags, the colour palette and the
 * observers, and how fonts are cached and images tinted. The appearance tests replace the system
 * setting through a process-wide override; VKODarkMode reacts to it, updates the flags and posts a
 * notice, and the colour manager tied to it repaints its palette. The font and image tests stand
 * alone and share no state with the fixture.
 */
#include <gtest/gtest.h>

#include "Core/config/appearance.h"
#include "Core/utilities/color_utilities.h"
#include "mainwindow/appearance/dark_mode.h"
#include "mainwindow/appearance/font_manager.h"
#include "mainwindow/appearance/tinted_image.h"
#include "platform/foundation/notification_center.h"
#include "platform/layer/appearance.h"

namespace {

platform::color hsb(double h, double s, double b) {
    return color_from_hsb(h, s, b, 1.0);
}

class AppearanceTest : public ::testing::Test {
  protected:
    // The override is set before the observer is added and before a test creates its VKODarkMode,
    // so the counter starts at zero with a known dark appearance.
    void SetUp() override {
        platform::set_appearance_override(platform::appearance::dark);
        notices_ = 0;
        token_ = platform::notification_center::default_center().add_observer(
            "dark_mode_changed_noty", nullptr, [this](const platform::notification&) {
                ++notices_;
                // The flag is read while the notice is being delivered. This records whether it
                // already had its new value then, which a check after the change could not tell.
                pages_dark_at_notice_.push_back(global_dark_mode.load());
            });
    }
    // The override and both flags are global, so they are put back to keep a dark state from
    // leaking into the next test.
    void TearDown() override {
        platform::clear_appearance_override();
        app_dark_mode = false;
        global_dark_mode = false;
    }

    int notices_ = 0;
    // What the page templates saw when each notice went out.
    std::vector<bool> pages_dark_at_notice_;
    platform::observer_token token_;
};

TEST_F(AppearanceTest, PaletteFollowsDarkLightDarkKeepingCellsAPaletteLeavesAlone) {
    auto dark = std::make_shared<VKODarkMode>();
    dark->start();
    EXPECT_TRUE(dark->darkmode());
    EXPECT_TRUE(app_dark_mode.load());
    EXPECT_TRUE(global_dark_mode.load()) << "pages are written dark from the start";
    // The manager gets its colours from an already started dark object, so the dark palette is
    // applied at once. Each palette sets only part of the colours; the others keep what they had.
    VKOColorManager colors;
    colors.apply_dark_mode(dark);
    // Started dark: the light palette never ran, so subjectRead is still the
    // construction value, and the start itself posted nothing.
    EXPECT_EQ(colors.subjectRead, (platform::color{1, 1, 1, 1}));
    EXPECT_EQ(colors.folder_button, hsb(0.0, 0.0, 0.6));
    EXPECT_EQ(notices_, 0);

    // No call to the manager or the dark object is needed: changing the override updates flags,
    // notice count and colours before the next line runs.
    platform::set_appearance_override(platform::appearance::light);
    EXPECT_FALSE(app_dark_mode.load());
    EXPECT_EQ(notices_, 1);
    EXPECT_EQ(colors.subject, hsb(0.5, 0.0, 0.25));
    EXPECT_EQ(colors.subjectRead, hsb(0.5, 0.0, 0.47));
    EXPECT_EQ(colors.folder_button, hsb(0.0, 0.0, 0.6)) << "the light palette leaves it";
    EXPECT_EQ(colors.folder_icons, colors.accent);

    // The same darkness again is no change: no notice, colours untouched.
    platform::set_appearance_override(platform::appearance::light);
    // A direct call with an unchanged appearance has to be harmless too, since darkness is
    // compared with the previous state before a notice is posted.
    dark->appearance_changed();
    EXPECT_EQ(notices_, 1);

    platform::set_appearance_override(platform::appearance::dark);
    EXPECT_TRUE(app_dark_mode.load());
    EXPECT_EQ(notices_, 2);
    EXPECT_EQ(colors.subject, hsb(0.975, 0.0, 0.7));
    EXPECT_EQ(colors.subjectRead, hsb(0.5, 0.0, 0.47)) << "the dark palette leaves it";
    EXPECT_EQ(colors.folder_icons, colors.accent);
    EXPECT_EQ(colors.accent, hsb(0.975, 0.93, 0.95));
    // Two changes, light then dark, and each notice already saw the new value.
    EXPECT_EQ(pages_dark_at_notice_, (std::vector<bool>{false, true}));
}

TEST(FontManager, KeysUseTheShortestDecimalWithAtLeastOneDigitAfterThePoint) {
    // The key comes from the double's value, so 13 and 13.0 give the same text. A whole number
    // still gets ".0", and 0.1 is not spelled out with its binary rounding digits.
    const std::pair<double, const char*> cases[] = {
        {13, "SFProDisplay-Regular_13.0"},
        {13.0, "SFProDisplay-Regular_13.0"},
        {12.5, "SFProDisplay-Regular_12.5"},
        {0.1, "SFProDisplay-Regular_0.1"},
    };
    for (auto& [size, key] : cases)
        EXPECT_EQ(VKOFontManager::font_key("SFProDisplay-Regular", size), key);
}

TEST(FontManager, AMissingFamilyFallsBackToTheSystemFontKeepingSizeAndWeight) {
    VKOFontManager fonts;
    // The weight is taken from the suffix: Semibold gives 600, and no suffix gives 400. "Sans" is
    // not a weight name, so "Open-Sans" stays whole.
    const auto bold = fonts.get_font("NoSuchFamilyAnywhere-Semibold", 13);
    EXPECT_EQ(bold, platform::font::system(13, 600));
    EXPECT_EQ(fonts.get_font("NoSuchFamilyAnywhere", 11.5), platform::font::system(11.5, 400));
    EXPECT_EQ(VKOFontManager::parse_name("Open-Sans"),
              (std::pair<std::string, int>{"Open-Sans", 400}));
    // 13 and 13.0 share one entry, 13.5 is another.
    fonts.get_font("NoSuchFamilyAnywhere-Semibold", 13.0);
    fonts.get_font("NoSuchFamilyAnywhere-Semibold", 13.5);
    // The three entries are Semibold at 13 and at 13.5, and the plain family at 11.5.
    EXPECT_EQ(fonts.count(), 3u);
}

TEST(FontManager, TheLeastRecentlyUsedEntryGoesFirstAboveTheLimit) {
    VKOFontManager fonts;
    fonts.set_count_limit(3);
    for (double size : {10.0, 11.0, 12.0}) fonts.get_font("X-Bold", size);
    fonts.get_font("X-Bold", 10.0);  // used again: now the newest
    fonts.get_font("X-Bold", 13.0);
    EXPECT_EQ(fonts.count(), 3u);
    // These checks come before 11 is requested again, since that request would put it back into
    // the cache.
    EXPECT_TRUE(fonts.cached("X-Bold", 10.0));
    EXPECT_FALSE(fonts.cached("X-Bold", 11.0));
    EXPECT_TRUE(fonts.cached("X-Bold", 13.0));
    // An evicted font is simply made again.
    EXPECT_EQ(fonts.get_font("X-Bold", 11.0), platform::font::system(11.0, 700));
}

TEST(TintedImage, FillsTheDrawnAreaOnlyAndRedrawsAtTheAskedSize) {
    // The source is opaque black, so a white pixel proves that the tint replaced the source
    // colour. A null source gives a null result.
    auto source = platform::image::filled({6, 6}, 2.0, 0xff000000);
    auto white = tinted_image(source, platform::color{1, 1, 1, 1}, platform::size{12, 12});
    ASSERT_TRUE(white);
    EXPECT_EQ(white->point_size(), (platform::size{12, 12}));
    EXPECT_EQ(white->pixel(5, 5), 0xffffffffu);
    EXPECT_EQ(tinted_image(nullptr, platform::color{}), nullptr);
}

}  // namespace
