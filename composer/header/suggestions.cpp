#include "composer/header/suggestions.h"

#include <giomm/listmodel.h>
#include <gtkmm.h>

#include "composer/header/recipient_rows.h"
#include "people/contact_utility.h"
#include "platform/entity/main_context.h"
#include "platform/entity/monitor.h"
#include "platform/ui/token_field.h"
#include "store/model/model.h"
#include "store/query/fetch_clauses.h"

namespace {

// The contacts of a live list as display strings, read only for the rows
// the list view shows, so a search over many contacts stays quick. The
// interface comes before Glib::Object: glibmm adds it to the new type while
// that type is being made, which it can no longer do once the object exists.
class contact_model : public Gio::ListModel, public Glib::Object {
  public:
    static Glib::RefPtr<contact_model> create() {
        return Glib::make_refptr_for_instance(new contact_model());
    }
    std::shared_ptr<platform::entity::list_monitor> monitor;
    guint shown = 0;

    void reload() {
        guint removed = shown;
        shown = monitor ? static_cast<guint>(monitor->count()) : 0;
        items_changed(0, removed, shown);
    }
    // The rows after the first `old_count` arrived; those stay as they
    // are. False when the model did not show exactly those.
    bool extend(guint old_count) {
        guint now = monitor ? static_cast<guint>(monitor->count()) : 0;
        if (old_count != shown || now < shown) return false;
        shown = now;
        items_changed(old_count, 0, now - old_count);
        return true;
    }
    std::shared_ptr<VKOContact> contact(guint i) const {
        if (!monitor || i >= shown) return nullptr;
        return std::dynamic_pointer_cast<VKOContact>(monitor->object_at(i));
    }

  protected:
    contact_model() : Glib::ObjectBase(typeid(contact_model)), Gio::ListModel(), Glib::Object() {}
    GType get_item_type_vfunc() override { return GTK_TYPE_STRING_OBJECT; }
    guint get_n_items_vfunc() override { return shown; }
    gpointer get_item_vfunc(guint position) override {
        if (position >= shown) return nullptr;
        auto c = contact(position);
        std::string text = c ? VKOContactUtility::display_name(*c) : std::string();
        return gtk_string_object_new(text.c_str());
    }
};

// The theme pads every list row; the list is sized for rows of row_height,
// so its rows take no more. A provider on one widget styles only that
// widget, not the rows inside it: this one is the display's, for the
// suggestion lists alone.
void fit_rows_to_row_height() {
    static bool added = false;
    auto display = Gdk::Display::get_default();
    if (added || !display) return;
    added = true;
    auto css = Gtk::CssProvider::create();
    css->load_from_data(
        "popover.kova-suggestions listview > row { padding: 0; min-height: 0; margin: 0; "
        "border: none; }");
    Gtk::StyleContext::add_provider_for_display(display, css,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// GTK 4.8's list view scrolls to a row only through its action.
void scroll_to(Gtk::ListView& list, guint position) {
    gtk_widget_activate_action(GTK_WIDGET(list.gobj()), "list.scroll-to-item", "u", position);
}

}  // namespace

struct VKOComposerSuggestionWindowController::parts : platform::entity::list_monitor_observer {
    Gtk::Popover popover;
    Gtk::ScrolledWindow scroll;
    Gtk::ListView list;
    Glib::RefPtr<contact_model> model = contact_model::create();
    Glib::RefPtr<Gtk::SingleSelection> selection = Gtk::SingleSelection::create(model);
    std::weak_ptr<VKOComposerSingleRecipientViewController> parent;
    Gtk::Widget* parent_view = nullptr;
    Gtk::Window* window = nullptr;
    Glib::RefPtr<Gtk::GestureClick> outside;
    sigc::connection active;
    platform::entity::subscription observing;
    std::function<void()> changed;
    std::function<void(std::int64_t)> extended;
    guint selected = GTK_INVALID_LIST_POSITION;

    void list_did_change(platform::entity::list_monitor&) override { changed(); }
    void list_did_refetch(platform::entity::list_monitor&) override { changed(); }
    void list_did_extend(platform::entity::list_monitor&, std::int64_t old_count) override {
        extended(old_count);
    }
};

VKOComposerSuggestionWindowController::VKOComposerSuggestionWindowController(
    std::function<void()> closed)
    : parts_(std::make_unique<parts>()), closed_(std::move(closed)) {
    auto& p = *parts_;
    p.selection->set_autoselect(false);
    p.selection->set_can_unselect(true);
    p.selection->set_selected(GTK_INVALID_LIST_POSITION);
    // The list view selects rows under the pointer and drops the selection
    // when its rows are replaced; the row the keys move is kept here.
    p.selection->signal_selection_changed().connect([this](guint, guint) {
        guint now = parts_->selection->get_selected();
        if (now != GTK_INVALID_LIST_POSITION) parts_->selected = now;
    });
    auto factory = Gtk::SignalListItemFactory::create();
    factory->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
        auto* label = Gtk::make_managed<Gtk::Label>();
        label->set_xalign(0);
        label->set_margin_start(5);
        label->set_margin_end(5);
        label->set_ellipsize(Pango::EllipsizeMode::END);
        label->set_size_request(-1, static_cast<int>(row_height));
        item->set_child(*label);
    });
    factory->signal_bind().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
        auto* label = dynamic_cast<Gtk::Label*>(item->get_child());
        auto text = std::dynamic_pointer_cast<Gtk::StringObject>(item->get_item());
        if (label && text) label->set_text(text->get_string());
    });
    p.list.set_factory(factory);
    p.list.set_model(p.selection);
    p.list.set_single_click_activate(true);
    p.list.set_can_focus(false);
    p.list.set_focusable(false);
    p.list.signal_activate().connect([this](guint position) {
        parts_->selection->set_selected(position);
        choose_contact(parts_->model->contact(position));
    });
    p.scroll.set_child(p.list);
    p.scroll.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    p.scroll.set_margin(static_cast<int>(inset));
    p.scroll.set_can_focus(false);
    p.popover.set_child(p.scroll);
    p.popover.set_autohide(false);
    p.popover.set_has_arrow(false);
    p.popover.set_can_focus(false);
    p.popover.set_position(Gtk::PositionType::BOTTOM);
    p.popover.add_css_class("kova-suggestions");
    fit_rows_to_row_height();
    p.changed = [this] { list_changed(); };
    p.extended = [this](std::int64_t old_count) { list_extended(old_count); };
}

