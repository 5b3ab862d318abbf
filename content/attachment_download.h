// Downloading attachment data on demand: the attachments of a thread, of a
// message, or the newest one still pending, fetched one at a time with
// users.messages.attachments.get and written into their files.
//
// Each entry operation selects its attachments once, in a store transaction,
// then runs one single-attachment operation per snapshot (request, then the
// write of the data and the counters in a transaction of its own). Every
// attachment is tried even when an earlier one failed: those that arrived
// stay downloaded. The entry operation's result is the list of snapshots of
// the attachments written, or none when one of them failed (its error is
// the operation's). Nothing is requested when nothing is to be fetched.
// Each may run twice; a second run fetches what the first left.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/operations/data_operation.h"
#include "Core/operations/operation.h"
#include "google/query_service_operation.h"
#include "store/model/enums.h"
#include "store/shadow/attachment_shadow.h"
#include "store/shadow/message_shadow.h"
#include "store/shadow/thread_shadow.h"

using VKOAttachmentShadowList = std::vector<std::shared_ptr<VKOAttachmentShadow>>;

// Needs `thread_shadow`; data_error::missing_thread when it or its row is gone.
class VKOAttachmentsThreadOperation : public VKOOperation<VKOAttachmentShadowList> {
  public:
    std::shared_ptr<VKOThreadShadow> thread_shadow;
    bool force = false;
    attachment_type_filter filter_type = attachment_type_filter::all;

    void execute() override;
};

class VKOAttachmentsThreadExtractOperation : public VKODataOperation<VKOAttachmentShadowList> {
  public:
    std::shared_ptr<VKOThreadShadow> thread_shadow;
    bool force = false;
    attachment_type_filter filter_type = attachment_type_filter::all;

    VKOAttachmentShadowList data(platform::entity::transaction& tx) override;
};

// Needs `message_shadow`; data_error::missing_message when it or its row is
// gone.
class VKOAttachmentsMessageOperation : public VKOOperation<VKOAttachmentShadowList> {
  public:
    std::shared_ptr<VKOMessageShadow> message_shadow;
    bool force = false;
    attachment_type_filter filter_type = attachment_type_filter::all;

    void execute() override;
};

class VKOAttachmentsMessageExtractOperation : public VKODataOperation<VKOAttachmentShadowList> {
  public:
    std::shared_ptr<VKOMessageShadow> message_shadow;
    bool force = false;
    attachment_type_filter filter_type = attachment_type_filter::all;

    VKOAttachmentShadowList data(platform::entity::transaction& tx) override;
};

// The newest attachment of any account that is neither downloaded nor a
// composer, signature or temporary attachment.
class VKOAttachmentsFetchBunchOperation : public VKOOperation<VKOAttachmentShadowList> {
  public:
    void execute() override;
};

class VKOAttachmentsFetchExtractOperation : public VKODataOperation<VKOAttachmentShadowList> {
  public:
    VKOAttachmentShadowList data(platform::entity::transaction& tx) override;
};

// Downloads the snapshots (or those its first dependency produced), one
// after another.
class VKOAttachmentMultipleOperation : public VKOOperation<VKOAttachmentShadowList> {
  public:
    std::optional<VKOAttachmentShadowList> attach_multiple_shadow;

    void execute() override;
};

// Downloads one attachment; the result is its snapshot after the write.
class VKOSingleAttachmentOperation : public VKOOperation<std::shared_ptr<VKOAttachmentShadow>> {
  public:
    std::shared_ptr<VKOAttachmentShadow> attach_shadow;

    void execute() override;
};

class VKOSingleAttachmentGmailConnOperation : public VKOQueryServiceConnGmailOperation {
  public:
    std::optional<std::string> message_id;
    std::optional<std::string> attachment_id;

    platform::rest_query_ptr build_query() override;
};

// Writes the fetched data (or its first dependency's answer) into the file
// and marks the row, its message's count and its thread.
class VKOSingleAttachmentParseOperation
    : public VKODataOperation<std::shared_ptr<VKOAttachmentShadow>> {
  public:
    platform::rest_object_ptr part_body;
    std::shared_ptr<VKOAttachmentShadow> attach_shadow;

    std::shared_ptr<VKOAttachmentShadow> data(platform::entity::transaction& tx) override;
};
