// One to-many relationship of many objects, read from the store at once.
// Reading a to-many relationship asks the store once per object, which a
// view of a thousand selected rows feels; while a batch lives, reading that
// relationship of one of its objects on the thread that made it answers from
// what the batch read, in the order the store gives (by row id).
//
// Only for a read-only context, whose rows change only when it is refreshed:
// keep a batch for one synchronous pass (a menu being built), not across a
// refresh. A batch made for a read-write context reads nothing and answers
// nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/entity/model.h"
#include "platform/entity/object.h"

namespace platform::entity {

class context;

class relation_batch {
  public:
    // Reads `relationship` of every object of `objects` (objects of `c`, all
    // of one entity).
    relation_batch(context& c, const std::vector<std::shared_ptr<object>>& objects,
                   std::string_view relationship);
    template <class T>
    requires std::is_base_of_v<object, T> relation_batch(
        context& c, const std::vector<std::shared_ptr<T>>& objects, std::string_view relationship)
        : relation_batch(c, std::vector<std::shared_ptr<object>>(objects.begin(), objects.end()),
                         relationship) {}
    ~relation_batch();
    relation_batch(const relation_batch&) = delete;
    relation_batch& operator=(const relation_batch&) = delete;

    // What a living batch of this thread read for the relationship of the
    // row in `c`; none when no batch read it.
    static const std::vector<std::shared_ptr<object>>* find(const context& c,
                                                            const relationship_info& r,
                                                            std::int64_t row_id);

  private:
    const context* context_ = nullptr;
    const relationship_info* relationship_ = nullptr;
    std::unordered_map<std::int64_t, std::vector<std::shared_ptr<object>>> targets_;
};

}  // namespace platform::entity
