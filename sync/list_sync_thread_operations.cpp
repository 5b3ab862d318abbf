/*
 * Brings a folder's stored messages in line with Gmail, one listed page at a time, and looks again
 * at threads whose local action has settled. Within a page each step reads what it needs from its
 * predecessor's result, and the compare step also reaches back through the batch to the listing,
 * so the steps must stay in order. The compare reports to the roller, which decides whether
 * another page is needed. VKOThreadHistoryCache links one pass to the next: threads whose history
 * id is remembered there can skip the look-up, so an entry is written only after the compare that
 * justifies it has committed.
 */
#include "sync/list_sync_thread_operations.h"

#include <algorithm>
#include <map>

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/operations/chain.h"
#include "content/gmail_json.h"
#include "google/list_request_operations.h"
#include "platform/entity/stack.h"
#include "store/account_folder_utility.h"
#include "store/model/model.h"
#include "sync/folder_unroll.h"
#include "sync/folder_utility.h"
#include "sync/message_download_operations.h"
#include "sync/refresh_folder_operations.h"

namespace {

using U = VKOListSyncThreadUtility;

// The returned pointer points into the JSON owned by the rest object inside `result`, so it must
// not outlive that result. The pointer form of any_cast gives null for a different type instead of
// throwing, so an empty or foreign result ends in nullptr too.
const nlohmann::json* threads_list_of(const std::any& result) {
    const auto* object = std::any_cast<platform::rest_object_ptr>(&result);
    if (!object || !*object || (*object)->kind() != "gmail.users.threads.list") return nullptr;
    return &(*object)->json();
}

// The threads the batch step answered; none answered when it holds no batch.
std::vector<nlohmann::json> batch_threads(const std::shared_ptr<VKOBaseOperation>& batch_step) {
    if (!batch_step) return {};
    return U::threads_of_batch(batch_step->result(), "VKOListSyncThreadDataOperation")
        .value_or(std::vector<nlohmann::json>{});
}

}  // namespace

// Nothing comes back both for the last page and for a result that is no listing at all. A caller
// that reads "no token" as "listing complete" must first check that there was a listing, as
// list_sync_threads does.
std::optional<std::string> threads_list_next_page_token(const std::any& result) {
    const auto* json = threads_list_of(result);
    if (!json || !json->is_object()) return std::nullopt;
    auto token = json->find("nextPageToken");
    if (token == json->end() || !token->is_string()) return std::nullopt;
    return token->get<std::string>();
}

// Keeps "not a listing" (nothing) apart from "a listing with no threads" (0). A listing whose
// "threads" field is absent or is not an array counts as 0.
std::optional<std::uint64_t> threads_list_page_count(const std::any& result) {
    const auto* json = threads_list_of(result);
    if (!json) return std::nullopt;
    if (!json->is_object()) return 0;
    auto threads = json->find("threads");
    return threads != json->end() && threads->is_array() ? threads->size() : 0;
}

// Picks the listing budget and hands the work to one roller. The larger budget needs a stored
// newest date, because that date is what lets is_finished tell when the listing has reached known
// ground.
void VKOListSyncThreadOperation::execute() {
    std::uint64_t budget = 50, page = 50;
    if (!load_more && folder_shadow && folder_shadow->max_message_date) {
        budget = 200;
        page = 100;
    }
    auto roller = std::make_shared<VKOListSyncThreadRollerOperation>();
    roller->folder_shadow = folder_shadow;
    roller->max_results = budget;
    roller->max_gmail_fetch_results = page;
    roller->load_more = load_more;
    roller->resync = resync;
    run_children({roller}, chain_mode::op_last);
}

// Returns a copy taken under the lock, so a step on another thread can report a date through
// set_last_seen_date while is_finished is reading.
std::optional<std::chrono::system_clock::time_point>
VKOListSyncThreadRollerOperation::last_seen_date() const {
    std::lock_guard lock(mutex_);
    return last_seen_date_;
}

void VKOListSyncThreadRollerOperation::set_last_seen_date(
    std::chrono::system_clock::time_point date) {
    std::lock_guard lock(mutex_);
    last_seen_date_ = date;
}

