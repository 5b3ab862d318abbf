// VKOMacSearchHelper: the search controller behind the toolbar's field. It
// holds the current search, makes the next one when the text changes (one
// number higher within a searching period), tells its listener, runs it on
// the action manager's search queue and queues the clean of the marks that
// earlier searches left. Main thread only; nothing here waits for the store.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "google/search_info.h"
#include "platform/foundation/multicast.h"

class VKOAccountManager;
class VKOActionManager;
class VKOBaseOperation;
class VKOFolder;

class VKOSearchHelperEventProtocol {
  public:
    virtual ~VKOSearchHelperEventProtocol() = default;
    // The new current search; none when searching ended.
    virtual void search_info_changed(const std::shared_ptr<const VKOSearchInfo>& info) = 0;
};

class VKOMacSearchHelper {
  public:
    using search_factory =
        std::function<std::shared_ptr<VKOBaseOperation>(std::shared_ptr<const VKOSearchInfo>)>;

    // Unset neighbours are the process's shared ones.
    explicit VKOMacSearchHelper(std::shared_ptr<VKOActionManager> actions = nullptr,
                                std::shared_ptr<VKOAccountManager> accounts = nullptr);
    virtual ~VKOMacSearchHelper() = default;

    // Takes the place of the selected folder in new searches when set.
    std::shared_ptr<VKOFolder> search_folder;
    std::shared_ptr<const VKOSearchInfo> current_search_info;
    platform::multicast<VKOSearchHelperEventProtocol> search_multi_delegate;
    // Makes the operation that runs a search; VKOSearchOperation unless set.
    search_factory make_search_operation;

    // The next search for a changed text; an unchanged text does nothing, an
    // empty one makes a search that is not run.
    virtual void update_search_info(const std::string& text, bool suggestion);
    // A search numbered 1 for the text (none counts as empty), in the search
    // folder or else the selected one.
    virtual std::shared_ptr<VKOSearchInfo> make_search_info(const std::optional<std::string>& text);
    // Stops the running search and queues the removal of the marks of one
    // search, or of every search with `wipe_all`.
    void clean_search(std::int64_t search_index, bool wipe_all);

    // A searching period: begins with everything wiped and a first, empty
    // search; ends with everything wiped and no search.
    void start_searching();
    void end_searching();

  private:
    void tell(const std::shared_ptr<const VKOSearchInfo>& info);

    std::shared_ptr<VKOActionManager> actions_;
    std::shared_ptr<VKOAccountManager> accounts_;
};
