/*
 * Reads threads and messages out of Gmail answers and brings the store in line with them inside
 * the caller's transaction. The readers turn a step's untyped result into lists of JSON resources,
 * and shared helpers for ids, dates and order serve three store checks. One takes a folder off
 * messages a listed page no longer shows, one deletes messages a thread's answer no longer names,
 * and one applies Gmail's labels and hands back what is still to be added. All three spare
 * messages held by a pending action. The history cache stands apart, as a process-wide table
 * behind one mutex.
 */
#include "sync/list_sync_thread_utility.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/utilities/string_utilities.h"
#include "content/gmail_json.h"
#include "google/gmail_query_utility.h"
#include "platform/entity/predicate.h"
#include "platform/entity/stack.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/pending_actions.h"
#include "store/thread_utility.h"

namespace {

using platform::entity::key;
using platform::entity::u64;

// True only when each success holds an object of this kind; a null object makes it false, and a
// batch without successes counts as true.
bool all_of_kind(const platform::batch_result& result, const std::string& kind) {
    return std::all_of(result.successes.begin(), result.successes.end(), [&](const auto& entry) {
        return entry.second && entry.second->kind() == kind;
    });
}

std::vector<nlohmann::json> successes_of_kind(const VKOGmailUtility::batch_results& results,
                                              const std::string& kind) {
    std::vector<nlohmann::json> out;
    for (const auto& result : results) {
        // The kind check also proves each object non-null, so the loop below can dereference it.
        // One success of another kind drops the whole batch: two threads and one message, asked
        // for as threads, give nothing.
        if (!result || !all_of_kind(*result, kind)) continue;
        for (const auto& [id, object] : result->successes) out.push_back(object->json());
    }
    return out;
}

bool has_label(const nlohmann::json& message, const std::string& label) {
    const auto* labels = gmail_json::member(message, "labelIds");
    if (!labels || !labels->is_array()) return false;
    return std::any_of(labels->begin(), labels->end(), [&](const auto& l) {
        return l.is_string() && l.template get<std::string>() == label;
    });
}

}  // namespace

namespace {
// Guards the table below; get, put and erase each hold it for their whole body.
std::mutex g_history_mutex;
std::unordered_map<std::string, std::uint64_t>& history_table() {
    // Built on first use, so a call made while another source file's statics are being set up
    // still finds a live table.
    static std::unordered_map<std::string, std::uint64_t> table;
    return table;
}
std::string history_key(const std::string& account, const std::string& thread) {
    return account + " " + thread;
}
}  // namespace

std::optional<std::uint64_t> VKOThreadHistoryCache::get(const std::string& account,
                                                        const std::string& thread) {
    std::lock_guard lock(g_history_mutex);
    auto& table = history_table();
    auto found = table.find(history_key(account, thread));
    if (found == table.end()) return std::nullopt;
    // The number is copied while the lock is held; a reference into the table could be left
    // dangling by an erase on another thread.
    return found->second;
}

void VKOThreadHistoryCache::put(const std::string& account, const std::string& thread,
                                std::uint64_t history) {
    std::lock_guard lock(g_history_mutex);
    // A later put replaces the number, without a test that it is higher.
    history_table()[history_key(account, thread)] = history;
}

void VKOThreadHistoryCache::erase(const std::string& account, const std::string& thread) {
    std::lock_guard lock(g_history_mutex);
    history_table().erase(history_key(account, thread));
}

// Relies on insert, which reports true only for a text not met before. With b already in `seen`,
// the texts a, b, a give just a. Passing the same set to several calls removes repeats across all
// of them.
std::vector<std::string> unique(const std::vector<std::string>& texts,
                                std::unordered_set<std::string>& seen) {
    std::vector<std::string> out;
    for (const auto& text : texts)
        if (seen.insert(text).second) out.push_back(text);
    return out;
}

