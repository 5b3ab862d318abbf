// VKOMacTableRoller: every 2 seconds, hands each visible row of a layer table
// that still shows no real picture a turn in which the row asks for its
// sender's icon with fetching allowed, one row at a time. Rows filling
// themselves ask without fetching, so the turns are what fetches pictures
// for the list, and only for rows on screen.
//
// Main thread: roll, the cells' callbacks and the activity handlers. The
// turns run on the roller's own queue, one at a time; a turn ends only when
// its cell calls finish_operation.
#pragma once

#include <memory>
#include <string>

#include "Core/operations/base_operation.h"
#include "Core/utilities/repeater.h"
#include "platform/foundation/notification_center.h"
#include "platform/operation/operation_queue.h"

class LMNTableView;
class VKOMacTableRoller;

// The table controller that owns a roller: it gives the roller its table.
class VKOMacTableRollerProtocol {
  public:
    virtual ~VKOMacTableRollerProtocol() = default;
    virtual const std::shared_ptr<LMNTableView>& table_view() = 0;
};

// A row cell that takes turns (the thread list's row). Called on the main
// thread. reload_sender_icon must end the turn exactly once, through
// roller->finish_operation(turn), on every path.
class VKOMacTableCellRollerProtocol {
  public:
    virtual ~VKOMacTableCellRollerProtocol() = default;
    // The row shows a message.
    virtual bool roller_has_message() const = 0;
    // A real picture (not the initials one) is shown.
    virtual bool icon_fetched() const = 0;
    virtual void reload_sender_icon(const std::shared_ptr<VKOMacTableRoller>& roller,
                                    const std::shared_ptr<VKOMacTableCellRollerProtocol>& cell,
                                    const std::shared_ptr<VKOBaseOperation>& turn) = 0;
};

class VKOMacTableRoller : public std::enable_shared_from_this<VKOMacTableRoller> {
  public:
    static constexpr const char* icon_roller_identifier = "ICON_ROLLER";
    static constexpr double roll_interval = 2.0;

    VKOMacTableRoller(std::string identifier, std::weak_ptr<VKOMacTableRollerProtocol> table);
    ~VKOMacTableRoller();

    const std::string identifier;
    const std::weak_ptr<VKOMacTableRollerProtocol> table;
    bool rolling = false;
    platform::operation_queue queue{"table_roller", 1};

    // The 2-second tick on the main queue, made and started on first use.
    VKORepeater& roll_timer();
    // One pass over the visible rows (a tick calls it).
    void roll();
    // Follows the application's activity notifications (the owner calls it
    // once, after making the roller).
    void observe_application_activity();
    // Cancels the turns still queued.
    void app_moved_to_background();
    // Lets the next tick start a fresh pass.
    void app_moved_to_foreground();
    // Ends a turn, from the cell, on the main queue.
    void finish_operation(const std::shared_ptr<VKOBaseOperation>& turn);

  private:
    std::unique_ptr<VKORepeater> timer_;
    platform::observer_token resign_token_;
    platform::observer_token become_token_;
};
