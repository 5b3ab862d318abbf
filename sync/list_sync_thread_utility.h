// The static pieces of a folder's thread-list sync: reading threads and
// messages out of Gmail batch results, ordering and filtering listed
// messages, and the two checks that compare one listed page with the store.
//
// Gmail resources travel as JSON values as Gmail sent them: every field may
// be missing or of the wrong type, and the readers here treat such a field as
// absent. The checks run inside the caller's write transaction and throw only
// what the store's fetches throw.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "google/gmail_utility.h"
#include "platform/google/gmail_queries.h"
#include "store/thread_utility.h"

namespace platform::entity {
class transaction;
}

class VKOAccount;
class VKOFolder;
class VKOMessage;

// Gmail Message resources, as listed or fetched.
using VKOGmailMessageList = std::vector<nlohmann::json>;
// Gmail Thread resources: a type of its own, so that a step can tell a list
// of threads from a list of messages in its input.
struct VKOGmailThreadList {
    std::vector<nlohmann::json> threads;
};

using VKOMessagePair = std::pair<std::shared_ptr<VKOMessage>, nlohmann::json>;

// What comparing one listed page with the store found.
class VKOListSyncThreadResultInfo {
  public:
    // Listed messages the store lacks; newest first, no id twice.
    VKOGmailMessageList to_add;
    // Every listed message found in the store with its stored row, newest
    // first, also those a pending action holds.
    std::vector<VKOMessagePair> to_update;
    // Stored representatives that left the folder's listed window.
    VKOMessageList to_remove;
    // Threads to look up again; no repeats, first-seen order.
    std::vector<std::string> to_check_thread_ids;
};

// How a page's compare reaches the pass's roller.
class VKOListSyncThreadRollerOperationProtocol {
  public:
    virtual ~VKOListSyncThreadRollerOperationProtocol() = default;
    virtual void set_last_seen_date(std::chrono::system_clock::time_point date) = 0;
};

// The Gmail history id at which each listed thread was last found exactly as
// the store holds it, kept for the process's life. A listed thread whose
// history id is still that one has not changed on Gmail since, so a page
// need not look it up again: a quiet folder costs its list requests only.
class VKOThreadHistoryCache {
  public:
    static std::optional<std::uint64_t> get(const std::string& account, const std::string& thread);
    static void put(const std::string& account, const std::string& thread, std::uint64_t history);
    static void erase(const std::string& account, const std::string& thread);

    VKOThreadHistoryCache() = delete;
};

// Consecutive sub-lists of `size` (at least 1), in order; the last holds the
// remainder. An empty list gives none.
template <class T>
std::vector<std::vector<T>> chunked(const std::vector<T>& list, std::size_t size) {
    std::vector<std::vector<T>> out;
    if (size == 0) size = 1;
    for (std::size_t at = 0; at < list.size(); at += size)
        out.emplace_back(
            list.begin() + static_cast<std::ptrdiff_t>(at),
            list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), at + size)));
    return out;
}

// The texts not yet in `seen`, each at its first occurrence; every kept text
// is entered in `seen`.
std::vector<std::string> unique(const std::vector<std::string>& texts,
                                std::unordered_set<std::string>& seen);

class VKOListSyncThreadUtility {
  public:
    // The resource's `id`; none when absent or not text.
    static std::optional<std::string> gmail_id(const nlohmann::json& resource);
    // A message's `internalDate` in milliseconds; none when absent or unreadable.
    static std::optional<std::uint64_t> internal_date(const nlohmann::json& message);
    // A thread's `messages`, empty when it has none.
    static VKOGmailMessageList thread_messages(const nlohmann::json& thread);
    // The messages of every thread, thread after thread.
    static VKOGmailMessageList messages_of_threads(const std::vector<nlohmann::json>& threads);

    // The successes of each batch result whose successes are all threads
    // (messages), batch after batch, in the order of its successes.
    static std::vector<nlohmann::json> threads_from_batch_results(
        const VKOGmailUtility::batch_results& results);
    static VKOGmailMessageList messages_from_batch_results(
        const VKOGmailUtility::batch_results& results);

