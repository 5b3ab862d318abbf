// The shared contact service: the queue on which the user's contact work
// runs, and a table from each normalised address to its highest-ranked
// contact, kept from a live list of every contact ordered by rank. Main
// thread only, apart from `contact_queue`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "people/contact_utility.h"
#include "platform/entity/monitor.h"
#include "platform/operation/operation_queue.h"

class VKOContactManager : public platform::entity::list_monitor_observer {
  public:
    // The process's instance, made on first use (main thread) and never
    // released.
    static VKOContactManager& shared();
    explicit VKOContactManager(std::shared_ptr<platform::entity::main_context> context);
    VKOContactManager(const VKOContactManager&) = delete;
    VKOContactManager& operator=(const VKOContactManager&) = delete;

    // Runs contact operations the user asked for, one at a time.
    platform::operation_queue contact_queue{"contact_queue", 1};

    // Every contact, highest rank first; made on first use.
    platform::entity::list_monitor& contacts_monitor();
    // Normalised address -> the first contact of that address in the
    // monitor's order (the highest rank; the oldest row among equal ranks).
    const std::unordered_map<std::string, std::shared_ptr<VKOContact>>& contacts_hash() const {
        return hash_;
    }
    std::shared_ptr<VKOContact> contact_for_address(std::string_view address) const;

    // Rebuilds the table from the monitor.
    void reload_contacts_hash();
    // Follow one row in or out of the table; nothing for a contact without mail.
    void add_contact_to_hash(const std::shared_ptr<VKOContact>& contact);
    void remove_contact_from_hash(std::int64_t row_id);

    // Calls `done` once with the operation's contacts (none when its result
    // is not a list of contacts) and its error; none and none without one.
    using result_callback =
        std::function<void(std::optional<VKOContactList>, std::optional<VKOError>)>;
    static void deliver_operation_result(const std::shared_ptr<VKOBaseOperation>& op,
                                         const result_callback& done);

    void object_inserted(platform::entity::list_monitor&,
                         const std::shared_ptr<platform::entity::object>& o, std::int64_t row_id,
                         platform::entity::index_path) override;
    void object_deleted(platform::entity::list_monitor&,
                        const std::shared_ptr<platform::entity::object>& o, std::int64_t row_id,
                        platform::entity::index_path) override;
    void object_updated(platform::entity::list_monitor&,
                        const std::shared_ptr<platform::entity::object>& o, std::int64_t row_id,
                        platform::entity::index_path) override;
    void object_moved(platform::entity::list_monitor&,
                      const std::shared_ptr<platform::entity::object>& o, std::int64_t row_id,
                      platform::entity::index_path, platform::entity::index_path) override;
    void list_did_refetch(platform::entity::list_monitor&) override;

  private:
    // Puts the best contact of the address into the table, or takes the
    // address out when none is left.
    void choose_best(const std::string& address);
    void forget(std::int64_t row_id, bool choose);
    // Files the contact under its address; none for a contact without mail.
    std::optional<std::string> track(const std::shared_ptr<VKOContact>& contact);

    std::shared_ptr<platform::entity::main_context> context_;
    std::unique_ptr<platform::entity::list_monitor> monitor_;
    platform::entity::subscription observing_;
    std::unordered_map<std::string, std::shared_ptr<VKOContact>> hash_;
    // Every contact with a mail, and the rows of each address: a rank change
    // or removal picks the address's best contact again without a rebuild.
    std::unordered_map<std::int64_t, std::shared_ptr<VKOContact>> rows_;
    std::unordered_map<std::int64_t, std::string> address_of_;
    std::unordered_map<std::string, std::vector<std::int64_t>> rows_of_;
};
