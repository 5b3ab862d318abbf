// The answer to a calendar invitation (accept, decline, maybe): the event is
// found in the account's calendar by the invitation's iCalendar UID, the
// account's own attendee entry gets the answer through events.patch (Google
// then tells the organiser), and the answer is stored on the attachment.
//
// The own entry is the attendee whose address, trimmed and in lower case,
// is the account's or one of its aliases'. When none is, nothing is sent
// and the action fails: an unchanged patch would be no answer at all.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/operations/data_operation.h"
#include "actions/action_engine.h"
#include "google/query_service_operation.h"
#include "store/model/enums.h"

class VKOAccountShadow;
class VKOAttachmentShadow;

// The attendee response status Google takes for the answer.
std::string calendar_response_status(calendar_action answer);

// The account's own addresses, trimmed and in lower case: its mail and
// those of its aliases. Fails with data_error::missing_account.
class VKOCalendarOwnAddressesDataOperation : public VKODataOperation<std::vector<std::string>> {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;

    std::vector<std::string> data(platform::entity::transaction& tx) override;
};

// events.list of `calendar_id` (else "primary") by iCalUID, at most 10.
// Fails with gmail_error::invalid_calendar_event_uid without a UID.
class VKOCalendarGetEventsGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::optional<std::string> event_uid;
    std::optional<std::string> calendar_id;

    query_service_mode required_service_mode() const override;
    platform::rest_query_ptr build_query() override;
};

// events.patch of the first listed event with the own attendees' status
// changed, asking Google to send the notifications. Needs the events.list
// response (`events`, else its first dependency's) and the own addresses
// (`own_addresses`, else the result of `addresses`). Fails with
// gmail_error::missing_calendar_event when nothing usable was listed and
// data_error::missing_email when no attendee is the account.
class VKOCalendarModifyEventsGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::optional<nlohmann::json> events;
    std::optional<std::string> calendar_id;
    std::optional<std::vector<std::string>> own_addresses;
    std::shared_ptr<VKOCalendarOwnAddressesDataOperation> addresses;
    calendar_action cal_action = calendar_action::accept;

    query_service_mode required_service_mode() const override;
    platform::rest_query_ptr build_query() override;
};

// Stores the answer on the attachment and touches its thread so that lists
// and the rendered invitation follow. Fails with data_error::missing_attachment.
class VKOCalendarModifyEventsDataOperation : public VKOActionGenericCompleteDataOperation {
  public:
    std::shared_ptr<VKOAttachmentShadow> attachment_shadow;
    calendar_action cal_action = calendar_action::accept;

    void complete_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow,
                                platform::entity::transaction& tx) override;
};

// The stored `modify_calendar` action. Fails with
// gmail_error::missing_calendar_event_action when the row has no answer.
class VKOActionModifyCalendarOperation : public VKOActionGenericOperation {
  public:
    void run_action_shadow(const std::shared_ptr<VKOActionShadow>& shadow) override;
};
