#include "mainwindow/thread_list/message_strips.h"

#include "mainwindow/appearance/font_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/localization.h"
#include "store/model/model.h"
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
    equal_superlayer_height(label, 20, 0);
    pin_max_y(label, std::nullopt, 5);
}

void fill_with_gradient(LMNView& root, LMNGradientView& gradient) {
    gradient.set_frame(root.bounds());
    gradient.set_autoresizing_mask(platform::autoresize_width | platform::autoresize_height);
    gradient.set_locations(0.0, 0.6);
}

}  // namespace

void LMNEmptyViewController::view_did_load(LMNViewControllerView& root) {
    root.set_background(gray);
    empty_btn->set_name("empty_btn");
    empty_btn->set_corner_radius(8);
    auto outline = LMNView::make<LMNBorderView>();
    outline->set_corner_radius(8);
    outline->set_border(1, white);
    empty_btn->attach_subview(outline);
    fill_superlayer(*outline);
    auto label = empty_btn->label();
    label->text_layer->set_string(platform::localized("Empty"));
    set_color(*label, white);
    empty_btn->layout_label();
    std::weak_ptr<LMNEmptyViewController> weak =
        std::static_pointer_cast<LMNEmptyViewController>(shared_from_this());
    empty_btn->click_block = [weak](LMNButtonView&) {
        if (auto self = weak.lock()) self->empty_action();
    };
    attach(root, empty_btn);
    equal_superlayer_width(*empty_btn, 100, 0);
    pin_max_x(*empty_btn, 20);
    equal_superlayer_height(*empty_btn, 20, 0);
    center_y_in_superlayer(*empty_btn, 0);

    empty_label->set_name("empty_label");
    empty_label->text_layer->set_string(platform::localized("Trash"));
    set_font(*empty_label, platform::font::system(14));
    set_font(*empty_label, VKOFontManager::shared().get_font("SFProDisplay-Regular", 14));
    set_color(*empty_label, white);
    attach(root, empty_label);
    pin_min_x(*empty_label, 25);
    place_before_sibling(*empty_label, *empty_btn, std::nullopt, 20);
    equal_superlayer_height(*empty_label, 20, 0);
    center_y_in_superlayer(*empty_label, 0);
}

void LMNEmptyViewController::update_label() {
    if (!last_folder) return;
    if (last_folder->folderType() == raw_value(folder_type::trash))
        empty_label->text_layer->set_string(std::string("Trash"));
    else if (last_folder->folderType() == raw_value(folder_type::spam))
        empty_label->text_layer->set_string(std::string("Spam"));
}

void LMNEmptyViewController::empty_action() {
    auto delegate = empty_delegatex.lock();
    if (!last_folder || !delegate) return;
    delegate->empty_folder(last_folder);
}

void LMNSyncingViewController::view_did_load(LMNViewControllerView& root) {
    root.set_background(std::nullopt);
    fill_with_gradient(root, *gradientLayer);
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
    gradientLayer->set_frame(root->bounds());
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
    root.set_background(platform::color{0.25, 0.55, 0.95, 1});
    sending_label->set_name("sending_label");
    sending_label->text_layer->set_string(platform::localized("Sending..."));
    set_font(*sending_label, VKOFontManager::shared().get_font("SFProDisplay-Medium", 14));
    set_color(*sending_label, white);
    sending_label->text_layer->set_alignment(platform::text_alignment::center);
    attach(root, sending_label);
    fill_superlayer_width(*sending_label);
    equal_superlayer_height(*sending_label, 20, 0);
    center_y_in_superlayer(*sending_label, 0);
}

void LMNSendingViewController::set_action_shadow(std::shared_ptr<VKOActionShadow> action) {
    action_shadow_ = std::move(action);
}
