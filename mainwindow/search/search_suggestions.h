// The contacts suggested under the search field: up to ten whose address or
// name holds the last free word of the query, best ranked first, in a
// popover that hangs under the field as wide as it. The keyboard stays in
// the field: it moves the selection and chooses (Return or Tab); a click on
// a row chooses too. Choosing searches mail from the contact. A press
// outside the field and the list, or the main window going inactive,
// closes it; every way of closing reaches the owner's close notice, so a
// closed one is never shown again. Main thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/layer_widget.h"
#include "toolkit/controllers/table_view_controller.h"

class VKOContact;

// The list of the popover: a layer table over the contact search.
class VKOSearchSuggestionViewController : public VKOLMNTableViewController {
  public:
    static constexpr double row_height = 20.0;
    static constexpr double max_height = 250.0;
    static constexpr double inset = 10.0;
    static constexpr std::int64_t limit = 10;

    explicit VKOSearchSuggestionViewController(
        std::shared_ptr<platform::entity::main_context> context);

    // 0 without rows, else the rows and both insets, at most max_height.
    double content_height();
    // Fetches the contacts of the text again.
    void search(const std::string& text);
    std::shared_ptr<VKOContact> contact_at(long row);
    // The row at `y` of the list's coordinates, -1 outside the rows.
    long row_at(double y);
    std::shared_ptr<VKOContact> selected_contact();
    // One row up (negative) or down, revealed.
    void move_selection(int step);
    // Places the rows in a list `width` points wide and as high as its
    // content, keeping a row selected.
    void fit(double width);

    // Told after the rows changed, and with the contact of a clicked row.
    std::function<void()> rows_changed;
    std::function<void(std::shared_ptr<VKOContact>)> clicked;

    void setup_interface() override;
    std::shared_ptr<platform::entity::list_monitor> make_monitor() override;
    void reload() override;
    void dark_mode_changed() override;
    void updater_did_update(VKOLMNTableMonitorUpdater&) override;
    void table_view_clicked_row(LMNTableView&, long row, const LMNEvent*) override;
    std::shared_ptr<LMNCellView> table_view_make_cell_view(LMNTableView&) override;

  private:
    void list_changed();
    std::shared_ptr<platform::entity::main_context> context_;
};

class VKOSearchSuggestionWindowController
    : public std::enable_shared_from_this<VKOSearchSuggestionWindowController> {
  public:
    // `owner_closed` is the owner's close notice; `chosen` gets the address
    // of a chosen contact.
    static std::shared_ptr<VKOSearchSuggestionWindowController> make(
        std::shared_ptr<platform::entity::main_context> context, std::function<void()> owner_closed,
        std::function<void(const std::string&)> chosen);
    VKOSearchSuggestionWindowController(std::shared_ptr<platform::entity::main_context> context,
                                        std::function<void()> owner_closed,
                                        std::function<void(const std::string&)> chosen);
    ~VKOSearchSuggestionWindowController();
    // Takes the popover off the field; the field's owner calls it before the
    // field goes, since a widget must lose its children before it is freed.
    void detach_from_field();

    // Hangs the popover under the field on the first call, then lists the
    // contacts of the text.
    void show_suggestions(const std::string& text, Gtk::Widget& field);
    // Chooses the selected row (maybe none), then closes.
    void choose_selected();
    // Only a contact with an address does something.
    void choose(const std::shared_ptr<VKOContact>& contact);
    void close();
    bool visible() const { return popover_.get_visible(); }

    // The monitors: a press in an application window (window coordinates)
    // closes unless it lands in the field or the list; the main window
    // going inactive closes.
    void window_pressed(Gtk::Window& window, double x, double y);
    // A press (any window's) on the list's surface: picks the row under it
    // once the press is handled, and keeps the list open when it lands
    // between rows. False for a press elsewhere.
    bool press_on_list(GdkEvent* event);
    void window_activity_changed(bool active);

    Gtk::Popover& popover() { return popover_; }
    VKOSearchSuggestionViewController& list() { return *list_; }

  private:
    void install_monitors(Gtk::Widget& field);
    void remove_monitors();
    void resize();

    std::shared_ptr<platform::entity::main_context> context_;
    std::function<void()> owner_closed_;
    std::function<void(const std::string&)> chosen_;
    Gtk::Popover popover_;
    platform::layer_widget list_widget_;
    std::shared_ptr<VKOSearchSuggestionViewController> list_;
    Gtk::Widget* field_ = nullptr;
    bool closing_ = false;
    // A press reached the list: the window's press watcher keeps it open.
    bool press_in_list_ = false;
    // Capture-phase press watchers on each application window, and the
    // main window's activity watch.
    std::vector<Glib::RefPtr<Gtk::GestureClick>> press_watchers_;
    sigc::connection active_watch_;
};
