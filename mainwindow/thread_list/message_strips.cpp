/*
 * Fills the strips with labels, buttons and gradients, then keeps their texts current. The views
 * exist from construction: view_did_load styles them, hangs them under the root and constrains
 * them, and later updates change colours and strings on those same views. The empty and sending
 * strips share one builder, the syncing and no-connection strips share the gradient and
 * bottom-label helpers. Clicks, queued work and upload reports hold a weak reference to their
 * controller and do nothing once it is gone. The empty and sending controllers must already be
 * owned by a shared_ptr when view_did_load runs, because it calls shared_from_this.
 */
#include "mainwindow/thread_list/message_strips.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "Core/operations/base_operation.h"

#include "mainwindow/appearance/font_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/localization.h"
#include "store/model/model.h"
#include "store/shadow/action_shadow.h"
#include "toolkit/layers/constraints.h"

namespace {

const platform::color white{1, 1, 1, 1};
const platform::color black{0, 0, 0, 1};
const platform::color light_gray{2.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0, 1};
const platform::color gray{0.5, 0.5, 0.5, 1};
const platform::color secondary_label{0, 0, 0, 0.5};

platform::color with_alpha(platform::color c, double a) {
    c.alpha = a;
    return c;
}

// The text layer takes the font and its size separately, so the font's own point size is passed
// along.
void set_font(LMNLabelView& label, const platform::font& f) {
    label.text_layer->set_font(f);
    label.text_layer->set_font_size(f.point_size);
}

void set_color(LMNLabelView& label, const platform::color& c) {
    label.custom_color = true;
    label.text_layer->set_foreground(c);
}

void attach(LMNView& root, const LMNViewPtr& child) {
    root.attach_subview(child);
    child->refresh_scale();
}

// The bottom label of the syncing and no-connection strips.
void place_bottom_label(LMNLabelView& label) {
    pin_min_x(label, 27);
    pin_max_x(label, 20);
    // With a factor of 0 the superlayer's height drops out and the constant 20 is the label's
    // height.
    equal_superlayer_height(label, 20, 0);
    pin_max_y(label, std::nullopt, 5);
}

void fill_with_gradient(LMNView& root, LMNGradientView& gradient) {
    // The frame fits the root as it is now; the mask makes the gradient follow later resizing.
    gradient.set_frame(root.bounds());
    gradient.set_autoresizing_mask(platform::autoresize_width | platform::autoresize_height);
    // The blend ends at 60% of the gradient, and the remaining 40% is solid in the second colour.
    gradient.set_locations(0.0, 0.6);
}

// A gray strip with a label and, at its right, a white-outlined button of
// the text that runs `click`.
void build_button_strip(LMNViewControllerView& root, const std::shared_ptr<LMNLabelView>& label,
                        const std::shared_ptr<LMNButtonView>& button, const char* button_text,
                        std::function<void()> click) {
    root.set_background(gray);
    button->set_name("empty_btn");
    button->set_corner_radius(8);
    auto outline = LMNView::make<LMNBorderView>();
    outline->set_corner_radius(8);
    outline->set_border(1, white);
    button->attach_subview(outline);
    fill_superlayer(*outline);
    auto text = button->label();
    text->text_layer->set_string(platform::localized(button_text));
    set_color(*text, white);
    button->layout_label();
    // The click handler receives the button, which `click` does not need, so a small wrapper drops
    // it.
    button->click_block = [click = std::move(click)](LMNButtonView&) { click(); };
    attach(root, button);
    equal_superlayer_width(*button, 100, 0);
    pin_max_x(*button, 20);
    equal_superlayer_height(*button, 20, 0);
    center_y_in_superlayer(*button, 0);

    label->set_name("empty_label");
    set_font(*label, platform::font::system(14));
    set_color(*label, white);
    attach(root, label);
    pin_min_x(*label, 25);
    // The label's end is tied to the button, so the button has to be in the root before this
    // constraint is made.
    place_before_sibling(*label, *button, std::nullopt, 20);
    equal_superlayer_height(*label, 20, 0);
    center_y_in_superlayer(*label, 0);
}

// The first `n` characters of UTF-8 text followed by "..." when it has more
// than `n`.
std::string cut_subject(const std::string& text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In UTF-8 a byte of the form 10xxxxxx continues a character, so it is not counted.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Here `i` is the first byte of character n + 1, so the cut cannot split a character. With
        // n = 2, "aéb" reaches this at byte 3 and gives "aé...", while "aé" runs to the end and
        // comes back whole.
        if (chars == n) return text.substr(0, i) + "...";
        ++chars;
    }
    return text;
}

}  // namespace

