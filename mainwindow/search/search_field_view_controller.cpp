/*
 * Runs the search box: typing, keys, focus and account events all feed one search session, marked
 * by `searching`. A change of text waits for a pause, then run_search opens the session if needed
 * and hands the text to the search helper. The helper's answer arrives in search_info_changed,
 * which tells the listeners and offers suggestions for the last word. cancel_search ends the
 * session and empties the field. Delayed calls compare change_generation_ with the value they
 * captured and do nothing if it has moved on. Create instances with make(), which also runs
 * setup().
 */
#include "mainwindow/search/search_field_view_controller.h"

#include <gdk/gdkkeysyms.h>

#include "Core/logging/log.h"
#include "Core/utilities/address_text.h"
#include "google/search_query.h"
#include "mainwindow/search/search_suggestions.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "platform/foundation/localization.h"
#include "platform/ui/layer_widget.h"
#include "store/model/model.h"

std::shared_ptr<VKOSearchFieldViewController> VKOSearchFieldViewController::make(
    std::shared_ptr<VKOAccountManager> accounts) {
    auto controller = std::make_shared<VKOSearchFieldViewController>(
        accounts ? std::move(accounts) : VKOAccountManager::shared());
    // setup() takes weak and shared pointers to this object. They work only once make_shared has
    // finished, so this cannot move into the constructor.
    controller->setup();
    return controller;
}

VKOSearchFieldViewController::VKOSearchFieldViewController(
    std::shared_ptr<VKOAccountManager> accounts)
    : accounts_(std::move(accounts)) {}

VKOSearchFieldViewController::~VKOSearchFieldViewController() {
    // shared_from_this() no longer works in a destructor, so the registration is removed by plain
    // pointer, cast to the same base it was added as.
    accounts_->multi_delegate.remove(static_cast<VKOAccountManagerEventProtocol*>(this));
    // The popover may outlive this controller (a queued call can hold it):
    // it leaves the field before the field goes.
    if (auto suggestions = search_suggestion_window_controller) {
        suggestions->close();
        suggestions->detach_from_field();
    }
}

// Returns true on the main thread, where the caller simply carries on. On another thread it queues
// the same method for the main thread and returns false, and the caller must return at once. The
// queued call holds a weak pointer, so it does nothing if the controller has gone by then.
template <class F>
bool VKOSearchFieldViewController::on_main(F&& f) {
    if (platform::is_main_thread()) return true;
    platform::main_queue().async([weak = weak_from_this(), f = std::forward<F>(f)] {
        if (auto self = weak.lock()) ((*self).*f)();
    });
    return false;
}

void VKOSearchFieldViewController::setup() {
    view_.set_name("searchbox");
    view_.set_size_request(340, 25);
    search_field_.set_name("search_field");
    search_field_.set_size_request(300, -1);
    search_field_.set_valign(Gtk::Align::CENTER);
    search_field_.set_placeholder_text(platform::localized("Search"));
    platform::set_accessible_label(search_field_, platform::localized("Search"));
    search_field_.set_icon_from_icon_name("edit-clear-symbolic",
                                          Gtk::Entry::IconPosition::SECONDARY);
    search_field_.set_icon_tooltip_text(platform::localized("Clear"),
                                        Gtk::Entry::IconPosition::SECONDARY);
    // Reached by a click or a forced focus only, never by Tab.
    search_field_.set_can_focus(false);
    view_.append(search_field_);
    search_spinner_.set_name("search_spinner");
    // Shown only while a search runs: it says so.
    platform::set_accessible_label(search_spinner_, platform::localized("Searching"));
    search_spinner_.set_visible(false);
    search_spinner_.set_valign(Gtk::Align::CENTER);
    search_spinner_.set_size_request(16, 16);
    search_spinner_.set_margin_start(9);
    search_spinner_.set_margin_end(5);
    view_.append(search_spinner_);

    std::weak_ptr<VKOSearchFieldViewController> weak = weak_from_this();
    // Text put in by the program is skipped here; only the user's edits start the pause.
    search_field_.signal_changed().connect([weak] {
        if (auto self = weak.lock(); self && !self->putting_text_) self->x_search();
    });
    search_field_.signal_icon_release().connect([weak](Gtk::Entry::IconPosition position) {
        if (auto self = weak.lock(); self && position == Gtk::Entry::IconPosition::SECONDARY)
            self->cancel_search();
    });

    // The capture phase lets this run before the entry handles the press. The field refuses focus
    // until force_focus allows it, so it has to be made focusable first.
    auto press = Gtk::GestureClick::create();
    press->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    press->set_button(GDK_BUTTON_PRIMARY);
    press->signal_pressed().connect([weak](int, double, double) {
        if (auto self = weak.lock(); self && !self->search_field_.has_focus()) self->force_focus();
    });
    search_field_.add_controller(press);

    auto focus = Gtk::EventControllerFocus::create();
    focus->signal_enter().connect([weak] {
        if (auto self = weak.lock()) self->field_did_focus();
    });
    // Losing the focus puts back the state set up above, so Tab passes the field by again.
    focus->signal_leave().connect([weak] {
        if (auto self = weak.lock()) self->search_field_.set_can_focus(false);
    });
    search_field_.add_controller(focus);

    // Capturing lets handle_key see a key before the entry does; a true result keeps it from the
    // entry.
    auto keys = Gtk::EventControllerKey::create();
    keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    keys->signal_key_pressed().connect(
        [weak](guint keyval, guint, Gdk::ModifierType) {
            auto self = weak.lock();
            return self && self->handle_key(keyval);
        },
        false);
    search_field_.add_controller(keys);

    accounts_->multi_delegate.add(std::static_pointer_cast<VKOAccountManagerEventProtocol>(
        std::static_pointer_cast<VKOSearchFieldViewController>(shared_from_this())));
}