    // The batch result a step's input holds, or none.
    static std::shared_ptr<const platform::batch_result> batch_result(const std::any& result);
    // The threads (messages) the batch a step's input holds answered, after
    // logging each failed part and, when any failed, "<tag> batch error".
    // None when the input holds no batch result.
    static std::optional<std::vector<nlohmann::json>> threads_of_batch(const std::any& result,
                                                                       const std::string& tag);
    static std::optional<VKOGmailMessageList> messages_of_batch(const std::any& result,
                                                                const std::string& tag);
    // The resources a list answer of `kind` ("gmail.users.threads.list")
    // holds in `member`: empty when it holds none, none for another result.
    static std::optional<std::vector<nlohmann::json>> listed_resources(const std::any& result,
                                                                       const std::string& kind,
                                                                       const std::string& member);
    static std::optional<std::vector<nlohmann::json>> listed_threads(const std::any& result) {
        return listed_resources(result, "gmail.users.threads.list", "threads");
    }
    // One batch of users.threads.get (or users.messages.get) for the ids, in
    // order, in `format`. Throws gmail_error.no_query without an id.
    static platform::rest_query_ptr get_batch(platform::gmail_item item,
                                              const std::vector<std::string>& ids,
                                              const std::string& format);
    // The ids of the resources that have one, in order.
    static std::vector<std::string> ids_of(const std::vector<nlohmann::json>& resources);

    // Stable sort by internalDate, a message without one taking `fallback`.
    static void sort_by_internal_date(VKOGmailMessageList& messages, bool descending,
                                      std::uint64_t fallback);
    // The messages that have a gmailMessageId not among `ids`, in order.
    static VKOMessageList messages_not_in(const VKOMessageList& messages,
                                          const std::unordered_set<std::string>& ids);
    // The pairs whose stored message no retryable action holds, in order.
    static std::vector<VKOMessagePair> pairs_without_pending_actions(
        const std::vector<VKOMessagePair>& pairs);
    // Whether a retryable action on the message or its thread holds it.
    static bool held_by_pending_action(const VKOMessage& message);

    // The removal check of one listed page: stored representatives of the
    // folder's index whose message lies in the page's window of Gmail ids but
    // stands for no listed thread lose the folder (not in All Mail). Threads
    // named in `unknown_thread_ids` (their look-up failed) and messages a
    // pending action holds are left alone. Tells the roller the date of the
    // page's oldest representative. Returns the messages found gone.
    static VKOMessageList check_remove_messages(
        std::uint64_t round, bool load_more, bool full_fetch,
        const std::shared_ptr<VKOAccount>& account, const std::shared_ptr<VKOFolder>& folder,
        const std::vector<nlohmann::json>& threads,
        const std::shared_ptr<VKOListSyncThreadRollerOperationProtocol>& roller,
        const std::unordered_set<std::string>& unknown_thread_ids,
        platform::entity::transaction& tx);

    // Gmail lists every message of a thread it answers for: the stored
    // messages of the `threads` that the answer no longer names are gone from
    // Gmail and are deleted, as are all stored messages of the threads in
    // `gone_thread_ids` (answered as not found). A message stored from an
    // answer newer than the thread's (a higher history id) or without a
    // history id, a composer draft and a message a pending action holds are
    // kept. Returns how many went.
    static std::size_t remove_unlisted_messages(const std::shared_ptr<VKOAccount>& account,
                                                const std::vector<nlohmann::json>& threads,
                                                const std::vector<std::string>& gone_thread_ids,
                                                platform::entity::transaction& tx);

    // The add/update check: listed messages found in the store take Gmail's
    // labels unless a pending action holds them, and their threads are
    // rebuilt; returns (to_add, to_update).
    static std::pair<VKOGmailMessageList, std::vector<VKOMessagePair>> check_add_update_messages(
        std::uint64_t round, const std::shared_ptr<VKOAccount>& account, const VKOFolder& folder,
        const VKOGmailMessageList& messages, platform::entity::transaction& tx);

    VKOListSyncThreadUtility() = delete;
};
