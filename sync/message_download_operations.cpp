/*
 * Downloads Gmail messages and threads in bunches and stores them as message rows. A composite
 * operation takes its input from a field set beforehand or from the step before it, cuts it into
 * bunches and runs these one after another; their joined rows become its result. Within a bunch, a
 * fetch step gets one batch and a later step parses it inside a transaction. For new messages a
 * filter first splits the list into those the store has and those it lacks, so that stored ones
 * are not fetched again.
 */
#include "sync/message_download_operations.h"

#include <unordered_set>
#include <utility>

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/operations/chain.h"
#include "google/gmail_utility.h"
#include "platform/entity/predicate.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "sync/folder_unroll.h"

namespace {

using platform::entity::key;
using U = VKOListSyncThreadUtility;

// Rethrows the error to get at its type, so the pointer must not be null; store_gmail_messages
// passes it from inside a catch block. VKOError is tried first so that its localized text is used.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const VKOError& e) {
        return e.localized_description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Finds the account's row in this transaction. A missing shadow and a row that no longer exists
// both end as missing_account.
std::shared_ptr<VKOAccount> account_row(const std::shared_ptr<VKOAccountShadow>& shadow,
                                        platform::entity::transaction& tx) {
    auto account = shadow ? existing_in(tx, shadow->account) : nullptr;
    if (!account) throw VKOError(data_error::missing_account);
    return account;
}

// The rows of every finished step that has some, in order.
VKOMessageList concatenated_rows(const VKOOperationList& ops) {
    // A step that finished with another type of result, or with none, adds nothing and does not
    // fail the whole.
    VKOMessageList out;
    for (const auto& op : ops)
        if (auto rows = op->result_as<VKOMessageList>())
            out.insert(out.end(), rows->begin(), rows->end());
    return out;
}

// Runs the steps one after another; the composite ends with the rows of all
// of them, or with the first failure and no result.
void run_and_concatenate(VKOBaseOperation& composite, const VKOOperationList& steps) {
    // The composite must already be owned by a shared_ptr, or shared_from_this throws.
    auto self = std::static_pointer_cast<VKOBaseOperation>(composite.shared_from_this());
    self->add_children(steps);
    // The callback holds the composite weakly, so it does not keep it alive by itself; if the
    // composite is gone by then, the rows are dropped.
    add_chain(
        self->sub_queue(), steps,
        chain_continue_completion(self, [weak = std::weak_ptr(self)](const VKOOperationList& ops) {
            if (auto owner = weak.lock()) owner->finish(concatenated_rows(ops), nullptr);
        }));
}

}  // namespace

// The try block sits inside the loop, so one failing message is logged and passed over while the
// others are still stored. The result can be shorter than the input, and its positions need not
// match those of the messages.
VKOMessageList store_gmail_messages(const VKOGmailMessageList& messages,
                                    const std::shared_ptr<VKOAccount>& account,
                                    const VKOSearchInfo* search, const std::string& tag,
                                    platform::entity::transaction& tx) {
    VKOMessageList rows;
    for (const auto& message : messages) {
        try {
            if (auto row =
                    VKOMessageUtility::create_or_update_message(message, account, search, tx))
                rows.push_back(std::move(row));
        } catch (...) {
            log_error(tag + " create_message " + describe(std::current_exception()));
        }
    }
    return rows;
}

// --- The thread-list sync's download of new messages ---

void VKOListSyncThreadAddMessagesOperation::execute() {
    if (!folder_shadow) throw VKOError(data_error::missing_folder);
    // A list set beforehand wins over the previous step's result. No list at all is an error,
    // while an empty one is a success with no rows.
    if (!gmail_messages) gmail_messages = previous_result_as<VKOGmailMessageList>();
    if (!gmail_messages) throw VKOError(data_error::missing_messages);
    if (gmail_messages->empty()) {
        finish(VKOMessageList{}, nullptr);
        return;
    }
    VKOOperationList bunches;
    // The last bunch takes what is left: with a messages_bunch of 20, 45 messages would give
    // bunches of 20, 20 and 5.
    for (auto& piece : chunked(*gmail_messages, messages_bunch)) {
        auto bunch = std::make_shared<VKOListSyncThreadAddMessagesBunchOperation>();
        bunch->folder_shadow = folder_shadow;
        bunch->gmail_messages = std::move(piece);
        bunch->format = format;
        bunches.push_back(bunch);
    }
    run_and_concatenate(*this, bunches);
}

