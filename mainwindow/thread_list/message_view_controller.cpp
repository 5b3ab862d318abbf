/*
 * Runs the message list: it feeds the table with thread rows from the store and turns selections,
 * swipes, clicks and scrolling into calls on the account manager and on a set of replaceable
 * services. A folder change or a search ends in refetch_list, which gives the monitor a new
 * request; reload then takes over the new folder, while smaller store changes arrive in
 * updater_did_update. The folder remembered by reload steers the strips, the draft double click
 * and load_more. Strips slide by changing named constraints made during setup. Delayed or queued
 * work mostly holds the controller weakly and checks the current state again when it runs.
 */
#include "mainwindow/thread_list/message_view_controller.h"

#include <algorithm>

#include "Core/logging/log.h"
#include "Core/preferences/preference_data.h"
#include "actions/action_manager.h"
#include "actions/action_utility.h"
#include "mainwindow/appearance/font_manager.h"
#include "mainwindow/menus/app_menu.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/localization.h"
#include "platform/layer/transaction.h"
#include "store/model/model.h"
#include "store/thread_sort_query.h"
#include "store/thread_utility.h"
#include "sync/refresh_info.h"
#include "toolkit/layers/constraints.h"

namespace {

const platform::color row_white{1, 1, 1, 1};
const platform::color row_light_gray{2.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0, 1};
const platform::color row_gray{0.5, 0.5, 0.5, 1};

using platform::quiet_transaction;

// Copies the action's display data into an object the table can own. Null stays null and means no
// action on that side. The stored code is the raw action type, which table_view_remove_animation
// later compares with pending actions.
std::shared_ptr<VKOLMNTableSwipeActionInfo> swipe_info(const VKOActionUIInfo* info) {
    if (!info) return nullptr;
    auto out = std::make_shared<VKOLMNTableSwipeActionInfo>();
    out->swipe_action_name = info->name;
    out->swipe_action_color = info->swipe_color;
    out->swipe_action_code = std::string(action_type_raw_value(info->action_type));
    return out;
}

}  // namespace

VKOMessageViewController::VKOMessageViewController(VKOMessageListServices services)
    : services_(std::move(services)) {
    // Each unset service falls back to the shared application object, so a caller may supply just
    // the ones it wants to replace. The store context and the folder cleaning service are not
    // filled here: make_monitor and empty_folder deal with them when needed.
    if (!services_.manager) services_.manager = VKOAccountManager::shared();
    if (!services_.perform)
        services_.perform = [](vko_action_type type, VKOMessageListServices::threads threads) {
            VKOActionManager::arguments args;
            args.threads = std::move(threads);
            VKOActionManager::shared()->perform_action(type, std::move(args));
        };
    if (!services_.edit_draft)
        services_.edit_draft = [](std::shared_ptr<VKOMessage> draft) {
            VKOActionManager::shared()->open_draft(std::move(draft));
        };
    if (!services_.refresh)
        services_.refresh = [](std::shared_ptr<VKOMultipleRefreshInfo> info,
                               VKOMessageListServices::refresh_done done) {
            VKOAppCycleManager::shared().refresh(std::move(info), std::move(done));
        };
    if (!services_.cycle_active)
        services_.cycle_active = [] { return VKOAppCycleManager::shared().cycle_active(); };
    if (!services_.reachable_now)
        services_.reachable_now = [] { return VKOReachability::shared().reachable_now(); };
    if (!services_.thread_menu)
        services_.thread_menu = [](const std::vector<std::shared_ptr<VKOThreadSort>>& rows) {
            return VKOAppMenu::shared().thread_context_menu(rows);
        };
}

VKOMessageViewController::~VKOMessageViewController() {
    // Removal goes by address, because self() can no longer produce a shared pointer once
    // destruction has begun.
    if (services_.manager) services_.manager->multi_delegate.remove(this);
}

// Works only while a shared_ptr owns the controller, so it cannot be used in the constructor;
// delegates and observers are therefore registered in the setup methods.
std::shared_ptr<VKOMessageViewController> VKOMessageViewController::self() {
    return std::static_pointer_cast<VKOMessageViewController>(shared_from_this());
}

// On the main thread the work is done before this returns; from another thread it is queued and
// done later, or dropped if the controller is gone by then. Callers must not count on the effect
// being visible right after the call.
void VKOMessageViewController::on_main(std::function<void(VKOMessageViewController&)> work) {
    if (platform::is_main_thread()) {
        work(*this);
        return;
    }
    std::weak_ptr<VKOMessageViewController> weak = self();
    platform::main_queue().async([weak, work = std::move(work)] {
        if (auto s = weak.lock()) work(*s);
    });
}

// Layers.

const std::shared_ptr<LMNView>& VKOMessageViewController::message_sfondo_view() {
    // Built on the first call and reused afterwards. It starts fully transparent;
    // show_list_background reveals it when the list has no rows.
    if (!message_sfondo_view_) {
        message_sfondo_view_ = LMNView::make<LMNView>();
        message_sfondo_view_->set_name("message_sfondo_view");
        message_sfondo_view_->set_opacity(0);
        auto label = LMNView::make<LMNLabelView>();
        label->set_name("sfondo_label");
        label->text_layer->set_string(platform::localized("No Messages"));
        label->text_layer->set_alignment(platform::text_alignment::center);
        auto font = platform::font::system(21);
        label->text_layer->set_font(font);
        label->text_layer->set_font_size(font.point_size);
        label->custom_color = true;
        label->text_layer->set_foreground(row_gray);
        message_sfondo_view_->attach_subview(label);
        center_y_in_superlayer(*label, 0);
        equal_superlayer_height(*label, 30, 0);
        pin_min_x(*label, 0);
        pin_max_x(*label, 0);
    }
    return message_sfondo_view_;
}

