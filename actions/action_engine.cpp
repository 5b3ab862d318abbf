#include "actions/action_engine.h"

#include <map>
#include <mutex>
#include <string>

#include "Core/error/not_found.h"
#include "Core/logging/log.h"
#include "actions/action_vocabulary.h"
#include "actions/superseded_actions.h"
#include "store/model/model.h"
#include "store/pending_actions.h"
#include "store/shadow/action_shadow.h"
#include "sync/list_sync_thread_operations.h"

using platform::entity::transaction;

namespace {

// The snapshots of a batch from the operation's field or its first
// dependency's result.
VKOActionShadowList resolve_batch(const VKOBaseOperation& op,
                                  std::optional<VKOActionShadowList>& field) {
    if (!field) field = op.previous_result_as<VKOActionShadowList>();
    if (!field) throw VKOError(action_error::missing_action);
    return *field;
}

VKOError as_error(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const VKOError& error) {
        return error;
    } catch (const std::exception& other) {
        return VKOError("exception", 0, other.what());
    }
}

std::optional<std::string> description_of(const std::optional<std::vector<VKOError>>& errors) {
    if (!errors || errors->empty()) return std::nullopt;
    return errors->front().localized_description();
}

void write_state(VKOAction& row, std::int16_t state) {
    if (row.action_no_run() == 1) return;
    row.set_action_run_state(state);
    for (auto& member : row.sub_actions()) write_state(*member, state);
}

// Records a row whose type the engine cannot run: failed, never retried.
class VKOActionRefusedDataOperation : public VKOActionGenericCompleteDataOperation {
  public:
    explicit VKOActionRefusedDataOperation(VKOError refusal) : refusal_(std::move(refusal)) {}

    std::shared_ptr<VKOActionResult> data(transaction& tx) override {
        auto shadow = get_action_shadow();
        if (auto row = VKOActionUtility::in_transaction(tx, shadow->action))
            row->set_action_is_retryable(0);
        return produce_action_result(shadow, false, std::vector<VKOError>{refusal_}, tx);
    }

  private:
    VKOError refusal_;
};

bool has_no_operation(vko_action_type type) {
    switch (type) {
        case vko_action_type::none:
        case vko_action_type::compose:
        case vko_action_type::reply:
        case vko_action_type::reply_all:
        case vko_action_type::forward:
        case vko_action_type::editor:
            return true;
        default:
            return false;
    }
}

struct operation_table {
    std::mutex mutex;
    std::map<vko_action_type, VKOActionOperationTable::factory> factories;
};

operation_table& table() {
    // Never destroyed: a batch still starting on another thread while the
    // process exits looks its operations up here.
    static operation_table& instance = *new operation_table();
    return instance;
}

}  // namespace

const VKOBaseOperation& VKOActionGenericOperationProtocol::operation() const {
    return dynamic_cast<const VKOBaseOperation&>(*this);
}

std::shared_ptr<VKOActionShadow> VKOActionGenericOperationProtocol::get_action_shadow() const {
    if (action_shadow) return action_shadow;
    if (auto previous = operation().previous_result_as<std::shared_ptr<VKOActionShadow>>();
        previous && *previous)
        return *previous;
    if (auto parent =
            std::dynamic_pointer_cast<VKOActionGenericOperationProtocol>(operation().parent()))
        return parent->get_action_shadow();
    throw VKOError(action_error::missing_action);
}

std::any VKOActionGenericOperationProtocol::previous_result() const {
    auto previous = operation().first_dependency();
    return previous ? previous->result() : std::any{};
}

std::shared_ptr<VKOBaseOperation> VKOActionGenericOperationProtocol::parent_operation() const {
    return operation().parent();
}

VKOActionGenericOperation::VKOActionGenericOperation() {
    make_tolerant(*this);
}

void VKOActionGenericOperation::run_action_shadow(const std::shared_ptr<VKOActionShadow>&) {
    throw VKOError(action_error::cannot_execute_none);
}

void VKOActionGenericOperation::execute() {
    auto shadow = get_action_shadow();
    shadow->related_operation = std::static_pointer_cast<VKOBaseOperation>(shared_from_this());
    run_action_shadow(shadow);
}

VKOActionGenericCompleteDataOperation::VKOActionGenericCompleteDataOperation() {
    ensure_execution = true;
}

void VKOActionGenericCompleteDataOperation::complete_action_shadow(
    const std::shared_ptr<VKOActionShadow>&, transaction&) {
    throw VKOError(action_error::cannot_execute_none);
}

std::shared_ptr<VKOActionResult> VKOActionGenericCompleteDataOperation::data(transaction& tx) {
    auto shadow = get_action_shadow();
    auto previous = first_dependency();
    auto parent = parent_operation();
    std::optional<VKOError> failure;
    bool canceled = false;
    if (previous && previous->error())
        failure = previous->error();
    else if (parent && parent->error())
        failure = parent->error();
    else if (previous)
        canceled = previous->is_cancelled();
    else
        canceled = parent && parent->is_cancelled();

    if (!failure && !canceled) {
        try {
            complete_action_shadow(shadow, tx);
        } catch (...) {
            failure = as_error(std::current_exception());
        }
    }
    error_list errors;
    if (failure) errors = std::vector<VKOError>{*failure};
    return produce_action_result(shadow, canceled, errors, tx);
}

