// One change cycle of a live list, as a layer table applies it: inserted
// objects at their new rows, deleted ones at their old rows, updated ones at
// their old rows, moved ones from old to new.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/entity/monitor.h"
#include "platform/entity/object.h"

struct VKOLMNIndexPathObject {
    std::shared_ptr<platform::entity::object> object;
    platform::entity::index_path index_path;
    // Set only for moves: the new position.
    std::optional<platform::entity::index_path> to_index_path;

    // Equal objects (not only the same one) at the same path; the target is not compared.
    bool operator==(const VKOLMNIndexPathObject& other) const;
    // By path alone: section, then item.
    bool operator<(const VKOLMNIndexPathObject& other) const;
};

struct VKOLMNSingleTableUpdater {
    // Two batches are equal when their keys are (two absent keys are equal).
    std::optional<std::string> guid;
    int section = 0;
    std::vector<VKOLMNIndexPathObject> to_insert;
    std::vector<VKOLMNIndexPathObject> to_delete;
    std::vector<VKOLMNIndexPathObject> to_reload;
    std::vector<VKOLMNIndexPathObject> to_move;

    bool operator==(const VKOLMNSingleTableUpdater& other) const { return guid == other.guid; }
    std::size_t size() const {
        return to_insert.size() + to_delete.size() + to_reload.size() + to_move.size();
    }
    std::string description() const;
};