const std::shared_ptr<LMNView>& VKOMessageViewController::pull_to_refresh_view() {
    if (!pull_to_refresh_view_) {
        pull_to_refresh_view_ = LMNView::make<LMNView>();
        auto band = LMNView::make<LMNView>();
        band->set_background(row_light_gray);
        band->set_opacity(0.1);
        pull_to_refresh_view_->attach_subview(band);
        // The band is far taller than the 60 points post_load_interface gives its parent. Pinned
        // to the bottom edge, it reaches 340 beyond the top, so a long pull still shows the tinted
        // band.
        equal_superlayer_height(*band, 400, 0);
        fill_superlayer_width(*band);
        pin_max_y(*band, std::nullopt, 0);
        auto label = LMNView::make<LMNLabelView>();
        label->set_name("pull");
        label->text_layer->set_string(platform::localized("Refresh"));
        label->text_layer->set_alignment(platform::text_alignment::center);
        auto font = VKOFontManager::shared().get_font("SFUIDisplay-Regular", 15);
        label->text_layer->set_font(font);
        label->text_layer->set_font_size(font.point_size);
        label->custom_color = true;
        label->text_layer->set_foreground(row_light_gray);
        pull_to_refresh_view_->attach_subview(label);
        equal_superlayer_width(*label, 200, 0);
        equal_superlayer_height(*label, 30, 0);
        center_x_in_superlayer(*label, 0);
        pin_max_y(*label, std::nullopt, 5);
    }
    return pull_to_refresh_view_;
}

// Adds a strip in its hidden position, just outside the host's edge. The identifier names the
// vertical constraint, and move_strip must be given the same one to slide the strip in and out.
void VKOMessageViewController::add_strip(const std::shared_ptr<LMNViewController>& controller,
                                         const char* name, double height,
                                         const std::string& identifier, bool top) {
    auto strip = controller->view();
    strip->set_name(name);
    strip->set_frame({0, 0, my_host_layer->bounds().size.width, height});
    my_host_layer->attach_subview(strip);
    // Gives the strip the colours of the present appearance, since no change event has reached it
    // yet.
    controller->dark_mode_changed(strip->is_dark_mode());
    // Factor 1 with constant 0 follows the host's full width; on the next line factor 0 leaves a
    // fixed height.
    equal_superlayer_width(*strip, 0, 1);
    equal_superlayer_height(*strip, height, 0);
    center_x_in_superlayer(*strip, 0);
    if (top)
        pin_min_y(*strip, identifier, -height);
    else
        pin_max_y(*strip, identifier, -height);
}

void VKOMessageViewController::setup_interface() {
    my_host_layer->set_name("message_host_view");
    auto& sfondo = message_sfondo_view();
    // Sublayers are drawn in the order they are attached. The background goes in before the base
    // class does its setup and the strips after it, so strips lie over the rows and the background
    // does not.
    my_host_layer->attach_subview(sfondo);
    fill_superlayer(*sfondo);

    VKOLMNTableViewController::setup_interface();
    auto& table = table_view();
    table->set_name("message_table_view");
    table->row_height = row_height;
    table->allow_multiple_selection = true;
    table->accessibility_label = platform::localized("Conversations");
    table->use_cells = true;
    table->use_horizontal_swipe = true;
    table->scroll_view->trackpad_swipe_enabled = true;

    // The strip holds its delegate weakly, so the controller owning the strip and being its
    // delegate is no cycle.
    empty_controller->empty_delegatex =
        std::static_pointer_cast<LMNEmptyViewControllerProtocol>(self());
    add_strip(empty_controller, "empty_view", empty_view_h, empty_view_top, true);
    add_strip(syncing_controller, "sync_view", sync_view_h, sync_view_bottom, false);
    add_strip(sending_controller, "sending_view", sending_view_h, sending_view_bottom, false);
    add_strip(noconnection_controller, "no_connection_view", no_connection_view_h,
              no_connection_view_bottom, false);
    // Resolves the constraints now, so the strips sit at their hidden positions before anything
    // moves them.
    my_host_layer->layout_if_needed();
    update_host_background();
}

// Returns null when there is no store context; post_load_interface then stops early. The context
// found here is kept in services_, where load_more uses it for counting.
std::shared_ptr<platform::entity::list_monitor> VKOMessageViewController::make_monitor() {
    if (!services_.context) services_.context = platform::entity::main_context::shared();
    if (!services_.context) return nullptr;
    // Without a search the index is left empty. refetch_list builds its request in the same way,
    // and the two must stay alike, or the first list would differ from later ones.
    auto fetch = VKOThreadSortQueryUtility::thread_list_clauses(
        *services_.manager,
        last_search_info ? std::optional(last_search_info->search_index) : std::nullopt);
    // A folder of any size shows its first screens at once; the rest of
    // its rows are read in the background.
    return std::make_shared<platform::entity::list_monitor>(
        services_.context, std::move(fetch.request), first_page_rows);
}

