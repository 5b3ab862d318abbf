// The user's hands for a window of the test process: keys and pointer
// through the X server (XTest), so that the window receives them as it
// receives real input, focus and grabs included. Header only: only the tests
// on a display link X11 and its test extension. Main thread.
#pragma once

#include <gtkmm.h>

#include <gdk/x11/gdkx.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/main_loop.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace kova_test {

class display_input {
  public:
    explicit display_input(Gtk::Window& window) : window_(window), x_(XOpenDisplay(nullptr)) {}
    ~display_input() {
        if (x_) XCloseDisplay(x_);
    }
    display_input(const display_input&) = delete;
    display_input& operator=(const display_input&) = delete;

    // A display to send to and a window shown on it.
    bool ready() const { return x_ && xid() != 0; }

    // Raises the window and gives it the keyboard; true once GTK counts it
    // as the active window.
    bool focus() {
        if (!ready()) return false;
        XRaiseWindow(x_, xid());
        XSetInputFocus(x_, xid(), RevertToParent, CurrentTime);
        XSync(x_, False);
        return run_until([&] { return window_.is_active(); }, std::chrono::seconds(5));
    }

    // A press and release of `button` at (x, y) of the widget's own
    // coordinates.
    void click(Gtk::Widget& widget, double x, double y, unsigned button = 1) {
        move_to(widget, x, y);
        XTestFakeButtonEvent(x_, button, True, CurrentTime);
        XTestFakeButtonEvent(x_, button, False, CurrentTime);
        settle();
    }
    void click_middle(Gtk::Widget& widget, unsigned button = 1) {
        click(widget, widget.get_width() / 2.0, widget.get_height() / 2.0, button);
    }
    // The button held down at (x, y) of the widget, and let go where the
    // pointer is then: a drag is a press, moves and a release.
    void press(Gtk::Widget& widget, double x, double y, unsigned button = 1) {
        move_to(widget, x, y);
        XTestFakeButtonEvent(x_, button, True, CurrentTime);
        settle();
    }
    void release(unsigned button = 1) {
        XTestFakeButtonEvent(x_, button, False, CurrentTime);
        settle();
    }
    void move_to(Gtk::Widget& widget, double x, double y) {
        const auto [rx, ry] = settled_on_screen(widget, x, y);
        XTestFakeMotionEvent(x_, -1, rx, ry, CurrentTime);
        settle();
    }

    // The widget's pixels as the screen shows them (0xRRGGBB, row by row);
    // empty when it is not on the screen.
    std::vector<unsigned long> pixels(Gtk::Widget& widget) {
        const int w = widget.get_width(), h = widget.get_height();
        if (!x_ || w <= 0 || h <= 0) return {};
        const auto [rx, ry] = on_screen(widget, 0, 0);
        XSync(x_, False);
        XImage* image = XGetImage(x_, DefaultRootWindow(x_), rx, ry, unsigned(w), unsigned(h),
                                  AllPlanes, ZPixmap);
        if (!image) return {};
        std::vector<unsigned long> out;
        out.reserve(std::size_t(w) * std::size_t(h));
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) out.push_back(XGetPixel(image, i, j) & 0xffffff);
        XDestroyImage(image);
        return out;
    }

    // One key with the modifiers held around it (X key symbols).
    void key(KeySym sym, const std::vector<KeySym>& modifiers = {}) {
        const KeyCode code = XKeysymToKeycode(x_, sym);
        // A symbol on the key's shifted level needs Shift as well.
        std::vector<KeySym> held = modifiers;
        if (XkbKeycodeToKeysym(x_, code, 0, 0) != sym && XkbKeycodeToKeysym(x_, code, 0, 1) == sym)
            held.push_back(XK_Shift_L);
        for (auto m : held) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, m), True, CurrentTime);
        XTestFakeKeyEvent(x_, code, True, CurrentTime);
        XTestFakeKeyEvent(x_, code, False, CurrentTime);
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, *it), False, CurrentTime);
        settle();
    }
    // Printable ASCII text, one key at a time.
    void type(const std::string& text) {
        for (char c : text) {
            const std::string one(1, c);
            KeySym sym = c == ' ' ? XK_space : XStringToKeysym(one.c_str());
            if (sym == NoSymbol) sym = static_cast<KeySym>(static_cast<unsigned char>(c));
            key(sym);
        }
    }

  private:
    static Window xid_of(Gtk::Native* native) {
        auto* surface = native ? gtk_native_get_surface(native->gobj()) : nullptr;
        return surface && GDK_IS_X11_SURFACE(surface) ? gdk_x11_surface_get_xid(surface) : 0;
    }
    Window xid() const { return xid_of(&window_); }
    // A point of the widget on the root window, through the surface that
    // shows it (the window, or a popover's own).
    std::pair<int, int> on_screen(Gtk::Widget& widget, double x, double y) {
        Gtk::Native* native = widget.get_native();
        if (!native) native = &window_;
        graphene_point_t in = GRAPHENE_POINT_INIT(float(x), float(y));
        graphene_point_t out;
        if (!gtk_widget_compute_point(widget.gobj(), GTK_WIDGET(native->gobj()), &in, &out))
            out = in;
        double sx = 0, sy = 0;
        gtk_native_get_surface_transform(native->gobj(), &sx, &sy);
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(x_, xid_of(native), DefaultRootWindow(x_), int(out.x + sx),
                              int(out.y + sy), &rx, &ry, &child);
        return {rx, ry};
    }
    // The point once the widget stays at it over a few frames, as the eye
    // waits for a menu that has just opened to stop moving: a freshly shown
    // popover may lay its entries out again a frame or more later (further
    // under load), and a point taken before then lands on another entry.
    // A widget that keeps moving is aimed at where it is last seen.
    std::pair<int, int> settled_on_screen(Gtk::Widget& widget, double x, double y) {
        auto seen = on_screen(widget, x, y);
        int same_frames = 0;
        // The tick keeps frames coming while nothing else would draw.
        const guint tick = gtk_widget_add_tick_callback(
            widget.gobj(),
            [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
                ++*static_cast<int*>(data);
                return G_SOURCE_CONTINUE;
            },
            &frames_, nullptr);
        int last_frame = frames_;
        run_until(
            [&] {
                if (frames_ == last_frame) return false;
                last_frame = frames_;
                const auto now = on_screen(widget, x, y);
                same_frames = now == seen ? same_frames + 1 : 0;
                seen = now;
                return same_frames >= 3;
            },
            std::chrono::seconds(2));
        gtk_widget_remove_tick_callback(widget.gobj(), tick);
        return seen;
    }
    // The events reach the server, then GTK handles them.
    void settle() {
        XSync(x_, False);
        run_until([] { return false; }, std::chrono::milliseconds(40));
    }

    Gtk::Window& window_;
    Display* x_;
    int frames_ = 0;
};

}  // namespace kova_test
