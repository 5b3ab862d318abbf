/*
 * Runs passes over a table's visible rows, with one turn for each row that still lacks a real
 * picture. A timer tick enters roll, which collects the turns and chains them on the queue; a turn
 * hops to the main queue to call its cell, and the cell ends it through finish_operation. The
 * rolling flag holds off further ticks until the chain completes or the application becomes active
 * again. A shared_ptr must own the roller before its timer or observers are made, since both rely
 * on weak_from_this.
 */
#include "people/table_roller.h"

#include <algorithm>

#include "Core/lifecycle/app_activity.h"
#include "Core/operations/chain.h"
#include "Core/preferences/preference_data.h"
#include "platform/dispatch/queue.h"
#include "toolkit/table/table_view.h"

namespace {

// One row's turn: hands the cell its call on the main thread and waits for
// the cell to end it.
class VKOMacTableRollerOperation : public VKOBaseOperation {
  public:
    std::weak_ptr<VKOMacTableCellRollerProtocol> cell;
    std::weak_ptr<VKOMacTableRoller> roller;

    // Returns once the block is posted, leaving the turn open. The block holds strong references,
    // so cell and roller outlive the wait for the main queue.
    void execute() override {
        auto c = cell.lock();
        auto r = roller.lock();
        if (!c || !r) throw VKOError(data_error::missing_data);
        auto self = std::static_pointer_cast<VKOBaseOperation>(shared_from_this());
        platform::main_queue().async([c, r, self] {
            if (self->is_finished()) return;
            c->reload_sender_icon(r, c, self);
        });
    }
};

}  // namespace

VKOMacTableRoller::VKOMacTableRoller(std::string id, std::weak_ptr<VKOMacTableRollerProtocol> owner)
    : identifier(std::move(id)), table(std::move(owner)) {}

VKOMacTableRoller::~VKOMacTableRoller() {
    resign_token_.reset();
    become_token_.reset();
    queue.cancel_all_operations();
}

VKORepeater& VKOMacTableRoller::roll_timer() {
    if (!timer_) {
        // The roller owns the timer, so a strong capture here would form a cycle and keep the
        // roller alive.
        std::weak_ptr<VKOMacTableRoller> weak = weak_from_this();
        timer_ = std::make_unique<VKORepeater>(roll_interval, 0.0, platform::main_queue(),
                                               [weak](VKORepeater&) {
                                                   if (auto self = weak.lock()) self->roll();
                                               });
        timer_->start();
    }
    return *timer_;
}

void VKOMacTableRoller::observe_application_activity() {
    std::weak_ptr<VKOMacTableRoller> weak = weak_from_this();
    auto& centre = platform::notification_center::default_center();
    resign_token_ = centre.add_observer(std::string(app_will_resign_active_noty), nullptr,
                                        [weak](const platform::notification&) {
                                            if (auto self = weak.lock())
                                                self->app_moved_to_background();
                                        });
    become_token_ = centre.add_observer(std::string(app_did_become_active_noty), nullptr,
                                        [weak](const platform::notification&) {
                                            if (auto self = weak.lock())
                                                self->app_moved_to_foreground();
                                        });
}

void VKOMacTableRoller::app_moved_to_background() {
    queue.cancel_all_operations();
}

void VKOMacTableRoller::app_moved_to_foreground() {
    rolling = false;
}

void VKOMacTableRoller::finish_operation(const std::shared_ptr<VKOBaseOperation>& turn) {
    if (!turn) return;
    // The check runs inside the block, so a second call for the same turn is judged after the
    // first has taken effect.
    platform::main_queue().async([turn] {
        if (!turn->is_finished()) turn->finish_op({}, nullptr, true);
    });
}

void VKOMacTableRoller::roll() {
    if (rolling) return;
    rolling = true;
    // Drops turns left over from a pass that deactivation cut short.
    queue.cancel_all_operations();

    VKOOperationList turns;
    auto owner = table.lock();
    auto view = owner ? owner->table_view() : nullptr;
    if (view && identifier == icon_roller_identifier) {
        const index_set visible = view->visible_row_indexes(0);
        for (const auto& row_view : view->row_views) {
            if (!row_view || !visible.count(row_view->row)) continue;
            auto cell =
                std::dynamic_pointer_cast<VKOMacTableCellRollerProtocol>(row_view->cell_view);
            if (!cell) continue;
            if (VKOPreferenceData::shared().get_int("pref_show_icons") != 1) continue;
            if (!cell->roller_has_message() || cell->icon_fetched()) continue;
            auto turn = std::make_shared<VKOMacTableRollerOperation>();
            turn->cell = cell;
            turn->roller = weak_from_this();
            make_tolerant(*turn);
            turns.push_back(turn);
        }
    }
    std::weak_ptr<VKOMacTableRoller> weak = weak_from_this();
    // A pass cut short by deactivation does not end: activation does.
    add_chain(queue, turns, [weak](const VKOOperationList& ops) {
        // One cancelled turn is enough to leave rolling true. If the application is deactivated
        // during the second of three turns, this returns early, later ticks stop at the first test
        // in roll, and app_moved_to_foreground lets them through again.
        const bool interrupted =
            std::any_of(ops.begin(), ops.end(), [](const auto& op) { return op->is_cancelled(); });
        if (interrupted) return;
        // The flag belongs to the main thread, so it is cleared there whichever thread completes
        // the chain.
        platform::main_queue().async([weak] {
            if (auto self = weak.lock()) self->rolling = false;
        });
    });
}
