#include "toolkit/controllers/table_screens.h"

#include <algorithm>

#include "platform/dispatch/queue.h"
#include "platform/ui/anchoring.h"
#include "platform/ui/menu_bridge.h"

VKOTableCellView::VKOTableCellView() : Gtk::Box(Gtk::Orientation::VERTICAL) {}

VKOTableView::VKOTableView() {
    selection_ = Gtk::SingleSelection::create();
    selection_->set_autoselect(false);
    selection_->set_can_unselect(true);
    set_model(selection_);
    set_show_separators(true);
    set_focus_on_click(true);
}

VKOTableView::~VKOTableView() {
    after_layout_.disconnect();
}

void VKOTableView::set_rows(const Glib::RefPtr<Gio::ListModel>& rows) {
    selection_->set_model(rows);
}

long VKOTableView::number_of_rows() const {
    auto rows = selection_->get_model();
    return rows ? static_cast<long>(rows->get_n_items()) : 0;
}

long VKOTableView::selected_row() const {
    const guint selected = selection_->get_selected();
    return selected == GTK_INVALID_LIST_POSITION ? -1 : static_cast<long>(selected);
}

void VKOTableView::select_row(long row) {
    if (row < 0 || row >= number_of_rows()) return;
    selection_->set_selected(static_cast<guint>(row));
    scroll_row_to_visible(row);
    // A row that came in this turn has no place in the list yet, and the
    // list scrolls only to a row it has laid out: once the next frame has
    // laid it out, the row is brought into view again if still selected.
    auto clock = get_frame_clock();
    if (!clock) return;
    after_layout_.disconnect();
    after_layout_ = clock->signal_paint().connect([this, row] {
        after_layout_.disconnect();
        if (selected_row() == row) scroll_row_to_visible(row);
    });
}

void VKOTableView::deselect_all() {
    selection_->set_selected(GTK_INVALID_LIST_POSITION);
}

void VKOTableView::scroll_row_to_visible(long row) {
    if (row < 0 || row >= number_of_rows()) return;
    // GTK 4.8 has no call for it; the list's own action does it.
    activate_action("list.scroll-to-item",
                    Glib::Variant<guint32>::create(static_cast<guint32>(row)));
}

namespace {

// Reloads the rows and selects again the object that was selected: a reload
// empties the selection, and the user's choice must not go with it.
void reload_keeping_selection(VKOTableViewController& screen) {
    auto selected = screen.selected_item();
    screen.reload_data();
    screen.select_item(selected);
}

}  // namespace

void select_previous_row(VKOTableView& table) {
    table.select_row(table.selected_row() - 1);
}

void select_next_row(VKOTableView& table) {
    table.select_row(table.selected_row() + 1);
}

VKOTableViewController::VKOTableViewController() = default;

VKOTableViewController::~VKOTableViewController() {
    *alive_ = false;
    selection_changed_.disconnect();
    if (table_view_) table_view_->set_rows({});
}

Gtk::ScrolledWindow& VKOTableViewController::scroll_view() {
    if (!scroll_view_) scroll_view_ = make_scroll_view();
    return *scroll_view_;
}

VKOTableView& VKOTableViewController::table_view() {
    if (!table_view_) {
        table_view_ = make_table_view();
        selection_changed_ = table_view_->selection()->property_selected().signal_changed().connect(
            [this] { table_view_selection_did_change(); });
    }
    return *table_view_;
}

std::unique_ptr<Gtk::ScrolledWindow> VKOTableViewController::make_scroll_view() {
    auto scroll = std::make_unique<Gtk::ScrolledWindow>();
    scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroll->set_has_frame(true);
    scroll->set_overlay_scrolling(true);
    scroll->set_child(table_view());
    return scroll;
}

