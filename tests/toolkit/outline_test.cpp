// The outline: a tree shown as table rows, folded and unfolded by selection.
#include <gtest/gtest.h>

#include <map>

#include "tests/toolkit/table_fixture.h"
#include "toolkit/table/outline_view.h"

namespace kova_test {
namespace {

// Items are names; children are listed per name ("" is the root).
struct tree_delegate : LMNOutlineViewProtocol {
    // A name is also the key of its node, so names must be unique in the tree: two nodes with one
    // name would share their children.
    std::map<std::string, std::vector<std::string>> children;
    // Separate from children, so a test can mark a leaf as one that may fold, or give a node
    // children that can't be folded away.
    std::set<std::string> collapsable;
    std::vector<std::string> told;

    static std::string name(const std::any& item) {
        // An item without a value stands for the root and maps to "". Any other item must hold a
        // std::string, or the cast throws.
        return item.has_value() ? std::any_cast<std::string>(item) : std::string();
    }
    long outline_number_of_children(LMNOutlineView&, const std::any& item) override {
        // A name without an entry is a leaf. find is used because indexing the map would add an
        // empty entry for each leaf asked about.
        auto it = children.find(name(item));
        return it == children.end() ? 0 : long(it->second.size());
    }
    std::any outline_child(LMNOutlineView&, long index, const std::any& item) override {
        return children[name(item)][std::size_t(index)];
    }
    bool outline_is_collapsable(LMNOutlineView&, const std::any& item) override {
        return collapsable.contains(name(item));
    }
    LMNRowViewPtr outline_row_view(LMNOutlineView& o, long row) override {
        auto l = o.dequeue_row_view(row);
        // Takes the node from visible_nodes, so that list must be up to date before the outline
        // asks for row views. placement_fault later compares this object with the row.
        l->set_object(o.visible_nodes[std::size_t(row)]->object);
        return l;
    }
    void outline_selection_changed(LMNOutlineView&, long row, bool selected, bool) override {
        told.push_back(std::to_string(row) + (selected ? " on" : " off"));
    }
};

class OutlineTest : public TableTest {
  public:
    void SetUp() override {
        TableTest::SetUp();
        tree = std::make_shared<tree_delegate>();
        tree->children = {{"", {"A", "B"}}, {"A", {"A1", "A2", "A3"}}, {"B", {"B1", "B2"}}};
        tree->collapsable = {"A", "B"};
        outline = LMNView::make<LMNOutlineView>();
        outline->row_height = 30;
        controller->my_host_layer->attach_subview(outline);
        // Seven rows of 30 take 210 of the 300 units, and even the nine rows of the largest tree
        // here take 270, so every row is in view.
        outline->set_frame({0, 0, 400, 300});
        outline->outline_delegatex = tree;
        // The outline reads the tree through its delegate, so this has to follow both the delegate
        // and the tree. Tests that edit the tree later reload again for the same reason.
        outline->reload_data();
        host->render_frame();
    }
    std::vector<std::string> rows() const {
        std::vector<std::string> names;
        for (const auto& n : outline->visible_nodes)
            names.push_back(tree_delegate::name(n->object));
        return names;
    }
    // The name each placed layer shows at its row, checked against the rows.
    std::string placement_fault() const {
        for (const auto& l : outline->row_views) {
            // A negative row marks a view that is not placed at present, as after a fold.
            if (l->row < 0) continue;
            if (l->row >= long(outline->visible_nodes.size())) return "layer past the end";
            if (tree_delegate::name(l->object) != rows()[std::size_t(l->row)])
                return "row " + std::to_string(l->row) + " shows another node";
            // Positions are centres: row 4 belongs at 4 * 30 + 15 = 135. Only views that exist are
            // checked, so a row without a view goes unreported.
            if (l->position().y != l->row * 30 + 15)
                return "row " + std::to_string(l->row) + " misplaced";
        }
        return {};
    }
    void select(long row) {
        outline->select_row_with_event(row, nullptr, LMNTableView::direction::none);
    }