// Copies the roller's settings into a fresh page operation, so later changes to the roller don't
// reach a page already made. shared_from_this requires that the roller itself is owned by a
// shared_ptr.
std::shared_ptr<VKOBaseOperation> VKOListSyncThreadRollerOperation::make_page_operation(
    const std::optional<std::string>& page_token) {
    auto page = std::make_shared<VKOListSyncThreadBunchOperation>();
    page->folder_shadow = folder_shadow;
    page->page_token = page_token;
    page->chunk_size = max_chunk_size;
    page->load_more = load_more;
    page->resync = resync;
    page->round = round;
    page->max_gmail_fetch_results = max_gmail_fetch_results;
    // The page holds the roller weakly, so it does not keep its own creator alive. The first cast
    // recovers this class from the base pointer, the second turns it into the protocol; the
    // compare step locks it and has to cope with null.
    page->sync_roller_delegatex =
        std::static_pointer_cast<VKOListSyncThreadRollerOperationProtocol>(
            std::static_pointer_cast<VKOListSyncThreadRollerOperation>(shared_from_this()));
    return page;
}

// The budget is a minimum for an ordinary pass and the end for a load-more pass. With a budget of
// 200 and a newest stored message from noon on the 10th, a pass that has counted 200 goes on while
// the last seen date is 18:00 on the 9th, and stops once it is noon on the 9th or earlier. If
// either date is missing there is nothing to compare, so it stops at the budget rather than
// listing on without end.
bool VKOListSyncThreadRollerOperation::is_finished() {
    if (progressive_counter < max_results) return false;
    if (load_more) return true;
    auto seen = last_seen_date();
    if (!seen || !folder_shadow || !folder_shadow->max_message_date) return true;
    return *seen <= *folder_shadow->max_message_date - std::chrono::hours(24);
}

// Builds the page's four steps and wires them only by their order in the chain: the batch takes
// its ids from the listing, the compare takes threads from the batch, and the result step takes
// the compare's info. Inserting a step between them would change what first_dependency yields.
void VKOListSyncThreadBunchOperation::execute() {
    if (!folder_shadow) throw VKOError(data_error::missing_folder);
    auto list = std::make_shared<VKOListThreadsGmailOperation>();
    list->account_shadow = folder_shadow->account_shadow;
    list->label_id = folder_shadow->gmail_label_id;
    // A load-more pass asks only for threads older than the oldest stored message, so it continues
    // below what the folder already has.
    if (load_more) list->olderThanDate = folder_shadow->min_message_date;
    list->gmail_max_results = max_gmail_fetch_results;
    list->page_token = page_token;
    auto batch = std::make_shared<VKOListSyncThreadBatchOperation>();
    batch->account_shadow = folder_shadow->account_shadow;
    batch->format = "minimal";
    // A resync rebuilds the folder's membership: every thread is looked at.
    batch->skip_unchanged = !resync;
    auto compare = std::make_shared<VKOListSyncThreadDataOperation>();
    compare->folder_shadow = folder_shadow;
    compare->load_more = load_more;
    compare->resync = resync;
    compare->round = round;
    compare->sync_roller_delegatex = sync_roller_delegatex;
    auto outcome = std::make_shared<VKOListSyncThreadResultOperation>();
    outcome->folder_shadow = folder_shadow;
    run_children({list, batch, compare, outcome}, chain_mode::op_last);
}

// Ids set by the caller win; otherwise they come from the first dependency, as a typed thread list
// or as a raw listing. The answer is kept, even when empty, so this must not be called before the
// dependency has its result: an early call would fix an empty list for good.
const std::vector<std::string>& VKOListSyncThreadBatchOperation::resolve_thread_ids() {
    if (resolved_) return *resolved_;
    if (thread_ids) {
        resolved_ = thread_ids;
    } else if (auto previous = first_dependency()) {
        if (auto threads = previous->result_as<VKOGmailThreadList>()) {
            resolved_ = U::ids_of(threads->threads);
        } else if (auto listed = U::listed_threads(previous->result())) {
            resolved_.emplace();
            for (const auto& thread : *listed) {
                auto id = U::gmail_id(thread);
                if (!id) continue;
                auto history = gmail_json::unsigned_number(thread, "historyId");
                // Only an exact match skips the look-up. With 812 remembered, a thread listed at
                // 812 goes to unchanged_thread_ids and one listed at 815 is fetched; a thread
                // listed without a readable history id is fetched as well.
                if (skip_unchanged && history && account_shadow &&
                    VKOThreadHistoryCache::get(account_shadow->zguid, *id) == history)
                    unchanged_thread_ids.push_back(*id);
                else
                    resolved_->push_back(*id);
            }
        }
        thread_ids = resolved_;
    }
    if (!resolved_) resolved_.emplace();
    return *resolved_;
}

