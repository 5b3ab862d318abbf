/*
 * Keeps a stack of open transactions and answers which animation settings apply now. A lookup
 * walks from the innermost transaction outwards, takes the first value that was set and otherwise
 * falls back to a default. The completion lives in a shared group rather than in the transaction
 * itself, so animations that hold the group can still trigger it after the guard is gone.
 */
#include "platform/layer/transaction.h"

#include "platform/dispatch/queue.h"

namespace platform {

namespace {
// The open transactions of the main thread, innermost last.
std::vector<transaction*>& stack() {
    static std::vector<transaction*> open;
    return open;
}
}  // namespace

void detail::completion_group::release() {
    if (pending > 0) --pending;
    if (pending == 0 && committed && completion) {
        // Moved out before it runs, so a callback that reaches this group again finds nothing left
        // to run.
        auto run = std::move(completion);
        completion = nullptr;
        run();
    }
}

void detail::completion_group::commit() {
    committed = true;
    if (pending > 0 || !completion) return;
    // Nothing began: the completion runs on the next loop turn, never inside
    // the commit, so a caller's code after the guard runs first.
    main_queue().async([run = std::move(completion)] { run(); });
    completion = nullptr;
}

transaction::transaction() : group_(std::make_shared<detail::completion_group>()) {
    stack().push_back(this);
}

transaction::~transaction() {
    auto& open = stack();
    if (!open.empty() && open.back() == this) {
        open.pop_back();
    } else {
        // A guard destroyed out of order is removed from wherever it stands, leaving the others in
        // place.
        std::erase(open, this);
    }
    group_->commit();
}

void transaction::set_duration(double seconds) {
    duration_ = seconds;
}
void transaction::set_curve(timing_curve curve) {
    curve_ = curve;
}
void transaction::set_disable_actions(bool disabled) {
    disable_actions_ = disabled;
}
void transaction::set_completion(std::function<void()> completion) {
    group_->completion = std::move(completion);
}

double transaction::current_duration() {
    const auto& open = stack();
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        // Tests whether a value was set, not how large it is: an inner duration of 0 hides an
        // outer 0.5.
        if ((*it)->duration_) return *(*it)->duration_;
    }
    return 0.25;
}

timing_curve transaction::current_curve() {
    const auto& open = stack();
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        if ((*it)->curve_) return *(*it)->curve_;
    }
    return timing_curve::standard;
}

bool transaction::actions_disabled() {
    const auto& open = stack();
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        if ((*it)->disable_actions_) return *(*it)->disable_actions_;
    }
    return false;
}

std::vector<std::shared_ptr<detail::completion_group>> transaction::open_groups() {
    std::vector<std::shared_ptr<detail::completion_group>> groups;
    for (auto* t : stack()) groups.push_back(t->group_);
    return groups;
}

}  // namespace platform
