/*
 * Keeps a thread's index rows in step with its messages and applies read and star changes to the
 * messages themselves. A rebuild finds the newest and oldest message of each folder, updates,
 * inserts or removes rows to match, and then settles the all-mail row and the flags of pending
 * actions. Rows and folders are matched by row id, and a row's messages are rewritten only where
 * they no longer fit. The flag changes start at the other end: they edit the folders of the
 * messages and derive the message flags from those.
 */
#include "store/sort_thread_utility.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Core/logging/log.h"
#include "platform/entity/stack.h"
#include "store/account_folder_utility.h"
#include "store/day_formatter.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/pending_actions.h"
#include "store/thread_utility.h"

namespace {

using row_ptr = std::shared_ptr<VKOThreadSort>;

// A date as the index compares it: a missing date counts as 1970.
std::int64_t number(const std::optional<platform::entity::date>& d) {
    return d ? std::chrono::duration_cast<std::chrono::microseconds>(d->time_since_epoch()).count()
             : 0;
}

bool is_all_mail(const VKOFolder& f) {
    return f.folderType() == raw_value(folder_type::all_mail);
}

bool lists_flag(const VKOFolder& f) {
    return f.folderType() == raw_value(folder_type::unread) ||
           f.folderType() == raw_value(folder_type::starred);
}

// Leaves out rows already marked deleted, since fill_all_mail_row counts what is left to decide
// whether the thread is listed anywhere else.
std::vector<row_ptr> live_rows(const VKOThread& thread) {
    auto rows = thread.sort_threads();
    std::erase_if(rows, [](const row_ptr& r) { return r->is_deleted(); });
    return rows;
}

// Shares ownership with the pointers that already hold the thread; a new shared_ptr made from its
// address would delete it a second time.
std::shared_ptr<VKOThread> shared(VKOThread& thread) {
    return std::static_pointer_cast<VKOThread>(thread.shared_from_this());
}

// The thread's visible messages with their folders, each read once.
struct dated_message {
    std::shared_ptr<VKOMessage> message;
    VKOFolderList folders;
};

// Each folder mapped to the first message, in the given order, that carries it.
std::map<std::int64_t, std::pair<std::shared_ptr<VKOFolder>, std::shared_ptr<VKOMessage>>>
first_per_folder(const std::vector<dated_message>& ordered) {
    std::map<std::int64_t, std::pair<std::shared_ptr<VKOFolder>, std::shared_ptr<VKOMessage>>> out;
    // try_emplace keeps the entry that is already there, so the order of the input decides: a list
    // with the newest first yields each folder's newest message, the list sorted the other way its
    // oldest.
    for (auto& dm : ordered)
        for (auto& f : dm.folders) out.try_emplace(f->row_id(), f, dm.message);
    return out;
}

void set_newest(VKOThreadSort& row, const std::shared_ptr<VKOMessage>& m) {
    row.set_message(m);
    row.set_date(m->date());
    row.set_internal_date(m->internal_date());
    row.set_day(VKOSortThreadUtility::day_number(m->date()));
}

void set_oldest(VKOThreadSort& row, const std::shared_ptr<VKOMessage>& m) {
    row.set_inverse_message(m);
    row.set_inverse_date(m->date());
    row.set_inverse_internal_date(m->internal_date());
    row.set_inverse_day(VKOSortThreadUtility::day_number(m->date()));
}

// The all-mail row spans the whole thread; its internal dates stay unset.
void set_all_mail_messages(VKOThreadSort& row, const VKOMessageList& newest_first) {
    auto& newest = newest_first.front();
    auto& oldest = newest_first.back();
    row.set_message(newest);
    row.set_date(newest->date());
    row.set_day(VKOSortThreadUtility::day_number(newest->date()));
    row.set_inverse_message(oldest);
    row.set_inverse_date(oldest->date());
    row.set_inverse_day(VKOSortThreadUtility::day_number(oldest->date()));
}

// Refreshes the first all-mail row it finds, or removes it when it is the thread's only row. With
// rows for inbox and all mail the latter is refreshed; once the inbox row is gone the count is 1
// and the all-mail row goes too. Only when no such row exists does it reach the insertion at the
// end.
void fill_all_mail_row(VKOThread& thread, const VKOMessageList& newest_first,
                       platform::entity::transaction& tx) {
    auto rows = live_rows(thread);
    // No rows means no folder lists the thread, so no all-mail row is made for it.
    if (rows.empty()) return;
    for (auto& row : rows) {
        auto folder = row->folder();
        if (!folder || !is_all_mail(*folder)) continue;
        // A thread listed nowhere else is not listed in All Mail either.
        if (rows.size() == 1 || newest_first.empty()) {
            tx.remove(row);
            return;
        }
        set_all_mail_messages(*row, newest_first);
        return;
    }
    auto account = thread.account();
    if (!account || newest_first.empty()) return;
    auto all_mail = VKOAccountFolderUtility::folder_of_type(*account, folder_type::all_mail);
    if (!all_mail) return;
    auto row = tx.insert<VKOThreadSort>();
    row->set_folder(all_mail);
    row->set_thread(shared(thread));
    set_all_mail_messages(*row, newest_first);
}

// Whether a pending action takes the thread out of the row's folder.
struct pending_action {
    vko_action_type type;
    std::set<std::int64_t> folders_removed;
};

// Trash and spam hide the thread in every folder but their own: a pending trash action hides the
// inbox row, while the trash row falls through to the check of the removed folders.
bool hides(const pending_action& a, const VKOFolder& folder) {
    switch (a.type) {
        case vko_action_type::delete_:
            return true;
        case vko_action_type::trash:
            if (folder.folderType() != raw_value(folder_type::trash)) return true;
            break;
        case vko_action_type::mark_as_spam:
            if (folder.folderType() != raw_value(folder_type::spam)) return true;
            break;
        default:
            break;
    }
    return a.folders_removed.count(folder.row_id()) > 0;
}

std::vector<pending_action> pending_actions(const VKOThread& thread) {
    std::vector<pending_action> out;
    for (auto& a : retryable_pending_actions(thread)) {
        // Below 1 the action hides nothing, not even when its type is delete.
        if (a->action_temp_remove_folder() < 1) continue;
        pending_action p{stored_action_type(a->action_type()), {}};
        for (auto& f : a->action_folders_remove()) p.folders_removed.insert(f->row_id());
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

// ICU formatters are not safe to share, so each thread has its own.
icu::SimpleDateFormat* thread_day_formatter() {
    // Built on the thread's first call and kept. If ICU fails, the null pointer is kept as well,
    // and day_number gives 0 on that thread.
    thread_local std::unique_ptr<icu::SimpleDateFormat> formatter = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale locale = icu::Locale::getDefault();
        // Other digits would not parse as a number later, and another calendar could count years
        // and months differently.
        locale.setKeywordValue("numbers", "latn", status);
        // ICU calls do nothing when handed a failed status, so it is cleared to keep one rejected
        // keyword from blocking the next step.
        status = U_ZERO_ERROR;
        locale.setKeywordValue("calendar", "gregorian", status);
        status = U_ZERO_ERROR;
        auto f = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(u"yyyyMMdd"), locale,
                                                         status);
        if (U_FAILURE(status)) return std::unique_ptr<icu::SimpleDateFormat>();
        f->adoptTimeZone(icu::TimeZone::detectHostTimeZone());
        return f;
    }();
    return formatter.get();
}

// The year counts ten thousands and the month hundreds, so for four-digit years the numbers sort
// as the days do. The day is that of the formatter's time zone, so one instant can give different
// numbers in different zones.
std::int32_t VKOSortThreadUtility::day_number(const std::optional<platform::entity::date>& date) {
    if (!date) return 0;
    auto* formatter = thread_day_formatter();
    if (!formatter) return 0;
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
    icu::UnicodeString text;
    formatter->format(static_cast<UDate>(millis), text);
    std::string utf8;
    text.toUTF8String(utf8);
    std::string_view digits = utf8;
    // from_chars does not accept a leading plus sign.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text has to parse: trailing characters, a value too large for 32 bits or an empty
    // text give 0, the same as no date.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
    return value;
}

// Passes over maps keyed by folder id: `newest` updates or inserts rows, `oldest` corrects the
// other end of existing rows, and `rows` drops those whose folder no message carries any more. If
// a thread in inbox and starred loses its star, `newest` holds only the inbox, so the starred row
// is removed and the remaining rows are touched.
void VKOSortThreadUtility::update_thread_sort(VKOThread& thread,
                                              platform::entity::transaction& tx) {
    bool refresh_lists = false;

    auto newest_first = VKOThreadUtility::messages_by_date(thread, false);
    std::vector<dated_message> by_newest;
    by_newest.reserve(newest_first.size());
    for (auto& m : newest_first) by_newest.push_back({m, m->folders()});
    auto newest = first_per_folder(by_newest);
    // Oldest first by the same rule: a stable sort ascending, not the reverse,
    // so that equal dates keep the thread's own order.
    auto by_oldest = by_newest;
    // A message without a date counts as the earliest possible, so it becomes the oldest one of
    // its folders.
    std::stable_sort(by_oldest.begin(), by_oldest.end(), [](const auto& a, const auto& b) {
        auto oldest = platform::entity::date::min();
        return a.message->date().value_or(oldest) < b.message->date().value_or(oldest);
    });
    auto oldest = first_per_folder(by_oldest);

    std::map<std::int64_t, row_ptr> rows;
    std::map<std::int64_t, std::shared_ptr<VKOFolder>> row_folders;
    for (auto& row : live_rows(thread)) {
        auto folder = row->folder();
        // Such a row cannot be matched and is dropped; if a message still carries the folder, the
        // first loop below inserts a fresh row for it.
        if (!folder || !row->message()) {
            log_warn("missing folder message in sort_thread");
            tx.remove(row);
            continue;
        }
        rows[folder->row_id()] = row;
        row_folders[folder->row_id()] = folder;
    }

    // A row keeps its message only while that message is still in the folder
    // and as new (or old) as the folder's newest (or oldest) message there;
    // of equal dates the one it has stays. A row left on a message that
    // moved out would hide the folder's real newest message from the list
    // and from every later compare with Gmail.
    std::set<std::pair<std::int64_t, std::int64_t>> in_folder;  // (message, folder)
    for (auto& dm : by_newest)
        for (auto& f : dm.folders) in_folder.emplace(dm.message->row_id(), f->row_id());
    auto still_holds = [&](const std::shared_ptr<VKOMessage>& current, std::int64_t folder,
                           const std::shared_ptr<VKOMessage>& wanted) {
        // With message A at 100 and B at 200 in one folder, a row on A compares 100 with 200 and
        // moves to B. If A is at 200 as well, the row stays on A even when B comes first in the
        // list.
        return current && in_folder.count({current->row_id(), folder}) &&
               number(current->date()) == number(wanted->date());
    };

    for (auto& [id, entry] : newest) {
        auto& [folder, message] = entry;
        auto it = rows.find(id);
        if (it != rows.end()) {
            auto& row = *it->second;
            if (!still_holds(row.message(), id, message)) set_newest(row, message);
            continue;
        }
        auto row = tx.insert<VKOThreadSort>();
        row->set_folder(folder);
        row->set_thread(shared(thread));
        set_newest(*row, message);
        // Until the next rebuild a new row's oldest message is its newest.
        set_oldest(*row, message);
        if (lists_flag(*folder)) refresh_lists = true;
    }

    for (auto& [id, entry] : oldest) {
        auto it = rows.find(id);
        // Rows inserted by the loop above are not in `rows`; their oldest message was set when
        // they were made.
        if (it == rows.end()) continue;
        auto& row = *it->second;
        auto& message = entry.second;
        if (!still_holds(row.inverse_message(), id, message)) set_oldest(row, message);
    }

    for (auto& [id, row] : rows) {
        auto& folder = row_folders[id];
        // The all-mail row is left to fill_all_mail_row, which goes by the thread's other rows and
        // not by the folders of its messages.
        if (is_all_mail(*folder) || newest.count(id)) continue;
        tx.remove(row);
        if (lists_flag(*folder)) refresh_lists = true;
    }

    // Has to follow the removals, because a thread that has just lost its last folder row must
    // lose its all-mail row as well.
    fill_all_mail_row(thread, newest_first, tx);
    // Runs after the insertions and removals so that it works on the rows as they now stand.
    apply_pending_actions(thread);
    // Gaining or losing the unread or starred row changes how every list
    // draws the thread.
    if (refresh_lists) touch_sort_rows(thread);
}

// Takes the folder rows as they are, so they must be current before the call: a stale one would
// keep the all-mail row alive.
void VKOSortThreadUtility::fill_sort_rows(VKOThread& thread, platform::entity::transaction& tx) {
    fill_all_mail_row(thread, VKOThreadUtility::messages_by_date(thread, false), tx);
}

void VKOSortThreadUtility::apply_pending_actions(VKOThread& thread) {
    auto rows = live_rows(thread);
    if (rows.empty()) return;
    auto pending = pending_actions(thread);
    for (auto& row : rows) {
        auto folder = row->folder();
        // The all-mail row is passed over, so its action_removed is left as it is.
        if (!folder || is_all_mail(*folder)) continue;
        bool removed = std::any_of(pending.begin(), pending.end(),
                                   [&](const pending_action& a) { return hides(a, *folder); });
        // Written in both directions: once the pending action is gone, the next call sets the flag
        // back to 0 and the thread can be listed again.
        row->set_action_removed(removed ? 1 : 0);
    }
}

void VKOSortThreadUtility::touch_sort_rows(VKOThread& thread) {
    for (auto& row : live_rows(thread)) row->set_trigger_date(std::chrono::system_clock::now());
}

// Each message's folders change first and its flags are derived from them afterwards; in the other
// order the flags would reflect the old folders. An account that lacks either the unread or the
// starred folder is left alone, whichever flag was asked for.
void VKOSortThreadUtility::apply_local_flag_action(VKOThread& thread, vko_action_type type,
                                                   platform::entity::transaction& tx) {
    auto account = thread.account();
    if (!account) return;
    auto unread = VKOAccountFolderUtility::folder_of_type(*account, folder_type::unread);
    auto starred = VKOAccountFolderUtility::folder_of_type(*account, folder_type::starred);
    if (!unread || !starred) return;
    for (auto& m : VKOThreadUtility::visible_messages(thread)) {
        switch (type) {
            case vko_action_type::mark_as_unread:
                m->add_folders(unread);
                VKOMessageUtility::update_flags_from_folders(*m, tx);
                break;
            case vko_action_type::mark_as_starred:
                m->add_folders(starred);
                VKOMessageUtility::update_flags_from_folders(*m, tx);
                break;
            case vko_action_type::mark_as_read:
            case vko_action_type::mark_as_unstarred: {
                m->remove_folders(type == vko_action_type::mark_as_read ? unread : starred);
                VKOMessageUtility::update_flags_from_folders(*m, tx);
                // A message in inbox and unread keeps inbox when read, and the loop goes on to the
                // next message. One that was only in unread now has no folder and needs the steps
                // below.
                if (!m->folders().empty()) break;
                // A draft that lost its last label is gone from Gmail's view.
                if (auto draft = std::dynamic_pointer_cast<VKOLocalMessage>(m)) {
                    draft->set_local_deleted_draft(1);
                    draft->set_draft_is_online(0);
                }
                // Called after the draft's flags are set, so that the refresh can see them.
                if (auto t = m->thread()) VKOThreadUtility::refresh_thread(*t, tx);
                break;
            }
            default:
                // Other action types change nothing here, so the first message already ends the
                // call.
                return;
        }
    }
}
