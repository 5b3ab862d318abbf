/*
 * Makes a controller's root view on first use and keeps its colours in step with the desktop's
 * light or dark appearance. The first call of view() runs load_view and then view_did_load, which
 * builds the interface and applies colours; later appearance changes arrive through the listener
 * that the root view registers for its own lifetime. Blocks put on the main queue can run after
 * their target has gone, so they carry weak references and check them first.
 */
#include "toolkit/controllers/view_controller.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "Core/logging/log.h"
#include "platform/dispatch/queue.h"
#include "platform/layer/appearance.h"

namespace {

// The demangler allocates its result with malloc, so it is copied into the string and then freed;
// free accepts the null of a failed call, where the raw type name is used.
std::string class_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return name;
}

}  // namespace

VKOView::VKOView() : Gtk::Box(Gtk::Orientation::VERTICAL) {}

VKOControllerView::VKOControllerView() {
    // The block captures the bare view, so the destructor must remove the listener.
    // view_controller is null until load_view sets it, hence the test.
    appearance_listener_ = platform::add_appearance_listener([this] {
        if (view_controller) view_controller->view_did_change_effective_appearance();
    });
}

VKOControllerView::~VKOControllerView() {
    platform::remove_appearance_listener(appearance_listener_);
}

void VKOControllerDrawView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
    if (auto delegate = draw_delegatex.lock()) {
        const Gdk::Rectangle area(0, 0, get_width(), get_height());
        auto cr = snapshot->append_cairo(area);
        delegate->draw(cr, area, *this);
    }
    // The base snapshot comes second so that child widgets are painted over the delegate's
    // drawing.
    VKOControllerView::snapshot_vfunc(snapshot);
}

VKOViewController::VKOViewController() = default;

VKOViewController::~VKOViewController() {
    *alive_ = false;
    log_verbose("deinit " + description());
}

std::string VKOViewController::description() const {
    return class_name(typeid(*this));
}

VKOControllerView& VKOViewController::view() {
    if (!view_) {
        // view_ is set before view_did_load runs, so setup_interface can call view() without
        // loading a second time.
        view_ = load_view();
        view_did_load();
    }
    return *view_;
}

std::unique_ptr<VKOControllerView> VKOViewController::load_view() {
    auto root = std::make_unique<VKOControllerView>();
    root->name = description();
    root->view_controller = this;
    return root;
}

void VKOViewController::view_did_load() {
    setup_interface();
    dark_mode = check_dark_mode();
    update_appearance();
}

void VKOViewController::post_load_interface() {
    // The loop walks the live child list, so a child's step must not add children to this
    // controller: growing the vector would invalidate the iteration.
    for (const auto& child : child_view_controllers())
        if (auto* taking_part = dynamic_cast<VKOViewControllerProtocol*>(child.get()))
            taking_part->post_load_interface();
}

void VKOViewController::set_needs_display_async() {
    // The flag is checked before any member is touched. A view that is not loaded yet is left
    // unloaded, and the request is dropped.
    platform::main_queue().async([this, alive = std::weak_ptr<bool>(alive_)] {
        auto still = alive.lock();
        if (still && *still && view_) view_->queue_draw();
    });
}

bool VKOViewController::check_dark_mode() const {
    return platform::current_appearance() == platform::appearance::dark;
}

void VKOViewController::view_did_change_effective_appearance() {
    dark_mode = check_dark_mode();
    update_appearance();
}

namespace {

// The spinner's pending hide, by generation: a show or a later hide makes
// the earlier hide stale. Kept on the widget; main thread only.
constexpr const char* kSpinnerGeneration = "kova-spinner-generation";

// Missing data reads as null, that is 0, so the first generation is 1. The number is stored in the
// pointer itself and needs no freeing.
guint next_generation(GtkWidget* widget) {
    auto generation = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), kSpinnerGeneration)) + 1;
    g_object_set_data(G_OBJECT(widget), kSpinnerGeneration, GUINT_TO_POINTER(generation));
    return generation;
}

// A weak reference to the spinner that the queued blocks carry: the widget
// may be gone when they run.
struct weak_widget {
    // GLib keeps track of the address of ref, so the struct must not be copied or moved; the
    // blocks share one through a shared_ptr.
    explicit weak_widget(GtkWidget* w) { g_weak_ref_init(&ref, w); }
    ~weak_widget() { g_weak_ref_clear(&ref); }
    weak_widget(const weak_widget&) = delete;
    weak_widget& operator=(const weak_widget&) = delete;
    // A strong reference, or null.
    GtkWidget* get() { return static_cast<GtkWidget*>(g_weak_ref_get(&ref)); }
    GWeakRef ref;
};

}  // namespace

void set_spinner_visible(Gtk::Spinner& spinner, bool visible) {
    auto target = std::make_shared<weak_widget>(GTK_WIDGET(spinner.gobj()));
    platform::main_queue().async([target, visible] {
        GtkWidget* widget = target->get();
        if (!widget) return;
        // Both showing and hiding take a new number. A hide that takes 2 acts a second later only
        // if the number is still 2; a show in between makes it 3, and the spinner keeps spinning.
        const guint generation = next_generation(widget);
        if (visible) {
            gtk_widget_set_visible(widget, true);
            gtk_spinner_start(GTK_SPINNER(widget));
        } else {
            platform::main_queue().after(std::chrono::seconds(1), [target, generation] {
                GtkWidget* later = target->get();
                if (!later) return;
                if (GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(later), kSpinnerGeneration)) ==
                    generation) {
                    gtk_spinner_stop(GTK_SPINNER(later));
                    gtk_widget_set_visible(later, false);
                }
                // get() returned a strong reference, which has to be released on each path that
                // got a widget.
                g_object_unref(later);
            });
        }
        g_object_unref(widget);
    });
}