// Built on first use, so a helper given through set_search_helper beforehand is the one that gets
// used.
VKOMacSearchHelper& VKOSearchFieldViewController::search_helper() {
    if (!search_helper_)
        set_search_helper(std::make_shared<VKOMacSearchHelper>(nullptr, accounts_));
    return *search_helper_;
}

// The helper must not be null. Registering with it is what brings its results to
// search_info_changed.
void VKOSearchFieldViewController::set_search_helper(std::shared_ptr<VKOMacSearchHelper> helper) {
    search_helper_ = std::move(helper);
    search_helper_->search_multi_delegate.add(
        std::static_pointer_cast<VKOSearchHelperEventProtocol>(
            std::static_pointer_cast<VKOSearchFieldViewController>(shared_from_this())));
}

// Each change starts its own timer, and only the newest may search. With the counter at 4, typing
// "a", "b", "c" gives 5, 6 and 7; when the timers for 5 and 6 fire the counter reads 7, so only
// the third calls run_search, which then reads "abc" from the field.
void VKOSearchFieldViewController::x_search() {
    const auto generation = ++change_generation_;
    platform::main_queue().after(search_delay, [weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (self && self->change_generation_ == generation) self->run_search();
    });
}

void VKOSearchFieldViewController::run_search() {
    // A search started here replaces one still waiting for the pause.
    ++change_generation_;
    const std::string text = search_field_.get_text();
    // Adding a letter and deleting it within the pause leaves the text as it was last searched, so
    // no second query goes out. Emptying the field does count as a change: the helper gets the
    // empty text and the session stays open.
    if (last_search == text) return;
    last_search = text;
    start_search();
    start_spinner();
    search_helper().update_search_info(text, false);
}

// Focus alone opens a session. In a folder with a scope, the scope is put in the field and
// searched after a short delay; elsewhere the session starts with no query.
void VKOSearchFieldViewController::field_did_focus() {
    if (searching) return;
    auto folder = accounts_->my_selected_folder();
    if (auto scope = folder ? folder_scope(*folder) : std::nullopt) {
        // The "/" key enters searching right after the focus; only a change
        // made meanwhile (typing, a cancel, another search) drops the scope.
        platform::main_queue().after(
            folder_scope_delay,
            [weak = weak_from_this(), generation = change_generation_, scope = *scope] {
                auto self = weak.lock();
                if (self && self->change_generation_ == generation &&
                    self->search_field_.get_text().empty())
                    self->search_in_folder(scope);
            });
        // The session is not started here: run_search does that when the delayed scope goes in,
        // and typing in the meantime does it after its own pause.
        return;
    }
    start_search();
}

