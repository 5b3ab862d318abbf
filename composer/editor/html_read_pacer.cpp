/*
 * Both kinds of request end in next(), which either starts a read or sets a timer, and which runs
 * again after each answer and each timer. The timer and the answer hold the state only weakly, so
 * neither keeps it alive once the pacer is gone.
 */
#include "composer/editor/html_read_pacer.h"

#include "platform/dispatch/queue.h"

struct VKOHtmlReadPacer::state : std::enable_shared_from_this<state> {
    reader read;
    platform::clock::duration interval;
    bool reading = false;
    bool change_pending = false;
    bool timer_set = false;
    // Lets the first change be read at once, since last_start holds no real time until then.
    bool read_before = false;
    platform::clock::time_point last_start{};
    std::vector<std::function<void()>> waiting;

    void next() {
        if (reading) return;
        // Callers queued so far share one read; those who ask while it is out wait for the next.
        if (!waiting.empty()) {
            std::vector<std::function<void()>> done;
            done.swap(waiting);
            start(std::move(done));
            return;
        }
        if (!change_pending) return;
        const auto now = platform::current_clock()->now();
        if (!read_before || now - last_start >= interval) {
            start({});
            return;
        }
        // With a 500 ms interval and a read started at 1000, a change at 1200 sets a 300 ms timer
        // and one at 1300 adds none. If read_now starts a read at 1400, the timer at 1500 finds
        // nothing pending, or waits 400 ms more.
        if (timer_set) return;
        timer_set = true;
        std::weak_ptr<state> weak = weak_from_this();
        platform::main_queue().after(last_start + interval - now, [weak] {
            if (auto self = weak.lock()) {
                self->timer_set = false;
                self->next();
            }
        });
    }

    void start(std::vector<std::function<void()>> done) {
        reading = true;
        read_before = true;
        // Whatever changed so far is in this read.
        change_pending = false;
        last_start = platform::current_clock()->now();
        std::weak_ptr<state> weak = weak_from_this();
        read([weak, done = std::move(done)] {
            auto self = weak.lock();
            // Cleared before the callbacks, so one that calls read_now starts its read at once;
            // they run even when the pacer is gone.
            if (self) self->reading = false;
            for (const auto& d : done)
                if (d) d();
            if (self) self->next();
        });
    }
};

VKOHtmlReadPacer::VKOHtmlReadPacer(reader read, platform::clock::duration interval)
    : state_(std::make_shared<state>()) {
    state_->read = std::move(read);
    state_->interval = interval;
}

VKOHtmlReadPacer::~VKOHtmlReadPacer() = default;

void VKOHtmlReadPacer::changed() {
    state_->change_pending = true;
    state_->next();
}

void VKOHtmlReadPacer::read_now(std::function<void()> done) {
    state_->waiting.push_back(std::move(done));
    state_->next();
}
