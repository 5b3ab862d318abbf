#include "composer/drafts/draft_operations.h"

#include "Core/error/errors.h"
#include "composer/drafts/composer_message_utility.h"
#include "composer/drafts/draft_html_utility.h"
#include "composer/drafts/draft_utility.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "store/in_transaction.h"
#include "store/model/model.h"

void VKODraftHandOverOperation::finish(std::any result, std::exception_ptr error) {
    auto self = std::static_pointer_cast<VKODraftHandOverOperation>(shared_from_this());
    platform::main_queue().async([self, result = std::move(result), error]() mutable {
        auto* draft = std::any_cast<VKOLocalMessagePtr>(&result);
        if (!draft || !*draft) {
            self->VKODataOperation::finish(std::move(result), error);
            return;
        }
        auto object = platform::entity::main_context::shared()->objects().object_with_id(
            (*draft)->entity(), (*draft)->row_id());
        auto found = std::dynamic_pointer_cast<VKOLocalMessage>(object);
        if (found && !found->is_deleted())
            self->VKODataOperation::finish(found, nullptr);
        else
            self->VKODataOperation::finish(
                {}, std::make_exception_ptr(VKOError(draft_error::cannot_create_draft)));
    });
}

void VKODraftCreateDataOperation::read_source() {
    if (!composer_info || !composer_info->reply_message) return;
    const auto type = composer_info->type;
    if (type != composer_type::reply && type != composer_type::reply_all &&
        type != composer_type::forward)
        return;
    source_.emplace(composer_info->reply_message->text(), composer_info->reply_message->html());
}

void VKODraftCreateDataOperation::execute() {
    if (source_ && composer_info)
        composer_info->prepared_quote = std::make_shared<const VKOPreparedQuote>(
            VKODraftHtmlUtility::prepare_quote(source_->first, source_->second));
    source_.reset();
    VKODraftHandOverOperation::execute();
}

VKOLocalMessagePtr VKODraftCreateDataOperation::data(platform::entity::transaction& tx) {
    if (!composer_info) throw VKOError(draft_error::missing_composer_info);
    return VKODraftUtility::create_draft(*composer_info, tx);
}

VKOLocalMessagePtr VKODraftChangeSenderDataOperation::data(platform::entity::transaction& tx) {
    if (!composer_message) throw VKOError(draft_error::missing_composer_message);
    auto current = in_transaction(tx, draft);
    if (!current) throw VKOError(draft_error::missing_draft);
    auto sender = in_transaction(tx, account);
    if (!sender) throw VKOError(draft_error::missing_sender);
    return VKODraftUtility::create_sender_draft(sender, current, *composer_message, tx);
}

void VKOComposerMessageDraftUpdateDataOperation::execute() {
    if (composer_message && draft_info) {
        try {
            body_ = VKOComposerProxyMessageUtility::prepare_draft_body(*composer_message);
        } catch (...) {
            finish({}, std::current_exception());
            return;
        }
    }
    VKODataOperation::execute();
}

VKOLocalMessagePtr VKOComposerMessageDraftUpdateDataOperation::data(
    platform::entity::transaction& tx) {
    if (!composer_message) throw VKOError(draft_error::missing_composer_message);
    if (!draft_info || !body_) throw VKOError(draft_error::missing_draft);
    auto draft = VKODraftUtility::fetch_draft(*draft_info, tx);
    if (!draft) throw VKOError(draft_error::missing_draft);
    composer_message->end_editing = draft_info->end_editing;
    VKOComposerProxyMessageUtility::write_draft(draft, *composer_message, *body_, tx);
    return draft;
}

void VKOComposerMessageDraftUpdateDataOperation::finish(std::any result, std::exception_ptr error) {
    auto self =
        std::static_pointer_cast<VKOComposerMessageDraftUpdateDataOperation>(shared_from_this());
    platform::main_queue().async([self, result = std::move(result), error]() mutable {
        auto live = self->live_message.lock();
        if (!error && live && self->composer_message) {
            for (auto& saved : self->composer_message->attachments) {
                if (saved.original_attachment_zguid.empty()) continue;
                for (auto& a : live->attachments)
                    if (a.original_attachment_zguid.empty() && a.local_url == saved.local_url)
                        a.original_attachment_zguid = saved.original_attachment_zguid;
            }
        }
        self->VKODataOperation::finish(std::move(result), error);
    });
}