// Besides deciding whether to send a request, this call fills unchanged_thread_ids. When the whole
// page is unchanged no request goes out, yet the compare step still learns which threads were
// skipped.
bool VKOListSyncThreadBatchOperation::should_execute() {
    return !resolve_thread_ids().empty();
}

platform::rest_query_ptr VKOListSyncThreadBatchOperation::build_query() {
    const auto& ids = resolve_thread_ids();
    if (ids.empty()) throw VKOError(data_error::missing_thread);
    auto query = U::get_batch(platform::gmail_item::thread, ids, format);
    // Kept because the answer names failures by request id only; gone_thread_ids needs the sent
    // queries to turn those back into thread ids.
    sent_ = std::dynamic_pointer_cast<const platform::rest_batch_query>(query);
    return query;
}

// Only a 404 counts as gone. Other failures say nothing about whether the thread exists, so they
// are left out and the compare step treats those threads as unknown.
std::vector<std::string> VKOListSyncThreadBatchOperation::gone_thread_ids() const {
    auto batch = U::batch_result(result());
    if (!batch || !sent_) return {};
    std::vector<std::string> out;
    for (const auto& query : sent_->queries()) {
        auto failed = batch->failures.find(query->request_id);
        auto get = std::dynamic_pointer_cast<const platform::gmail_get_query>(query);
        if (get && failed != batch->failures.end() && failed->second.code == 404)
            out.push_back(get->id);
    }
    return out;
}

namespace {

// What the batch step before a data step found gone.
std::vector<std::string> gone_before(const std::shared_ptr<VKOBaseOperation>& step) {
    auto batch = std::dynamic_pointer_cast<VKOListSyncThreadBatchOperation>(step);
    return batch ? batch->gone_thread_ids() : std::vector<std::string>{};
}

}  // namespace

// Loads the folder and account afresh inside this transaction, since the shadow is only a snapshot
// and either row may have been deleted since the page started.
std::shared_ptr<VKOListSyncThreadResultInfo> VKOListSyncThreadDataOperation::data(
    platform::entity::transaction& tx) {
    if (!folder_shadow) throw VKOError(data_error::missing_folder);
    auto folder = existing_in(tx, folder_shadow->folder);
    if (!folder) throw VKOError(data_error::missing_folder);
    auto account = existing_in(tx, folder_shadow->account_shadow->account);
    if (!account) throw VKOError(data_error::missing_account);
    // Threads set by the caller are compared as they are, leaving the gone, unknown and unchanged
    // sets empty. Otherwise the page is sorted into those sets here, before the compare uses them.
    if (!gmail_threads) {
        auto batch_step = first_dependency();
        gmail_threads = batch_threads(batch_step);
        auto skipped = std::dynamic_pointer_cast<VKOListSyncThreadBatchOperation>(batch_step);
        std::vector<std::string> unchanged;
        if (skipped) unchanged = skipped->unchanged_thread_ids;
        // Listed threads whose look-up failed are unknown, not gone.
        auto list_step = batch_step ? batch_step->first_dependency() : nullptr;
        auto listed = list_step ? U::listed_threads(list_step->result()) : std::nullopt;
        std::unordered_set<std::string> answered(unchanged.begin(), unchanged.end());
        for (const auto& id : U::ids_of(*gmail_threads)) answered.insert(id);
        gone_thread_ids_ = gone_before(batch_step);
        answered.insert(gone_thread_ids_.begin(), gone_thread_ids_.end());
        // What is left after the answered, skipped and gone threads is unknown. If A, B, C and D
        // were listed, A was skipped as unchanged, B was answered, C gave 404 and D failed with
        // 500, only D ends up here.
        for (const auto& id : U::ids_of(listed.value_or(std::vector<nlohmann::json>{})))
            if (!answered.count(id)) unknown_thread_ids_.insert(id);
        // May add to unknown_thread_ids_ as well, for skipped threads that the store cannot
        // represent, so it has to run before the compare.
        unchanged_threads_ = stored_representatives(folder, unchanged, tx);
    }
    return list_sync_threads(account, folder, *gmail_threads, tx);
}

