// VKOOperation<T>: an operation whose result, when set, is a T. Subclasses
// finish with a T (or nothing); readers take it with typed_result().
#pragma once

#include <optional>

#include "Core/operations/base_operation.h"

template <class T>
class VKOOperation : public VKOBaseOperation {
  public:
    std::optional<T> typed_result() const { return result_as<T>(); }
};
