// The accordion: one expanded group filling what the headers leave, or a
// scrolling column when the view is too short.
#include <gtest/gtest.h>

#include "tests/operations/operation_fixture.h"
#include "tests/toolkit/table_fixture.h"
#include "toolkit/scroll/accordion_view.h"

namespace kova_test {
namespace {

// Lays out an accordion in a hosted view and checks frames, scrolling and the calls its elements
// receive. Each group supplies a real header and table but only records what it is told, so a
// frame read through frame_of() isn't set by the group itself. groups_delegate hands the groups to
// the accordion and names the current one, and make_accordion() wires everything together and
// drains the main loop. The expected numbers rest on headers 36 high and rows 24 high.
struct group : LMNAccordionElementProtocol {
    std::shared_ptr<LMNView> header = LMNView::make<LMNView>();
    std::shared_ptr<LMNTableView> body = LMNView::make<LMNTableView>();
    std::shared_ptr<rows_delegate> rows = std::make_shared<rows_delegate>();
    // One entry per animate_to_frame call, as up, animated and target frame; the duration is
    // dropped.
    std::vector<std::tuple<bool, bool, platform::rect>> moves;
    int reselected = 0;

    explicit group(long n) {
        rows->rows = n;
        body->row_height = 24;
        body->table_delegatex = rows;
    }
    void view_did_load(LMNViewControllerView& v) override {
        v.attach_subview(header);
        v.attach_subview(body);
    }
    std::shared_ptr<LMNView> button() override { return header; }
    std::shared_ptr<LMNTableView> table_view() override { return body; }
    void animate_to_frame(bool up, bool animated, platform::rect f, double) override {
        moves.emplace_back(up, animated, f);
    }
    void select_current_folder_row() override { ++reselected; }
};

struct groups_delegate : LMNAccordionViewProtocol {
    std::vector<std::shared_ptr<group>> groups;
    // An index into groups, with -1 for none. The check in accordion_is_current_element must come
    // first, because -1 cast to size_t would index far outside the vector.
    long current = -1;
    std::vector<std::shared_ptr<LMNAccordionElementProtocol>> accordion_elements() override {
        return {groups.begin(), groups.end()};
    }
    bool accordion_is_current_element(const LMNAccordionElementProtocol& e) override {
        // Elements are compared by address, so two groups with equal content stay distinct.
        return current >= 0 && &e == groups[std::size_t(current)].get();
    }
};

class AccordionTest : public TableTest {
  public:
    // The delegate, its current index and the frame must be in place before set_elements(), which
    // builds the layout from them. The final drain lets the queued work and animations finish, so
    // tests read settled frames.
    std::shared_ptr<LMNAccordionView> make_accordion(int count, double height, long current,
                                                     long rows_each = 5) {
        groups = std::make_shared<groups_delegate>();
        for (int i = 0; i < count; ++i)
            groups->groups.push_back(std::make_shared<group>(rows_each));
        groups->current = current;
        host->resize({300, height});
        auto a = LMNView::make<LMNAccordionView>();
        controller->my_host_layer->attach_subview(a);
        a->set_frame({0, 0, 300, height});
        a->accordion_delegatex = groups;
        a->set_elements();
        drain();
        return a;
    }
    platform::rect frame_of(int k) const { return groups->groups[std::size_t(k)]->view()->frame(); }