std::shared_ptr<VKOListSyncThreadResultInfo> VKOListSyncThreadDataOperation::list_sync_threads(
    const std::shared_ptr<VKOAccount>& account, const std::shared_ptr<VKOFolder>& folder,
    const std::vector<nlohmann::json>& threads, platform::entity::transaction& tx) {
    bool full_fetch = false;
    // Full means that the first page is also the last. The check that a listing exists matters:
    // without it, a result of another kind would have no token either and would pass for a
    // complete folder, making absent threads look removed.
    if (round == 1) {
        auto batch_step = first_dependency();
        auto list_step = batch_step ? batch_step->first_dependency() : nullptr;
        full_fetch = list_step && threads_list_of(list_step->result()) &&
                     !threads_list_next_page_token(list_step->result());
    }
    const auto name = folder->name().value_or("");
    auto text = [](bool b) { return std::string(b ? "true" : "false"); };
    log_verbose("list_sync_threads " + name + " full_fetch " + text(full_fetch) + " load_more " +
                text(load_more));
    // A load-more listing that fits one page holds the folder's oldest
    // threads: compared like any load-more page, so that they can be loaded.
    auto info = std::make_shared<VKOListSyncThreadResultInfo>();

    // A folder whose total is zero needs no page compare: leftover stored messages are handled by
    // resync_folder, and an empty info is returned, so nothing is downloaded or checked and no
    // history is remembered. All Mail is exempt and goes through the normal compare.
    if (folder->folderType() != ::raw_value(folder_type::all_mail) &&
        folder->gmailMessagesTotal() == 0) {
        if (!folder->messages().empty()) VKOFolderUtility::resync_folder(*folder, tx);
        return info;
    }
    U::remove_unlisted_messages(account, threads, gone_thread_ids_, tx);
    auto roller = sync_roller_delegatex.lock();
    // Skipped threads take part in the removal check through their stored representatives, or they
    // would look as if they had left the folder. They stay out of the add and update compare
    // below, because a representative carries only this folder's label and not the message's full
    // label set.
    auto compared = threads;
    compared.insert(compared.end(), unchanged_threads_.begin(), unchanged_threads_.end());
    // The unknown ids go along so that a failed look-up is not mistaken for a thread that has left
    // the folder.
    info->to_remove = U::check_remove_messages(round, load_more, full_fetch, account, folder,
                                               compared, roller, unknown_thread_ids_, tx);
    auto [to_add, to_update] =
        U::check_add_update_messages(round, account, *folder, U::messages_of_threads(threads), tx);
    info->to_add = std::move(to_add);
    info->to_update = std::move(to_update);
    log_verbose("list_sync_threads " + name + " load_more " + text(load_more) + " to_add " +
                std::to_string(info->to_add.size()) + " to_update " +
                std::to_string(info->to_update.size()) + " to_remove " +
                std::to_string(info->to_remove.size()));

    // A thread that left the folder may be gone from Gmail altogether; its
    // other folders are compared only when they are shown, so it is looked
    // up (a deleted one answers 404). A thread of one message that the page
    // lists still exists and was compared here.
    std::unordered_set<std::string> listed(unknown_thread_ids_);
    for (const auto& id : U::ids_of(compared)) listed.insert(id);
    std::vector<std::string> check;
    for (const auto& m : info->to_remove) {
        auto thread = m->thread();
        auto id = thread ? thread->gmailThreadId() : std::nullopt;
        if (!id) continue;
        // A listed thread with one visible message is skipped here. A listed thread with three
        // visible messages is still checked, since its other messages may have changed, and so is
        // a single-message thread that the page does not list.
        if (VKOThreadUtility::visible_messages(*thread).size() < 2 && listed.count(*id)) continue;
        check.push_back(*id);
    }
    std::unordered_set<std::string> seen;
    info->to_check_thread_ids = unique(check, seen);
    // Runs last because it needs the finished add, update, remove and check lists to tell which
    // threads are settled.
    remember_synced_threads(threads, *info, tx);
    return info;
}