std::optional<std::string> VKOListSyncThreadUtility::gmail_id(const nlohmann::json& resource) {
    const auto* id = gmail_json::member(resource, "id");
    if (!id || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

std::optional<std::uint64_t> VKOListSyncThreadUtility::internal_date(
    const nlohmann::json& message) {
    return gmail_json::unsigned_number(message, "internalDate");
}

VKOGmailMessageList VKOListSyncThreadUtility::thread_messages(const nlohmann::json& thread) {
    const auto* messages = gmail_json::member(thread, "messages");
    if (!messages || !messages->is_array()) return {};
    VKOGmailMessageList out;
    for (const auto& m : *messages)
        if (m.is_object()) out.push_back(m);
    return out;
}

VKOGmailMessageList VKOListSyncThreadUtility::messages_of_threads(
    const std::vector<nlohmann::json>& threads) {
    VKOGmailMessageList out;
    // The messages are copies made by thread_messages, so moving them leaves the caller's threads
    // whole.
    for (const auto& thread : threads)
        for (auto& m : thread_messages(thread)) out.push_back(std::move(m));
    return out;
}

std::vector<nlohmann::json> VKOListSyncThreadUtility::threads_from_batch_results(
    const VKOGmailUtility::batch_results& results) {
    return successes_of_kind(results, "gmail.users.threads.get");
}

VKOGmailMessageList VKOListSyncThreadUtility::messages_from_batch_results(
    const VKOGmailUtility::batch_results& results) {
    return successes_of_kind(results, "gmail.users.messages.get");
}

std::shared_ptr<const platform::batch_result> VKOListSyncThreadUtility::batch_result(
    const std::any& result) {
    // The pointer form of any_cast gives null instead of throwing when the input holds another
    // type. It matches the exact type only, so a batch result has to be stored as a
    // rest_object_ptr to be found here.
    const auto* object = std::any_cast<platform::rest_object_ptr>(&result);
    return object ? std::dynamic_pointer_cast<const platform::batch_result>(*object) : nullptr;
}

namespace {

// The batch result of a step's input, its failed parts logged.
std::shared_ptr<const platform::batch_result> logged_batch(const std::any& result,
                                                           const std::string& tag) {
    auto batch = VKOListSyncThreadUtility::batch_result(result);
    if (batch && !VKOGmailUtility::collect_all_batch_errors({batch}, 0, true).empty())
        log_warn(tag + " batch error");
    return batch;
}

}  // namespace

std::optional<std::vector<nlohmann::json>> VKOListSyncThreadUtility::threads_of_batch(
    const std::any& result, const std::string& tag) {
    auto batch = logged_batch(result, tag);
    if (!batch) return std::nullopt;
    // A partly failed batch still gives the threads that arrived. An empty list means a batch with
    // nothing usable, while none means the input was no batch at all.
    return threads_from_batch_results({batch});
}

std::optional<VKOGmailMessageList> VKOListSyncThreadUtility::messages_of_batch(
    const std::any& result, const std::string& tag) {
    auto batch = logged_batch(result, tag);
    if (!batch) return std::nullopt;
    return messages_from_batch_results({batch});
}

std::optional<std::vector<nlohmann::json>> VKOListSyncThreadUtility::listed_resources(
    const std::any& result, const std::string& kind, const std::string& member) {
    const auto* object = std::any_cast<platform::rest_object_ptr>(&result);
    if (!object || !*object || (*object)->kind() != kind) return std::nullopt;
    std::vector<nlohmann::json> out;
    const auto* items = gmail_json::member((*object)->json(), member.c_str());
    if (items && items->is_array()) out.assign(items->begin(), items->end());
    return out;
}

platform::rest_query_ptr VKOListSyncThreadUtility::get_batch(platform::gmail_item item,
                                                             const std::vector<std::string>& ids,
                                                             const std::string& format) {
    std::vector<platform::rest_query_ptr> queries;
    for (const auto& id : ids) {
        if (item == platform::gmail_item::thread)
            queries.push_back(std::make_shared<platform::gmail_threads_get_query>(id, format));
        else
            queries.push_back(std::make_shared<platform::gmail_messages_get_query>(id, format));
    }
    // Reached also when resources were listed but none had a readable id, since ids_of drops
    // those. A caller for which no ids is a normal case has to test for it first.
    if (queries.empty()) throw VKOError(gmail_error::no_query);
    return std::make_shared<platform::rest_batch_query>(platform::rest_api::gmail,
                                                        std::move(queries));
}

std::vector<std::string> VKOListSyncThreadUtility::ids_of(
    const std::vector<nlohmann::json>& resources) {
    std::vector<std::string> out;
    for (const auto& r : resources)
        if (auto id = gmail_id(r)) out.push_back(*id);
    return out;
}

// Sorts pairs of date and position instead of the messages, so each date is read once and no JSON
// value moves during the sort. Dates 5, none and 9, descending with fallback 0, give the pairs
// (5,0), (0,1), (9,2) and the order 9, 5, none.
void VKOListSyncThreadUtility::sort_by_internal_date(VKOGmailMessageList& messages, bool descending,
                                                     std::uint64_t fallback) {
    std::vector<std::pair<std::uint64_t, std::size_t>> keys;
    keys.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i)
        keys.emplace_back(internal_date(messages[i]).value_or(fallback), i);
    std::stable_sort(keys.begin(), keys.end(), [descending](const auto& a, const auto& b) {
        return descending ? a.first > b.first : a.first < b.first;
    });
    VKOGmailMessageList sorted;
    sorted.reserve(messages.size());
    for (const auto& [date, index] : keys) sorted.push_back(std::move(messages[index]));
    messages = std::move(sorted);
}

VKOMessageList VKOListSyncThreadUtility::messages_not_in(
    const VKOMessageList& messages, const std::unordered_set<std::string>& ids) {
    VKOMessageList out;
    for (const auto& m : messages) {
        auto id = m->gmailMessageId();
        // A stored message without a Gmail id cannot be matched against the listed ones, so it is
        // left out and the removal check does not touch it.
        if (id && !ids.count(*id)) out.push_back(m);
    }
    return out;
}

bool VKOListSyncThreadUtility::held_by_pending_action(const VKOMessage& message) {
    if (!retryable_pending_actions(message).empty()) return true;
    // An action on a whole thread is linked to the thread alone.
    auto thread = message.thread();
    return thread && !retryable_pending_actions(*thread).empty();
}

std::vector<VKOMessagePair> VKOListSyncThreadUtility::pairs_without_pending_actions(
    const std::vector<VKOMessagePair>& pairs) {
    std::vector<VKOMessagePair> out;
    for (const auto& pair : pairs)
        if (!held_by_pending_action(*pair.first)) out.push_back(pair);
    return out;
}

// Picks one representative message per listed thread, turns the oldest and newest of them into a
// window of ids, and looks for stored rows in it that match no representative. A message whose
// thread is still listed is found gone too when another message now stands for the thread: a
// stored 20 against a listed 25 puts 20 in the result.
VKOMessageList VKOListSyncThreadUtility::check_remove_messages(
    std::uint64_t round, bool load_more, bool full_fetch,
    const std::shared_ptr<VKOAccount>& account, const std::shared_ptr<VKOFolder>& folder,
    const std::vector<nlohmann::json>& threads,
    const std::shared_ptr<VKOListSyncThreadRollerOperationProtocol>& roller,
    const std::unordered_set<std::string>& unknown_thread_ids, platform::entity::transaction& tx) {
    const auto label = folder->gmailLabelId().value_or("");
    const bool all_mail = folder->folderType() == raw_value(folder_type::all_mail);
    const auto name = folder->name().value_or("");

    VKOGmailMessageList representatives;
    for (const auto& thread : threads) {
        auto messages = thread_messages(thread);
        if (messages.empty()) continue;
        // Newest first, so that front() and find_if below both pick the newest message that
        // qualifies.
        sort_by_internal_date(messages, true, 0);
        if (all_mail) {
            representatives.push_back(std::move(messages.front()));
            continue;
        }
        // A thread in which no message carries the label gets no representative and has no say in
        // the window.
        auto found = std::find_if(messages.begin(), messages.end(),
                                  [&](const auto& m) { return has_label(m, label); });
        if (found != messages.end()) representatives.push_back(std::move(*found));
    }
    // Puts the page's ends at front and back. An undated message sorts as 0 and lands at the back,
    // where the next test looks for it.
    sort_by_internal_date(representatives, true, 0);
    // Without a dated oldest message there is no window, so the check stops before it tells the
    // roller anything or removes anything.
    if (representatives.empty() || !internal_date(representatives.back())) {
        log_error("no messages in thread - folder " + name);
        return {};
    }
    // Milliseconds become whole seconds, rounded down: 1700000000999 gives 1700000000, so the
    // roller is not given a date later than the message's own.
    auto oldest_seconds = *internal_date(representatives.back()) / 1000;
    if (roller)
        roller->set_last_seen_date(std::chrono::system_clock::time_point(
            std::chrono::seconds(static_cast<std::int64_t>(oldest_seconds))));
    auto oldest_id = gmail_id(representatives.back());
    auto newest_id = gmail_id(representatives.front());
    if (!oldest_id || !newest_id) {
        log_error("no messages in thread - folder " + name);
        return {};
    }
    // The ids are hexadecimal text and are compared as numbers: 9 lies below 1a, though as text it
    // would sort after it.
    const u64 oldest{parse_hex_int(*oldest_id)};
    const u64 newest{parse_hex_int(*newest_id)};

    // The first round is open at the top: a stored row above the newest listed id is checked as
    // well. Later rounds stop at the newest id. With a page from 10 to 30, a stored 40 is checked
    // in round 1 and left alone in round 2.
    auto where = key("folder.account") == account && key("folder") == folder;
    if (load_more)
        where = where && key("message.gmailId") <= oldest;
    else if (!full_fetch && round == 1)
        where = where && key("message.gmailId") >= oldest;
    else if (!full_fetch)
        where = where && key("message.gmailId") >= oldest && key("message.gmailId") <= newest;
    VKOMessageList stored;
    for (auto& row : tx.fetch<VKOThreadSort>(where))
        if (auto message = row->message()) stored.push_back(std::move(message));

    log_verbose("ROUND " + std::to_string(round) + " check_remove_messages " +
                account->mail().value_or("") + " " + name + " LOCAL " +
                std::to_string(stored.size()) + " REMOTE " +
                std::to_string(representatives.size()));

    std::unordered_set<std::string> remote;
    for (const auto& m : representatives)
        if (auto id = gmail_id(m)) remote.insert(*id);
    auto to_remove = messages_not_in(stored, remote);
    // A thread whose look-up failed was listed all the same: nothing says it
    // left the folder. A local draft Gmail has not seen in its last form is
    // not Gmail's to take out.
    std::erase_if(to_remove, [&](const auto& m) {
        auto thread = m->gmailThreadId();
        return (thread && unknown_thread_ids.count(*thread)) || held_by_pending_action(*m) ||
               VKOMessageUtility::is_draft_only_here(*m);
    });
    // For All Mail the messages are only reported; the store is not changed here.
    if (all_mail) return to_remove;
    for (const auto& m : to_remove) {
        // Only the folder is taken off, as a message missing from one folder's page can still
        // exist on Gmail under other labels.
        log_verbose("to_remove " + VKOMessageUtility::log_description(*m));
        VKOMessageUtility::remove_folder(*m, folder, tx);
    }
    return to_remove;
}

// Builds a table from thread id to the message ids its answer named, fetches the stored messages
// of all those threads with one query, and deletes those the table does not name, apart from the
// exceptions tested in the loop.
std::size_t VKOListSyncThreadUtility::remove_unlisted_messages(
    const std::shared_ptr<VKOAccount>& account, const std::vector<nlohmann::json>& threads,
    const std::vector<std::string>& gone_thread_ids, platform::entity::transaction& tx) {
    struct listing {
        std::unordered_set<std::string> messages;
        std::optional<std::uint64_t> history;
        bool gone = false;
    };
    std::unordered_map<std::string, listing> listed;
    for (const auto& thread : threads) {
        auto id = gmail_id(thread);
        const auto* messages = gmail_json::member(thread, "messages");
        // Without its message list an answer says nothing about what left.
        if (!id || !messages || !messages->is_array()) continue;
        // If a thread was answered twice, its message ids add up and the later history id stands.
        auto& entry = listed[*id];
        entry.history = gmail_json::unsigned_number(thread, "historyId");
        for (const auto& m : thread_messages(thread))
            if (auto message = gmail_id(m)) entry.messages.insert(*message);
    }
    // Replaces an entry the thread may already have. The empty message set makes each of its
    // stored messages count as unlisted.
    for (const auto& id : gone_thread_ids) listed[id] = listing{{}, std::nullopt, true};
    if (listed.empty()) return 0;

    platform::entity::constant_list ids;
    for (const auto& [id, entry] : listed) ids.emplace_back(id);
    VKOMessageList unlisted;
    for (auto& m :
         tx.fetch<VKOMessage>(key("account") == account &&
                              key("gmailThreadId").in(std::move(ids)) && key("local_draft") == 0)) {
        auto id = m->gmailMessageId();
        auto found = listed.find(m->gmailThreadId().value_or(""));
        if (!id || found == listed.end() || found->second.messages.count(*id)) continue;
        const auto& entry = found->second;
        // Stored from an answer made after this one (or from none, as a
        // message of our own before Gmail numbered it): this answer cannot
        // know it yet.
        auto stored_history = m->historyId().value_or(0);
        // With a thread history of 500, a message stored at 520 is kept and one stored at 480 can
        // go. A gone thread skips this test, so a high history id does not save its messages.
        if (!entry.gone &&
            (stored_history == 0 || (entry.history && stored_history > *entry.history)))
            continue;
        if (held_by_pending_action(*m)) continue;
        unlisted.push_back(std::move(m));
    }
    // Deletes only after the fetch loop has ended, so the pending-action tests see the store as it
    // was before the first deletion.
    for (const auto& m : unlisted) {
        log_verbose("remove_unlisted " + VKOMessageUtility::log_description(*m));
        VKOMessageUtility::delete_message(m, tx);
    }
    return unlisted.size();
}

// Splits the listed messages by whether the store has a row for their id and applies labels to the
// stored ones. The new ones are only returned; creating them is left to the caller.
std::pair<VKOGmailMessageList, std::vector<VKOMessagePair>>
VKOListSyncThreadUtility::check_add_update_messages(std::uint64_t round,
                                                    const std::shared_ptr<VKOAccount>& account,
                                                    const VKOFolder& folder,
                                                    const VKOGmailMessageList& messages,
                                                    platform::entity::transaction& tx) {
    platform::entity::constant_list ids;
    for (const auto& m : messages)
        if (auto id = gmail_id(m)) ids.emplace_back(*id);
    // Sorting a copy gives both returned lists their order and leaves the caller's list as it was.
    auto listed = messages;
    sort_by_internal_date(listed, true, 0);

    std::unordered_map<std::string, std::shared_ptr<VKOMessage>> stored;
    std::size_t fetched = 0;
    if (!ids.empty()) {
        for (auto& row : tx.fetch<VKOMessage>(key("account") == account &&
                                              key("gmailMessageId").in(std::move(ids)) &&
                                              key("local_draft") == 0)) {
            // Counts rows, not ids: if two rows share a Gmail id, both are counted while the map
            // keeps the later one.
            ++fetched;
            if (auto id = row->gmailMessageId()) stored[*id] = row;
        }
    }
    log_verbose("ROUND " + std::to_string(round) + " check_add_update_messages " +
                folder.name().value_or("") + " LOCAL " + std::to_string(fetched) + " REMOTE " +
                std::to_string(messages.size()));

    VKOGmailMessageList to_add;
    std::vector<VKOMessagePair> to_update;
    std::unordered_set<std::string> added;
    for (auto& m : listed) {
        auto id = gmail_id(m);
        if (!id) continue;
        // An id listed twice gives two pairs in to_update but one entry in to_add.
        if (auto found = stored.find(*id); found != stored.end())
            to_update.emplace_back(found->second, m);
        else if (added.insert(*id).second)
            to_add.push_back(m);
    }

    // Each changed thread is rebuilt once, after all its messages took their
    // labels.
    VKOThreadList changed;
    for (const auto& [row, gmail] : pairs_without_pending_actions(to_update)) {
        // A false result leaves the thread out of the rebuild below.
        if (!VKOMessageUtility::apply_label_ids(*row, gmail)) continue;
        auto thread = row->thread();
        if (thread && std::find(changed.begin(), changed.end(), thread) == changed.end())
            changed.push_back(thread);
    }
    for (const auto& thread : changed) VKOThreadUtility::refresh_thread(*thread, tx);
    return {std::move(to_add), std::move(to_update)};
}
