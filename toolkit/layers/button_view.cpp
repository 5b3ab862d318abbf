/*
 * Turns mouse and hover events into button statuses and repaints the layers for each status. On a
 * plain button, mouse down saves the status and shows mixed, and mouse up settles it and then runs
 * the click block if the pointer is still inside. Painting first goes to a custom block or to a
 * choice of image, then to the overlay's shade. The image view and the label are made on first
 * use, and the pop-up button replaces the press handling with a menu.
 */
#include "toolkit/layers/button_view.h"

#include "Core/logging/log.h"
#include "toolkit/layers/constraints.h"

void LMNOverView::set_hovering(bool value) {
    hovering = value;
    if (hover_block) hover_block(*this, value);
}

std::optional<platform::accessible_description> LMNButtonView::accessibility() const {
    platform::accessible_description d;
    d.role = type == button_type::toggle ? platform::accessible_role::toggle_button
                                         : platform::accessible_role::button;
    d.name = accessible_name.empty() ? platform::drawn_text(*this) : accessible_name;
    // Only on counts as pressed, so a button held down, whose status is mixed, is reported as not
    // pressed.
    d.pressed = status == button_status::on;
    d.enabled = enabled;
    return d;
}

void LMNButtonView::init_view() {
    LMNOverView::init_view();
    build_layers();
}

// The part is attached before it is constrained, because fill_superlayer can install the
// constraint solver only on a superlayer that already exists.
void LMNButtonView::attach_filling(const std::shared_ptr<LMNView>& part) {
    part->set_contents_scale(2.0);
    attach_subview(part);
    fill_superlayer(*part);
}

void LMNButtonView::build_layers() {
    attach_filling(base);
    attach_filling(overlay);
}

// Asking for the image view also switches use_images on, so from then on render_status picks a
// picture for each status unless a custom block is set.
std::shared_ptr<LMNImageView> LMNButtonView::image_view() {
    if (image_view_) return image_view_;
    use_images = true;
    image_view_ = LMNView::make<LMNImageView>();
    image_view_->set_contents_scale(2.0);
    image_view_->nsview = base->nsview;
    image_view_->set_host_view(image_view_->nsview.lock());
    auto host = image_view_->nsview.lock();
    // A scale of 2.0 stands in when there is no host or the host does not know its window's scale.
    image_view_->set_contents_scale(host ? host->window_scale().value_or(2.0) : 2.0);
    image_view_->dark_mode = image_view_->is_dark_mode();
    // Index 0 keeps the picture below the label even when the label was made first.
    base->insert_sublayer(image_view_, 0);
    fill_superlayer(*image_view_);
    return image_view_;
}

std::shared_ptr<LMNLabelView> LMNButtonView::label() {
    if (label_) return label_;
    label_ = LMNView::make<LMNLabelView>();
    label_->set_frame(base->bounds());
    label_->set_contents_scale(2.0);
    label_->set_autoresizing_mask(platform::autoresize_width | platform::autoresize_height);
    auto& text = *label_->text_layer;
    text.set_alignment(platform::text_alignment::center);
    auto system = platform::font::system(13.0);
    text.set_font(system);
    text.set_font_size(system.point_size);
    text.set_truncation(platform::text_truncation::end);
    base->attach_subview(label_);
    return label_;
}

// Calling label() makes the label if there is none, so the first set_frame is enough for
// has_label() to become true. With a frame 40 high and text 16 high, y is (40 - 16) * 0.5 = 12;
// without a string the height is 0 and y is 20.
void LMNButtonView::layout_label() {
    auto text_label = label();
    double text_height = 0.0;
    if (!std::holds_alternative<std::monostate>(text_label->text_layer->string())) {
        text_height = text_label->text_layer->attributed_text().measure().height;
    }
    double y = (frame().height() - text_height) * 0.5;
    text_label->set_frame({0.0, y, text_label->frame().width(), text_height});
}

