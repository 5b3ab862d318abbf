/*
 * Lays out a folder row once and afterwards repaints it from the model. Filling a row writes its
 * texts and ends in update_look, which sets the colours, the weight of the name and the icon's
 * tint. A selection change goes straight to that step, and an appearance change runs the whole
 * fill again, so both end in the same painting code. The account header works differently: its
 * child views are made at the first request and kept, so layout, hovering and outside callers
 * share the same instances.
 */
#include "mainwindow/sidebar/folder_row.h"

#include "Core/utilities/color_manager.h"
#include "Core/utilities/color_utilities.h"
#include "google/gmail_palette.h"
#include "mainwindow/appearance/font_manager.h"
#include "mainwindow/appearance/tinted_image.h"
#include "platform/layer/transaction.h"
#include "store/model/model.h"
#include "sync/folder_utility.h"
#include "toolkit/layers/constraints.h"

namespace {

// Both faces are used at name_size, so selecting a row changes the weight of its name but not the
// point size.
constexpr const char* regular_face = "SFUIDisplay-Regular";
constexpr const char* medium_face = "SFUIDisplay-Medium";

void set_label_text(LMNLabelView& label, std::string text) {
    label.text_layer->set_string(std::move(text));
}

void set_label_color(LMNLabelView& label, const platform::color& c) {
    label.custom_color = true;
    label.text_layer->set_foreground(c);
}

// The text layer keeps its size apart from the font, so both are set here from one font object and
// cannot disagree.
void set_label_font(LMNLabelView& label, const platform::font& f) {
    label.text_layer->set_font(f);
    label.text_layer->set_font_size(f.point_size);
}

}  // namespace

// The row's object may be held as a folder pointer or as a plain entity. An entity of another kind
// fails the cast and gives null, which fill and update_look take as nothing to draw.
std::shared_ptr<VKOFolder> LMNFolderTableCellView::folder() const {
    if (const auto* f = object_as<std::shared_ptr<VKOFolder>>()) return *f;
    if (const auto* o = object_as<std::shared_ptr<platform::entity::object>>())
        return std::dynamic_pointer_cast<VKOFolder>(*o);
    return nullptr;
}

void LMNFolderTableCellView::build_layers() {
    LMNRowView::build_layers();
    img_view->set_name("folder_img_view");
    folder_label->set_name("folder_label");
    folder_counter->set_name("folder_counter");
    attach_subview(img_view);
    attach_subview(folder_counter);
    attach_subview(folder_label);

    center_y_in_superlayer(*img_view, 0);
    pin_min_x(*img_view, 18);
    equal_superlayer_width(*img_view, 20, 0);
    equal_superlayer_height(*img_view, 20, 0);

    pin_min_y(*folder_counter, std::nullopt, 5);
    equal_superlayer_height(*folder_counter, 24, 0);
    equal_superlayer_width(*folder_counter, 50, 0);
    pin_max_x(*folder_counter, 10);
    set_label_font(*folder_counter, platform::font::system(counter_size));
    folder_counter->text_layer->set_alignment(platform::text_alignment::right);
    set_label_color(*folder_counter, VKOColorManager::shared().subjectUnselected);

    pin_min_y(*folder_label, std::nullopt, 4);
    equal_superlayer_height(*folder_label, 24, 0);
    pin_min_x(*folder_label, 50);
    // The name ends 5 points before the counter. In a row 250 wide the counter spans 190 to 240,
    // so the name gets 50 to 185.
    place_before_sibling(*folder_label, *folder_counter, std::nullopt, 5);
    set_label_font(*folder_label, VKOFontManager::shared().get_font(regular_face, name_size));
    set_label_color(*folder_label, VKOColorManager::shared().subjectUnselected);
}

void LMNFolderTableCellView::fill() {
    auto f = folder();
    if (!f) return;
    set_label_text(*folder_label, VKOFolderUtility::display_name(f));
    const auto total = f->gmailThreadsTotal();
    // A total of 12 shows "12"; zero or a negative total leaves the counter blank.
    set_label_text(*folder_counter, total >= 1 ? std::to_string(total) : std::string());
    update_look();
}

