// A GTK widget that shows a layer tree and feeds it the widget's input.
//
// - The widget owns a layer host (host()) whose root frame follows the
//   widget's allocation as a live resize (no implicit animations).
// - Painting: the engine repaints only its dirty region into a backing image
//   of size × scale factor, once per frame. GTK gets the backing as a grid of
//   tiles, each a render node of its own; only the tiles the dirty region
//   touched are made anew, the others are the very nodes of the last frame,
//   so GTK's damage is just the changed tiles and its GL renderer uploads
//   nothing else. A tile is a texture in cairo's own pixel layout (GDK's
//   default, nothing to convert) under GL, and a cairo node under GTK's cairo
//   renderer, which would copy a texture out again on every draw. A tick
//   callback runs only while animations do.
// - A hidden (unmapped) widget draws nothing: its running animations end at
//   once, so no completion waits for a frame, and it lets go of its backing
//   and tiles until it is shown again.
// - Input goes to the receiver (the tree's controller): primary and secondary
//   presses (GestureClick), drags of the primary button (GestureDrag), hover
//   while the window is active (EventControllerMotion), wheel and touchpad
//   scrolling with phases and kinetic momentum (EventControllerScroll), and
//   keys (EventControllerKey): a key the tree does not handle propagates to
//   the window's shortcuts.
// - Assistive technologies see the accessible layers in view through
//   stand-in child widgets (layer_accessibility.h), brought in step a moment
//   after a painted frame: a scroll's frames update them a few times a
//   second, not each. Keyboard focus inside the widget rests on the stand-in
//   of the lead row when there is one (keys still reach the widget's
//   controller on their way up), and the widget stays one Tab stop.
// - While the focus is inside and the window shows focus (GTK's
//   focus-visible, set by keyboard use), a ring is drawn around the item the
//   keys go to, or around the whole widget when there is none (focus_ring.h).
// - Menus pop up as a Gtk::PopoverMenu built from platform::menu.
// - The appearance follows the desktop (desktop_settings.h); a change
//   reaches the receiver and repaints the tree.
#pragma once

#include <glibmm/extraclassinit.h>
#include <gtkmm.h>

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/layer/event_receiver.h"
#include "platform/layer/layer_host.h"
#include "platform/ui/layer_accessibility.h"

namespace platform {

class layer_widget : public Glib::ExtraClassInit, public Gtk::Widget {
  public:
    layer_widget();
    ~layer_widget() override;

    std::shared_ptr<layer_host> host() const;
    void set_receiver(std::weak_ptr<event_receiver> receiver);

    // The controllers, so tests can emit their signals by hand.
    const Glib::RefPtr<Gtk::GestureClick>& primary_click() const { return primary_click_; }
    const Glib::RefPtr<Gtk::GestureClick>& secondary_click() const { return secondary_click_; }
    const Glib::RefPtr<Gtk::GestureDrag>& drag() const { return drag_; }
    const Glib::RefPtr<Gtk::EventControllerMotion>& motion() const { return motion_; }
    const Glib::RefPtr<Gtk::EventControllerScroll>& scroll() const { return scroll_; }
    const Glib::RefPtr<Gtk::EventControllerKey>& keys() const { return keys_; }
    // The backing's device pixel (premultiplied ARGB); 0 before the first paint.
    std::uint32_t backing_pixel(int x, int y) const;
    int frames_painted() const { return frames_painted_; }
    // The render node handed to GTK for the tile holding a device pixel;
    // null outside the backing or before the first paint.
    GskRenderNode* tile_node(int x, int y) const;
    // Whether the keyboard focus is on the widget or one of its stand-ins.
    bool focus_inside() const;
    // The key pressed and let go as if typed while the widget has the focus
    // (a menu entry doing what its key does); true when the tree took it.
    bool press_key(unsigned keyval, Gdk::ModifierType state);
    // Where the last frame drew the focus ring (widget coordinates); none
    // when it drew none.
    const std::optional<rect>& focus_ring() const { return focus_ring_; }

  protected:
    void size_allocate_vfunc(int width, int height, int baseline) override;
    void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;
    void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural,
                       int& minimum_baseline, int& natural_baseline) const override;
    void on_map() override;
    void on_unmap() override;

