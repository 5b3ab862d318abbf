// The requests that change threads and messages on Gmail: label changes,
// trash and delete (one query per identifier, in one batch), and the two
// bulk message calls. They send what they are given and translate nothing.
//
// Needs: `account_shadow` and the identifiers. Produces: the batch result
// (part failures are read with VKOGmailUtility.batch_errors), or nothing for
// the bulk calls. Runs once. Fails before sending with
// action_error.missing_folderid, missing_threadid or missing_messageid, or
// gmail_error.no_query for an empty identifier list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "google/query_service_operation.h"

using VKOIdentifierList = std::optional<std::vector<std::string>>;

class VKOThreadMessageModifyGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    VKOIdentifierList thread_id;
    VKOIdentifierList message_id;
    VKOIdentifierList folder_add_id;
    VKOIdentifierList folder_remove_id;
    bool message_mode = false;

    platform::rest_query_ptr build_query() override;
};

class VKOThreadTrashGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    VKOIdentifierList thread_id;
    VKOIdentifierList message_id;
    bool message_mode = false;

    platform::rest_query_ptr build_query() override;
};

// A batch whose only failures carry the client's code -3001 counts as fully
// done: it finishes with an empty batch result.
class VKOThreadDeleteGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    VKOIdentifierList thread_id;
    VKOIdentifierList message_id;
    bool message_mode = false;

    platform::rest_query_ptr build_query() override;
    void finish(std::any result, std::exception_ptr error) override;
};

class VKOMessageBatchModifyGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    VKOIdentifierList message_id;
    VKOIdentifierList folder_add_id;
    VKOIdentifierList folder_remove_id;

    platform::rest_query_ptr build_query() override;
};

class VKOMessageBatchDeleteGmailOperation : public VKOQueryServiceConnGmailOperation {
  public:
    VKOIdentifierList message_id;

    platform::rest_query_ptr build_query() override;
};