VKOComposerSuggestionWindowController::~VKOComposerSuggestionWindowController() {
    close();
}

bool VKOComposerSuggestionWindowController::is_attached() const {
    return parts_->popover.get_parent() != nullptr;
}
bool VKOComposerSuggestionWindowController::is_visible() const {
    return parts_->popover.get_visible();
}
std::size_t VKOComposerSuggestionWindowController::count() const {
    return parts_->model->shown;
}

std::shared_ptr<VKOContact> VKOComposerSuggestionWindowController::contact_at(
    std::size_t row) const {
    return parts_->model->contact(static_cast<guint>(row));
}

std::shared_ptr<VKOContact> VKOComposerSuggestionWindowController::selected_contact() const {
    if (!is_visible()) return nullptr;
    return parts_->model->contact(parts_->selected);
}

void VKOComposerSuggestionWindowController::select_next() {
    guint n = parts_->model->shown;
    if (n == 0) return;
    guint selected = parts_->selected;
    select(selected == GTK_INVALID_LIST_POSITION ? 0 : std::min(selected + 1, n - 1));
}

void VKOComposerSuggestionWindowController::select_previous() {
    guint selected = parts_->selected;
    if (selected == GTK_INVALID_LIST_POSITION || selected == 0) return;
    select(selected - 1);
}

double VKOComposerSuggestionWindowController::preferred_height() const {
    auto n = parts_->model->shown;
    if (n == 0) return 0;
    return std::min(max_height, row_height * n + 2 * inset);
}

void VKOComposerSuggestionWindowController::select(unsigned row) {
    parts_->selected = row;
    parts_->selection->set_selected(row);
    scroll_to(parts_->list, row);
}

void VKOComposerSuggestionWindowController::attach(VKOComposerTokenViewController& row) {
    auto& p = *parts_;
    auto& view = row.view();
    p.window = dynamic_cast<Gtk::Window*>(view.get_root());
    if (!p.window) return;
    p.parent_view = &view;
    p.popover.set_parent(view);
    // GTK cannot size a popover after the fact: it takes the row's width now.
    int width = view.get_width();
    p.scroll.set_size_request(width > 2 * inset ? width - static_cast<int>(2 * inset) : -1, -1);
    Gdk::Rectangle under(0, 0, std::max(width, 1), std::max(view.get_height(), 1));
    p.popover.set_pointing_to(under);
    add_monitors();
}

