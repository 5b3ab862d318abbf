// VKODelayOperation: only waits `seconds` whole seconds (5 by default; set it
// before queueing) on the current clock, then finishes with no result and no
// error. Cancelling it while it waits ends it at once; the timer's later call
// then meets a finished, cancelled operation and stays silent. The wait holds
// the operation alive until the timer fires.
#pragma once

#include <atomic>
#include <cstdint>

#include "Core/operations/base_operation.h"

class VKODelayOperation : public VKOBaseOperation {
  public:
    std::atomic<std::int64_t> seconds{5};

    void execute() override;
};
