// Paces the editor's reads of its page's HTML while the user types. A read
// starts at most once per interval (from the start of one to the start of
// the next), and only one is out at a time: a page busy with a long body
// answers late, and reads asked meanwhile would run back to back once it
// caught up, each bringing the whole body again (the page answers a read
// that names an older version with every piece). A change reported while a
// read is out is read once that read has come back, so the last keys always
// reach a read after typing stops.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch/clock.h"

class VKOHtmlReadPacer {
  public:
    // Starts one read; the read calls `answered` once its answer was taken
    // (or failed), and may call it from a later turn.
    using reader = std::function<void(std::function<void()> answered)>;

    VKOHtmlReadPacer(reader read, platform::clock::duration interval);
    ~VKOHtmlReadPacer();
    VKOHtmlReadPacer(const VKOHtmlReadPacer&) = delete;
    VKOHtmlReadPacer& operator=(const VKOHtmlReadPacer&) = delete;

    // The page reported a change: read it, as soon as the pace allows.
    void changed();
    // A read that must not wait for the pace (a flush, the read at load):
    // it starts at once, or right after the read that is out; `done` runs
    // once it has been answered.
    void read_now(std::function<void()> done);

  private:
    struct state;
    std::shared_ptr<state> state_;
};