// Uses the listed messages for their ids alone. The full messages come from the get step, and the
// parse step, given no list, reads them from that step's result.
void VKOListSyncThreadAddMessagesBunchOperation::execute() {
    if (!folder_shadow) throw VKOError(data_error::missing_folder);
    if (!gmail_messages) gmail_messages = previous_result_as<VKOGmailMessageList>();
    if (!gmail_messages) throw VKOError(data_error::missing_messages);
    auto get = std::make_shared<VKOListSyncThreadGetMessagesGmailOperation>();
    get->account_shadow = folder_shadow->account_shadow;
    // Messages without an id fall out here. If none is left, get_batch throws no_query when the
    // query is built.
    get->messages_id = U::ids_of(*gmail_messages);
    get->format = format;
    auto parse = std::make_shared<VKOListSyncThreadParseMessagesOperation>();
    parse->account_shadow = folder_shadow->account_shadow;
    run_children({get, parse}, chain_mode::op_last);
}

platform::rest_query_ptr VKOListSyncThreadGetMessagesGmailOperation::build_query() {
    if (!messages_id) {
        if (auto listed = previous_result_as<VKOGmailMessageList>())
            messages_id = U::ids_of(*listed);
    }
    if (!messages_id) throw VKOError(data_error::missing_messages);
    return U::get_batch(platform::gmail_item::message, *messages_id, format);
}

// Looks for messages in a list set beforehand, then in a batch answer, then in a plain list. With
// none of these it stores nothing and returns no rows.
VKOMessageList VKOListSyncThreadParseMessagesOperation::data(platform::entity::transaction& tx) {
    // Comes before the messages are read, so a missing account fails the step even when there is
    // nothing to store.
    auto account = account_row(account_shadow, tx);
    VKOGmailMessageList messages;
    if (gmail_messages) {
        messages = *gmail_messages;
    } else if (auto previous = first_dependency()) {
        if (auto batch =
                U::messages_of_batch(previous->result(), "VKOListSyncThreadParseMessagesOperation"))
            messages = std::move(*batch);
        else if (auto listed = previous->result_as<VKOGmailMessageList>())
            messages = std::move(*listed);
    }
    // Keeps the order of the input, unlike parse_messages, which sorts by date first.
    return store_gmail_messages(messages, account, nullptr,
                                "VKOListSyncThreadParseMessagesOperation", tx);
}

// --- The new-message pipeline ---

std::shared_ptr<VKOFilterMessagesInfo> VKOFilterMessagesDataOperation::data(
    platform::entity::transaction& tx) {
    auto list = gmail_messages ? gmail_messages : previous_result_as<VKOGmailMessageList>();
    return filter_messages(list, account_shadow, tx);
}

