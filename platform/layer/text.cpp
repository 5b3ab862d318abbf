/*
 * Translates fonts and attributed strings into Pango objects and measures text with them. The
 * make_ functions return new objects which the caller must release; measure() shows the full
 * cycle. Run offsets are byte positions in the text, as Pango expects, and sizes come back in
 * whole points.
 */
#include "platform/layer/text.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace platform {

namespace {
std::string& system_family_value() {
    // Created on first use, so it is ready even for callers that run during static initialization.
    static std::string family = "Sans";
    return family;
}

guint16 to_pango(double channel) {
    // Adding 0.5 rounds to the nearest step: 0.5 gives 32768, and 1.0 stays at 65535.
    return guint16(std::clamp(channel, 0.0, 1.0) * 65535.0 + 0.5);
}

void add_font_attributes(PangoAttrList* list, const font& f, guint start, guint end) {
    auto* desc = make_font_description(f);
    auto* attr = pango_attr_font_desc_new(desc);
    attr->start_index = start;
    attr->end_index = end;
    // The list takes over the attribute, while the description was copied into it and is still
    // ours to free.
    pango_attr_list_insert(list, attr);
    pango_font_description_free(desc);
}
}  // namespace

font font::system(double point_size, int weight) {
    // The family is read now; a later set_system_family() does not change fonts already made.
    return {system_family(), point_size, weight};
}

void font::set_system_family(std::string family) {
    // An empty name is ignored and the former family stays.
    if (!family.empty()) system_family_value() = std::move(family);
}

std::string font::system_family() {
    return system_family_value();
}

PangoFontDescription* make_font_description(const font& f) {
    auto* desc = pango_font_description_new();
    pango_font_description_set_family(desc, f.family.c_str());
    // Pango counts 1024 units to the point, so 13 points become 13312. Negative sizes count as 0.
    pango_font_description_set_size(desc, gint(std::max(f.point_size, 0.0) * PANGO_SCALE + 0.5));
    pango_font_description_set_weight(desc, PangoWeight(std::clamp(f.weight, 100, 1000)));
    return desc;
}

PangoAttrList* make_attributes(const attributed_string& s) {
    auto* list = pango_attr_list_new();
    for (const auto& run : s.runs) {
        // Runs that start past the text are dropped and longer ones cut: in a 10-byte text, start
        // 8 with length 5 ends at 10.
        if (run.start >= s.text.size()) continue;
        auto start = guint(run.start);
        auto end = guint(std::min(s.text.size(), run.start + run.length));
        if (run.font) add_font_attributes(list, *run.font, start, end);
        if (run.foreground) {
            auto* fg = pango_attr_foreground_new(to_pango(run.foreground->red),
                                                 to_pango(run.foreground->green),
                                                 to_pango(run.foreground->blue));
            fg->start_index = start;
            fg->end_index = end;
            pango_attr_list_insert(list, fg);
            // Pango's foreground colour carries no alpha, so opacity needs an attribute of its own
            // over the same range.
            auto* alpha = pango_attr_foreground_alpha_new(to_pango(run.foreground->alpha));
            alpha->start_index = start;
            alpha->end_index = end;
            pango_attr_list_insert(list, alpha);
        }
    }
    return list;
}

PangoLayout* make_measuring_layout() {
    // One context for every measurement on the main thread: 72 dpi, no hinting
    // of metrics, so sizes do not depend on the device scale.
    static PangoContext* context = [] {
        auto* ctx = pango_font_map_create_context(pango_cairo_font_map_get_default());
        pango_cairo_context_set_resolution(ctx, 72.0);
        auto* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(ctx, options);
        cairo_font_options_destroy(options);
        return ctx;
    }();
    return pango_layout_new(context);
}

size attributed_string::measure(std::optional<double> width) const {
    PangoLayout* layout = make_measuring_layout();
    pango_layout_set_text(layout, text.data(), int(text.size()));
    auto* attrs = make_attributes(*this);
    pango_layout_set_attributes(layout, attrs);
    // The layout holds its own reference to the list.
    pango_attr_list_unref(attrs);
    if (width) {
        pango_layout_set_width(layout, int(*width * PANGO_SCALE));
        // Breaks between words, or inside a word too long for a line. With no width given, lines
        // end only at the breaks in the text.
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    }
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    // Rounded up so that the text fits the reported size: a width of 10496 units is 10.25 points
    // and gives 11.
    return {std::ceil(double(logical.width) / PANGO_SCALE),
            std::ceil(double(logical.height) / PANGO_SCALE)};
}

}  // namespace platform