void LMNButtonView::set_frame(const platform::rect& f) {
    // The new frame must be in place first, since layout_label centres by frame().height().
    LMNOverView::set_frame(f);
    layout_label();
}

void LMNButtonView::shade_overlay(bool shaded) {
    overlay->set_background(shaded ? std::optional(light_gray(0.48)) : std::nullopt);
}

// A disabled button keeps the look it had. The custom block replaces only the choice of image:
// render_overlay still runs after it and sets the overlay's background, so a block that paints
// that background itself needs use_overlay to be false.
void LMNButtonView::render_status(button_status s) {
    if (!enabled) return;
    if (render_status_block) {
        render_status_block(*this, *overlay, s);
    } else if (use_images) {
        const auto& picked = s == button_status::off     ? alternate_image
                             : s == button_status::mixed ? mixed_image
                                                         : image;
        image_view()->set_contents(picked);
    }
    render_overlay(s);
}

void LMNButtonView::render_overlay(button_status s) {
    if (!enabled || !use_overlay) return;
    switch (s) {
        case button_status::off:
            overlay->set_background(std::nullopt);
            break;
        case button_status::mixed:
            overlay->set_background(light_gray(0.4));
            break;
        case button_status::on:
            overlay->set_background(light_gray(0.8));
            break;
    }
}

// The hover block is told even while the button is disabled; in that case the shade is cleared
// whether the pointer enters or leaves.
void LMNButtonView::set_hovering(bool value) {
    hovering = value;
    if (hover_block) hover_block(*this, value);
    if (enabled) {
        hover_changed(value);
    } else {
        shade_overlay(false);
    }
}

void LMNButtonView::mouse_down(const LMNEvent&) {
    if (!enabled) return;
    // Kept for mouse_up, which needs the status from before the press to flip a toggle or to
    // restore it.
    cached_status = status;
    status = button_status::mixed;
    render_status(button_status::mixed);
}

// A standard button goes back to off wherever the mouse is released. A toggle that was on goes on,
// mixed, off when released inside, and on, mixed, on when released outside.
void LMNButtonView::mouse_up(const LMNEvent& e) {
    if (!enabled) return;
    const bool inside = contains(e.location_in(*this));
    if (type == button_type::standard) {
        status = button_status::off;
        render_status(status);
        if (!inside) return;
    } else if (!inside) {
        status = cached_status;
        render_status(status);
        return;
    } else {
        status = cached_status == button_status::on ? button_status::off : button_status::on;
        render_status(status);
    }
    // The status is already settled here, so the click block reads the new one. enabled is tested
    // again because a custom render block may have changed it.
    if (enabled && click_block) click_block(*this);
}

void LMNPopUpButtonView::mouse_down(const LMNEvent& e) {
    status = button_status::mixed;
    render_status(button_status::mixed);
    if (auto delegate = popupbtn_delegatex.lock())
        pop_up_menu(delegate->menu_for_popup_button(), e);
}

void LMNPopUpButtonView::mouse_up(const LMNEvent&) {
    status = button_status::off;
    render_status(button_status::off);
}

void LMNPopUpButtonView::pop_up_menu(const platform::menu& m, const LMNEvent& e) {
    auto host = nsview.lock();
    if (!host) {
        log_warn("missing nsview");
        return;
    }
    platform::point anchor{33.0, host->view_size().height - 5.0};
    // The menu can outlive the button, so its closing block holds only a weak reference.
    // shared_from_this requires the button to be owned by a shared_ptr.
    std::weak_ptr<LMNView> weak = std::static_pointer_cast<LMNView>(shared_from_this());
    bool shown = host->pop_up_menu(m, anchor, [weak] {
        if (auto self = std::static_pointer_cast<LMNPopUpButtonView>(weak.lock())) {
            self->status = button_status::off;
            self->render_status(button_status::off);
        }
    });
    if (!shown) log_warn("cannot create menu event");
}
