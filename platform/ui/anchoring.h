// Lays a hand-built widget out against its parent in one call per edge: each
// call adds one required constraint (four for pin_to_superview) to the
// parent's constraint layout, which the parent gets when it has none, and
// returns it. Nothing replaces or removes earlier constraints. Without a
// parent the warning "missing superview" is logged (domain "kova") and
// nothing changes.
#pragma once

#include <gtkmm.h>

namespace platform::ui {

// view.top = parent.top + c
Glib::RefPtr<Gtk::Constraint> pin_top_to_superview(Gtk::Widget& view, double c);
// view.left = parent.left + c
Glib::RefPtr<Gtk::Constraint> pin_left_to_superview(Gtk::Widget& view, double c);
// view.bottom = parent.bottom - inset
Glib::RefPtr<Gtk::Constraint> pin_bottom_to_superview(Gtk::Widget& view, double inset);
// view.right = parent.right - inset
Glib::RefPtr<Gtk::Constraint> pin_right_to_superview(Gtk::Widget& view, double inset);
Glib::RefPtr<Gtk::Constraint> center_x_in_superview(Gtk::Widget& view);
Glib::RefPtr<Gtk::Constraint> center_y_in_superview(Gtk::Widget& view);
Glib::RefPtr<Gtk::Constraint> match_superview_height(Gtk::Widget& view);
Glib::RefPtr<Gtk::Constraint> match_superview_width(Gtk::Widget& view);
// Width, height, centre x and centre y equal to the parent's, in that order.
void pin_to_superview(Gtk::Widget& view);

}  // namespace platform::ui
