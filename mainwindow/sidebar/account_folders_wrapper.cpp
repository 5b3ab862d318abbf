/*
 * Builds one account's section of the sidebar and keeps it in step with the account manager. Rows
 * come from a list monitor over the account's folders, and the table asks this object for them by
 * index. Choices travel one way, from a click to the manager, and come back as account events that
 * set the table's selection, so the manager holds the truth and the table follows it. Construction
 * has two stages: the constructor fills in services, then setup wires callbacks that need the
 * object to be owned by a shared pointer already.
 */
#include "mainwindow/sidebar/account_folders_wrapper.h"

#include "Core/logging/log.h"
#include "google/account_services.h"
#include "google/account_utility.h"
#include "google/sign_in_refusals.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/stack.h"
#include "platform/foundation/localization.h"
#include "platform/layer/transaction.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/query/fetch_clauses.h"
#include "store/thread_utility.h"
#include "sync/app_cycle_manager.h"
#include "sync/refresh_info.h"
#include "toolkit/layers/constraints.h"

namespace {

// Visible folders only.
constexpr int visible_folders = 2;

using platform::quiet_transaction;

// Lets the log lines of test_folder be joined without a check at each missing path or subject.
std::string text_or_empty(const std::optional<std::string>& text) {
    return text.value_or(std::string());
}

}  // namespace

// The way to get a working group: the constructor alone leaves the table without a delegate and
// the group unknown to the manager.
std::shared_ptr<LMNAccountFoldersWrapperController> LMNAccountFoldersWrapperController::make(
    std::shared_ptr<VKOAccount> account, VKOSidebarServices services) {
    auto group = std::make_shared<LMNAccountFoldersWrapperController>(std::move(account),
                                                                      std::move(services));
    // Cannot move into the constructor, because setup calls shared_from_this, which needs a shared
    // pointer that already owns the object.
    group->setup();
    return group;
}

LMNAccountFoldersWrapperController::LMNAccountFoldersWrapperController(
    std::shared_ptr<VKOAccount> a, VKOSidebarServices services)
    : account(std::move(a)),
      services_(std::move(services)),
      updater_key_(platform::entity::new_uuid_string()) {
    // Services left empty by the caller fall back to the shared ones. The later code, the
    // destructor included, uses the manager and the refresh function without a null check and
    // relies on this.
    if (!services_.context) services_.context = platform::entity::main_context::shared();
    if (!services_.manager) services_.manager = VKOAccountManager::shared();
    if (!services_.refresh)
        services_.refresh = [](std::shared_ptr<VKOMultipleRefreshInfo> info,
                               VKOSidebarServices::refresh_done done) {
            VKOAppCycleManager::shared().refresh(std::move(info), std::move(done));
        };
}

LMNAccountFoldersWrapperController::~LMNAccountFoldersWrapperController() {
    // A raw pointer is passed because weak pointers to this object have already expired here. The
    // cast picks the base that was registered, whose address can differ from that of the whole
    // object under multiple inheritance.
    services_.manager->multi_delegate.remove(static_cast<VKOAccountManagerEventProtocol*>(this));
}

