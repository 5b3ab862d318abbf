/*
 * Keeps an in-memory index from normalised mail address to the best contact for it, and follows
 * the store through a list monitor. A full reload fills the index from the monitor's ordered rows;
 * afterwards single inserts, updates, moves and deletes adjust only the addresses they touch.
 * Beside the index, three maps record each tracked row's contact, its address and the rows sharing
 * an address, so they must change together. The last method is separate: it unpacks the result of
 * a finished operation for a callback.
 */
#include "people/contact_manager.h"

#include <algorithm>

#include "Core/utilities/address_text.h"

using platform::entity::index_path;
using platform::entity::list_monitor;
using platform::entity::object;

VKOContactManager& VKOContactManager::shared() {
    static VKOContactManager instance(platform::entity::main_context::shared());
    return instance;
}

VKOContactManager::VKOContactManager(std::shared_ptr<platform::entity::main_context> context)
    : context_(std::move(context)) {
    reload_contacts_hash();
}

list_monitor& VKOContactManager::contacts_monitor() {
    // Created on first use, which the constructor triggers through the reload. The same monitor
    // supplies the initial rows and the later change calls.
    if (!monitor_) {
        monitor_ = std::make_unique<list_monitor>(
            context_,
            platform::entity::fetch_request{VKOContact::entity_name, {}, {{"rank", false}}});
        observing_ = monitor_->add_observer(this);
    }
    return *monitor_;
}

std::shared_ptr<VKOContact> VKOContactManager::contact_for_address(std::string_view address) const {
    // Normalised exactly as in track, otherwise differently written forms of one address would
    // miss.
    auto found = hash_.find(normalized_address(address));
    return found == hash_.end() ? nullptr : found->second;
}

void VKOContactManager::reload_contacts_hash() {
    hash_.clear();
    rows_.clear();
    address_of_.clear();
    rows_of_.clear();
    for (const auto& o : contacts_monitor().objects()) {
        auto contact = std::static_pointer_cast<VKOContact>(o);
        // The monitor's order is the table's: the first one seen is the best.
        if (auto address = track(contact)) hash_.try_emplace(*address, contact);
    }
}

// Records the row but leaves the choice of best contact to the caller. The row must not be tracked
// already, as its id would then be listed twice under the address. A contact without mail is not
// recorded.
std::optional<std::string> VKOContactManager::track(const std::shared_ptr<VKOContact>& contact) {
    auto mail = contact->mail();
    if (!mail) return std::nullopt;
    auto address = normalized_address(*mail);
    rows_[contact->row_id()] = contact;
    address_of_[contact->row_id()] = address;
    rows_of_[address].push_back(contact->row_id());
    return address;
}

void VKOContactManager::add_contact_to_hash(const std::shared_ptr<VKOContact>& contact) {
    if (!contact) return;
    // No new choice is made here, because choose_best follows for the new address. If the address
    // changed, the old one is left to object_updated.
    forget(contact->row_id(), false);
    if (auto address = track(contact)) choose_best(*address);
}

void VKOContactManager::remove_contact_from_hash(std::int64_t row_id) {
    forget(row_id, true);
}

// Works from the row id and the recorded address alone, so a deleted object is never read. An
// unknown row changes nothing.
void VKOContactManager::forget(std::int64_t row_id, bool choose) {
    auto found = address_of_.find(row_id);
    if (found == address_of_.end()) return;
    auto address = std::move(found->second);
    address_of_.erase(found);
    rows_.erase(row_id);
    auto& rows = rows_of_[address];
    std::erase(rows, row_id);
    // Empty groups are removed, since choose_best takes a missing group to mean that the address
    // has no contact left.
    if (rows.empty()) rows_of_.erase(address);
    if (choose) choose_best(address);
}

void VKOContactManager::choose_best(const std::string& address) {
    auto group = rows_of_.find(address);
    if (group == rows_of_.end()) {
        hash_.erase(address);
        return;
    }
    std::shared_ptr<VKOContact> best;
    for (auto row_id : group->second) {
        const auto& contact = rows_.at(row_id);
        // Highest rank wins, then the lowest row id. For row 7 with rank 3 and rows 4 and 2 with
        // rank 5, the choice goes from 7 to 4 and ends at 2.
        if (!best || contact->rank() > best->rank() ||
            (contact->rank() == best->rank() && contact->row_id() < best->row_id()))
            best = contact;
    }
    hash_[address] = best;
}

void VKOContactManager::object_inserted(list_monitor&, const std::shared_ptr<object>& o,
                                        std::int64_t, index_path) {
    add_contact_to_hash(std::static_pointer_cast<VKOContact>(o));
}

void VKOContactManager::object_deleted(list_monitor&, const std::shared_ptr<object>&,
                                       std::int64_t row_id, index_path) {
    remove_contact_from_hash(row_id);
}

void VKOContactManager::object_updated(list_monitor&, const std::shared_ptr<object>& o,
                                       std::int64_t row_id, index_path) {
    auto contact = std::static_pointer_cast<VKOContact>(o);
    auto before = address_of_.find(row_id);
    // Copied before add_contact_to_hash, which erases this record.
    std::string old_address = before == address_of_.end() ? std::string() : before->second;
    add_contact_to_hash(contact);
    // When a contact moves from address A to B, B was settled by the call above, but A may still
    // point to this contact and needs a new choice. Losing its mail counts as such a change.
    if (!old_address.empty() && normalized_address(contact->mail().value_or("")) != old_address)
        choose_best(old_address);
}

void VKOContactManager::object_moved(list_monitor&, const std::shared_ptr<object>& o,
                                     std::int64_t row_id, index_path, index_path) {
    // A move can come from a changed rank, which may alter the best contact, so it is handled as
    // an update.
    object_updated(*monitor_, o, row_id, {});
}

void VKOContactManager::list_did_refetch(list_monitor&) {
    reload_contacts_hash();
}

void VKOContactManager::deliver_operation_result(const std::shared_ptr<VKOBaseOperation>& op,
                                                 const result_callback& done) {
    if (!op) return done(std::nullopt, std::nullopt);
    auto contacts = op->result_as<VKOContactList>();
    if (!contacts) {
        if (auto values = op->result_as<std::vector<std::any>>()) {
            VKOContactList list;
            for (const auto& value : *values)
                if (const auto* c = std::any_cast<std::shared_ptr<VKOContact>>(&value))
                    list.push_back(*c);
            // The untyped list counts only if each value is a contact; one other value, such as a
            // row count, leaves the contacts absent. An empty list passes as an empty result.
            if (list.size() == values->size()) contacts = std::move(list);
        }
    }
    done(std::move(contacts), op->error());
}
