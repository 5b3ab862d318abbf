// What the benchmarks on a display share: the process set up for the display
// as the program sets itself up, keys typed through the X server as a
// user's hands type them, and the screen read as a user reads it, through
// the X server's own record of what it drew.
#pragma once

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include "app/startup/frame_memory.h"
#include "app/startup/renderer_choice.h"
#include "platform/web/engine.h"

namespace display_bench {

// Milliseconds on the wall clock, the one clock the X server's watchers,
// the typist and the page's own stamps (performance.timeOrigin) share.
inline double wall_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// As the program does before it opens the engine and its first window: the
// system's allocator (the engine is linked in and its allocator chose before
// main ran, so the process starts again with the choice made), X from more
// than one thread, GTK's renderer and the engine's way of handing pages over
// chosen for this display, and cairo's frame memory kept. Call first in main.
inline void start_as_the_program(char** argv) {
    platform::web::choose_system_allocator_for_this_process();
    if (!std::getenv("KOVA_BENCH_STARTED_AGAIN")) {
        ::setenv("KOVA_BENCH_STARTED_AGAIN", "1", 1);
        ::execv("/proc/self/exe", argv);
    }
    // The screen is watched and typed into from threads of their own, on
    // connections of their own, beside the toolkit's.
    XInitThreads();
    startup::renderer_choice renderer = startup::choose_renderer_for_this_process();
    std::cerr << startup::renderer_log_line(renderer) << "\n";
    if (gtk_init_check()) {
        startup::forget_gtk_debug_setting(renderer);
        startup::keep_frame_memory(renderer);
    }
}

// A part of a window watched from a thread of its own, on a connection of
// its own: the wall-clock time of each change of its pixels. The X server
// reports each area drawn (damage); only that area is read back and compared
// with what was there, so the watch costs what is drawn, not a copy of the
// window every millisecond (on a machine of two processors such polling took
// one of them, and its time from what is measured).
class screen_watch {
  public:
    // The rectangle at (left, top), `width` × `height`, of the window.
    screen_watch(::Window window, int width, int height, int left = 0, int top = 0)
        : thread_([this, window, width, height, left, top] {
              run(window, left, top, width, height);
          }) {}
    ~screen_watch() {
        stop_ = true;
        thread_.join();
    }
    screen_watch(const screen_watch&) = delete;
    screen_watch& operator=(const screen_watch&) = delete;
    double last_change() const { return last_change_; }
    long changes() const { return changes_; }
    bool watching() const { return watching_; }
    // Every change's time, in order.
    std::vector<double> change_times() const {
        std::lock_guard lock(times_mutex_);
        return times_;
    }

  private:
    void run(::Window window, int left, int top, int width, int height) {
        Display* d = XOpenDisplay(nullptr);
        if (!d) return;
        int event_base = 0, error_base = 0;
        XImage* shadow = nullptr;
        Damage damage = 0;
        if (XDamageQueryExtension(d, &event_base, &error_base)) {
            damage = XDamageCreate(d, window, XDamageReportRawRectangles);
            shadow = XGetImage(d, window, left, top, width, height, AllPlanes, ZPixmap);
        }
        watching_ = shadow != nullptr;
        while (!stop_ && shadow) {
            if (!XPending(d)) {
                pollfd fd{ConnectionNumber(d), POLLIN, 0};
                poll(&fd, 1, 5);
                continue;
            }
            XEvent event;
            XNextEvent(d, &event);
            if (event.type != event_base + XDamageNotify) continue;
            // The server reports an area once it has drawn it: that is when
            // it shows, however long reading it back then takes.
            const double at = wall_ms();
            const auto& area = reinterpret_cast<XDamageNotifyEvent&>(event).area;
            const int x0 = std::max<int>(area.x - left, 0), y0 = std::max<int>(area.y - top, 0);
            const int x1 = std::min<int>(area.x + area.width - left, width);
            const int y1 = std::min<int>(area.y + area.height - top, height);
            if (x0 >= x1 || y0 >= y1) continue;
            XImage* part =
                XGetImage(d, window, left + x0, top + y0, x1 - x0, y1 - y0, AllPlanes, ZPixmap);
            if (!part) continue;
            const int pixel = shadow->bits_per_pixel / 8;
            bool changed = false;
            for (int row = 0; row < y1 - y0; ++row) {
                char* old_row = shadow->data + (y0 + row) * shadow->bytes_per_line + x0 * pixel;
                const char* new_row = part->data + row * part->bytes_per_line;
                const std::size_t bytes = static_cast<std::size_t>(x1 - x0) * pixel;
                if (std::memcmp(old_row, new_row, bytes) != 0) {
                    changed = true;
                    std::memcpy(old_row, new_row, bytes);
                }
            }
            XDestroyImage(part);
            if (changed) {
                last_change_ = at;
                ++changes_;
                std::lock_guard lock(times_mutex_);
                times_.push_back(last_change_);
            }
        }
        if (damage) XDamageDestroy(d, damage);
        if (shadow) XDestroyImage(shadow);
        XCloseDisplay(d);
    }
    std::atomic<bool> stop_{false};
    std::atomic<bool> watching_{false};
    std::atomic<double> last_change_{0};
    std::atomic<long> changes_{0};
    mutable std::mutex times_mutex_;
    std::vector<double> times_;
    std::thread thread_;
};

// Types through the X server from a thread of its own, on a connection of
// its own, a key every `interval`, as a user's hands go on whatever the
// program is busy with (keys typed from the main thread would wait for it).
class typist {
  public:
    typist(std::string text, std::chrono::milliseconds interval)
        : thread_([this, text = std::move(text), interval] { run(text, interval); }) {}
    ~typist() { thread_.join(); }
    typist(const typist&) = delete;
    typist& operator=(const typist&) = delete;
    bool done() const { return done_; }
    double first_sent() const { return first_sent_; }
    double last_sent() const { return last_sent_; }
    // When each key was sent; read once done.
    const std::vector<double>& sent() const { return sent_; }

