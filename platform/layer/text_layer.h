// A layer that draws one string (plain or attributed) with Pango: font and
// size, foreground colour, alignment, truncation and wrapping. Any change
// marks the layer for redrawing; the renderer caches the drawn text.
#pragma once

#include <string>
#include <variant>

#include "platform/layer/layer.h"
#include "platform/layer/text.h"

namespace platform {

enum class text_alignment { natural, left, right, center, justified };
enum class text_truncation { none, start, middle, end };

class text_layer : public layer {
  public:
    using string_value = std::variant<std::monostate, std::string, attributed_string>;

    const string_value& string() const { return string_; }
    void set_string(string_value s);
    // A font without a size of its own; the layer draws it at font_size().
    const std::optional<struct font>& font() const { return font_; }
    void set_font(std::optional<struct font> f);
    double font_size() const { return font_size_; }
    void set_font_size(double points);
    const color& foreground() const { return foreground_; }
    void set_foreground(const color& c);
    text_alignment alignment() const { return alignment_; }
    void set_alignment(text_alignment a);
    text_truncation truncation() const { return truncation_; }
    void set_truncation(text_truncation t);
    bool wrapped() const { return wrapped_; }
    void set_wrapped(bool w);

    bool draws_content() const override;
    void draw(cairo_t* cr, const struct size& area) const override;

  private:
    string_value string_;
    std::optional<struct font> font_;
    double font_size_ = 36.0;
    color foreground_{1.0, 1.0, 1.0, 1.0};
    text_alignment alignment_ = text_alignment::natural;
    text_truncation truncation_ = text_truncation::none;
    bool wrapped_ = false;
};

}  // namespace platform