void VKOMessageViewController::post_load_interface() {
    VKOLMNTableViewController::post_load_interface();
    // Without a monitor there is nothing to list, so no delegate or observer is registered and no
    // roller is started.
    if (!monitor_) {
        log_error("message list without a store");
        return;
    }
    auto& table = table_view();
    auto& pull = pull_to_refresh_view();
    pull->set_frame({0, 0, table->bounds().size.width, 60});
    table->scroll_view->install_pull_to_refresh_view(pull);
    monitor_updater()->name = "Messages";

    // Registration happens here and not in the constructor because the delegate lists take shared
    // pointers.
    auto me = self();
    VKOAppCycleManager::shared().cycle_multi_delegate.add(
        std::static_pointer_cast<XCycleProtocolEventProtocol>(me));
    services_.manager->multi_delegate.add(
        std::static_pointer_cast<VKOAccountManagerEventProtocol>(me));
    VKOReachability::shared().multi_delegate.add(
        std::static_pointer_cast<VKOReachabilityProtocol>(me));
    start_icon_roller();

    std::weak_ptr<VKOMessageViewController> weak = me;
    auto& center = platform::notification_center::default_center();
    // `observe` captures locals by reference and so must not outlive this method. The block given
    // to the centre copies what it needs and holds the controller weakly; the returned tokens are
    // kept in observers_.
    auto observe =
        [&](const char* name,
            std::function<void(VKOMessageViewController&, const platform::notification&)> handler) {
            observers_.push_back(center.add_observer(
                name, nullptr, [weak, handler](const platform::notification& note) {
                    if (auto s = weak.lock()) handler(*s, note);
                }));
        };
    observe("START_SEND_DELAY_MAIL_NOTY",
            [](VKOMessageViewController& s, const platform::notification& n) {
                log_verbose("start_send_delay_mail");
                std::shared_ptr<VKOActionShadow> action;
                // any_cast on a pointer gives null for a value of another type instead of
                // throwing. A notification without a usable action still shows the strip, with no
                // send attached.
                if (auto it = n.user_info.find("action"); it != n.user_info.end())
                    if (auto* a = std::any_cast<std::shared_ptr<VKOActionShadow>>(&it->second))
                        action = *a;
                s.set_sending_strip(true, action);
            });
    observe("START_SENDING_MAIL_NOTY",
            [](VKOMessageViewController&, const platform::notification&) {
                // No strip work here: it has been showing since the send delay began.
                log_verbose("start_sending_mail");
            });
    observe("END_SENDING_MAIL_NOTY",
            [](VKOMessageViewController& s, const platform::notification&) {
                log_verbose("end_sending_mail");
                s.set_sending_strip(false, nullptr);
            });
    // These preferences are handled by a full reload, which also selects the first row again.
    for (const char* name : {"pref_ordigno", "pref_show_icons"})
        observe(name, [](VKOMessageViewController& s, const platform::notification&) {
            s.on_main([](VKOMessageViewController& m) { m.reload(); });
        });
}

void VKOMessageViewController::start_icon_roller() {
    table_icon_roller = std::make_shared<VKOMacTableRoller>(
        VKOMacTableRoller::icon_roller_identifier,
        std::static_pointer_cast<VKOMacTableRollerProtocol>(self()));
    table_icon_roller->observe_application_activity();
    table_icon_roller->roll_timer();
}

// Joins folder path and account mail, so the same path in two accounts gives two keys. For path
// "INBOX" without a mail the result is "INBOX_", and without a folder it is "_".
std::string VKOMessageViewController::updater_guid() {
    std::string path, mail;
    if (last_folder) {
        path = last_folder->path().value_or("");
        if (auto account = last_folder->account()) mail = account->mail().value_or("");
    }
    return path + "_" + mail;
}

void VKOMessageViewController::updater_did_update(VKOLMNTableMonitorUpdater&) {
    auto& table = table_view();
    // Fills the rows again in place, without the selection reset that reload does.
    table->layout_rows(false, true);
    update_list_background();
    // Not from the user, so nothing is marked read.
    if (shown_rows_ == 0 && table->number_of_rows > 0 && table->selected_rows.empty())
        table->set_row_selected(0, true, true, true, false);
    // The last rows left through the store (archived here or elsewhere):
    // the table has no row to move the selection to, so it says nothing,
    // and the last thread's page would stay with its buttons acting on it.
    if (table->number_of_rows == 0 && !services_.manager->my_selected_threads().empty())
        services_.manager->select_threads({}, false);
    // Stored last, because the test above needs the count from before this update.
    shown_rows_ = table->number_of_rows;
}

// The entry point for a changed folder or search. Rows, strips and selection are not touched here:
// they follow in reload once the monitor has taken the new request.
void VKOMessageViewController::refetch_list() {
    if (!monitor_) return;
    auto fetch = VKOThreadSortQueryUtility::thread_list_clauses(
        *services_.manager,
        last_search_info ? std::optional(last_search_info->search_index) : std::nullopt);
    // Ends in reload() through the updater.
    monitor_->set_request(std::move(fetch.request));
}

void VKOMessageViewController::reload() {
    // Forgets the earlier position, so the first selection in the new list has no direction.
    last_message_selected_row = -1;
    // Must come before the strip and background calls below, since they decide by last_folder.
    last_folder = services_.manager->my_selected_folder();
    is_inbox_ = last_folder && last_folder->folderType() == raw_value(folder_type::inbox);
    // This hide is queued for two seconds later, while update_syncing may queue a show at once.
    // When the hide finally runs, apply_syncing checks again and leaves the strip up if this
    // folder is still being refreshed.
    show_syncing(false, false);
    update_empty_view();
    update_syncing();
    auto& table = table_view();
    table->reload_data();
    shown_rows_ = table->number_of_rows;
    update_list_background();
    if (table->number_of_rows == 0 && !services_.manager->my_selected_threads().empty()) {
        // An empty list shows no thread: the one selected before (in the
        // folder or an earlier search) would stay on the page while the
        // list reads "No Messages", and the page's buttons would act on it.
        services_.manager->select_threads({}, false);
    } else if (table->number_of_rows == 0) {
        // The selection was already empty, and select_threads is silent when nothing changes.
        // Listeners are told directly, so that they still hear of the switch to an empty list. The
        // event also returns to account_event here, which ignores it because it carries no
        // threads.
        services_.manager->multi_delegate.invoke([&](VKOAccountManagerEventProtocol& l) {
            l.account_event(services_.manager->my_selected_account(),
                            services_.manager->my_selected_folder(),
                            services_.manager->my_selected_threads(),
                            account_event_type::threads_changed, true);
        });
    } else {
        // Selected by the program and not by the user, so table_view_selection_changed does not
        // mark the thread read.
        table->set_row_selected(0, true, true, true, false);
    }
    // During a search the keyboard focus stays where it is, so that typing can go on while results
    // change.
    if (!is_searching_) focus_table();
}

