/*
 * Ends the operation from a block scheduled on the global queue, so execute itself returns without
 * waiting.
 */
#include "Core/operations/delay_operation.h"

#include <chrono>

#include "platform/dispatch/queue.h"

void VKODelayOperation::execute() {
    // Keeps the operation alive until the block has run.
    auto self = std::static_pointer_cast<VKODelayOperation>(shared_from_this());
    platform::global_queue().after(std::chrono::seconds(seconds.load()),
                                   [self] { self->finish_op({}, nullptr, true); });
}
