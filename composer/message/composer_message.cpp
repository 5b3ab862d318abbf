/*
 * Holds the data side of a composer message: sender, addresses, attachments, and the message
 * object that ties them to a stored draft. Addresses and attachments are built through maker
 * functions that derive some fields from others, and copies go through the same makers, so derived
 * fields are worked out again. Changes to the modified state are queued on the main queue and meet
 * in apply_modified(), which tells the listeners. A message starts from init(), which needs a
 * draft with a sender account; recipients, subject and body are filled in afterwards.
 */
#include "composer/message/composer_message.h"

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/preferences/preference_data.h"
#include "Core/utilities/file_utilities.h"
#include "content/address_utility.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/file_system.h"
#include "store/model/model.h"
#include "store/shadow/account_shadow.h"
#include "store/thread_utility.h"

namespace {

// Strips spaces and tabs but leaves line breaks. For two spaces, "a b" and a tab, first is 2 and
// last is 4, so 3 characters are kept; a blank text gives an empty string.
std::string trimmed_text(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

std::vector<VKOComposerAddress> copy_addresses(const std::vector<VKOComposerAddress>& list) {
    std::vector<VKOComposerAddress> out;
    out.reserve(list.size());
    for (const auto& a : list) out.push_back(make_composer_address(a.mail, a.name));
    return out;
}

}  // namespace

// With an account at hand, a new shadow is built from it, so the copy reflects the account as it
// is now. Without one, the copy shares the existing shadow.
VKOComposerRenderSender VKOComposerRenderSender::mutable_copy() const {
    if (!account_shadow || !account_shadow->account) return VKOComposerRenderSender(account_shadow);
    return VKOComposerRenderSender(std::make_shared<VKOAccountShadow>(account_shadow->account));
}

std::string VKOComposerRenderSender::description() const {
    return "<VKOComposerRenderSender: " + (account_shadow ? account_shadow->mail : std::string()) +
           ">";
}

bool VKOComposerRenderSender::operator==(const VKOComposerRenderSender& other) const {
    // If either shadow is missing, the pointers are equal only when both are null, so two empty
    // senders match and an empty one never matches a filled one.
    if (!account_shadow || !other.account_shadow) return account_shadow == other.account_shadow;
    return account_shadow->zguid == other.account_shadow->zguid;
}

std::optional<recipient_type> recipient_type_from_raw(std::int64_t raw) {
    // Stored numbers 0 to 6 are accepted; -1 or 7 gives no value. The bounds must follow the enum,
    // as the cast itself checks nothing.
    if (raw < 0 || raw > 6) return std::nullopt;
    return static_cast<recipient_type>(raw);
}

VKOComposerAddress make_composer_address(std::string mail, std::string name) {
    VKOComposerAddress address;
    // The id must be computed before the moves below, which may leave both strings empty.
    address.unique_composer_addres_id = VKOAddressUtility::unique_address_id(mail, name);
    address.mail = std::move(mail);
    address.name = std::move(name);
    return address;
}

std::string display_string(const VKOComposerAddress& address) {
    // Trimming covers a missing name: an empty name with mail "m" gives " <m>", which becomes
    // "<m>".
    return trimmed_text(address.name + " <" + address.mail + ">");
}

std::string description(const VKOComposerAddress& address) {
    return "<VKOComposerAddress: <" + address.mail + "> " + address.name + ">";
}

bool same_recipients(const std::vector<VKOComposerAddress>& a,
                     const std::vector<VKOComposerAddress>& b) {
    // Order counts: the same two addresses in swapped positions are not the same recipients.
    return a == b;
}

VKOComposerAttachment make_composer_attachment(const std::string& local_url, bool is_internal,
                                               bool added_from_start, std::string content_id,
                                               bool is_signature,
                                               std::string original_attachment_zguid) {
    VKOComposerAttachment a;
    a.added_from_start = added_from_start;
    a.original_attachment_zguid = std::move(original_attachment_zguid);
    a.is_internal = is_internal;
    a.content_id = std::move(content_id);
    a.local_url = local_url;
    a.is_signature = is_signature;
    // Name and size come from the file behind the URL. If the URL does not give a path, both keep
    // their defaults.
    if (auto path = platform::path_of_file_url(local_url)) {
        a.name = path->filename().string();
        a.size = ::file_size(*path);
    }
    return a;
}

// Passes through the maker, so name and size are read again from the URL and the file, not copied
// from the original.
VKOComposerAttachment mutable_copy(const VKOComposerAttachment& a) {
    return make_composer_attachment(a.local_url, a.is_internal, a.added_from_start, a.content_id,
                                    a.is_signature, a.original_attachment_zguid);
}

platform::entity::subscription VKOComposerProxyBase::add_listener(
    const std::shared_ptr<VKOComposerProxyBaseProtocol>& listener) {
    return listeners_.add(listener);
}

// The change is applied later on the main queue, so the flag may still have its old value when
// this returns. The weak pointer lets a message that is gone by then be skipped.
void VKOComposerProxyBase::set_modified(bool flag) {
    platform::main_queue().async([weak = weak_from_this(), flag] {
        if (auto self = weak.lock()) self->apply_modified(flag);
    });
}

void VKOComposerProxyBase::mark_saved() {
    platform::main_queue().async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->apply_modified(false);
        // Clearing the flag leaves ever_modified_ alone, so it is set here: a saved message counts
        // as once modified even if no change was ever flagged.
        self->ever_modified_ = true;
    });
}

