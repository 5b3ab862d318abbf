/*
 * Selects attachments in a store transaction, then requests and writes them one by one. An entry
 * operation runs an extract operation followed by VKOAttachmentMultipleOperation, which builds a
 * request and a parse operation for each snapshot. Data moves along these chains as the previous
 * operation's result, so the order of the children matters. Only snapshots pass between the steps;
 * the parse step looks its row up again in its own transaction.
 */
#include "content/attachment_download.h"

#include <algorithm>
#include <chrono>

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/operations/chain.h"
#include "content/attachment_utility.h"
#include "platform/entity/predicate.h"
#include "platform/google/gmail_queries.h"
#include "store/in_transaction.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/sort_thread_utility.h"
#include "store/thread_utility.h"

namespace {

using platform::entity::key;

// With `force`, attachments already downloaded are selected too and fetched again.
downloaded_filter selection(bool force) {
    return force ? downloaded_filter::any : downloaded_filter::not_downloaded;
}

// Rows that cannot travel (composer attachments: no Gmail attachment id) are
// logged with the extract's name and left out.
VKOAttachmentShadowList snapshots(const std::vector<std::shared_ptr<VKOAttachment>>& rows,
                                  const char* owner) {
    // The try stands inside the loop so that one row that cannot be turned into a snapshot does
    // not cost the others their download.
    VKOAttachmentShadowList out;
    for (const auto& row : rows) {
        try {
            out.push_back(std::make_shared<VKOAttachmentShadow>(row));
        } catch (const std::exception& e) {
            log_error(std::string(owner) + " VKOAttachment zguid=" + row->zguid().value_or("") +
                      " " + e.what());
        }
    }
    return out;
}

// The composite of an entry operation: selection, then the downloads.
void run_extract_then_download(VKOBaseOperation& composite,
                               const std::shared_ptr<VKOBaseOperation>& extract) {
    // The extract must come first: the download operation is created without a list and takes it
    // from the result before it.
    composite.run_children({extract, std::make_shared<VKOAttachmentMultipleOperation>()},
                           VKOBaseOperation::chain_mode::op_last);
}

}  // namespace

void VKOAttachmentsThreadOperation::execute() {
    // The selection happens in the child, so the inputs are handed over here and must be set
    // before the operation runs.
    auto extract = std::make_shared<VKOAttachmentsThreadExtractOperation>();
    extract->thread_shadow = thread_shadow;
    extract->force = force;
    extract->filter_type = filter_type;
    run_extract_then_download(*this, extract);
}

VKOAttachmentShadowList VKOAttachmentsThreadExtractOperation::data(
    platform::entity::transaction& tx) {
    // The snapshot may be older than the store's present state, so its row is looked up in this
    // transaction. A missing snapshot and a missing row end alike, before anything is requested.
    auto thread = thread_shadow ? in_transaction(tx, thread_shadow->thread) : nullptr;
    if (!thread) throw VKOError(data_error::missing_thread);
    return snapshots(
        VKOThreadUtility::attachments_of_messages(*thread, filter_type, selection(force)),
        "VKOAttachmentsThreadExtractOperation");
}

void VKOAttachmentsMessageOperation::execute() {
    auto extract = std::make_shared<VKOAttachmentsMessageExtractOperation>();
    extract->message_shadow = message_shadow;
    extract->force = force;
    extract->filter_type = filter_type;
    run_extract_then_download(*this, extract);
}

VKOAttachmentShadowList VKOAttachmentsMessageExtractOperation::data(
    platform::entity::transaction& tx) {
    auto message = message_shadow ? in_transaction(tx, message_shadow->message) : nullptr;
    if (!message) throw VKOError(data_error::missing_message);
    return snapshots(
        VKOMessageUtility::message_attachments(*message, filter_type, selection(force)),
        "VKOAttachmentsMessageExtractOperation");
}

void VKOAttachmentsFetchBunchOperation::execute() {
    run_extract_then_download(*this, std::make_shared<VKOAttachmentsFetchExtractOperation>());
}

VKOAttachmentShadowList VKOAttachmentsFetchExtractOperation::data(
    platform::entity::transaction& tx) {
    // Sorted by descending date with a limit of one, so a run takes a single attachment. Unlike
    // the other extracts this one does not catch a failing snapshot; the error leaves the
    // operation.
    auto rows = tx.fetch<VKOAttachment>(key("downloaded") == 0 && key("is_local") == 0 &&
                                            key("is_signature") == 0 && key("is_temp") == 0,
                                        {{"date", false}}, 1);
    VKOAttachmentShadowList out;
    for (const auto& row : rows) out.push_back(std::make_shared<VKOAttachmentShadow>(row));
    return out;
}

