/*
 * Builds the labelled rows of the preference panes and the pop-up button they share. A row fills
 * its control from its model first and connects the storing step afterwards, so filling writes
 * nothing back. The button numbers its menu items in one run across sections; a click travels as
 * that number through the "popup.choose" action to choose(), which updates the button and calls
 * `chosen`. Code that fills the button uses select(), which leaves `chosen` alone.
 */
#include "preferences/ui/pref_row_views.h"

#include "platform/foundation/localization.h"
#include "platform/ui/layer_widget.h"

VKOPrefPopUpButton::VKOPrefPopUpButton() {
    group_ = Gio::SimpleActionGroup::create();
    // The action has a string state and takes a string target. The toolkit marks the menu item
    // whose target equals the state, so select() keeps the state in step.
    action_ = Gio::SimpleAction::create("choose", Glib::VARIANT_TYPE_STRING,
                                        Glib::Variant<Glib::ustring>::create("0"));
    action_->signal_activate().connect([this](const Glib::VariantBase& value) {
        if (!value.is_of_type(Glib::VARIANT_TYPE_STRING)) return;
        const auto text =
            Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get().raw();
        std::size_t index = 0;
        try {
            // Item 2 arrives as the text "2". Text that is no number, or is too large, throws and
            // is ignored.
            index = std::stoul(text);
        } catch (const std::exception&) {
            return;
        }
        choose(index);
    });
    group_->add_action(action_);
    insert_action_group("popup", group_);
    set_size_request(200, -1);
}

// Numbers continue from one section to the next: sections of two and three items give 0, 1 and
// then 2, 3, 4. `titles_` is filled in the same order, so a number finds its title directly.
void VKOPrefPopUpButton::set_menu(const VKOPrefMenu& menu, std::size_t selected) {
    auto model = Gio::Menu::create();
    titles_.clear();
    std::size_t index = 0;
    for (const auto& section : menu.sections) {
        auto part = Gio::Menu::create();
        for (const auto& item : section) {
            auto entry = Gio::MenuItem::create(item.title, "");
            entry->set_action_and_target(
                "popup.choose", Glib::Variant<Glib::ustring>::create(std::to_string(index)));
            part->append_item(entry);
            titles_.push_back(item.title);
            ++index;
        }
        model->append_section(part);
    }
    set_menu_model(model);
    // Last, because select() checks the index against the new titles.
    select(selected);
}

void VKOPrefPopUpButton::select(std::size_t index) {
    // Reached with an empty menu, where even 0 is out of range: the button goes blank.
    if (index >= titles_.size()) {
        set_label("");
        platform::set_menu_button_label(*this, spoken_name);
        return;
    }
    selected_ = index;
    set_label(titles_[index]);
    platform::set_menu_button_label(*this, spoken_name);
    action_->set_state(Glib::Variant<Glib::ustring>::create(std::to_string(index)));
}

void VKOPrefPopUpButton::choose(std::size_t index) {
    if (index >= titles_.size()) return;
    select(index);
    if (chosen) chosen(index);
}

namespace {

// A row's label read as a name: without its colon.
std::string spoken(std::string label) {
    // "Mark as Read:" becomes "Mark as Read"; a label without a final colon is unchanged.
    if (label.ends_with(':')) label.pop_back();
    return label;
}

}  // namespace

VKOPrefRow::VKOPrefRow(const std::string& label_text, int label_width)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 10) {
    label_.set_text(label_text);
    // An empty label still takes up its width, which keeps the controls of all rows in one column,
    // but a screen reader has nothing to read in it.
    if (label_text.empty()) platform::hide_from_screen_reader(label_);
    label_.set_xalign(1.0);
    label_.set_size_request(label_width, 20);
    append(label_);
}

VKOPrefCheckRow::VKOPrefCheckRow(const std::string& label_text, const std::string& button_text,
                                 std::string pref_key)
    : VKOPrefRow(label_text), button(*Gtk::make_managed<Gtk::CheckButton>()) {
    model.pref_key = std::move(pref_key);
    button.set_label(button_text);
    button.set_active(model.stored_state());
    toggled_ = button.signal_toggled().connect([this] { model.store_state(button.get_active()); });
    append(button);
}

VKOPrefCheckRow::~VKOPrefCheckRow() {
    // The button belongs to the box and is taken down after this row's model. Disconnecting first
    // keeps a late toggle from reaching a model that is gone.
    toggled_.disconnect();
}

VKOPrefPopUpRow::VKOPrefPopUpRow(const std::string& label_text, std::string pref_key,
                                 VKOPrefMenu menu)
    : VKOPrefRow(label_text) {
    model.pref_key = std::move(pref_key);
    model.pref_menu = std::move(menu);
    // Set before set_menu, which already uses it to name the button.
    pop_up_button.spoken_name = spoken(label_text);
    pop_up_button.set_menu(model.pref_menu, model.selected_index());
    append(pop_up_button);
}

VKOPrefSenderRow::VKOPrefSenderRow(const std::string& label_text,
                                   std::unique_ptr<VKOPrefChooseSenderModel> sender_model,
                                   const std::shared_ptr<platform::entity::main_context>& context)
    : VKOPrefRow(label_text), model(std::move(sender_model)) {
    pop_up_button.spoken_name = spoken(label_text);
    // The menu is kept in the row because the handler below turns an index back into an item
    // through it.
    menu =
        model->make_menu(pref_accounts(context, VKOPrefChooseSenderModel::account_list_clauses()));
    pop_up_button.set_menu(menu, model->select_current(menu));
    pop_up_button.chosen = [this](std::size_t index) {
        const auto items = menu.items();
        if (index < items.size()) model->store_choice(items[index]);
    };
    append(pop_up_button);
}

VKOPrefAccountChooser::VKOPrefAccountChooser(std::unique_ptr<VKOPrefChooseAccountModel> m)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 10), model(std::move(m)) {
    label.set_text(platform::localized("Account:"));
    pop_up_button.spoken_name = spoken(label.get_text());
    label.set_xalign(0.0);
    label.set_size_request(60, 20);
    pop_up_button.set_hexpand(true);
    pop_up_button.chosen = [this](std::size_t index) { model->store_choice(index); };
    append(label);
    append(pop_up_button);
}

void VKOPrefAccountChooser::load(const std::shared_ptr<platform::entity::main_context>& context) {
    const auto& menu = model->make_menu(context);
    // With no stored choice the first account is shown. This does not call `chosen`, so the owner
    // asks the model for the selected account after loading.
    pop_up_button.set_menu(menu, model->selected_index().value_or(0));
}