void LMNAccountFoldersWrapperController::setup() {
    auto image = button_->account_image_view();
    update_header();
    if (account->accountType() == raw_value(account_type::all)) {
        image->set_hidden(true);
        image->set_contents(nullptr);
    } else {
        auto avatar = VKOAccountUtility::account_avatar(account);
        image->set_contents(avatar);
        // An account without an avatar hides the image view instead of showing an empty one.
        image->set_hidden(avatar == nullptr);
    }
    button_->type = button_type::standard;
    std::weak_ptr<LMNAccountFoldersWrapperController> weak =
        std::static_pointer_cast<LMNAccountFoldersWrapperController>(
            LMNViewController::shared_from_this());
    // The group owns the button and the button owns this block, so a strong capture would form a
    // cycle and neither would be freed.
    button_->click_block = [weak](LMNButtonView&) {
        auto self = weak.lock();
        if (!self) return;
        // The account is selected even when its sign-in is refused; the offer to sign in again
        // comes after that.
        self->services_.manager->select_account(self->account, false);
        auto mail = self->account->mail();
        if (mail && VKOSignInRefusals::refused(*mail))
            VKOAccountServices::present_signed_out(*mail, signed_out_reason::grant_refused);
    };
    // The all-accounts entry needs no observers, since header_text returns its fixed title before
    // it looks at refusals.
    if (account->accountType() != raw_value(account_type::all)) {
        const auto changed = [weak](const platform::notification&) {
            // The header is changed on the main queue whichever thread posts the notification. The
            // group may go away before the queued block runs, so the weak pointer is locked inside
            // it.
            platform::main_queue().async([weak] {
                if (auto self = weak.lock()) self->update_header();
            });
        };
        auto& centre = platform::notification_center::default_center();
        refused_observer_ = centre.add_observer(
            std::string(VKOSignInRefusals::refused_notification), nullptr, changed);
        signed_in_observer_ = centre.add_observer(
            std::string(VKOSignInRefusals::signed_in_notification), nullptr, changed);
    }
    view();

    table_view_->allow_empty_selection = false;
    table_view_->allow_multiple_selection = false;
    table_view_->accessibility_label = platform::localized("Folders");
    table_view_->table_delegatex = std::static_pointer_cast<LMNTableViewProtocol>(weak.lock());
    table_view_->set_autoresizing_mask(platform::autoresize_width);
    table_view_->row_height = row_height;

    services_.manager->multi_delegate.add(
        std::static_pointer_cast<VKOAccountManagerEventProtocol>(weak.lock()));
    // Called for its side effect: it creates monitor_, which the next statement passes on directly
    // and which would otherwise still be null.
    monitor();
    monitor_updater_ = std::make_shared<VKOLMNTableMonitorUpdater>(
        table_view_, monitor_, account->mail().value_or("Unknown"),
        std::static_pointer_cast<VKOLMNTableMonitorUpdaterProtocol>(weak.lock()), 0);
}

// Computed afresh on each call from the account and the current refusals, so update_header has no
// state to keep. The order of the checks matters: an address is needed before a refusal can be
// looked up.
std::string LMNAccountFoldersWrapperController::header_text() const {
    if (account->accountType() == raw_value(account_type::all))
        return platform::localized("All Accounts");
    auto mail = account->mail();
    if (!mail) return platform::localized("Unknown");
    if (VKOSignInRefusals::refused(*mail)) return platform::localized("Sign In Again: ") + *mail;
    return *mail;
}

void LMNAccountFoldersWrapperController::update_header() {
    button_->account_label()->text_layer->set_string(header_text());
}

void LMNAccountFoldersWrapperController::view_did_load(LMNViewControllerView& v) {
    v.attach_subview(button_);
    v.attach_subview(table_view_);
}

// Creates the monitor on first use and returns the same one afterwards, so rows, counts and
// indexes all refer to one list.
platform::entity::list_monitor& LMNAccountFoldersWrapperController::monitor() {
    if (!monitor_) {
        monitor_ = std::make_shared<platform::entity::list_monitor>(
            services_.context,
            VKOFolderQueryUtility::folder_clauses(account, visible_folders).request);
    }
    return *monitor_;
}

// Null for a row outside the list: with three folders, rows 0 to 2 are valid, while -1 and 3 give
// null. Callers therefore check the result and not the index.
std::shared_ptr<VKOFolder> LMNAccountFoldersWrapperController::folder_at(long row) {
    if (row < 0 || row >= monitor().count()) return nullptr;
    return std::dynamic_pointer_cast<VKOFolder>(monitor().object_at(row));
}

// Compares stored row ids, not pointers, so another object for the same stored folder is still
// found. The scan is linear, and a null folder gives none.
std::optional<long> LMNAccountFoldersWrapperController::folder_index(
    const std::shared_ptr<VKOFolder>& folder) {
    if (!folder) return std::nullopt;
    const auto& ids = monitor().row_ids();
    for (std::size_t k = 0; k < ids.size(); ++k) {
        if (ids[k] == folder->row_id()) return long(k);
    }
    return std::nullopt;
}

std::string LMNAccountFoldersWrapperController::description() const {
    return "LMNAccountFoldersWrapperController " + account->mail().value_or("Unknown");
}

// Brings the table in line with the manager. A selected folder that is not in this group's list,
// or no selected folder, clears the selection, which is how a group lets go of its row when
// another group's folder is chosen.
void LMNAccountFoldersWrapperController::select_current_folder_row() {
    auto index = folder_index(services_.manager->my_selected_folder());
    if (!index) {
        table_view_->clear_selection(-1, true, false);
        return;
    }
    // Leaves a row that is already selected alone, as after a click in this table, instead of
    // clearing and setting it again.
    if (table_view_->selected_rows.contains(*index)) return;
    // Single selection: a folder chosen elsewhere replaces the old row.
    table_view_->clear_selection(-1, true, false);
    table_view_->set_row_selected(*index, true, false, true, false);
}

