/*
 * Finds one folder of an account by walking its folders and stopping at the first match; both
 * look-ups share that walk and differ only in the test they pass.
 */
#include "store/account_folder_utility.h"

#include "Core/logging/log.h"
#include "store/model/model.h"

namespace {

template <class Match>
std::shared_ptr<VKOFolder> first_folder(const VKOAccount& account, Match match) {
    auto folders = account.folders();
    // Only an account with no folders at all is logged; a search that merely finds no match
    // returns null silently.
    if (folders.empty()) {
        log_warn("missing folders");
        return nullptr;
    }
    for (auto& f : folders)
        if (match(*f)) return f;
    return nullptr;
}

}  // namespace

std::shared_ptr<VKOFolder> VKOAccountFolderUtility::folder_of_type(const VKOAccount& account,
                                                                   folder_type type) {
    return first_folder(account,
                        [&](const VKOFolder& f) { return f.folderType() == raw_value(type); });
}

std::shared_ptr<VKOFolder> VKOAccountFolderUtility::folder_with_path(const VKOAccount& account,
                                                                     std::string_view path) {
    return first_folder(account, [&](const VKOFolder& f) {
        // A folder without a path never matches, not even an empty `path`.
        auto p = f.path();
        return p && *p == path;
    });
}