void LMNEmptyViewController::view_did_load(LMNViewControllerView& root) {
    // The controller owns the button and the button owns the click, so a strong capture would be a
    // cycle that keeps both alive.
    std::weak_ptr<LMNEmptyViewController> weak =
        std::static_pointer_cast<LMNEmptyViewController>(shared_from_this());
    build_button_strip(root, empty_label, empty_btn, "Empty", [weak] {
        if (auto self = weak.lock()) self->empty_action();
    });
    empty_label->text_layer->set_string(platform::localized("Trash"));
    // Replaces the system font that build_button_strip has just set, so it must come after that
    // call.
    set_font(*empty_label, VKOFontManager::shared().get_font("SFProDisplay-Regular", 14));
}

void LMNEmptyViewController::update_label() {
    // The host sets last_folder before calling this; without a folder the text stays as it was.
    if (!last_folder) return;
    if (last_folder->folderType() == raw_value(folder_type::trash))
        empty_label->text_layer->set_string(std::string("Trash"));
    else if (last_folder->folderType() == raw_value(folder_type::spam))
        empty_label->text_layer->set_string(std::string("Spam"));
}

void LMNEmptyViewController::empty_action() {
    auto delegate = empty_delegatex.lock();
    // The folder is the one the strip was last given, not whatever is selected at the time of the
    // click. With no folder or no living delegate the click does nothing.
    if (!last_folder || !delegate) return;
    delegate->empty_folder(last_folder);
}

void LMNSyncingViewController::view_did_load(LMNViewControllerView& root) {
    root.set_background(std::nullopt);
    fill_with_gradient(root, *gradientLayer);
    // Fading from transparent white, not from transparent black, keeps the blend free of gray.
    gradientLayer->set_colors(with_alpha(white, 0), white);
    attach(root, gradientLayer);

    sync_label->set_name("sync_label");
    sync_label->text_layer->set_string(platform::localized("Syncing"));
    set_font(*sync_label, VKOFontManager::shared().get_font("SFProDisplay-Medium", 14));
    set_color(*sync_label, black);
    sync_label->text_layer->set_alignment(platform::text_alignment::center);
    attach(root, sync_label);
    place_bottom_label(*sync_label);
}

void LMNSyncingViewController::update_label() {
    auto root = view();
    // Takes the root's current size again, in case it changed without the autoresizing mask being
    // applied.
    gradientLayer->set_frame(root->bounds());
    // The appearance is read from the view, which is why dark_mode_changed can ignore its
    // argument.
    if (!root->is_dark_mode()) {
        gradientLayer->set_colors(with_alpha(white, 0), white);
        set_color(*sync_label, secondary_label);
    } else {
        const platform::color dark_gray{0.15, 0.15, 0.15, 1};
        gradientLayer->set_colors(with_alpha(dark_gray, 0.5), dark_gray);
        set_color(*sync_label, white);
    }
    sync_label->text_layer->set_string(
        platform::localized(loading_more ? "Loading More..." : "Syncing..."));
}

