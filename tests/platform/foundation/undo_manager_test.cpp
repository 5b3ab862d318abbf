/*
 * Checks undo and redo through edits that register their own reversal. Undoing runs the steps of
 * the latest group, and whatever those steps register in turn becomes the redo; steps that
 * register nothing leave nothing to redo. Grouping, action names and a step that throws are
 * checked on the same manager interface.
 */
#include "platform/foundation/undo_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A document whose edits register their own reversal, the way a client of
// the undo manager does.
struct counter_document {
    platform::undo_manager& undo;
    int value = 0;
    std::vector<std::string> log;

    void add(int n, const std::string& name) {
        value += n;
        log.push_back("add " + std::to_string(n));
        undo.begin_undo_grouping();
        // The reversal is add itself with the sign turned, so running it registers the opposite
        // again. From 7, undo calls add(-2) and gives 5, and redo calls add(2) and gives 7.
        undo.register_undo("add:", [this, n, name] { add(-n, name); });
        undo.set_action_name(name);
        undo.end_undo_grouping();
    }
};

TEST(UndoManager, UndoAndRedoAlternateAndKeepTheActionName) {
    platform::undo_manager undo;
    counter_document doc{undo};
    doc.add(5, "Archive");
    doc.add(2, "Trash");
    EXPECT_EQ(undo.undo_action_name(), "Trash");
    EXPECT_EQ(undo.undo_selectors(), std::vector<std::string>{"add:"});

    EXPECT_TRUE(undo.undo());
    EXPECT_EQ(doc.value, 5);
    EXPECT_EQ(undo.redo_action_name(), "Trash");
    EXPECT_TRUE(undo.redo());
    EXPECT_EQ(doc.value, 7);
    EXPECT_EQ(undo.undo_action_name(), "Trash");
    EXPECT_TRUE(undo.undo());
    EXPECT_TRUE(undo.undo());
    EXPECT_EQ(doc.value, 0);
    // Both edits are undone, so there is nothing left: undo returns false and the two redo entries
    // stay.
    EXPECT_FALSE(undo.undo());
    EXPECT_EQ(undo.redo_count(), 2u);

    // A new edit after undoing drops what could have been redone.
    doc.add(1, "Star");
    EXPECT_FALSE(undo.can_redo());
    EXPECT_EQ(undo.undo_count(), 1u);
}

TEST(UndoManager, GroupsFoldNestedStepsAndDropEmptyOnes) {
    platform::undo_manager undo;
    std::string trace;
    undo.begin_undo_grouping();
    undo.register_undo("a:", [&] { trace += "a"; });
    // The inner group becomes part of the outer one, so the two steps count as a single undo.
    undo.begin_undo_grouping();
    undo.register_undo("b:", [&] { trace += "b"; });
    undo.end_undo_grouping();
    undo.set_action_name("Both");
    undo.end_undo_grouping();
    undo.begin_undo_grouping();
    undo.end_undo_grouping();
    EXPECT_EQ(undo.undo_count(), 1u);
    EXPECT_EQ(undo.undo_selectors(), (std::vector<std::string>{"a:", "b:"}));
    EXPECT_TRUE(undo.undo());
    // Steps run last registered first.
    EXPECT_EQ(trace, "ba");
    EXPECT_FALSE(undo.can_redo()) << "the steps registered no reversal";
}

TEST(UndoManager, AThrowingStepLeavesTheManagerUsable) {
    platform::undo_manager undo;
    undo.register_undo("boom:", [] { throw std::runtime_error("boom"); });
    EXPECT_THROW(undo.undo(), std::runtime_error);
    // The exception must not leave the manager marked as undoing, or the next step would be taken
    // for a redo.
    EXPECT_FALSE(undo.is_undoing());
    int n = 0;
    undo.register_undo("inc:", [&] { ++n; });
    EXPECT_TRUE(undo.undo());
    EXPECT_EQ(n, 1);
}

}  // namespace
