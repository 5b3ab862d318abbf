#include "toolkit/controllers/table_model.h"

#include <algorithm>

// The GListModel: a GObject whose items come from its VKOTableModel.
struct KovaTableModel {
    GObject parent_instance;
    VKOTableModel* owner;
};
struct KovaTableModelClass {
    GObjectClass parent_class;
};

struct kova_table_model_access {
    static guint n_items(VKOTableModel* m) { return m ? static_cast<guint>(m->slots_.size()) : 0; }
    static GObject* item(VKOTableModel* m, guint position) {
        if (!m || position >= m->slots_.size()) return nullptr;
        return G_OBJECT(g_object_ref(m->row_object(position)));
    }
};

namespace {

GType kova_table_model_get_type();

GType item_type(GListModel*) {
    return G_TYPE_OBJECT;
}
guint n_items(GListModel* list) {
    return kova_table_model_access::n_items(reinterpret_cast<KovaTableModel*>(list)->owner);
}
gpointer get_item(GListModel* list, guint position) {
    return kova_table_model_access::item(reinterpret_cast<KovaTableModel*>(list)->owner, position);
}

void list_model_init(gpointer g_iface, gpointer) {
    auto* iface = static_cast<GListModelInterface*>(g_iface);
    iface->get_item_type = item_type;
    iface->get_n_items = n_items;
    iface->get_item = get_item;
}

void kova_table_model_class_init(gpointer, gpointer) {}
void kova_table_model_init(GTypeInstance* instance, gpointer) {
    reinterpret_cast<KovaTableModel*>(instance)->owner = nullptr;
}

GType kova_table_model_get_type() {
    static const GType type = [] {
        const GTypeInfo info = {sizeof(KovaTableModelClass),
                                nullptr,
                                nullptr,
                                kova_table_model_class_init,
                                nullptr,
                                nullptr,
                                sizeof(KovaTableModel),
                                0,
                                kova_table_model_init,
                                nullptr};
        GType t = g_type_register_static(G_TYPE_OBJECT, "KovaTableModel", &info, GTypeFlags(0));
        const GInterfaceInfo list = {list_model_init, nullptr, nullptr};
        g_type_add_interface_static(t, G_TYPE_LIST_MODEL, &list);
        return t;
    }();
    return type;
}

GQuark item_quark() {
    static const GQuark quark = g_quark_from_static_string("kova-table-item");
    return quark;
}

}  // namespace

// What a model item carries: its row, and the object once read.
struct VKOTableModel::row_state {
    std::int64_t row_id;
    VKOTableItem item;
    std::shared_ptr<const loader> load;

    const VKOTableItem& get() {
        if (!item && load && *load) item = (*load)(row_id);
        return item;
    }
};

VKOTableModel::VKOTableModel()
    : model_(G_OBJECT(g_object_new(kova_table_model_get_type(), nullptr))) {
    reinterpret_cast<KovaTableModel*>(model_)->owner = this;
}

VKOTableModel::~VKOTableModel() {
    // A table may keep the model a little longer: it learns that it is
    // empty from now on.
    const auto removed = static_cast<guint>(slots_.size());
    for (auto& s : slots_) release(s);
    slots_.clear();
    if (removed > 0) g_list_model_items_changed(G_LIST_MODEL(model_), 0, removed, 0);
    reinterpret_cast<KovaTableModel*>(model_)->owner = nullptr;
    g_object_unref(model_);
}

Glib::RefPtr<Gio::ListModel> VKOTableModel::list_model() const {
    return Glib::wrap(G_LIST_MODEL(model_), true);
}

VKOTableItem VKOTableModel::item_at(std::int64_t index) {
    if (index < 0 || index >= size()) return nullptr;
    auto& s = slots_[static_cast<std::size_t>(index)];
    if (s.row) return static_cast<row_state*>(g_object_get_qdata(s.row, item_quark()))->get();
    if (!s.item && load_ && *load_) s.item = (*load_)(s.row_id);
    return s.item;
}

std::int64_t VKOTableModel::index_of_row_id(std::int64_t row_id) const {
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [row_id](const slot& s) { return s.row_id == row_id; });
    return it == slots_.end() ? -1 : it - slots_.begin();
}

GObject* VKOTableModel::row_object(std::int64_t index) {
    auto& s = slots_[static_cast<std::size_t>(index)];
    if (!s.row) {
        s.row = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
        g_object_set_qdata_full(s.row, item_quark(), new row_state{s.row_id, s.item, load_},
                                [](gpointer p) { delete static_cast<row_state*>(p); });
    }
    return s.row;
}

VKOTableItem VKOTableModel::item_of(GObject* row) {
    auto* state = row ? static_cast<row_state*>(g_object_get_qdata(row, item_quark())) : nullptr;
    return state ? state->get() : nullptr;
}

void VKOTableModel::release(slot& s) {
    if (s.row) g_object_unref(s.row);
    s.row = nullptr;
}

void VKOTableModel::reset(const std::vector<VKOTableItem>& items) {
    const auto removed = static_cast<guint>(slots_.size());
    for (auto& s : slots_) release(s);
    slots_.clear();
    load_ = nullptr;
    slots_.reserve(items.size());
    for (const auto& item : items) slots_.push_back({item ? item->row_id() : 0, item, nullptr});
    g_list_model_items_changed(G_LIST_MODEL(model_), 0, removed, static_cast<guint>(slots_.size()));
}

void VKOTableModel::reset(const std::vector<std::int64_t>& row_ids, loader load) {
    const auto removed = static_cast<guint>(slots_.size());
    for (auto& s : slots_) release(s);
    slots_.clear();
    load_ = std::make_shared<const loader>(std::move(load));
    slots_.reserve(row_ids.size());
    for (auto id : row_ids) slots_.push_back({id, nullptr, nullptr});
    g_list_model_items_changed(G_LIST_MODEL(model_), 0, removed, static_cast<guint>(slots_.size()));
}

void VKOTableModel::remove(std::int64_t index) {
    if (index < 0 || index >= size()) return;
    release(slots_[static_cast<std::size_t>(index)]);
    slots_.erase(slots_.begin() + index);
    g_list_model_items_changed(G_LIST_MODEL(model_), static_cast<guint>(index), 1, 0);
}

void VKOTableModel::insert(std::int64_t index, std::int64_t row_id, VKOTableItem item) {
    index = std::clamp<std::int64_t>(index, 0, size());
    slots_.insert(slots_.begin() + index, slot{row_id, std::move(item), nullptr});
    g_list_model_items_changed(G_LIST_MODEL(model_), static_cast<guint>(index), 0, 1);
}

void VKOTableModel::rebind(std::int64_t index) {
    if (index < 0 || index >= size()) return;
    auto& s = slots_[static_cast<std::size_t>(index)];
    release(s);
    if (load_ && *load_) s.item = (*load_)(s.row_id);
    g_list_model_items_changed(G_LIST_MODEL(model_), static_cast<guint>(index), 1, 1);
}
