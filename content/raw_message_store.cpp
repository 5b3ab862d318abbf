#include "content/raw_message_utility.h"

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "content/address_utility.h"
#include "content/attachment_utility.h"
#include "platform/entity/stack.h"
#include "platform/foundation/file_system.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/thread_utility.h"

namespace {

template <class Operation>
std::shared_ptr<VKOThread> store_file_message(
    Operation& op, platform::entity::transaction& tx,
    VKORawMessage (*parse)(const std::filesystem::path&)) {
    if (!op.path) throw VKOError(path_error::invalid_path);
    if (!op.account) throw VKOError(data_error::missing_account);
    auto account = std::dynamic_pointer_cast<VKOAccount>(
        tx.object_with_id(VKOAccount::entity_description(), op.account->row_id()));
    if (!account) throw VKOError(data_error::missing_account);
    VKORawMessage raw = parse(*op.path);
    try {
        auto thread = VKORawMessageUtility::create_temp_message(raw, account, tx);
        raw.remove_temporary_files();
        return thread;
    } catch (...) {
        raw.remove_temporary_files();
        throw;
    }
}

}  // namespace

std::shared_ptr<VKOThread> VKORawMessageUtility::create_temp_message(
    const VKORawMessage& raw, const std::shared_ptr<VKOAccount>& account,
    platform::entity::transaction& tx) {
    auto message = tx.insert<VKOTempMessage>();
    message->set_account(account);
    message->set_subject(raw.subject);
    message->set_text(raw.text);
    message->set_html(raw.html);
    message->set_date(raw.date);
    std::string id = platform::entity::new_uuid_string();
    message->set_threadId(0);
    message->set_gmailThreadId(id);
    message->set_gmailMessageId(id);

    auto thread = VKOThreadUtility::attach_message_to_thread(account, message, tx).first;
    if (thread) thread->set_temp(1);

    if (raw.from)
        message->set_from(
            VKOAddressUtility::find_or_create_address(raw.from->mail, raw.from->name, tx));
    auto add_rows = [&](const std::vector<VKORawAddress>& list, auto add) {
        for (auto& address : list)
            if (auto row =
                    VKOAddressUtility::find_or_create_address(address.mail, address.name, tx))
                add(row);
    };
    add_rows(raw.to, [&](auto& row) { message->add_to(row); });
    add_rows(raw.cc, [&](auto& row) { message->add_cc(row); });
    add_rows(raw.bcc, [&](auto& row) { message->add_bcc(row); });
    add_rows(raw.reply_to, [&](auto& row) { message->add_replyTo(row); });

    // Each row joins the message's attachments through its inverse.
    for (auto& attachment : raw.attachments) create_temp_attachment(message, attachment, tx);
    return thread;
}

std::shared_ptr<VKOTempAttachment> VKORawMessageUtility::create_temp_attachment(
    const std::shared_ptr<VKOTempMessage>& message, const VKORawAttachment& raw,
    platform::entity::transaction& tx) {
    auto row = tx.insert<VKOTempAttachment>();
    row->set_message(message);
    row->set_date(message->date());
    row->set_is_temp(1);
    row->set_size(raw.size);
    row->set_name(raw.name);
    row->set_external(raw.is_internal ? 0 : 1);
    if (raw.content_id) row->set_contentId(*raw.content_id);
    try {
        path target = VKOPathUtility::attachment_file_path(*row);
        // A file already in place is kept; anything else there, a link
        // included, is never written through.
        if (!std::filesystem::exists(std::filesystem::symlink_status(target)))
            platform::write_new_file(target, platform::read_file(raw.local_url));
        // The file is in place: pages show it, and no download asks Gmail
        // for an attachment it never had.
        row->set_downloaded(1);
        VKOAttachmentUtility::apply_kind(*row, platform::read_file(target));
    } catch (const std::exception& error) {
        log_error(std::string("write_local_attachment_to_disk ") + error.what());
    }
    return row;
}

std::shared_ptr<VKOThread> VKOEmlMessageDataOperation::data(platform::entity::transaction& tx) {
    return store_file_message(*this, tx, &VKORawMessageUtility::parse_eml);
}

std::shared_ptr<VKOThread> VKOTnefMessageDataOperation::data(platform::entity::transaction& tx) {
    return store_file_message(*this, tx, &VKORawMessageUtility::parse_tnef);
}
