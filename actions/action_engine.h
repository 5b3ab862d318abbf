// The run engine: a batch of stored actions runs strictly one action after
// another, and the outcome of each (done, failed with its error, cancelled)
// is written on its row, then up its group rows.
//
// An action is carried out by one VKOActionGenericOperation built for its
// type (VKOActionOperationTable): its chain is the Gmail request, then a
// VKOActionGenericCompleteDataOperation that changes the store and records
// the outcome in one transaction, then any follow-up. A failed or cancelled
// action never stops the next one. A row whose type has no operation is
// recorded as failed, never to be retried, and the batch goes on.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <vector>

#include "Core/operations/data_operation.h"
#include "Core/operations/operation.h"
#include "actions/action_utility.h"

class VKOActionShadow;

// The outcome of one action run.
class VKOActionResult {
  public:
    explicit VKOActionResult(std::shared_ptr<VKOActionShadow> shadow)
        : action_shadow(std::move(shadow)) {}
    bool success = false;
    std::optional<std::vector<VKOError>> errors;
    std::shared_ptr<VKOActionShadow> action_shadow;
};

// What both sides of an action share: the snapshot it works on, given
// directly or found through the chain. Only for VKOBaseOperation subclasses.
class VKOActionGenericOperationProtocol {
  public:
    virtual ~VKOActionGenericOperationProtocol() = default;

    // Set before the operation is queued.
    std::shared_ptr<VKOActionShadow> action_shadow;

    // Its own snapshot, else its first dependency's result when that is a
    // snapshot, else its parent's; throws action_error::missing_action.
    std::shared_ptr<VKOActionShadow> get_action_shadow() const;
    // The first dependency's result; empty without one.
    std::any previous_result() const;
    std::shared_ptr<VKOBaseOperation> parent_operation() const;

  private:
    const VKOBaseOperation& operation() const;
};

// The remote side of one action. Needs: a snapshot. Produces: the
// VKOActionResult of its completion step. Its failure is its own: it never
// interrupts the next action of the batch nor is copied to the batch.
class VKOActionGenericOperation : public VKOOperation<std::shared_ptr<VKOActionResult>>,
                                  public VKOActionGenericOperationProtocol {
  public:
    VKOActionGenericOperation();

    // Builds and starts the action's chain (usually through run_children
    // with op_class and the completion step's class). Throwing fails the
    // operation and writes nothing on the row. The base throws
    // action_error::cannot_execute_none.
    virtual void run_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow);

    void execute() override;
};

// The store side of one action: runs after the request even when it failed
// or was cancelled, and records the outcome in the same transaction as the
// local change. A subclass that wants to be interrupted like an ordinary
// step clears ensure_execution in its constructor.
class VKOActionGenericCompleteDataOperation
    : public VKODataOperation<std::shared_ptr<VKOActionResult>>,
      public VKOActionGenericOperationProtocol {
  public:
    using error_list = std::optional<std::vector<VKOError>>;

    VKOActionGenericCompleteDataOperation();

    // The local change, reading Gmail's answer through previous_result();
    // called only when the request neither failed nor was cancelled. Throws
    // to report failure (the changes made so far are kept with the outcome).
    // The base throws action_error::cannot_execute_none.
    virtual void complete_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow,
                                        platform::entity::transaction& tx);

    // Writes the outcome on the row and up its ancestors. Done clears the
    // row's old error; a failure keeps the row runnable while it is
    // retryable and retried fewer than 5 times. An ancestor that has not
    // failed takes the row's state and error, so a group keeps the error of
    // its first failure.
    virtual std::shared_ptr<VKOActionResult> produce_action_result(
        const std::shared_ptr<VKOActionShadow>& shadow, bool canceled, const error_list& errors,
        platform::entity::transaction& tx);

    std::shared_ptr<VKOActionResult> data(platform::entity::transaction& tx) override;
};

// Reloads the snapshot from its row just before the action runs (after a
// draft upload changed what the row points at). Its failure does not stop
// the action.
class VKOActionNeedsUpdateBeforeRunningDataOperation : public VKODataOperation<std::monostate>,
                                                       public VKOActionGenericOperationProtocol {
  public:
    VKOActionNeedsUpdateBeforeRunningDataOperation();
    std::monostate data(platform::entity::transaction& tx) override;
};

// Writes a run state on the rows of the batch and their members, passing
// over rows marked not to run with everything under them.
class VKOActionUpdateRunStateDataOperation : public VKODataOperation<std::monostate> {
  public:
    std::optional<VKOActionShadowList> action_multiple_shadow;
    vko_action_run_state action_run_state = vko_action_run_state::created;
    std::monostate data(platform::entity::transaction& tx) override;
};

// Makes the operation of every runnable action of the batch, oldest first,
// and runs them one at a time. Result: the results of its children.
class VKOActionMultipleStartRunOperation : public VKOOperation<std::vector<std::any>> {
  public:
    std::optional<VKOActionShadowList> action_multiple_shadow;
    void execute() override;
};

// One batch: marks its rows running, then starts them. Needs: the snapshots
// (its field, or its first dependency's result). An empty batch ends at once.
// Its error is the last error an action's request copied upward.
class VKOActionMultipleRunOperation : public VKOOperation<std::vector<std::any>> {
  public:
    std::optional<VKOActionShadowList> action_multiple_shadow;
    void execute() override;
};

// Which operation carries out a stored type. Later subsystems register
// their operations at start-up; a type without one fails its own row.
class VKOActionOperationTable {
  public:
    using factory = std::function<std::shared_ptr<VKOActionGenericOperation>()>;

    static void register_operation(vko_action_type type, factory make);
    static void unregister_operation(vko_action_type type);
    // The new operation of the type; none when nothing is registered.
    static std::shared_ptr<VKOActionGenericOperation> make_operation(vko_action_type type);
};
