#include "composer/message/signature_sender_utility.h"

#include <chrono>

#include "Core/config/config.h"
#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/utilities/file_name.h"
#include "composer/drafts/composer_message_utility.h"
#include "google/use_signature.h"
#include "platform/foundation/file_system.h"
#include "platform/html/html_document.h"
#include "store/in_transaction.h"
#include "store/model/model.h"
#include "store/shadow/signature_shadow.h"

namespace fs = std::filesystem;
using Utility = VKOComposerProxyMessageUtility;

std::shared_ptr<VKOSignatureProxySender> VKOSignatureProxySenderUtility::create_signature_sender(
    const std::shared_ptr<VKOSignature>& signature) {
    const auto& render = VKOConfig::shared().app_html_signature_path;
    if (!render) throw VKOError(render_error::missing_render_path);
    auto sender = VKOSignatureProxySender::init(signature);
    const fs::path folder = *render / safe_path_component(sender->signature_shadow->zguid, "None");
    platform::remove_recursively(folder);
    platform::ensure_directory(folder);
    sender->composer_folder = folder;

    // Copies first, then each reference to its own copy: two signatures'
    // images of one name never meet.
    std::string body = sender->signature_shadow->sign_html;
    for (auto& row : Utility::in_row_order(signature->signature_attachments())) {
        auto copy = Utility::create_composer_attachment(*row, folder);
        if (!copy) continue;
        Utility::link_content_id(body, row->contentId().value_or(""), copy->name);
        sender->attachments.push_back(std::move(*copy));
    }
    sender->html = std::move(body);
    return sender;
}

void VKOSignatureProxySenderUtility::sync_signature(const std::shared_ptr<VKOSignature>& signature,
                                                    VKOSignatureProxySender& sender,
                                                    platform::entity::transaction& tx) {
    signature->set_signHtml(sender.html);
    signature->set_date(std::chrono::system_clock::now());
    std::optional<platform::html::document> document;
    try {
        document = platform::html::document::parse(sender.html);
    } catch (const std::exception& e) {
        log_error(std::string("sync_singature cannot extract text from html ") + e.what());
    }
    if (document) {
        signature->set_signText(document->text_content());
        Utility::remove_objects(sender.attachments, Utility::unreferenced_internal_attachments(
                                                        sender.attachments, *document));
    }
    std::vector<std::shared_ptr<VKOAttachment>> rows;
    for (auto& row : Utility::in_row_order(signature->signature_attachments())) rows.push_back(row);
    rows = Utility::sync_attachments(signature, rows, sender.attachments, tx);
    if (document)
        signature->set_signHtml(Utility::link_rows_to_html(*document, rows, sender.attachments));
    log_verbose("signature.signHtml " + signature->signHtml().value_or("none"));
}

bool VKOSaveSignatureDataOperation::data(platform::entity::transaction& tx) {
    if (!signature_sender || !signature_sender->signature_shadow)
        throw VKOError(data_error::missing_signature);
    auto signature = in_transaction(tx, signature_sender->signature_shadow->signature);
    if (!signature) throw VKOError(data_error::missing_signature);
    VKOSignatureProxySenderUtility::sync_signature(signature, *signature_sender, tx);
    if (auto account = signature->account())
        VKOUseSignatureUtility::follow_signature(*account, signature->signHtml());
    return true;
}