// Drops repeated ids, asks the store once which of the rest it has, and splits the list by the
// answer. Both parts keep the order of the input.
std::shared_ptr<VKOFilterMessagesInfo> VKOFilterMessagesDataOperation::filter_messages(
    const std::optional<VKOGmailMessageList>& list,
    const std::shared_ptr<VKOAccountShadow>& account, platform::entity::transaction& tx) {
    auto info = std::make_shared<VKOFilterMessagesInfo>();
    // Logs from its destructor, so each return below, and a throw, reports the counts reached by
    // then. It refers to the object behind `info`, which is declared first and so is still there
    // when the destructor runs.
    struct log_counts {
        const VKOFilterMessagesInfo& info;
        ~log_counts() {
            log_verbose("filter_messages gmail_messages_present " +
                        std::to_string(info.gmail_messages_present.size()) +
                        " gmail_messages_to_download " +
                        std::to_string(info.gmail_messages_to_download.size()));
        }
    } logger{*info};
    if (!list) return info;

    // Messages without an id all count as one.
    VKOGmailMessageList kept;
    std::unordered_set<std::string> seen;
    // Of the ids a, none, a, none, b the list keeps a, none, b: insert refuses the second a, and
    // exchange yields true from the second message without an id on.
    bool kept_idless = false;
    for (const auto& m : *list) {
        auto id = U::gmail_id(m);
        if (id ? seen.insert(*id).second : !std::exchange(kept_idless, true)) kept.push_back(m);
    }
    if (kept.empty()) return info;

    // Looked up only once there is something to filter, so an empty list passes even without an
    // account.
    auto row = account_row(account, tx);
    platform::entity::constant_list ids;
    for (const auto& id : U::ids_of(kept)) ids.emplace_back(id);
    platform::entity::fetch_request request{VKOMessage::entity_name,
                                            key("account") == row &&
                                                key("gmailMessageId").in(std::move(ids)) &&
                                                key("local_draft") == 0};
    request.exclude_sub_entities = true;
    std::unordered_set<std::string> stored;
    for (auto& o : tx.fetch(request)) {
        auto id = std::static_pointer_cast<VKOMessage>(o)->gmailMessageId();
        // The query matched on this very field, so a row without it breaks what the split relies
        // on, and the step fails.
        if (!id) throw VKOError(data_error::missing_identifier);
        stored.insert(*id);
    }
    if (stored.empty()) {
        info->gmail_messages_to_download = std::move(kept);
        return info;
    }
    for (auto& m : kept) {
        auto id = U::gmail_id(m);
        if (!id) continue;
        (stored.count(*id) ? info->gmail_messages_present : info->gmail_messages_to_download)
            .push_back(std::move(m));
    }
    return info;
}

void VKOElaborateNewMessagesOperation::execute() {
    if (!account_shadow) throw VKOError(data_error::missing_account);
    bool downloaded = false;
    if (!gmail_messages) {
        // A message list from the step before is taken as complete messages, which need no fetch.
        // A users.messages.list answer names messages without their content, so `downloaded` stays
        // false for it, as it does for a list set beforehand.
        if (auto full = previous_result_as<VKOGmailMessageList>()) {
            gmail_messages = std::move(full);
            downloaded = true;
        } else if (auto previous = first_dependency()) {
            gmail_messages =
                U::listed_resources(previous->result(), "gmail.users.messages.list", "messages");
        }
    }
    if (gmail_messages && gmail_messages->empty()) {
        finish(VKOMessageList{}, nullptr);
        return;
    }
    auto filter = std::make_shared<VKOFilterMessagesDataOperation>();
    filter->gmail_messages = gmail_messages;
    filter->account_shadow = account_shadow;
    // Is given no messages of its own, so it takes the filter's result, where present and missing
    // messages are kept apart.
    auto download = std::make_shared<VKODownloadMessageOperation>();
    download->search_info = search_info;
    // Speaks for the messages the store lacks; the present ones are treated as downloaded in
    // either case.
    download->already_downloaded = downloaded;
    download->account_shadow = account_shadow;
    download->format = format;
    download->chunk_size = chunk_size;
    run_children({filter, download}, chain_mode::op_last);
}

// Takes its input from a set list, a previous list or a filter's result, in that order. Only the
// filter's result can fill `present`.
void VKODownloadMessageOperation::execute() {
    if (!account_shadow) throw VKOError(data_error::missing_account);
    VKOGmailMessageList to_download, present;
    if (gmail_messages) {
        to_download = *gmail_messages;
    } else if (auto listed = previous_result_as<VKOGmailMessageList>()) {
        to_download = std::move(*listed);
    } else if (auto info = previous_result_as<std::shared_ptr<VKOFilterMessagesInfo>>();
               info && *info) {
        to_download = (*info)->gmail_messages_to_download;
        present = (*info)->gmail_messages_present;
    }
    if (to_download.empty() && present.empty()) {
        finish({}, nullptr);
        return;
    }
    VKOOperationList bunches;
    // The flag holds for a whole bunch, so the two lists are cut separately and never share one.
    // With a chunk_size of 10, 23 messages to download and 4 present give bunches of 10, 10, 3 and
    // 4.
    auto add = [&](const VKOGmailMessageList& list, bool already) {
        for (auto& piece : chunked(list, chunk_size)) {
            auto bunch = std::make_shared<VKODownloadMessagesBunchOperation>();
            bunch->search_info = search_info;
            bunch->already_downloaded = already;
            bunch->gmail_messages = std::move(piece);
            bunch->account_shadow = account_shadow;
            bunch->format = format;
            bunches.push_back(bunch);
        }
    };
    add(to_download, already_downloaded);
    // Messages already stored are not fetched again but still go through the parse step, which
    // passes `search_info` on for them. Their rows come last in the result.
    add(present, true);
    run_and_concatenate(*this, bunches);
}

