/*
 * Draws one plain or attributed string through Pango into a cairo context. The setters store a
 * property and mark the layer for display; draw() reads them later and builds a fresh Pango layout
 * on each call, so no Pango object is kept between draws. draws_content() tells whether a string
 * is set at all, and draw() depends on that being true.
 */
#include "platform/layer/text_layer.h"

#include <pango/pangocairo.h>

namespace platform {

// As in the other setters, an equal value returns early, so setting the same string again costs a
// comparison but no redraw.
void text_layer::set_string(string_value s) {
    if (s == string_) return;
    string_ = std::move(s);
    set_needs_display();
}

void text_layer::set_font(std::optional<struct font> f) {
    if (f == font_) return;
    font_ = std::move(f);
    set_needs_display();
}

void text_layer::set_font_size(double points) {
    if (points == font_size_) return;
    font_size_ = points;
    set_needs_display();
}

void text_layer::set_foreground(const color& c) {
    if (c == foreground_) return;
    foreground_ = c;
    set_needs_display();
}

void text_layer::set_alignment(text_alignment a) {
    if (a == alignment_) return;
    alignment_ = a;
    set_needs_display();
}

void text_layer::set_truncation(text_truncation t) {
    if (t == truncation_) return;
    truncation_ = t;
    set_needs_display();
}

void text_layer::set_wrapped(bool w) {
    if (w == wrapped_) return;
    wrapped_ = w;
    set_needs_display();
}

// An empty std::string still counts as content; only the unset monostate does not. Without a
// string draw() would throw, because its std::get expects an attributed string whenever there is
// no plain one.
bool text_layer::draws_content() const {
    return !std::holds_alternative<std::monostate>(string_);
}

void text_layer::draw(cairo_t* cr, const struct size& area) const {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_cairo_context_set_resolution(pango_layout_get_context(layout), 72.0);
    auto* options = cairo_font_options_create();
    // With metrics hinting off, glyph advances are not rounded to whole pixels, so line widths
    // keep their proportions at other scales.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
    cairo_font_options_destroy(options);
    // The layout existed before its context was changed, so it has to be told to drop what it
    // derived from the old settings.
    pango_layout_context_changed(layout);

    // A set font_ contributes its family and weight, but its size gives way to font_size_: a font
    // of 11 points with font_size_ at 36 draws at 36.
    struct font base = font_.value_or(font::system(font_size_));
    base.point_size = font_size_;
    auto* desc = make_font_description(base);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);

    if (const auto* plain = std::get_if<std::string>(&string_)) {
        pango_layout_set_text(layout, plain->data(), int(plain->size()));
    } else {
        const auto& rich = std::get<attributed_string>(string_);
        pango_layout_set_text(layout, rich.text.data(), int(rich.text.size()));
        auto* attrs = make_attributes(rich);
        pango_layout_set_attributes(layout, attrs);
        // The layout holds its own reference to the list, so the one we own is dropped here.
        pango_attr_list_unref(attrs);
    }
    // Pango measures in 1/1024 units: a width of 100.5 becomes 102912.
    pango_layout_set_width(layout, int(area.width * PANGO_SCALE));
    if (wrapped_) {
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_height(layout, int(area.height * PANGO_SCALE));
    } else {
        // One line: a negative height keeps exactly one line.
        pango_layout_set_height(layout, -1);
    }
    switch (truncation_) {
        case text_truncation::none:
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
            break;
        case text_truncation::start:
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_START);
            break;
        case text_truncation::middle:
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE);
            break;
        case text_truncation::end:
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
            break;
    }
    switch (alignment_) {
        case text_alignment::natural:
        case text_alignment::left:
            pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
            break;
        case text_alignment::right:
            pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
            break;
        case text_alignment::center:
            pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
            break;
        case text_alignment::justified:
            // Justification is a flag in Pango, not an alignment; left still places the lines that
            // are not stretched.
            pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
            pango_layout_set_justify(layout, TRUE);
            break;
    }
    cairo_set_source_rgba(cr, foreground_.red, foreground_.green, foreground_.blue,
                          foreground_.alpha);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

}  // namespace platform
