/*
 * Compares the entries of a change batch and describes the batch as text, with equality based on
 * path and object but ordering on the path alone, so two entries can be equivalent in a sort and
 * still be unequal.
 */
#include "toolkit/table/table_batch.h"

#include <tuple>

bool VKOLMNIndexPathObject::operator==(const VKOLMNIndexPathObject& other) const {
    if (!(index_path == other.index_path)) return false;
    // Two null objects match here; one null against a set object ends as unequal.
    if (object == other.object) return true;
    // One object per row and context: equal objects are the same row of the same entity.
    return object && other.object && &object->entity() == &other.object->entity() &&
           object->row_id() == other.object->row_id();
}

bool VKOLMNIndexPathObject::operator<(const VKOLMNIndexPathObject& other) const {
    return std::tie(index_path.section, index_path.item) <
           std::tie(other.index_path.section, other.index_path.item);
}

std::string VKOLMNSingleTableUpdater::description() const {
    return "VKOLMNSingleTableUpdater " + guid.value_or("none") + " section " +
           std::to_string(section) + " insert " + std::to_string(to_insert.size()) + " delete " +
           std::to_string(to_delete.size()) + " reload " + std::to_string(to_reload.size()) +
           " move " + std::to_string(to_move.size());
}
