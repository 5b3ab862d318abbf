#include "platform/ui/layer_widget.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/foundation/localization.h"
#include "platform/layer/focus_ring.h"
#include "platform/layer/renderer.h"
#include "platform/ui/menu_bridge.h"
#include "platform/ui/modifiers.h"

namespace platform {

namespace {
// Kinetic scrolling: one momentum step per frame, slowing down until the
// speed (points per second) drops below the stop speed.
constexpr int momentum_interval_ms = 16;
constexpr double momentum_friction = 0.92;
constexpr double momentum_stop_speed = 30.0;
// How long after a painted frame the accessible stand-ins are brought in step.
constexpr int accessibility_delay_ms = 100;
// Backing tiles, in device pixels: small enough that a row's change remakes
// little, large enough that a window is a few dozen nodes.
constexpr int tile_size = 256;
}  // namespace

class layer_widget::gtk_host final : public layer_host {
  public:
    explicit gtk_host(layer_widget* widget) : widget_(widget) {}

    void detach() { widget_ = nullptr; }
    void resize(platform::size s) { resize_root(s); }

    double scale_factor() const override { return widget_ ? widget_->get_scale_factor() : 1.0; }
    std::optional<double> window_scale() const override {
        if (!widget_ || !widget_->get_root()) return std::nullopt;
        return scale_factor();
    }
    bool draws() const override { return widget_ && widget_->get_mapped(); }
    double now() const override {
        if (widget_) {
            if (auto clock = widget_->get_frame_clock())
                return double(clock->get_frame_time()) / 1e6;
        }
        return double(g_get_monotonic_time()) / 1e6;
    }
    platform::size view_size() const override {
        if (!widget_) return {};
        return {double(widget_->get_width()), double(widget_->get_height())};
    }
    bool pop_up_menu(const menu& m, point at, std::function<void()> closed) override {
        if (!widget_ || !widget_->get_root()) return false;
        show_popover_menu(*widget_, m, at, std::move(closed));
        return true;
    }

  protected:
    void schedule_frame() override {
        if (widget_) widget_->queue_draw();
    }
    void animations_started() override {
        if (widget_) widget_->start_ticking();
    }

