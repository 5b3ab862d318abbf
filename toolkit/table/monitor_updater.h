// VKOLMNTableMonitorUpdater: sits between a live list monitor, the layer
// table that shows its rows and the table's owner. It collects each change
// cycle of the list into one batch and hands it to the table at did-change;
// a refetch asks the owner to reload.
//
// Batches are found by the owner's key (updater_guid), which must stay the
// same for a whole cycle. When did-change finds no batch under the key (the
// key changed mid-cycle), the monitor's pending batches are dropped and the
// owner reloads, so the table never drifts from the list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/entity/monitor.h"
#include "toolkit/table/table_batch.h"

class LMNTableView;
class VKOLMNTableMonitorUpdater;

class VKOLMNTableMonitorUpdaterProtocol {
  public:
    virtual ~VKOLMNTableMonitorUpdaterProtocol() = default;
    // The key of the owner's current list.
    virtual std::string updater_guid() = 0;
    virtual void updater_will_update(VKOLMNTableMonitorUpdater&) {}
    virtual void updater_did_update(VKOLMNTableMonitorUpdater&) {}
    // The list was fetched again: reload the table without animation.
    virtual void updater_reload(VKOLMNTableMonitorUpdater&) = 0;
};

class VKOLMNTableMonitorUpdater : public platform::entity::list_monitor_observer {
  public:
    // One observed monitor, the table section its rows belong to and the owner.
    struct monitor_delegate {
        int sectionx = 0;
        std::shared_ptr<platform::entity::list_monitor> monitorx;
        // Weak: the owner keeps the updater.
        std::weak_ptr<VKOLMNTableMonitorUpdaterProtocol> updater_delegatex;
        platform::entity::subscription observing;
    };

    VKOLMNTableMonitorUpdater(std::shared_ptr<LMNTableView> table,
                              std::shared_ptr<platform::entity::list_monitor> monitor,
                              std::string name,
                              std::weak_ptr<VKOLMNTableMonitorUpdaterProtocol> owner, int section);
    VKOLMNTableMonitorUpdater(const VKOLMNTableMonitorUpdater&) = delete;
    VKOLMNTableMonitorUpdater& operator=(const VKOLMNTableMonitorUpdater&) = delete;

    std::string name;
    std::shared_ptr<LMNTableView> table_view;
    std::vector<std::unique_ptr<monitor_delegate>> monitors;
    // Pending batches, oldest first.
    std::vector<std::shared_ptr<VKOLMNSingleTableUpdater>> updaters;

    virtual void run_batch(const VKOLMNSingleTableUpdater& batch);

    void list_will_change(platform::entity::list_monitor& m) override;
    void list_did_change(platform::entity::list_monitor& m) override;
    void list_did_refetch(platform::entity::list_monitor& m) override;
    // Rows appended past those shown: the table grows without a reload.
    void list_did_extend(platform::entity::list_monitor& m, std::int64_t old_count) override;
    void object_inserted(platform::entity::list_monitor& m,
                         const std::shared_ptr<platform::entity::object>& o, std::int64_t row_id,
                         platform::entity::index_path new_path) override;
    void object_deleted(platform::entity::list_monitor& m,
                        const std::shared_ptr<platform::entity::object>& o, std::int64_t row_id,
                        platform::entity::index_path old_path) override;
    void object_moved(platform::entity::list_monitor& m,
                      const std::shared_ptr<platform::entity::object>& o, std::int64_t row_id,
                      platform::entity::index_path old_path,
                      platform::entity::index_path new_path) override;
    void object_updated(platform::entity::list_monitor& m,
                        const std::shared_ptr<platform::entity::object>& o, std::int64_t row_id,
                        platform::entity::index_path old_path) override;

  private:
    monitor_delegate* delegate_of(const platform::entity::list_monitor& m) const;
    // The newest pending batch under the delegate's key.
    std::shared_ptr<VKOLMNSingleTableUpdater> current_batch(const monitor_delegate& d) const;
    std::optional<std::string> key_of(const monitor_delegate& d) const;
};
