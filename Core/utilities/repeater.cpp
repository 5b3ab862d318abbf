/*
 * Converts the interval from fractional seconds to the clock's duration and gives the timer a
 * callback that captures this, which copying would leave pointing elsewhere.
 */
#include "Core/utilities/repeater.h"

#include <chrono>

VKORepeater::VKORepeater(double interval, double tolerance, platform::dispatch_queue queue,
                         handler on_fire)
    : interval_(interval),
      tolerance_(tolerance),
      handler_(std::move(on_fire)),
      timer_(std::chrono::duration_cast<platform::clock::duration>(
                 std::chrono::duration<double>(interval)),
             queue ? std::move(queue) : platform::global_queue(), [this] { handler_(*this); }) {}