void VKOMessageViewController::focus_table() {
    set_my_first_responder(table_view());
}

void VKOMessageViewController::dark_mode_changed() {
    // The rows are filled again in the new palette; unlike a reload this
    // keeps the selection and the scroll position.
    std::weak_ptr<VKOMessageViewController> weak = self();
    platform::main_queue().async([weak] {
        if (auto s = weak.lock()) s->table_view()->layout_rows(false, true);
    });
    update_host_background();
}

void VKOMessageViewController::update_host_background() {
    // In dark mode the host has no fill of its own; in light mode it is white.
    if (my_host_layer)
        my_host_layer->set_background(dark_mode ? std::nullopt : std::optional(row_white));
}

// Selection.

std::shared_ptr<VKOThreadSort> VKOMessageViewController::sort_at(long row) {
    // Gives null for a row without an object or with an object of another kind, so callers test
    // the result.
    return std::dynamic_pointer_cast<VKOThreadSort>(object_at_row(row));
}

// Keeps the order of the rows but skips those without a thread, so the result may be shorter than
// the input or empty.
std::vector<std::shared_ptr<VKOThread>> VKOMessageViewController::threads_of_rows(
    const std::vector<long>& rows) {
    std::vector<std::shared_ptr<VKOThread>> out;
    for (long r : rows)
        if (auto sort = sort_at(r))
            if (auto thread = sort->thread()) out.push_back(std::move(thread));
    return out;
}

// No value means the thread is not marked at all, and 0 means at once. Out-of-range preferences
// are clamped first: 7 becomes 5 and -3 becomes 0, and both then give 0.
std::optional<int> VKOMessageViewController::mark_as_read_delay_ms(std::int64_t preference) {
    switch (std::clamp<std::int64_t>(preference, 0, 5)) {
        case 1:
            return 500;
        case 2:
            return 1000;
        case 3:
            return 3000;
        case 4:
            return std::nullopt;
        default:
            return 0;
    }
}

void VKOMessageViewController::mark_as_read(
    const std::vector<std::shared_ptr<VKOThread>>& threads) {
    const auto delay =
        mark_as_read_delay_ms(VKOPreferenceData::shared().get_int("pref_mark_as_read"));
    if (!delay) return;
    // Opening counts the opening and ranks the sender before it marks the
    // thread read through its own mark_as_read action.
    auto perform = services_.perform;
    // No delay means the action is performed before this returns, thus before the caller has told
    // the manager of the new selection.
    if (*delay == 0) {
        if (VKOThreadUtility::any_in_unread_label(threads))
            perform(vko_action_type::open_message, threads);
        return;
    }
    // The block captures the manager, the service and the threads but not the controller, so it
    // does not depend on this object still being there.
    auto manager = services_.manager;
    platform::main_queue().after(std::chrono::milliseconds(*delay), [manager, perform, threads] {
        // A later selection leaves this one unmarked.
        if (manager->my_selected_threads() != threads) return;
        // Checked when the delay is over and not before it, as the thread may have been read in
        // the meantime.
        if (VKOThreadUtility::any_in_unread_label(threads))
            perform(vko_action_type::open_message, threads);
    });
}

void VKOMessageViewController::table_view_selection_changed(LMNTableView& table, long row, bool,
                                                            bool direct) {
    // Nothing is selected any more. The manager is told only if it still holds threads.
    if (row == -1 || table.selected_rows.empty()) {
        if (!services_.manager->my_selected_threads().empty())
            services_.manager->select_threads({}, false);
        return;
    }
    const long first = *table.selected_rows.begin();
    // Built from the table's whole selection, not just from `row`, so that the manager receives
    // every selected thread that can be resolved.
    auto threads = threads_of_rows({table.selected_rows.begin(), table.selected_rows.end()});
    // Only a selection the user made directly marks threads read. With a delay, the later check
    // compares against the selection that select_threads sets at the end of this method.
    if (direct) mark_as_read(threads);
    // Compares the first selected row with the previous one. From row 4 to row 6 is down, from 4
    // to 2 is up, and 4 again counts as down. After a reload the stored row is -1 and there is no
    // direction.
    last_message_selection_direction =
        last_message_selected_row == -1      ? message_selection_direction::none
        : last_message_selected_row <= first ? message_selection_direction::down
                                             : message_selection_direction::up;
    last_message_selected_row = first;
    // select_threads tells nobody when the list is unchanged, so the detail
    // pane does not render again.
    services_.manager->select_threads(threads, false);
}

// Handles a selection of several rows. Unlike table_view_selection_changed it marks nothing read,
// and the direction is set to down whatever came before.
void VKOMessageViewController::table_view_rows_selected(LMNTableView& table,
                                                        const std::vector<long>&, bool, bool) {
    if (table.selected_rows.empty()) return;
    last_message_selection_direction = message_selection_direction::down;
    last_message_selected_row = *table.selected_rows.begin();
    services_.manager->select_threads(
        threads_of_rows({table.selected_rows.begin(), table.selected_rows.end()}), false);
}

void VKOMessageViewController::table_view_clicked_row(LMNTableView&, long row, const LMNEvent* e) {
    // Without an underlying platform event there is no click count to test.
    if (!e || !e->ns_event) return;
    const auto& ev = *e->ns_event;
    if (ev.type != platform::event_type::mouse_down || ev.button != 1 || ev.click_count != 2)
        return;
    // Double clicks act only in the drafts folder, where they open the draft; elsewhere they are
    // ignored here.
    if (!last_folder || last_folder->folderType() != raw_value(folder_type::draft)) return;
    auto sort = sort_at(row);
    if (sort && sort->message()) services_.edit_draft(sort->message());
}

