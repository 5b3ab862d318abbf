// Transactions group layer changes and say how they animate. A transaction is
// a guard: it begins when constructed and commits when destroyed. Nested
// transactions inherit the duration, curve and disabled actions of the ones
// around them unless they set their own. Changes made outside every guard use
// the defaults: 0.25 s, the standard curve, actions enabled, no completion.
//
// A completion runs on the main thread once every animation begun inside the
// transaction (nested ones included) has ended or been removed, inner
// transactions' completions before outer ones'. When no animation began, it
// runs on the next turn of the main loop, never inside the commit.
//
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/layer/animation.h"

namespace platform {

namespace detail {
// Counts the animations a transaction waits for; shared by those animations.
struct completion_group {
    int pending = 0;
    bool committed = false;
    std::function<void()> completion;

    void add() { ++pending; }
    // An animation this group waits for has ended or was removed.
    void release();
    void commit();
};
}  // namespace detail

class transaction {
  public:
    transaction();
    ~transaction();
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;

    void set_duration(double seconds);
    void set_curve(timing_curve curve);
    void set_disable_actions(bool disabled);
    void set_completion(std::function<void()> completion);

    // The settings in force at this moment, innermost transaction first.
    static double current_duration();
    static timing_curve current_curve();
    static bool actions_disabled();
    // The completion groups of the open transactions, outermost first: an
    // animation added now holds each of them.
    static std::vector<std::shared_ptr<detail::completion_group>> open_groups();

  private:
    std::optional<double> duration_;
    std::optional<timing_curve> curve_;
    std::optional<bool> disable_actions_;
    std::shared_ptr<detail::completion_group> group_;
};

// A transaction whose changes show at once, without their implicit animations.
struct quiet_transaction {
    transaction t;
    quiet_transaction() { t.set_disable_actions(true); }
};

}  // namespace platform
