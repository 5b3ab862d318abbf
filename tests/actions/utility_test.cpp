/*
 * Checks the helpers that work on action rows: sorting a list for running, finding the pending
 * actions of a thread, and building undo and redo rows. Sorting works on shadows made from rows,
 * so that test writes its rows first and then adjusts the shadows in memory. The undo tests stay
 * inside a write transaction, because the new rows are inserted through it and linked to their
 * sources. Errors are expected as thrown VKOError values.
 */
#include "actions/action_vocabulary.h"
#include "tests/actions/action_fixture.h"

namespace kova_test {
namespace {

class ActionUtilityTest : public ActionRowTest {
  protected:
    // Looks the account up in the given transaction first, so the folder belongs to the same
    // transaction as the rows it is attached to.
    std::shared_ptr<VKOFolder> folder_of(transaction& tx, folder_type type) {
        return folder(VKOActionUtility::in_transaction(tx, account_), type);
    }

    // Puts a space after every label, the last one too, which is why the expected texts end in
    // one. A folder without a label shows as "?".
    static std::string labels(const std::vector<std::shared_ptr<VKOFolder>>& folders) {
        std::string out;
        for (auto& f : folders) out += f->gmailLabelId().value_or("?") + " ";
        return out;
    }
};

// The tree is outer with inner and a mark_as_read, inner with an archive and a trash, then an
// empty group and a single delete. Flattened, that leaves four actions, since groups themselves
// are not returned and the empty one adds nothing.
TEST_F(ActionUtilityTest, SortFlattensGroupsAtAnyDepthDropsRowsNotToRunAndKeepsTies) {
    VKOActionShadowList list;
    write([&](transaction& tx) {
        auto outer = insert(tx, vko_action_type::act_group);
        auto inner = insert(tx, vko_action_type::act_group, outer);
        insert(tx, vko_action_type::archive, inner);
        insert(tx, vko_action_type::trash, inner);
        insert(tx, vko_action_type::mark_as_read, outer);
        auto empty = insert(tx, vko_action_type::act_group);
        (void)empty;
        auto single = insert(tx, vko_action_type::delete_);
        list = {std::make_shared<VKOActionShadow>(outer), std::make_shared<VKOActionShadow>(empty),
                std::make_shared<VKOActionShadow>(single)};
    });
    auto& outer = list[0];
    auto& inner = *std::find_if(outer->actions_sub_shadow.begin(), outer->actions_sub_shadow.end(),
                                [](auto& s) { return s->act_group == 1; });
    // Returns a shared pointer to the shadow in the list, so a change made through it is seen by
    // the next sort. The type must be present: the result of the search is dereferenced unchecked.
    auto find = [](VKOActionShadowList& in, vko_action_type t) {
        return *std::find_if(in.begin(), in.end(), [t](auto& s) { return s->act_type == t; });
    };
    auto base = at();
    // Equal dates keep the listed order; earlier dates go first.
    find(inner->actions_sub_shadow, vko_action_type::archive)->act_create_date = base;
    find(inner->actions_sub_shadow, vko_action_type::trash)->act_create_date = base;
    find(outer->actions_sub_shadow, vko_action_type::mark_as_read)->act_create_date = base;
    // One second earlier than the rest, so the delete moves from the end of the list to the front.
    list[2]->act_create_date = base - std::chrono::seconds(1);

    auto names = [](const VKOActionShadowList& sorted) {
        std::string out;
        for (auto& s : sorted) out += std::string(action_case_name(s->act_type)) + " ";
        return out;
    };
    auto sorted = VKOActionUtility::sort_actions(list);
    EXPECT_EQ(sorted.size(), 4u);
    EXPECT_EQ(sorted.front()->act_type, vko_action_type::delete_);

    // With the trash and the delete switched off, the archive and the mark_as_read are left. Their
    // dates are equal, so they keep their order although they come from different depths.
    find(inner->actions_sub_shadow, vko_action_type::trash)->act_no_run = 1;
    list[2]->act_no_run = 1;
    EXPECT_EQ(names(VKOActionUtility::sort_actions(list)),
              names({find(inner->actions_sub_shadow, vko_action_type::archive),
                     find(outer->actions_sub_shadow, vko_action_type::mark_as_read)}));
    // Switches off the outer group alone. Its archive and mark_as_read could still run by their
    // own flags, so the empty result shows that a group's flag covers everything below it.
    outer->act_no_run = 1;
    EXPECT_TRUE(VKOActionUtility::sort_actions(list).empty());
    EXPECT_TRUE(VKOActionUtility::sort_actions({}).empty());
}

TEST_F(ActionUtilityTest, PendingFilterAndRemovalTest) {
    // An action is pending while it is created, running or failed, may be retried, has fewer than
    // five retries and is not marked as not to run. Each negative case breaks one of these
    // conditions; 4 and 5 retries mark the two sides of the limit.
    struct pending_case {
        const char* name;
        std::int16_t state, retry, retryable, no_run;
        bool pending;
    };
    const pending_case cases[] = {
        {"created", 0, 0, 1, 0, true},           {"running", 1, 0, 1, 0, true},
        {"failed, 4 retries", 4, 4, 1, 0, true}, {"failed, 5 retries", 4, 5, 1, 0, false},
        {"not retryable", 1, 0, 0, 0, false},    {"done", 3, 0, 1, 0, false},
        {"cancelled", 5, 0, 1, 0, false},        {"not to run", 0, 0, 1, 1, false},
    };
    write([&](transaction& tx) {
        for (auto& c : cases) {
            auto row = insert(tx, vko_action_type::archive);
            row->set_action_run_state(c.state);
            row->set_action_retry(c.retry);
            row->set_action_is_retryable(c.retryable);
            row->set_action_no_run(c.no_run);
            auto thread = VKOActionUtility::in_transaction(tx, thread_);
            auto pending = VKOActionUtility::retryable_pending_actions(*thread);
            bool found = std::find(pending.begin(), pending.end(), row) != pending.end();
            EXPECT_EQ(found, c.pending) << c.name;
            // Removed before the next case, so each is judged with no rows from earlier cases on
            // the thread.
            tx.remove(row);
        }

        auto trash = insert(tx, vko_action_type::trash);
        auto label = insert(tx, vko_action_type::modify_label);
        // A label change counts as a removal here because it takes a folder away, whereas the
        // trash above needs no folder set.
        label->add_action_folders_remove(folder_of(tx, folder_type::generic));
        auto read = insert(tx, vko_action_type::mark_as_read);
        // Has no type at all, and must be answered with false instead of an error.
        auto untyped = tx.insert<VKOAction>();
        EXPECT_TRUE(VKOActionUtility::removes_from_folder(*trash));
        EXPECT_TRUE(VKOActionUtility::removes_from_folder(*label));
        EXPECT_FALSE(VKOActionUtility::removes_from_folder(*read));
        EXPECT_FALSE(VKOActionUtility::removes_from_folder(*untyped));
    });
}

TEST_F(ActionUtilityTest, UndoRowsFollowTheReversalRules) {
    write([&](transaction& tx) {
        auto inbox = folder_of(tx, folder_type::inbox);
        auto starred = folder_of(tx, folder_type::starred);
        auto work = folder_of(tx, folder_type::generic);

        auto archive = insert(tx, vko_action_type::archive);
        archive->add_action_folders_remove(inbox);
        // The third argument chooses undo (true) or redo (false). An undo of an archive keeps the
        // type and moves the folder from the remove list to the add list, so the type alone does
        // not tell the direction.
        auto undo = VKOActionUtility::make_undo_redo_action(archive, nullptr, true, tx);
        EXPECT_EQ(undo->action_type(), "action_archive");
        EXPECT_EQ(labels(undo->action_folders_add()), "INBOX ");
        EXPECT_TRUE(undo->action_folders_remove().empty());
        EXPECT_EQ(undo->original_undo_action(), archive);
        EXPECT_EQ(undo->action_is_undo(), 1);
        EXPECT_EQ(undo->action_threads().size(), 1u);

        auto star = insert(tx, vko_action_type::mark_as_starred);
        star->add_action_folders_add(starred);
        auto unstar = VKOActionUtility::make_undo_redo_action(star, nullptr, true, tx);
        EXPECT_EQ(labels(unstar->action_folders_remove()), "STARRED ");
        // A redo repeats the folders in their original direction and links back through
        // original_redo_action, where an undo uses original_undo_action.
        auto restar = VKOActionUtility::make_undo_redo_action(star, nullptr, false, tx);
        EXPECT_EQ(restar->action_type(), "action_mark_as_starred");
        EXPECT_EQ(labels(restar->action_folders_add()), "STARRED ");
        EXPECT_EQ(restar->original_redo_action(), star);
        EXPECT_EQ(restar->action_is_redo(), 1);

        auto label = insert(tx, vko_action_type::modify_label);
        label->add_action_folders_add(work);
        label->add_action_folders_remove(inbox);
        // Both lists are filled here, so the undo has to exchange them, not merely move one.
        auto swapped = VKOActionUtility::make_undo_redo_action(label, nullptr, true, tx);
        EXPECT_EQ(labels(swapped->action_folders_add()), "INBOX ");
        EXPECT_EQ(labels(swapped->action_folders_remove()), "Work ");

        auto trash = insert(tx, vko_action_type::trash);
        // The folder the thread was trashed from. The undo needs it to know where to put the
        // thread back, and becomes a label change that adds it and removes the trash.
        trash->set_action_current_folder(work);
        auto untrash = VKOActionUtility::make_undo_redo_action(trash, nullptr, true, tx);
        EXPECT_EQ(untrash->action_type(), "action_modify_label");
        EXPECT_EQ(labels(untrash->action_folders_add()), "Work ");
        EXPECT_EQ(labels(untrash->action_folders_remove()), "TRASH ");

        for (auto type : {vko_action_type::delete_, vko_action_type::move_to}) {
            auto row = insert(tx, type);
            try {
                VKOActionUtility::make_undo_redo_action(row, nullptr, true, tx);
                // Reached only if nothing was thrown, which would otherwise let the test pass
                // unnoticed.
                ADD_FAILURE() << action_case_name(type);
            } catch (const VKOError& e) {
                EXPECT_EQ(e, action_error::missing_undo_action);
            }
        }
        auto unknown = tx.insert<VKOAction>();
        // Differs from the stored "action_archive" in one capital letter: type names are matched
        // exactly, so this row has no known type.
        unknown->set_action_type("action_Archive");
        EXPECT_THROW(VKOActionUtility::make_undo_redo_action(unknown, nullptr, true, tx), VKOError);
    });

    // Without a trash folder the undo of a trash only adds the folder back.
    write([&](transaction& tx) {
        // This account is given a Work folder and no trash folder, unlike the one used above.
        auto bare = tx.insert<VKOAccount>();
        bare->set_mail("bare@example.com");
        auto work = make_folder(tx, bare, folder_type::generic, "Work");
        auto trash = insert(tx, vko_action_type::trash, nullptr, bare);
        trash->set_action_current_folder(work);
        auto untrash = VKOActionUtility::make_undo_redo_action(trash, nullptr, true, tx);
        EXPECT_EQ(labels(untrash->action_folders_add()), "Work ");
        EXPECT_TRUE(untrash->action_folders_remove().empty());
    });
}

// The top row holds an archive, a group of another account with a draft upload and a trash, and a
// group with nothing but a delete. Undo has to go down two levels, leave out what cannot be
// reversed and drop a group that would end up empty.
TEST_F(ActionUtilityTest, UndoOfAGroupReversesTheMembersThatCanBeReversed) {
    write([&](transaction& tx) {
        auto other = make_account(tx, "b@example.com");
        auto top = insert(tx, vko_action_type::act_account_group);
        top->set_action_account_group(1);
        top->set_action_no_run(1);
        auto a = insert(tx, vko_action_type::archive, top);
        auto group_b = insert(tx, vko_action_type::act_group, top, other);
        insert(tx, vko_action_type::update_draft, group_b, other);
        auto b = insert(tx, vko_action_type::trash, group_b, other);
        auto only_delete = insert(tx, vko_action_type::act_group, top);
        insert(tx, vko_action_type::delete_, only_delete);

        // One reversible action somewhere below is enough, even beside members that have no undo.
        EXPECT_TRUE(VKOActionUtility::can_undo(*top));
        EXPECT_FALSE(VKOActionUtility::can_undo(*only_delete));
        auto undo = VKOActionUtility::make_undo_redo_action(top, nullptr, true, tx);
        // The flag was set to 1 above; building the undo clears it on the source row, so the call
        // changes more than the rows it creates.
        EXPECT_EQ(top->action_no_run(), 0);
        EXPECT_EQ(undo->action_type(), "action_account_group");
        EXPECT_EQ(undo->action_account_group(), 1);
        EXPECT_EQ(undo->original_undo_action(), top);
        // The delete-only group and the draft upload have no undo; the
        // archive and the trash are reversed, each linked to its source.
        auto members = undo->sub_actions();
        ASSERT_EQ(members.size(), 2u);
        std::set<std::shared_ptr<VKOAction>> sources;
        for (auto& m : members) {
            if (m->action_group() == 1) {
                // Of the two actions in this group only the trash has an undo, so the new group
                // has a single member.
                ASSERT_EQ(m->sub_actions().size(), 1u);
                auto leaf = m->sub_actions().front();
                EXPECT_EQ(leaf->action_type(), "action_modify_label");
                EXPECT_EQ(leaf->action_has_parent(), 1);
                sources.insert(leaf->original_undo_action());
            } else {
                EXPECT_EQ(m->action_has_parent(), 1);
                EXPECT_EQ(m->parent_action(), undo);
                sources.insert(m->original_undo_action());
            }
        }
        // A set, because the order of the new members is not part of the rule. It shows that each
        // reversal points to its own source action and not to the group.
        EXPECT_EQ(sources, (std::set<std::shared_ptr<VKOAction>>{a, b}));

        // Redo repeats every member, undoable or not.
        auto redo = VKOActionUtility::make_undo_redo_action(top, nullptr, false, tx);
        // The archive and both groups, including the delete-only one that the undo dropped.
        EXPECT_EQ(redo->sub_actions().size(), 3u);

        try {
            VKOActionUtility::make_undo_redo_action(only_delete, nullptr, true, tx);
            ADD_FAILURE();
        } catch (const VKOError& e) {
            EXPECT_EQ(e, action_error::missing_undo_action);
        }
        // A group without members fails even for a redo, and with a different error from a group
        // whose members have no undo.
        auto hollow = insert(tx, vko_action_type::act_group);
        try {
            VKOActionUtility::make_undo_redo_action(hollow, nullptr, false, tx);
            ADD_FAILURE();
        } catch (const VKOError& e) {
            EXPECT_EQ(e, action_error::missing_sub_actions);
        }
    });
}

}  // namespace
}  // namespace kova_test
