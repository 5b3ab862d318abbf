#include "Core/operations/base_operation.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "Core/logging/log.h"
#include "Core/operations/chain.h"
#include "platform/foundation/localization.h"
#include "platform/net/http_types.h"

namespace {

std::string demangled(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// The type name without namespaces or enclosing types ("VKOOperation<int>").
std::string bare_name(const std::type_info& type) {
    std::string full = demangled(type);
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i < full.size(); ++i) {
        char c = full[i];
        if (c == '<' || c == '(') ++depth;
        if (c == '>' || c == ')') --depth;
        if (depth == 0 && c == ':' && i + 1 < full.size() && full[i + 1] == ':') start = i + 2;
    }
    return full.substr(start);
}

}  // namespace

struct VKOBaseOperation::stored_error {
    std::exception_ptr thrown;
    VKOError view;

    static std::shared_ptr<const stored_error> from(std::exception_ptr e) {
        if (!e) return nullptr;
        try {
            std::rethrow_exception(e);
        } catch (const VKOError& err) {
            return std::make_shared<stored_error>(stored_error{e, err});
        } catch (const platform::http_error& err) {
            // Our own text: the kind, the status with the server's reason and
            // the address with its query values hidden.
            auto code = err.kind() == platform::http_error_kind::status ? err.status() : 0;
            return std::make_shared<stored_error>(stored_error{
                e, VKOError("http", static_cast<int>(code),
                            "http_error " + std::string(platform::to_string(err.kind())) + " " +
                                err.what())});
        } catch (const std::exception& err) {
            // The log names the type only: a foreign message may quote
            // secret input. The user reads words, not a type.
            ::log_error("unexpected error " + demangled(typeid(err)));
            return std::make_shared<stored_error>(stored_error{e, unexpected()});
        } catch (...) {
            ::log_error("unexpected error of no exception type");
            return std::make_shared<stored_error>(stored_error{e, unexpected()});
        }
    }
    static VKOError unexpected() {
        return VKOError(
            "exception", 0,
            platform::localized("Kova Mail met a problem it did not expect, and what was under way "
                                "stopped. Try it again; if it happens again, choose Window > Send "
                                "Logs to tell us."));
    }
};

std::string_view VKOBaseOperation::raw_value(State state) {
    switch (state) {
        case State::ready:
            return "Ready";
        case State::executing:
            return "Executing";
        case State::finished:
            return "Finished";
    }
    return {};
}

std::optional<VKOBaseOperation::State> VKOBaseOperation::state_from_raw_value(
    std::string_view raw) {
    for (State s : {State::ready, State::executing, State::finished}) {
        if (raw_value(s) == raw) return s;
    }
    return std::nullopt;
}

VKOBaseOperation::VKOBaseOperation() = default;

VKOBaseOperation::~VKOBaseOperation() {
    parent_.reset();
    if (enable_op_log) ::log_verbose("deinit " + depth_prefix());
}

VKOBaseOperation::State VKOBaseOperation::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::any VKOBaseOperation::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

std::optional<VKOError> VKOBaseOperation::error() const {
    std::lock_guard lock(mutex_);
    if (!error_) return std::nullopt;
    return error_->view;
}

std::exception_ptr VKOBaseOperation::error_ptr() const {
    std::lock_guard lock(mutex_);
    return error_ ? error_->thrown : nullptr;
}

std::shared_ptr<VKOBaseOperation> VKOBaseOperation::parent() const {
    std::lock_guard lock(mutex_);
    return parent_;
}

VKOOperationList VKOBaseOperation::children_ops() const {
    std::lock_guard lock(mutex_);
    return children_ops_;
}

platform::operation_queue& VKOBaseOperation::sub_queue() {
    std::lock_guard lock(mutex_);
    // Made on first use: most operations never run children.
    if (!sub_queue_) sub_queue_ = std::make_unique<platform::operation_queue>("sub_queue", 1);
    return *sub_queue_;
}

