#include "platform/dispatch/heap_release.h"

#include <malloc.h>

#include <utility>

#include "platform/dispatch/queue.h"

namespace platform {

bool release_free_heap() {
    return malloc_trim(0) != 0;
}

struct heap_release::state {
    clock::duration quiet;
    std::function<void()> release;
    clock::time_point last_activity;
    bool waiting = false;
};

// Checks on the main queue whether the quiet has lasted, and waits the rest
// of it when activity came meanwhile. The check holds the state weakly: a
// destroyed owner releases nothing.
void heap_release::check_after(const std::shared_ptr<state>& s, clock::duration delay) {
    main_queue().after(delay, [weak = std::weak_ptr(s)] {
        auto held = weak.lock();
        if (!held) return;
        const auto quiet_for = current_clock()->now() - held->last_activity;
        if (quiet_for < held->quiet) {
            check_after(held, held->quiet - quiet_for);
            return;
        }
        held->waiting = false;
        global_queue().async(held->release);
    });
}

heap_release::heap_release(clock::duration quiet, std::function<void()> release)
    : state_(std::make_shared<state>()) {
    state_->quiet = quiet;
    state_->release = release ? std::move(release) : [] { release_free_heap(); };
}

heap_release::~heap_release() = default;

void heap_release::note_activity() {
    state_->last_activity = current_clock()->now();
    if (std::exchange(state_->waiting, true)) return;
    check_after(state_, state_->quiet);
}

}  // namespace platform
