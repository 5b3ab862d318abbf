/*
 * Walks the action types by numeric value, from 0 up to vko_action_type_count, and compares each
 * one's route with index ranges written out here. An enumerator that shifts into another range
 * therefore shows up as a failure. Totals back up the checks by index, and names, titles and undo
 * rules are sampled for chosen types.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "actions/action_utility.h"
#include "actions/action_vocabulary.h"

namespace {

vko_action_type type_at(int index) {
    return static_cast<vko_action_type>(index);
}

TEST(ActionVocabulary, RoutingClassesFollowTheIndexTable) {
    int counts[3] = {0, 0, 0};
    for (int i = 0; i < vko_action_type_count; ++i) {
        // The ranges hold 1 + 13 + 1 + 9 + 2 = 26 interface-only indices; 17 to 22 are the 6
        // compose ones, and the remaining 32 of 64 are stored.
        bool interface_only = i == 16 || (i >= 27 && i <= 39) || i == 41 || (i >= 50 && i <= 58) ||
                              i == 61 || i == 63;
        bool compose = i >= 17 && i <= 22;
        auto expected = interface_only ? action_route::interface_only
                        : compose      ? action_route::compose
                                       : action_route::stored;
        EXPECT_EQ(route_of(type_at(i)), expected) << "index " << i;
        // The route's own value is the array index, so the enumerators must stay 0, 1 and 2 in the
        // order interface_only, compose, stored.
        ++counts[static_cast<int>(route_of(type_at(i)))];
    }
    EXPECT_EQ(counts[0], 26);
    EXPECT_EQ(counts[1], 6);
    EXPECT_EQ(counts[2], 32);
    EXPECT_EQ(route_of(vko_action_type::show_message_eml), action_route::stored);
}

TEST(ActionVocabulary, CaseNamesAndFamilies) {
    const std::pair<vko_action_type, const char*> names[] = {
        {vko_action_type::snooze, "snooze"},
        {vko_action_type::delete_, "delete"},
        {vko_action_type::refresh_inbox_action, "refresh_inbox_action"},
        {vko_action_type::reply_all, "reply_all"},
        {vko_action_type::toggle_single_thread_message, "toggle_single_thread_message"},
        {vko_action_type::show_message_render_content, "show_message_render_content"},
        {vko_action_type::act_account_group, "act_account_group"},
        {vko_action_type::act_group, "act_group"},
        {vko_action_type::mark_as_unstarred, "mark_as_unstarred"},
    };
    for (auto& [type, name] : names) EXPECT_EQ(action_case_name(type), name);

    std::string drafts;
    int undoable = 0;
    for (int i = 0; i < vko_action_type_count; ++i) {
        // Gathered as text so that a failure prints which indices joined or left the drafts.
        if (is_draft_type(type_at(i))) drafts += std::to_string(i) + " ";
        undoable += has_undo_rule(type_at(i)) ? 1 : 0;
    }
    EXPECT_EQ(drafts, "44 45 46 47 48 49 ");
    EXPECT_EQ(undoable, 10);
    EXPECT_FALSE(has_undo_rule(vko_action_type::delete_));
    EXPECT_FALSE(has_undo_rule(vko_action_type::move_to));
}

TEST(ActionVocabulary, UndoNamesComeFromTheTitleTable) {
    EXPECT_EQ(VKOActionUtility::ui_info(vko_action_type::archive).name, "Archive");
    EXPECT_EQ(VKOActionUtility::ui_info(vko_action_type::mark_as_unstarred).name, "Remove Star");
    EXPECT_EQ(VKOActionUtility::ui_info(vko_action_type::none).name, "none");
    EXPECT_EQ(VKOActionUtility::ui_info(vko_action_type::separator).name, "none");
    EXPECT_TRUE(VKOActionUtility::ui_info(vko_action_type::trash).destructive);
    EXPECT_FALSE(VKOActionUtility::ui_info(vko_action_type::mark_as_read).destructive);
    // Equal addresses mean ui_info returns a reference to one lasting entry, not a fresh copy for
    // each call.
    EXPECT_EQ(&VKOActionUtility::ui_info(vko_action_type::trash),
              &VKOActionUtility::ui_info(vko_action_type::trash));
}

}  // namespace