void VKOSearchFieldViewController::start_search() {
    if (!on_main(&VKOSearchFieldViewController::start_search)) return;
    if (searching) return;
    // Set before anyone is told, so a listener that calls back into start_search returns at once
    // instead of starting the session twice.
    searching = true;
    search_field_multi_delegatex.invoke(
        [](VKOSearchFieldViewControllerProtocol& l) { l.search_did_start(); });
    search_helper().start_searching();
    if (!accounts_->my_selected_threads().empty()) accounts_->select_threads({}, false);
}

void VKOSearchFieldViewController::cancel_search() {
    if (!on_main(&VKOSearchFieldViewController::cancel_search)) return;
    // This comes before the check on `searching` because a timer can be pending with no session
    // open. If the account changes just after a focus in the Sent folder, the scope still waiting
    // to go in is dropped.
    ++change_generation_;
    if (!searching) return;
    // Forgetting the last text lets the same words be searched again in the next session.
    last_search.reset();
    searching = false;
    search_helper().end_searching();
    // put_text keeps the change handler quiet. Otherwise emptying the field would start the pause,
    // and since last_search is now unset, the empty text would open a new session.
    put_text("");
    stop_spinner();
    close_suggestions();
    search_field_multi_delegatex.invoke(
        [](VKOSearchFieldViewControllerProtocol& l) { l.search_did_end(); });
}

// The spinning flag makes repeated starts harmless: each search calls this, but one stop_spinner
// ends it.
void VKOSearchFieldViewController::start_spinner() {
    if (!on_main(&VKOSearchFieldViewController::start_spinner)) return;
    if (spinning) return;
    spinning = true;
    search_spinner_.set_visible(true);
    search_spinner_.start();
}

void VKOSearchFieldViewController::stop_spinner() {
    if (!on_main(&VKOSearchFieldViewController::stop_spinner)) return;
    if (!spinning) return;
    spinning = false;
    search_spinner_.stop();
    search_spinner_.set_visible(false);
}

// Gives the text that limits a search to this folder, or nothing where no scope applies, which
// includes a folder type that is not known. Each scope ends in a blank so that what the user types
// next is a separate word.
std::optional<std::string> VKOSearchFieldViewController::folder_scope(const VKOFolder& folder) {
    const auto type = folder_type_from_raw(folder.folderType());
    if (!type) return std::nullopt;
    // In Gmail's own words for each folder: a search with no scope already
    // covers All Mail (and the inbox searches everything on purpose).
    switch (*type) {
        case folder_type::inbox:
        case folder_type::all_mail:
            return std::nullopt;
        case folder_type::sent:
            return "in: sent ";
        case folder_type::draft:
            return "in: drafts ";
        case folder_type::spam:
            return "in: spam ";
        case folder_type::trash:
            return "in: trash ";
        case folder_type::starred:
            return "is: starred ";
        case folder_type::unread:
            return "is: unread ";
        case folder_type::important:
            return "is: important ";
        case folder_type::personal:
            return "category: primary ";
        case folder_type::updates:
            return "category: updates ";
        case folder_type::social:
            return "category: social ";
        case folder_type::promotions:
            return "category: promotions ";
        case folder_type::forums:
            return "category: forums ";
        case folder_type::generic:
            // The user's own labels leave the switch here and get their scope from their name
            // below.
            break;
    }
    // A label as Gmail writes it in a search: its whole name (a nested
    // label's path), with blanks and separators as hyphens, one word.
    auto name = folder.path();
    // The path is preferred; a missing or empty one falls back to the plain name, and with neither
    // there is no scope.
    if (!name || name->empty()) name = folder.name();
    if (!name || name->empty()) return std::nullopt;
    std::string word;
    // Quotes are dropped and each separator becomes one hyphen, with neighbours not merged:
    // Work/My "Big" (old) turns into Work-My-Big--old-. The characters compared are all ASCII, so
    // the bytes of other UTF-8 letters pass through whole.
    for (char c : *name) {
        if (c == '"') continue;
        const bool separator =
            c == ' ' || c == '\t' || c == '/' || c == '(' || c == ')' || c == '{' || c == '}';
        word += separator ? '-' : c;
    }
    return "label: " + word + " ";
}

// Setting the text does not trigger a search by itself, so run_search is called directly, which
// also skips the pause.
void VKOSearchFieldViewController::search_in_folder(const std::string& scope) {
    set_search_text(scope);
    run_search();
}

