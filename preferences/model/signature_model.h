// The Signature pane without widgets: the chosen account's default
// signature opened as a proxy for the editor, the Save button's state and
// the save itself, one at a time on `op_queue`. Save is enabled exactly
// while the proxy holds edits that are not stored: also after a failed save
// and after an edit made while a save ran. Choosing another account, leaving
// the page or closing the window with such edits asks first: save, discard
// or stay.
//
// Main thread; the save runs on `op_queue` and comes back on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Core/error/errors.h"
#include "composer/message/composer_message.h"
#include "platform/entity/subscription.h"
#include "platform/operation/operation_queue.h"

class VKOAccount;
class VKOSignatureProxySender;

class VKOPrefSignatureModel : public VKOComposerProxyBaseProtocol,
                              public std::enable_shared_from_this<VKOPrefSignatureModel> {
  public:
    enum class unsaved_answer { save, discard, cancel };

    // What the pane shows.
    std::function<void(bool)> set_save_enabled;
    std::function<void(bool)> set_spinner_visible;
    std::function<void(const VKOError&)> show_error;
    // The editor takes the proxy to edit.
    std::function<void(const std::shared_ptr<VKOSignatureProxySender>&)> show_in_editor;
    // Asked when the signature shown would go while edits are not stored.
    std::function<void(std::function<void(unsaved_answer)>)> ask_unsaved;

    // Opens the account's default signature; on failure logs
    // "render_account_signature ", shows the error and keeps the editor as
    // it was.
    void render_account_signature(const std::shared_ptr<VKOAccount>& account);
    // Another account was chosen; `done` learns whether the pane switched
    // (false: the user stayed with the unsaved edits).
    void choose_account(const std::shared_ptr<VKOAccount>& account, std::function<void(bool)> done);
    // The signature shown is about to go: `done` learns whether it may,
    // after the user was asked about edits not stored (false: the user
    // stays, or the save they asked for failed).
    void settle_unsaved(std::function<void(bool)> done);
    // `finished` learns whether the edits are stored: true also when there
    // was nothing to store; false when the save failed or another still runs.
    void save_signature(std::function<void(bool)> finished = nullptr);
    void composer_modified() override;

    bool has_unsaved_edits() const;
    bool saving() const { return saving_; }
    const std::shared_ptr<VKOSignatureProxySender>& proxy() const { return proxy_; }

    platform::operation_queue op_queue{"signature_queue", 1};

  private:
    void update_save_button();

    std::shared_ptr<VKOSignatureProxySender> proxy_;
    platform::entity::subscription listening_;
    bool saving_ = false;
};
