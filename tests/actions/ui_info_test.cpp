/*
 * Checks the table that gives each action type its name, keys, colours and image, as the menus and
 * swipes use it. VKOActionUtility::ui_info() hands out one stored record per type, so many checks
 * compare addresses or walk the whole range of types by number. Image checks read single pixels to
 * tell a tinted drawing from an untinted one. The last test turns the stored keys into GTK
 * accelerators and looks for clashes among the results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "Core/utilities/color_utilities.h"
#include "actions/action_menu_infos.h"
#include "platform/layer/event.h"
#include "tests/support/fresh_folder.h"

namespace {

using T = vko_action_type;

const VKOActionUIInfo& ui(T type) {
    return VKOActionUtility::ui_info(type);
}

// Whether a pixel (premultiplied ARGB) is the opaque colour, each channel
// within one step of rounding.
::testing::AssertionResult is_opaque(std::uint32_t pixel, const platform::color& c) {
    // Alpha must be 1 as well, so a translucent pixel fails. For an opaque one, premultiplied and
    // plain colour values are the same and can be compared directly.
    const double want[] = {1.0, c.red, c.green, c.blue};
    for (int i = 0; i < 4; ++i) {
        // Shifts by 24, 16, 8 and 0 bits pick alpha, red, green and blue in the order of `want`.
        const int got = static_cast<int>((pixel >> (24 - 8 * i)) & 0xFF);
        // A channel of 0.5 is 127.5 on this scale, so both 127 and 128 pass, whichever way it was
        // rounded.
        if (std::abs(got - want[i] * 255.0) > 1.0)
            return ::testing::AssertionFailure() << std::hex << "pixel 0x" << pixel;
    }
    return ::testing::AssertionSuccess();
}

TEST(ActionUIInfo, EveryTypeHasOneSharedRecordOfItsOwnType) {
    for (int i = 0; i < vko_action_type_count; ++i) {
        auto type = static_cast<T>(i);
        // Compares addresses, not contents: a second call must return the same object, because
        // callers may hold on to the reference.
        EXPECT_EQ(&ui(type), &ui(type)) << i;
        EXPECT_EQ(ui(type).action_type, type) << i;
    }
}

TEST(ActionUIInfo, ConcurrentFirstCallsAllGetTheStoredRecord) {
    constexpr int workers = 8;
    // Sized before the threads start. Each worker appends to its own inner vector, so the outer
    // one does not move and no lock is needed.
    std::vector<std::vector<const VKOActionUIInfo*>> seen(workers);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        // The worker number is captured by value, since the loop variable changes while the
        // threads run.
        threads.emplace_back([w, &seen] {
            // Half the workers walk the vocabulary backwards, so the misses
            // meet in the middle.
            for (int n = 0; n < vko_action_type_count; ++n) {
                int i = w % 2 ? vko_action_type_count - 1 - n : n;
                seen[w].push_back(&ui(static_cast<T>(i)));
            }
        });
    }
    // All workers must be finished before their lists are read.
    for (auto& t : threads) t.join();
    for (int w = 0; w < workers; ++w) {
        for (int n = 0; n < vko_action_type_count; ++n) {
            // The same mapping as in the worker: entry 0 of an odd worker belongs to the last
            // type, not the first.
            int i = w % 2 ? vko_action_type_count - 1 - n : n;
            EXPECT_EQ(seen[w][n], &ui(static_cast<T>(i))) << "worker " << w << " type " << i;
        }
    }
}

TEST(ActionUIInfo, NoneAndSeparatorKeepTheDefaults) {
    const VKOActionUIInfo defaults;
    // Without this, the image comparison below could succeed on two empty images.
    ASSERT_TRUE(defaults.image) << "the default image is drawn";
    for (T type : {T::none, T::separator}) {
        const auto& info = ui(type);
        EXPECT_EQ(info.name, "none");
        EXPECT_EQ(info.image, defaults.image);
        EXPECT_TRUE(info.key_equivalent.empty());
        EXPECT_EQ(info.key_equivalent_modifier_mask, 0u);
        EXPECT_EQ(info.swipe_color, action_colors::light_grey);
        EXPECT_EQ(info.swipe_text_color, action_colors::white);
        EXPECT_FALSE(info.destructive);
    }
}

TEST(ActionUIInfo, KeysTitlesAndColoursOfTheTable) {
    struct row {
        T type;
        const char* name;
        const char* key;
        std::uint64_t mask;
        const char* gmail1;
        bool destructive;
    };
    const row rows[] = {
        {T::archive, "Archive", "\b", 0, "e", true},
        {T::trash, "Trash", "\b", 0x100000, "", true},
        {T::refresh_inbox_action, "Refresh", "r", 0x180000, "", false},
        {T::reply_all, "Reply All", "t", 0x80000, "r", false},
        {T::forward, "Forward", "f", 0x120000, "", false},
        {T::send_menu_message, "Send Message", "\n", 0x100000, "", false},
        {T::expand_thread, "Expand Thread", "e", 0x40000, "", false},
        {T::next_thread_message, "Go to Next Thread Message", "n", 0, "", false},
        {T::mark_as_unspam, "Mark as not spam", "", 0, "", true},
        {T::add_to_address_book, "Add To Contatcs", "", 0, "", false},
        {T::print, "Print", "", 0, "", false},
    };
    for (const auto& r : rows) {
        const auto& info = ui(r.type);
        EXPECT_EQ(info.name, r.name);
        EXPECT_EQ(info.key_equivalent, r.key) << r.name;
        EXPECT_EQ(info.key_equivalent_modifier_mask, r.mask) << r.name;
        EXPECT_EQ(info.gmail1_key_equivalent, r.gmail1) << r.name;
        EXPECT_TRUE(info.gmail2_key_equivalent.empty()) << r.name;
        EXPECT_EQ(info.destructive, r.destructive) << r.name;
    }
    // Compared with the image of a newly built record: this type keeps the default one.
    EXPECT_EQ(ui(T::refresh_inbox_action).image, VKOActionUIInfo().image);
    // Hues are written in degrees. The 360.0 keeps the division in floating point; with whole
    // numbers 190 / 360 would be 0.
    EXPECT_EQ(ui(T::archive).swipe_color, color_from_hsb(190 / 360.0, 1, 1, 1));
    EXPECT_EQ(ui(T::mark_as_starred).swipe_color, color_from_hsb(50 / 360.0, 1, 1, 1));
    EXPECT_EQ(ui(T::mark_as_unstarred).swipe_color, action_colors::yellow);
    EXPECT_EQ(ui(T::delete_).swipe_color, action_colors::red);
    EXPECT_EQ(ui(T::compose).swipe_color, action_colors::light_grey);
}

TEST(ActionUIInfo, CleanAllShowsTheArchiveImageUntintedWhereArchiveTintsIt) {
    auto plain = platform::image::named("swipe-archive");
    ASSERT_TRUE(plain);
    const auto& archive = ui(T::archive).image;
    const auto& clean_all = ui(T::clean_all).image;
    ASSERT_TRUE(archive && clean_all);
    // A point inside the lid, and a corner outside the drawing.
    const int x = plain->pixel_width() / 2, y = plain->pixel_height() / 4;
    // The pixel equals that of the file's own image, so no tint was applied; the archive record
    // shows its swipe hue at the same point.
    EXPECT_EQ(clean_all->pixel(x, y), plain->pixel(x, y));
    EXPECT_TRUE(is_opaque(archive->pixel(x, y), color_from_hsb(190 / 360.0, 1, 1, 1)));
    // Zero is a fully transparent pixel: tinting must colour the drawing and leave the area around
    // it empty.
    EXPECT_EQ(archive->pixel(0, plain->pixel_height() - 1), 0u);
    EXPECT_TRUE(is_opaque(ui(T::trash).image->pixel(x, plain->pixel_height() / 2),
                          color_from_hsb(320 / 360.0, 1, 1, 1)));
}

TEST(ActionUIInfo, AMissingImageLeavesTheImageEmptyAndTheRestOfTheRow) {
    const VKOActionUIInfo defaults;  // reads the default image while it is there
    // Remembered so that it can be put back before the checks; later tests in the same process
    // need the images.
    const auto resources = platform::image::resource_folder();
    platform::image::set_resource_folder(kova_test::fresh_folder("no_images"));
    // Built afresh and not taken from ui(), whose stored record may already hold an image from an
    // earlier call.
    auto info = make_action_ui_info(T::mark_as_spam);
    platform::image::set_resource_folder(resources);
    EXPECT_FALSE(info.image);
    EXPECT_EQ(info.name, "Mark as Spam");
    EXPECT_EQ(info.swipe_color, action_colors::white);
    EXPECT_EQ(info.swipe_text_color, action_colors::white);
    EXPECT_TRUE(info.destructive);
}

// Command and control both become GTK's control, so two keys that differ in the table can meet in
// one accelerator: "e" with either modifier gives the same result. The search for duplicates
// therefore runs on the converted keys.
TEST(ActionUIInfo, KeysBecomeGtkAcceleratorsAndNoTwoTypesShareOne) {
    struct row {
        const char* key;
        std::uint64_t mask;
        VKOMenuKey expected;
    };
    const row rows[] = {
        {"\b", 0, {"BackSpace", 0}},
        {"\b", action_key_command, {"BackSpace", platform::modifier_control}},
        {"\n",
         action_key_command | action_key_shift,
         {"Return", platform::modifier_control | platform::modifier_shift}},
        {"r",
         action_key_command | action_key_option,
         {"r", platform::modifier_control | platform::modifier_alt}},
        {"e", action_key_control, {"e", platform::modifier_control}},
        {"[", action_key_command, {"bracketleft", platform::modifier_control}},
        {"]", action_key_command, {"bracketright", platform::modifier_control}},
        {"", action_key_command, {"", 0}},
    };
    for (const auto& r : rows) EXPECT_EQ(menu_key(r.key, r.mask), r.expected) << r.key;

    std::set<std::pair<std::string, unsigned>> seen;
    for (int i = 0; i < vko_action_type_count; ++i) {
        const auto& info = ui(static_cast<T>(i));
        // Types without a key all convert to the same empty entry and would be reported as
        // clashes.
        if (info.key_equivalent.empty()) continue;
        auto key = menu_key(info.key_equivalent, info.key_equivalent_modifier_mask);
        EXPECT_FALSE(key.name.empty()) << info.name;
        // The insertion reports false when an earlier type already holds this name and modifier
        // pair.
        EXPECT_TRUE(seen.emplace(key.name, key.modifiers).second) << info.name << " shares its key";
    }
}

}  // namespace
