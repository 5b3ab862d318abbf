/*
 * Collects the list monitor's reports between list_will_change and list_did_change, then replays
 * them to one listener as plain row indexes. A move is replayed as a removal and an insertion, and
 * a refetch goes out as a full reload without indexes. Sync runs on the manager's queue, and its
 * error comes back through the main queue, where it is dropped if the model has gone.
 */
#include "people/contact_table_model.h"

#include <algorithm>
#include <unordered_map>

#include "Core/utilities/address_text.h"
#include "people/contact_import.h"
#include "platform/dispatch/queue.h"

using platform::entity::index_path;
using platform::entity::list_monitor;
using platform::entity::object;

VKOContactCellText contact_cell_text(const VKOContact& contact) {
    VKOContactCellText text;
    // With mail M, full name " Jo " and rank 5 the line is "M - Jo 5". Without a mail it stays
    // empty, even when there is a name.
    if (auto mail = contact.mail()) {
        text.first_line = *mail;
        auto name = trim_blanks(contact.fullName().value_or(""));
        if (!name.empty() && name != *mail)
            text.first_line += " - " + name + " " + std::to_string(contact.rank());
    }
    switch (contact.addressType()) {
        case kContactTypeApp:
            text.second_line = "App";
            break;
        case kContactTypeSystem:
            text.second_line = "Contacts";
            break;
        case kContactTypeGoogle:
            text.second_line = contact.provider().value_or("");
            break;
        default:
            break;
    }
    return text;
}

// Members are built in the order the class declares them: the change lists and monitor_ have to
// come before observing_, which registers this object with the monitor. Destruction runs the other
// way, so the subscription ends first.
VKOContactTableModel::VKOContactTableModel(std::shared_ptr<platform::entity::main_context> context,
                                           VKOContactManager& manager,
                                           std::function<void(const VKOError&)> present_error)
    : manager_(manager),
      present_error_(std::move(present_error)),
      monitor_(std::move(context),
               platform::entity::fetch_request{VKOContact::entity_name, {}, {{"mail", true}}}),
      observing_(monitor_.add_observer(this)) {}

VKOContactTableModel::~VKOContactTableModel() {
    *alive_ = false;
}

// The cast holds because the monitor's request fetches VKOContact rows; `index` is passed on
// unchecked.
std::shared_ptr<VKOContact> VKOContactTableModel::contact_at(std::int64_t index) {
    return std::static_pointer_cast<VKOContact>(monitor_.object_at(index));
}

void VKOContactTableModel::sync_contacts() {
    auto sync = std::make_shared<VKOContactDeleteImportOperation>();
    std::weak_ptr<bool> alive = alive_;
    auto present = present_error_;
    sync->set_complete_block([alive, present](const std::shared_ptr<VKOBaseOperation>& op) {
        VKOContactManager::deliver_operation_result(
            op, [alive, present](std::optional<VKOContactList>, std::optional<VKOError> error) {
                if (!error) return;
                // The flag is tested inside the posted block, not before posting, because the
                // model may go while the block waits. The block uses its own copy of the presenter
                // and never touches the model.
                platform::main_queue().async([alive, present, error = *error] {
                    auto still = alive.lock();
                    if (still && *still && present) present(error);
                });
            });
    });
    manager_.contact_queue.add_operation(sync);
}

// The lists are emptied here and not after the replay, so a cycle that ended without a listener
// leaves nothing behind for the next one.
void VKOContactTableModel::list_will_change(list_monitor&) {
    removed_.clear();
    inserted_.clear();
    updated_rows_.clear();
}

void VKOContactTableModel::object_deleted(list_monitor&, const std::shared_ptr<object>&,
                                          std::int64_t, index_path old_path) {
    removed_.push_back(old_path.item);
}

void VKOContactTableModel::object_inserted(list_monitor&, const std::shared_ptr<object>&,
                                           std::int64_t, index_path new_path) {
    inserted_.push_back(new_path.item);
}

void VKOContactTableModel::object_moved(list_monitor&, const std::shared_ptr<object>&, std::int64_t,
                                        index_path old_path, index_path new_path) {
    removed_.push_back(old_path.item);
    inserted_.push_back(new_path.item);
}

// The row id is kept because the path is the old place, which removals and insertions of the same
// cycle may shift.
void VKOContactTableModel::object_updated(list_monitor&, const std::shared_ptr<object>&,
                                          std::int64_t row_id, index_path) {
    updated_rows_.push_back(row_id);
}

void VKOContactTableModel::list_did_change(list_monitor&) {
    if (!listener_) return;
    // Sorting through reverse iterators puts the highest index first. With rows 2 and 5 removed, 5
    // is told first and 2 is still right; the other way round, 5 would already have become 4.
    std::sort(removed_.rbegin(), removed_.rend());
    for (auto index : removed_) listener_->row_deleted(index);
    std::sort(inserted_.begin(), inserted_.end());
    for (auto index : inserted_) listener_->row_inserted(index);
    if (updated_rows_.empty()) return;
    const auto& ids = monitor_.row_ids();
    // Built once per cycle, so each updated row costs one look-up instead of a search; a row no
    // longer in the list is passed over.
    std::unordered_map<std::int64_t, std::int64_t> index_of;
    for (std::size_t i = 0; i < ids.size(); ++i) index_of[ids[i]] = static_cast<std::int64_t>(i);
    for (auto row_id : updated_rows_)
        if (auto found = index_of.find(row_id); found != index_of.end())
            listener_->row_updated(found->second);
}

void VKOContactTableModel::list_did_refetch(list_monitor&) {
    if (listener_) listener_->rows_reloaded();
}
