#include "composer/message/signature_proxy_sender.h"

#include <algorithm>

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "store/model/model.h"
#include "store/shadow/account_shadow.h"
#include "store/shadow/signature_shadow.h"

namespace {

std::vector<std::shared_ptr<VKOSignature>> signatures_in_row_order(const VKOAccount& account) {
    auto list = account.signatures();
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a->row_id() < b->row_id(); });
    return list;
}

}  // namespace

VKOComposerContentBag::VKOComposerContentBag(std::shared_ptr<VKOAccount> sender_account,
                                             std::shared_ptr<VKOSignature> chosen)
    : sender(std::move(sender_account)), signature(std::move(chosen)) {
    if (!signature && sender) signature = VKOSignatureUtility::default_signature(*sender);
}

std::shared_ptr<VKOSignatureProxySender> VKOSignatureProxySender::init(
    const std::shared_ptr<VKOSignature>& signature) {
    if (!signature) throw VKOError(data_error::missing_signature);
    auto shadow = std::make_shared<VKOSignatureShadow>(signature);
    auto account = signature->account();
    if (!account) throw VKOError(draft_error::missing_sender_account);
    auto sender = std::make_shared<VKOSignatureProxySender>();
    sender->signature_shadow = std::move(shadow);
    sender->sender = VKOComposerRenderSender(std::make_shared<VKOAccountShadow>(account));
    return sender;
}

std::shared_ptr<VKOSignatureProxySender> VKOSignatureProxySender::mutable_copy() const {
    std::shared_ptr<VKOSignatureProxySender> copy;
    try {
        copy = init(signature_shadow ? signature_shadow->signature : nullptr);
    } catch (const std::exception& e) {
        log_error(std::string("VKOSignatureProxySender mutableCopy ") + e.what());
        return nullptr;
    }
    for (const auto& a : attachments) copy->attachments.push_back(::mutable_copy(a));
    copy->subject = subject;
    copy->html = html;
    return copy;
}

std::shared_ptr<VKOSignature> VKOSignatureUtility::default_signature(const VKOAccount& account) {
    if (auto s = first_marked_signature(account, mark::sign_default)) return s;
    if (auto s = first_marked_signature(account, mark::sign_gmail)) return s;
    auto list = signatures_in_row_order(account);
    return list.empty() ? nullptr : list.front();
}

std::shared_ptr<VKOSignature> VKOSignatureUtility::gmail_signature(const VKOAccount& account) {
    return first_marked_signature(account, mark::sign_gmail);
}

std::shared_ptr<VKOSignature> VKOSignatureUtility::first_marked_signature(const VKOAccount& account,
                                                                          mark flag) {
    for (auto& s : signatures_in_row_order(account)) {
        auto value = flag == mark::sign_default ? s->signDefault() : s->signGmail();
        if (value >= 1) return s;
    }
    return nullptr;
}

std::string VKOSignatureUtility::signature_content(const VKOSignature& signature,
                                                   composer_style style) {
    switch (style) {
        case composer_style::html:
            return signature.signHtml().value_or("");
        case composer_style::plain:
            return signature.signText().value_or("");
        case composer_style::markdown:
            break;
    }
    return {};
}

std::string VKODraftSignatureUtility::signature_block(const VKOComposerContentBag& bag) {
    std::string content;
    if (bag.sender && bag.sender->useSignature() >= 1 && bag.signature)
        content = VKOSignatureUtility::signature_content(*bag.signature, bag.composer_stylex);
    return "<div class=\"gmail_signature\">" + content + "</div>";
}