  private:
    layer_widget* widget_;
};

namespace {

// One Tab stop for everything drawn: focus moving on from inside leaves the
// widget (GTK's own would step back from a stand-in onto the widget), focus
// coming from outside lands on it, and from there on the lead row's stand-in.
gboolean focus_one_stop(GtkWidget* widget, GtkDirectionType) {
    GtkRoot* root = gtk_widget_get_root(widget);
    GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
    if (focus && (focus == widget || gtk_widget_is_ancestor(focus, widget))) return false;
    return gtk_widget_grab_focus(widget);
}

void layer_widget_class_init(void* klass, void*) {
    GTK_WIDGET_CLASS(klass)->focus = focus_one_stop;
}

}  // namespace

layer_widget::layer_widget()
    : Glib::ObjectBase("KovaLayerWidget"),
      Glib::ExtraClassInit(layer_widget_class_init),
      host_(std::make_shared<gtk_host>(this)),
      accessibility_(std::make_unique<layer_accessibility>(Gtk::Widget::gobj())) {
    set_focusable(true);
    set_overflow(Gtk::Overflow::HIDDEN);
    // A drawn pane that takes the keyboard and holds the stand-ins of its
    // layers: read as a group, not as a filler with nothing to say. (Only
    // settable before GTK makes the accessible context.)
    g_object_set(Gtk::Widget::gobj(), "accessible-role", GTK_ACCESSIBLE_ROLE_GROUP, nullptr);

    primary_click_ = Gtk::GestureClick::create();
    primary_click_->set_button(GDK_BUTTON_PRIMARY);
    primary_click_->signal_pressed().connect([this](int n_press, double x, double y) {
        click_count_ = n_press;
        grab_focus();
        route(pointer_event(event_type::mouse_down, x, y, 1, primary_click_));
    });
    add_controller(primary_click_);

    secondary_click_ = Gtk::GestureClick::create();
    secondary_click_->set_button(GDK_BUTTON_SECONDARY);
    secondary_click_->signal_pressed().connect([this](int n_press, double x, double y) {
        click_count_ = n_press;
        auto e = pointer_event(event_type::right_mouse_down, x, y, 3, secondary_click_);
        if (auto r = receiver_.lock()) r->handle_event(e);
    });
    secondary_click_->signal_released().connect([this](int, double x, double y) {
        route(pointer_event(event_type::right_mouse_up, x, y, 3, secondary_click_));
    });
    add_controller(secondary_click_);

    // Drags of the primary button, and its release whether or not it moved.
    drag_ = Gtk::GestureDrag::create();
    drag_->set_button(GDK_BUTTON_PRIMARY);
    auto at_offset = [this](double dx, double dy) {
        double sx = 0.0, sy = 0.0;
        drag_->get_start_point(sx, sy);
        return point{sx + dx, sy + dy};
    };
    drag_->signal_drag_update().connect([this, at_offset](double dx, double dy) {
        auto p = at_offset(dx, dy);
        route(pointer_event(event_type::mouse_dragged, p.x, p.y, 1, drag_));
    });
    drag_->signal_drag_end().connect([this, at_offset](double dx, double dy) {
        auto p = at_offset(dx, dy);
        route(pointer_event(event_type::mouse_up, p.x, p.y, 1, drag_));
    });
    add_controller(drag_);

    motion_ = Gtk::EventControllerMotion::create();
    auto window_active = [this] {
        auto* window = dynamic_cast<Gtk::Window*>(get_root());
        return window && window->is_active();
    };
    motion_->signal_enter().connect([this, window_active](double x, double y) {
        if (window_active()) route(pointer_event(event_type::mouse_entered, x, y, 0, motion_));
    });
    motion_->signal_motion().connect([this, window_active](double x, double y) {
        pointer_ = {x, y};
        if (window_active()) route(pointer_event(event_type::mouse_moved, x, y, 0, motion_));
    });
    motion_->signal_leave().connect([this] {
        route(pointer_event(event_type::mouse_exited, pointer_.x, pointer_.y, 0, motion_));
    });
    add_controller(motion_);

    scroll_ = Gtk::EventControllerScroll::create();
    scroll_->set_flags(Gtk::EventControllerScroll::Flags::BOTH_AXES |
                       Gtk::EventControllerScroll::Flags::KINETIC);
    scroll_->signal_scroll_begin().connect([this] {
        stop_momentum();
        in_gesture_ = true;
        gesture_began_ = true;
    });
    scroll_->signal_scroll().connect(
        [this](double dx, double dy) {
            auto e = pointer_event(event_type::scroll_wheel, pointer_.x, pointer_.y, 0, scroll_);
            e.delta_x = dx;
            e.delta_y = dy;
            bool wheel =
                gtk_event_controller_scroll_get_unit(scroll_->gobj()) == GDK_SCROLL_UNIT_WHEEL;
            e.unit = wheel ? scroll_unit::wheel : scroll_unit::points;
            if (in_gesture_) {
                e.phase = gesture_began_ ? event_phase::began : event_phase::changed;
                gesture_began_ = false;
            }
            route(e);
            return true;
        },
        false);
    scroll_->signal_scroll_end().connect([this] {
        if (!in_gesture_) return;
        in_gesture_ = false;
        auto e = pointer_event(event_type::scroll_wheel, pointer_.x, pointer_.y, 0, scroll_);
        e.unit = scroll_unit::points;
        e.phase = event_phase::ended;
        route(e);
    });
    scroll_->signal_decelerate().connect([this](double vx, double vy) { start_momentum(vx, vy); });
    add_controller(scroll_);

    keys_ = Gtk::EventControllerKey::create();
    keys_->signal_key_pressed().connect(
        [this](guint keyval, guint keycode, Gdk::ModifierType state) {
            return route_key(key_event(event_type::key_down, keyval, keycode, state));
        },
        false);
    keys_->signal_key_released().connect(
        [this](guint keyval, guint keycode, Gdk::ModifierType state) {
            route_key(key_event(event_type::key_up, keyval, keycode, state));
        });
    keys_->signal_modifiers().connect(
        [this](Gdk::ModifierType state) {
            route_key(key_event(event_type::flags_changed, 0, 0, state));
            return false;
        },
        false);
    add_controller(keys_);

    // A window taken down changes its children's states after a widget's C++
    // side may have gone (a controller's member) or let go of its GTK side:
    // the handler goes with the object and asks nothing of a widget gone.
    signal_state_flags_changed().connect(sigc::track_object(
        [this](Gtk::StateFlags) {
            if (!gobj()) return;
            if ((get_state_flags() & Gtk::StateFlags::FOCUSED) == Gtk::StateFlags::FOCUSED)
                schedule_focus_follow();
            if (shows_focus_ring() != focus_ring_.has_value()) queue_draw();
        },
        *this));

    // GTK may dispose of the widget before the C++ object goes.
    destroy_connection_ = signal_destroy().connect([this] {
        focus_follow_.disconnect();
        accessibility_timer_.disconnect();
        accessibility_->clear();
    });

    appearance_listener_ = add_appearance_listener([this] {
        if (auto r = receiver_.lock()) r->appearance_changed();
        host_->mark_all_dirty();
    });
}

layer_widget::~layer_widget() {
    remove_appearance_listener(appearance_listener_);
    stop_momentum();
    destroy_connection_.disconnect();
    focus_follow_.disconnect();
    accessibility_timer_.disconnect();
    if (gobj()) accessibility_->clear();
    host_->detach();
    release_pixels();
    if (gobj()) {
        while (auto* child = get_first_child()) child->unparent();
        // The GTK widget may outlive this object (a parent lets go of it
        // later, unmapping it): none of its handlers may reach this object.
        if (tick_id_) remove_tick_callback(tick_id_);
        for (const auto& controller : std::initializer_list<Glib::RefPtr<Gtk::EventController>>{
                 primary_click_, secondary_click_, drag_, motion_, scroll_, keys_}) {
            remove_controller(controller);
        }
    }
}

std::shared_ptr<layer_host> layer_widget::host() const {
    return host_;
}

void layer_widget::set_receiver(std::weak_ptr<event_receiver> receiver) {
    receiver_ = std::move(receiver);
}

// Only the controller handling the event knows its state: the others are idle
// then and answer no modifiers at all.
event layer_widget::pointer_event(event_type type, double x, double y, unsigned button,
                                  const Glib::RefPtr<Gtk::EventController>& source) const {
    event e;
    e.type = type;
    e.location = {x, y};
    e.button = button;
    e.click_count = click_count_;
    e.modifiers = modifiers_from_gdk(static_cast<unsigned>(source->get_current_event_state()));
    e.timestamp = double(g_get_monotonic_time()) / 1e6;
    return e;
}

void layer_widget::route(event e) {
    if (auto r = receiver_.lock()) r->handle_event(e);
}

bool layer_widget::route_key(event e) {
    auto r = receiver_.lock();
    return r && r->handle_event(e);
}

event layer_widget::key_event(event_type type, unsigned keyval, unsigned keycode,
                              Gdk::ModifierType state) const {
    event e;
    e.type = type;
    e.location = pointer_;
    e.keyval = keyval;
    e.keycode = keycode;
    e.modifiers = modifiers_from_gdk(static_cast<unsigned>(state));
    e.timestamp = double(g_get_monotonic_time()) / 1e6;
    return e;
}

bool layer_widget::press_key(unsigned keyval, Gdk::ModifierType state) {
    const bool taken = route_key(key_event(event_type::key_down, keyval, 0, state));
    route_key(key_event(event_type::key_up, keyval, 0, state));
    return taken;
}

void layer_widget::start_momentum(double vx, double vy) {
    stop_momentum();
    momentum_vx_ = vx;
    momentum_vy_ = vy;
    bool first = true;
    momentum_timer_ = Glib::signal_timeout().connect(
        [this, first]() mutable {
            const double dt = momentum_interval_ms / 1000.0;
            auto e = pointer_event(event_type::scroll_wheel, pointer_.x, pointer_.y, 0, scroll_);
            e.unit = scroll_unit::points;
            bool done = std::hypot(momentum_vx_, momentum_vy_) < momentum_stop_speed;
            e.momentum_phase = done    ? event_phase::ended
                               : first ? event_phase::began
                                       : event_phase::changed;
            first = false;
            if (!done) {
                e.delta_x = momentum_vx_ * dt;
                e.delta_y = momentum_vy_ * dt;
                momentum_vx_ *= momentum_friction;
                momentum_vy_ *= momentum_friction;
            }
            route(e);
            return !done;
        },
        momentum_interval_ms);
}

void layer_widget::stop_momentum() {
    momentum_timer_.disconnect();
}

void layer_widget::start_ticking() {
    if (tick_id_) return;
    tick_id_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
        queue_draw();
        if (host_->animating()) return true;
        tick_id_ = 0;
        return false;
    });
}

