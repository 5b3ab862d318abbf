// Clean-up of what would otherwise stay in the store for ever: the messages of
// threads that have had no folder for more than a day, and top-level actions
// that finished more than a day ago. Bounded batches; what is left is taken
// by later runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "Core/operations/data_operation.h"
#include "platform/entity/model.h"

class VKOFolder;

// Queued by the app cycle when the application stops being the active one.
// Needs the store; produces nothing; running it twice only finds less to do.
// Fails with a fetch's error, and then changes nothing.
class VKOCleanFolderlessMessagesActionDataOperation : public VKODataOperation<std::monostate> {
  public:
    // The most threads, and separately actions, handled in one run.
    std::int64_t limit = 100;
    // The wall clock the one-day cut-off is taken from.
    std::function<platform::entity::date()> now = [] { return std::chrono::system_clock::now(); };

    // Actions that may still reach Gmail (created, running, or failed with a
    // retry left) are kept whatever their age.
    std::monostate data(platform::entity::transaction& tx) override;
};

// The first folder, in list order, whose Gmail label id is exactly `label_id`.
std::shared_ptr<VKOFolder> find_folder_by_label_id(
    const std::vector<std::shared_ptr<VKOFolder>>& folders, std::string_view label_id);