// Rebuilds, from the folder's thread-list index, just enough Gmail-shaped JSON for the removal
// check: one message with id, thread id, date and this folder's label. Rows missing any of the
// ids, the message, the thread or the date are passed over, and their threads are then handled as
// not found.
std::vector<nlohmann::json> VKOListSyncThreadDataOperation::stored_representatives(
    const std::shared_ptr<VKOFolder>& folder, const std::vector<std::string>& thread_ids,
    platform::entity::transaction& tx) {
    if (thread_ids.empty()) return {};
    platform::entity::constant_list ids(thread_ids.begin(), thread_ids.end());
    std::vector<nlohmann::json> out;
    std::unordered_set<std::string> found;
    const auto label = folder->gmailLabelId().value_or("");
    for (auto& row : tx.fetch<VKOThreadSort>(
             platform::entity::key("folder") == folder &&
             platform::entity::key("thread.gmailThreadId").in(std::move(ids)))) {
        auto message = row->message();
        auto thread = row->thread();
        if (!message || !thread) continue;
        auto id = message->gmailMessageId();
        auto thread_id = thread->gmailThreadId();
        auto date = message->internal_date();
        if (!id || !thread_id || !date) continue;
        // Gmail gives internalDate as a string of milliseconds since the epoch, so a stored time
        // of 1.5 seconds after it becomes "1500".
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch());
        nlohmann::json representative = {{"id", *id},
                                         {"threadId", *thread_id},
                                         {"internalDate", std::to_string(ms.count())},
                                         {"labelIds", nlohmann::json::array({label})}};
        out.push_back({{"id", *thread_id}, {"messages", nlohmann::json::array({representative})}});
        found.insert(*thread_id);
    }
    // Unchanged on Gmail but not indexed here: the store lost it meanwhile;
    // looked up again next time.
    for (const auto& id : thread_ids) {
        if (found.count(id)) continue;
        unknown_thread_ids_.insert(id);
        // Done at once instead of after the commit: if the transaction rolls back, the lost entry
        // costs no more than one extra look-up.
        VKOThreadHistoryCache::erase(folder_shadow->account_shadow->zguid, id);
    }
    return out;
}

// A thread is remembered only if it has a history id, is neither removed nor due for a second
// look, has no update held by a pending action, and all its messages have ids and are already
// stored. Any other looked-up thread has its entry erased, so the next listing fetches it again.
void VKOListSyncThreadDataOperation::remember_synced_threads(
    const std::vector<nlohmann::json>& threads, const VKOListSyncThreadResultInfo& info,
    platform::entity::transaction& tx) {
    auto added = U::ids_of(info.to_add);
    // New messages are downloaded by a later step that may fail. If a thread at history 900 has m1
    // stored and m2 still to add, remembering 900 now would let the next listing skip it and m2
    // could stay missing; it is remembered by a later pass that finds m2 stored.
    std::unordered_set<std::string> new_messages(added.begin(), added.end());
    std::unordered_set<std::string> unsettled(info.to_check_thread_ids.begin(),
                                              info.to_check_thread_ids.end());
    for (const auto& m : info.to_remove)
        if (auto thread = m->gmailThreadId()) unsettled.insert(*thread);
    // A row held by a pending action keeps its local labels, so it does not match Gmail even
    // though the thread was just fetched.
    for (const auto& [row, gmail] : info.to_update)
        if (U::held_by_pending_action(*row))
            if (auto thread = row->gmailThreadId()) unsettled.insert(*thread);
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> marks;
    for (const auto& thread : threads) {
        auto id = U::gmail_id(thread);
        if (!id) continue;
        auto history = gmail_json::unsigned_number(thread, "historyId");
        bool synced = history && !unsettled.count(*id);
        for (const auto& m : U::thread_messages(thread)) {
            auto message = U::gmail_id(m);
            if (!message || new_messages.count(*message)) synced = false;
        }
        // An empty history in a mark stands for "erase" in the commit callback below.
        marks.emplace_back(*id, synced ? history : std::nullopt);
    }
    // Waiting for the commit keeps a rolled-back compare from leaving entries that claim a match.
    // The callback owns copies of the account id and the marks, so it does not depend on this
    // operation still being alive.
    tx.after_commit([account = folder_shadow->account_shadow->zguid, marks = std::move(marks)] {
        for (const auto& [thread, history] : marks) {
            if (history)
                VKOThreadHistoryCache::put(account, thread, *history);
            else
                VKOThreadHistoryCache::erase(account, thread);
        }
    });
}