std::optional<platform::menu> VKOMessageViewController::table_view_menu_for_row(LMNTableView& table,
                                                                                long row,
                                                                                const LMNEvent&) {
    std::vector<std::shared_ptr<VKOThreadSort>> rows;
    // A click on a row inside the selection opens a menu for the whole selection. A click outside
    // it concerns that one row, and the selection stays as it is.
    if (table.selected_rows.contains(row)) {
        for (long r : table.selected_rows)
            if (auto s = sort_at(r)) rows.push_back(std::move(s));
    } else if (auto s = sort_at(row)) {
        rows.push_back(std::move(s));
    }
    // If none of the rows can be resolved there is nothing to act on, so no menu is offered.
    if (rows.empty()) return std::nullopt;
    return services_.thread_menu(rows);
}

// Rows.

std::shared_ptr<LMNCellView> VKOMessageViewController::table_view_make_cell_view(LMNTableView&) {
    auto cell = LMNView::make<LMNMessageTableCellView>();
    cell->cell_delegatex = std::static_pointer_cast<LMNMessageTableCellViewProtocol>(self());
    return cell;
}

std::shared_ptr<LMNRowActionView> VKOMessageViewController::table_view_make_action_view(
    LMNTableView&) {
    return LMNView::make<LMNMessageTableRowActionView>();
}

std::shared_ptr<VKOFolder> VKOMessageViewController::row_selected_folder() const {
    return services_.manager->my_selected_folder();
}

void VKOMessageViewController::perform_row_action(vko_action_type type,
                                                  const std::shared_ptr<VKOThread>& thread) {
    services_.perform(type, {thread});
}

// Swipes.

std::shared_ptr<VKOLMNTableSwipeActions> VKOMessageViewController::table_view_swipe_actions(
    LMNTableView&, const std::vector<LMNRowViewPtr>& rows) {
    auto actions = std::make_shared<VKOLMNTableSwipeActions>();
    if (rows.empty()) return actions;
    std::vector<long> numbers;
    for (const auto& r : rows) numbers.push_back(r->row);
    // The two actions are chosen for the swiped threads together. A side that comes back null
    // stays null in the result and offers no swipe.
    auto [left, right] = VKOActionUtility::swipe_ui_info(threads_of_rows(numbers));
    actions->swipe_action_info_toward_left = swipe_info(left);
    actions->swipe_action_info_toward_right = swipe_info(right);
    return actions;
}

std::uint8_t VKOMessageViewController::table_view_swipe_outcome(LMNTableView&, LMNRowView& row,
                                                                bool toward_left) {
    auto sort = sort_at(row.row);
    // A row whose thread is gone gets the same answer as an action without a special case.
    if (!sort || !sort->thread()) return 0;
    auto folder = services_.manager->my_selected_folder();
    const bool all_mail = folder && folder->folderType() == raw_value(folder_type::all_mail);
    // Outside All Mail and outside a search the answer does not depend on the action.
    if (!all_mail && !is_searching_) return 2;
    // In All Mail or a search it depends on what the swiped side would do. Archive toward the left
    // gives 1 and toward the right 0; trash gives 2 on either side; a side without an action gives
    // 2.
    auto [left, right] = VKOActionUtility::swipe_ui_info({sort->thread()});
    const VKOActionUIInfo* side = toward_left ? left : right;
    if (!side) return 2;
    switch (side->action_type) {
        case vko_action_type::trash:
            return 2;
        case vko_action_type::move_to_inbox:
        case vko_action_type::archive:
            return toward_left ? 1 : 0;
        default:
            return 0;
    }
}

void VKOMessageViewController::table_view_did_swipe(LMNTableView&,
                                                    const std::vector<LMNRowViewPtr>& rows,
                                                    bool toward_left) {
    std::vector<long> numbers;
    for (const auto& r : rows) numbers.push_back(r->row);
    auto threads = threads_of_rows(numbers);
    // The actions are worked out again from the rows as they are now, by the same rule that
    // offered them in table_view_swipe_actions.
    auto [left, right] = VKOActionUtility::swipe_ui_info(threads);
    const VKOActionUIInfo* side = toward_left ? left : right;
    // `threads` is moved away only here, after swipe_ui_info has read it. A side without an action
    // performs nothing.
    if (side) services_.perform(side->action_type, std::move(threads));
}

