/*
 * Gives visible table rows their turns to load a sender icon and checks who gets one, when, and
 * what stops them. A call to roll() starts a pass, the roller hands a turn to one cell through
 * reload_sender_icon, and the next cell waits until finish_operation reports that turn done. The
 * fake cells hold their turn until told to end it, so a test can freeze a pass halfway. Turns
 * arrive through the main loop, so each expectation either runs the loop until it holds or lets it
 * settle to show that nothing came.
 */
#include "people/table_roller.h"

#include <gtest/gtest.h>

#include "Core/lifecycle/app_activity.h"
#include "Core/preferences/preference_data.h"
#include "tests/support/main_loop.h"
#include "toolkit/table/table_view.h"

namespace kova_test {
namespace {

// A table whose visible rows the test names.
class fake_table_view : public LMNTableView {
  public:
    index_set visible;
    index_set visible_row_indexes(long margin) const override {
        // The roller must ask for exactly the rows on screen, with no extra margin around them.
        EXPECT_EQ(margin, 0);
        return visible;
    }
};

// A row that keeps each turn until the test ends it.
class fake_cell : public LMNCellView, public VKOMacTableCellRollerProtocol {
  public:
    bool message = true;
    bool fetched = false;
    int turns = 0;
    std::shared_ptr<VKOMacTableRoller> roller;
    std::shared_ptr<VKOBaseOperation> turn;

    bool roller_has_message() const override { return message; }
    bool icon_fetched() const override { return fetched; }
    void reload_sender_icon(const std::shared_ptr<VKOMacTableRoller>& r,
                            const std::shared_ptr<VKOMacTableCellRollerProtocol>&,
                            const std::shared_ptr<VKOBaseOperation>& t) override {
        ++turns;
        roller = r;
        turn = t;
    }
    // Valid only after a turn has been given, since roller is null until then.
    void end_turn() {
        // The field is emptied before the call, so a new turn stored while finish_operation runs
        // is not wiped afterwards.
        auto t = std::exchange(turn, nullptr);
        roller->finish_operation(t);
    }
};

class fake_owner : public VKOMacTableRollerProtocol {
  public:
    // Made as a fake_table_view, which is what the static_cast in table() relies on.
    std::shared_ptr<LMNTableView> view = LMNView::make<fake_table_view>();
    const std::shared_ptr<LMNTableView>& table_view() override { return view; }
    fake_table_view& table() { return static_cast<fake_table_view&>(*view); }
};

class TableRoller : public ::testing::Test {
  protected:
    // Five rows exist but only 1, 2 and 3 are visible; rows 0 and 4 are there to show that hidden
    // rows get no turn.
    void SetUp() override {
        VKOPreferenceData::shared().set("pref_show_icons", std::int64_t(1));
        owner = std::make_shared<fake_owner>();
        for (long row = 0; row < 5; ++row) {
            auto row_view = LMNView::make<LMNRowView>();
            row_view->row = row;
            auto cell = LMNView::make<fake_cell>();
            row_view->cell_view = cell;
            cells.push_back(cell);
            owner->table().row_views.push_back(row_view);
        }
        owner->table().visible = {1, 2, 3};
        roller = std::make_shared<VKOMacTableRoller>("ICON_ROLLER", owner);
        // Without this subscription the posted activity notifications would not reach the roller.
        roller->observe_application_activity();
    }
    void TearDown() override {
        // The preferences are shared by the whole process, so a value changed by one test is put
        // back.
        VKOPreferenceData::shared().set("pref_show_icons", std::int64_t(1));
    }

    int total_turns() const {
        int n = 0;
        for (const auto& c : cells) n += c->turns;
        return n;
    }
    // Turns the main loop a little, for hops that should not happen.
    static void settle() {
        // The condition is never true, so the loop runs for the full 100 ms and a wrong turn has
        // time to show up.
        run_until([] { return false; }, std::chrono::milliseconds(100));
    }

