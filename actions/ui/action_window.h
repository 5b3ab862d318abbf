// The Actions window: every stored action row, newest first, three lines a
// row (title, what it applies to, details), following the store live. The
// remove button deletes the selected row, "Clean" deletes them all; both run
// one at a time on the window's own queue. It inspects and clears the action
// queue only: nothing here runs, retries or undoes an action.
//
// Main thread.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "platform/entity/main_context.h"
#include "platform/operation/operation_queue.h"
#include "toolkit/controllers/generic_window_controller.h"
#include "toolkit/controllers/table_screens.h"

class VKOActionTableCellView : public VKOTableCellView {
  public:
    VKOActionTableCellView();

    Gtk::Label* action_name_field;
    Gtk::Label* action_desc_field;
    Gtk::Label* action_info_field;

    // Fills the three lines from an action row; anything else leaves them.
    void show_item(const VKOTableItem& item) override;
};

class VKOActionTableViewController : public VKOCoreTableViewController {
  public:
    // The list of the shared main context unless told otherwise.
    explicit VKOActionTableViewController(std::shared_ptr<platform::entity::main_context> context =
                                              platform::entity::main_context::shared());

    std::shared_ptr<platform::entity::main_context> context;
    platform::operation_queue clean_action_queue{"clean_action_queue", 1};
    Gtk::Button btn_action_del;
    Gtk::Button btn_clean;

    void setup_interface() override;
    std::shared_ptr<platform::entity::list_monitor> make_monitor() override;
    VKOTableCellView* make_cell_view(long row) override;
    void table_view_selection_did_change() override;

    // Deletes the selected row; nothing when no action is selected.
    void remove_action();
    // Deletes every stored action.
    void clean_actions();
};

class VKOActionWindowController : public VKOGenericWindowController {
  public:
    static constexpr const char* frame_key = "action_framex";

    std::shared_ptr<VKOViewController> make_content_view_controller() override;
    void window_did_load() override;
};

// Brings the one Actions window forward: the one in `kept`, or a new one
// opened for `owner` into `kept` (true then). The owner empties `kept` when
// the window closes.
bool show_action_window(std::shared_ptr<VKOActionWindowController>& kept,
                        const std::shared_ptr<VKOManageWindowControllerProtocol>& owner);
