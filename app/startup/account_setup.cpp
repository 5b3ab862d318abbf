/*
 * Gives the account layer two factories: one builds the operation that adds an account, the other
 * the one that lists a new account's folders. An add reaches its browser flow through a holder,
 * either the caller's or a forwarder that asks the synchronisation service in VKOLaunchServices on
 * every call. Both factories fill in the operation and return it without starting it.
 */
#include "app/startup/account_setup.h"

#include "app/startup/launch_services.h"
#include "google/account_services.h"
#include "google/add_account_operation.h"
#include "sync/folder_list_operations.h"

namespace {

class launch_services_holder final : public GmailAuthFlowProtocol {
  public:
    std::shared_ptr<platform::oauth_flow_session> my_gmail_oauth_flow() const override {
        return VKOLaunchServices::shared().sync->auth_flow_holder().my_gmail_oauth_flow();
    }
    void set_my_gmail_oauth_flow(std::shared_ptr<platform::oauth_flow_session> flow) override {
        VKOLaunchServices::shared().sync->auth_flow_holder().set_my_gmail_oauth_flow(
            std::move(flow));
    }
};

}  // namespace

void install_account_services() {
    install_account_services(std::make_shared<launch_services_holder>());
}

void install_account_services(std::shared_ptr<GmailAuthFlowProtocol> holder) {
    // The lambda's copy of `holder` keeps it alive while this factory is installed, and adds made
    // by the factory share that one flow slot.
    VKOAccountServices::set_add_account_factory(
        [holder](const std::optional<std::string>& mail,
                 const std::shared_ptr<VKOAddAccountCreateViewControllerProtocol>& controller) {
            auto op = std::make_shared<VKOAddAccountOperation>();
            op->mail = mail;
            op->flow_delegate = holder;
            op->add_account_controller = controller;
            return op;
        });
    VKOAccountServices::set_list_folders_factory([](std::shared_ptr<VKOAccountShadow> shadow) {
        auto op = std::make_shared<VKOListFoldersConnOperation>();
        op->account_shadow = std::move(shadow);
        return op;
    });
}