  private:
    class gtk_host;
    friend class gtk_host;

    void route(event e);
    bool route_key(event e);
    event key_event(event_type type, unsigned keyval, unsigned keycode,
                    Gdk::ModifierType state) const;
    event pointer_event(event_type type, double x, double y, unsigned button,
                        const Glib::RefPtr<Gtk::EventController>& source) const;
    void start_ticking();
    void schedule_accessibility_update();
    void schedule_focus_follow();
    void follow_focus();
    bool shows_focus_ring() const;
    void start_momentum(double vx, double vy);
    void stop_momentum();
    void forget_tiles(const std::vector<rect>& areas, int scale);
    GskRenderNode* make_tile(int x, int y, int width, int height) const;
    void release_pixels();

    std::shared_ptr<gtk_host> host_;
    std::weak_ptr<event_receiver> receiver_;
    Glib::RefPtr<Gtk::GestureClick> primary_click_;
    Glib::RefPtr<Gtk::GestureClick> secondary_click_;
    Glib::RefPtr<Gtk::GestureDrag> drag_;
    Glib::RefPtr<Gtk::EventControllerMotion> motion_;
    Glib::RefPtr<Gtk::EventControllerScroll> scroll_;
    Glib::RefPtr<Gtk::EventControllerKey> keys_;
    std::unique_ptr<layer_accessibility> accessibility_;
    sigc::connection accessibility_timer_;
    bool accessibility_pending_ = false;
    sigc::connection focus_follow_;
    sigc::connection destroy_connection_;
    int allocated_width_ = -1, allocated_height_ = -1;
    cairo_surface_t* backing_ = nullptr;
    struct node_unref {
        void operator()(GskRenderNode* node) const { gsk_render_node_unref(node); }
    };
    // The backing's tiles row by row; an empty one is made at the next snapshot.
    std::vector<std::unique_ptr<GskRenderNode, node_unref>> tiles_;
    int tile_columns_ = 0, tile_rows_ = 0;
    int frames_painted_ = 0;
    std::optional<rect> focus_ring_;
    guint tick_id_ = 0;
    point pointer_;
    int click_count_ = 0;
    bool gesture_began_ = false;
    bool in_gesture_ = false;
    double momentum_vx_ = 0.0, momentum_vy_ = 0.0;
    sigc::connection momentum_timer_;
    std::size_t appearance_listener_ = 0;
};

// The name a screen reader says for `widget`, in place of the toolkit's
// fallback (its type name or widget name).
void set_accessible_label(Gtk::Widget& widget, const std::string& label);
// What a screen reader reads on request after the name.
void set_accessible_description(Gtk::Widget& widget, const std::string& description);
// A menu button is read through its inner button, which takes the focus:
// both say what the button sets (the inner one then reads the chosen item
// it shows). Again after each change of the shown text.
void set_menu_button_label(Gtk::MenuButton& button, const std::string& name);
// Keeps a widget with nothing to say (an empty label, a spacer) out of
// what a screen reader reads.
void hide_from_screen_reader(Gtk::Widget& widget);
// Reads a widget that only frames what it holds (read by their own names) as
// a plain unnamed grouping, not as a widget named by its type. Only right
// after the widget is made, before it joins a window.
void make_grouping(Gtk::Widget& widget);
// Keeps a picture or spinner that only illustrates what its row or control
// says out of what a screen reader reads, also after it is hidden and shown
// again. Only right after the widget is made, before it joins a window.
void make_decorative(Gtk::Widget& widget);
// Whether a screen reader should pass over `widget` as a part the toolkit
// draws inside a control that is read by its own name: a check mark or an
// arrow, the range inside a scroll bar, the icon of a button or text field.
bool is_toolkit_decoration(GtkWidget* widget);
// From now on hides each such part from screen readers as it is realized,
// in every window of the process, and names each menu the toolkit makes by
// what opens it. Once per process; later calls do nothing.
void quiet_toolkit_decorations();
// Names the row of a list or column view that holds `cell` (a row is read
// by its type otherwise).
void set_list_row_label(Gtk::Widget& cell, const std::string& label);

}  // namespace platform
