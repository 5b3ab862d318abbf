#include "platform/ui/layer_accessibility.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "platform/layer/accessibility.h"
#include "platform/layer/layer.h"

// A widget that only stands for a layer: it draws nothing, takes no pointer
// and no focus, and places its own stand-in children where their layers are.
struct KovaLayerItem {
    GtkWidget parent_instance;
    GdkRectangle frame;
};
struct KovaLayerItemClass {
    GtkWidgetClass parent_class;
};

G_DEFINE_TYPE(KovaLayerItem, kova_layer_item, GTK_TYPE_WIDGET)

namespace kova_layer_item_detail {

bool is_item(GtkWidget* w) {
    return G_TYPE_CHECK_INSTANCE_TYPE(w, kova_layer_item_get_type());
}

void allocate_items_of(GtkWidget* parent) {
    for (auto* child = gtk_widget_get_first_child(parent); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (!is_item(child) || !gtk_widget_get_visible(child)) continue;
        int minimum = 0, natural = 0;
        gtk_widget_measure(child, GTK_ORIENTATION_HORIZONTAL, -1, &minimum, &natural, nullptr,
                           nullptr);
        gtk_widget_size_allocate(child, &reinterpret_cast<KovaLayerItem*>(child)->frame, -1);
    }
}

}  // namespace kova_layer_item_detail

static void kova_layer_item_size_allocate(GtkWidget* widget, int, int, int) {
    kova_layer_item_detail::allocate_items_of(widget);
}

static void kova_layer_item_dispose(GObject* object) {
    while (auto* child = gtk_widget_get_first_child(GTK_WIDGET(object))) gtk_widget_unparent(child);
    G_OBJECT_CLASS(kova_layer_item_parent_class)->dispose(object);
}

static void kova_layer_item_class_init(KovaLayerItemClass* klass) {
    G_OBJECT_CLASS(klass)->dispose = kova_layer_item_dispose;
    auto* widget_class = GTK_WIDGET_CLASS(klass);
    widget_class->size_allocate = kova_layer_item_size_allocate;
    gtk_widget_class_set_css_name(widget_class, "layeritem");
}

static void kova_layer_item_init(KovaLayerItem* self) {
    auto* widget = GTK_WIDGET(self);
    gtk_widget_set_can_target(widget, false);
    gtk_widget_set_focusable(widget, false);
    self->frame = {0, 0, 0, 0};
}

