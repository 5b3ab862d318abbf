// The Organize pane: an account chooser, the account's folders but the
// inbox (system folders, then user labels), and add, remove (after a
// question) and refresh. In a row the user shows or hides the folder in the
// sidebar and, for a user label, renames it in place and picks its colour
// from the palette. The changes run through VKOPrefOrganizeModel.
//
// Main thread.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

#include "preferences/model/organize_model.h"
#include "preferences/ui/pref_row_views.h"
#include "toolkit/controllers/table_screens.h"

class VKOFolder;
class VKOGmailLabelColor;
class VKOPrefOrganizeFoldersViewController;

// A small drawn swatch of the label's colour; a click opens the palette.
class VKOGmailColorWell : public Gtk::Widget {
  public:
    VKOGmailColorWell();

    std::shared_ptr<VKOGmailLabelColor> gmail_color;
    std::function<void(const std::shared_ptr<VKOGmailLabelColor>&)> color_picked;

    void set_color(std::shared_ptr<VKOGmailLabelColor> color);
    void show_menu();

  protected:
    void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;
    void measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int&,
                       int&) const override;
};

class VKOPrefOrganizeTableCellView : public VKOTableCellView {
  public:
    explicit VKOPrefOrganizeTableCellView(VKOPrefOrganizeFoldersViewController& table);

    // Managed, not members: the table makes a row's cell anew when the list
    // changes, and the toolkit may still hold one of its views then (the
    // name that has the keyboard, the box under the pointer). A member would
    // be torn down under it.
    Gtk::Image& folder_image;
    VKOGmailColorWell& folder_color_wheel;
    Gtk::EditableLabel& name_field;
    Gtk::CheckButton& show_btn;

    // Every view is set again: a reused cell never keeps another row's
    // name, state, colour or icon.
    void show_item(const VKOTableItem& item) override;

  private:
    void name_edited();
    // The system folder's own icon (light grey in the dark appearance);
    // none without a folder.
    void show_folder_icon(const std::shared_ptr<VKOFolder>& folder);

    VKOPrefOrganizeFoldersViewController& table_;
    bool filling_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class VKOPrefOrganizeViewController;

class VKOPrefOrganizeFoldersViewController : public VKOCoreTableViewController {
  public:
    std::shared_ptr<VKOAccount> account;
    VKOPrefOrganizeViewController* organize_folder_delegatex = nullptr;

    void setup_interface() override;
    std::shared_ptr<platform::entity::list_monitor> make_monitor() override;
    VKOTableCellView* make_cell_view(long row) override;
    std::optional<platform::menu> menu_for_row(long row) override;
    void table_view_selection_did_change() override;
    // Lists the account's folders.
    void show_account(std::shared_ptr<VKOAccount> a);
};

class VKOPrefOrganizeViewController
    : public VKOViewController,
      public std::enable_shared_from_this<VKOPrefOrganizeViewController> {
  public:
    VKOPrefOrganizeViewController();

    VKOPrefOrganizeModel model;
    std::unique_ptr<VKOPrefAccountChooser> choose_account_controller;
    std::shared_ptr<VKOPrefOrganizeFoldersViewController> folder_controller;
    Gtk::Button btn_org_add;
    Gtk::Button btn_org_del;
    Gtk::Button btn_org_refresh;
    Gtk::Spinner btn_org_progress;

    void setup_interface() override;
    void show_account(const std::shared_ptr<VKOAccount>& account);
    void add_folder();
    // Asks first; then deletes the label from Gmail.
    void remove_folder();
    void remove_confirmed(const std::shared_ptr<VKOFolder>& folder);
    void refresh_folders();
    void rename_label(const std::shared_ptr<VKOFolder>& folder, const std::string& name);
    void change_label_color(const std::shared_ptr<VKOFolder>& folder,
                            const std::shared_ptr<VKOGmailLabelColor>& color);
    void change_visibility(const std::shared_ptr<VKOFolder>& folder);
    void select_new_label(const std::string& label_id);

  private:
    // Spinner on; the completion turns it off and shows an error.
    VKOPrefOrganizeModel::completion working();
};
