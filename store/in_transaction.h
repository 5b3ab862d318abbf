// Rows cross queues as objects of the context that read them; a transaction
// works on its own object of the same row.
#pragma once

#include <memory>

#include "platform/entity/stack.h"

// The transaction's object for a row read elsewhere (another context or an
// earlier transaction); none without an object or when the row is gone.
template <class T>
std::shared_ptr<T> in_transaction(platform::entity::transaction& tx,
                                  const std::shared_ptr<T>& object) {
    if (!object) return nullptr;
    return std::static_pointer_cast<T>(tx.object_with_id(object->entity(), object->row_id()));
}