void VKOSearchFieldViewController::search_from_address(const std::string& mail) {
    close_suggestions();
    // Taking the focus can reach field_did_focus and schedule the current folder's scope. The
    // run_search below raises change_generation_, so that scope is dropped and cannot replace the
    // address.
    force_focus();
    start_search();
    set_search_text("from: " + mail);
    run_search();
}

void VKOSearchFieldViewController::present_search_suggestion_window(const std::string& text) {
    // The suggestion controller is made when first needed and reused for later words until it
    // closes. Without a main context no suggestions are shown.
    if (!search_suggestion_window_controller) {
        auto context = platform::entity::main_context::shared();
        if (!context) return;
        std::weak_ptr<VKOSearchFieldViewController> weak = weak_from_this();
        // Both callbacks hold this object weakly, since it owns the suggestion controller and
        // strong pointers could keep the two alive together. The first runs on closing and clears
        // the member, so the next word builds a new controller.
        search_suggestion_window_controller = VKOSearchSuggestionWindowController::make(
            context,
            [weak] {
                if (auto self = weak.lock()) self->search_suggestion_window_controller.reset();
            },
            [weak](const std::string& mail) {
                if (auto self = weak.lock()) self->search_from_address(mail);
            });
    }
    log_verbose("present_search_suggestion_window [" + text + "]");
    search_suggestion_window_controller->show_suggestions(text, search_field_);
}

void VKOSearchFieldViewController::close_suggestions() {
    // Closing tells the owner, which drops the controller.
    if (auto suggestions = search_suggestion_window_controller) suggestions->close();
    search_suggestion_window_controller.reset();
}

void VKOSearchFieldViewController::focus_search_field() {
    force_focus();
}

void VKOSearchFieldViewController::force_focus() {
    // Setup and every loss of focus turn this off, and GTK refuses to focus a widget that cannot
    // take it, so it has to come first. The focus is requested only once the field is part of a
    // window.
    search_field_.set_can_focus(true);
    if (search_field_.get_root()) search_field_.grab_focus();
}

void VKOSearchFieldViewController::set_search_text(const std::string& text) {
    put_text(text);
    // The next letter typed goes after the text put in. (The entry's focus is
    // on its inner text widget, so the entry itself never reports it.)
    search_field_.set_position(-1);
}

void VKOSearchFieldViewController::put_text(const std::string& text) {
    // The entry emits its change signal from inside set_text, so the flag needs to be up only for
    // that one call.
    putting_text_ = true;
    search_field_.set_text(text);
    putting_text_ = false;
}

bool VKOSearchFieldViewController::handle_key(unsigned keyval) {
    // Choosing an entry can lead to search_from_address, which clears the member; this copy keeps
    // the controller alive until the key is dealt with.
    auto suggestions = search_suggestion_window_controller;
    switch (keyval) {
        case GDK_KEY_Up:
        case GDK_KEY_KP_Up:
            if (suggestions) suggestions->list().move_selection(-1);
            return true;
        case GDK_KEY_Down:
        case GDK_KEY_KP_Down:
            if (suggestions) suggestions->list().move_selection(1);
            return true;
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
        case GDK_KEY_Tab:
            // Tab chooses like Return and is consumed even with no suggestions open, so it does
            // not move the focus out of the field.
            if (suggestions) suggestions->choose_selected();
            return true;
        // Consumed with no action here, so the entry does not see it.
        case GDK_KEY_Escape:
            return true;
        default:
            return false;
    }
}

void VKOSearchFieldViewController::search_info_changed(
    const std::shared_ptr<const VKOSearchInfo>& info) {
    // Listeners hear of every change first, including one with no info; suggestions need an info
    // whose last word is not blank.
    search_field_multi_delegatex.invoke(
        [&](VKOSearchFieldViewControllerProtocol& l) { l.search_did_change(info); });
    if (!info) return;
    const auto word = trim_blanks(VKOSearchUtility::last_text_lemma(*info).value_or(""));
    if (!word.empty()) present_search_suggestion_window(word);
}

void VKOSearchFieldViewController::account_event(const std::shared_ptr<VKOAccount>&,
                                                 const std::shared_ptr<VKOFolder>&,
                                                 const std::vector<std::shared_ptr<VKOThread>>&,
                                                 account_event_type event, bool) {
    // start_search clears the thread selection itself, so a search has to survive threads_changed.
    // Any other event ends it, and cancel_search moves to the main thread if the event came on
    // another.
    if (event != account_event_type::threads_changed) cancel_search();
}
