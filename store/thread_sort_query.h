// What the thread list is made from: the predicate that picks the index rows
// of the current selection (one folder of one account, one kind of folder
// over every enabled account, or the current search's results), the order and
// the fetch settings. Neither operation fetches, writes or throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/entity/predicate.h"
#include "store/query/fetch_clauses.h"

class VKOAccount;
class VKOFolder;

// The selection the thread list shows; the account manager holds it. Read on
// the main thread, where the selection changes.
class VKOAccountSelection {
  public:
    virtual ~VKOAccountSelection() = default;
    virtual std::shared_ptr<VKOAccount> my_selected_account() const = 0;
    virtual std::shared_ptr<VKOFolder> my_selected_folder() const = 0;
};

// A fetch of index rows for a live list.
struct VKOThreadListFetch : VKOFetchClauses {
    // Relationships brought in with the rows, so drawing a cell needs no
    // further fetch.
    std::vector<std::string> prefetch;
    bool returns_objects_as_faults = false;
};

class VKOThreadSortQueryUtility {
  public:
    // `search_index` is the number of the search the list shows, none outside
    // a search. With no selected account or folder the predicate matches no row.
    static platform::entity::predicate thread_list_predicate(
        const VKOAccountSelection& selection, std::optional<std::int64_t> search_index);
    // The predicate, newest first by `date`, 20 rows a batch.
    static VKOThreadListFetch thread_list_clauses(const VKOAccountSelection& selection,
                                                  std::optional<std::int64_t> search_index);
};