std::shared_ptr<VKOActionResult> VKOActionGenericCompleteDataOperation::produce_action_result(
    const std::shared_ptr<VKOActionShadow>& shadow, bool canceled, const error_list& errors,
    transaction& tx) {
    auto result = std::make_shared<VKOActionResult>(shadow);
    auto row = VKOActionUtility::in_transaction(tx, shadow->action);
    if (!row) {
        ::log_error("produce_action_result missing action");
        return result;
    }
    if (canceled) {
        row->set_action_run_state(::raw_value(vko_action_run_state::canceled));
        row->set_action_no_run(1);
    } else if (!errors) {
        result->success = true;
        row->set_action_run_state(::raw_value(vko_action_run_state::done));
        row->set_action_no_run(1);
        row->set_action_error(std::nullopt);
    } else {
        result->errors = errors;
        row->set_action_error(description_of(errors));
        row->set_action_run_state(::raw_value(vko_action_run_state::failed));
        // Gmail answers a refused upload or send the same on every try, so
        // the user hears of it now, not after the retries.
        const bool refused =
            is_draft_type(shadow->act_type) && is_refused_for_good(errors->front());
        if (row->action_is_retryable() == 0 || row->action_retry() >= action_retry_limit || refused)
            row->set_action_no_run(1);
        if (row->action_no_run() == 1) shadow->given_up_error = errors->front();
        // A command the user gave while this one was in flight has run or
        // waits behind it: the retry must not undo it.
        yield_to_newer_actions(*row);
    }
    VKOActionSettledSync::action_settled(*row, tx);
    const auto failed = ::raw_value(vko_action_run_state::failed);
    for (auto ancestor = row->parent_action(); ancestor; ancestor = ancestor->parent_action()) {
        if (ancestor->action_run_state() == failed) continue;
        ancestor->set_action_run_state(row->action_run_state());
        ancestor->set_action_error(row->action_error());
    }
    return result;
}

VKOActionNeedsUpdateBeforeRunningDataOperation::VKOActionNeedsUpdateBeforeRunningDataOperation() {
    make_tolerant(*this);
}

std::monostate VKOActionNeedsUpdateBeforeRunningDataOperation::data(transaction& tx) {
    auto shadow = get_action_shadow();
    auto row = VKOActionUtility::in_transaction(tx, shadow->action);
    if (!row) {
        ::log_error("VKOActionNeedsUpdateInteractOperation missing action");
        return {};
    }
    shadow->load_action(row);
    return {};
}

std::monostate VKOActionUpdateRunStateDataOperation::data(transaction& tx) {
    if (!action_multiple_shadow) throw VKOError(action_error::missing_action);
    for (auto& shadow : *action_multiple_shadow) {
        auto row = shadow ? VKOActionUtility::in_transaction(tx, shadow->action) : nullptr;
        if (!row) {
            ::log_error("run state missing action");
            continue;
        }
        write_state(*row, ::raw_value(action_run_state));
    }
    return {};
}

void VKOActionMultipleStartRunOperation::execute() {
    auto batch = resolve_batch(*this, action_multiple_shadow);
    VKOOperationList ops;
    for (auto& shadow : VKOActionUtility::sort_actions(batch)) {
        auto op = VKOActionOperationTable::make_operation(shadow->act_type);
        if (!op) {
            std::optional<VKOError> refusal;
            if (has_no_operation(shadow->act_type)) {
                refusal = VKOError(action_error::cannot_execute_none);
            } else {
                ::log_error("cannot_execute_unmapped [" +
                            std::string(action_case_name(shadow->act_type)) + "]");
                refusal = VKOError(action_error::cannot_execute_unmapped);
            }
            auto refused = std::make_shared<VKOActionRefusedDataOperation>(*refusal);
            refused->action_shadow = shadow;
            ops.push_back(refused);
            continue;
        }
        if (shadow->act_needs_update_before_running == 1) {
            auto update = std::make_shared<VKOActionNeedsUpdateBeforeRunningDataOperation>();
            update->action_shadow = shadow;
            ops.push_back(update);
        }
        op->action_shadow = shadow;
        ops.push_back(op);
    }
    run_children(ops, chain_mode::op_map);
}

void VKOActionMultipleRunOperation::execute() {
    auto batch = resolve_batch(*this, action_multiple_shadow);
    if (batch.empty()) {
        finish({}, nullptr);
        return;
    }
    auto mark = std::make_shared<VKOActionUpdateRunStateDataOperation>();
    mark->action_multiple_shadow = batch;
    mark->action_run_state = vko_action_run_state::running;
    auto start = std::make_shared<VKOActionMultipleStartRunOperation>();
    start->action_multiple_shadow = batch;
    run_children({mark, start}, chain_mode::op_last);
}

void VKOActionOperationTable::register_operation(vko_action_type type, factory make) {
    std::lock_guard lock(table().mutex);
    table().factories[type] = std::move(make);
}

void VKOActionOperationTable::unregister_operation(vko_action_type type) {
    std::lock_guard lock(table().mutex);
    table().factories.erase(type);
}

std::shared_ptr<VKOActionGenericOperation> VKOActionOperationTable::make_operation(
    vko_action_type type) {
    factory make;
    {
        std::lock_guard lock(table().mutex);
        auto it = table().factories.find(type);
        if (it == table().factories.end()) return nullptr;
        make = it->second;
    }
    return make();
}
