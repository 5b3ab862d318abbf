// The snapshot of a folder (one Gmail label of an account).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "store/model/enums.h"
#include "store/shadow/account_shadow.h"

class VKOFolder;

class VKOFolderShadow {
  public:
    // Throws data_error::missing_account, then data_error::missing_identifier
    // (no label id).
    explicit VKOFolderShadow(const std::shared_ptr<VKOFolder>& row);

    std::string path;
    std::shared_ptr<VKOFolder> folder;
    folder_type folder_typez = folder_type::generic;
    std::string gmail_label_id;
    std::uint64_t gmail_history_id = 0;
    std::shared_ptr<VKOAccountShadow> account_shadow;
    std::optional<std::chrono::system_clock::time_point> min_message_date;
    std::optional<std::chrono::system_clock::time_point> max_message_date;

    std::string description() const;
};