void VKODownloadMessagesBunchOperation::execute() {
    auto search = search_info && search_info->search_string
                      ? "Optional(\"" + *search_info->search_string + "\")"
                      : std::string("nil");
    log_verbose("> download message bunch " +
                std::to_string(gmail_messages ? gmail_messages->size() : 0) +
                " already_downloaded " + (already_downloaded ? "true" : "false") + " search_info " +
                search);
    VKOOperationList steps;
    if (!already_downloaded) {
        auto get = std::make_shared<VKODownloadMessagesBunchGmailConnOperation>();
        get->account_shadow = account_shadow;
        get->gmail_messages = gmail_messages;
        get->format = format;
        steps.push_back(get);
    }
    auto parse = std::make_shared<VKOParseMessagesOperation>();
    parse->search_info = search_info;
    parse->account_shadow = account_shadow;
    // Set only when no fetch comes first. The parse step prefers a set list to its predecessor's
    // result, so setting it after a fetch would store the listed entries and ignore the downloaded
    // ones.
    if (already_downloaded) parse->gmail_messages = gmail_messages;
    steps.push_back(parse);
    run_children(steps, chain_mode::op_last);
}

platform::rest_query_ptr VKODownloadMessagesBunchGmailConnOperation::build_query() {
    if (!gmail_messages) throw VKOError(data_error::missing_messages);
    return U::get_batch(platform::gmail_item::message, U::ids_of(*gmail_messages), format);
}

// Builds a plain get rather than a batch of one; a missing id fails before a query is made.
platform::rest_query_ptr VKODownloadSingleMessageGmailConnOperation::build_query() {
    if (!gmail_message_id) throw VKOError(data_error::missing_messageid);
    return std::make_shared<platform::gmail_messages_get_query>(*gmail_message_id, format);
}