// Chooses how a row leaves. A row not removed by a command gets the table's plain animation, a row
// already swiped aside gets none, and any other row is made to slide as if the user had swiped it.
VKOLMNTableAnimation VKOMessageViewController::table_view_remove_animation(
    LMNTableView&, LMNRowView& row, const std::shared_ptr<VKOLMNTableSwipeActions>& actions) {
    VKOLMNTableAnimation plain;
    std::shared_ptr<VKOThreadSort> sort;
    // The object comes from the row view and not from sort_at, because a row on its way out may no
    // longer match its index in the list.
    if (const auto* o = row.object_as<std::shared_ptr<platform::entity::object>>())
        sort = std::dynamic_pointer_cast<VKOThreadSort>(*o);
    if (!sort || sort->action_removed() == 0) return plain;
    auto thread = sort->thread();
    if (!thread) {
        log_warn("should_remove_cell_view_animation missing thread");
        return plain;
    }
    if (!row.action_view) {
        log_warn("should_remove_cell_view_animation missing action_view");
        return plain;
    }
    if (row.action_view->row_action == row_action_type::left ||
        row.action_view->row_action == row_action_type::right) {
        // The swipe has already carried the row to the side, so a second movement would repeat it.
        plain.should_animate = false;
        return plain;
    }
    // A row that was never swiped carries no swipe actions of its own: a
    // missing side is the one a swipe would have offered for the command.
    auto offered = std::make_shared<VKOLMNTableSwipeActions>();
    // Works on a copy, because filling the missing sides in place would change the row's own
    // actions.
    if (actions) *offered = *actions;
    if (!offered->swipe_action_info_toward_left)
        offered->swipe_action_info_toward_left =
            swipe_info(&VKOActionUtility::ui_info(vko_action_type::archive));
    if (!offered->swipe_action_info_toward_right)
        offered->swipe_action_info_toward_right =
            swipe_info(&VKOActionUtility::ui_info(vko_action_type::trash));
    // The thread's pending actions tell which command took the row away.
    const auto pending = VKOActionUtility::retryable_pending_actions(*thread);
    // Returns the first pending action whose code equals the one offered on that side, or nothing.
    auto find = [&](const std::shared_ptr<VKOLMNTableSwipeActionInfo>& info)
        -> std::optional<vko_action_type> {
        if (!info) return std::nullopt;
        for (const auto& a : pending) {
            const auto type = stored_action_type(a->action_type());
            if (action_type_raw_value(type) == info->swipe_action_code) return type;
        }
        return std::nullopt;
    };
    VKOLMNTableAnimation out{true, true, true, std::make_shared<VKOLMNTableSwipeActions>()};
    // The left side is tried first. For a row that was never swiped and has a pending trash, left
    // offers archive and finds no match, right offers trash and matches, so the row slides right
    // with the name and colour of trash. If neither side matches, the animation is returned
    // without any swipe action.
    if (auto type = find(offered->swipe_action_info_toward_left)) {
        out.swipe_animations->swipe_action_info_toward_left =
            swipe_info(&VKOActionUtility::ui_info(*type));
        return out;
    }
    if (auto type = find(offered->swipe_action_info_toward_right)) {
        out.toward_left = false;
        out.swipe_animations->swipe_action_info_toward_right =
            swipe_info(&VKOActionUtility::ui_info(*type));
    }
    return out;
}

bool VKOMessageViewController::table_view_animate_inserted_rows(
    LMNTableView& table, const std::vector<LMNRowViewPtr>& rows) {
    constexpr double duration = 0.4;
    // The visible rows plus a margin of 10. Inserted rows outside this range go straight to their
    // place, so a large insert does not animate rows nobody sees.
    const auto near = table.visible_row_indexes(10);
    const double x = table.frame().size.width * 0.5;
    const double h = table.row_height;
    quiet_transaction q;
    for (const auto& l : rows) {
        // A layer's position is its centre, hence the half row added below: with rows 80 high, row
        // 3 has its top at 240 and its centre at 280.
        const double top = double(l->row) * h;
        if (!near.contains(l->row)) {
            l->set_position({x, top + h * 0.5});
            continue;
        }
        l->set_position({x, top - 200 + h * 0.5});
        l->set_opacity(0.5);
        // The row drops by half its height, from its top line to its centre, while it fades in
        // from 0.5.
        platform::basic_animation fall{"position", platform::point{x, top},
                                       platform::point{x, top + h * 0.5}, duration,
                                       platform::timing_curve::ease_in_out};
        platform::basic_animation fade{"opacity", 0.5, 1.0, duration,
                                       platform::timing_curve::linear};
        l->add_animation(platform::animation_group{{fall, fade}, duration},
                         "message_animation_group");
        // An explicit animation changes only what is drawn. The layer itself must hold the final
        // place and opacity, or the row would jump back when the animation ends.
        l->set_position({x, top + h * 0.5});
        l->set_opacity(1);
    }
    return true;
}

// Slides a strip by giving its named constraint a new offset: 0 shows it, and its own height
// outward hides it. The superlayer must lay out again for the new offset to take effect.
void VKOMessageViewController::move_strip(LMNView& strip, const std::string& identifier,
                                          double offset) {
    update_constraint(strip, identifier, std::nullopt, offset);
    if (auto* super = strip.superlayer()) super->set_needs_layout();
}

// Showing is queued without delay, hiding waits two seconds. Even a show is not done when this
// returns, and an older hide can run after a newer show, which is why apply_syncing checks again.
void VKOMessageViewController::show_syncing(bool show, bool more) {
    std::weak_ptr<VKOMessageViewController> weak = self();
    platform::main_queue().after(std::chrono::seconds(show ? 0 : 2), [weak, show, more] {
        if (auto s = weak.lock()) s->apply_syncing(show, more);
    });
}

void VKOMessageViewController::apply_syncing(bool show, bool more) {
    if (show) {
        syncing_controller->loading_more = more;
        // The strip's folder and its loading_more flag are set before update_label, which picks
        // the text from the flag.
        syncing_controller->last_syncing_folder = last_folder;
        syncing_controller->update_label();
        move_strip(*syncing_controller->view(), sync_view_bottom, 0);
        return;
    }
    // A hide scheduled by a reload must not take the strip away from a
    // refresh of this folder that is still running.
    if (refresh_info && show_for_refresh()) return;
    move_strip(*syncing_controller->view(), sync_view_bottom, sync_view_h);
}

// Tells whether the running refresh concerns the folder on screen. An equal folder type is enough,
// so refreshing one inbox also counts for another inbox.
bool VKOMessageViewController::show_for_refresh() const {
    if (!refresh_info) return false;
    const auto& asked = refresh_info->folder;
    if (asked && last_folder) {
        if (asked == last_folder || asked->folderType() == last_folder->folderType()) return true;
    } else if (!asked && !last_folder) {
        // The refresh names no folder and none is shown, so the two agree.
        return true;
    }
    // When the folders did not settle it, the refresh's folder type decides. A refresh naming only
    // the inbox type matches any inbox on screen; one without a type matches only when no folder
    // is shown.
    if (!refresh_info->folder_type) return !last_folder;
    return last_folder && last_folder->folderType() == raw_value(*refresh_info->folder_type);
}

