// Layers that draw a shape of their own: a rounded outline (the engine's
// layers have no border) and a two-stop vertical gradient.
#pragma once

#include "platform/foundation/color.h"
#include "toolkit/layers/lmn_view.h"

// A stroke along the inside of the bounds, following the layer's corner radius.
class LMNBorderView : public LMNView {
  public:
    void set_border(double width, const platform::color& c);
    double border_width() const { return width_; }
    const platform::color& border_color() const { return color_; }

    bool draws_content() const override { return width_ > 0 && color_.alpha > 0; }
    void draw(cairo_t* cr, const platform::size& area) const override;

  private:
    double width_ = 0;
    platform::color color_{0, 0, 0, 0};
};

// Top colour at `top_location`, bottom colour at `bottom_location` (both as
// fractions of the height), each held flat beyond its stop.
class LMNGradientView : public LMNView {
  public:
    void set_colors(const platform::color& top, const platform::color& bottom);
    void set_locations(double top_location, double bottom_location);
    const platform::color& top_color() const { return top_; }
    const platform::color& bottom_color() const { return bottom_; }

    bool draws_content() const override { return true; }
    void draw(cairo_t* cr, const platform::size& area) const override;

  private:
    platform::color top_{0, 0, 0, 0};
    platform::color bottom_{0, 0, 0, 0};
    double top_location_ = 0.0;
    double bottom_location_ = 1.0;
};