namespace platform {

// Named, not anonymous: unity builds put other files' helpers beside these.
namespace layer_accessibility_detail {

GtkAccessibleRole gtk_role(accessible_role role) {
    switch (role) {
        case accessible_role::list:
            return GTK_ACCESSIBLE_ROLE_LIST;
        case accessible_role::list_item:
            return GTK_ACCESSIBLE_ROLE_LIST_ITEM;
        // GTK 4.8 has no toggle button role: its own toggle buttons are
        // buttons with a pressed state.
        case accessible_role::button:
        case accessible_role::toggle_button:
            return GTK_ACCESSIBLE_ROLE_BUTTON;
    }
    return GTK_ACCESSIBLE_ROLE_GENERIC;
}

// One accessible layer in view, in the owner's coordinates.
struct node {
    accessible_description description;
    rect frame;
    std::vector<node> children;
};

rect intersection(const rect& a, const rect& b) {
    const double x0 = std::max(a.origin.x, b.origin.x), y0 = std::max(a.origin.y, b.origin.y);
    const double x1 = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
    const double y1 = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

bool is_empty(const rect& r) {
    return r.size.width <= 0 || r.size.height <= 0;
}

// `clip`: the part of the owner that masking ancestors leave visible.
void collect(const layer& l, const rect& clip, std::vector<node>& out) {
    if (l.hidden() || l.opacity() <= 0.0) return;
    const rect frame{l.convert_to(l.bounds().origin, nullptr), l.bounds().size};
    const rect inner = l.masks_to_bounds() ? intersection(clip, frame) : clip;
    std::vector<node>* into = &out;
    if (const auto* a = dynamic_cast<const accessible_layer*>(&l)) {
        if (auto d = a->accessibility()) {
            // Rows kept just outside the view for scrolling are not on screen.
            if (is_empty(intersection(clip, frame))) return;
            out.push_back({std::move(*d), frame, {}});
            into = &out.back().children;
        }
    }
    if (is_empty(inner)) return;
    for (const auto& sub : l.sublayers()) collect(*sub, inner, *into);
}

// Layers are ordered for drawing (a table's later rows may lie below its
// earlier ones); assistive technologies read top to bottom, left to right.
void put_in_reading_order(std::vector<node>& nodes) {
    std::stable_sort(nodes.begin(), nodes.end(), [](const node& a, const node& b) {
        if (a.frame.origin.y != b.frame.origin.y) return a.frame.origin.y < b.frame.origin.y;
        return a.frame.origin.x < b.frame.origin.x;
    });
    for (auto& n : nodes) put_in_reading_order(n.children);
}

GdkRectangle device_independent(const rect& r, point origin) {
    const int x = int(std::floor(r.origin.x - origin.x)),
              y = int(std::floor(r.origin.y - origin.y));
    return {x, y, int(std::ceil(r.origin.x - origin.x + r.size.width)) - x,
            int(std::ceil(r.origin.y - origin.y + r.size.height)) - y};
}

bool same(const GdkRectangle& a, const GdkRectangle& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace layer_accessibility_detail

using namespace layer_accessibility_detail;

struct layer_accessibility::item {
    GtkWidget* widget = nullptr;  // owned by its parent widget
    GtkAccessibleRole role = GTK_ACCESSIBLE_ROLE_GENERIC;
    bool in_use = false;
    std::optional<accessible_description> shown;
    std::vector<std::unique_ptr<item>> children;

    static void tell(GtkWidget* w, const accessible_description& d,
                     const std::optional<accessible_description>& before) {
        auto* a = GTK_ACCESSIBLE(w);
        if (!before || before->name != d.name)
            gtk_accessible_update_property(a, GTK_ACCESSIBLE_PROPERTY_LABEL, d.name.c_str(), -1);
        if (!before || before->selected != d.selected) {
            if (d.selected)
                gtk_accessible_update_state(a, GTK_ACCESSIBLE_STATE_SELECTED, gboolean(*d.selected),
                                            -1);
            else
                gtk_accessible_reset_state(a, GTK_ACCESSIBLE_STATE_SELECTED);
        }
        if (d.role == accessible_role::toggle_button && (!before || before->pressed != d.pressed)) {
            gtk_accessible_update_state(
                a, GTK_ACCESSIBLE_STATE_PRESSED,
                d.pressed ? GTK_ACCESSIBLE_TRISTATE_TRUE : GTK_ACCESSIBLE_TRISTATE_FALSE, -1);
        }
        if (!before || before->enabled != d.enabled)
            gtk_accessible_update_state(a, GTK_ACCESSIBLE_STATE_DISABLED, gboolean(!d.enabled), -1);
        if (d.role == accessible_role::list &&
            (!before || before->multi_selectable != d.multi_selectable)) {
            gtk_accessible_update_property(a, GTK_ACCESSIBLE_PROPERTY_MULTI_SELECTABLE,
                                           gboolean(d.multi_selectable), -1);
        }
        // Only the item the keys go to can hold the focus; the owner keeps
        // Tab from stepping through the others.
        if (!before || before->focused != d.focused) gtk_widget_set_focusable(w, d.focused);
    }

    // Puts the nodes' stand-ins under `parent` (at `origin` in the owner's
    // coordinates), in order, reusing this item's children of the same role;
    // `focus` gets the stand-in of the focused node.
    void update(GtkWidget* parent, point origin, const std::vector<node>& nodes,
                GtkWidget*& focus) {
        for (auto& c : children) c->in_use = false;
        GtkWidget* previous = nullptr;
        bool moved = false;
        for (const auto& n : nodes) {
            const auto role = gtk_role(n.description.role);
            auto found = std::find_if(children.begin(), children.end(),
                                      [&](const auto& c) { return !c->in_use && c->role == role; });
            item* it = nullptr;
            if (found == children.end()) {
                auto made = std::make_unique<item>();
                made->role = role;
                made->widget = GTK_WIDGET(
                    g_object_new(kova_layer_item_get_type(), "accessible-role", role, nullptr));
                gtk_widget_insert_after(made->widget, parent, previous);
                it = made.get();
                children.push_back(std::move(made));
            } else {
                it = found->get();
                if (gtk_widget_get_prev_sibling(it->widget) != previous)
                    gtk_widget_insert_after(it->widget, parent, previous);
            }
            it->in_use = true;
            if (!it->shown)
                gtk_accessible_update_state(GTK_ACCESSIBLE(it->widget), GTK_ACCESSIBLE_STATE_HIDDEN,
                                            false, -1);
            if (!it->shown || !(*it->shown == n.description)) {
                tell(it->widget, n.description, it->shown);
                it->shown = n.description;
            }
            auto& frame = reinterpret_cast<KovaLayerItem*>(it->widget)->frame;
            const auto placed = device_independent(n.frame, origin);
            if (!same(frame, placed)) {
                frame = placed;
                moved = true;
            }
            if (n.description.focused && !focus) focus = it->widget;
            it->update(it->widget, n.frame.origin, n.children, focus);
            previous = it->widget;
        }
        for (auto& c : children) {
            if (c->in_use || !c->shown) continue;
            // Hidden, not unparented or made invisible: either would resize
            // the window, and the widget comes back as another row scrolls in.
            gtk_accessible_update_state(GTK_ACCESSIBLE(c->widget), GTK_ACCESSIBLE_STATE_HIDDEN,
                                        true, -1);
            gtk_widget_set_focusable(c->widget, false);
            c->shown.reset();
            c->update(c->widget, origin, {}, focus);
        }
        if (moved) gtk_widget_queue_allocate(parent);
    }
};

layer_accessibility::layer_accessibility(GtkWidget* owner)
    : owner_(owner), top_(std::make_unique<item>()) {}

layer_accessibility::~layer_accessibility() = default;

void layer_accessibility::update(const layer* root) {
    std::vector<node> nodes;
    if (root) {
        const rect view{
            {0, 0}, {double(gtk_widget_get_width(owner_)), double(gtk_widget_get_height(owner_))}};
        collect(*root, view, nodes);
        put_in_reading_order(nodes);
    }
    focus_ = nullptr;
    top_->update(owner_, {0, 0}, nodes, focus_);
}

void layer_accessibility::clear() {
    // A stand-in taken away while it holds the focus would leave the window
    // pointing at a widget outside it.
    if (auto* root = gtk_widget_get_root(owner_)) {
        auto* focus = gtk_root_get_focus(root);
        if (focus && focus != owner_ && gtk_widget_is_ancestor(focus, owner_))
            gtk_root_set_focus(root, nullptr);
    }
    // The owner's own children, not the items' pointers: the owner may have
    // let its children go already.
    for (auto* child = gtk_widget_get_first_child(owner_); child;) {
        auto* next = gtk_widget_get_next_sibling(child);
        if (kova_layer_item_detail::is_item(child)) gtk_widget_unparent(child);
        child = next;
    }
    top_->children.clear();
    focus_ = nullptr;
}

void layer_accessibility::allocate() {
    kova_layer_item_detail::allocate_items_of(owner_);
}

}  // namespace platform