void layer_widget::schedule_accessibility_update() {
    if (accessibility_pending_) return;
    accessibility_pending_ = true;
    accessibility_timer_ = Glib::signal_timeout().connect(
        [this] {
            accessibility_pending_ = false;
            accessibility_->update(get_mapped() ? host_->root().get() : nullptr);
            follow_focus();
            return false;
        },
        accessibility_delay_ms);
}

bool layer_widget::focus_inside() const {
    const auto* root = get_root();
    const auto* focus = root ? root->get_focus() : nullptr;
    return focus && (focus == this || focus->is_ancestor(const_cast<layer_widget&>(*this)));
}

// Deferred: the focus is not moved again while GTK is still moving it.
void layer_widget::schedule_focus_follow() {
    if (focus_follow_.connected()) return;
    focus_follow_ = Glib::signal_idle().connect([this] {
        follow_focus();
        return false;
    });
}

void layer_widget::follow_focus() {
    focus_follow_.disconnect();
    auto* root = get_root();
    if (!root || !focus_inside()) return;
    GtkWidget* target = accessibility_->focus_target();
    if (!target) target = gobj();
    if (root->get_focus()->gobj() != target) gtk_root_set_focus(root->gobj(), target);
}

void layer_widget::size_allocate_vfunc(int width, int height, int) {
    // Placing the accessible stand-ins allocates again at the same size.
    if (width != allocated_width_ || height != allocated_height_) {
        allocated_width_ = width;
        allocated_height_ = height;
        host_->resize({double(width), double(height)});
        host_->mark_all_dirty();
    }
    accessibility_->allocate();
    // Menus shown on this widget are its children; GTK has their parent place them.
    for (auto* child = get_first_child(); child; child = child->get_next_sibling()) {
        if (auto* popover = dynamic_cast<Gtk::Popover*>(child)) popover->present();
    }
}

