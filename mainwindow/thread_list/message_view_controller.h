// The thread list: the centre pane of the main window. It shows the index
// rows of the folder the account manager has selected (or of the current
// search), newest first, as a layer table of message rows; turns the table's
// selection into the manager's selected threads; marks threads read by the
// user's preference; offers the row menu and the swipes; animates rows in and
// out; and shows its states: the strips (empty folder, syncing, sending, no
// connection), the "No Messages" background, pull to refresh and loading
// older threads near the end.
//
// Main thread only; the notification and reachability calls hop there.
// Delayed work (mark as read, the strips) is scheduled on the main queue at
// a deadline, never cancelled, and checks again when it runs whether the
// state it depends on still holds.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/error/errors.h"
#include "Core/lifecycle/reachability.h"
#include "actions/action_clean_folder_operations.h"
#include "google/account_manager.h"
#include "google/search_info.h"
#include "mainwindow/interface/interface.h"
#include "mainwindow/search/search_field_view_controller.h"
#include "mainwindow/thread_list/message_row.h"
#include "mainwindow/thread_list/message_strips.h"
#include "mainwindow/window/pane_protocols.h"
#include "platform/foundation/notification_center.h"
#include "sync/app_cycle_manager.h"
#include "toolkit/controllers/table_view_controller.h"

class VKOFolder;
class VKOMessage;
class VKOThread;
class VKOThreadSort;

// The neighbours the list calls; unset ones are the process's.
struct VKOMessageListServices {
    using threads = std::vector<std::shared_ptr<VKOThread>>;
    using refresh_done = std::function<void(std::optional<VKOError>)>;

    std::shared_ptr<platform::entity::main_context> context;
    std::shared_ptr<VKOAccountManager> manager;
    // The action manager's perform_action with threads only.
    std::function<void(vko_action_type, threads)> perform;
    // Opens a draft for editing.
    std::function<void(std::shared_ptr<VKOMessage>)> edit_draft;
    std::function<void(std::shared_ptr<VKOMultipleRefreshInfo>, refresh_done)> refresh;
    std::function<bool()> cycle_active;
    std::function<bool()> reachable_now;
    std::function<void(std::shared_ptr<VKOFolder>)> clean_folder;
    std::function<platform::menu(const std::vector<std::shared_ptr<VKOThreadSort>>&)> thread_menu;
};

