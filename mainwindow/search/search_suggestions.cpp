/*
 * Shows contacts matching a word in a popover under the search field and hands the chosen
 * contact's address to the owner. A text goes from show_suggestions to the list's monitor; when
 * the rows change, list_changed selects the first one and calls rows_changed, and resize then fits
 * the popover or hides it when there are no rows. A click, a press on the popover or
 * choose_selected ends in choose, which calls the owner and closes. Closing is final: closing_ is
 * never cleared, so the owner needs a new controller for the next popover.
 */
#include "mainwindow/search/search_suggestions.h"

#include <algorithm>
#include <cmath>

#include "Core/logging/log.h"
#include "Core/utilities/color_manager.h"
#include "people/contact_utility.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/localization.h"
#include "platform/layer/text.h"
#include "store/model/model.h"
#include "store/query/fetch_clauses.h"
#include "toolkit/layers/constraints.h"
#include "toolkit/layers/label_view.h"

namespace {

// One suggested contact: its name (else its address), cut at the end.
class suggestion_cell : public LMNCellView {
  public:
    const std::shared_ptr<LMNLabelView> contact_name_field = LMNView::make<LMNLabelView>();

    void build_layers() override {
        contact_name_field->set_name("contact_name_field");
        attach_subview(contact_name_field);
        pin_min_x(*contact_name_field, 5);
        pin_max_x(*contact_name_field, 5);
        pin_min_y(*contact_name_field, std::nullopt, 2);
        pin_max_y(*contact_name_field, std::nullopt, 0);
        const auto font = platform::font::system(13.0);
        contact_name_field->text_layer->set_font(font);
        contact_name_field->text_layer->set_font_size(font.point_size);
    }
    // The row Return would choose stands out.
    void set_selected(bool flag) override {
        LMNCellView::set_selected(flag);
        // The colour is copied, so the alpha set below changes this row's background and not the
        // shared accent.
        auto tint = VKOColorManager::shared().accent;
        tint.alpha = flag ? 0.2 : 0.0;
        set_background(tint);
    }
    void fill() override {
        const auto* o = object_as<std::shared_ptr<platform::entity::object>>();
        auto contact = o ? std::dynamic_pointer_cast<VKOContact>(*o) : nullptr;
        if (contact)
            contact_name_field->text_layer->set_string(VKOContactUtility::display_name(*contact));
    }
};

}  // namespace

VKOSearchSuggestionViewController::VKOSearchSuggestionViewController(
    std::shared_ptr<platform::entity::main_context> context)
    : context_(std::move(context)) {}

void VKOSearchSuggestionViewController::setup_interface() {
    auto& table = table_view();
    // Every row has the same fixed height; content_height and row_at calculate with it instead of
    // asking the table.
    table->row_height = row_height;
    table->use_cells = true;
    table->allow_multiple_selection = false;
    table->accessibility_label = platform::localized("Suggestions");
    // The popover learns its size only after the rows are known: the list
    // is placed by fit(), not by following the host's size.
    table->set_autoresizing_mask(0);
    my_host_layer->attach_subview(table);
}

void VKOSearchSuggestionViewController::fit(double width) {
    auto& table = *table_view();
    // Without rows content_height is 0, and taking off the two insets would give a negative
    // height, hence the lower bound of 0.
    table.set_frame({0, inset, width, std::max(0.0, content_height() - 2 * inset)});
    table.layout_rows(false, true);
    // Keeps a row chosen whenever there is one, so that selected_contact has an answer without an
    // arrow key being pressed first.
    if (table.number_of_rows > 0 && table.selected_rows.empty())
        table.set_row_selected(0, true, false, true, false);
}

std::shared_ptr<platform::entity::list_monitor> VKOSearchSuggestionViewController::make_monitor() {
    // The empty text matches no contact: the list starts empty.
    return std::make_shared<platform::entity::list_monitor>(
        context_, VKOContactQueryUtility::contact_search_clauses("", limit).request);
}

void VKOSearchSuggestionViewController::search(const std::string& text) {
    monitor()->set_request(VKOContactQueryUtility::contact_search_clauses(text, limit).request);
}

// The height the popover should have: both insets plus the rows, at most max_height. No rows give
// exactly 0, without the insets, because resize takes 0 as the sign to hide the popover.
double VKOSearchSuggestionViewController::content_height() {
    const auto& m = monitor();
    const auto rows = m ? m->count() : 0;
    if (rows == 0) return 0;
    return std::min(max_height, 2 * inset + row_height * double(rows));
}

std::shared_ptr<VKOContact> VKOSearchSuggestionViewController::contact_at(long row) {
    return std::dynamic_pointer_cast<VKOContact>(object_at_row(row));
}