std::unique_ptr<VKOTableView> VKOTableViewController::make_table_view() {
    auto table = std::make_unique<VKOTableView>();
    table->table_view_delegatex = this;
    auto factory = Gtk::SignalListItemFactory::create();
    factory->signal_setup().connect(
        [this](const Glib::RefPtr<Gtk::ListItem>& item) { setup_cell(item); });
    factory->signal_bind().connect([this](const Glib::RefPtr<Gtk::ListItem>& item) { bind(item); });
    factory->signal_teardown().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
        // A row made anew while a view of it had the keyboard: the window
        // must not keep pointing at a view that is about to be freed.
        auto* cell = item->get_child();
        auto* root = cell ? cell->get_root() : nullptr;
        auto* focus = root ? gtk_root_get_focus(root->gobj()) : nullptr;
        if (focus && gtk_widget_is_ancestor(focus, cell->gobj()))
            gtk_root_set_focus(root->gobj(), nullptr);
    });
    table->set_factory(factory);
    table->signal_activate().connect([this](guint) { double_click(); });
    return table;
}

VKOTableCellView* VKOTableViewController::make_cell_view(long) {
    return Gtk::make_managed<VKOTableCellView>();
}

void VKOTableViewController::setup_cell(const Glib::RefPtr<Gtk::ListItem>& item) {
    auto* cell = make_cell_view(-1);
    item->set_child(*cell);
    // Clicks on a row: one press of the primary button reports the row, of
    // the secondary one asks for the row's menu.
    auto click = Gtk::GestureClick::create();
    click->set_button(0);
    click->signal_pressed().connect(
        [this, cell, click = click.get()](int presses, double x, double y) {
            if (presses != 1 || cell->row < 0 || cell->row >= table_view().number_of_rows()) return;
            auto* delegate = table_view().table_view_delegatex;
            if (!delegate) return;
            if (click->get_current_button() == GDK_BUTTON_SECONDARY) {
                delegate->table_row_right_clicked(cell->row);
                if (auto menu = delegate->table_row_menu(cell->row))
                    platform::show_popover_menu(*cell, *menu, {x, y}, nullptr);
            } else if (click->get_current_button() == GDK_BUTTON_PRIMARY) {
                delegate->table_row_clicked(cell->row);
            }
        });
    cell->add_controller(click);
}

void VKOTableViewController::bind(const Glib::RefPtr<Gtk::ListItem>& item) {
    auto* cell = dynamic_cast<VKOTableCellView*>(item->get_child());
    if (!cell) return;
    cell->row = static_cast<long>(item->get_position());
    // The rows are plain GObjects, which gtkmm does not wrap.
    auto object = VKOTableModel::item_of(G_OBJECT(gtk_list_item_get_item(item->gobj())));
    cell->object_value = object;
    cell->show_item(object);
}

void VKOTableViewController::setup_interface() {
    auto& scroll = scroll_view();
    view().append(scroll);
    platform::ui::pin_to_superview(scroll);
}

void VKOTableViewController::post_load_interface() {
    VKOViewController::post_load_interface();
    start_monitoring();
    reload_data();
    table_view().set_rows(rows_.list_model());
}

void VKOTableViewController::update_appearance() {
    platform::main_queue().async([this, alive = std::weak_ptr<bool>(alive_)] {
        if (auto still = alive.lock(); still && *still) reload_keeping_selection(*this);
    });
}

void VKOTableViewController::reload_data() {
    rows_.reset(table_items());
}

void VKOTableViewController::select_item(const VKOTableItem& item) {
    auto& table = table_view();
    if (!item) {
        table.deselect_all();
        return;
    }
    for (std::int64_t i = 0; i < rows_.size(); ++i) {
        // Identity, not equality: only a slot of the same row can hold it.
        if (rows_.row_id_at(i) != item->row_id() || rows_.item_at(i) != item) continue;
        table.select_row(static_cast<long>(i));
        return;
    }
}

VKOTableItem VKOTableViewController::selected_item() {
    const long row = table_view().selected_row();
    return row >= 0 && row < rows_.size() ? rows_.item_at(row) : nullptr;
}

const std::shared_ptr<platform::entity::list_monitor>& VKOCoreTableViewController::monitor() {
    if (!monitor_) monitor_ = make_monitor();
    return monitor_;
}

VKOTableItem VKOCoreTableViewController::object_at_row(long row) {
    const auto& list = monitor();
    return list && row >= 0 && row < list->count() ? list->object_at(row) : nullptr;
}

