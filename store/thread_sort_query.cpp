/*
 * Builds the query behind the thread list. The selection becomes a set of equality terms, starting
 * from the plain case of one folder; the combined account, a search and the spam or trash folder
 * then replace or drop some of them, and a row must meet all that remain. The fetch adds the sort
 * by date, the batch size and the relations to load ahead.
 */
#include "store/thread_sort_query.h"

#include <map>

#include "store/account_folder_utility.h"
#include "store/model/model.h"

using platform::entity::constant;
using platform::entity::predicate;

predicate VKOThreadSortQueryUtility::thread_list_predicate(
    const VKOAccountSelection& selection, std::optional<std::int64_t> search_index) {
    auto account = selection.my_selected_account();
    auto folder = selection.my_selected_folder();
    // Nothing selected shows nothing, not every row of the store.
    if (!account || !folder) return predicate::never();

    // Keyed by path, so that a later step overwrites a term instead of adding a second one that
    // contradicts it.
    std::map<std::string, constant> terms{
        {"folder", constant(*folder)}, {"action_removed", 0}, {"thread.is_thread_trash", 0},
        {"thread.is_thread_spam", 0},  {"message.trash", 0},  {"message.spam", 0},
    };
    bool all_accounts = account->accountType() == raw_value(account_type::all);
    if (all_accounts) {
        terms.erase("folder");
        terms["folder.folderType"] = folder->folderType();
        terms["folder.account.accountState"] = raw_value(account_state::enabled);
    }
    // A search looks through all mail and therefore overwrites the folder terms set above; the
    // selected folder still decides below whether spam and trash are left out.
    if (search_index) {
        terms["thread.search_index"] = *search_index;
        if (all_accounts) {
            terms["folder.folderType"] = raw_value(folder_type::all_mail);
        } else {
            terms.erase("folder");
            if (auto all_mail =
                    VKOAccountFolderUtility::folder_of_type(*account, folder_type::all_mail))
                terms["folder"] = constant(*all_mail);
            else
                // Without an all-mail folder the account's rows of every folder
                // match, but never another account's.
                terms["folder.account"] = constant(*account);
        }
    }
    // Otherwise the spam folder would exclude the very threads it lists. The trash terms stay, so
    // trashed threads are still left out of it.
    if (folder->folderType() == raw_value(folder_type::spam)) {
        terms.erase("thread.is_thread_spam");
        terms.erase("message.spam");
    }
    if (folder->folderType() == raw_value(folder_type::trash)) {
        terms.erase("thread.is_thread_trash");
        terms.erase("message.trash");
    }
    std::vector<predicate> parts;
    for (auto& [path, value] : terms)
        parts.push_back(predicate::compare(path, platform::entity::comparison_op::eq, value));
    return predicate::all_of(std::move(parts));
}

VKOThreadListFetch VKOThreadSortQueryUtility::thread_list_clauses(
    const VKOAccountSelection& selection, std::optional<std::int64_t> search_index) {
    VKOThreadListFetch fetch;
    fetch.request.entity = VKOThreadSort::entity_name;
    fetch.request.where = thread_list_predicate(selection, search_index);
    fetch.request.sort = {{"date", false}};
    fetch.batch_size = 20;
    fetch.prefetch = {"thread",       "thread.messages", "message",
                      "message.from", "message.subject", "message.snippet"};
    return fetch;
}