long VKOSearchSuggestionViewController::row_at(double y) {
    // row_at adds no scroll offset, so it is right only while the full list fits without
    // scrolling; a larger limit or row height that breaks this must not compile.
    static_assert(2 * inset + row_height * double(limit) <= max_height,
                  "the list shows all its rows without scrolling");
    // Rounded down, not cut off: a press a little above the first row gives -0.2, which floor
    // makes -1 and so no row, while a plain conversion would make it row 0. A press below the last
    // row also gives -1.
    const double row = std::floor((y - inset) / row_height);
    return row >= 0 && row < double(table_view()->number_of_rows) ? long(row) : -1;
}

std::shared_ptr<VKOContact> VKOSearchSuggestionViewController::selected_contact() {
    const auto& rows = table_view()->selected_rows;
    return rows.empty() ? nullptr : contact_at(*rows.begin());
}

void VKOSearchSuggestionViewController::move_selection(int step) {
    auto& table = *table_view();
    const long count = table.number_of_rows;
    if (count == 0) return;
    const long current = table.selected_rows.empty() ? -1 : *table.selected_rows.begin();
    // Stops at both ends instead of wrapping. With 4 rows, a step of 1 from row 3 stays at 3; with
    // nothing selected the start is -1, so a step of 1 or of -1 lands on row 0.
    const long next = std::clamp(current + step, 0L, count - 1);
    table.clear_selection(-1, true, false);
    table.set_row_selected(next, true, false, true, false);
    table.scroll_to_row(next, step < 0, false);
}

// A full reload must end as an update does, with the first row selected and the owner told of the
// new height.
void VKOSearchSuggestionViewController::reload() {
    VKOLMNTableViewController::reload();
    list_changed();
}

void VKOSearchSuggestionViewController::dark_mode_changed() {
    // The rows are drawn again in the new look, the chosen one still chosen.
    std::weak_ptr<VKOSearchSuggestionViewController> weak =
        std::static_pointer_cast<VKOSearchSuggestionViewController>(shared_from_this());
    platform::main_queue().async([weak] {
        auto self = weak.lock();
        if (!self) return;
        auto& table = *self->table_view();
        // Read before the reload, and checked against the row count after it: the table may have
        // become shorter or empty.
        const long chosen = table.selected_rows.empty() ? 0 : *table.selected_rows.begin();
        table.reload_data();
        if (chosen < table.number_of_rows) table.set_row_selected(chosen, true, false, true, false);
    });
}

void VKOSearchSuggestionViewController::updater_did_update(VKOLMNTableMonitorUpdater&) {
    list_changed();
}

void VKOSearchSuggestionViewController::list_changed() {
    auto& table = *table_view();
    // New rows mean a new first choice: a selection moved by the arrow keys is given up and the
    // list goes back to its top.
    if (table.number_of_rows > 0) {
        table.clear_selection(-1, true, false);
        table.set_row_selected(0, true, false, true, false);
        table.scroll_to_row(0, true, false);
    }
    // Called for an empty list too, since that is how the popover learns to hide. It is unset
    // until show_suggestions attaches the popover to a field.
    if (rows_changed) rows_changed();
}

void VKOSearchSuggestionViewController::table_view_clicked_row(LMNTableView&, long row,
                                                               const LMNEvent*) {
    if (clicked) clicked(contact_at(row));
}

std::shared_ptr<LMNCellView> VKOSearchSuggestionViewController::table_view_make_cell_view(
    LMNTableView&) {
    return LMNView::make<suggestion_cell>();
}

// The controller must be owned by a shared_ptr: its callbacks use weak_from_this, and close calls
// shared_from_this, which throws for an object owned in another way.
std::shared_ptr<VKOSearchSuggestionWindowController> VKOSearchSuggestionWindowController::make(
    std::shared_ptr<platform::entity::main_context> context, std::function<void()> owner_closed,
    std::function<void(const std::string&)> chosen) {
    return std::make_shared<VKOSearchSuggestionWindowController>(
        std::move(context), std::move(owner_closed), std::move(chosen));
}

VKOSearchSuggestionWindowController::VKOSearchSuggestionWindowController(
    std::shared_ptr<platform::entity::main_context> context, std::function<void()> owner_closed,
    std::function<void(const std::string&)> chosen)
    : context_(std::move(context)),
      owner_closed_(std::move(owner_closed)),
      chosen_(std::move(chosen)) {
    popover_.set_name("search_suggestions");
    popover_.set_has_arrow(false);
    // An autohiding popover would grab the input and take it from the field while the user types.
    // Without it nothing closes the popover by itself, which is why install_monitors watches
    // presses and window activity.
    popover_.set_autohide(false);
    popover_.set_can_focus(false);
    popover_.set_position(Gtk::PositionType::BOTTOM);
    popover_.set_child(list_widget_);
    // The popover and its inner frame only hold the list, which is read as
    // "Suggestions".
    platform::make_grouping(popover_);
    if (auto* frame = popover_.get_first_child()) platform::make_grouping(*frame);
    platform::set_accessible_label(list_widget_, platform::localized("Suggestions"));
    list_ = std::make_shared<VKOSearchSuggestionViewController>(context_);
    list_->load_view(list_widget_.host());
    list_widget_.set_receiver(list_);
    list_->post_load_interface();
}

