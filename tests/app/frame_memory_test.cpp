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

// A widget whose every frame is new over all of it: a colour, which needs
// no memory of its own to draw, or a new picture from the same pixels, which
// the frame reads into an image of its own, as with a page's frame.
class changing_frame : public Gtk::Widget {
  public:
    changing_frame(painted_frames& frames, bool picture)
        : frames_(frames),
          pixels_(picture
                      ? g_bytes_new_take(g_malloc0(k_width * k_height * 4), k_width * k_height * 4)
                      : nullptr) {
        set_hexpand(true);
        set_vexpand(true);
        add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
            queue_draw();
            return true;
        });
    }
    ~changing_frame() override {
        if (pixels_) g_bytes_unref(pixels_);
    }

  protected:
    void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override {
        const float shade = (++frames_.count % 10) / 10.0f;
        const Gdk::Rectangle all(0, 0, get_width(), get_height());
        if (pixels_) {
            GdkTexture* picture =
                gdk_memory_texture_new(k_width, k_height, GDK_MEMORY_DEFAULT, pixels_, k_width * 4);
            const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(get_width()),
                                                              static_cast<float>(get_height()));
            gtk_snapshot_append_texture(snapshot->gobj(), picture, &bounds);
            g_object_unref(picture);
        } else {
            snapshot->append_color(Gdk::RGBA(shade, 1 - shade, 0.5), all);
        }
        if (frames_.count == k_warm_frames) frames_.touched_from = first_touches();
        if (frames_.count == k_warm_frames + k_counted_frames)
            frames_.touched = first_touches() - frames_.touched_from;
    }

  private:
    painted_frames& frames_;
    GBytes* pixels_;
};

// Each frame paints the whole window anew, as a page does when a key changes
// it. A frame that made its memory anew would touch every page of a window's
// image for the first time again; frames drawn in the memory kept for them
// touch next to none.
TEST(FrameMemory, CairoFramesReuseTheirMemoryInsteadOfMakingItAnew) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator takes the place of the C library's, whose "
                    "settings keep the frames' memory, and holds back what is freed";
#endif
    setenv("GSK_RENDERER", "cairo", 1);
    ASSERT_TRUE(gtk_init_check());
    Gtk::init_gtkmm_internals();
    startup::keep_frame_memory({"cairo", "cairo", "the test's"});
    const long image_pages = k_width * k_height * 4 / sysconf(_SC_PAGESIZE);
    for (const bool picture : {false, true}) {
        SCOPED_TRACE(picture ? "a new picture each frame" : "a new colour each frame");
        painted_frames frames;
        Gtk::Window window;
        window.set_default_size(k_width, k_height);
        changing_frame area(frames, picture);
        window.set_child(area);
        window.present();
        ASSERT_TRUE(
            kova_test::run_until([&] { return frames.count > k_warm_frames + k_counted_frames; },
                                 std::chrono::seconds(30)));
        EXPECT_LT(frames.touched / k_counted_frames, image_pages / 4)
            << frames.touched << " pages first touched in " << k_counted_frames
            << " frames of a window whose image has " << image_pages;
    }
}

}  // namespace
