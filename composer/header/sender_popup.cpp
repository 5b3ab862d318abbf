/*
 * Builds the sender button and keeps three things in step: the account shown, the message's sender
 * and the store's list. Account choices from start(), the menu and list changes all end in
 * select_account(), which decides whether the button, the message and the delegate need to hear of
 * them. The list monitor and the button are created on first use and shared by the methods here.
 * start() may therefore run before or after the view loads, because the label and picture it fills
 * are the ones the view later attaches.
 */
#include "composer/header/sender_popup.h"

#include "google/account_utility.h"
#include "platform/entity/main_context.h"
#include "platform/foundation/localization.h"
#include "store/model/model.h"
#include "store/query/fetch_clauses.h"
#include "store/shadow/account_shadow.h"
#include "toolkit/layers/constraints.h"
#include "toolkit/layers/shape_views.h"

// Made on first request, so refresh_button() can set the text before build_layers() has run;
// build_layers() then styles and attaches that same label.
std::shared_ptr<LMNLabelView> LMNComposerAccountButtonView::account_composer_label() {
    if (!label_) label_ = LMNView::make<LMNLabelView>();
    return label_;
}

std::shared_ptr<LMNImageView> LMNComposerAccountButtonView::account_composer_image_view() {
    if (!image_) image_ = LMNView::make<LMNImageView>();
    return image_;
}

void LMNComposerAccountButtonView::build_layers() {
    LMNPopUpButtonView::build_layers();
    base->set_name("composer_account_button");
    auto host = base->nsview.lock();
    // Without a host view, or with a host that reports no scale, 2.0 is used.
    const double scale = host ? host->window_scale().value_or(2.0) : 2.0;

    auto image = account_composer_image_view();
    image->set_name("image_view");
    image->set_host_view(host);
    image->set_contents_scale(scale);
    image->dark_mode = is_dark_mode();
    // Half of the 24-point side, so the picture is clipped to a circle. The ring uses the same
    // radius to follow the clipped edge.
    image->set_corner_radius(12);
    image->set_masks_to_bounds(true);
    base->attach_subview(image);
    auto ring = LMNView::make<LMNBorderView>();
    ring->set_name("image_view_border");
    ring->set_corner_radius(12);
    ring->set_border(1, platform::color{0, 0, 0, 0.2});
    image->attach_subview(ring);
    fill_superlayer(*ring);
    pin_min_x(*image, 20);
    pin_min_y(*image, std::nullopt, 0);
    equal_superlayer_width(*image, 24, 0);
    equal_superlayer_height(*image, 24, 0);

    auto label = account_composer_label();
    label->set_name("account_label");
    label->set_host_view(host);
    label->refresh_scale();
    label->set_frame(base->bounds());
    label->text_layer->set_font(platform::font::system(13));
    label->text_layer->set_font_size(13);
    label->text_layer->set_truncation(platform::text_truncation::end);
    label->set_contents_scale(2);
    base->attach_subview(label);
    // The picture starts at 20 and is 24 wide, ending at 44, so a label starting at 55 leaves a
    // gap of 11. Change these numbers together.
    pin_min_x(*label, 55);
    pin_max_x(*label, 5);
    pin_min_y(*label, std::nullopt, 4);
    equal_superlayer_height(*label, 20, 0);
}

void VKOComposerSenderPopUpBtnViewController::view_did_load() {
    LMNNSViewController::view_did_load();
    setup_layers();
}

void VKOComposerSenderPopUpBtnViewController::setup_layers() {
    // With no host layer there is nothing to attach to, and the button stays unattached.
    if (!my_host_layer) return;
    auto button = composer_account_drop_btn();
    auto host = view();
    button->set_host_view(host);
    button->set_contents_scale(host ? host->window_scale().value_or(2.0) : 2.0);
    button->dark_mode = button->is_dark_mode();
    my_host_layer->attach_subview(button);
    fill_superlayer(*button);
}

std::shared_ptr<LMNComposerAccountButtonView>
VKOComposerSenderPopUpBtnViewController::composer_account_drop_btn() {
    if (!button_) button_ = LMNView::make<LMNComposerAccountButtonView>();
    return button_;
}

// The monitor is cached so that the observer added in start(), the menu and accounts_changed()
// read the same list.
std::shared_ptr<platform::entity::list_monitor> VKOComposerSenderPopUpBtnViewController::monitor() {
    if (!monitor_) {
        monitor_ = std::make_shared<platform::entity::list_monitor>(
            platform::entity::main_context::shared(),
            VKOAccountQueryUtility::account_clauses(false, account_type::none,
                                                    account_state::enabled, std::nullopt)
                .request);
    }
    return monitor_;
}

