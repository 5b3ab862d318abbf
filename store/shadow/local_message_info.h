// The options of one save or send of a composer draft.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class VKOLocalMessage;

class VKOLocalMessageInfo {
  public:
    // Throws draft_error::missing_gmail_draft when the draft has no zguid.
    explicit VKOLocalMessageInfo(const std::shared_ptr<VKOLocalMessage>& row);

    std::string draft_guid;
    std::string gmail_draft_id;
    std::int16_t include_attachments = 1;
    std::int16_t delete_local = 0;
    std::int16_t send_archive = 0;
    std::int16_t end_editing = 0;

    std::string description() const;
};
