/*
 * Shows the contacts as a list of two-line rows whose text is read from the table model by
 * position at the moment a row is bound. The list store holds empty placeholders, one per contact,
 * and the model's listener calls insert, remove or replace them so that both sides keep the same
 * length and order. The Sync button only forwards to the model. The window controller wraps the
 * table in a window, restores its frame and reports its closing.
 */
#include "people/ui/contact_window.h"

#include "Core/error/error_alert.h"
#include "platform/foundation/localization.h"
#include "platform/ui/alert.h"

using platform::localized;

// Carries no data: its place in the store stands for the contact at that index, and a fresh
// instance is what makes the list bind a row again.
class VKOContactTableViewController::row_item : public Glib::Object {
  public:
    static Glib::RefPtr<row_item> create() {
        return Glib::make_refptr_for_instance(new row_item());
    }
};

namespace {

// The box owns the managed label. Pango counts sizes in 1/1024 of a point, so 15 points are passed
// as 15360.
Gtk::Label* make_line(Gtk::Box& box, int points) {
    auto* label = Gtk::make_managed<Gtk::Label>();
    label->set_xalign(0);
    label->set_ellipsize(Pango::EllipsizeMode::END);
    label->set_margin_start(10);
    label->set_margin_end(5);
    Pango::AttrList attributes;
    auto size = Pango::Attribute::create_attr_size(points * PANGO_SCALE);
    attributes.insert(size);
    label->set_attributes(attributes);
    box.append(*label);
    return label;
}

}  // namespace

VKOContactTableViewController::VKOContactTableViewController(
    std::shared_ptr<platform::entity::main_context> context, VKOContactManager& manager,
    Gtk::Window& window)
    : window_(window), sync_button_(localized("Sync")) {
    model_ = std::make_unique<VKOContactTableModel>(
        std::move(context), manager, [this](const VKOError& error) {
            platform::ui::show_alert(
                &window_, {error_alert_text(error), "", {localized("OK")}}, [](int) {});
        });
    rows_ = Gio::ListStore<row_item>::create();
    for (std::int64_t i = 0; i < model_->count(); ++i) rows_->append(row_item::create());

    auto factory = Gtk::SignalListItemFactory::create();
    // Builds the widgets of a reusable row without any text. The bind method relies on this
    // layout: the 15-point label comes first and the 11-point label is its next sibling.
    factory->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 5);
        box->set_size_request(-1, 60);
        box->set_margin_top(5);
        make_line(*box, 15);
        make_line(*box, 11);
        item->set_child(*box);
    });
    factory->signal_bind().connect([this](const Glib::RefPtr<Gtk::ListItem>& item) { bind(item); });
    list_.set_model(Gtk::SingleSelection::create(rows_));
    list_.set_factory(factory);

    scroll_.set_child(list_);
    scroll_.set_vexpand(true);
    scroll_.set_margin_top(20);
    scroll_.set_margin_start(20);
    scroll_.set_margin_end(20);
    sync_button_.set_size_request(80, 24);
    sync_button_.set_halign(Gtk::Align::START);
    sync_button_.set_margin_start(20);
    sync_button_.set_margin_top(11);
    sync_button_.set_margin_bottom(5);
    sync_button_.signal_clicked().connect([this] { sync_contacts(); });
    root_.append(scroll_);
    root_.append(sync_button_);
    // Registered last, so that a change the model reports finds rows_ already created and filled.
    model_->set_listener(this);
}

// Scans from the top and takes the first match, skipping contacts without an address. Both sides
// are case-folded, so "aB" finds "Ab". The model index serves directly as the list position, which
// holds as long as the store mirrors the model.
bool VKOContactTableViewController::select_mail(const std::string& mail) {
    const auto wanted = Glib::ustring(mail).casefold();
    for (std::int64_t i = 0; i < model_->count(); ++i) {
        auto contact = model_->contact_at(i);
        const auto row_mail = contact ? contact->mail() : std::nullopt;
        if (!row_mail || Glib::ustring(*row_mail).casefold() != wanted) continue;
        if (auto selection = std::dynamic_pointer_cast<Gtk::SingleSelection>(list_.get_model()))
            selection->set_selected(static_cast<guint>(i));
        // Selecting a row does not scroll to it. The action expects an unsigned 32-bit position,
        // hence the explicit variant type.
        list_.activate_action("list.scroll-to-item",
                              Glib::Variant<guint32>::create(static_cast<guint32>(i)));
        return true;
    }
    return false;
}

VKOContactTableViewController::~VKOContactTableViewController() {
    // Detaches first, so the model cannot call into a table whose members are being destroyed.
    model_->set_listener(nullptr);
}

void VKOContactTableViewController::bind(const Glib::RefPtr<Gtk::ListItem>& item) {
    auto* box = dynamic_cast<Gtk::Box*>(item->get_child());
    if (!box) return;
    auto* first = dynamic_cast<Gtk::Label*>(box->get_first_child());
    auto* second = first ? dynamic_cast<Gtk::Label*>(first->get_next_sibling()) : nullptr;
    if (!first || !second) return;
    auto contact = model_->contact_at(item->get_position());
    // Row widgets are reused, so a missing contact must still set both labels to empty text, or
    // the previous row's lines would stay.
    auto text = contact ? contact_cell_text(*contact) : VKOContactCellText{};
    first->set_text(text.first_line);
    second->set_text(text.second_line);
}

void VKOContactTableViewController::sync_contacts() {
    model_->sync_contacts();
}

void VKOContactTableViewController::row_inserted(std::int64_t index) {
    // The index must be the model's own: a placeholder out of step would make bind show a
    // neighbour's contact.
    rows_->insert(static_cast<guint>(index), row_item::create());
}

void VKOContactTableViewController::row_deleted(std::int64_t index) {
    rows_->remove(static_cast<guint>(index));
}

void VKOContactTableViewController::row_updated(std::int64_t index) {
    // A new item makes the list bind the row again with the changed contact.
    rows_->splice(static_cast<guint>(index), 1, {row_item::create()});
}

void VKOContactTableViewController::rows_reloaded() {
    std::vector<Glib::RefPtr<row_item>> items;
    for (std::int64_t i = 0; i < model_->count(); ++i) items.push_back(row_item::create());
    // Swaps the whole content in one splice, so the list sees a single change: with 3 old rows and
    // 5 contacts, 3 items go and 5 come in. A count of zero empties the list.
    rows_->splice(0, rows_->get_n_items(), items);
}

VKOContactWindowController::VKOContactWindowController(
    std::shared_ptr<platform::entity::main_context> context, VKOContactManager& manager) {
    window_.set_title(localized("Contacts"));
    const auto frame = VKOWindowState::restore_frame(std::string(frame_key), 800, 600);
    window_.set_default_size(static_cast<int>(frame.width), static_cast<int>(frame.height));
    table_ = std::make_unique<VKOContactTableViewController>(std::move(context), manager, window_);
    window_.set_child(table_->view());
    window_state_ = std::make_unique<VKOWindowState>(window_, frame_key);
    window_state_->start();
    window_.signal_close_request().connect(
        [this] {
            // The owner may destroy this controller from on_closed, so the call waits for an idle
            // turn, after the close handler has returned; the connection keeps its own copy of the
            // function. Returning false lets the window go on closing.
            if (on_closed) Glib::signal_idle().connect_once(on_closed);
            return false;
        },
        false);
}

VKOContactWindowController::~VKOContactWindowController() = default;
