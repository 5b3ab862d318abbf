/*
 * Builds small widgets and measures text with Pango. Widgets are managed, so the container they
 * are added to owns them, and pointers kept here do not.
 */
#include "toolkit/controllers/small_views.h"

#include <pango/pangocairo.h>

#include <algorithm>

#include "platform/foundation/localization.h"
#include "platform/ui/anchoring.h"

// The images are read at the time of the call: assigning a new on_image to a button already on
// shows nothing until set_state runs again.
void VKOToggleButton::set_state(int value) {
    state_ = value;
    const Glib::RefPtr<Gdk::Paintable>* image = nullptr;
    switch (value) {
        case 1:
            image = &on_image;
            break;
        case 0:
            image = &off_image;
            break;
        case -1:
            image = &mixed_image;
            break;
        default:
            return;
    }
    if (*image) {
        auto* picture = Gtk::make_managed<Gtk::Image>(*image);
        set_child(*picture);
    } else {
        unset_child();
    }
}

void VKOWaitingViewController::view_did_load() {
    VKOViewController::view_did_load();
    auto& root = view();
    root.set_size_request(preferred_width, preferred_height);
    progress_ = Gtk::make_managed<Gtk::ProgressBar>();
    root.append(*progress_);
    platform::ui::pin_left_to_superview(*progress_, 30);
    platform::ui::pin_right_to_superview(*progress_, 30);
    platform::ui::pin_top_to_superview(*progress_, 20);
    progress_->set_size_request(-1, 30);
    // An indeterminate bar moves while the sheet is up.
    pulse_ = Glib::signal_timeout().connect(
        [bar = progress_] {
            // The timer holds a bare pointer to the bar, which is why the destructor disconnects
            // it. Returning true keeps it firing every 100 ms.
            bar->pulse();
            return true;
        },
        100);
    label_ = make_label_field();
    label_->set_xalign(1.0);
    // `text` is read once, here, so it must be set before the view loads.
    label_->set_text(text.value_or(platform::localized("Waiting...")));
    root.append(*label_);
    platform::ui::pin_left_to_superview(*label_, 0);
    platform::ui::pin_right_to_superview(*label_, 0);
    platform::ui::pin_top_to_superview(*label_, 50);
    label_->set_size_request(-1, 30);
}

platform::size measure_text_height(double width, double height, const std::string& text,
                                   const Pango::FontDescription& font) {
    if (text.empty()) return {0, 0};
    // The default font map belongs to Pango and is not released; the context and layout are
    // created here and are.
    PangoFontMap* fonts = pango_cairo_font_map_get_default();
    PangoContext* context = pango_font_map_create_context(fonts);
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_font_description(layout, font.gobj());
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    // Pango counts in 1/1024 of a unit: a width of 200 is passed as 204800.
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    PangoRectangle logical{};
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    g_object_unref(context);
    // Height is cut, not refitted: text 90 high in a box 60 high reports 60.
    return {std::min<double>(logical.width, width), std::min<double>(logical.height, height)};
}

Gtk::Label* make_label_field() {
    auto* label = Gtk::make_managed<Gtk::Label>();
    label->set_selectable(false);
    label->set_focusable(false);
    // Ellipsizing also lets the label shrink below its text's width, so a long text does not force
    // its container wider.
    label->set_ellipsize(Pango::EllipsizeMode::END);
    label->set_single_line_mode(true);
    label->set_xalign(0.0);
    return label;
}