// Lays out the table below the header, reloads it and restores the selection; when animated, it
// then fans out the rows. A frame 300 high leaves the table 264 after the 36 of the header.
void LMNAccountFoldersWrapperController::animate_to_frame(bool, bool animated, platform::rect frame,
                                                          double duration) {
    std::vector<LMNRowViewPtr> rows;
    {
        quiet_transaction t;
        table_view_->set_frame(
            {0, header_height, frame.size.width, frame.size.height - header_height});
        // The new height may make the old scroll position invalid, so the table is scrolled back
        // into range before the rows are reloaded.
        if (auto origin = table_view_->scroll_view->clamp_origin(0, 0)) {
            table_view_->scroll_view->scroll_to_origin(LMNScrollView::source_program, false,
                                                       origin->x, origin->y);
            table_view_->scroll_view->layout_knobs();
        }
        table_view_->clear_selection(-1, true, false);
        table_view_->reload_data();
        // Comes after the reload, so that the selection is applied to the rows just loaded.
        select_current_folder_row();
        if (!animated) return;
        // A copy of the row pointers, used by the loop that runs after this block has ended.
        rows = table_view_->row_views;
        const double width = table_view_->frame().size.width;
        for (const auto& row : rows) {
            // Stacks every row, fully transparent, on the centre of the top row, at height 12. The
            // loop below reads this position as the start of its animation.
            row->set_position({width / 2, row_height / 2});
            row->set_opacity(0);
        }
    }
    // The rows fan out downwards from the top row while fading in.
    for (const auto& row : rows) {
        const platform::point from = row->position();
        // The centre of the row's final place: row 0 ends at 24 × 0.5 = 12 and so does not move,
        // row 2 at 24 × 2.5 = 60.
        const platform::point to{from.x, row_height * (double(row->row) + 0.5)};
        {
            // The end values are set before the animation is added, so the row already has its
            // final place and opacity when the animation is over.
            quiet_transaction t;
            row->set_position(to);
            row->set_opacity(1.0);
        }
        row->add_animation(
            platform::animation_group{
                {platform::basic_animation{"position", from, to, duration,
                                           platform::timing_curve::ease_in_out},
                 platform::basic_animation{"opacity", 0.0, 1.0, duration,
                                           platform::timing_curve::linear}},
                duration},
            "folder_animation_group");
    }
}

// Reacts to every event except a change of threads, which affects neither the open group nor the
// selected folder.
void LMNAccountFoldersWrapperController::account_event(
    const std::shared_ptr<VKOAccount>& selected, const std::shared_ptr<VKOFolder>&,
    const std::vector<std::shared_ptr<VKOThread>>&, account_event_type event, bool) {
    if (event == account_event_type::threads_changed) return;
    auto wrapper = wrapper_delegatex.lock();
    // Asks to open this group only while the wrapper reports that it is not expanded.
    if (wrapper && !wrapper->expanded_accorddion) {
        const auto mine = account->mail();
        const auto theirs = selected ? selected->mail() : std::nullopt;
        // Accounts are matched by address. With no selected account the other side is empty, which
        // equals only a group whose account has no address either.
        if (mine == theirs) {
            if (auto accordion = event_delegatex.lock()) accordion->expand_element(*this);
        }
    }
    // Runs for events of other accounts too, so that this group drops a selection that no longer
    // applies.
    select_current_folder_row();
}

long LMNAccountFoldersWrapperController::table_view_number_of_rows(LMNTableView&) {
    return long(monitor().count());
}

LMNRowViewPtr LMNAccountFoldersWrapperController::table_view_row_view(LMNTableView& t, long row) {
    auto layer = t.dequeue_row_view(row);
    auto folder = folder_at(row);
    // A dequeued row may still carry the folder it showed before, so an empty value is set when
    // there is no folder for the index.
    layer->set_object(folder ? std::any(folder) : std::any());
    return layer;
}

LMNRowViewPtr LMNAccountFoldersWrapperController::table_view_make_row_view(LMNTableView&) {
    return LMNView::make<LMNFolderTableCellView>();
}

