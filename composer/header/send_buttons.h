// The two send buttons at the top right of a composer window: Send, enabled
// as soon as the message has a To, Cc or Bcc recipient, and Send And
// Archive, shown only for replies that may archive their thread. Both fill
// with the accent colour when they can be used.
#pragma once

#include <memory>

#include "composer/message/composer_message.h"
#include "platform/entity/subscription.h"
#include "toolkit/controllers/lmn_ns_view_controller.h"
#include "toolkit/layers/button_view.h"

class LMNBorderView;

class VKOComposerButtonsViewControllerProtocol {
  public:
    virtual ~VKOComposerButtonsViewControllerProtocol() = default;
    // `send_and_archive` is 1 for Send And Archive, 0 for Send.
    virtual void send(int send_and_archive) = 0;
};

class LMNSendButtonView : public LMNButtonView {
  public:
    void build_layers() override;
    void hover_changed(bool hovering) override;
    void dark_mode_changed() override;
    void render_status(button_status s) override;
    // Background, label and border for the enabled state and status.
    void paint_send_button();
    std::shared_ptr<LMNBorderView> border() const { return border_; }

  private:
    std::shared_ptr<LMNBorderView> border_;
};

class VKOComposerButtonsViewController : public LMNNSViewController,
                                         public VKOComposerProxyBaseProtocol {
  public:
    std::weak_ptr<VKOComposerButtonsViewControllerProtocol> composer_buttons_delegatex;

    const std::shared_ptr<VKOComposerMessageProtocol>& composer_message() const { return message_; }
    // Follows the message's changes from now on, and updates at once.
    void set_composer_message(std::shared_ptr<VKOComposerMessageProtocol> message);

    std::shared_ptr<LMNSendButtonView> send_btn();
    std::shared_ptr<LMNSendButtonView> send_and_archive_btn();

    void view_did_load() override;
    void build_buttons();
    void update_buttons();
    void composer_modified() override { update_buttons(); }

  private:
    void join_host(const std::shared_ptr<LMNSendButtonView>& button);
    std::shared_ptr<VKOComposerMessageProtocol> message_;
    platform::entity::subscription listening_;
    std::shared_ptr<LMNSendButtonView> send_btn_;
    std::shared_ptr<LMNSendButtonView> send_and_archive_btn_;
};