class VKOMessageViewController : public VKOLMNTableViewController,
                                 public VKOMessageViewControllerProtocol,
                                 public LMNMessageTableCellViewProtocol,
                                 public VKOAccountManagerEventProtocol,
                                 public XCycleProtocolEventProtocol,
                                 public VKOReachabilityProtocol,
                                 public VKOSearchFieldViewControllerProtocol,
                                 public LMNEmptyViewControllerProtocol,
                                 public VKOMacTableRollerProtocol {
  public:
    static constexpr double row_height = 100.0;
    // Rows read before a folder's first frame: several screens of any window.
    static constexpr std::int64_t first_page_rows = 100;

    explicit VKOMessageViewController(VKOMessageListServices services = {});
    ~VKOMessageViewController() override;

    std::shared_ptr<VKOMacTableRoller> table_icon_roller;
    long last_message_selected_row = -1;
    std::shared_ptr<VKOFolder> last_folder;
    std::shared_ptr<VKOMultipleRefreshInfo> refresh_info;
    bool inbox_kova = false;
    bool is_inbox_ = false;
    message_selection_direction last_message_selection_direction =
        message_selection_direction::down;
    double last_scroll_point = -1.0;
    bool loading_more = false;
    std::shared_ptr<const VKOSearchInfo> last_search_info;
    bool is_searching_ = false;

    const std::string empty_view_top = "empty_view_top";
    const double empty_view_h = 30;
    const std::string sending_view_bottom = "sending_view_bottom";
    const double sending_view_h = 30;
    const std::string sync_view_bottom = "sync_view_bottom";
    const double sync_view_h = 60;
    const std::string no_connection_view_bottom = "no_connection_view_bottom";
    const double no_connection_view_h = 60;
    const std::shared_ptr<LMNSendingViewController> sending_controller =
        std::make_shared<LMNSendingViewController>();
    const std::shared_ptr<LMNEmptyViewController> empty_controller =
        std::make_shared<LMNEmptyViewController>();
    const std::shared_ptr<LMNSyncingViewController> syncing_controller =
        std::make_shared<LMNSyncingViewController>();
    const std::shared_ptr<LMNNoConnectionViewController> noconnection_controller =
        std::make_shared<LMNNoConnectionViewController>();

    // Layers built on first use.
    const std::shared_ptr<LMNView>& pull_to_refresh_view();
    const std::shared_ptr<LMNView>& message_sfondo_view();

    // Set-up.
    void setup_interface() override;
    void post_load_interface() override;
    std::shared_ptr<platform::entity::list_monitor> make_monitor() override;
    std::string updater_guid() override;
    void updater_did_update(VKOLMNTableMonitorUpdater&) override;
    // After every refetch: back to the top with row 0 selected.
    void reload() override;
    void dark_mode_changed() override;
    // The roller that refreshes the sender pictures of the visible rows.
    void start_icon_roller();
    const std::shared_ptr<LMNTableView>& table_view() override {
        return VKOLMNTableViewController::table_view();
    }
    void focus_table();
    void update_host_background();
    // The fetch for the current selection and search.
    void refetch_list();

    // Selection.
    void table_view_selection_changed(LMNTableView&, long row, bool selected, bool direct) override;
    void table_view_rows_selected(LMNTableView&, const std::vector<long>& rows, bool selected,
                                  bool direct) override;
    void table_view_clicked_row(LMNTableView&, long row, const LMNEvent* e) override;
    std::optional<platform::menu> table_view_menu_for_row(LMNTableView&, long row,
                                                          const LMNEvent&) override;
    // The preference's delay in milliseconds; none for never.
    static std::optional<int> mark_as_read_delay_ms(std::int64_t preference);
    void mark_as_read(const std::vector<std::shared_ptr<VKOThread>>& threads);

    // Rows.
    std::shared_ptr<LMNCellView> table_view_make_cell_view(LMNTableView&) override;
    std::shared_ptr<LMNRowActionView> table_view_make_action_view(LMNTableView&) override;
    void table_view_did_layout_rows(LMNTableView&, const std::vector<LMNRowViewPtr>&) override {}

    // Swipes and row animations.
    std::shared_ptr<VKOLMNTableSwipeActions> table_view_swipe_actions(
        LMNTableView&, const std::vector<LMNRowViewPtr>& rows) override;
    std::uint8_t table_view_swipe_outcome(LMNTableView&, LMNRowView& row,
                                          bool toward_left) override;
    void table_view_did_swipe(LMNTableView&, const std::vector<LMNRowViewPtr>& rows,
                              bool toward_left) override;
    // Rows within 10 of the visible ones fall in from above and fade in;
    // the others appear in place.
    bool table_view_animate_inserted_rows(LMNTableView& table,
                                          const std::vector<LMNRowViewPtr>& rows) override;
    VKOLMNTableAnimation table_view_remove_animation(
        LMNTableView&, LMNRowView& row,
        const std::shared_ptr<VKOLMNTableSwipeActions>& actions) override;

    // States.
    void table_view_scrolled(LMNTableView&, unsigned source, bool animated, double x,
                             double y) override;
    void table_view_pull_to_refresh(LMNTableView&) override;
    void load_more(double y);
    void show_syncing(bool show, bool loading_more);
    void apply_syncing(bool show, bool loading_more);
    void update_syncing();
    void update_empty_view();
    void update_list_background();
    void show_list_background();
    void update_connection_strip(bool not_reachable);
    void set_sending_strip(bool show, std::shared_ptr<VKOActionShadow> action);
    // Moves a strip in or out by its edge constraint.
    void move_strip(LMNView& strip, const std::string& identifier, double offset);

    // VKOMessageViewControllerProtocol.
    int lastx_selected_row() const override;
    void select_row(int row, bool upward) override;
    std::vector<int> visible_row_indexes() const override;
    void scroll_to_row(int row) override;
    void select_next_thread() override;
    bool popup_menu(const platform::menu& menu) override;
    bool inbox_empty() const override { return inbox_kova; }

    // LMNMessageTableCellViewProtocol.
    bool is_inbox() const override { return is_inbox_; }
    bool is_searching() const override { return is_searching_; }
    std::shared_ptr<platform::entity::object> object_at_row(long row) override {
        return VKOLMNTableViewController::object_at_row(row);
    }
    std::shared_ptr<VKOFolder> row_selected_folder() const override;
    void perform_row_action(vko_action_type type,
                            const std::shared_ptr<VKOThread>& thread) override;

    // Listeners.
    void account_event(const std::shared_ptr<VKOAccount>& account,
                       const std::shared_ptr<VKOFolder>& folder,
                       const std::vector<std::shared_ptr<VKOThread>>& threads,
                       account_event_type kind, bool reveal) override;
    void cycle_event(const std::shared_ptr<VKOMultipleRefreshInfo>& info, bool started) override;
    void reachability_changed(bool reachable) override;
    void search_did_start() override { is_searching_ = true; }
    void search_did_end() override { is_searching_ = false; }
    void search_did_change(const std::shared_ptr<const VKOSearchInfo>& info) override;
    void empty_folder(const std::shared_ptr<VKOFolder>& folder) override;

    const VKOMessageListServices& services() const { return services_; }

  private:
    std::shared_ptr<VKOMessageViewController> self();
    std::vector<std::shared_ptr<VKOThread>> threads_of_rows(const std::vector<long>& rows);
    std::shared_ptr<VKOThreadSort> sort_at(long row);
    // Whether the running refresh concerns the folder shown.
    bool show_for_refresh() const;
    void on_main(std::function<void(VKOMessageViewController&)> work);
    void add_strip(const std::shared_ptr<LMNViewController>& controller, const char* name,
                   double height, const std::string& identifier, bool top);

    VKOMessageListServices services_;
    // The rows after the last reload or batch: threads arriving in an empty
    // list select the first, as a reload does.
    long shown_rows_ = 0;
    std::shared_ptr<LMNView> pull_to_refresh_view_;
    std::shared_ptr<LMNView> message_sfondo_view_;
    std::vector<platform::observer_token> observers_;
    VKOFolderCleaner folder_cleaner_;
};