    std::shared_ptr<tree_delegate> tree;
    std::shared_ptr<LMNOutlineView> outline;
};

TEST_F(OutlineTest, ATwoLevelTreeFoldsAndUnfolds) {
    EXPECT_EQ(rows(), (std::vector<std::string>{"A", "A1", "A2", "A3", "B", "B1", "B2"}));
    std::vector<int> indents;
    for (const auto& n : outline->visible_nodes) indents.push_back(n->indent);
    EXPECT_EQ(indents, (std::vector<int>{1, 2, 2, 2, 1, 2, 2}));
    // Held across the fold to show that B's view moves to its new row instead of being replaced.
    auto a1 = outline->row_view_at(1), b = outline->row_view_at(4);

    select(0);
    EXPECT_EQ(rows(), (std::vector<std::string>{"A", "B", "B1", "B2"}));
    EXPECT_EQ(outline->number_of_rows, 4);
    // Checked before drain, since the folded row's view gives up its row and turns transparent
    // within the call. B moves from row 4 to row 1, so its centre is 30 + 15 = 45.
    EXPECT_EQ(a1->row, -1);
    EXPECT_EQ(a1->opacity(), 0);
    EXPECT_EQ(b->row, 1);
    EXPECT_EQ(b->position().y, 45);
    drain();
    EXPECT_EQ(placement_fault(), "");

    select(0);
    EXPECT_EQ(rows(), (std::vector<std::string>{"A", "A1", "A2", "A3", "B", "B1", "B2"}));
    EXPECT_EQ(b->row, 4);
    EXPECT_EQ(b->position().y, 4 * 30 + 15);
    for (long r : {1, 2, 3}) EXPECT_EQ(outline->row_view_at(r)->opacity(), 1) << r;
    drain();
    EXPECT_EQ(placement_fault(), "");
    // Row 0 was already selected at the second call, which therefore only unfolded it and reported
    // no change of selection.
    EXPECT_EQ(tree->told, (std::vector<std::string>{"0 on"}));
}

TEST_F(OutlineTest, RowsThatCannotFoldOnlySelect) {
    // Row 5 is B1, which is not marked collapsable.
    select(5);
    EXPECT_EQ(outline->visible_nodes.size(), 7u);
    EXPECT_EQ(selection(*outline), std::set<long>{5});
    tree->collapsable.insert("A2");
    outline->reload_data();
    select(2);  // A2 has no children: only its flag changes.
    EXPECT_FALSE(outline->visible_nodes[2]->expanded);
    EXPECT_EQ(outline->visible_nodes.size(), 7u);
    EXPECT_EQ(placement_fault(), "");
}

TEST_F(OutlineTest, AFoldedNodeHidesItsWholeSubtree) {
    tree->children["A2"] = {"A2x", "A2y"};
    tree->collapsable.insert("A2");
    outline->reload_data();
    EXPECT_EQ(rows(),
              (std::vector<std::string>{"A", "A1", "A2", "A2x", "A2y", "A3", "B", "B1", "B2"}));
    // Row 2 is A2, and folding it takes away its two children, nine rows to seven. Folding A next
    // hides A1, A2 and A3 as well, which leaves four.
    select(2);
    EXPECT_EQ(rows(), (std::vector<std::string>{"A", "A1", "A2", "A3", "B", "B1", "B2"}));
    select(0);
    EXPECT_EQ(rows(), (std::vector<std::string>{"A", "B", "B1", "B2"}));
    drain();
    EXPECT_EQ(placement_fault(), "");
    // Unfolding A shows A2 still folded.
    select(0);
    EXPECT_EQ(rows(), (std::vector<std::string>{"A", "A1", "A2", "A3", "B", "B1", "B2"}));
    drain();
    EXPECT_EQ(placement_fault(), "");
    // A2 kept its own folded state while A was folded, so it takes a second selection to bring
    // back its two children.
    select(2);
    EXPECT_EQ(rows().size(), 9u);
    drain();
    EXPECT_EQ(placement_fault(), "");
}

TEST_F(OutlineTest, RowsOutsideTheTreeDoNothing) {
    // Valid rows are 0 to 6, so 7 is the first one past the end. The direct calls below check that
    // toggling, collapsing and expanding each ignore a bad row too.
    select(7);
    select(-1);
    outline->toggle_row(99);
    outline->collapse_internal(-3);
    outline->expand_internal(12);
    EXPECT_EQ(rows().size(), 7u);
    EXPECT_TRUE(outline->selected_rows.empty());
    tree->children.clear();
    outline->reload_data();
    // The key is reported as handled even though an empty tree has no row to move to.
    EXPECT_TRUE(outline->key_down(key(XK_Up)));
    EXPECT_TRUE(outline->row_views.empty());
}

}  // namespace
}  // namespace kova_test