// Both flags are set before the listeners run, so they see the new state. Clearing notifies
// nobody, while setting notifies on each call, even if the flag was already true.
void VKOComposerProxyBase::apply_modified(bool flag) {
    modififed_ = flag;
    log_verbose(std::string("composer_modified ") + (flag ? "true" : "false"));
    if (!flag) return;
    ever_modified_ = true;
    listeners_.for_each([](const std::weak_ptr<VKOComposerProxyBaseProtocol>& weak) {
        if (auto listener = weak.lock()) listener->composer_modified();
    });
}

// Throws missing_sender_account for a null draft as well as for one without a sender, so callers
// must be ready for the exception.
std::shared_ptr<VKOComposerProxyMessage> VKOComposerProxyMessage::init(
    const std::shared_ptr<VKOLocalMessage>& draft) {
    auto account = draft ? draft->sender() : nullptr;
    if (!account) throw VKOError(draft_error::missing_sender_account);
    auto message = std::make_shared<VKOComposerProxyMessage>();
    message->draft = draft;
    message->zguid = draft->zguid().value_or("None");
    message->sender = VKOComposerRenderSender(std::make_shared<VKOAccountShadow>(account));
    message->style = stored_composer_style(draft->composerStyle());
    message->type = stored_composer_type(draft->composerType());
    return message;
}

// Starts from init() on the same draft, then lays this message's own values over it. Style and
// type are read from the draft, and the modified state and listeners are not carried over. Returns
// null when init() throws, as for a message with no draft, so check the result.
std::shared_ptr<VKOComposerProxyMessage> VKOComposerProxyMessage::mutable_copy() const {
    std::shared_ptr<VKOComposerProxyMessage> copy;
    try {
        copy = init(draft);
    } catch (const std::exception& e) {
        log_error(std::string("VKOComposerProxyMessage mutableCopy ") + e.what());
        return nullptr;
    }
    // Replaces the sender that init() took from the draft, since the user may have picked another
    // account in this message.
    copy->sender = sender.mutable_copy();
    copy->to = copy_addresses(to);
    copy->cc = copy_addresses(cc);
    copy->bcc = copy_addresses(bcc);
    copy->reply_to = copy_addresses(reply_to);
    for (const auto& a : attachments) copy->attachments.push_back(::mutable_copy(a));
    copy->subject = subject;
    copy->html = html;
    copy->typo_other_html = typo_other_html;
    copy->typo_data = typo_data;
    return copy;
}

std::vector<VKOComposerAddress> VKOComposerProxyMessage::get_recipients(recipient_type kind) const {
    switch (kind) {
        case recipient_type::to:
            return to;
        case recipient_type::cc:
            return cc;
        case recipient_type::bcc:
            return bcc;
        case recipient_type::replyto:
            return reply_to;
        default:
            return {};
    }
}

// Kinds other than these four are dropped silently, matching get_recipients(), which returns an
// empty list for them.
void VKOComposerProxyMessage::set_recipients(recipient_type kind,
                                             std::vector<VKOComposerAddress> list) {
    switch (kind) {
        case recipient_type::to:
            to = std::move(list);
            break;
        case recipient_type::cc:
            cc = std::move(list);
            break;
        case recipient_type::bcc:
            bcc = std::move(list);
            break;
        case recipient_type::replyto:
            reply_to = std::move(list);
            break;
        default:
            break;
    }
}

bool VKOComposerProxyMessage::can_send_and_archive() const {
    if (type != composer_type::reply && type != composer_type::reply_all) return false;
    // A stored text "1" is not the integer 1.
    if (VKOPreferenceData::shared().get_int("pref_send_and_archive") != 1) return false;
    // A reply with no draft, or whose draft belongs to no thread, has nothing to archive.
    auto thread = draft ? draft->thread() : nullptr;
    if (!thread) return false;
    return VKOThreadUtility::any_in_inbox(VKOThreadList{thread});
}

bool VKOComposerProxyMessage::has_recipients() const {
    // Reply-to addresses do not count: one bcc alone gives true, one reply-to alone gives false.
    return to.size() + cc.size() + bcc.size() > 0;
}

VKOComposerInfo VKOComposerInfo::custom(std::shared_ptr<VKOFolder> folder,
                                        const std::optional<VKOComposerInfoBag>& bag) {
    VKOComposerInfo info;
    info.selected_folder = std::move(folder);
    info.type = composer_type::custom;
    // Without a bag, the result carries just the folder and the custom type.
    if (!bag) return info;
    info.to = bag->ci_to;
    info.cc = bag->ci_cc;
    info.bcc = bag->ci_bcc;
    info.attachments = bag->ci_attachments;
    info.custom_html = bag->custom_html;
    info.custom_subject = bag->custom_subject;
    return info;
}
