// Gives the memory allocator's free pages back to the system once the
// process has been quiet for a while after some work.
//
// Drawing a large window frees big pixel buffers every frame, and the
// allocator keeps what they leave behind (a high top of its heap, holes
// between live blocks) for the next frame: after a burst of work the process
// holds megabytes it no longer uses. Releasing them while work goes on would
// cost each frame page faults, so the release waits until no activity has
// been noted for `quiet`, then runs once, away from the main thread, and not
// again until new activity has been noted and has ended.
#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch/clock.h"

namespace platform {

// Returns the free pages of every arena of the allocator to the system;
// whether it found any to return.
bool release_free_heap();

class heap_release {
  public:
    // `release` runs on a background queue (release_free_heap by default).
    explicit heap_release(clock::duration quiet, std::function<void()> release = nullptr);
    ~heap_release();
    heap_release(const heap_release&) = delete;
    heap_release& operator=(const heap_release&) = delete;

    // Work happened now (a frame was painted): the release waits for `quiet`
    // from here. Cheap enough for every frame. Main thread.
    void note_activity();

  private:
    struct state;
    static void check_after(const std::shared_ptr<state>& s, clock::duration delay);
    std::shared_ptr<state> state_;
};

}  // namespace platform