void VKOMessageViewController::update_syncing() {
    if (show_for_refresh())
        show_syncing(true, refresh_info->load_more);
    else
        show_syncing(false, false);
}

void VKOMessageViewController::cycle_event(const std::shared_ptr<VKOMultipleRefreshInfo>& info,
                                           bool started) {
    on_main([info, started](VKOMessageViewController& s) {
        if (started) {
            // Stored before update_syncing, because show_for_refresh reads it.
            s.refresh_info = info;
            s.update_syncing();
        } else {
            // Cleared before the hide is queued; otherwise apply_syncing would still see a running
            // refresh and keep the strip.
            s.refresh_info = nullptr;
            s.show_syncing(false, false);
        }
    });
}

void VKOMessageViewController::update_empty_view() {
    auto strip = empty_controller->view();
    const bool shown = last_folder && (last_folder->folderType() == raw_value(folder_type::trash) ||
                                       last_folder->folderType() == raw_value(folder_type::spam));
    if (shown) {
        // The strip needs the folder before update_label, and its button later empties this same
        // folder.
        empty_controller->last_folder = last_folder;
        empty_controller->update_label();
        move_strip(*strip, empty_view_top, 0);
    } else {
        move_strip(*strip, empty_view_top, -empty_view_h);
    }
    // The strip on top pushes the rows down rather than covering the first.
    auto& table = table_view();
    const auto bounds = my_host_layer->bounds();
    const double top = shown ? empty_view_h : 0;
    // The frame is written only when its top has to change. In a host 600 high, a strip of 40
    // leaves a table starting at 40 and 560 high; a host lower than the strip gives height 0 and
    // not a negative one.
    if (table->frame().min_y() != top)
        table->set_frame({bounds.min_x(), bounds.min_y() + top, bounds.size.width,
                          std::max(0.0, bounds.size.height - top)});
}

void VKOMessageViewController::empty_folder(const std::shared_ptr<VKOFolder>& folder) {
    // The constructor leaves this service unset, so by default the controller's own cleaner does
    // the work.
    if (services_.clean_folder)
        services_.clean_folder(folder);
    else
        folder_cleaner_.clean(folder);
}

void VKOMessageViewController::update_list_background() {
    // Worked out again here, since this also runs from updater_did_update, where reload has not
    // just set it.
    is_inbox_ = last_folder && last_folder->folderType() == raw_value(folder_type::inbox);
    inbox_kova = false;
    auto& sfondo = message_sfondo_view();
    const bool has_rows = table_view()->number_of_rows > 0;
    // Touches the layer only if the background is showing, so ordinary updates with rows cost no
    // transaction.
    if (has_rows && sfondo->opacity() > 0) {
        quiet_transaction q;
        sfondo->set_opacity(0);
    }
    if (!has_rows) {
        show_list_background();
        // Set only for an inbox that is empty by itself; a search without results in the inbox
        // does not count.
        if (is_inbox_ && !is_searching_) inbox_kova = true;
    }
}

void VKOMessageViewController::show_list_background() {
    auto& sfondo = message_sfondo_view();
    sfondo->set_opacity(1);
    platform::basic_animation spring;
    spring.key_path = "transform.scale";
    // Only the scale is animated, and it ends at 1.0, the layer's normal size, so no final value
    // has to be written back.
    spring.from = 0.8;
    spring.to = 1.0;
    spring.duration = platform::spring_settling_duration;
    spring.curve = platform::timing_curve::spring;
    sfondo->add_animation(spring, "sfondo_show");
}

void VKOMessageViewController::reachability_changed(bool reachable) {
    std::weak_ptr<VKOMessageViewController> weak = self();
    // Waits two seconds, so a short interruption does not make the strip flash in and out.
    platform::main_queue().after(std::chrono::seconds(2), [weak, reachable] {
        if (auto s = weak.lock()) s->update_connection_strip(!reachable);
    });
}

void VKOMessageViewController::update_connection_strip(bool not_reachable) {
    // The network came back in the meantime.
    if (services_.reachable_now() && not_reachable) return;
    move_strip(*noconnection_controller->view(), no_connection_view_bottom,
               not_reachable ? 0 : no_connection_view_h);
}

void VKOMessageViewController::set_sending_strip(bool show,
                                                 std::shared_ptr<VKOActionShadow> action) {
    on_main([show, action](VKOMessageViewController& s) {
        // Replacing the action also detaches the previous send's progress block. When hiding, the
        // action is null and the label is emptied while the strip slides out.
        s.sending_controller->set_action_shadow(action);
        s.move_strip(*s.sending_controller->view(), s.sending_view_bottom,
                     show ? 0 : s.sending_view_h);
    });
}

void VKOMessageViewController::table_view_pull_to_refresh(LMNTableView&) {
    // Refreshing is left alone while the application's refresh cycle is not active.
    if (!services_.cycle_active()) return;
    services_.refresh(
        std::make_shared<VKOMultipleRefreshInfo>(services_.manager->my_selected_folder(),
                                                 std::nullopt, nullptr, std::nullopt, false, false),
        {});
}

void VKOMessageViewController::table_view_scrolled(LMNTableView&, unsigned, bool, double,
                                                   double y) {
    load_more(y);
}

