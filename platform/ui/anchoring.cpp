/*
 * Every pin, centre and match function hands one attribute and an offset to a shared helper, which
 * ties that attribute of the widget to the same attribute of its parent. The widget must therefore
 * already sit in its parent when one of these is called.
 */
#include "platform/ui/anchoring.h"

namespace platform::ui {

namespace {

Glib::RefPtr<Gtk::Constraint> anchor(Gtk::Widget& view, GtkConstraintAttribute attribute,
                                     double constant) {
    Gtk::Widget* parent = view.get_parent();
    if (!parent) {
        g_log("kova", G_LOG_LEVEL_WARNING, "missing superview");
        return {};
    }
    GtkLayoutManager* manager = gtk_widget_get_layout_manager(parent->gobj());
    // A layout manager of another kind is replaced here; a constraint layout already in place is
    // kept, so constraints from successive calls add up in it.
    if (!manager || !GTK_IS_CONSTRAINT_LAYOUT(manager)) {
        manager = gtk_constraint_layout_new();
        gtk_widget_set_layout_manager(parent->gobj(), manager);
    }
    // The null target stands for the widget that owns the layout, here the parent, giving
    // view.attribute = 1.0 * parent.attribute + constant.
    GtkConstraint* constraint =
        gtk_constraint_new(view.gobj(), attribute, GTK_CONSTRAINT_RELATION_EQ, nullptr, attribute,
                           1.0, constant, GTK_CONSTRAINT_STRENGTH_REQUIRED);
    // The layout takes the reference it is handed; the caller keeps its own.
    auto kept = Glib::wrap(constraint, true);
    gtk_constraint_layout_add_constraint(GTK_CONSTRAINT_LAYOUT(manager), constraint);
    return kept;
}

}  // namespace

Glib::RefPtr<Gtk::Constraint> pin_top_to_superview(Gtk::Widget& view, double c) {
    return anchor(view, GTK_CONSTRAINT_ATTRIBUTE_TOP, c);
}
Glib::RefPtr<Gtk::Constraint> pin_left_to_superview(Gtk::Widget& view, double c) {
    return anchor(view, GTK_CONSTRAINT_ATTRIBUTE_LEFT, c);
}
Glib::RefPtr<Gtk::Constraint> pin_bottom_to_superview(Gtk::Widget& view, double inset) {
    // Negated so that a positive inset moves inwards: in a parent 200 high, an inset of 8 puts the
    // bottom at 192.
    return anchor(view, GTK_CONSTRAINT_ATTRIBUTE_BOTTOM, -inset);
}
Glib::RefPtr<Gtk::Constraint> pin_right_to_superview(Gtk::Widget& view, double inset) {
    return anchor(view, GTK_CONSTRAINT_ATTRIBUTE_RIGHT, -inset);
}
Glib::RefPtr<Gtk::Constraint> center_x_in_superview(Gtk::Widget& view) {
    return anchor(view, GTK_CONSTRAINT_ATTRIBUTE_CENTER_X, 0);
}
Glib::RefPtr<Gtk::Constraint> center_y_in_superview(Gtk::Widget& view) {
    return anchor(view, GTK_CONSTRAINT_ATTRIBUTE_CENTER_Y, 0);
}
Glib::RefPtr<Gtk::Constraint> match_superview_height(Gtk::Widget& view) {
    return anchor(view, GTK_CONSTRAINT_ATTRIBUTE_HEIGHT, 0);
}
Glib::RefPtr<Gtk::Constraint> match_superview_width(Gtk::Widget& view) {
    return anchor(view, GTK_CONSTRAINT_ATTRIBUTE_WIDTH, 0);
}
void pin_to_superview(Gtk::Widget& view) {
    // The returned references can be dropped, since the layout holds its own.
    match_superview_width(view);
    match_superview_height(view);
    center_x_in_superview(view);
    center_y_in_superview(view);
}

}  // namespace platform::ui