void VKOComposerSuggestionWindowController::show_suggestions(const std::string& text,
                                                             VKOComposerTokenViewController& row) {
    auto& p = *parts_;
    if (p.parent_view && p.parent_view != &row.view()) close();
    p.parent = row.shared_from_this();
    if (!is_attached()) attach(row);
    if (!is_attached()) return;
    auto request = VKOContactQueryUtility::contact_search_clauses(text, std::nullopt).request;
    if (!p.model->monitor) {
        p.model->monitor = std::make_shared<platform::entity::list_monitor>(
            platform::entity::main_context::shared(), std::move(request), first_page_rows);
        p.observing = p.model->monitor->add_observer(&p);
        list_changed();
    } else {
        p.model->monitor->set_request(std::move(request));
    }
}

void VKOComposerSuggestionWindowController::list_changed() {
    auto& p = *parts_;
    p.model->reload();
    p.selected = GTK_INVALID_LIST_POSITION;
    double height = preferred_height();
    if (height <= 0) {
        // Nothing matches: the list stays attached but shows nothing.
        p.popover.popdown();
        return;
    }
    int width = 0, unused = 0;
    p.scroll.get_size_request(width, unused);
    p.scroll.set_size_request(width, static_cast<int>(height - 2 * inset));
    if (is_attached()) p.popover.popup();
    select(0);
}

void VKOComposerSuggestionWindowController::list_extended(std::int64_t old_count) {
    auto& p = *parts_;
    // The selection and the rows in view stay; only the height may grow.
    if (!p.model->extend(static_cast<guint>(old_count))) return list_changed();
    int width = 0, unused = 0;
    p.scroll.get_size_request(width, unused);
    p.scroll.set_size_request(width, static_cast<int>(preferred_height() - 2 * inset));
}

void VKOComposerSuggestionWindowController::choose_contact(
    const std::shared_ptr<VKOContact>& contact) {
    if (!contact) return;
    auto row = std::dynamic_pointer_cast<VKOComposerTokenViewController>(parts_->parent.lock());
    if (!row) return;
    row->replace_token_at_cursor(contact);
}

void VKOComposerSuggestionWindowController::add_monitors() {
    auto& p = *parts_;
    if (!p.window || p.outside) return;
    p.outside = Gtk::GestureClick::create();
    p.outside->set_button(0);
    p.outside->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    p.outside->signal_pressed().connect([this](int, double x, double y) {
        auto& p = *parts_;
        auto event = p.outside->get_current_event();
        auto* native = p.popover.get_native();
        if (event && native && event->get_surface() == native->get_surface() &&
            p.popover.get_visible()) {
            return;
        }
        auto row = std::dynamic_pointer_cast<VKOComposerTokenViewController>(p.parent.lock());
        Gtk::Widget* hit = p.window ? p.window->pick(x, y) : nullptr;
        if (row && hit) {
            Gtk::Widget& field = row->field_content();
            if (hit == &field || hit->is_ancestor(field)) return;
        }
        // Closing after the press lets the press reach its own target first.
        Glib::signal_idle().connect_once([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->close_from_outside();
        });
    });
    p.window->add_controller(p.outside);
    p.active = p.window->property_is_active().signal_changed().connect([this] {
        if (parts_->window && !parts_->window->is_active()) close_from_outside();
    });
}

void VKOComposerSuggestionWindowController::remove_monitors() {
    auto& p = *parts_;
    if (p.outside && p.window) p.window->remove_controller(p.outside);
    p.outside.reset();
    p.active.disconnect();
}

void VKOComposerSuggestionWindowController::close() {
    auto& p = *parts_;
    remove_monitors();
    if (is_attached()) {
        // The window keeps the widget under the pointer as the pointer's
        // target, and its next layout asks that widget's surface for motion.
        // A row of the list left as the target once the list's surface is
        // gone (unparenting destroys it) would be asked with none; an
        // insensitive list is no target, so the window picks again while the
        // surface still exists.
        p.popover.set_sensitive(false);
        p.popover.popdown();
        p.popover.unparent();
        p.popover.set_sensitive(true);
    }
    p.parent_view = nullptr;
    p.window = nullptr;
}

void VKOComposerSuggestionWindowController::close_from_outside() {
    close();
    if (closed_) closed_();
}
