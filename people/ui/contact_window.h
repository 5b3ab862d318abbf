// The contacts window: every stored contact in address order, two lines a
// row, following the store live, and Sync, which deletes all contacts and
// imports them again. One window at a time; its frame is kept under
// "contact_framex".
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>

#include "people/contact_table_model.h"
#include "platform/ui/window_state.h"

// The table and the Sync button.
class VKOContactTableViewController : public VKOContactTableModel::listener {
  public:
    VKOContactTableViewController(std::shared_ptr<platform::entity::main_context> context,
                                  VKOContactManager& manager, Gtk::Window& window);
    ~VKOContactTableViewController() override;

    Gtk::Widget& view() { return root_; }
    VKOContactTableModel& model() { return *model_; }
    Gtk::ListView& table_view() { return list_; }
    // The Sync button's action.
    void sync_contacts();
    // Selects and reveals the row of that address (letter case aside);
    // false when no row has it.
    bool select_mail(const std::string& mail);

    void row_inserted(std::int64_t index) override;
    void row_deleted(std::int64_t index) override;
    void row_updated(std::int64_t index) override;
    void rows_reloaded() override;

  private:
    class row_item;
    void bind(const Glib::RefPtr<Gtk::ListItem>& item);

    Gtk::Window& window_;
    Gtk::Box root_{Gtk::Orientation::VERTICAL};
    Gtk::ScrolledWindow scroll_;
    Gtk::ListView list_;
    Gtk::Button sync_button_;
    Glib::RefPtr<Gio::ListStore<row_item>> rows_;
    std::unique_ptr<VKOContactTableModel> model_;
};

class VKOContactWindowController {
  public:
    // Frame key of the window.
    static constexpr const char* frame_key = "contact_framex";

    VKOContactWindowController(std::shared_ptr<platform::entity::main_context> context,
                               VKOContactManager& manager);
    ~VKOContactWindowController();

    Gtk::Window& window() { return window_; }
    VKOContactTableViewController& table() { return *table_; }
    // Told once when the window closed, so that the owner drops the controller.
    std::function<void()> on_closed;

  private:
    Gtk::Window window_;
    std::unique_ptr<VKOContactTableViewController> table_;
    std::unique_ptr<VKOWindowState> window_state_;
};