void LMNSyncingViewController::dark_mode_changed(bool) {
    std::weak_ptr<LMNSyncingViewController> weak =
        std::static_pointer_cast<LMNSyncingViewController>(shared_from_this());
    platform::main_queue().async([weak] {
        if (auto self = weak.lock()) self->update_label();
    });
}

void LMNNoConnectionViewController::view_did_load(LMNViewControllerView& root) {
    root.set_background(std::nullopt);
    fill_with_gradient(root, *gradientLayer);
    const platform::color c = root.is_dark_mode() ? black : white;
    gradientLayer->set_colors(with_alpha(c, 0), c);
    attach(root, gradientLayer);

    no_conenction_label->set_name("no_connection_label");
    no_conenction_label->text_layer->set_string(platform::localized("Connection Not Available"));
    set_font(*no_conenction_label, VKOFontManager::shared().get_font("SFProDisplay-Medium", 14));
    set_color(*no_conenction_label, light_gray);
    no_conenction_label->text_layer->set_alignment(platform::text_alignment::center);
    attach(root, no_conenction_label);
    place_bottom_label(*no_conenction_label);
}

void LMNSendingViewController::view_did_load(LMNViewControllerView& root) {
    std::weak_ptr<LMNSendingViewController> weak =
        std::static_pointer_cast<LMNSendingViewController>(shared_from_this());
    build_button_strip(root, empty_label, empty_btn, "Cancel", [weak] {
        if (auto self = weak.lock()) self->act_cancel_send();
    });
    empty_label->text_layer->set_string(platform::localized("Cancel"));
}

void LMNSendingViewController::set_action_shadow(std::shared_ptr<VKOActionShadow> action) {
    // The old send may outlive this strip's interest in it, so its block is removed before the
    // pointer is replaced; otherwise two sends could write to one label.
    if (action_shadow_) action_shadow_->set_upload_progress_block(nullptr);
    action_shadow_ = std::move(action);
    if (!action_shadow_) {
        // With action_shadow_ already null, show_progress finds no subject and empties the label.
        show_progress(std::nullopt);
        return;
    }
    std::weak_ptr<LMNSendingViewController> weak =
        std::static_pointer_cast<LMNSendingViewController>(shared_from_this());
    action_shadow_->set_upload_progress_block([weak](const std::shared_ptr<platform::rest_ticket>&,
                                                     std::uint64_t sent, std::uint64_t total) {
        // Nothing is shown until bytes have moved, and a total of 0 would divide by zero below.
        if (sent == 0 || total == 0) return;
        // Capping `sent` at `total` keeps the figure at or below 100: 512 of 2048 gives "25%", and
        // 2100 of 2048 gives "100%".
        const double percent = static_cast<double>(std::min(sent, total)) / total * 100;
        char text[16];
        std::snprintf(text, sizeof text, "%.0f%%", percent);
        if (auto self = weak.lock()) self->show_progress(std::string(text));
    });
}

void LMNSendingViewController::show_progress(std::optional<std::string> text) {
    std::weak_ptr<LMNSendingViewController> weak =
        std::static_pointer_cast<LMNSendingViewController>(shared_from_this());
    platform::main_queue().async([weak, text = std::move(text)] {
        auto self = weak.lock();
        if (!self) return;
        // The subject is read inside the queued block, so this read of action_shadow_ happens on
        // the main queue even when the report came from another thread. "Quarterly report draft"
        // with "25%" becomes "Quarterly repor... 25%".
        std::string subject;
        if (self->action_shadow_ && self->action_shadow_->draft_shadow)
            subject = cut_subject(self->action_shadow_->draft_shadow->subject, 15);
        self->empty_label->text_layer->set_string(text ? subject + " " + *text : subject);
    });
}

void LMNSendingViewController::act_cancel_send() {
    if (!action_shadow_) return;
    // The send holds its operation weakly; once the operation is gone, lock() gives null and there
    // is nothing to cancel.
    if (auto running = action_shadow_->related_operation.lock()) running->cancel_op(true);
}
