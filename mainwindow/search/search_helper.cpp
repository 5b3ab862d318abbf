/*
 * Turns each changed text into a numbered search and asks for the marks of the one before to be
 * cleaned. A period opens with start_searching, which sets an empty first search;
 * update_search_info then replaces it, tells the listeners and starts the operation, and
 * end_searching drops it. They share current_search_info: without it an update logs a warning and
 * does nothing else. Searches and cleans are handed to the action manager, and their errors come
 * back through callbacks.
 */
#include "mainwindow/search/search_helper.h"

#include "Core/logging/log.h"
#include "Core/utilities/address_text.h"
#include "actions/action_manager.h"
#include "google/account_manager.h"
#include "google/search_query.h"
#include "mainwindow/search/search_operations.h"

VKOMacSearchHelper::VKOMacSearchHelper(std::shared_ptr<VKOActionManager> actions,
                                       std::shared_ptr<VKOAccountManager> accounts)
    : actions_(actions ? std::move(actions) : VKOActionManager::shared()),
      accounts_(accounts ? std::move(accounts) : VKOAccountManager::shared()) {}

std::shared_ptr<VKOSearchInfo> VKOMacSearchHelper::make_search_info(
    const std::optional<std::string>& text) {
    auto info = std::make_shared<VKOSearchInfo>();
    info->search_string = VKOSearchUtility::normalize_text(text.value_or(std::string()));
    info->suggestion_search_string.reset();
    info->search_index = 1;
    info->list_thread = true;
    info->suggestion = false;
    info->max_result = VKOSearchInfo::normal_page_size;
    info->folder = search_folder ? search_folder : accounts_->my_selected_folder();
    return info;
}

void VKOMacSearchHelper::update_search_info(const std::string& text, bool suggestion) {
    auto current = current_search_info;
    if (!current) {
        log_warn("missing current_search_info");
        return;
    }
    const std::string t = trim_blanks(text);
    log_verbose("update_search_info " + t);
    // Text and mode must both match for the call to be dropped: the same text asked for as a
    // suggestion is a new search.
    if (current->search_string == t && current->suggestion == suggestion) return;
    // Asked for with the old number, before the next search exists, so that the clean is aimed at
    // the replaced search and not at the one about to start.
    clean_search(current->search_index, false);
    auto next = make_search_info(t);
    // make_search_info numbers every search 1, so the count is carried on here: after the empty
    // first search the first typed text gets 2, the next one 3.
    next->search_index = current->search_index + 1;
    if (suggestion) {
        next->suggestion = true;
        next->suggestion_search_string = "subject:" + t;
        next->max_result = VKOSearchInfo::suggestion_page_size;
    }
    // Set before the listeners are told, so that one reading current_search_info in its callback
    // finds the search it was handed.
    current_search_info = next;
    log_verbose("search_index  " + std::to_string(next->search_index));
    log_verbose("search_string " + next->search_string.value_or("nil"));
    tell(next);
    if (t.empty()) return;
    auto op = make_search_operation ? make_search_operation(next) : nullptr;
    if (!op) {
        auto search = std::make_shared<VKOSearchOperation>();
        search->search_info = next;
        op = search;
    }
    actions_->start_search(op, [](const std::optional<VKOError>& error) {
        if (error) log_error("search error " + error->localized_description());
    });
}

void VKOMacSearchHelper::clean_search(std::int64_t search_index, bool wipe_all) {
    const std::string flag = wipe_all ? "true" : "false";
    log_verbose("start clean_search " + std::to_string(search_index) + " wipe_all " + flag);
    auto clean = std::make_shared<VKOCleanSearchDataOperation>();
    clean->search_index = search_index;
    clean->wipe_all = wipe_all;
    actions_->start_search_clean(clean, [search_index, flag](std::optional<std::int64_t> removed,
                                                             const std::optional<VKOError>& error) {
        if (error) {
            log_error("clean_search error " + error->localized_description());
            return;
        }
        log_verbose("end clean_search deleted " + std::to_string(removed.value_or(0)) +
                    " search_index " + std::to_string(search_index) + " " + flag);
    });
}

void VKOMacSearchHelper::start_searching() {
    // A wipe ignores the number, but the clean operation throws without one, so -1 fills the
    // place.
    clean_search(-1, true);
    current_search_info = make_search_info(std::nullopt);
    tell(current_search_info);
}

void VKOMacSearchHelper::end_searching() {
    clean_search(-1, true);
    current_search_info.reset();
    tell(nullptr);
}

void VKOMacSearchHelper::tell(const std::shared_ptr<const VKOSearchInfo>& info) {
    search_multi_delegate.invoke(
        [&](VKOSearchHelperEventProtocol& listener) { listener.search_info_changed(info); });
}