void LMNAccountFoldersWrapperController::table_view_will_fill(LMNTableView&, LMNRowView& row) {
    auto folder = folder_at(row.row);
    row.set_object(folder ? std::any(folder) : std::any());
}

// Passes a new selection on to the manager. Deselections are ignored, so clearing the table does
// not change the manager's folder. Multiple selection is off, so the first entry of the set is the
// selected row.
void LMNAccountFoldersWrapperController::table_view_selection_changed(LMNTableView&, long,
                                                                      bool selected, bool) {
    if (!selected || table_view_->selected_rows.empty()) return;
    if (auto folder = folder_at(*table_view_->selected_rows.begin()))
        services_.manager->select_folder(folder, false);
}

std::optional<platform::menu> LMNAccountFoldersWrapperController::table_view_menu_for_row(
    LMNTableView&, long row, const LMNEvent&) {
    return debug_menu(row);
}

std::optional<platform::menu> LMNAccountFoldersWrapperController::debug_menu(long row) {
    auto folder = folder_at(row);
    if (!folder) return std::nullopt;
    platform::menu menu;
    auto owner = folder->account();
    // Checks the folder's own account, not the account of this group.
    if (owner && owner->accountType() == raw_value(account_type::all)) return menu;
    std::weak_ptr<LMNAccountFoldersWrapperController> weak =
        std::static_pointer_cast<LMNAccountFoldersWrapperController>(
            LMNViewController::shared_from_this());
    // Builds an entry that calls a member function with the folder. The folder is stored in the
    // entry when the menu is made, so the action still gets the right one if rows shift while the
    // menu is open. The group is held weakly, and the entry does nothing once it is gone.
    auto item = [&](const char* title, void (LMNAccountFoldersWrapperController::*action)(
                                           const std::shared_ptr<VKOFolder>&)) {
        platform::menu_item entry;
        entry.title = platform::localized(title);
        entry.represented = folder;
        entry.callback = [weak, action](const platform::menu_item& chosen) {
            auto self = weak.lock();
            // The pointer form of any_cast gives null on a type mismatch instead of throwing.
            const auto* f = std::any_cast<std::shared_ptr<VKOFolder>>(&chosen.represented);
            if (self && f) ((*self).*action)(*f);
        };
        menu.items.push_back(std::move(entry));
    };
    item("Resync Folder", &LMNAccountFoldersWrapperController::resync_folder);
    if (services_.extended_test)
        item("Test Folder", &LMNAccountFoldersWrapperController::test_folder);
    return menu;
}

void LMNAccountFoldersWrapperController::resync_folder(const std::shared_ptr<VKOFolder>& folder) {
    auto info = std::make_shared<VKOMultipleRefreshInfo>(folder, std::nullopt, nullptr,
                                                         std::nullopt, false, true);
    // Success passes silently; only an error is logged.
    services_.refresh(std::move(info), [](std::optional<VKOError> error) {
        if (error) log_error("resync_folder " + error->localized_description());
    });
}

// Writes the folder's relations to the verbose log from several sides: its sort rows, its threads
// with their folders, sort rows and visible messages, and last its messages, so that they can be
// compared. The folder must not be null.
void LMNAccountFoldersWrapperController::test_folder(const std::shared_ptr<VKOFolder>& folder) {
    auto path_of = [](const std::shared_ptr<VKOFolder>& f) {
        return f ? text_or_empty(f->path()) : std::string();
    };
    auto subject_of = [](const std::shared_ptr<VKOMessage>& m) {
        return m ? text_or_empty(m->subject()) : std::string();
    };
    log_verbose("test_folder start");
    for (const auto& row : folder->sort_threads()) {
        auto message = row->message();
        log_verbose("thread_sorts folder " + path_of(row->folder()) + " (" +
                    (message ? VKOMessageUtility::log_description(*message) : std::string()) + ")");
    }
    for (const auto& thread : folder->threads()) {
        log_verbose("threads [" + std::to_string(thread->messages().size()) + "]");
        for (const auto& f : thread->folders()) log_verbose("folder " + path_of(f));
        for (const auto& row : thread->sort_threads())
            log_verbose("thread_sorts thread " + path_of(row->folder()) + " [" +
                        subject_of(row->message()) + "]");
        for (const auto& m : VKOThreadUtility::visible_messages(*thread))
            log_verbose("thread_sorts message " + subject_of(m));
    }
    for (const auto& m : folder->messages()) log_verbose("full message " + subject_of(m));
}
