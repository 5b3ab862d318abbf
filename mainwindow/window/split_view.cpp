/*
 * Places three child widgets in a row with a fixed-width separator between neighbours. GTK first
 * asks for the size request, whose horizontal part is the sum of the pane minimums plus the
 * dividers, and then allocates; pane_widths alone decides how the granted width is shared. A pane
 * slot may be empty: its width stays reserved but nothing is drawn there.
 */
#include "mainwindow/window/split_view.h"

#include <algorithm>

#include "platform/ui/layer_widget.h"

std::array<int, 3> pane_widths(const VKOPaneLimits& l, int width, int divider) {
    const int room = std::max(width - 2 * divider, 0);
    int left = l.min_left_size;
    const int center = l.min_center_size;
    // With the default limits a width of 1000 leaves room 998, so the detail pane gets 998 - 216 -
    // 380 = 402. Only when it reaches its maximum is there any extra: at 10700 it stops at 10000,
    // and 34 of the remaining 102 widen the sidebar to 250. Below the minimums extra is negative
    // and the panes keep their minimum widths.
    int detail = std::clamp(room - left - center, l.min_detail_size, l.max_detail_size);
    const int extra = room - left - center - detail;
    if (extra > 0) left += std::min(extra, l.max_left_size - l.min_left_size);
    return {left, center, detail};
}

// A GType of its own, so that GTK calls the measuring and allocating vfuncs.
VKOSplitView::VKOSplitView(VKOPaneLimits limits)
    : Glib::ObjectBase("VKOSplitView"), Gtk::Widget(), limits_(limits) {
    set_name("split_view");
    // Only a frame around the panes, which are read by their own names.
    platform::make_grouping(*this);
    for (auto& d : dividers_) {
        d.set_orientation(Gtk::Orientation::VERTICAL);
        d.set_parent(*this);
    }
    set_overflow(Gtk::Overflow::HIDDEN);
}

VKOSplitView::~VKOSplitView() {
    // A pane may already be gone; only the children still here are let go.
    while (Gtk::Widget* child = get_first_child()) child->unparent();
}

void VKOSplitView::set_pane(int index, Gtk::Widget& pane) {
    if (auto* old = panes_.at(index)) old->unparent();
    panes_[index] = &pane;
    pane.set_parent(*this);
}

Gtk::SizeRequestMode VKOSplitView::get_request_mode_vfunc() const {
    return Gtk::SizeRequestMode::CONSTANT_SIZE;
}

void VKOSplitView::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural,
                                 int& minimum_baseline, int& natural_baseline) const {
    minimum_baseline = natural_baseline = -1;
    if (orientation == Gtk::Orientation::HORIZONTAL) {
        // The 2 stands for the two dividers of 1 pixel, so it must change together with the
        // divider width used when allocating.
        minimum = limits_.min_left_size + limits_.min_center_size + limits_.min_detail_size + 2;
        natural = minimum;
        return;
    }
    minimum = natural = 0;
    for (auto* pane : panes_) {
        if (!pane) continue;
        int min = 0, nat = 0, b1 = 0, b2 = 0;
        pane->measure(Gtk::Orientation::VERTICAL, -1, min, nat, b1, b2);
        minimum = std::max(minimum, min);
        natural = std::max(natural, nat);
    }
}

void VKOSplitView::size_allocate_vfunc(int width, int height, int) {
    const auto widths = pane_widths(limits_, width);
    int x = 0;
    // At width 1000 the panes start at 0, 217 and 598, the dividers at 216 and 597.
    for (int i = 0; i < 3; ++i) {
        if (panes_[i]) panes_[i]->size_allocate(Gtk::Allocation(x, 0, widths[i], height), -1);
        x += widths[i];
        if (i < 2) {
            dividers_[i].size_allocate(Gtk::Allocation(x, 0, 1, height), -1);
            x += 1;
        }
    }
}
