/*
 * Turns a list monitor's callbacks into one batch of row changes per cycle. list_will_change opens
 * the batch, the object callbacks find it again by the owner's key and append to it, and
 * list_did_change hands it to the table and then drops it. The callbacks ignore a monitor that has
 * no entry in `monitors`. Index paths get their section overwritten with the one stored in that
 * entry before they go into a batch.
 */
#include "toolkit/table/monitor_updater.h"

#include <algorithm>

#include "Core/logging/log.h"
#include "platform/entity/stack.h"
#include "toolkit/table/table_view.h"

using platform::entity::index_path;
using platform::entity::list_monitor;
using platform::entity::object;

VKOLMNTableMonitorUpdater::VKOLMNTableMonitorUpdater(
    std::shared_ptr<LMNTableView> table, std::shared_ptr<list_monitor> monitor, std::string name,
    std::weak_ptr<VKOLMNTableMonitorUpdaterProtocol> owner, int section)
    : name(std::move(name)), table_view(std::move(table)) {
    auto d = std::make_unique<monitor_delegate>();
    d->sectionx = section;
    d->monitorx = std::move(monitor);
    d->updater_delegatex = std::move(owner);
    // A null monitor still gets an entry, but nothing is observed. The monitor is given the
    // address of this object, so the updater must not be copied.
    if (d->monitorx) d->observing = d->monitorx->add_observer(this);
    monitors.push_back(std::move(d));
}

// Compares addresses, so an entry with a null monitor matches nothing.
VKOLMNTableMonitorUpdater::monitor_delegate* VKOLMNTableMonitorUpdater::delegate_of(
    const list_monitor& m) const {
    for (const auto& d : monitors) {
        if (d->monitorx.get() == &m) return d.get();
    }
    return nullptr;
}

std::optional<std::string> VKOLMNTableMonitorUpdater::key_of(const monitor_delegate& d) const {
    if (auto owner = d.updater_delegatex.lock()) return owner->updater_guid();
    return std::nullopt;
}

// Searches from the newest end, so a leftover batch under the same key can't take the changes of
// the current cycle. Without an owner the key is empty and equals no stored guid, so the result is
// null.
std::shared_ptr<VKOLMNSingleTableUpdater> VKOLMNTableMonitorUpdater::current_batch(
    const monitor_delegate& d) const {
    const auto key = key_of(d);
    for (auto it = updaters.rbegin(); it != updaters.rend(); ++it) {
        if ((*it)->guid == key) return *it;
    }
    return nullptr;
}

void VKOLMNTableMonitorUpdater::list_will_change(list_monitor& m) {
    auto* d = delegate_of(m);
    if (!d) return;
    auto batch = std::make_shared<VKOLMNSingleTableUpdater>();
    batch->section = d->sectionx;
    auto owner = d->updater_delegatex.lock();
    // Without an owner the batch gets a fresh key that no lookup asks for; list_did_change then
    // drops it by its section.
    batch->guid = owner ? owner->updater_guid() : platform::entity::new_uuid_string();
    // Pushed before the owner is told, so updater_will_update already finds the batch in
    // `updaters`.
    updaters.push_back(batch);
    if (owner) owner->updater_will_update(*this);
}

void VKOLMNTableMonitorUpdater::object_inserted(list_monitor& m, const std::shared_ptr<object>& o,
                                                std::int64_t, index_path new_path) {
    auto* d = delegate_of(m);
    if (!d) return;
    if (auto batch = current_batch(*d)) {
        new_path.section = d->sectionx;
        batch->to_insert.push_back({o, new_path, std::nullopt});
    }
}

void VKOLMNTableMonitorUpdater::object_deleted(list_monitor& m, const std::shared_ptr<object>& o,
                                               std::int64_t, index_path old_path) {
    auto* d = delegate_of(m);
    if (!d) return;
    if (auto batch = current_batch(*d)) {
        old_path.section = d->sectionx;
        batch->to_delete.push_back({o, old_path, std::nullopt});
    }
}

void VKOLMNTableMonitorUpdater::object_moved(list_monitor& m, const std::shared_ptr<object>& o,
                                             std::int64_t, index_path old_path,
                                             index_path new_path) {
    auto* d = delegate_of(m);
    if (!d) return;
    if (auto batch = current_batch(*d)) {
        old_path.section = new_path.section = d->sectionx;
        batch->to_move.push_back({o, old_path, new_path});
        // A row that moved and changed in one cycle is reported as moved
        // only: its layer is filled again, or it would go on showing what
        // the row held before (a star, a flag) at its new place.
        batch->to_reload.push_back({o, old_path, std::nullopt});
    }
}

// The table keeps its numbering from before the cycle until the batch runs, so the old row is the
// one to compare with the visible rows.
void VKOLMNTableMonitorUpdater::object_updated(list_monitor& m, const std::shared_ptr<object>& o,
                                               std::int64_t, index_path old_path) {
    auto* d = delegate_of(m);
    if (!d) return;
    auto batch = current_batch(*d);
    if (!batch) return;
    old_path.section = d->sectionx;
    // A row off screen takes its object afresh when it is laid out.
    if (!table_view || !table_view->visible_row_indexes(0).contains(long(old_path.item))) return;
    batch->to_reload.push_back({o, old_path, std::nullopt});
}

void VKOLMNTableMonitorUpdater::list_did_change(list_monitor& m) {
    auto* d = delegate_of(m);
    if (!d) return;
    auto batch = current_batch(*d);
    auto owner = d->updater_delegatex.lock();
    if (!batch) {
        // The key changed within the cycle: what the batches hold no longer
        // matches any numbering the table knows, so start again from the list.
        const int section = d->sectionx;
        std::erase_if(updaters, [section](const auto& b) { return b->section == section; });
        if (owner) owner->updater_reload(*this);
        return;
    }
    // The local shared pointer keeps the batch alive through both calls. The batch is searched for
    // again afterwards, since the owner may have changed `updaters` meanwhile, which would
    // invalidate an earlier iterator.
    run_batch(*batch);
    if (owner) owner->updater_did_update(*this);
    auto it = std::find(updaters.begin(), updaters.end(), batch);
    if (it == updaters.end()) {
        log_verbose("cannot find " + batch->description());
        return;
    }
    updaters.erase(it);
}

void VKOLMNTableMonitorUpdater::list_did_refetch(list_monitor& m) {
    auto* d = delegate_of(m);
    if (!d) return;
    if (auto owner = d->updater_delegatex.lock()) owner->updater_reload(*this);
}

void VKOLMNTableMonitorUpdater::list_did_extend(list_monitor& m, std::int64_t) {
    if (!delegate_of(m) || !table_view) return;
    // The rows shown and the selection stay; the table's height and its
    // visible rows follow the new count.
    table_view->layout_rows(false, false);
}

void VKOLMNTableMonitorUpdater::run_batch(const VKOLMNSingleTableUpdater& batch) {
    // An empty batch doesn't reach the table, yet list_did_change still calls updater_did_update
    // for it.
    if (batch.size() == 0 || !table_view) return;
    table_view->apply_batch(batch);
}
