// One group of the sidebar: an account's header over the table of its
// visible folders (by type, then path). The table's selection mirrors the
// account manager's selected folder; a click on a row or the header selects
// through the manager, and the group asks the accordion to open it when its
// account becomes the selected one. While Gmail refuses the account's
// sign-in its header says so, and a click on it offers to sign in again.
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "google/account_manager.h"
#include "mainwindow/sidebar/folder_row.h"
#include "platform/entity/main_context.h"
#include "platform/entity/monitor.h"
#include "platform/foundation/notification_center.h"
#include "toolkit/scroll/accordion_view.h"
#include "toolkit/table/monitor_updater.h"
#include "toolkit/table/table_view.h"

class VKOAccount;
class VKOFolder;
class VKOMultipleRefreshInfo;

// What a group needs from its surroundings; the sidebar hands the same to
// every group.
struct VKOSidebarServices {
    using refresh_done = std::function<void(std::optional<VKOError>)>;

    std::shared_ptr<platform::entity::main_context> context;
    std::shared_ptr<VKOAccountManager> manager;
    // The refresh road; the app cycle's unless set.
    std::function<void(std::shared_ptr<VKOMultipleRefreshInfo>, refresh_done)> refresh;
    // Adds the diagnostic "Test Folder" entry to the row menu.
    bool extended_test = false;
};

class LMNAccountFoldersWrapperController : public LMNAccordionElementProtocol,
                                           public LMNTableViewProtocol,
                                           public VKOAccountManagerEventProtocol,
                                           public VKOLMNTableMonitorUpdaterProtocol {
  public:
    static constexpr double header_height = 36.0;
    static constexpr double row_height = 24.0;

    // Made, wired to the manager and to its folder list.
    static std::shared_ptr<LMNAccountFoldersWrapperController> make(
        std::shared_ptr<VKOAccount> account, VKOSidebarServices services);
    LMNAccountFoldersWrapperController(std::shared_ptr<VKOAccount> account,
                                       VKOSidebarServices services);
    ~LMNAccountFoldersWrapperController() override;

    const std::shared_ptr<VKOAccount> account;

    std::shared_ptr<LMNView> button() override { return button_; }
    const std::shared_ptr<LMNFolderAccountButtonView>& header() const { return button_; }
    std::shared_ptr<LMNTableView> table_view() override { return table_view_; }
    platform::entity::list_monitor& monitor();
    std::shared_ptr<VKOFolder> folder_at(long row);
    // The row of the folder in the list, by stored row; none when absent.
    std::optional<long> folder_index(const std::shared_ptr<VKOFolder>& folder);

    void view_did_load(LMNViewControllerView& view) override;
    void animate_to_frame(bool up, bool animated, platform::rect frame, double duration) override;
    void select_current_folder_row() override;
    std::string description() const override;

    // The row menu: none outside the list, empty for the all-accounts entry.
    std::optional<platform::menu> debug_menu(long row);
    void resync_folder(const std::shared_ptr<VKOFolder>& folder);
    void test_folder(const std::shared_ptr<VKOFolder>& folder);

    void account_event(const std::shared_ptr<VKOAccount>& account,
                       const std::shared_ptr<VKOFolder>& folder,
                       const std::vector<std::shared_ptr<VKOThread>>& threads,
                       account_event_type event, bool flag) override;

    long table_view_number_of_rows(LMNTableView&) override;
    LMNRowViewPtr table_view_row_view(LMNTableView& t, long row) override;
    LMNRowViewPtr table_view_make_row_view(LMNTableView&) override;
    void table_view_will_fill(LMNTableView&, LMNRowView& row) override;
    void table_view_selection_changed(LMNTableView&, long row, bool selected, bool direct) override;
    std::optional<platform::menu> table_view_menu_for_row(LMNTableView&, long row,
                                                          const LMNEvent&) override;

    std::string updater_guid() override { return updater_key_; }
    void updater_reload(VKOLMNTableMonitorUpdater&) override { table_view_->reload_data(); }

    // The header's text: the address, marked while Gmail refuses the
    // account's sign-in (a click on the header then offers to sign in).
    std::string header_text() const;

  private:
    void setup();
    void update_header();

    VKOSidebarServices services_;
    const std::shared_ptr<LMNTableView> table_view_ = LMNView::make<LMNTableView>();
    const std::shared_ptr<LMNFolderAccountButtonView> button_ =
        LMNView::make<LMNFolderAccountButtonView>();
    std::shared_ptr<platform::entity::list_monitor> monitor_;
    std::shared_ptr<VKOLMNTableMonitorUpdater> monitor_updater_;
    const std::string updater_key_;
    // The refusal and the new sign-in of the account's sign-in.
    platform::observer_token refused_observer_, signed_in_observer_;
};
