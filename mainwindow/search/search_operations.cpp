/*
 * Runs a search as two chained children, one that records the text among the saved searches and
 * one that refreshes the folder with the search attached, and cleans up what searches left in the
 * store. The clean goes by two marks on a thread: search_index, the number of a search, and
 * search_online, which must be above zero for the thread to be deleted. Threads that user_kept
 * accepts survive, and their marks go back to zero. The utilities work inside the transaction they
 * are handed and open none of their own.
 */
#include "mainwindow/search/search_operations.h"

#include <algorithm>
#include <chrono>

#include "Core/utilities/address_text.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "sync/multi_refresh_operation.h"
#include "sync/refresh_info.h"

using platform::entity::key;

namespace {

// A thread the user has worked on since the search brought it in, or one in
// the inbox, which Kova keeps whole: its row there stays.
bool user_kept(const VKOThread& thread) {
    if (thread.has_local_draft() != 0 || !thread.actions().empty()) return true;
    const auto inbox = raw_value(folder_type::inbox);
    return std::ranges::any_of(thread.folders(),
                               [inbox](const auto& f) { return f->folderType() == inbox; });
}

}  // namespace

void VKOSearchOperation::execute() {
    // Both checks come before any child is made, so a search without a folder does not leave its
    // text among the saved ones.
    if (!search_info) throw VKOError(data_error::missing_search_info);
    if (!search_info->folder) throw VKOError(data_error::missing_folder);
    auto save = std::make_shared<VKOCreateSavedSearchDataOperation>();
    save->search_info = search_info;
    auto info = std::make_shared<VKOMultipleRefreshInfo>(search_info->folder, std::nullopt, nullptr,
                                                         *search_info, false, false);
    std::shared_ptr<VKOBaseOperation> refresh;
    if (make_refresh) {
        refresh = make_refresh(std::move(info));
    } else {
        auto op = std::make_shared<VKOMultiRefreshFolderOperation>();
        op->multiple_refresh_info = std::move(info);
        refresh = op;
    }
    run_children({save, refresh}, chain_mode::op_last);
}

std::monostate VKOCreateSavedSearchDataOperation::data(platform::entity::transaction& tx) {
    if (!search_info) throw VKOError(data_error::missing_search_info);
    const auto& text = search_info->search_string;
    // An empty text is no error: nothing is saved and the operation ends normally.
    if (!text || text->empty()) return {};
    VKOSavedSearchUtility::save_search(*text, tx);
    VKOSavedSearchUtility::trim_saved_searches(tx);
    return {};
}

std::int64_t VKOCleanSearchDataOperation::data(platform::entity::transaction& tx) {
    // Needed even for a wipe, which does not use the number.
    if (!search_index) throw VKOError(data_error::missing_search_index);
    return VKOSearchQueryUtility::delete_suggestions(tx) +
           VKOSearchQueryUtility::delete_search_threads(*search_index, wipe_all, tx) +
           VKOSearchQueryUtility::reset_search_marks(*search_index, wipe_all, tx);
}

std::shared_ptr<VKOSavedSearch> VKOSavedSearchUtility::save_search(
    const std::string& text, platform::entity::transaction& tx) {
    const std::string lowered = root_lower(text);
    // The lower-cased text is the key, so "Invoice" and "INVOICE" share one row. A row found is
    // returned as it is, with its old date.
    if (auto row = tx.fetch_one<VKOSavedSearch>(key("search") == lowered)) return row;
    auto row = tx.insert<VKOSavedSearch>();
    row->set_search(lowered);
    row->set_date(std::chrono::system_clock::now());
    return row;
}

void VKOSavedSearchUtility::trim_saved_searches(platform::entity::transaction& tx) {
    // Newest first, so the rows to drop start at position 10: of 12 rows those at 10 and 11 go,
    // and with ten or fewer the loop does nothing.
    auto rows = tx.fetch<VKOSavedSearch>({}, {{"date", false}});
    for (std::size_t k = kept_searches; k < rows.size(); ++k) tx.remove(rows[k]);
}

std::int64_t VKOSearchQueryUtility::delete_suggestions(platform::entity::transaction& tx) {
    auto rows = tx.fetch<VKOSearchSuggestion>(key("suggestion_type") != std::int16_t(2));
    for (const auto& row : rows) tx.remove(row);
    return std::int64_t(rows.size());
}

std::int64_t VKOSearchQueryUtility::delete_search_threads(std::int64_t search_index, bool wipe_all,
                                                          platform::entity::transaction& tx) {
    // A wipe takes every thread with search_online above zero; otherwise the number must match
    // too, which spares the finds of a newer search.
    auto where = wipe_all ? key("search_online") > 0
                          : key("search_index") == search_index && key("search_online") > 0;
    std::int64_t deleted = 0;
    for (const auto& thread : tx.fetch<VKOThread>(where)) {
        // Skipped threads are not counted here; clearing their marks is the work of
        // reset_search_marks.
        if (user_kept(*thread)) continue;
        // Messages go one by one so that their addresses, files and index
        // rows go with them; the last one takes the thread along.
        for (const auto& message : thread->messages())
            VKOMessageUtility::delete_message(message, tx);
        // A thread that had no messages was not taken along by a last one, so it is removed here.
        if (!thread->is_deleted()) tx.remove(thread);
        ++deleted;
    }
    return deleted;
}

std::int64_t VKOSearchQueryUtility::reset_search_marks(std::int64_t search_index, bool wipe_all,
                                                       platform::entity::transaction& tx) {
    // Wider than the deletion: a wipe takes threads with either mark set, a numbered clean those
    // with the number whatever their search_online. Zero in both fields means unmarked, so a
    // repeated wipe finds nothing to change.
    auto where = wipe_all ? key("search_index") != 0 || key("search_online") != 0
                          : key("search_index") == search_index;
    auto rows = tx.fetch<VKOThread>(where);
    for (const auto& thread : rows) {
        thread->set_search_index(0);
        thread->set_search_online(0);
    }
    return std::int64_t(rows.size());
}