    std::shared_ptr<groups_delegate> groups;
};

TEST_F(AccordionTest, ThreeGroupsFillTheViewWithHeadersAgainstTheEdges) {
    auto a = make_accordion(3, 400, 1);
    EXPECT_FALSE(a->oversize);
    EXPECT_EQ(a->expanded_index, 1);
    EXPECT_EQ(frame_of(0), (platform::rect{0, 0, 300, 36}));
    // The two other headers take 72 of the 400, leaving 328 for the expanded group with its own
    // header; the last group therefore starts at 36 + 328 = 364.
    EXPECT_EQ(frame_of(1), (platform::rect{0, 36, 300, 328}));
    EXPECT_EQ(frame_of(2), (platform::rect{0, 364, 300, 36}));
    EXPECT_TRUE(groups->groups[1]->wrapper_delegatex.lock()->expanded_accorddion);
    EXPECT_FALSE(groups->groups[0]->wrapper_delegatex.lock()->expanded_accorddion);
    EXPECT_EQ(groups->groups[1]->moves.back(),
              std::make_tuple(true, true, platform::rect{0, 36, 300, 328}));
    // The reselect call reaches group 0, although group 1 is both current and expanded.
    EXPECT_EQ(groups->groups[0]->reselected, 1);
    // A collapsed group's table has loaded its rows too.
    EXPECT_EQ(groups->groups[0]->body->number_of_rows, 5);
}

TEST_F(AccordionTest, TenGroupsInAShortViewScrollToTheExpandedHeader) {
    auto a = make_accordion(10, 500, 6, 30);
    EXPECT_TRUE(a->oversize);
    const double table = 30 * 24;
    // Ten headers take 360 of the 500, too little room for 720 of rows. The expanded table keeps
    // its full height, so the content is 324 + 720 + 36 = 1080 high.
    EXPECT_EQ(a->scroll_view->content_size.height, 9 * 36 + table + 36);
    EXPECT_EQ(frame_of(6), (platform::rect{0, 6 * 36, 300, table + 36}));
    EXPECT_EQ(frame_of(9).max_y(), 9 * 36 + table + 36);
    // The six headers above group 6 are scrolled away: 6 * 36 = 216, within the 1080 - 500 = 580
    // that can be scrolled.
    EXPECT_EQ(a->scroll_view->offset().y, 6 * 36);
}

TEST_F(AccordionTest, ExpandingTellsTheDirectionAndRepeatsNothing) {
    auto a = make_accordion(4, 400, 3);
    auto& g1 = *groups->groups[1];
    a->expand_element(g1);
    EXPECT_EQ(a->expanded_index, 1);
    // Going from group 3 to group 1 counts as up; the way back below does not.
    EXPECT_TRUE(std::get<0>(g1.moves.back()));
    const auto moves = g1.moves.size();
    // Expanding the group that is already open must send it no further move.
    a->expand_element(g1);
    EXPECT_EQ(g1.moves.size(), moves);
    drain();
    a->expand_element(*groups->groups[3]);
    EXPECT_FALSE(std::get<0>(groups->groups[3]->moves.back()));
    drain();
    // Three headers above end at 108, which leaves 400 - 108 = 292 for the last group.
    EXPECT_EQ(frame_of(3), (platform::rect{0, 108, 300, 292}));
}

TEST_F(AccordionTest, NoCurrentGroupExpandsTheFirstAndABoundsChangeRelaysAtOnce) {
    auto a = make_accordion(3, 400, -1);
    EXPECT_EQ(a->expanded_index, 0);
    host->resize({300, 350});
    // No drain follows, so the frames below show that a bounds change is laid out within this
    // call. The open group gets 350 - 72 = 278, and the last header starts at 36 + 278 = 314.
    a->set_frame({0, 0, 300, 350});
    EXPECT_FALSE(a->oversize);
    EXPECT_FALSE(groups->groups[0]->view()->has_animations());
    EXPECT_EQ(frame_of(0), (platform::rect{0, 0, 300, 278}));
    EXPECT_EQ(frame_of(2), (platform::rect{0, 314, 300, 36}));
    EXPECT_FALSE(std::get<1>(groups->groups[0]->moves.back()));
}

TEST_F(AccordionTest, NoGroupsAndStrangersOnlyWarn) {
    auto count = [](const std::string& text) {
        VKOLogger::shared().flush();
        auto lines = captured_log().lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const log_line& l) { return l.text == text; });
    };
    // The count is taken beforehand, so only the line this test adds matters.
    const auto before = count("manage_expand accordion out of index 0 elements 0");
    auto a = make_accordion(0, 400, -1);
    EXPECT_EQ(a->expanded_index, 0);
    EXPECT_TRUE(a->element_wrappers.empty());
    EXPECT_EQ(count("manage_expand accordion out of index 0 elements 0"), before + 1);
    // This group was never handed to the delegate, so the accordion has no wrapper for it; the
    // call logs a line and leaves the index alone.
    group stranger(1);
    a->expand_element(stranger);
    EXPECT_EQ(a->expanded_index, 0);
    EXPECT_EQ(count("cannt find wrapper for element"), 1);
}

}  // namespace
}  // namespace kova_test