// Asks for older threads when the user scrolls down near the end of the list. The tests run from
// cheap to costly, because this is called on each scroll and the last test counts in the store.
void VKOMessageViewController::load_more(double y) {
    // One request at a time; the flag is cleared by the completion below.
    if (loading_more) return;
    // The end of a first page is not the end of the folder.
    if (monitor_ && !monitor_->complete()) return;
    auto& table = table_view();
    const auto visible = table->visible_row_indexes(0);
    if (visible.empty()) return;
    const long last = *visible.rbegin();
    // The new position is stored before the direction test, so the next call compares with this
    // one. -1.0 stands for no earlier position, and moving back up asks for nothing.
    const double previous = last_scroll_point;
    last_scroll_point = y;
    if (previous != -1.0 && previous > y) return;
    // With 50 rows, a last visible row of 40 leaves 10 and stops here, while row 41 leaves 9 and
    // goes on.
    if (table->number_of_rows - last > 9) return;
    if (!last_folder) return;
    // The folder's threads are counted, never loaded.
    platform::entity::fetch_request held_threads;
    held_threads.entity = VKOThread::entity_name;
    held_threads.where =
        platform::entity::predicate::compare("folders", platform::entity::comparison_op::any_eq,
                                             platform::entity::constant(*last_folder));
    const auto held = services_.context ? services_.context->count(held_threads) : 0;
    // As many threads are stored as the folder reports in total, so there is nothing more to
    // fetch.
    if (last_folder->gmailThreadsTotal() == held) return;
    // Raised before the refresh starts, since further scroll calls may arrive while it runs.
    loading_more = true;
    const std::string path = last_folder->path().value_or("");
    log_info("start load_more " + path);
    std::weak_ptr<VKOMessageViewController> weak = self();
    services_.refresh(
        std::make_shared<VKOMultipleRefreshInfo>(
            services_.manager->my_selected_folder(), std::nullopt, nullptr,
            last_search_info ? std::optional(*last_search_info) : std::nullopt, true, false),
        [weak, path](std::optional<VKOError>) {
            // The flag belongs to the main thread, so the completion goes there first. The error
            // is not looked at: a failed load also clears the flag, and a later scroll can try
            // again.
            platform::main_queue().async([weak, path] {
                log_info("end load_more " + path);
                if (auto s = weak.lock()) s->loading_more = false;
            });
        });
}

void VKOMessageViewController::search_did_change(const std::shared_ptr<const VKOSearchInfo>& info) {
    // Must be stored before the refetch, which reads the search index from it. A null info makes
    // the next request one without a search.
    last_search_info = info;
    refetch_list();
}

void VKOMessageViewController::account_event(const std::shared_ptr<VKOAccount>&,
                                             const std::shared_ptr<VKOFolder>& folder,
                                             const std::vector<std::shared_ptr<VKOThread>>& threads,
                                             account_event_type kind, bool reveal) {
    if (kind == account_event_type::threads_changed) {
        // Only a change that asks to be revealed moves the highlight, and only the first thread is
        // looked for.
        if (!reveal || threads.empty() || !threads.front() || !monitor_) return;
        std::shared_ptr<VKOThreadSort> wanted;
        // A thread can have several sort rows, so the one belonging to the event's folder is the
        // row to highlight.
        for (const auto& s : threads.front()->sort_threads())
            if (s->folder() == folder) {
                wanted = s;
                break;
            }
        if (!wanted) return;
        const auto& ids = monitor_->row_ids();
        auto it = std::find(ids.begin(), ids.end(), wanted->row_id());
        // The row may not be in the current list, for instance when the monitor has not read it
        // yet; the selection then stays as it is.
        if (it == ids.end()) return;
        // Rows inserted above since the last selection move the highlight
        // without a new selection: what counts is the row highlighted now.
        const long index = long(it - ids.begin());
        if (table_view()->selected_rows != index_set{index})
            table_view()->select_row_with_event(index, nullptr, LMNTableView::direction::none);
        return;
    }
    auto selected = services_.manager->my_selected_folder();
    // Events that leave the selected folder unchanged need no new request. last_folder is not
    // updated here: reload does that once the new rows are in.
    if (last_folder == selected) return;
    refetch_list();
}

// What the dispatcher asks.

int VKOMessageViewController::lastx_selected_row() const {
    // table_view() is not const, so constness is cast away just to read from the table.
    auto& table = const_cast<VKOMessageViewController*>(this)->table_view();
    // An empty selection is reported as -1, whatever row the table remembers.
    if (table->selected_rows.empty()) return -1;
    return int(table->lastx_selected_row);
}

void VKOMessageViewController::select_row(int row, bool upward) {
    table_view()->select_row_with_event(
        row, nullptr, upward ? LMNTableView::direction::previous : LMNTableView::direction::next);
}

std::vector<int> VKOMessageViewController::visible_row_indexes() const {
    std::vector<int> out;
    auto& table = const_cast<VKOMessageViewController*>(this)->table_view();
    for (long r : table->visible_row_indexes(0)) out.push_back(int(r));
    return out;
}

void VKOMessageViewController::scroll_to_row(int row) {
    table_view()->scroll_to_row(row, false, true);
}

void VKOMessageViewController::select_next_thread() {
    auto& table = table_view();
    if (table->number_of_rows == 0) return;
    // Stays within the list: with 10 rows, row 9 leads to min(10, 9) = 9, so the last row is
    // selected again.
    long next = std::max(0L, std::min(table->lastx_selected_row + 1, table->number_of_rows - 1));
    // With nothing selected, the remembered row is ignored and the first row is taken.
    if (table->selected_rows.empty()) next = 0;
    table->select_row_with_event(next, nullptr, LMNTableView::direction::next);
    // Scrolls only when the new row is out of sight, so the list does not move under a row already
    // visible.
    if (!table->visible_row_indexes(0).contains(next)) table->scroll_to_row(next, true, true);
}

bool VKOMessageViewController::popup_menu(const platform::menu& menu) {
    auto host = view();
    if (!host) return false;
    // Opens at the middle of the host's width and at height 0: a view 400 wide gives the point
    // 200, 0.
    return host->pop_up_menu(menu, {host->view_size().width / 2.0, 0.0}, {});
}