  private:
    void run(const std::string& text, std::chrono::milliseconds interval) {
        if (Display* d = XOpenDisplay(nullptr)) {
            auto next = std::chrono::steady_clock::now();
            for (const char c : text) {
                const KeyCode code =
                    XKeysymToKeycode(d, c == ' ' ? XK_space : static_cast<KeySym>(c));
                last_sent_ = wall_ms();
                sent_.push_back(last_sent_);
                if (first_sent_ == 0) first_sent_ = last_sent_.load();
                XTestFakeKeyEvent(d, code, True, CurrentTime);
                XTestFakeKeyEvent(d, code, False, CurrentTime);
                XFlush(d);
                next += interval;
                std::this_thread::sleep_until(next);
            }
            XCloseDisplay(d);
        }
        done_ = true;
    }
    std::atomic<bool> done_{false};
    std::atomic<double> first_sent_{0};
    std::atomic<double> last_sent_{0};
    std::vector<double> sent_;
    std::thread thread_;
};

// When the window's frames were drawn (the start and the end of each paint
// of its frame clock, on the wall clock), while this lives.
class window_frames {
  public:
    explicit window_frames(GtkWidget* window)
        : clock_(gtk_widget_get_frame_clock(window)),
          handler_(g_signal_connect(clock_, "after-paint", G_CALLBACK(on_paint), &times_)),
          start_handler_(g_signal_connect(clock_, "before-paint", G_CALLBACK(on_paint), &starts_)) {
    }
    ~window_frames() {
        g_signal_handler_disconnect(clock_, handler_);
        g_signal_handler_disconnect(clock_, start_handler_);
    }
    window_frames(const window_frames&) = delete;
    window_frames& operator=(const window_frames&) = delete;
    const std::vector<double>& times() const { return times_; }
    // How long each frame took the main thread, from its start to its end.
    std::vector<double> lengths() const {
        std::vector<double> v;
        for (std::size_t i = 0; i < std::min(times_.size(), starts_.size()); ++i)
            v.push_back(times_[i] - starts_[i]);
        return v;
    }

  private:
    static void on_paint(GdkFrameClock*, gpointer times) {
        static_cast<std::vector<double>*>(times)->push_back(wall_ms());
    }
    GdkFrameClock* clock_;
    std::vector<double> times_, starts_;
    gulong handler_, start_handler_;
};

// 200 keys of everyday words, as the typing rounds type them.
inline std::string everyday_keys(std::size_t count = 200) {
    const std::string letters = "the quick brown fox jumps over the lazy dog ";
    std::string keys;
    for (std::size_t i = 0; i < count; ++i) keys += letters[i % letters.size()];
    return keys;
}

// The page stamps, on the wall clock, each change of the body by a key and
// the start of the page's next frame after it (run in the page's script
// world at the start of its document).
inline const char* const k_input_stamps =
    "window.kova_inputs = []; window.kova_input_frames = [];"
    "document.addEventListener('input', function () {"
    "  var i = window.kova_inputs.length;"
    "  window.kova_inputs.push(performance.timeOrigin + performance.now());"
    "  requestAnimationFrame(function () {"
    "    window.kova_input_frames[i] = performance.timeOrigin + performance.now();"
    "  });"
    "}, true);";

// When a key showed: the first change of the screen once it was both sent
// and in the body (a change before that, such as the page's own drawing
// while it loads, cannot show it); a negative number when none came.
inline double shown_at(const std::vector<double>& changes, double sent, double in_body) {
    const auto shown = std::lower_bound(changes.begin(), changes.end(), std::max(sent, in_body));
    return shown == changes.end() ? -1 : *shown;
}

// The median, the 95th percentile and the longest of `values`
// (milliseconds), as counters named after `name`.
inline void report(benchmark::State& state, const std::string& name, std::vector<double> values) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    state.counters[name + "_median_ms"] = values[values.size() / 2];
    state.counters[name + "_p95_ms"] =
        values[std::min(values.size() - 1, values.size() * 95 / 100)];
    state.counters[name + "_max_ms"] = values.back();
}

}  // namespace display_bench
