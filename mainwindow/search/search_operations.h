// The work of a search, on the action manager's search queues (no GTK).
//
// VKOSearchOperation: needs a search with a folder (else missing_search_info /
// missing_folder). Saves the text, then refreshes the folder's account with
// the search attached, so the listing stores the found threads with the
// search's number; a failed save cancels the refresh. Cancelled by the next
// search; what it stored until then keeps its mark until the next clean.
//
// VKOCleanSearchDataOperation: needs a search number (else
// missing_search_index). One write transaction: suggestion rows of every
// type but 2 go, threads that only a search brought in go (with their
// messages) unless the user has since given them a draft or an action, and
// the marks of the rest are reset. Result: the rows deleted or changed.
// Running it twice is harmless.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Core/operations/data_operation.h"
#include "google/search_info.h"

class VKOSavedSearch;
class VKOMultipleRefreshInfo;

class VKOSearchOperation : public VKOBaseOperation {
  public:
    using refresh_factory =
        std::function<std::shared_ptr<VKOBaseOperation>(std::shared_ptr<VKOMultipleRefreshInfo>)>;

    std::shared_ptr<const VKOSearchInfo> search_info;
    // The refresh child; the folder refresh of the synchronisation unless set.
    refresh_factory make_refresh;

    void execute() override;
};

class VKOCreateSavedSearchDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::shared_ptr<const VKOSearchInfo> search_info;
    std::monostate data(platform::entity::transaction& tx) override;
};

class VKOCleanSearchDataOperation : public VKODataOperation<std::int64_t> {
  public:
    bool wipe_all = false;
    std::optional<std::int64_t> search_index;
    std::int64_t data(platform::entity::transaction& tx) override;
};

class VKOSavedSearchUtility {
  public:
    static constexpr std::size_t kept_searches = 10;
    // The row of the lower-cased text, made now when there is none.
    static std::shared_ptr<VKOSavedSearch> save_search(const std::string& text,
                                                       platform::entity::transaction& tx);
    // Keeps the newest ten.
    static void trim_saved_searches(platform::entity::transaction& tx);

    VKOSavedSearchUtility() = delete;
};

class VKOSearchQueryUtility {
  public:
    // Each returns the rows it deleted or changed and throws the store's error.
    static std::int64_t delete_suggestions(platform::entity::transaction& tx);
    static std::int64_t delete_search_threads(std::int64_t search_index, bool wipe_all,
                                              platform::entity::transaction& tx);
    static std::int64_t reset_search_marks(std::int64_t search_index, bool wipe_all,
                                           platform::entity::transaction& tx);

    VKOSearchQueryUtility() = delete;
};
