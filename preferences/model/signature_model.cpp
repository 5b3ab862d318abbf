/*
 * Ties the signature proxy in the editor to the Save button and brings its edits to the store.
 * `proxy_` and `saving_` are the shared state: `render_account_signature` replaces the proxy,
 * `save_signature` hands it to an operation, and the result returns to the main queue before
 * either is touched. A change of account passes through `settle_unsaved`, which may ask the user
 * and run a save before the new signature is opened.
 */
#include "preferences/model/signature_model.h"

#include "Core/logging/log.h"
#include "composer/message/signature_proxy_sender.h"
#include "composer/message/signature_sender_utility.h"
#include "platform/dispatch/queue.h"
#include "store/model/model.h"

void VKOPrefSignatureModel::render_account_signature(const std::shared_ptr<VKOAccount>& account) {
    // A save of the earlier signature does not clear this flag once the proxy has changed, so
    // without the reset the new signature could not be saved.
    saving_ = false;
    try {
        if (!account) throw VKOError(data_error::missing_account);
        auto signature = VKOSignatureUtility::default_signature(*account);
        if (!signature) throw VKOError(data_error::missing_signature);
        auto proxy = VKOSignatureProxySenderUtility::create_signature_sender(signature);
        if (!proxy) throw VKOError(data_error::missing_signature);
        proxy_ = std::move(proxy);
        // shared_from_this needs the model to be owned by a shared_ptr; otherwise it throws
        // std::bad_weak_ptr, which the catch below does not take.
        listening_ = proxy_->add_listener(shared_from_this());
        if (show_in_editor) show_in_editor(proxy_);
    } catch (const VKOError& error) {
        log_error("render_account_signature " + error.localized_description());
        if (show_error) show_error(error);
    }
    update_save_button();
}

void VKOPrefSignatureModel::choose_account(const std::shared_ptr<VKOAccount>& account,
                                           std::function<void(bool)> done) {
    std::weak_ptr<VKOPrefSignatureModel> weak = weak_from_this();
    settle_unsaved([weak, account, done](bool go) {
        auto self = weak.lock();
        if (go && self) self->render_account_signature(account);
        if (done) done(go && self);
    });
}

void VKOPrefSignatureModel::settle_unsaved(std::function<void(bool)> done) {
    // In this case `done` runs before the method returns. It is called without a check, so it must
    // not be empty.
    if (!has_unsaved_edits() || !ask_unsaved) {
        done(true);
        return;
    }
    std::weak_ptr<VKOPrefSignatureModel> weak = weak_from_this();
    ask_unsaved([weak, done](unsaved_answer answer) {
        auto self = weak.lock();
        if (!self) return;
        switch (answer) {
            case unsaved_answer::cancel:
                done(false);
                return;
            // Nothing is undone in the proxy here; the edits go when the caller replaces it.
            case unsaved_answer::discard:
                done(true);
                return;
            case unsaved_answer::save:
                // A failed save keeps the signature and its edits, with the error shown.
                self->save_signature(done);
                return;
        }
    });
}

void VKOPrefSignatureModel::save_signature(std::function<void(bool)> finished) {
    if (!proxy_ || !proxy_->is_modified()) {
        if (finished) finished(true);
        return;
    }
    // Edits made while a save runs get here. They are not queued, but stay marked as modified for
    // a later save.
    if (saving_) {
        log_verbose("save_signature saving skip");
        if (finished) finished(false);
        return;
    }
    saving_ = true;
    // Cleared before the operation is queued, so a mark found after a successful save comes from a
    // newer edit. Clearing it at the end would lose that edit's mark.
    proxy_->set_modified(false);
    log_verbose("save_signature");
    if (set_spinner_visible) set_spinner_visible(true);
    if (set_save_enabled) set_save_enabled(false);
    auto op = std::make_shared<VKOSaveSignatureDataOperation>();
    op->signature_sender = proxy_;
    std::weak_ptr<VKOPrefSignatureModel> weak = weak_from_this();
    auto proxy = proxy_;
    op->set_complete_block([weak, proxy, finished](const std::shared_ptr<VKOBaseOperation>& ended) {
        auto error = ended ? ended->error() : std::nullopt;
        // The block runs where the operation ends, but the members and the pane's callbacks belong
        // to the main thread.
        platform::main_queue().async([weak, proxy, finished, error] {
            auto self = weak.lock();
            if (!self) return;
            if (self->set_spinner_visible) self->set_spinner_visible(false);
            // Another signature was opened meanwhile: `saving_` and the button now belong to that
            // one.
            if (self->proxy_ != proxy) return;
            self->saving_ = false;
            if (error) {
                // The edits are still not stored: they stay to be saved again.
                proxy->mark_modified();
                if (self->show_error) self->show_error(*error);
                if (self->set_save_enabled) self->set_save_enabled(true);
                if (finished) finished(false);
                return;
            }
            // Needs `saving_` to be false already, or Save would stay off despite newer edits.
            self->update_save_button();
            if (finished) finished(true);
        });
    });
    op_queue.add_operation(op);
}

void VKOPrefSignatureModel::composer_modified() {
    if (set_save_enabled) set_save_enabled(true);
}

// A running save counts as unsaved: the modified mark is already cleared, yet the save can still
// fail.
bool VKOPrefSignatureModel::has_unsaved_edits() const {
    return proxy_ && (proxy_->is_modified() || saving_);
}

void VKOPrefSignatureModel::update_save_button() {
    if (set_save_enabled) set_save_enabled(proxy_ && proxy_->is_modified() && !saving_);
}
