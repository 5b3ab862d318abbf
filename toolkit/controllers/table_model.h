// The rows of a GTK table screen as a list model of our own: one slot per
// row holding the row's store id and, once asked for, its object. Objects
// are read only when a row is shown or looked at (not when the table only
// asks for the model's item, as it does of every row to find the ones it
// follows), so a list of thousands of rows opens at once. Every change is one items-changed notice:
// a removal, an insertion, or a rebind of one row (its slot gets a fresh item, so the table binds
// the row again). Main thread only.
#pragma once

#include <gio/gio.h>
#include <giomm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/entity/object.h"

using VKOTableItem = std::shared_ptr<platform::entity::object>;

class VKOTableModel {
  public:
    // Reads the object of a row id for a slot not yet read; none when gone.
    using loader = std::function<VKOTableItem(std::int64_t row_id)>;

    VKOTableModel();
    ~VKOTableModel();
    VKOTableModel(const VKOTableModel&) = delete;
    VKOTableModel& operator=(const VKOTableModel&) = delete;

    // The GListModel to hand to a selection model.
    Glib::RefPtr<Gio::ListModel> list_model() const;

    std::int64_t size() const { return static_cast<std::int64_t>(slots_.size()); }
    std::int64_t row_id_at(std::int64_t index) const { return slots_.at(index).row_id; }
    // The row's object, read now when it was not yet; none out of range.
    VKOTableItem item_at(std::int64_t index);
    // The index of the slot of that row id, or -1.
    std::int64_t index_of_row_id(std::int64_t row_id) const;

    // Replaces every row: the objects given, or row ids read on demand.
    void reset(const std::vector<VKOTableItem>& items);
    void reset(const std::vector<std::int64_t>& row_ids, loader load);
    void remove(std::int64_t index);
    void insert(std::int64_t index, std::int64_t row_id, VKOTableItem item);
    // The row's object again, and the table binds the row anew.
    void rebind(std::int64_t index);

    // The row object behind one of the model's items.
    static VKOTableItem item_of(GObject* row);

  private:
    struct slot {
        std::int64_t row_id = 0;
        VKOTableItem item;
        GObject* row = nullptr;  // the model's item, made when first asked for
    };
    struct row_state;
    friend struct kova_table_model_access;
    GObject* row_object(std::int64_t index);
    static void release(slot& s);

    GObject* model_;
    std::vector<slot> slots_;
    std::shared_ptr<const loader> load_;
};
