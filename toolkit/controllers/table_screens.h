// The GTK table screens (preference lists, the contacts and Actions windows,
// suggestion pop-ups). VKOTableViewController owns a scrolled one-column
// list whose rows come from `table_items`; VKOCoreTableViewController feeds
// them from a live list monitor and applies each change cycle as it comes:
// removals first (old indexes, highest first), then insertions (new
// indexes, lowest first), a move being both, then one rebind per updated
// row. A refetch reloads and keeps the selected object selected, by
// identity. Rows are VKOTableCellViews, reused as the list scrolls.
//
// Main thread only.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/entity/monitor.h"
#include "platform/layer/menu.h"
#include "toolkit/controllers/table_model.h"
#include "toolkit/controllers/view_controller.h"

// A row's view; screens override show_item to fill their fields.
class VKOTableCellView : public Gtk::Box {
  public:
    VKOTableCellView();

    VKOTableItem object_value;
    // The row the cell shows now.
    long row = -1;

    virtual void show_item(const VKOTableItem& item) { object_value = item; }
};

// The table's clicks, reported with the row.
class VKOTableViewProtocol {
  public:
    virtual ~VKOTableViewProtocol() = default;
    virtual void table_row_clicked(long row) = 0;
    virtual void table_row_right_clicked(long row) = 0;
    // The menu of a row's right click; none shows no menu.
    virtual std::optional<platform::menu> table_row_menu(long row) = 0;
};

class VKOTableView : public Gtk::ListView {
  public:
    VKOTableView();
    ~VKOTableView() override;

    VKOTableViewProtocol* table_view_delegatex = nullptr;

    const Glib::RefPtr<Gtk::SingleSelection>& selection() const { return selection_; }
    void set_rows(const Glib::RefPtr<Gio::ListModel>& rows);
    long number_of_rows() const;
    // -1 for none.
    long selected_row() const;
    // Selects exactly that row (nothing outside the rows) and shows it.
    void select_row(long row);
    void deselect_all();
    void scroll_row_to_visible(long row);

  private:
    Glib::RefPtr<Gtk::SingleSelection> selection_;
    sigc::connection after_layout_;
};

// Up and down through a suggestion table: the row above or below the
// selected one (below no selection: the first). Nothing at either end.
void select_previous_row(VKOTableView& table);
void select_next_row(VKOTableView& table);

class VKOTableViewController : public VKOViewController, public VKOTableViewProtocol {
  public:
    VKOTableViewController();
    ~VKOTableViewController() override;

    Gtk::ScrolledWindow& scroll_view();
    VKOTableView& table_view();

    // Adds the scroll view, filling the root view.
    void setup_interface() override;
    // The children's step, start_monitoring, then the table gets its rows
    // and reports to this controller.
    void post_load_interface() override;
    // Reloads the rows after the current event.
    void update_appearance() override;

    virtual void start_monitoring() {}
    // The rows, in order. Base: none.
    virtual std::vector<VKOTableItem> table_items() { return {}; }
    // A new row view; screens return their own class. Owned by the table.
    virtual VKOTableCellView* make_cell_view(long row);
    // Shows every row again from table_items.
    virtual void reload_data();

    void select_item(const VKOTableItem& item);
    VKOTableItem selected_item();
    virtual void row_clicked(long row) {}
    virtual std::optional<platform::menu> menu_for_row(long row) { return std::nullopt; }
    virtual void double_click() {}
    // The selection changed (also when its row went away).
    virtual void table_view_selection_did_change() {}

    void table_row_clicked(long row) override { row_clicked(row); }
    void table_row_right_clicked(long) override {}
    std::optional<platform::menu> table_row_menu(long row) override { return menu_for_row(row); }

    VKOTableModel& rows() { return rows_; }

  protected:
    virtual std::unique_ptr<Gtk::ScrolledWindow> make_scroll_view();
    virtual std::unique_ptr<VKOTableView> make_table_view();
    void bind(const Glib::RefPtr<Gtk::ListItem>& item);

    VKOTableModel rows_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  private:
    void setup_cell(const Glib::RefPtr<Gtk::ListItem>& item);

    std::unique_ptr<VKOTableView> table_view_;
    std::unique_ptr<Gtk::ScrolledWindow> scroll_view_;
    sigc::connection selection_changed_;
};

class VKOCoreTableViewController : public VKOTableViewController,
                                   public platform::entity::list_monitor_observer {
  public:
    // The list the screen shows; screens override it. Base: none.
    virtual std::shared_ptr<platform::entity::list_monitor> make_monitor() { return nullptr; }
    // Made by make_monitor on first use and kept.
    const std::shared_ptr<platform::entity::list_monitor>& monitor();
    // The object at a row of the monitor's list; none outside it.
    VKOTableItem object_at_row(long row);

    void start_monitoring() override;
    std::vector<VKOTableItem> table_items() override;
    void reload_data() override;
    // On the main queue: reloads, keeping the selected object selected.
    void reload_on_main();

    // The change cycle under way: old indexes leaving, new indexes
    // arriving, old indexes of changed rows.
    std::set<long> to_insert;
    std::set<long> to_delete;
    std::set<long> to_reload;

    void begin_changes();
    void apply_changes();

    void list_will_change(platform::entity::list_monitor&) override { begin_changes(); }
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
    void list_did_change(platform::entity::list_monitor&) override { apply_changes(); }
    void list_did_refetch(platform::entity::list_monitor&) override { reload_on_main(); }

  private:
    VKOTableItem load(std::int64_t row_id);

    std::shared_ptr<platform::entity::list_monitor> monitor_;
    platform::entity::subscription observing_;
};