// A filter's result is the one input that can fill both lists; the others go into `second`. Input
// of no known kind leaves both empty and gives no rows.
VKOMessageList VKOParseMessagesOperation::data(platform::entity::transaction& tx) {
    VKOGmailMessageList first, second;
    if (gmail_messages) {
        second = *gmail_messages;
    } else if (auto previous = first_dependency()) {
        if (auto listed = previous->result_as<VKOGmailMessageList>()) {
            second = std::move(*listed);
        } else if (auto info = previous->result_as<std::shared_ptr<VKOFilterMessagesInfo>>();
                   info && *info) {
            first = (*info)->gmail_messages_present;
            second = (*info)->gmail_messages_to_download;
        } else if (auto batch =
                       U::messages_of_batch(previous->result(), "VKOParseMessagesOperation")) {
            second = std::move(*batch);
        }
    }
    // Each list is sorted by itself, so the joined rows run by date within each part but not
    // overall.
    auto rows = parse_messages(first, account_shadow, tx);
    auto more = parse_messages(second, account_shadow, tx);
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

VKOMessageList VKOParseMessagesOperation::parse_messages(
    const VKOGmailMessageList& messages, const std::shared_ptr<VKOAccountShadow>& account,
    platform::entity::transaction& tx) {
    // Tested before the empty list, so a missing shadow fails even with nothing to parse, while
    // the account's row is looked up only when there is something to store.
    if (!account) throw VKOError(data_error::missing_account);
    if (messages.empty()) return {};
    auto sorted = messages;
    // Oldest first, so messages are stored in the order of their dates; undated ones count as 0
    // and lead.
    U::sort_by_internal_date(sorted, false, 0);
    return store_gmail_messages(sorted, account_row(account, tx),
                                search_info ? &*search_info : nullptr, "VKOParseMessagesOperation",
                                tx);
}

// --- The thread download ---

void VKODownloadThreadsOperation::execute() {
    if (!account_shadow) throw VKOError(data_error::missing_account);
    if (!gmail_threads) {
        if (auto listed = previous_result_as<VKOGmailThreadList>()) {
            gmail_threads = std::move(listed->threads);
        } else if (auto previous = first_dependency()) {
            gmail_threads = U::listed_threads(previous->result());
        }
    }
    // Having no threads, whether none were listed or the input was of another kind, is a success
    // with no rows.
    if (!gmail_threads || gmail_threads->empty()) {
        finish(VKOMessageList{}, nullptr);
        return;
    }
    VKOOperationList bunches;
    for (auto& piece : chunked(*gmail_threads, chunk_size)) {
        auto bunch = std::make_shared<VKODownloadThreadsBunchOperation>();
        bunch->search_info = search_info;
        bunch->gmail_threads = std::move(piece);
        bunch->account_shadow = account_shadow;
        bunches.push_back(bunch);
    }
    run_and_concatenate(*this, bunches);
}

// Fetches whole threads and passes the batch down the chain. Prune has to see it before gather
// flattens the threads into one message list, since it needs to know which thread each message
// belongs to. Filter then splits that list and parse stores both parts, so no message is fetched a
// second time.
void VKODownloadThreadsBunchOperation::execute() {
    if (!account_shadow) throw VKOError(data_error::missing_account);
    if (!gmail_threads) throw VKOError(data_error::missing_thread);
    auto get = std::make_shared<VKOGetThreadsGmailOperation>();
    get->account_shadow = account_shadow;
    get->thread_ids = U::ids_of(*gmail_threads);
    auto prune = std::make_shared<VKORemoveUnlistedMessagesDataOperation>();
    prune->account_shadow = account_shadow;
    auto gather = std::make_shared<VKOGatherThreadsBunchOperation>();
    auto filter = std::make_shared<VKOFilterMessagesDataOperation>();
    filter->account_shadow = account_shadow;
    filter->search_info = search_info;
    auto parse = std::make_shared<VKOParseMessagesOperation>();
    parse->account_shadow = account_shadow;
    parse->search_info = search_info;
    run_children({get, prune, gather, filter, parse}, chain_mode::op_last);
}

// A bunch in which no thread has an id fails here, through get_batch.
platform::rest_query_ptr VKOGetThreadsGmailOperation::build_query() {
    if (!thread_ids) throw VKOError(data_error::missing_thread);
    return U::get_batch(platform::gmail_item::thread, *thread_ids, format);
}

platform::rest_object_ptr VKORemoveUnlistedMessagesDataOperation::data(
    platform::entity::transaction& tx) {
    // A previous result of another type becomes a null batch. It is passed on as null, and the
    // gather step then fails with missing_batch_result.
    auto batch = previous_result_as<platform::rest_object_ptr>().value_or(nullptr);
    auto account = account_shadow ? existing_in(tx, account_shadow->account) : nullptr;
    if (!account) throw VKOError(data_error::missing_account);
    // The gathering step after it logs the batch's failed parts.
    if (auto result = U::batch_result(std::any(batch)))
        U::remove_unlisted_messages(account, U::threads_from_batch_results({result}), {}, tx);
    // Handed on unchanged, so the gather step reads it as if it followed the fetch directly.
    // Threads whose fetch failed are not among the successes, and none is given as gone, so their
    // stored messages are not pruned.
    return batch;
}

void VKOGatherThreadsBunchOperation::execute() {
    auto previous = first_dependency();
    auto threads = previous
                       ? U::threads_of_batch(previous->result(), "VKOGatherThreadsBunchOperation")
                       : std::nullopt;
    // A missing batch is a failure, but a batch that brought no threads goes on with an empty
    // list.
    if (!threads) throw VKOError(gmail_error::missing_batch_result);
    finish(U::messages_of_threads(*threads), nullptr);
}

// Looks the thread up again in this transaction and deletes the messages visible_messages returns
// for it. Errors leave as exceptions, so a returned value is true.
bool VKODeleteThreadDataOperation::data(platform::entity::transaction& tx) {
    auto row = existing_in(tx, thread);
    if (!row) throw VKOError(data_error::missing_thread);
    for (auto& message : VKOThreadUtility::visible_messages(*row))
        VKOMessageUtility::delete_message(message, tx);
    return true;
}