// Without a compare result the info is null, and both children then run with empty lists instead
// of failing.
void VKOListSyncThreadResultOperation::execute() {
    list_sync_info =
        previous_result_as<std::shared_ptr<VKOListSyncThreadResultInfo>>().value_or(nullptr);
    auto download = std::make_shared<VKOListSyncThreadAddMessagesOperation>();
    download->folder_shadow = folder_shadow;
    download->gmail_messages = list_sync_info ? list_sync_info->to_add : VKOGmailMessageList{};
    download->messages_bunch = 10;
    auto check = std::make_shared<VKOListSyncThreadRemoveCheckOperation>();
    check->folder_shadow = folder_shadow;
    if (list_sync_info) check->to_check_thread_ids = list_sync_info->to_check_thread_ids;
    make_tolerant(*check);
    // Selecting by class makes the download's outcome this step's outcome although the check runs
    // after it; taking the last child would return the check's result and lose the stored rows.
    run_children({download, check}, chain_mode::op_class,
                 std::type_index(typeid(VKOListSyncThreadAddMessagesOperation)));
}

void VKOListSyncThreadRemoveCheckOperation::execute() {
    // With nothing to check the operation has to finish itself, as no children will do it. This
    // comes before the folder test, so an empty check succeeds even without a folder.
    if (to_check_thread_ids.empty()) {
        finish({}, nullptr);
        return;
    }
    if (!folder_shadow) throw VKOError(data_error::missing_folder);
    VKOOperationList steps;
    // Each batch is followed directly by the step that applies it, because that step reads its
    // first dependency. For 120 ids this gives bunches of 50, 50 and 20, and six steps. The
    // batches have their ids set, so they ignore the apply step that precedes them.
    for (auto& bunch : chunked(to_check_thread_ids, bunch_size)) {
        auto batch = std::make_shared<VKOListSyncThreadBatchOperation>();
        batch->account_shadow = folder_shadow->account_shadow;
        batch->thread_ids = std::move(bunch);
        batch->format = "minimal";
        auto apply = std::make_shared<VKOListSyncThreadRemoveCheckDataOperation>();
        apply->folder_shadow = folder_shadow;
        steps.push_back(batch);
        steps.push_back(apply);
    }
    run_children(steps, chain_mode::op_last);
}

// Applies a second look without any removal check against a listing: answered threads have their
// messages compared, and those that gave 404 are passed on as gone. Threads that failed in another
// way are in neither list. The history cache is not written here, so the next listing still
// decides for itself.
std::monostate VKOListSyncThreadRemoveCheckDataOperation::data(platform::entity::transaction& tx) {
    if (!folder_shadow) throw VKOError(data_error::missing_folder);
    auto folder = existing_in(tx, folder_shadow->folder);
    if (!folder) throw VKOError(data_error::missing_folder);
    auto account = existing_in(tx, folder_shadow->account_shadow->account);
    if (!account) throw VKOError(data_error::missing_account);
    std::vector<std::string> gone;
    if (!gmail_threads) {
        gmail_threads = batch_threads(first_dependency());
        gone = gone_before(first_dependency());
    }
    U::remove_unlisted_messages(account, *gmail_threads, gone, tx);
    U::check_add_update_messages(0, account, *folder, U::messages_of_threads(*gmail_threads), tx);
    return {};
}