// The delegate and message must be stored before select_account() runs, since it writes to one and
// calls the other. The controller must already be owned by a shared_ptr, because
// shared_from_this() is used here.
void VKOComposerSenderPopUpBtnViewController::start(
    std::weak_ptr<VKOComposerSenderPopUpBtnViewControllerProtocol> delegate,
    std::shared_ptr<VKOComposerMessageProtocol> message) {
    composer_sender_pop_up_delegatex = std::move(delegate);
    composer_message = std::move(message);
    observing_ = monitor()->add_observer(this);
    composer_account_drop_btn()->popupbtn_delegatex =
        std::static_pointer_cast<VKOComposerSenderPopUpBtnViewController>(shared_from_this());
    std::shared_ptr<VKOAccount> first, same_mail;
    std::optional<std::string> sender_mail;
    if (composer_message && composer_message->sender.account_shadow) {
        sender_mail = composer_message->sender.account_shadow->mail;
    }
    // With accounts A and B listed, a message from B selects B, while a message from an unlisted C
    // falls back to A. That fallback changes the message's sender and so marks it modified.
    for (const auto& o : monitor()->objects()) {
        auto account = std::dynamic_pointer_cast<VKOAccount>(o);
        if (!account) continue;
        if (!first) first = account;
        if (sender_mail && account->mail() == sender_mail) {
            same_mail = account;
            break;
        }
    }
    select_account(same_mail ? same_mail : first);
}

void VKOComposerSenderPopUpBtnViewController::refresh_button() {
    auto button = composer_account_drop_btn();
    auto mail = current_account ? current_account->mail() : std::nullopt;
    button->account_composer_label()->text_layer->set_string(mail ? *mail
                                                                  : platform::localized("Unknown"));
    button->account_composer_image_view()->set_contents(
        current_account ? VKOAccountUtility::account_avatar(current_account) : nullptr);
}

// Works through guards in order: a null account, the same object or the same mail changes nothing;
// a new account updates the button; the message and delegate follow only if the sender really
// differs.
void VKOComposerSenderPopUpBtnViewController::select_account(
    const std::shared_ptr<VKOAccount>& account) {
    if (!account || account == current_account) return;
    auto current_mail = current_account ? current_account->mail() : std::nullopt;
    if (current_mail == account->mail()) return;
    current_account = account;
    refresh_button();
    if (!composer_message) return;
    VKOComposerRenderSender sender(std::make_shared<VKOAccountShadow>(account));
    const auto& now = composer_message->sender.account_shadow;
    // The button is already up to date here. Opening a message whose sender is the matching
    // account stops at this point, so merely showing it does not mark it modified.
    if (now && now->zguid == sender.account_shadow->zguid) return;
    // The sender is replaced before the delegate is called, so the delegate finds the new account
    // in the message.
    composer_message->sender = std::move(sender);
    composer_message->mark_modified();
    if (auto delegate = composer_sender_pop_up_delegatex.lock()) delegate->change_sender(account);
}

platform::menu VKOComposerSenderPopUpBtnViewController::build_account_menu() {
    platform::menu menu;
    auto current_mail = current_account ? current_account->mail() : std::nullopt;
    std::weak_ptr<VKOComposerSenderPopUpBtnViewController> weak =
        std::static_pointer_cast<VKOComposerSenderPopUpBtnViewController>(shared_from_this());
    // Every other enabled account is offered, the one selected in the main
    // window included: a reply must be able to go back to it.
    for (const auto& o : monitor()->objects()) {
        auto account = std::dynamic_pointer_cast<VKOAccount>(o);
        if (!account || !account->mail()) continue;
        // Matches by mail, as select_account() does; an entry with the current mail would have no
        // effect if chosen.
        if (current_mail && *current_mail == *account->mail()) continue;
        platform::menu_item item;
        item.title = *account->mail();
        item.represented = account;
        // The callback holds a weak pointer, so a menu that outlives the controller neither keeps
        // it alive nor calls into it.
        item.callback = [weak](const platform::menu_item& chosen) {
            if (auto self = weak.lock()) self->account_chosen(chosen);
        };
        menu.items.push_back(std::move(item));
    }
    return menu;
}

void VKOComposerSenderPopUpBtnViewController::account_chosen(const platform::menu_item& item) {
    // The cast succeeds only for the exact type stored by build_account_menu(), a shared_ptr to
    // VKOAccount. The pointer form yields null for anything else instead of throwing.
    if (const auto* account = std::any_cast<std::shared_ptr<VKOAccount>>(&item.represented)) {
        select_account(*account);
    }
}

// Compares objects, not mails: while the current account is still listed, nothing changes. An
// empty list leaves the current account in place, and if none was chosen yet, the first account to
// arrive is taken.
void VKOComposerSenderPopUpBtnViewController::accounts_changed() {
    auto objects = monitor()->objects();
    if (current_account) {
        for (const auto& o : objects) {
            if (o == current_account) return;
        }
    }
    if (objects.empty()) return;
    select_account(std::dynamic_pointer_cast<VKOAccount>(objects.front()));
}
