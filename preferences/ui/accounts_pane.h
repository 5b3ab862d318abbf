// The Accounts pane: the real accounts in sidebar order with their
// pictures; add, remove (after a question), edit in the detail dialog, and
// reorder by dragging a row between two others. The changes run through
// VKOPrefAccountsModel.
//
// Main thread.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "google/account_manager.h"
#include "preferences/model/account_picture.h"
#include "preferences/model/accounts_model.h"
#include "toolkit/controllers/table_screens.h"

class VKOPrefAccountViewController;

// The "Image" column: the account's picture, empty when it has none.
class VKOAccountsImageTableCellView : public VKOTableCellView {
  public:
    VKOAccountsImageTableCellView();

    // An image, not a picture: a picture asks for its full size and would
    // widen the fixed column.
    Gtk::Image name_icon;

    // Every view is set again: a reused cell never keeps another row's
    // picture.
    void show_item(const VKOTableItem& item) override;
};

// The "Account" column: the account's address.
class VKOAccountsTableCellView : public VKOTableCellView {
  public:
    VKOAccountsTableCellView();

    Gtk::Label name_field;

    void show_item(const VKOTableItem& item) override;
};

// The account's name and picture, edited in a window-modal dialog. The
// dialog writes nothing: it hands the change to `save_done`.
class VKOPrefAccountDetailViewController : public VKOViewController {
  public:
    std::shared_ptr<VKOAccount> account;
    bool updated_image = false;
    // The new picture as PNG (a centred square, 256 × 256).
    std::optional<std::vector<std::uint8_t>> picture;
    std::function<void(std::shared_ptr<VKOAccountDetailUpdate>)> save_done;
    std::function<void()> closed;

    Gtk::Button image_btn;
    Gtk::Image image_view;
    // Why the last chosen file did not become the picture; hidden otherwise.
    Gtk::Label picture_refused;
    Gtk::Entry name_edit;
    Gtk::Label mail_edit;
    Gtk::Button manage_tokens;
    Gtk::Button save_btn;
    Gtk::Button cancel_btn;

    void setup_interface() override;
    void fill();
    // Opens the image chooser; a cancel keeps the picture.
    void pick_picture();
    // Takes a picture file's bytes through the safe decoder; false (and no
    // change but the reason shown) when they are no picture it takes.
    bool take_picture(const std::string& bytes, const std::string& file_name = {});
    // The chosen file, checked, read and decoded off the main thread, then
    // taken as take_picture does; `done` learns whether it was.
    void load_picture(const std::filesystem::path& file, std::function<void(bool)> done = {});
    void open_token_page();
    void save();
    void cancel();

  private:
    // The picture taken, or the reason shown; whether it was taken.
    bool show_outcome(std::variant<std::vector<std::uint8_t>, account_picture_refusal> outcome,
                      const std::string& file_name);

    Glib::RefPtr<Gtk::FileChooserNative> chooser_;
    // A picture read in the background comes back only while this lives.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class VKOPrefAccountViewController
    : public VKOCoreTableViewController,
      public std::enable_shared_from_this<VKOPrefAccountViewController> {
  public:
    VKOPrefAccountViewController();
    ~VKOPrefAccountViewController() override;

    // The reorder drag's MIME type, known only to this pane; its data is the
    // JSON payload of VKOPrefAccountsModel::drag_payload.
    static constexpr const char* drag_mime_type = "application/x-kova-pref-account";

    Gtk::Button btn_add;
    Gtk::Button btn_del;
    Gtk::Button btn_edit;
    VKOPrefAccountsModel model;

    void setup_interface() override;
    std::shared_ptr<platform::entity::list_monitor> make_monitor() override;
    // The table as the user sees it: an "Image" and an "Account" column
    // over the screen's rows and selection.
    Gtk::ColumnView& column_view() { return column_view_; }
    void table_view_selection_did_change() override;
    void double_click() override { edit_account(); }

    void update_buttons();
    void add_account();
    // Asks first; then removes with a "Removing..." dialog until it ends.
    void remove_account();
    void remove_confirmed(const std::shared_ptr<VKOAccount>& account);
    void edit_account();
    void update_account(std::shared_ptr<VKOAccountDetailUpdate> update);
    // A drop above row `target` of the payload; false when refused.
    bool accept_drop(const std::string& payload, long target);
    // What a drag of `row` carries: the payload as `drag_mime_type` and
    // nothing else; none outside the rows.
    Glib::RefPtr<Gdk::ContentProvider> drag_content(long row);
    // The gap between rows that a pointer at `y` of the column view points
    // at: above the row under it or below, by the row's half; below the last
    // row the row count.
    long drop_gap(double y);
    // Draws the drop line in that gap; -1 takes it away.
    void show_drop_indicator(long gap);
    long drop_indicator_gap() const { return indicator_gap_; }
    // Where the line is drawn, in the drawing area's coordinates (-1: none).
    double drop_indicator_y() const { return indicator_y_; }

    std::vector<std::shared_ptr<VKOAccount>> accounts();
    // The open detail dialog, if any.
    std::shared_ptr<VKOPrefAccountDetailViewController> detail;
    Gtk::Window* detail_window() const { return detail_window_.get(); }
    Gtk::Window* waiting_window() const { return waiting_window_.get(); }

  protected:
    // The scroll view holds the column view; the screen's own list only
    // holds the selection both share, and makes no rows.
    std::unique_ptr<Gtk::ScrolledWindow> make_scroll_view() override;
    std::unique_ptr<VKOTableView> make_table_view() override;

  private:
    void show_error(const std::optional<VKOError>& error);
    void add_column(const char* title, bool image);
    void attach_drag(VKOTableCellView& cell);
    void attach_drop();
    void drop_read(const Glib::RefPtr<Gdk::Drop>& drop, long gap);
    // The cells the column view shows now, bound to a row (row >= 0) or not.
    std::vector<VKOTableCellView*> shown_cells();
    // The bounds of a shown cell of `row` in `target`'s coordinates.
    std::optional<graphene_rect_t> row_bounds(long row, Gtk::Widget& target);

    Gtk::ColumnView column_view_;
    Gtk::Overlay table_overlay_;
    Gtk::DrawingArea drop_indicator_;
    long indicator_gap_ = -1;
    double indicator_y_ = -1;

    std::unique_ptr<Gtk::Window> detail_window_;
    std::unique_ptr<Gtk::Window> waiting_window_;
    std::shared_ptr<VKOViewController> waiting_;
};
