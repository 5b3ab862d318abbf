// One command of the user on its way through the action manager: the type,
// the folder it was given in and the selection it applies to. Carries live
// objects of the main context; row creation fetches them again inside its
// own transaction.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/error/errors.h"
#include "store/model/enums.h"
#include "store/shadow/local_message_info.h"

class VKOAddress;
class VKOAttachment;
class VKOFolder;
class VKOMessage;
class VKOThread;

class VKORunActionInfo {
  public:
    using completion = std::function<void(const std::optional<VKOError>&)>;

    explicit VKORunActionInfo(std::shared_ptr<VKOFolder> folder)
        : current_folder(std::move(folder)) {}

    std::shared_ptr<VKOFolder> current_folder;
    std::optional<std::string> zguid_message;
    std::optional<std::string> gmail_message_id;
    std::optional<std::string> gmail_message_mail;
    vko_action_type action_type = vko_action_type::none;
    std::optional<std::vector<std::shared_ptr<VKOThread>>> threads;
    std::optional<std::vector<std::shared_ptr<VKOMessage>>> messages;
    std::optional<std::vector<std::shared_ptr<VKOAddress>>> addresses;
    std::optional<std::vector<std::shared_ptr<VKOAttachment>>> attachments;
    std::shared_ptr<VKOFolder> folder_jolly;
    std::optional<std::vector<std::shared_ptr<VKOFolder>>> folders_add;
    std::optional<std::vector<std::shared_ptr<VKOFolder>>> folders_remove;
    std::optional<std::vector<folder_type>> folders_add_type;
    std::optional<std::vector<folder_type>> folders_remove_type;
    // Told on the main thread when the command's batch has finished (or its
    // rows could not be made), with the error.
    completion block;
    // Called once the action rows exist, before they run.
    std::function<void()> local_block;
    ::calendar_action calendar_action = ::calendar_action::accept;
    // The composer's recipients, attachments, HTML and subject; read by the
    // composer only.
    std::any composer_bag;
    std::shared_ptr<VKOMessage> compose_message;
    std::optional<VKOLocalMessageInfo> draft_info;
};
