// The preference rows on GTK: a right-aligned label and a control. A check
// row is a Gtk::CheckButton; a pop-up row is a Gtk::MenuButton over a
// Gio::Menu whose sections are separated, driven by one stateful string
// action of the row's own (the chosen item's index). What is shown and
// stored comes from the models in preferences/model/pref_rows.h.
//
// Main thread.
#pragma once

#include <gtkmm.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "preferences/model/pref_rows.h"

// A menu button that shows the chosen item's title.
class VKOPrefPopUpButton : public Gtk::MenuButton {
  public:
    VKOPrefPopUpButton();

    // Told with the index (display order) of the item the user chose.
    std::function<void(std::size_t)> chosen;
    // What a screen reader calls the button (the row's label, say).
    std::string spoken_name;

    void set_menu(const VKOPrefMenu& menu, std::size_t selected);
    // Shows the item as chosen without telling `chosen`.
    void select(std::size_t index);
    std::size_t selected_index() const { return selected_; }
    std::size_t item_count() const { return titles_.size(); }
    const std::string& item_title(std::size_t index) const { return titles_.at(index); }
    // As when the user picks the item from the menu.
    void choose(std::size_t index);

  private:
    Glib::RefPtr<Gio::SimpleActionGroup> group_;
    Glib::RefPtr<Gio::SimpleAction> action_;
    std::vector<std::string> titles_;
    std::size_t selected_ = 0;
};

// A row: the label (190 points, right-aligned, may be empty) and a control.
class VKOPrefRow : public Gtk::Box {
  public:
    explicit VKOPrefRow(const std::string& label_text, int label_width = 190);

  protected:
    Gtk::Label label_;
};

class VKOPrefCheckRow : public VKOPrefRow {
  public:
    VKOPrefCheckRow(const std::string& label_text, const std::string& button_text,
                    std::string pref_key);
    ~VKOPrefCheckRow() override;

    // Managed, not a member: the toolkit may still hold the button (the
    // widget under the pointer, say) when the row goes, and a button torn
    // down under it makes it complain.
    Gtk::CheckButton& button;
    VKOPrefLabelCheckBoxModel model;

  private:
    sigc::connection toggled_;
};

// A tagged pop-up row bound to an integer key.
class VKOPrefPopUpRow : public VKOPrefRow {
  public:
    VKOPrefPopUpRow(const std::string& label_text, std::string pref_key, VKOPrefMenu menu);

    VKOPrefPopUpButton pop_up_button;
    VKOPrefLabelPopUpModel model;
};

// The Default Sender or Global Reply row.
class VKOPrefSenderRow : public VKOPrefRow {
  public:
    VKOPrefSenderRow(const std::string& label_text, std::unique_ptr<VKOPrefChooseSenderModel> model,
                     const std::shared_ptr<platform::entity::main_context>& context);

    VKOPrefPopUpButton pop_up_button;
    std::unique_ptr<VKOPrefChooseSenderModel> model;
    VKOPrefMenu menu;
};

// "Account:" and the accounts of the chooser's model.
class VKOPrefAccountChooser : public Gtk::Box {
  public:
    explicit VKOPrefAccountChooser(std::unique_ptr<VKOPrefChooseAccountModel> model);

    // Reads the accounts and selects the remembered one.
    void load(const std::shared_ptr<platform::entity::main_context>& context);

    Gtk::Label label;
    VKOPrefPopUpButton pop_up_button;
    std::unique_ptr<VKOPrefChooseAccountModel> model;
};