VKOSearchSuggestionWindowController::~VKOSearchSuggestionWindowController() {
    remove_monitors();
    // A popover attached with set_parent has to be unparented before it is destroyed; after
    // detach_from_field there is no parent left.
    if (popover_.get_parent()) popover_.unparent();
    log_verbose("deinit VKOSearchSuggestionWindowController");
}

// For a field that goes away before the popover does: field_ is a plain pointer and must not
// outlive the widget. Unlike close, this does not call owner_closed_, but it sets closing_, so
// later calls to show, choose or close do nothing.
void VKOSearchSuggestionWindowController::detach_from_field() {
    remove_monitors();
    if (popover_.get_parent()) popover_.unparent();
    field_ = nullptr;
    closing_ = true;
}

void VKOSearchSuggestionWindowController::show_suggestions(const std::string& text,
                                                           Gtk::Widget& field) {
    if (closing_) return;
    if (!field_) {
        // A field that is not in a window yet cannot carry the popover. Nothing is kept in that
        // case, so the next call tries again.
        if (!field.get_root()) return;
        field_ = &field;
        popover_.set_parent(field);
        // The list belongs to this controller, so callbacks holding a shared_ptr to it would form
        // a cycle and keep both alive.
        std::weak_ptr<VKOSearchSuggestionWindowController> weak = weak_from_this();
        list_->rows_changed = [weak] {
            if (auto self = weak.lock()) self->resize();
        };
        list_->clicked = [weak](std::shared_ptr<VKOContact> contact) {
            if (auto self = weak.lock()) self->choose(contact);
        };
        install_monitors(field);
    }
    // The first call attaches the popover and its watchers; later ones just change the text. The
    // popover comes up from resize, once there are rows.
    list_->search(text);
}

// Runs after each change of the rows and takes the field's current width, so the popover follows a
// field that has become wider or narrower. The 300 stands in when no field is attached.
void VKOSearchSuggestionWindowController::resize() {
    const int width = field_ ? field_->get_width() : 300;
    const int height = int(list_->content_height());
    list_widget_.set_size_request(width, height);
    list_->fit(width);
    // A popover keeps a frame around an empty list: with no row it stays
    // attached but out of sight until a word matches again.
    if (height == 0)
        popover_.popdown();
    else if (field_ && !closing_ && !popover_.get_visible())
        popover_.popup();
}

void VKOSearchSuggestionWindowController::choose_selected() {
    auto contact = list_->selected_contact();
    // The owner may drop its pointer to this controller inside a callback, so it is held here
    // until the last line has run.
    auto self = shared_from_this();
    choose(contact);
    // Takes the popover down even when there was no contact or it had no address, cases in which
    // choose returns early. After a successful choice closing_ is already set and this does
    // nothing.
    close();
}

void VKOSearchSuggestionWindowController::choose(const std::shared_ptr<VKOContact>& contact) {
    // One press may be reported both by the list's click and by the choice queued in
    // press_on_list; closing_ lets the first through and stops the second, so the owner is called
    // once.
    if (!contact || closing_) return;
    auto mail = contact->mail();
    if (!mail || mail->empty()) return;
    auto self = shared_from_this();
    // The owner closes this popover before it searches.
    if (chosen_) chosen_(*mail);
    // Does nothing if the owner has closed the popover already, and closes it if the owner did
    // not.
    close();
}

void VKOSearchSuggestionWindowController::close() {
    if (closing_) return;
    // Set before anything else: owner_closed_ may call close again, and the second call must
    // return at once, so that the owner hears of the end a single time.
    closing_ = true;
    auto self = shared_from_this();
    remove_monitors();
    popover_.popdown();
    if (owner_closed_) owner_closed_();
}