void layer_widget::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural,
                                 int& minimum_baseline, int& natural_baseline) const {
    minimum = natural = 0;
    minimum_baseline = natural_baseline = -1;
}

void layer_widget::on_map() {
    Gtk::Widget::on_map();
    host_->mark_all_dirty();
    queue_draw();
}

void layer_widget::on_unmap() {
    Gtk::Widget::on_unmap();
    schedule_accessibility_update();
    stop_momentum();
    host_->end_all_animations();
    release_pixels();
}

// A hidden pane would otherwise keep two window-sized copies of its pixels
// (the backing and its tiles) for as long as it stays hidden; mapping it
// again paints it whole anyway.
void layer_widget::release_pixels() {
    tiles_.clear();
    tile_columns_ = tile_rows_ = 0;
    if (backing_) cairo_surface_destroy(backing_);
    backing_ = nullptr;
}

void layer_widget::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
    const int scale = get_scale_factor();
    const int w = get_width(), h = get_height();
    if (w <= 0 || h <= 0) return;
    const int bw = w * scale, bh = h * scale;
    if (!backing_ || cairo_image_surface_get_width(backing_) != bw ||
        cairo_image_surface_get_height(backing_) != bh) {
        if (backing_) cairo_surface_destroy(backing_);
        backing_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bw, bh);
        tile_columns_ = (bw + tile_size - 1) / tile_size;
        tile_rows_ = (bh + tile_size - 1) / tile_size;
        tiles_.clear();
        tiles_.resize(std::size_t(tile_columns_) * std::size_t(tile_rows_));
        host_->mark_all_dirty();
    }
    if (host_->frame_pending()) {
        auto areas = host_->prepare_frame();
        if (host_->root() && !areas.empty()) {
            cairo_t* cr = cairo_create(backing_);
            renderer::paint(cr, *host_->root(), areas, scale);
            cairo_destroy(cr);
            forget_tiles(areas, scale);
            ++frames_painted_;
            schedule_accessibility_update();
        }
        host_->frame_done();
    }
    auto* s = snapshot->gobj();
    gtk_snapshot_save(s);
    if (scale != 1) gtk_snapshot_scale(s, 1.0f / float(scale), 1.0f / float(scale));
    for (int row = 0; row < tile_rows_; ++row) {
        for (int column = 0; column < tile_columns_; ++column) {
            auto& tile = tiles_[std::size_t(row * tile_columns_ + column)];
            const int x = column * tile_size, y = row * tile_size;
            if (!tile)
                tile.reset(
                    make_tile(x, y, std::min(tile_size, bw - x), std::min(tile_size, bh - y)));
            gtk_snapshot_append_node(s, tile.get());
        }
    }
    gtk_snapshot_restore(s);
    focus_ring_.reset();
    if (shows_focus_ring() && host_->root()) {
        const rect frame = focus_ring_frame(*host_->root(), {0, 0, double(w), double(h)});
        const rect pixels = frame.integral();
        auto cr = snapshot->append_cairo(Gdk::Rectangle(int(pixels.min_x()), int(pixels.min_y()),
                                                        int(pixels.width()), int(pixels.height())));
        paint_focus_ring(cr->cobj(), frame);
        focus_ring_ = frame;
    }
}

