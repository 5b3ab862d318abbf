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
#include <vector>

#include "google/account_manager.h"
#include "preferences/model/accounts_model.h"
#include "toolkit/controllers/table_screens.h"

class VKOPrefAccountViewController;

class VKOAccountsTableCellView : public VKOTableCellView {
  public:
    VKOAccountsTableCellView();

    Gtk::Picture name_icon;
    Gtk::Label name_field;

    // Every view is set again: a reused cell never keeps another row's
    // picture or address.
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
    Gtk::Picture image_view;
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
    // change) when they are no picture.
    bool take_picture(const std::string& bytes);
    void open_token_page();
    void save();
    void cancel();

  private:
    Glib::RefPtr<Gtk::FileChooserNative> chooser_;
};

class VKOPrefAccountViewController
    : public VKOCoreTableViewController,
      public std::enable_shared_from_this<VKOPrefAccountViewController> {
  public:
    VKOPrefAccountViewController();

    Gtk::Button btn_add;
    Gtk::Button btn_del;
    Gtk::Button btn_edit;
    VKOPrefAccountsModel model;

    void setup_interface() override;
    std::shared_ptr<platform::entity::list_monitor> make_monitor() override;
    VKOTableCellView* make_cell_view(long row) override;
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

    std::vector<std::shared_ptr<VKOAccount>> accounts();
    // The open detail dialog, if any.
    std::shared_ptr<VKOPrefAccountDetailViewController> detail;
    Gtk::Window* detail_window() const { return detail_window_.get(); }
    Gtk::Window* waiting_window() const { return waiting_window_.get(); }

  private:
    void show_error(const std::optional<VKOError>& error);
    void attach_drag(VKOAccountsTableCellView& cell);

    std::unique_ptr<Gtk::Window> detail_window_;
    std::unique_ptr<Gtk::Window> waiting_window_;
    std::shared_ptr<VKOViewController> waiting_;
};
