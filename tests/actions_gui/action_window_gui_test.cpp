// The Actions window over a small store: one window at a time, rows newest
// first, the remove button following the selection, deletions through the
// store, and the size kept across openings.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <gtkmm/init.h>

#include "actions/action_utility.h"
#include "actions/ui/action_window.h"
#include "platform/entity/main_context.h"
#include "tests/support/mail_fixture.h"
#include "tests/support/main_loop.h"

namespace {

using kova_test::at;
using kova_test::run_until;
using kova_test::transaction;

// Owns the open window's controller through kept, the slot that show_action_window fills. The slot
// empties only when the close callback arrives, so tests cancel the controller and then run the
// main loop until kept is null.
class KeepingOwner : public VKOManageWindowControllerProtocol {
  public:
    std::shared_ptr<VKOActionWindowController> kept;
    int closed = 0;
    void window_controller_closed(VKOGenericWindowController& controller) override {
        ++closed;
        // Compared by address, so the closing of some other controller is counted but doesn't drop
        // the one now kept.
        if (kept.get() == &controller) kept.reset();
    }
};

class ActionWindowTest : public kova_test::MailStoreTest {
  protected:
    static void SetUpTestSuite() {
        gtk_init();
        Gtk::init_gtkmm_internals();
    }
    void SetUp() override {
        MailStoreTest::SetUp();
        write([&](transaction& tx) {
            auto a = make_account(tx, "a@example.com");
            auto m = add_message(tx, a, "t1", at(), {folder_type::inbox});
            m->set_subject(std::string("Quarterly report"));
            // The hours 1, 3, 2 differ from insertion order and from its reverse, so the expected
            // Trash (3), Mark as Read (2), Archive (1) can only come out if the rows are sorted.
            const std::pair<vko_action_type, int> rows[] = {{vko_action_type::archive, 1},
                                                            {vko_action_type::trash, 3},
                                                            {vko_action_type::mark_as_read, 2}};
            for (auto [type, hour] : rows) {
                auto action = tx.insert<VKOAction>();
                action->set_action_type(std::string(action_type_raw_value(type)));
                action->set_date(at(hour));
                action->add_action_threads(m->thread());
            }
        });
        // Must precede any opening of the window, since show_action_window is given no store.
        platform::entity::stack::set_default_stack(store_);
        owner = std::make_shared<KeepingOwner>();
    }
    // The order matters: the window closes while its owner can still receive the callback, and the
    // shared context and default stack are let go before the base class tears down.
    void TearDown() override {
        if (owner->kept) {
            owner->kept->cancel();
            run_until([&] { return !owner->kept; });
        }
        owner.reset();
        platform::entity::main_context::release_shared();
        platform::entity::stack::set_default_stack(nullptr);
        MailStoreTest::TearDown();
    }

    VKOActionTableViewController& table() {
        return dynamic_cast<VKOActionTableViewController&>(*owner->kept->content_view_controller());
    }
    // Reads the titles in row order, with "?" holding the place of a row that isn't a VKOAction.
    // Actions listed here need a stored type that action_type_from_raw recognises.
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        auto& rows = table().rows();
        for (std::int64_t i = 0; i < rows.size(); ++i) {
            auto action = std::dynamic_pointer_cast<VKOAction>(rows.item_at(i));
            out.push_back(
                action
                    ? VKOActionUtility::ui_info(*action_type_from_raw(*action->action_type())).name
                    : "?");
        }
        return out;
    }
    // Counts in the store itself, not in the table's rows. The call waits for the block to finish,
    // so n is filled before it is returned.
    std::int64_t stored_actions() {
        std::int64_t n = 0;
        store_->perform_write_and_wait([&](transaction& tx) { n = tx.count<VKOAction>(); });
        return n;
    }

    std::shared_ptr<KeepingOwner> owner;
};

TEST_F(ActionWindowTest, OneWindowListsTheRowsAndDeletesTheSelectedOneThenKeepsItsSize) {
    ASSERT_TRUE(show_action_window(owner->kept, owner));
    auto first = owner->kept;
    EXPECT_FALSE(show_action_window(owner->kept, owner));
    EXPECT_EQ(owner->kept, first);
    EXPECT_EQ(first->window()->get_title(), "Actions");
    EXPECT_EQ(titles(), (std::vector<std::string>{"Trash", "Mark as Read", "Archive"}));

    // This reference belongs to the first window's table; after the reopening below, table() is
    // called again to reach the new one.
    auto& screen = table();
    EXPECT_FALSE(screen.btn_action_del.get_sensitive());
    screen.table_view().select_row(1);
    EXPECT_TRUE(screen.btn_action_del.get_sensitive());
    screen.table_view().deselect_all();
    EXPECT_FALSE(screen.btn_action_del.get_sensitive());
    screen.remove_action();  // nothing selected: nothing goes

    screen.table_view().select_row(1);
    screen.remove_action();
    // The rows follow the store through the main loop, so the new size has to be waited for, not
    // read straight after remove_action.
    ASSERT_TRUE(run_until([&] { return screen.rows().size() == 2; }));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Trash", "Archive"}));
    EXPECT_EQ(stored_actions(), 2);
    // The selected row went: so did the button.
    EXPECT_FALSE(screen.btn_action_del.get_sensitive());

    first->window()->set_default_size(1000, 700);
    // Without this, the local pointer would keep the old controller in existence after the owner
    // lets go of it.
    first.reset();
    owner->kept->cancel();
    ASSERT_TRUE(run_until([&] { return !owner->kept; }));
    EXPECT_EQ(owner->closed, 1);

    ASSERT_TRUE(show_action_window(owner->kept, owner));
    int w = 0, h = 0;
    // The second window is a new one, so 1000 by 700 can only have been carried over from the
    // first.
    owner->kept->window()->get_default_size(w, h);
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(h, 700);
    EXPECT_EQ(table().rows().size(), 2);

    table().clean_actions();
    ASSERT_TRUE(run_until([&] { return table().rows().size() == 0; }));
    EXPECT_EQ(stored_actions(), 0);
}

TEST_F(ActionWindowTest, AReusedCellShowsNoEarlierDescription) {
    ASSERT_TRUE(show_action_window(owner->kept, owner));
    auto with_subject = std::dynamic_pointer_cast<VKOAction>(table().rows().item_at(0));
    ASSERT_TRUE(with_subject);
    std::shared_ptr<VKOAction> bare;
    // Inserted with no type, date or thread, so its place among the four rows isn't assumed; the
    // loop below finds it by its empty thread list.
    write([&](transaction& tx) { tx.insert<VKOAction>(); });
    ASSERT_TRUE(run_until([&] { return table().rows().size() == 4; }));
    for (std::int64_t i = 0; i < 4; ++i) {
        auto action = std::dynamic_pointer_cast<VKOAction>(table().rows().item_at(i));
        if (action && action->action_threads().empty()) bare = action;
    }
    ASSERT_TRUE(bare);
    // One cell shows two items in turn, as a list does when it recycles cells. Showing the bare
    // action must clear the subject left by the first, not merely skip setting it.
    VKOActionTableCellView cell;
    cell.show_item(with_subject);
    EXPECT_EQ(cell.action_desc_field->get_text(), "Quarterly report");
    cell.show_item(bare);
    EXPECT_EQ(cell.action_desc_field->get_text(), "");
    EXPECT_EQ(cell.action_name_field->get_text(), "none");
    EXPECT_TRUE(std::string(cell.action_info_field->get_text()).starts_with(" State: created,"));
}

}  // namespace