void VKOCoreTableViewController::start_monitoring() {
    if (const auto& list = monitor()) observing_ = list->add_observer(this);
}

std::vector<VKOTableItem> VKOCoreTableViewController::table_items() {
    const auto& list = monitor();
    return list ? list->objects() : std::vector<VKOTableItem>{};
}

VKOTableItem VKOCoreTableViewController::load(std::int64_t row_id) {
    const auto& list = monitor();
    if (!list) return nullptr;
    const auto& ids = list->row_ids();
    auto it = std::find(ids.begin(), ids.end(), row_id);
    return it == ids.end() ? nullptr : list->object_at(it - ids.begin());
}

void VKOCoreTableViewController::reload_data() {
    // Objects are read as their rows are shown.
    const auto& list = monitor();
    rows_.reset(list ? list->row_ids() : std::vector<std::int64_t>{},
                // A row the table still holds may be read after the screen is gone.
                [this, alive = std::weak_ptr<bool>(alive_)](std::int64_t row_id) -> VKOTableItem {
                    auto still = alive.lock();
                    return still && *still ? load(row_id) : nullptr;
                });
}

void VKOCoreTableViewController::reload_on_main() {
    platform::main_queue().async([this, alive = std::weak_ptr<bool>(alive_)] {
        auto still = alive.lock();
        if (!still || !*still) return;
        // The monitor already holds the new list; the rows still show the
        // old one, so the selected object is read from them.
        reload_keeping_selection(*this);
    });
}

void VKOCoreTableViewController::begin_changes() {
    to_insert.clear();
    to_delete.clear();
    to_reload.clear();
}

void VKOCoreTableViewController::object_deleted(platform::entity::list_monitor&,
                                                const std::shared_ptr<platform::entity::object>&,
                                                std::int64_t,
                                                platform::entity::index_path old_path) {
    to_delete.insert(static_cast<long>(old_path.item));
}

void VKOCoreTableViewController::object_inserted(platform::entity::list_monitor&,
                                                 const std::shared_ptr<platform::entity::object>&,
                                                 std::int64_t,
                                                 platform::entity::index_path new_path) {
    to_insert.insert(static_cast<long>(new_path.item));
}

void VKOCoreTableViewController::object_moved(platform::entity::list_monitor&,
                                              const std::shared_ptr<platform::entity::object>&,
                                              std::int64_t, platform::entity::index_path old_path,
                                              platform::entity::index_path new_path) {
    to_delete.insert(static_cast<long>(old_path.item));
    to_insert.insert(static_cast<long>(new_path.item));
}

void VKOCoreTableViewController::object_updated(platform::entity::list_monitor&,
                                                const std::shared_ptr<platform::entity::object>&,
                                                std::int64_t,
                                                platform::entity::index_path old_path) {
    to_reload.insert(static_cast<long>(old_path.item));
}

void VKOCoreTableViewController::apply_changes() {
    const auto& list = monitor();
    if (!list) return;
    // Changed rows are known by their old indexes: note their ids while the
    // rows still hold the old list.
    std::vector<std::int64_t> changed;
    for (long index : to_reload)
        if (index < rows_.size() && !to_delete.contains(index))
            changed.push_back(rows_.row_id_at(index));
    auto& table = table_view();
    const long selected_index = table.selected_row();
    const std::int64_t selected_id =
        selected_index >= 0 && selected_index < rows_.size() ? rows_.row_id_at(selected_index) : 0;
    for (auto it = to_delete.rbegin(); it != to_delete.rend(); ++it) rows_.remove(*it);
    for (long index : to_insert) {
        if (index < 0 || index >= list->count()) continue;
        rows_.insert(index, list->row_ids()[static_cast<std::size_t>(index)],
                     list->object_at(index));
    }
    for (auto id : changed)
        if (auto index = rows_.index_of_row_id(id); index >= 0) rows_.rebind(index);
    // A selected row that moved stays selected, and in view.
    if (selected_id != 0 && table.selected_row() < 0)
        if (auto index = rows_.index_of_row_id(selected_id); index >= 0) table.select_row(index);
    begin_changes();
}