// A tile's node shows the backing's own pixels, holding a reference to the
// backing: no copy. GTK reads them only while it draws the frame the node is
// made for (a later frame that paints them anew makes a new node), and its
// diff of frames compares nodes, not their pixels.
GskRenderNode* layer_widget::make_tile(int x, int y, int width, int height) const {
    cairo_surface_flush(backing_);
    const int stride = cairo_image_surface_get_stride(backing_);
    unsigned char* first = cairo_image_surface_get_data(backing_) +
                           std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4;
    auto release = [](void* s) { cairo_surface_destroy(static_cast<cairo_surface_t*>(s)); };
    const auto bounds = GRAPHENE_RECT_INIT(float(x), float(y), float(width), float(height));
    auto* native = gtk_widget_get_native(const_cast<GtkWidget*>(Gtk::Widget::gobj()));
    auto* gsk = native ? gtk_native_get_renderer(native) : nullptr;
    if (gsk && GSK_IS_CAIRO_RENDERER(gsk)) {
        cairo_surface_t* pixels =
            cairo_image_surface_create_for_data(first, CAIRO_FORMAT_ARGB32, width, height, stride);
        static cairo_user_data_key_t backing;
        cairo_surface_set_user_data(pixels, &backing, cairo_surface_reference(backing_), release);
        GskRenderNode* node = gsk_cairo_node_new(&bounds);
        cairo_t* cr = gsk_cairo_node_get_draw_context(node);
        cairo_set_source_surface(cr, pixels, x, y);
        cairo_paint(cr);
        cairo_destroy(cr);
        // The recording reads `pixels` when drawn: cairo copies a source only
        // once that surface itself is written or ended, so the recording
        // keeps it to its own end.
        static cairo_user_data_key_t source;
        cairo_surface_set_user_data(gsk_cairo_node_get_surface(node), &source, pixels, release);
        return node;
    }
    // Cairo's ARGB32 is premultiplied in native byte order: GDK's default format.
    GBytes* bytes = g_bytes_new_with_free_func(
        first, std::size_t(stride) * std::size_t(height - 1) + std::size_t(width) * 4, release,
        cairo_surface_reference(backing_));
    GdkTexture* texture =
        gdk_memory_texture_new(width, height, GDK_MEMORY_DEFAULT, bytes, std::size_t(stride));
    g_bytes_unref(bytes);
    GskRenderNode* node = gsk_texture_node_new(texture, &bounds);
    g_object_unref(texture);
    return node;
}

void layer_widget::forget_tiles(const std::vector<rect>& areas, int scale) {
    for (const auto& a : areas) {
        const rect d = a.scaled(scale).integral();
        if (d.empty()) continue;
        const int x0 = std::max(0, int(d.min_x()) / tile_size);
        const int y0 = std::max(0, int(d.min_y()) / tile_size);
        const int x1 = std::min(tile_columns_ - 1, (int(d.max_x()) - 1) / tile_size);
        const int y1 = std::min(tile_rows_ - 1, (int(d.max_y()) - 1) / tile_size);
        for (int row = y0; row <= y1; ++row)
            for (int column = x0; column <= x1; ++column)
                tiles_[std::size_t(row * tile_columns_ + column)].reset();
    }
}

