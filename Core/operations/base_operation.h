// VKOBaseOperation: the root of every unit of background work.
//
// An asynchronous operation: its queue starts it, `execute` (the body) may hand
// work to other queues or callbacks, and it ends only through `finish` or
// `finish_op` (or, for a composite, the chain machinery of chain.h), from any
// thread. Returning from `execute` does not end it; throwing from it ends it
// with the thrown error.
//
// What it adds to platform::operation:
// - `result` (any type, none by default) and the first `error`, readable after
//   the end. A child reads its input from the result of its first dependency
//   (previous_result_as<T>()).
// - Errors keep their thrown type: error_ptr() rethrows the original
//   exception; error() is a VKOError view of it (a VKOError as thrown, any other
//   exception as domain "exception" named by its type).
// - `parent` and `children_ops`: a composite registers its children with
//   add_children and runs them one at a time on its own `sub_queue`. Parent and
//   child hold each other strongly until `finish_op` cuts both links, so a
//   finished tree frees itself.
// - Hooks: input_block (start of main, before the chain checks), execute_block
//   (instead of execute), complete_block (in finish_op before the state turns
//   finished) and end_block (after it). Each runs at most once, on the thread
//   that runs that step, and receives the operation (none when it is no longer
//   owned by a shared_ptr).
// - Chain flags: unless ensure_execution is set, an operation whose first
//   dependency asked the chain to stop (interrupt_chain), was cancelled
//   (cancel_interrupt_chain) or failed (error_interrupt_chain) cancels itself
//   instead of running. A failing operation copies its error to every ancestor
//   unless propagate_error_to_parent is false. A tolerant step sets those three
//   defaults to false. Only the first dependency is ever inspected.
// - Log lines name an operation by depth_prefix(): "-" per ancestor, a blank,
//   the number of ancestors, a blank, the bare class name.
//
// State, result, error, links and hooks are guarded by a per-operation lock;
// hooks run outside it. The flags are atomics, set before queueing.
//
// Inside member functions of subclasses the field `log_error` hides the free
// logging call: write ::log_error(...) there.
#pragma once

#include <any>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "Core/error/errors.h"
#include "platform/operation/operation.h"
#include "platform/operation/operation_queue.h"

class VKOBaseOperation;
using VKOOperationList = std::vector<std::shared_ptr<VKOBaseOperation>>;

class VKOBaseOperation : public platform::operation {
  public:
    enum class State { ready, executing, finished };
    // "Ready", "Executing", "Finished".
    static std::string_view raw_value(State state);
    static std::optional<State> state_from_raw_value(std::string_view raw);

    // How a composite takes its result from its children (see chain.h).
    enum class chain_mode { op_none, op_map, op_reduce, op_last, op_last_good, op_class, op_first };

    // input_block and execute_block may throw; complete_block and end_block
    // must not.
    using block = std::function<void(const std::shared_ptr<VKOBaseOperation>&)>;

    VKOBaseOperation();
    ~VKOBaseOperation() override;

    State state() const;
    std::any result() const;
    template <class T>
    std::optional<T> result_as() const {
        auto r = result();
        if (const T* value = std::any_cast<T>(&r)) return *value;
        return std::nullopt;
    }
    std::optional<VKOError> error() const;
    std::exception_ptr error_ptr() const;
    std::shared_ptr<VKOBaseOperation> parent() const;
    VKOOperationList children_ops() const;
    // Width 1 until the composite widens it.
    platform::operation_queue& sub_queue();

    void set_input_block(block b);
    void set_execute_block(block b);
    void set_complete_block(block b);
    void set_end_block(block b);

    std::atomic<bool> log_error{true};
    std::atomic<bool> interrupt_chain{false};
    std::atomic<bool> interrupt_chain_on_result{false};
    std::atomic<bool> ensure_execution{false};
    std::atomic<bool> error_interrupt_chain{true};
    std::atomic<bool> cancel_interrupt_chain{true};
    std::atomic<bool> propagate_error_to_parent{true};
    std::atomic<bool> propagated_error{false};
    std::atomic<bool> enable_op_log{false};

    // Cancels the operation and the operations of its sub_queue (last first);
    // with `finish` true it also ends it with no result. Ignored under
    // ensure_execution.
    virtual void cancel_op(bool finish);
    // False ends the operation at once with no result and no error.
    virtual bool should_execute();
    // The body; the base does nothing.
    virtual void execute();
    virtual void finish(std::any result, std::exception_ptr error);
    virtual void finish_op(std::any result, std::exception_ptr error, bool set_finished);
    // Ends a composite by `mode` from its finished children (chain.cpp).
    virtual void chain_complete(const VKOOperationList& ops, chain_mode mode,
                                std::optional<std::type_index> op_class);
    // Sets each child's parent to this operation and appends it to
    // children_ops; queues nothing.
    virtual void add_children(const VKOOperationList& ops);
    // The chain of first dependencies, nearest first.
    virtual VKOOperationList previous_ops() const;

    // The first dependency when it is a VKOBaseOperation.
    std::shared_ptr<VKOBaseOperation> first_dependency() const;
    // The input of a chained step: the first dependency's result as a T.
    template <class T>
    std::optional<T> previous_result_as() const {
        auto previous = first_dependency();
        return previous ? previous->result_as<T>() : std::nullopt;
    }

    // The standard composite body after building the children: registers
    // them, and chains them on sub_queue with the chain-complete completion.
    void run_children(const VKOOperationList& ops, chain_mode mode,
                      std::optional<std::type_index> op_class = std::nullopt);

    std::string depth_prefix() const;
    // The prefix, the result's type (or "nil"), the error's domain and code
    // (or "nil") and the cancel flag; never a value that could be a secret.
    std::string description() const;

    bool is_executing() const override;
    bool is_finished() const override;
    void start() override;
    void cancel() override;
    void main();

  private:
    struct stored_error;

    void set_state(State state);
    void take_propagated_error(const std::shared_ptr<const stored_error>& error);
    block take(block VKOBaseOperation::*field);

    mutable std::mutex mutex_;
    State state_ = State::ready;
    // A finish that will set `finished` has begun: later ones are too late.
    bool finishing_ = false;
    std::any result_;
    std::shared_ptr<const stored_error> error_;
    std::shared_ptr<VKOBaseOperation> parent_;
    VKOOperationList children_ops_;
    std::unique_ptr<platform::operation_queue> sub_queue_;
    block input_block_;
    block execute_block_;
    block complete_block_;
    block end_block_;
};

// Makes `op` a tolerant step: it runs whatever happened before it, and its
// failure reaches neither the next step nor its parent.
inline void make_tolerant(VKOBaseOperation& op) {
    op.cancel_interrupt_chain = false;
    op.error_interrupt_chain = false;
    op.propagate_error_to_parent = false;
}
