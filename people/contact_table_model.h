// What the contacts window shows, without GTK: every contact in address
// order, the two lines of a row, and the Sync command. The window follows
// the list's per-row reports; it rebuilds itself only when the list is
// fetched again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "people/contact_manager.h"

struct VKOContactCellText {
    std::string first_line;
    std::string second_line;
};

// The row's two lines: the mail (with " - ", the trimmed full name, a blank
// and the rank when the name is neither blank nor the mail), and the source:
// "App", "Contacts", the account's address, or nothing for an unknown type.
// Both lines start empty, so a reused row never shows another contact's text.
VKOContactCellText contact_cell_text(const VKOContact& contact);

class VKOContactTableModel : public platform::entity::list_monitor_observer {
  public:
    // Told on the main thread after the list changed.
    struct listener {
        virtual ~listener() = default;
        virtual void row_inserted(std::int64_t index) = 0;
        virtual void row_deleted(std::int64_t index) = 0;
        virtual void row_updated(std::int64_t index) = 0;
        virtual void rows_reloaded() = 0;
    };

    // `present_error` shows a failed Sync (main thread).
    VKOContactTableModel(std::shared_ptr<platform::entity::main_context> context,
                         VKOContactManager& manager,
                         std::function<void(const VKOError&)> present_error);
    VKOContactTableModel(const VKOContactTableModel&) = delete;
    VKOContactTableModel& operator=(const VKOContactTableModel&) = delete;
    ~VKOContactTableModel() override;

    void set_listener(listener* l) { listener_ = l; }
    std::int64_t count() const { return monitor_.count(); }
    std::shared_ptr<VKOContact> contact_at(std::int64_t index);

    // Queues one delete-and-import on the manager's queue; each call queues
    // one more, run one after the other.
    void sync_contacts();

    void list_will_change(platform::entity::list_monitor&) override;
    void object_deleted(platform::entity::list_monitor&,
                        const std::shared_ptr<platform::entity::object>&, std::int64_t,
                        platform::entity::index_path old_path) override;
    void object_inserted(platform::entity::list_monitor&,
                         const std::shared_ptr<platform::entity::object>&, std::int64_t,
                         platform::entity::index_path new_path) override;
    void object_moved(platform::entity::list_monitor&,
                      const std::shared_ptr<platform::entity::object>&, std::int64_t,
                      platform::entity::index_path old_path,
                      platform::entity::index_path new_path) override;
    void object_updated(platform::entity::list_monitor&,
                        const std::shared_ptr<platform::entity::object>&, std::int64_t,
                        platform::entity::index_path old_path) override;
    void list_did_change(platform::entity::list_monitor&) override;
    void list_did_refetch(platform::entity::list_monitor&) override;

  private:
    // One change cycle, told to the listener once it is complete: removals
    // from the bottom up, then insertions from the top down, then updates at
    // their new places, so that each index is right when it is told.
    std::vector<std::int64_t> removed_;
    std::vector<std::int64_t> inserted_;
    std::vector<std::int64_t> updated_rows_;

    VKOContactManager& manager_;
    std::function<void(const VKOError&)> present_error_;
    platform::entity::list_monitor monitor_;
    platform::entity::subscription observing_;
    listener* listener_ = nullptr;
    // Cleared when the model goes, so a Sync ending later shows nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
