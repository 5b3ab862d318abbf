// The pop-up at the top of a composer window that shows the sending account
// (avatar and address) and offers the other enabled accounts. Choosing one
// makes it the message's sender, marks the message modified and asks the
// composer to change the signature and move the draft. It follows the
// store's live list of enabled accounts: when the shown account leaves it,
// the first listed account takes its place.
#pragma once

#include <memory>

#include "composer/message/composer_message.h"
#include "platform/entity/monitor.h"
#include "platform/entity/subscription.h"
#include "toolkit/controllers/lmn_ns_view_controller.h"
#include "toolkit/layers/button_view.h"

class VKOAccount;

// What the pop-up asks of the composer after a change of sender: replace
// the signature in the page for the account, then move the draft to it.
class VKOComposerSenderPopUpBtnViewControllerProtocol {
  public:
    virtual ~VKOComposerSenderPopUpBtnViewControllerProtocol() = default;
    virtual void change_sender(const std::shared_ptr<VKOAccount>& account) = 0;
};

class LMNComposerAccountButtonView : public LMNPopUpButtonView {
  public:
    std::shared_ptr<LMNLabelView> account_composer_label();
    std::shared_ptr<LMNImageView> account_composer_image_view();
    void build_layers() override;

  private:
    std::shared_ptr<LMNLabelView> label_;
    std::shared_ptr<LMNImageView> image_;
};

class VKOComposerSenderPopUpBtnViewController : public LMNNSViewController,
                                                public LMNPopUpButtonViewProtocol,
                                                public platform::entity::list_monitor_observer {
  public:
    std::weak_ptr<VKOComposerSenderPopUpBtnViewControllerProtocol> composer_sender_pop_up_delegatex;
    std::shared_ptr<VKOComposerMessageProtocol> composer_message;
    std::shared_ptr<VKOAccount> current_account;

    // The composer's set-up: delegate and message, the account list watched,
    // then the message's sender account shown (else the first listed one).
    void start(std::weak_ptr<VKOComposerSenderPopUpBtnViewControllerProtocol> delegate,
               std::shared_ptr<VKOComposerMessageProtocol> message);

    void view_did_load() override;
    void setup_layers();
    void refresh_button();
    void select_account(const std::shared_ptr<VKOAccount>& account);
    std::shared_ptr<LMNComposerAccountButtonView> composer_account_drop_btn();
    platform::menu build_account_menu();
    void account_chosen(const platform::menu_item& item);
    // The enabled accounts but the all-accounts entry, by `order`.
    std::shared_ptr<platform::entity::list_monitor> monitor();

    platform::menu menu_for_popup_button() override { return build_account_menu(); }

    void object_inserted(platform::entity::list_monitor&,
                         const std::shared_ptr<platform::entity::object>&, std::int64_t,
                         platform::entity::index_path) override {
        accounts_changed();
    }
    void object_deleted(platform::entity::list_monitor&,
                        const std::shared_ptr<platform::entity::object>&, std::int64_t,
                        platform::entity::index_path) override {
        accounts_changed();
    }
    void list_did_refetch(platform::entity::list_monitor&) override { accounts_changed(); }

  private:
    void accounts_changed();
    std::shared_ptr<LMNComposerAccountButtonView> button_;
    std::shared_ptr<platform::entity::list_monitor> monitor_;
    platform::entity::subscription observing_;
};