void LMNFolderTableCellView::update_look() {
    auto f = folder();
    if (!f) return;
    const auto& palette = VKOColorManager::shared();
    const platform::color state = selected ? palette.subject : palette.subjectUnselected;
    platform::transaction t;
    // Implicit animations stay off until the end of the method, so colours, font and icon change
    // at once instead of fading.
    t.set_disable_actions(true);
    set_label_color(*folder_label, state);
    set_label_color(*folder_counter, state);
    set_label_font(*folder_label, VKOFontManager::shared().get_font(
                                      selected ? medium_face : regular_face, name_size));
    auto label_color = VKOFolderUtility::folder_label_color(f);
    // A folder with a label colour of its own keeps that tint whether selected or not; the others
    // follow the text colour.
    const platform::color tint = label_color ? label_color->color() : state;
    auto icon = platform::image::named(VKOFolderUtility::folder_icon(*f));
    img_view->set_contents(icon ? tinted_image(icon, tint) : nullptr);
}

void LMNFolderTableCellView::set_selected(bool flag) {
    // The base call comes first because update_look reads the selected flag.
    LMNRowView::set_selected(flag);
    update_look();
}

void LMNFolderTableCellView::refresh_dark_mode() {
    LMNRowView::refresh_dark_mode();
    fill();
}

std::shared_ptr<LMNView> LMNFolderAccountButtonView::overlay_hover_view() {
    if (!overlay_hover_view_) {
        overlay_hover_view_ = LMNView::make<LMNView>();
        // Black at 0.07 under a layer opacity of 0.6 darkens by about 4 percent (0.07 * 0.6 =
        // 0.042).
        overlay_hover_view_->set_background(color_from_hsb(0, 0, 0, 0.07));
        overlay_hover_view_->set_opacity(alpha_overlay);
        overlay_hover_view_->set_contents_scale(2.0);
    }
    return overlay_hover_view_;
}

std::shared_ptr<LMNLabelView> LMNFolderAccountButtonView::account_label() {
    if (!account_label_) {
        account_label_ = LMNView::make<LMNLabelView>();
        account_label_->set_name("account_label");
        account_label_->set_contents_scale(2.0);
        set_label_font(*account_label_,
                       VKOFontManager::shared().get_font("SFProDisplay-Medium", 14));
        set_label_color(*account_label_, VKOColorManager::shared().subjectUnselected);
        account_label_->text_layer->set_truncation(platform::text_truncation::end);
    }
    return account_label_;
}

std::shared_ptr<LMNImageView> LMNFolderAccountButtonView::account_image_view() {
    if (!account_image_view_) {
        account_image_view_ = LMNView::make<LMNImageView>();
        account_image_view_->set_name("image_View");
        // A round 24-point avatar with a faint ring that keeps a light
        // picture apart from the sidebar.
        account_image_view_->set_corner_radius(12);
        // Clipping cuts the picture to the circle. The radius is half the side of 24 set in
        // build_layers, so the two sizes must change together.
        account_image_view_->set_masks_to_bounds(true);
        account_image_view_->set_border(1, color_from_hsb(0, 0, 0, 0.2));
    }
    return account_image_view_;
}

void LMNFolderAccountButtonView::build_layers() {
    LMNButtonView::build_layers();
    enable_hover = true;
    base->set_name("folder_account_button");

    auto image = account_image_view();
    base->attach_subview(image);
    pin_min_x(*image, 16);
    equal_superlayer_width(*image, 24, 0);
    equal_superlayer_height(*image, 24, 0);
    center_y_in_superlayer(*image, 0);

    auto label = account_label();
    base->attach_subview(label);
    // The address starts at 16 + 24 + 10 = 50, in line with the folder names below it.
    place_after_sibling(*label, *image, 10);
    pin_max_x(*label, 5);
    equal_superlayer_height(*label, 20, 0);
    center_y_in_superlayer(*label, 0);

    auto shade = overlay_hover_view();
    attach_subview(shade, 0);
    fill_superlayer(*shade);
    // The qualified call bypasses this class's override, so the shade is cleared by hand on the
    // next line; its getter made it visible.
    LMNButtonView::set_hovering(false);
    shade->set_opacity(0);
}

void LMNFolderAccountButtonView::set_hovering(bool value) {
    LMNButtonView::set_hovering(value);
    overlay_hover_view()->set_opacity(value ? alpha_overlay : 0.0);
}

void LMNFolderAccountButtonView::refresh_dark_mode() {
    LMNButtonView::refresh_dark_mode();
    // Tests the member instead of calling the getter, so no label is made here; one made later
    // takes the palette of that moment.
    if (account_label_)
        set_label_color(*account_label_, VKOColorManager::shared().subjectUnselected);
}