GskRenderNode* layer_widget::tile_node(int x, int y) const {
    if (x < 0 || y < 0 || tiles_.empty()) return nullptr;
    const int column = x / tile_size, row = y / tile_size;
    if (column >= tile_columns_ || row >= tile_rows_) return nullptr;
    return tiles_[std::size_t(row * tile_columns_ + column)].get();
}

// GTK's convention: the focus shows only in the active window and only after
// the keyboard was used there (both in the state flags GTK sets along the
// focus path).
bool layer_widget::shows_focus_ring() const {
    const auto flags = get_state_flags();
    return (flags & Gtk::StateFlags::FOCUS_WITHIN) == Gtk::StateFlags::FOCUS_WITHIN &&
           (flags & Gtk::StateFlags::FOCUS_VISIBLE) == Gtk::StateFlags::FOCUS_VISIBLE;
}

std::uint32_t layer_widget::backing_pixel(int x, int y) const {
    if (!backing_ || x < 0 || y < 0 || x >= cairo_image_surface_get_width(backing_) ||
        y >= cairo_image_surface_get_height(backing_)) {
        return 0;
    }
    cairo_surface_flush(backing_);
    const unsigned char* data = cairo_image_surface_get_data(backing_);
    return *reinterpret_cast<const std::uint32_t*>(
        data + y * cairo_image_surface_get_stride(backing_) + x * 4);
}

namespace {

// The toolkit keeps no readable copy of a name it was given.
constexpr const char* kSpokenName = "kova-spoken-name";

// What a screen reader says for `widget`: the name it was given here, else
// the text of its first label (a menu bar entry, a button's text), else
// nothing. `skip` and what lies below it are not looked into.
std::string spoken_name(GtkWidget* widget, GtkWidget* skip = nullptr) {
    if (widget == skip) return {};
    if (auto* given = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kSpokenName)))
        return given;
    if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
    for (auto* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) {
        auto name = spoken_name(c, skip);
        if (!name.empty()) return name;
    }
    return {};
}

// The scrollers below `widget` and their scroll bars, which take the focus
// or are read by their type otherwise.
void name_scrolling(GtkWidget* widget, const std::string& name) {
    for (auto* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) {
        if (GTK_IS_SCROLLBAR(c) || GTK_IS_SCROLLED_WINDOW(c))
            gtk_accessible_update_property(GTK_ACCESSIBLE(c), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                           name.c_str(), -1);
        name_scrolling(c, name);
    }
}

// A menu the toolkit makes (a menu bar's, a menu button's, a context menu)
// is read as what opens it: "File", "Default Sender"; its inner frame as a
// plain grouping, its scroller and scroll bars by the menu's name.
void name_toolkit_menu(GtkWidget* menu) {
    // Looked up each time: a private type is registered only once the toolkit
    // first makes one, and a 0 kept from before would never match.
    const GType frame = g_type_from_name("GtkPopoverContent");
    GtkWidget* opener = gtk_widget_get_parent(menu);
    std::string name = opener ? spoken_name(opener, menu) : std::string();
    if (name.empty()) name = localized("Menu");
    gtk_accessible_update_property(GTK_ACCESSIBLE(menu), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   name.c_str(), -1);
    name_scrolling(menu, name);
    auto* inner = gtk_widget_get_first_child(menu);
    if (!inner || frame == 0 || !g_type_is_a(G_OBJECT_TYPE(inner), frame)) return;
    GtkAccessibleRole role = GTK_ACCESSIBLE_ROLE_NONE;
    g_object_get(inner, "accessible-role", &role, nullptr);
    // Once only: the role is fixed once the toolkit has told a reader.
    if (role != GTK_ACCESSIBLE_ROLE_GROUP)
        g_object_set(inner, "accessible-role", GTK_ACCESSIBLE_ROLE_GROUP, nullptr);
}

}  // namespace

void set_accessible_label(Gtk::Widget& widget, const std::string& label) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   label.c_str(), -1);
    g_object_set_data_full(G_OBJECT(widget.gobj()), kSpokenName, g_strdup(label.c_str()), g_free);
    // A scroller's bars are read by their type otherwise; they scroll what
    // the scroller shows, so they take its name ("Toolbar scroll bar").
    if (auto* scroller = dynamic_cast<Gtk::ScrolledWindow*>(&widget)) {
        for (auto* bar : {scroller->get_hscrollbar(), scroller->get_vscrollbar()})
            if (bar)
                gtk_accessible_update_property(GTK_ACCESSIBLE(bar->gobj()),
                                               GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(), -1);
    }
}

