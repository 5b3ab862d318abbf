// Fonts and text measuring with Pango at 72 dpi, so one font point is one
// layer point at every scale.
#pragma once

#include <pango/pango.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/color.h"
#include "platform/layer/geometry.h"

namespace platform {

struct font {
    std::string family;
    double point_size = 11.0;
    int weight = 400;  // CSS weights: 400 regular, 700 bold

    bool operator==(const font&) const = default;

    // The desktop's UI font family at the given size.
    static font system(double point_size, int weight = 400);
    // The UI host sets the desktop's family; tests pin one.
    static void set_system_family(std::string family);
    static std::string system_family();
};

// A span of an attributed string, in bytes of its UTF-8 text.
struct text_run {
    std::size_t start = 0;
    std::size_t length = 0;
    std::optional<struct font> font;
    std::optional<color> foreground;

    bool operator==(const text_run&) const = default;
};

struct attributed_string {
    std::string text;
    std::vector<text_run> runs;

    bool operator==(const attributed_string&) const = default;
    bool empty() const { return text.empty(); }
    // The size of the text laid out on one line (wrapped at `width` when given).
    struct size measure(std::optional<double> width = std::nullopt) const;
};

// Pango attributes for a run list; the caller owns the list.
PangoAttrList* make_attributes(const attributed_string& s);
PangoFontDescription* make_font_description(const font& f);
// A Pango layout on the shared 72 dpi context of measuring.
PangoLayout* make_measuring_layout();

}  // namespace platform
