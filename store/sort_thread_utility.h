// The thread-list index: one VKOThreadSort row per thread and folder in which
// the thread has a visible message, plus one row in its account's all-mail
// folder. Every writer that changes a thread's messages, their folders or the
// thread's pending actions calls these inside the same write transaction, so
// the list changes in the same save as the data it shows. Only the given
// thread's rows are read or written.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/entity/model.h"
#include "store/model/enums.h"

namespace platform::entity {
class transaction;
}

class VKOThread;

class VKOSortThreadUtility {
  public:
    // Brings every row of the thread in step with its visible messages, then
    // the all-mail row and the pending-action flags.
    static void update_thread_sort(VKOThread& thread, platform::entity::transaction& tx);
    // Creates, refreshes or deletes the thread's all-mail row.
    static void fill_sort_rows(VKOThread& thread, platform::entity::transaction& tx);
    // Recomputes `action_removed` of the thread's folder rows from its pending actions.
    static void apply_pending_actions(VKOThread& thread);
    // Marks every row of the thread changed so that live lists redraw it.
    static void touch_sort_rows(VKOThread& thread);
    // Read, unread, star and unstar take effect on the stored messages at once.
    static void apply_local_flag_action(VKOThread& thread, vko_action_type type,
                                        platform::entity::transaction& tx);
    // The date's "yyyyMMdd" text in the current time zone as a number; 0 for
    // no date.
    static std::int32_t day_number(const std::optional<platform::entity::date>& date);
};