void VKOAttachmentMultipleOperation::execute() {
    // A list set by the caller wins; the previous result is read only when none was set.
    if (!attach_multiple_shadow)
        attach_multiple_shadow = previous_result_as<VKOAttachmentShadowList>();
    // Having nothing to fetch is a success with an empty list, not an error.
    if (!attach_multiple_shadow || attach_multiple_shadow->empty()) {
        finish(VKOAttachmentShadowList{}, nullptr);
        return;
    }
    VKOOperationList ops;
    for (const auto& shadow : *attach_multiple_shadow) {
        auto single = std::make_shared<VKOSingleAttachmentOperation>();
        single->attach_shadow = shadow;
        // Every attachment is tried, whatever happened to the one before.
        make_tolerant(*single);
        ops.push_back(single);
    }
    add_children(ops);
    auto self = std::static_pointer_cast<VKOBaseOperation>(shared_from_this());
    add_chain(
        sub_queue(), ops,
        chain_continue_completion(self, [weak = std::weak_ptr(self)](const VKOOperationList& done) {
            // The callback holds the operation weakly so that it does not keep it alive by itself.
            // If the operation is gone there is nobody left to finish.
            auto op = weak.lock();
            if (!op) return;
            // Children with no result or a null one are passed over, so the list names only
            // attachments whose data was written.
            VKOAttachmentShadowList written;
            for (const auto& child : done)
                if (auto shadow = child->result_as<std::shared_ptr<VKOAttachmentShadow>>())
                    if (*shadow) written.push_back(*shadow);
            op->finish(written, nullptr);
        }));
}

void VKOSingleAttachmentOperation::execute() {
    if (!attach_shadow) throw VKOError(data_error::missing_attachment);
    auto request = std::make_shared<VKOSingleAttachmentGmailConnOperation>();
    // Everything the request needs comes from the snapshot, so no transaction is open for it. The
    // snapshot must have its message set, since it is followed without a check.
    request->account_shadow = attach_shadow->message->account;
    request->message_id = attach_shadow->message->gmail_message_id;
    request->attachment_id = attach_shadow->attachment_id;
    auto parse = std::make_shared<VKOSingleAttachmentParseOperation>();
    parse->attach_shadow = attach_shadow;
    run_children({request, parse}, chain_mode::op_last);
}

platform::rest_query_ptr VKOSingleAttachmentGmailConnOperation::build_query() {
    // Both ids are optional in the snapshot's copy and are checked before they are dereferenced
    // for the query.
    if (!message_id) throw VKOError(data_error::missing_messageid);
    if (!attachment_id) throw VKOError(data_error::missing_attachmentid);
    return std::make_shared<platform::gmail_attachments_get_query>(*message_id, *attachment_id);
}

std::shared_ptr<VKOAttachmentShadow> VKOSingleAttachmentParseOperation::data(
    platform::entity::transaction& tx) {
    if (!part_body) part_body = previous_result_as<platform::rest_object_ptr>().value_or(nullptr);
    if (!part_body) throw VKOError(data_error::missing_body_part);
    // Looked up only now, after the answer has arrived, because the row may have been deleted
    // while the request was running.
    auto row = attach_shadow ? in_transaction(tx, attach_shadow->attachment) : nullptr;
    if (!row) throw VKOError(data_error::missing_attachment);
    const auto& json = part_body->json();
    // An answer that is not an object, or whose "data" is absent or not a string, counts as no
    // data and fails below like a failed write.
    const auto data = json.is_object() && json.contains("data") && json["data"].is_string()
                          ? std::optional(json["data"].get<std::string>())
                          : std::nullopt;
    if (!data || !write_attachment_to_disk(*row, *data))
        throw VKOError(data_error::cannot_save_attachment_to_disk);
    // Set only after the file was written, so a failed write leaves the row pending. It must also
    // precede the count below, which includes this row.
    row->set_downloaded(1);
    if (auto message = row->message()) {
        // Counted afresh rather than raised by one: when one of two downloaded attachments is
        // fetched again by force, the count stays 2.
        std::int64_t count = 0;
        for (const auto& a : message->attachments())
            if (a && a->downloaded() == 1) ++count;
        // The field holds 16 bits, so the count stops at 32767; 40000 would be stored as 32767
        // instead of wrapping to a negative number.
        message->set_attachmentDownloadedCount(
            static_cast<std::int16_t>(std::min<std::int64_t>(count, 32767)));
        if (auto thread = message->thread()) {
            thread->set_last_change_date(std::chrono::system_clock::now());
            VKOSortThreadUtility::touch_sort_rows(*thread);
        }
    }
    // A new snapshot, taken after the changes, so that the result shows the row as downloaded; the
    // one passed in dates from before the write.
    return std::make_shared<VKOAttachmentShadow>(row);
}
