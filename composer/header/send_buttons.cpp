/*
 * Draws the two send buttons of a composer and keeps them in step with its message. Loading the
 * view builds and places the buttons; set_composer_message subscribes the controller to the
 * message, whose changes arrive at composer_modified and end in update_buttons. That method works
 * out visibility and the enabled flag, then has each button repaint itself. A click travels the
 * other way, through the button's click_block to the weakly held delegate as send(0) or send(1).
 */
#include "composer/header/send_buttons.h"

#include "Core/utilities/color_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/localization.h"
#include "toolkit/layers/constraints.h"
#include "toolkit/layers/shape_views.h"

namespace {

const platform::color white{1, 1, 1, 1};
const platform::color black{0, 0, 0, 1};

}  // namespace

void LMNSendButtonView::build_layers() {
    // The base class goes first, as base, overlay and the label are styled right after it.
    LMNButtonView::build_layers();
    enable_hover = true;
    base->set_background(light_gray(0));
    base->set_corner_radius(8);
    overlay->set_corner_radius(8);
    auto l = label();
    l->custom_color = true;
    l->text_layer->set_foreground(light_gray(0.5));
    l->text_layer->set_font(platform::font::system(13));
    l->text_layer->set_font_size(13);
    l->text_layer->set_alignment(platform::text_alignment::center);
    border_ = LMNView::make<LMNBorderView>();
    border_->set_name("send_border");
    border_->set_corner_radius(8);
    border_->set_border(1, light_gray(0.5));
    attach_subview(border_);
    fill_superlayer(*border_);
    type = button_type::standard;
    set_corner_radius(8);
}

// The colours follow from enabled, status and dark mode, so whatever changes one of these has to
// call this again. An enabled button has white text on the accent colour, or on black when its
// status is not off. A disabled one loses its fill and shows half-strength text.
void LMNSendButtonView::paint_send_button() {
    auto l = label();
    if (enabled) {
        base->set_background(status == button_status::off ? VKOColorManager::shared().accent
                                                          : black);
        l->text_layer->set_foreground(white);
    } else {
        base->set_background(std::nullopt);
        l->text_layer->set_foreground(is_dark_mode() ? platform::color{1, 1, 1, 0.5}
                                                     : light_gray(0.5));
    }
    // border_ is null until build_layers has made it.
    if (border_) border_->set_border(1, light_gray(0.5));
}

// Hover is cleared first so that no tint outlasts a change of status. Painting comes after the
// base class's rendering so that the colours set here are the last ones applied.
void LMNSendButtonView::render_status(button_status s) {
    hovering = false;
    shade_overlay(false);
    LMNButtonView::render_status(s);
    paint_send_button();
}

void LMNSendButtonView::dark_mode_changed() {
    paint_send_button();
}

void LMNSendButtonView::hover_changed(bool value) {
    shade_overlay(value && status != button_status::on);
    // A pressed button shows no hover tint.
    if (status == button_status::on) overlay->set_background(std::nullopt);
}

// Made on first request and then kept, so update_buttons can run before the view has loaded.
std::shared_ptr<LMNSendButtonView> VKOComposerButtonsViewController::send_btn() {
    if (!send_btn_) send_btn_ = LMNView::make<LMNSendButtonView>();
    return send_btn_;
}

std::shared_ptr<LMNSendButtonView> VKOComposerButtonsViewController::send_and_archive_btn() {
    if (!send_and_archive_btn_) send_and_archive_btn_ = LMNView::make<LMNSendButtonView>();
    return send_and_archive_btn_;
}

void VKOComposerButtonsViewController::view_did_load() {
    LMNNSViewController::view_did_load();
    build_buttons();
}

void VKOComposerButtonsViewController::join_host(const std::shared_ptr<LMNSendButtonView>& button) {
    auto host = view();
    button->set_host_view(host);
    // The scale falls back to 2.0 both without a host view and when the view has no window scale
    // to give.
    button->set_contents_scale(host ? host->window_scale().value_or(2.0) : 2.0);
    button->dark_mode = my_host_layer->is_dark_mode();
    my_host_layer->attach_subview(button);
}

void VKOComposerButtonsViewController::build_buttons() {
    if (!my_host_layer) return;
    // The controller owns the buttons and they own their click blocks, so a strong capture here
    // would keep the controller alive through its own buttons.
    std::weak_ptr<VKOComposerButtonsViewController> weak =
        std::static_pointer_cast<VKOComposerButtonsViewController>(shared_from_this());
    auto make = [&](const std::shared_ptr<LMNSendButtonView>& button, const char* title,
                    const char* name, int flag) {
        button->label()->text_layer->set_string(platform::localized(title));
        button->layout_label();
        button->click_block = [weak, flag](LMNButtonView&) {
            auto self = weak.lock();
            auto delegate = self ? self->composer_buttons_delegatex.lock() : nullptr;
            if (delegate) delegate->send(flag);
        };
        button->set_name(name);
        // The button must be attached before the calls below, which relate it to its superlayer.
        join_host(button);
        pin_min_y(*button, std::nullopt, 0);
        equal_superlayer_height(*button, 24, 0);
    };
    auto send = send_btn();
    make(send, "Send", "send_btn", 0);
    pin_max_x(*send, 10);
    equal_superlayer_width(*send, 80, 0);
    auto archive = send_and_archive_btn();
    make(archive, "Send And Archive", "send_and_archive_btn", 1);
    // Send is already attached and pinned, so the archive button can be placed relative to it.
    place_before_sibling(*archive, *send, std::nullopt, 5);
    equal_superlayer_width(*archive, 120, 0);
    // Hidden to begin with; the update that follows shows it if the message, which may have been
    // set before the view loaded, allows archiving.
    archive->set_hidden(true);
    update_buttons();
}

void VKOComposerButtonsViewController::set_composer_message(
    std::shared_ptr<VKOComposerMessageProtocol> message) {
    message_ = std::move(message);
    // Gives up the subscription to the former message, also when the new one is null. A null
    // message then leaves both buttons disabled and the archive button hidden.
    listening_ = {};
    if (message_) {
        listening_ = message_->add_listener(
            std::static_pointer_cast<VKOComposerButtonsViewController>(shared_from_this()));
    }
    update_buttons();
}

void VKOComposerButtonsViewController::update_buttons() {
    // Off the main thread the work is queued instead, and the message is read only when the queued
    // call runs, so it sees the state of that moment. The weak pointer lets the controller go away
    // in the meantime.
    if (!platform::is_main_thread()) {
        std::weak_ptr<VKOComposerButtonsViewController> weak =
            std::static_pointer_cast<VKOComposerButtonsViewController>(shared_from_this());
        platform::main_queue().async([weak] {
            if (auto self = weak.lock()) self->update_buttons();
        });
        return;
    }
    const bool archive = message_ && message_->can_send_and_archive();
    const bool enabled = message_ && message_->has_recipients();
    auto archive_btn = send_and_archive_btn();
    // Equal values mean the visibility is wrong: hidden = true with archive = true becomes
    // set_hidden(false), while hidden = true with archive = false is left alone.
    if (archive_btn->hidden() == archive) archive_btn->set_hidden(!archive);
    for (const auto& button : {send_btn(), archive_btn}) {
        button->enabled = enabled;
        button->paint_send_button();
    }
}
