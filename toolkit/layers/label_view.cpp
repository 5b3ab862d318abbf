/*
 * Keeps one text layer stretched over the label and coloured for the current appearance. Set-up
 * runs from init_view through setup_label to layout_text_layer; later the two refresh methods read
 * the appearance again and finish in apply_text_color. They replace the base versions without
 * calling dark_mode_changed, so that hook does not run for labels.
 */
#include "toolkit/layers/label_view.h"

#include "toolkit/layers/constraints.h"

using platform::constraint_attribute;

platform::attributed_string LMNTextLayer::attributed_text() const {
    if (const auto* rich = std::get_if<platform::attributed_string>(&string())) return *rich;
    if (const auto* plain = std::get_if<std::string>(&string())) {
        platform::text_run run;
        // The length is in bytes and spans the whole string, so a single run covers it.
        run.length = plain->size();
        run.font = font().value_or(platform::font::system(11.0));
        return {*plain, {run}};
    }
    return {};
}

void LMNLabelView::init_view() {
    LMNView::init_view();
    setup_label();
}

void LMNLabelView::setup_label() {
    text_layer->set_name("LMNLabelView");
    text_layer->set_contents_scale(2.0);
    // The text layer is not an LMNView, so it goes in with add_sublayer instead of attach_subview,
    // and refresh_scale has to hand it the scale itself.
    add_sublayer(text_layer);
    auto system = platform::font::system(11.0);
    text_layer->set_font(system);
    text_layer->set_font_size(system.point_size);
    text_layer->set_truncation(platform::text_truncation::end);
    layout_text_layer();
}

void LMNLabelView::layout_text_layer() {
    if (!has_layout_manager()) set_has_layout_manager(true);
    if (!text_layer->has_layout_manager()) text_layer->set_has_layout_manager(true);
    for (auto attribute : {constraint_attribute::min_x, constraint_attribute::max_x,
                           constraint_attribute::min_y, constraint_attribute::max_y}) {
        // Factor 1 and offset 0 tie each edge to the same edge of the label.
        text_layer->add_constraint(
            std::make_shared<platform::constraint>(attribute, "superlayer", attribute, 1.0, 0.0));
    }
}

void LMNLabelView::apply_text_color() {
    if (custom_color) return;
    text_layer->set_foreground(dark_mode ? platform::color{1, 1, 1, 1}
                                         : platform::color{0, 0, 0, 1});
}

std::optional<std::string> LMNLabelView::text() const {
    const auto* plain = std::get_if<std::string>(&text_layer->string());
    if (!plain || plain->empty()) return std::nullopt;
    return *plain;
}

void LMNLabelView::refresh_dark_mode() {
    dark_mode = is_dark_mode();
    apply_text_color();
}

void LMNLabelView::refresh_scale() {
    auto host = nsview.lock();
    set_contents_scale(host ? host->window_scale().value_or(2.0) : 2.0);
    dark_mode = is_dark_mode();
    text_layer->set_contents_scale(contents_scale());
    apply_text_color();
}