void VKOSearchSuggestionWindowController::install_monitors(Gtk::Widget& field) {
    std::weak_ptr<VKOSearchSuggestionWindowController> weak = weak_from_this();
    // Presses inside the list reach the list's own watcher after the
    // window's, so the window's decision waits one turn of the loop.
    auto list_press = Gtk::GestureClick::create();
    // Button 0 means any button, so a right or middle click counts as a press too.
    list_press->set_button(0);
    // In the capture phase the watcher hears the press on its way down, before a child widget can
    // claim it.
    list_press->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    list_press->signal_pressed().connect([weak](int, double, double) {
        if (auto self = weak.lock()) self->press_in_list_ = true;
    });
    list_widget_.add_controller(list_press);
    press_watchers_.push_back(list_press);

    // A press in any of the application's windows open at this moment can close the popover, not
    // just one in the field's window.
    for (auto* window : Gtk::Window::list_toplevels()) {
        auto press = Gtk::GestureClick::create();
        press->set_button(0);
        press->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
        // A plain pointer, because a handler holding a reference to its own gesture would keep
        // that gesture alive for good. The handler runs only while the gesture exists.
        auto* heard = GTK_EVENT_CONTROLLER(press->gobj());
        press->signal_pressed().connect([weak, window, heard](int, double x, double y) {
            auto self = weak.lock();
            if (!self) return;
            // The toolkit may hand a press on the pop-up to a widget of the
            // window it hangs from (one under the title bar's own press
            // handling), so the list would never hear it: a press on the
            // list's surface picks its row here.
            if (self->press_on_list(gtk_event_controller_get_current_event(heard))) return;
            self->window_pressed(*window, x, y);
        });
        window->add_controller(press);
        press_watchers_.push_back(press);
    }
    // Switching to another window or application does not have to bring a press here, so the loss
    // of activity is watched separately.
    if (auto* main = dynamic_cast<Gtk::Window*>(field.get_root())) {
        active_watch_ = main->property_is_active().signal_changed().connect([weak, main] {
            if (auto self = weak.lock()) self->window_activity_changed(main->is_active());
        });
    }
}

void VKOSearchSuggestionWindowController::window_pressed(Gtk::Window& window, double x, double y) {
    if (!field_ || closing_) return;
    if (field_->get_root() == &window) {
        // A press on the field itself leaves the popover open, as the user is still editing the
        // query. The bounds are computed relative to the window because x and y are given in its
        // coordinates.
        graphene_rect_t r;
        const graphene_point_t p = GRAPHENE_POINT_INIT(float(x), float(y));
        if (gtk_widget_compute_bounds(field_->gobj(), GTK_WIDGET(window.gobj()), &r) &&
            graphene_rect_contains_point(&r, &p))
            return;
    }
    // Cleared first because press_on_list may have left it set with no decision waiting. From here
    // a press in the list sets it again before the queued step runs, which then resets it and
    // keeps the popover; after a press elsewhere it is still false and the popover closes.
    press_in_list_ = false;
    platform::main_queue().async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !std::exchange(self->press_in_list_, false)) self->close();
    });
}

// True when the press was on the popover's surface and has been dealt with, so the caller must not
// treat it as a press outside. False leaves the decision to window_pressed.
bool VKOSearchSuggestionWindowController::press_on_list(GdkEvent* event) {
    if (!event || !field_ || closing_) return false;
    auto surface = popover_.get_surface();
    if (!surface || gdk_event_get_surface(event) != surface->gobj()) return false;
    double x = 0, y = 0, sx = 0, sy = 0;
    if (!gdk_event_get_position(event, &x, &y)) return false;
    // The event's position counts from the corner of the surface, while the popover's content may
    // start further in. With an offset of 12, a press at 30 is at 18 in the popover;
    // gtk_widget_compute_point then carries it over to the list.
    gtk_native_get_surface_transform(GTK_NATIVE(popover_.gobj()), &sx, &sy);
    const graphene_point_t on_popover = GRAPHENE_POINT_INIT(float(x - sx), float(y - sy));
    graphene_point_t on_list;
    if (!gtk_widget_compute_point(GTK_WIDGET(popover_.gobj()), GTK_WIDGET(list_widget_.gobj()),
                                  &on_popover, &on_list))
        return false;
    // A press in the frame around the rows keeps the list open.
    press_in_list_ = true;
    const long row = list_->row_at(on_list.y);
    if (row < 0) return true;
    // Chosen once the toolkit is done with the press: choosing takes the
    // pop-up down.
    platform::main_queue().async([weak = weak_from_this(), row] {
        if (auto self = weak.lock()) self->choose(self->list_->contact_at(row));
    });
    return true;
}

void VKOSearchSuggestionWindowController::window_activity_changed(bool active) {
    if (!active) close();
}

// Reached from close, from detach_from_field and again from the destructor, so it has to bear
// being run twice: the emptied list and the closed connection leave the second run nothing to do.
void VKOSearchSuggestionWindowController::remove_monitors() {
    // A window closed meanwhile took its watcher along.
    for (auto& controller : press_watchers_)
        if (auto* widget = controller->get_widget()) widget->remove_controller(controller);
    press_watchers_.clear();
    active_watch_.disconnect();
}