void VKOBaseOperation::set_input_block(block b) {
    std::lock_guard lock(mutex_);
    input_block_ = std::move(b);
}

void VKOBaseOperation::set_execute_block(block b) {
    std::lock_guard lock(mutex_);
    execute_block_ = std::move(b);
}

void VKOBaseOperation::set_complete_block(block b) {
    std::lock_guard lock(mutex_);
    complete_block_ = std::move(b);
}

void VKOBaseOperation::set_end_block(block b) {
    std::lock_guard lock(mutex_);
    end_block_ = std::move(b);
}

VKOBaseOperation::block VKOBaseOperation::take(block VKOBaseOperation::*field) {
    std::lock_guard lock(mutex_);
    block taken = std::move(this->*field);
    this->*field = nullptr;
    return taken;
}

bool VKOBaseOperation::is_executing() const {
    return state() == State::executing;
}

bool VKOBaseOperation::is_finished() const {
    return state() == State::finished;
}

void VKOBaseOperation::set_state(State state) {
    {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    state_changed();
}

void VKOBaseOperation::start() {
    set_state(State::ready);
    main();
}

void VKOBaseOperation::cancel() {
    cancel_op(true);
}

void VKOBaseOperation::main() {
    // The queue may drop its reference once the state is finished; keep the
    // operation alive until main returns.
    auto self = std::static_pointer_cast<VKOBaseOperation>(weak_from_this().lock());
    set_state(State::executing);

    if (auto input = take(&VKOBaseOperation::input_block_)) {
        try {
            input(self);
        } catch (...) {
            cancel_op(false);
            finish({}, std::current_exception());
            return;
        }
    }

    if (!ensure_execution) {
        if (is_cancelled()) {
            finish({}, nullptr);
            return;
        }
        if (auto previous = first_dependency()) {
            if (previous->interrupt_chain || (cancel_interrupt_chain && previous->is_cancelled()) ||
                (error_interrupt_chain && previous->error_ptr())) {
                cancel();
                return;
            }
        }
    }

    if (!should_execute()) {
        finish({}, nullptr);
        return;
    }

    try {
        if (auto body = take(&VKOBaseOperation::execute_block_)) {
            body(self);
        } else {
            execute();
        }
    } catch (...) {
        auto thrown = stored_error::from(std::current_exception());
        ::log_error("operation error " + description() + " " + thrown->view.domain() + " " +
                    std::to_string(thrown->view.code()));
        finish({}, thrown->thrown);
    }
}

void VKOBaseOperation::cancel_op(bool finish) {
    if (ensure_execution) return;
    if (state() == State::finished) {
        ::log_warn("cannot cancel op isFinished " + depth_prefix());
        return;
    }
    mark_cancelled();
    std::vector<std::shared_ptr<platform::operation>> running;
    {
        std::lock_guard lock(mutex_);
        if (sub_queue_) running = sub_queue_->operations();
    }
    for (auto it = running.rbegin(); it != running.rend(); ++it) (*it)->cancel();

    State now = state();
    if (now == State::executing || now == State::ready) {
        if (finish) finish_op({}, nullptr, now == State::executing);
    } else {
        ::log_warn("cannot cancel op not ready " + depth_prefix());
    }
    // Cancelled means ready: let the queue start it now that the cancel work is done.
    readiness_changed();
}

bool VKOBaseOperation::should_execute() {
    return true;
}

void VKOBaseOperation::execute() {}

void VKOBaseOperation::finish(std::any result, std::exception_ptr error) {
    finish_op(std::move(result), std::move(error), true);
}

void VKOBaseOperation::finish_op(std::any result, std::exception_ptr error, bool set_finished) {
    auto self = std::static_pointer_cast<VKOBaseOperation>(weak_from_this().lock());
    auto given = stored_error::from(std::move(error));
    {
        std::unique_lock lock(mutex_);
        if (state_ == State::finished || finishing_) {
            lock.unlock();
            if (!is_cancelled()) {
                ::log_warn("operation already finished " + description());
            }
            return;
        }
        finishing_ = set_finished;
        result_ = std::move(result);
        if (!error_) error_ = given;
    }

    if (given) {
        if (log_error) {
            ::log_error("op_error " + depth_prefix() + " " + given->view.localized_description());
        }
        if (propagate_error_to_parent) {
            for (auto ancestor = parent(); ancestor; ancestor = ancestor->parent()) {
                ancestor->take_propagated_error(given);
            }
        }
    }

    if (auto complete = take(&VKOBaseOperation::complete_block_)) complete(self);

    VKOOperationList released;
    bool has_result;
    {
        std::lock_guard lock(mutex_);
        released.swap(children_ops_);
        has_result = result_.has_value();
    }
    released.clear();
    if (interrupt_chain_on_result && has_result) interrupt_chain = true;

    if (set_finished) set_state(State::finished);

    if (auto end = take(&VKOBaseOperation::end_block_)) end(self);

    std::shared_ptr<VKOBaseOperation> old_parent;
    {
        std::lock_guard lock(mutex_);
        old_parent.swap(parent_);
    }
}

void VKOBaseOperation::take_propagated_error(const std::shared_ptr<const stored_error>& error) {
    std::lock_guard lock(mutex_);
    error_ = error;
    propagated_error = true;
}

void VKOBaseOperation::add_children(const VKOOperationList& ops) {
    auto self = std::static_pointer_cast<VKOBaseOperation>(shared_from_this());
    for (const auto& child : ops) {
        {
            std::lock_guard lock(child->mutex_);
            child->parent_ = self;
        }
        std::lock_guard lock(mutex_);
        children_ops_.push_back(child);
    }
}

std::shared_ptr<VKOBaseOperation> VKOBaseOperation::first_dependency() const {
    auto deps = dependencies();
    if (deps.empty()) return nullptr;
    return std::dynamic_pointer_cast<VKOBaseOperation>(deps.front());
}

VKOOperationList VKOBaseOperation::previous_ops() const {
    VKOOperationList chain;
    for (auto previous = first_dependency(); previous; previous = previous->first_dependency()) {
        chain.push_back(previous);
    }
    return chain;
}

void VKOBaseOperation::run_children(const VKOOperationList& ops, chain_mode mode,
                                    std::optional<std::type_index> op_class) {
    add_children(ops);
    auto self = std::static_pointer_cast<VKOBaseOperation>(shared_from_this());
    // A cancel that came while the children were being made found none to
    // end: they are ended here, last first, as a cancel does. Before they are
    // queued, so none starts; and again after, for a cancel that came while
    // they were being queued.
    const auto end_children = [&ops] {
        for (auto it = ops.rbegin(); it != ops.rend(); ++it) (*it)->cancel();
    };
    const bool cancelled = is_cancelled();
    if (cancelled) end_children();
    add_chain(sub_queue(), ops, chain_complete_completion(self, mode, op_class));
    if (!cancelled && is_cancelled()) end_children();
}

std::string VKOBaseOperation::depth_prefix() const {
    int depth = 0;
    for (auto ancestor = parent(); ancestor; ancestor = ancestor->parent()) ++depth;
    return std::string(depth, '-') + " " + std::to_string(depth) + " " + bare_name(typeid(*this));
}

std::string VKOBaseOperation::description() const {
    std::string result_text = "nil", error_text = "nil";
    {
        std::lock_guard lock(mutex_);
        if (result_.has_value()) result_text = bare_name(result_.type());
        if (error_) error_text = error_->view.domain() + " " + std::to_string(error_->view.code());
    }
    return depth_prefix() + " " + result_text + " " + error_text + " isCancelled " +
           (is_cancelled() ? "true" : "false");
}