void set_accessible_description(Gtk::Widget& widget, const std::string& description) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()),
                                   GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, description.c_str(), -1);
}

void set_menu_button_label(Gtk::MenuButton& button, const std::string& name) {
    set_accessible_label(button, name);
    auto* inner = button.get_first_child();
    if (!inner) return;
    // The inner button reads its name and then the text it shows (the
    // chosen item), unless that is empty.
    set_accessible_label(*inner, name);
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
        for (auto* c = widget.get_first_child(); c; c = c->get_next_sibling()) {
            if (auto* label = dynamic_cast<Gtk::Label*>(c)) {
                if (label->get_text().empty())
                    hide_from_screen_reader(*label);
                else
                    gtk_accessible_reset_state(GTK_ACCESSIBLE(label->gobj()),
                                               GTK_ACCESSIBLE_STATE_HIDDEN);
            }
            walk(*c);
        }
    };
    walk(*inner);
}

void set_list_row_label(Gtk::Widget& cell, const std::string& label) {
    // The toolkit's row and cell widgets are private types.
    const GType item = g_type_from_name("GtkListItemWidget");
    if (item == 0) return;
    for (auto* up = cell.get_parent(); up; up = up->get_parent()) {
        if (!g_type_is_a(G_OBJECT_TYPE(up->gobj()), item)) break;
        set_accessible_label(*up, label);
    }
}

void hide_from_screen_reader(Gtk::Widget& widget) {
    gtk_accessible_update_state(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE,
                                -1);
}

void make_grouping(Gtk::Widget& widget) {
    g_object_set(widget.gobj(), "accessible-role", GTK_ACCESSIBLE_ROLE_GROUP, nullptr);
}

void make_decorative(Gtk::Widget& widget) {
    // A role, unlike the hidden state, stays when the widget is shown again.
    g_object_set(widget.gobj(), "accessible-role", GTK_ACCESSIBLE_ROLE_PRESENTATION, nullptr);
}

bool is_toolkit_decoration(GtkWidget* widget) {
    // Private toolkit types, known by name only, and registered only once the
    // toolkit first makes one: looked up each time, not kept from before.
    const GType builtin_icon = g_type_from_name("GtkBuiltinIcon");
    const GType type = G_OBJECT_TYPE(widget);
    // Check marks, radio dots and drop-down arrows: the control they belong
    // to says checked, expanded and so on itself.
    if (builtin_icon != 0 && g_type_is_a(type, builtin_icon)) return true;
    GtkWidget* parent = gtk_widget_get_parent(widget);
    // The trough and slider of a scroll bar; the bar is read, not its parts.
    if (parent && GTK_IS_SCROLLBAR(parent) && GTK_IS_RANGE(widget)) return true;
    // The icon of a button or of a text field (the search field's
    // magnifier): the control is read by its name, its icon has none.
    if (GTK_IS_IMAGE(widget) || GTK_IS_PICTURE(widget)) {
        for (auto* up = parent; up; up = gtk_widget_get_parent(up))
            if (GTK_IS_BUTTON(up) || GTK_IS_EDITABLE(up)) return true;
    }
    return false;
}

void quiet_toolkit_decorations() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    // Every widget passes realize before a screen reader can meet it, also
    // the ones the toolkit makes inside its own controls.
    g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
    g_signal_add_emission_hook(
        g_signal_lookup("realize", GTK_TYPE_WIDGET), 0,
        [](GSignalInvocationHint*, guint n, const GValue* values, gpointer) -> gboolean {
            if (n > 0) {
                auto* widget = static_cast<GtkWidget*>(g_value_get_object(&values[0]));
                if (widget && is_toolkit_decoration(widget))
                    gtk_accessible_update_state(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_STATE_HIDDEN,
                                                TRUE, -1);
                else if (widget && GTK_IS_POPOVER_MENU(widget))
                    name_toolkit_menu(widget);
            }
            return TRUE;
        },
        nullptr, nullptr);
}

}  // namespace platform