    std::shared_ptr<fake_owner> owner;
    std::vector<std::shared_ptr<fake_cell>> cells;
    std::shared_ptr<VKOMacTableRoller> roller;
};

TEST_F(TableRoller, VisibleRowsWithoutPictureTakeTurnsOneAtATime) {
    // Row 2 already has its icon, so the expected order is row 1, then row 3.
    cells[2]->fetched = true;
    roller->roll();
    ASSERT_TRUE(run_until([&] { return cells[1]->turns == 1; }));
    settle();
    EXPECT_EQ(cells[3]->turns, 0) << "the next turn waits for the first to end";
    cells[1]->end_turn();
    ASSERT_TRUE(run_until([&] { return cells[3]->turns == 1; }));
    cells[3]->end_turn();
    // The flag drops only after the last waiting row has ended its turn.
    ASSERT_TRUE(run_until([&] { return !roller->rolling; }));
    EXPECT_EQ(cells[0]->turns + cells[2]->turns + cells[4]->turns, 0);
}

TEST_F(TableRoller, ATickDuringATurnDoesNothing) {
    roller->roll();
    ASSERT_TRUE(run_until([&] { return cells[1]->turns == 1; }));
    // Row 1 still holds its turn, so this call must neither restart the pass nor add a second one.
    roller->roll();
    settle();
    EXPECT_EQ(total_turns(), 1);
    EXPECT_TRUE(roller->rolling);
}

TEST_F(TableRoller, DeactivationCancelsTheTurnsAndActivationStartsAfresh) {
    roller->roll();
    ASSERT_TRUE(run_until([&] { return cells[1]->turns == 1; }));
    platform::notification_center::default_center().post(app_will_resign_active_noty);
    settle();
    EXPECT_EQ(cells[2]->turns + cells[3]->turns, 0) << "queued turns were cancelled";
    roller->roll();
    settle();
    EXPECT_EQ(total_turns(), 1) << "the pass still counts as running";

    // Checked without running the loop in between: the flag is already reset when post returns.
    platform::notification_center::default_center().post(app_did_become_active_noty);
    EXPECT_FALSE(roller->rolling);
    // Only row 4 is visible now, so a turn there must come from the new pass and not from a
    // leftover of the old one.
    owner->table().visible = {4};
    roller->roll();
    ASSERT_TRUE(run_until([&] { return cells[4]->turns == 1; }));
}

TEST_F(TableRoller, TurnsNeedTheSettingTheIconRollerAndAMessage) {
    // Only the integer 1 switches turns on; the integer 2 and the text "1" both count as off.
    const std::pair<std::any, bool> settings[] = {{std::int64_t(1), true},
                                                  {std::int64_t(0), false},
                                                  {std::int64_t(2), false},
                                                  {std::string("1"), false}};
    for (const auto& [value, turns] : settings) {
        VKOPreferenceData::shared().set("pref_show_icons", value);
        // Clears the pass that the previous case left running; otherwise roll() would be ignored.
        roller->app_moved_to_foreground();
        for (auto& c : cells) c->turns = 0;
        roller->roll();
        if (turns) {
            ASSERT_TRUE(run_until([&] { return cells[1]->turns == 1; }));
            cells[1]->end_turn();
            ASSERT_TRUE(run_until([&] { return cells[2]->turns == 1; }));
            // Row 2 still holds its turn and row 3 is waiting, so the rest is cancelled before the
            // next setting is tried.
            roller->app_moved_to_background();
        } else {
            ASSERT_TRUE(run_until([&] { return !roller->rolling; }));
            EXPECT_EQ(total_turns(), 0);
        }
    }

    VKOPreferenceData::shared().set("pref_show_icons", std::int64_t(1));
    for (auto& c : cells) c->message = false;
    roller->app_moved_to_foreground();
    roller->roll();
    ASSERT_TRUE(run_until([&] { return !roller->rolling; }));
    EXPECT_EQ(total_turns(), 0);

    for (auto& c : cells) c->message = true;
    // Same owner, same rows and same setting: only the roller's name differs, and that alone ends
    // the pass without a turn.
    auto other = std::make_shared<VKOMacTableRoller>("OTHER", owner);
    other->roll();
    ASSERT_TRUE(run_until([&] { return !other->rolling; }));
    EXPECT_EQ(total_turns(), 0);
}

TEST_F(TableRoller, TheTimerTicksEveryTwoSecondsOnTheMainQueue) {
    auto& timer = roller->roll_timer();
    EXPECT_TRUE(timer.is_running());
    EXPECT_DOUBLE_EQ(timer.interval(), 2.0);
    EXPECT_DOUBLE_EQ(timer.tolerance(), 0.0);
    // Asking again returns the same timer object rather than creating a second one.
    EXPECT_EQ(&roller->roll_timer(), &timer);
}

}  // namespace
}  // namespace kova_test
