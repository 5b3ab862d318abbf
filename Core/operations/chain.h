// Chains: operations run strictly one after another on a queue.
//
// add_chain makes each operation of `ops` depend on the one before it, replaces
// the last one's end_block with a call of `completion` with the whole list, and
// queues them all at once. The completion therefore runs once the last
// operation has ended, on the thread that ended it, whatever happened earlier:
// with the default flags a failure or cancel makes each later step cancel
// itself, and cancelling the last step before it starts runs the completion at
// once. An empty list calls the completion at once with the empty list.
//
// A composite hands one of two standard completions to add_chain (or calls
// VKOBaseOperation::run_children, which does the usual steps):
// - chain_complete_completion: ends the composite by a chain_mode through
//   chain_complete, unless the composite no longer exists;
// - chain_continue_completion: when the composite is gone, or has neither an
//   error nor a cancel, calls the continuation (to start more work or pick a
//   result by its own rule); otherwise finishes the composite with no result.
// Both hold the composite weakly and the list strongly until they have run.
//
// chain_complete ends the composite with no result when it has an error (its
// own or one a child copied up) or was cancelled; otherwise by mode:
//   op_none       no result
//   op_map        std::vector<std::any> of the children's results that are set
//   op_reduce     op_map, flattened one level: a result that is itself a
//                 list contributes its elements: a std::vector<std::any>, or
//                 a std::vector<T> of a type T made known with
//                 register_reducible_list<T>() (text, numbers, flags and
//                 JSON values are known from the start)
//   op_last       the last child's result
//   op_last_good  the result of the last child that has one
//   op_class      result and error of the first child whose class is exactly
//                 op_class (a subclass does not match)
//   op_first      the first child's result
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <typeindex>
#include <vector>

#include "Core/operations/base_operation.h"
#include "platform/operation/operation_queue.h"

using chain_completion = std::function<void(const VKOOperationList&)>;

// Appends the elements of a list result to `out`, each as its own value.
using list_splitter = std::function<void(const std::any& list, std::vector<std::any>& out)>;
void register_list_splitter(std::type_index list_type, list_splitter split);

// Lets op_reduce flatten results of type std::vector<T>. Safe to call more
// than once and from any thread.
template <class T>
void register_reducible_list() {
    register_list_splitter(
        typeid(std::vector<T>), [](const std::any& list, std::vector<std::any>& out) {
            for (const auto& element : std::any_cast<const std::vector<T>&>(list))
                out.emplace_back(element);
        });
}

void add_chain(platform::operation_queue& queue, const VKOOperationList& ops,
               chain_completion completion = {});

chain_completion chain_complete_completion(const std::shared_ptr<VKOBaseOperation>& composite,
                                           VKOBaseOperation::chain_mode mode,
                                           std::optional<std::type_index> op_class = std::nullopt);

chain_completion chain_continue_completion(const std::shared_ptr<VKOBaseOperation>& composite,
                                           chain_completion continuation);
