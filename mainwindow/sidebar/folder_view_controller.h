// The sidebar: one accordion group per enabled account that is not an alias
// (the all-accounts entry included while it is enabled), in the accounts'
// order, the selected account's group open. The groups are rebuilt whole
// when accounts enter or leave that list, on "pref_ordigno" and on a
// refetch; field changes and reorders alone leave them. Main thread only,
// except that "pref_ordigno" may be posted from any thread.
#pragma once

#include <memory>

#include "mainwindow/sidebar/account_folders_wrapper.h"
#include "platform/foundation/notification_center.h"
#include "toolkit/controllers/lmn_ns_view_controller.h"
#include "toolkit/controllers/view_controller_protocol.h"

class VKOFolderViewController : public LMNNSViewController,
                                public platform::entity::list_monitor_observer,
                                public LMNAccordionViewProtocol,
                                public VKOViewControllerProtocol {
  public:
    // Unset services are the process's (main context, account manager, app cycle).
    explicit VKOFolderViewController(VKOSidebarServices services = {});
    ~VKOFolderViewController() override;

    bool needs_refresh = false;

    const std::shared_ptr<LMNAccordionView>& accordion_view();
    platform::entity::list_monitor& monitor();
    // The groups as the last reload made them.
    std::vector<std::shared_ptr<LMNAccountFoldersWrapperController>> groups() const;

    void view_did_load() override;
    virtual void setup_interface();
    void post_load_interface() override;
    virtual void update_background();
    virtual void reload_accounts();
    void dark_mode_changed() override { update_background(); }
    // The "pref_ordigno" observer: at once on the main thread, else queued there.
    void ordigno();

    std::vector<std::shared_ptr<LMNAccordionElementProtocol>> accordion_elements() override;
    bool accordion_is_current_element(const LMNAccordionElementProtocol& element) override;

    void list_will_change(platform::entity::list_monitor&) override { needs_refresh = false; }
    void object_inserted(platform::entity::list_monitor&,
                         const std::shared_ptr<platform::entity::object>&, std::int64_t,
                         platform::entity::index_path) override {
        needs_refresh = true;
    }
    void object_deleted(platform::entity::list_monitor&,
                        const std::shared_ptr<platform::entity::object>&, std::int64_t,
                        platform::entity::index_path) override {
        needs_refresh = true;
    }
    void list_did_change(platform::entity::list_monitor&) override;
    void list_did_refetch(platform::entity::list_monitor&) override { reload_accounts(); }

  private:
    VKOSidebarServices services_;
    std::shared_ptr<LMNAccordionView> accordion_view_;
    std::unique_ptr<platform::entity::list_monitor> monitor_;
    platform::entity::subscription observing_;
    platform::observer_token ordigno_observer_;
};
