// The composer message: what every pane of a composer window reads and
// changes on the main thread, and what a save writes into the stored draft
// (from a deep copy taken on the main thread, never from the live object).
//
// VKOComposerProxyBase keeps the modified flags and the listeners; listeners
// hold a handle that ends their registration when it goes, so a pane that
// closes is never called again. `set_modified` always takes effect in a
// later turn of the main queue, also when called there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "composer/composer_info_bag.h"
#include "platform/entity/subscription.h"
#include "store/model/enums.h"

class VKOAccountShadow;
class VKOFolder;
class VKOLocalMessage;
class VKOMessage;
struct VKOPreparedQuote;

// The sending account or alias of a composer message.
class VKOComposerRenderSender {
  public:
    VKOComposerRenderSender() = default;
    explicit VKOComposerRenderSender(std::shared_ptr<VKOAccountShadow> shadow)
        : account_shadow(std::move(shadow)) {}

    std::shared_ptr<VKOAccountShadow> account_shadow;

    // A new snapshot of the same account (main thread or a transaction).
    VKOComposerRenderSender mutable_copy() const;
    std::string description() const;
    // Same account: the snapshots' zguids agree.
    bool operator==(const VKOComposerRenderSender& other) const;
};

// The recipient kind of a raw value; none outside 0 to 6.
std::optional<recipient_type> recipient_type_from_raw(std::int64_t raw);

// An address with its key made from its mail and name.
VKOComposerAddress make_composer_address(std::string mail, std::string name);
// "name <mail>", trimmed; "<mail>" without a name.
std::string display_string(const VKOComposerAddress& address);
std::string description(const VKOComposerAddress& address);
// Lists are equal when they have the same keys in the same order.
bool same_recipients(const std::vector<VKOComposerAddress>& a,
                     const std::vector<VKOComposerAddress>& b);

// A record for a file: its name and size are read from the file.
VKOComposerAttachment make_composer_attachment(const std::string& local_url, bool is_internal,
                                               bool added_from_start, std::string content_id,
                                               bool is_signature,
                                               std::string original_attachment_zguid);
// The same flags and ids, with name and size read again from the file.
VKOComposerAttachment mutable_copy(const VKOComposerAttachment& attachment);

class VKOComposerProxyBaseProtocol {
  public:
    virtual ~VKOComposerProxyBaseProtocol() = default;
    // Main thread, each time the message is marked modified.
    virtual void composer_modified() = 0;
};

class VKOComposerProxyBase : public std::enable_shared_from_this<VKOComposerProxyBase> {
  public:
    VKOComposerProxyBase() = default;
    VKOComposerProxyBase(const VKOComposerProxyBase&) = delete;
    VKOComposerProxyBase& operator=(const VKOComposerProxyBase&) = delete;
    virtual ~VKOComposerProxyBase() = default;

    composer_style style = composer_style::html;
    composer_type type = composer_type::new_;

    // The listener is told of every change until the handle goes; it is held
    // weakly, so the handle never keeps it alive.
    [[nodiscard]] platform::entity::subscription add_listener(
        const std::shared_ptr<VKOComposerProxyBaseProtocol>& listener);

    // Queues the change on the main queue and returns at once. The message
    // must be owned by a shared_ptr; a message gone by then changes nothing.
    virtual void set_modified(bool flag);
    void mark_modified() { set_modified(true); }
    // A save the user asked for has taken what the panes show: nothing is
    // left for auto-save, yet closing still asks as for a changed message.
    // Takes effect in a later turn of the main queue, after the changes
    // queued before it.
    void mark_saved();
    bool is_modified() const { return modififed_; }
    bool is_ever_modified() const { return ever_modified_; }

    virtual bool can_send_and_archive() const { return false; }
    virtual bool has_recipients() const { return false; }

  private:
    void apply_modified(bool flag);

    bool modififed_ = false;
    bool ever_modified_ = false;
    platform::entity::registry<std::weak_ptr<VKOComposerProxyBaseProtocol>> listeners_;
};

// What every pane holds: a mail (VKOComposerProxyMessage) or a signature
// (VKOSignatureProxySender).
class VKOComposerMessageProtocol : public VKOComposerProxyBase {
  public:
    VKOComposerRenderSender sender;
    std::vector<VKOComposerAttachment> attachments;
    std::optional<std::filesystem::path> composer_folder;
    std::string subject;
    // The body only; the editor page wraps it.
    std::string html;
    std::string typo_data;
    std::string typo_other_html;
    std::string typo_text;

    virtual std::vector<VKOComposerAddress> get_recipients(recipient_type type) const { return {}; }
    virtual void set_recipients(recipient_type type, std::vector<VKOComposerAddress> list) {}
    virtual bool is_signature_editor() const = 0;
};

// The composer message of one local draft.
class VKOComposerProxyMessage : public VKOComposerMessageProtocol {
  public:
    // Main thread, with the main context's draft. Throws
    // draft_error::missing_sender_account when the draft has no sender.
    static std::shared_ptr<VKOComposerProxyMessage> init(
        const std::shared_ptr<VKOLocalMessage>& draft);

    std::string zguid = "None";
    std::int16_t end_editing = 0;
    std::shared_ptr<VKOLocalMessage> draft;
    std::vector<VKOComposerAddress> to, cc, bcc, reply_to;

    // A deep copy for background work: no folder, no listeners, flags false,
    // end_editing 0, attachment sizes read again. None (logged) when the
    // draft lost its sender.
    std::shared_ptr<VKOComposerProxyMessage> mutable_copy() const;

    std::vector<VKOComposerAddress> get_recipients(recipient_type type) const override;
    void set_recipients(recipient_type type, std::vector<VKOComposerAddress> list) override;
    bool is_signature_editor() const override { return false; }
    bool can_send_and_archive() const override;
    bool has_recipients() const override;
};

// What a composer is opened with.
struct VKOComposerInfo {
    std::shared_ptr<VKOFolder> selected_folder;
    std::shared_ptr<VKOMessage> reply_message;
    std::shared_ptr<VKOMessage> editing_message;
    composer_style style = composer_style::html;
    composer_status status = composer_status::draft;
    composer_type type = composer_type::new_;
    std::vector<VKOComposerAddress> to, cc, bcc;
    std::vector<VKOComposerAttachment> attachments;
    std::optional<std::string> custom_html;
    std::optional<std::string> custom_subject;
    // The quote of reply_message, made before the store transaction that
    // makes the draft (none: it is made inside).
    std::shared_ptr<const VKOPreparedQuote> prepared_quote;

    // A custom composer, filled from the bag when there is one.
    static VKOComposerInfo custom(std::shared_ptr<VKOFolder> folder,
                                  const std::optional<VKOComposerInfoBag>& bag);
};
