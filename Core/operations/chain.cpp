/*
 * Links operations by dependencies, queues them, and turns their outcome into the end of a
 * composite. The block placed on the last operation passes the whole list to a completion, which
 * either calls chain_complete on the composite or hands over to a continuation. For op_reduce,
 * chain_complete looks up each result's list type in a process-wide table of splitters, which a
 * shared mutex guards because chains may end on different threads.
 */
#include "Core/operations/chain.h"

#include <any>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "Core/logging/log.h"

void add_chain(platform::operation_queue& queue, const VKOOperationList& ops,
               chain_completion completion) {
    if (ops.empty()) {
        if (completion) completion(ops);
        return;
    }
    // Starts at 1 because the first operation has nothing to wait for; for three operations this
    // links 1 to 0 and 2 to 1.
    for (std::size_t i = 1; i < ops.size(); ++i) ops[i]->add_dependency(ops[i - 1]);
    // The block holds the list (with the last operation itself) until it has
    // run; finish_op drops it right after, which ends that cycle.
    ops.back()->set_end_block(
        [ops, completion = std::move(completion)](const std::shared_ptr<VKOBaseOperation>&) {
            if (completion) completion(ops);
        });
    // Queued last, since an operation could otherwise start, or even end, before its dependency
    // and the end block are in place.
    queue.add_operations({ops.begin(), ops.end()});
}

chain_completion chain_complete_completion(const std::shared_ptr<VKOBaseOperation>& composite,
                                           VKOBaseOperation::chain_mode mode,
                                           std::optional<std::type_index> op_class) {
    // A strong pointer here would close a cycle: the composite holds its children, and the last
    // child holds this block.
    return [weak = std::weak_ptr(composite), mode, op_class](const VKOOperationList& ops) {
        if (auto op = weak.lock()) op->chain_complete(ops, mode, op_class);
    };
}

chain_completion chain_continue_completion(const std::shared_ptr<VKOBaseOperation>& composite,
                                           chain_completion continuation) {
    return [weak = std::weak_ptr(composite),
            continuation = std::move(continuation)](const VKOOperationList& ops) {
        auto op = weak.lock();
        // The continuation also runs when the composite is gone, so it must not assume one. On
        // this path nothing here finishes the composite; that is left to the continuation.
        if (!op || (!op->error_ptr() && !op->is_cancelled())) {
            continuation(ops);
        } else {
            op->finish({}, nullptr);
        }
    };
}

namespace {

struct splitter_table {
    std::shared_mutex mutex;
    std::unordered_map<std::type_index, list_splitter> by_type;
};

splitter_table& splitters() {
    // Never destroyed: operations on other threads may still end while the
    // process exits.
    static splitter_table& table = *new splitter_table();
    return table;
}

// The element types every layer uses; the others register their own.
void register_common_lists() {
    static std::once_flag once;
    std::call_once(once, [] {
        register_reducible_list<std::string>();
        register_reducible_list<bool>();
        register_reducible_list<int>();
        register_reducible_list<std::int64_t>();
        register_reducible_list<std::uint64_t>();
        register_reducible_list<double>();
        register_reducible_list<nlohmann::json>();
    });
}

// False when the value is not a list op_reduce knows.
bool split_list(const std::any& value, std::vector<std::any>& out) {
    if (const auto* list = std::any_cast<std::vector<std::any>>(&value)) {
        out.insert(out.end(), list->begin(), list->end());
        return true;
    }
    // Must come before the shared lock below: registering takes the same mutex exclusively, so the
    // reverse order would deadlock.
    register_common_lists();
    auto& table = splitters();
    std::shared_lock lock(table.mutex);
    auto found = table.by_type.find(value.type());
    if (found == table.by_type.end()) return false;
    // Runs under the shared lock, so a splitter must not register a list type itself.
    found->second(value, out);
    return true;
}

// Unset results are skipped, so positions need not match those in `ops`: three children with
// results 1, none and 3 give two values.
std::vector<std::any> present_results(const VKOOperationList& ops) {
    std::vector<std::any> values;
    for (const auto& op : ops) {
        if (auto r = op->result(); r.has_value()) values.push_back(std::move(r));
    }
    return values;
}
}  // namespace

void register_list_splitter(std::type_index list_type, list_splitter split) {
    auto& table = splitters();
    std::unique_lock lock(table.mutex);
    table.by_type.insert_or_assign(list_type, std::move(split));
}

void VKOBaseOperation::chain_complete(const VKOOperationList& ops, chain_mode mode,
                                      std::optional<std::type_index> op_class) {
    if (error_ptr() || is_cancelled()) {
        finish({}, nullptr);
        return;
    }
    switch (mode) {
        case chain_mode::op_none:
            finish({}, nullptr);
            return;
        case chain_mode::op_map:
            finish(present_results(ops), nullptr);
            return;
        // Results {1, 2} as a std::vector<int>, "a" as a string and an unset one give three
        // values: 1, 2 and "a". A list inside a list stays one value, because the elements are not
        // split again.
        case chain_mode::op_reduce: {
            std::vector<std::any> flat;
            for (auto& value : present_results(ops))
                if (!split_list(value, flat)) flat.push_back(std::move(value));
            finish(std::move(flat), nullptr);
            return;
        }
        case chain_mode::op_last:
            finish(ops.empty() ? std::any() : ops.back()->result(), nullptr);
            return;
        case chain_mode::op_last_good:
            // Walks backwards, so results 1, 2 and none give 2.
            for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
                if (auto r = (*it)->result(); r.has_value()) {
                    finish(std::move(r), nullptr);
                    return;
                }
            }
            finish({}, nullptr);
            return;
        case chain_mode::op_class:
            if (!op_class) {
                ::log_warn(depth_prefix() + " op_class witohut a class");
                finish({}, nullptr);
                return;
            }
            for (const auto& op : ops) {
                // typeid of the dereferenced pointer gives the dynamic class, which is why a
                // subclass does not match.
                if (std::type_index(typeid(*op)) == *op_class) {
                    // The only mode that passes on a child's error, which matters for a child that
                    // does not copy its error to its parent.
                    finish(op->result(), op->error_ptr());
                    return;
                }
            }
            finish({}, nullptr);
            return;
        case chain_mode::op_first:
            finish(ops.empty() ? std::any() : ops.front()->result(), nullptr);
            return;
    }
}
