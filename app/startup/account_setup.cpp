#include "app/startup/account_setup.h"

#include "google/account_services.h"
#include "google/add_account_operation.h"
#include "sync/folder_list_operations.h"

void install_account_services(std::shared_ptr<GmailAuthFlowProtocol> holder) {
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
