// VKOLMNTableViewController: the base of every screen that shows a live list
// of store objects in a layer table. It hosts the table, owns the list
// monitor and the updater that turns the monitor's change cycles into
// animated row updates, and answers every table question with a default so
// that a subclass overrides only what it shows differently.
//
// Order: load_view (setup_interface attaches the table), then
// post_load_interface binds the table to a fresh monitor through the updater
// and reloads. Main thread only.
#pragma once

#include <any>
#include <memory>
#include <string>

#include "platform/entity/main_context.h"
#include "platform/entity/monitor.h"
#include "toolkit/controllers/lmn_ns_view_controller.h"
#include "toolkit/controllers/view_controller_protocol.h"
#include "toolkit/table/monitor_updater.h"
#include "toolkit/table/table_view.h"

class VKOLMNTableViewController : public LMNNSViewController,
                                  public VKOViewControllerProtocol,
                                  public LMNTableViewProtocol,
                                  public VKOLMNTableMonitorUpdaterProtocol {
  public:
    VKOLMNTableViewController();

    void view_did_load() override;
    virtual void setup_interface();
    void post_load_interface() override;
    // Made on first use: named "table", resizing with the host, rows 60 high.
    virtual const std::shared_ptr<LMNTableView>& table_view();
    virtual void reload();
    void dark_mode_changed() override;

    const std::shared_ptr<VKOLMNTableMonitorUpdater>& monitor_updater() const {
        return monitor_updater_;
    }
    // The list the table shows; none until a subclass makes one.
    virtual std::shared_ptr<platform::entity::list_monitor> make_monitor();
    const std::shared_ptr<platform::entity::list_monitor>& monitor();
    // The object shown at a row: none for a negative row or one past the list.
    std::shared_ptr<platform::entity::object> object_at_row(long row);

    // The updater's owner. The key is made once per controller: a subclass
    // that shows a changing source returns a key that names the source.
    std::string updater_guid() override;
    void updater_did_update(VKOLMNTableMonitorUpdater&) override {}
    void updater_reload(VKOLMNTableMonitorUpdater&) final { reload(); }
    void updater_will_update(VKOLMNTableMonitorUpdater&) final {}

    // Table delegate defaults.
    void table_view_right_mouse_up(LMNTableView&, long, const LMNEvent&) final {}
    bool table_view_should_select(LMNTableView&, long, bool) final { return true; }
    long table_view_number_of_rows(LMNTableView&) final;
    LMNRowViewPtr table_view_row_view(LMNTableView& t, long row) final;
    LMNRowViewPtr table_view_make_row_view(LMNTableView& t) final {
        return LMNTableViewProtocol::table_view_make_row_view(t);
    }
    void table_view_will_fill(LMNTableView&, LMNRowView& row) final;
    std::uint8_t table_view_swipe_outcome(LMNTableView&, LMNRowView&, bool) override { return 2; }

  protected:
    std::shared_ptr<platform::entity::list_monitor> monitor_;

  private:
    std::shared_ptr<LMNTableView> table_view_;
    std::shared_ptr<VKOLMNTableMonitorUpdater> monitor_updater_;
    const std::string guid_;
};