namespace {

// Created on first use and shared by action_settled and wait_for_lookups, so that waiting covers
// the look-ups started here.
platform::operation_queue& settled_lookup_queue() {
    // Never destroyed: a look-up may still be running when the process exits.
    static platform::operation_queue& queue =
        *new platform::operation_queue("settled_action_lookup_queue", 1);
    return queue;
}

}  // namespace

// Collects the action's threads, both named directly and through its messages, while the rows can
// still be read in the transaction, and leaves the cache and network work to a commit callback.
// Threads without an account or a Gmail id are passed over.
void VKOActionSettledSync::action_settled(const VKOAction& action,
                                          platform::entity::transaction& tx) {
    VKOThreadList threads = action.action_threads();
    for (const auto& m : action.action_messages())
        if (auto thread = m->thread()) threads.push_back(thread);
    // A failed state alone is not enough: the action must also be marked as not running again. One
    // that may still run gets no immediate look-up.
    const bool final_failure =
        action.action_run_state() == ::raw_value(vko_action_run_state::failed) &&
        action.action_no_run() == 1;
    struct account_threads {
        std::string zguid;
        std::vector<std::string> ids;
        std::shared_ptr<VKOFolderShadow> lookup_folder;
    };
    // Grouped by account because cache entries are keyed by the account's id and a look-up works
    // with a folder of one account. Two threads in one account and one in another give two
    // entries, hence at most two look-ups.
    std::map<std::int64_t, account_threads> by_account;
    for (const auto& thread : threads) {
        auto account = thread->account();
        auto id = thread->gmailThreadId();
        if (!account || !id) continue;
        auto& entry = by_account[account->row_id()];
        if (std::find(entry.ids.begin(), entry.ids.end(), *id) != entry.ids.end()) continue;
        entry.ids.push_back(*id);
        // A filled zguid marks the account as already prepared, so the inbox is normally searched
        // and its snapshot made once per account, not once per thread.
        if (!entry.zguid.empty()) continue;
        entry.zguid = account->zguid().value_or("");
        if (!final_failure) continue;
        // The look-up needs a folder only to name it in its log.
        if (auto inbox = VKOAccountFolderUtility::folder_of_type(*account, folder_type::inbox)) {
            // A folder that cannot be turned into a snapshot costs only the immediate look-up. The
            // exception is kept from reaching the transaction that settles the action, and the
            // history entries are still erased.
            try {
                entry.lookup_folder = std::make_shared<VKOFolderShadow>(inbox);
            } catch (const VKOError& e) {
                log_warn(std::string("action_settled no lookup ") + e.what());
            }
        }
    }
    if (by_account.empty()) return;
    // Captures strings and folder snapshots but no stored rows, which belong to the transaction.
    // Acting after the commit means that a look-up sees the action as settled, and a rollback
    // triggers nothing.
    tx.after_commit([by_account = std::move(by_account)] {
        for (const auto& [row, entry] : by_account) {
            for (const auto& id : entry.ids) VKOThreadHistoryCache::erase(entry.zguid, id);
            // No folder means that the failure was not final or no inbox snapshot could be made;
            // forgetting the history is then enough, and the next listing that includes the thread
            // fetches it.
            if (!entry.lookup_folder) continue;
            auto lookup = std::make_shared<VKOListSyncThreadRemoveCheckOperation>();
            lookup->folder_shadow = entry.lookup_folder;
            lookup->to_check_thread_ids = entry.ids;
            settled_lookup_queue().add_operation(lookup);
        }
    });
}

void VKOActionSettledSync::wait_for_lookups() {
    settled_lookup_queue().wait_until_all_operations_finished();
}

// The callback builds a new operation for each request, since one sync operation runs only once.
// The round is not set here: the roller hands it to its pages.
void register_thread_list_sync() {
    VKORefreshListingFactory::set_thread_list_sync([](const VKORefreshInfo& request) {
        auto sync = std::make_shared<VKOListSyncThreadOperation>();
        sync->folder_shadow = request.refresh_info_folder;
        sync->load_more = request.load_more;
        sync->resync = request.resync;
        return std::static_pointer_cast<VKOBaseOperation>(sync);
    });
}
