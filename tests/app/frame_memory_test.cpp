// Frames GTK draws with cairo on the test's display, in this process.
#include "app/startup/frame_memory.h"

#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "tests/support/main_loop.h"

namespace {

// Pages the main thread has touched for the first time (minor faults).
long first_touches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

struct painted_frames {
    int count = 0;
    // First touches by the frames after the first few (which may still be
    // making what is then kept).
    long touched_from = -1;
    long touched = 0;
};

constexpr int k_warm_frames = 10;
constexpr int k_counted_frames = 30;
constexpr int k_width = 640, k_height = 480;

// A widget whose every frame is a new colour over all of it: the frame draws
// nothing of its own that needs memory, so what it touches is the frame's.
class changing_colour : public Gtk::Widget {
  public:
    explicit changing_colour(painted_frames& frames) : frames_(frames) {
        set_hexpand(true);
        set_vexpand(true);
        add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
            queue_draw();
            return true;
        });
    }

  protected:
    void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override {
        const float shade = (++frames_.count % 10) / 10.0f;
        snapshot->append_color(Gdk::RGBA(shade, 1 - shade, 0.5),
                               Gdk::Rectangle(0, 0, get_width(), get_height()));
        if (frames_.count == k_warm_frames) frames_.touched_from = first_touches();
        if (frames_.count == k_warm_frames + k_counted_frames)
            frames_.touched = first_touches() - frames_.touched_from;
    }

  private:
    painted_frames& frames_;
};

// Each frame paints the whole window anew, as a page does when a key changes
// it. A frame that made its memory anew would touch every page of a window's
// image for the first time again; frames drawn in the memory kept for them
// touch next to none.
TEST(FrameMemory, CairoFramesReuseTheirMemoryInsteadOfMakingItAnew) {
    setenv("GSK_RENDERER", "cairo", 1);
    ASSERT_TRUE(gtk_init_check());
    startup::keep_frame_memory({"cairo", "cairo", "the test's"});
    Gtk::init_gtkmm_internals();
    painted_frames frames;
    Gtk::Window window;
    window.set_default_size(k_width, k_height);
    changing_colour area(frames);
    window.set_child(area);
    window.present();
    ASSERT_TRUE(kova_test::run_until(
        [&] { return frames.count > k_warm_frames + k_counted_frames; }, std::chrono::seconds(30)));
    const long image_pages = k_width * k_height * 4 / sysconf(_SC_PAGESIZE);
    EXPECT_LT(frames.touched / k_counted_frames, image_pages / 4)
        << frames.touched << " pages first touched in " << k_counted_frames
        << " frames of a window whose image has " << image_pages;
}

}  // namespace
