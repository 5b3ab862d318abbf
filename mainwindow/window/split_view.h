// The three panes side by side: the sidebar between 216 and 250 points, the
// thread list at exactly 380, the detail pane from 400 up to 10000, with a
// 1-pixel divider between them that cannot be dragged. Width beyond the
// minimums goes to the detail pane first, then to the sidebar.
#pragma once

#include <gtkmm.h>

#include <array>

struct VKOPaneLimits {
    int min_left_size = 216;
    int max_left_size = 250;
    int min_center_size = 380;
    int max_center_size = 380;
    int min_detail_size = 400;
    int max_detail_size = 10000;
};

// The widths of the three panes for a total width (dividers taken out).
std::array<int, 3> pane_widths(const VKOPaneLimits& limits, int width, int divider = 1);

class VKOSplitView : public Gtk::Widget {
  public:
    explicit VKOSplitView(VKOPaneLimits limits = {});
    ~VKOSplitView() override;

    // The panes in order: sidebar, thread list, detail.
    void set_pane(int index, Gtk::Widget& pane);
    const VKOPaneLimits& limits() const { return limits_; }

  protected:
    Gtk::SizeRequestMode get_request_mode_vfunc() const override;
    void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural,
                       int& minimum_baseline, int& natural_baseline) const override;
    void size_allocate_vfunc(int width, int height, int baseline) override;

  private:
    VKOPaneLimits limits_;
    std::array<Gtk::Widget*, 3> panes_{};
    std::array<Gtk::Separator, 2> dividers_;
};
