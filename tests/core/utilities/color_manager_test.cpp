/*
 * Checks that the colour manager fills its palette from a dark mode tracker and refreshes it when
 * the dark mode notification is posted. The tests flip the flag of a fake tracker and compare the
 * manager's public colours with values built by the same colour function, so exact equality is
 * sound. A palette change assigns only some colours, which makes the result depend on the palettes
 * applied before.
 */
#include "Core/utilities/color_manager.h"

#include <gtest/gtest.h>

#include "Core/utilities/color_utilities.h"

namespace {

struct fake_tracker : VKODarkModeProtocol {
    bool dark = false;
    bool darkmode() const override { return dark; }
};

// With saturation 0 the hue has no effect, and red, green and blue all equal the brightness.
platform::color grey(double b) {
    return color_from_hsb(0, 0, b, 1.0);
}

}  // namespace

TEST(ColorManager, StartUpBuildsThePaletteTheTrackerAsksFor) {
    // A new manager for each mode, so no colour can be left over from the other palette.
    for (bool dark : {false, true}) {
        auto tracker = std::make_shared<fake_tracker>();
        tracker->dark = dark;
        VKOColorManager manager;
        manager.apply_dark_mode(tracker);
        EXPECT_EQ(manager.dark, tracker);
        EXPECT_EQ(manager.folder_background, grey(dark ? 0.1 : 0.92)) << dark;
        EXPECT_EQ(manager.subject, grey(dark ? 0.7 : 0.25)) << dark;
        EXPECT_EQ(manager.folder_icons, manager.accent);
        EXPECT_EQ(manager.accent, color_from_hsb(0.975, 0.93, 0.95, 1.0));
    }
}

TEST(ColorManager, FollowsDarkModeChangesAndKeepsUnassignedColours) {
    auto tracker = std::make_shared<fake_tracker>();
    VKOColorManager manager;
    // Taken before any palette is applied, to show later that neither palette touches these two.
    const auto orange = manager.orange;
    const auto super_light = manager.superLightGray;
    manager.apply_dark_mode(tracker);
    EXPECT_EQ(manager.subjectRead, grey(0.47));

    tracker->dark = true;
    // Changing the flag alone does nothing; the manager reads the tracker again when this is
    // posted. The checks follow at once, so the observer has to run before post returns.
    platform::notification_center::default_center().post("dark_mode_changed_noty");
    EXPECT_EQ(manager.folder_background, grey(0.1));
    EXPECT_EQ(manager.sfondoX, grey(0.0));
    // The dark palette leaves these alone: they keep the light palette's or
    // the constructed value.
    EXPECT_EQ(manager.subjectRead, grey(0.47));
    EXPECT_EQ(manager.orange, orange);
    EXPECT_EQ(manager.superLightGray, super_light);

    tracker->dark = false;
    int other = 0;
    // Sent with an unrelated object, to show that the manager reacts whoever the sender is.
    platform::notification_center::default_center().post("dark_mode_changed_noty", &other);
    EXPECT_EQ(manager.folder_background, grey(0.92));
    EXPECT_EQ(manager.folder_button, grey(0.6));  // light keeps dark's value
}
