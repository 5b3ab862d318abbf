// Going to one stored message from outside the window (a new-mail
// notification): the message is found by its zguid, else by its account's
// address and Gmail id; when it is an enabled account's inbox message, the
// account becomes the selected one and, 400 ms later (once the list shows
// the inbox), its thread the selected thread, shown in the list.
//
// Needs the default store. Produces the found message (detached) or none;
// never fails for a message that is not there. May run twice (the second
// selection finds the thread already selected and tells nobody).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Core/operations/data_operation.h"

class VKOAccountManager;
class VKOMessage;

class VKOShowSelectMessageOperation : public VKODataOperation<std::shared_ptr<VKOMessage>> {
  public:
    std::optional<std::string> zguid_message;
    std::optional<std::string> gmail_message_id;
    std::optional<std::string> gmail_message_mail;
    // The manager whose selection changes; the shared one unless set.
    std::shared_ptr<VKOAccountManager> account_manager;

    std::shared_ptr<VKOMessage> data(platform::entity::transaction& tx) override;
    void finish_op(std::any result, std::exception_ptr error, bool set_finished) override;

    // The main-thread step: checks the message again and selects it.
    static void select_message(const std::shared_ptr<VKOMessage>& stored,
                               const std::shared_ptr<VKOAccountManager>& manager);
};
