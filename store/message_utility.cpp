/*
 * Keeps a stored message in step with its thread, folders, addresses and index rows, inside the
 * caller's write transaction. delete_message unlinks the message, has
 * VKOThreadUtility::refresh_thread rebuild the thread, and only then removes the rows left without
 * a user. update_flags_from_folders derives the flags from the folder types; remove_folder builds
 * on it and reports when the message has lost its place, but deletes nothing itself.
 * purge_local_deleted_draft puts a check for pending actions in front of delete_message. A further
 * group only reads messages, to filter, look up or describe them.
 */
#include "store/message_utility.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "Core/logging/log.h"
#include "platform/entity/stack.h"
#include "store/model/model.h"
#include "store/pending_actions.h"
#include "store/thread_utility.h"

namespace {

// Does nothing for a message that is not a VKOLocalMessage, so callers need not test the type
// first. With draft_is_online at 0, is_draft_only_here holds for the row as long as its
// local_draft is 1.
void mark_draft_deleted(VKOMessage& m) {
    if (auto* draft = dynamic_cast<VKOLocalMessage*>(&m)) {
        draft->set_local_deleted_draft(1);
        draft->set_draft_is_online(0);
    }
}

// The first `n` characters of UTF-8 text (not bytes), and whether it was longer.
std::pair<std::string, bool> first_characters(const std::string& text, std::size_t n) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so valid text is never
    // cut inside one. For "né!" with n = 2, the "n" and the "é" bring the count to 2, the "!" at
    // byte 3 then meets the limit, and the first three bytes are returned with true.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars++ == n) return {text.substr(0, i), true};
    }
    return {text, false};
}

std::string timestamp(platform::entity::date d) {
    auto t = std::chrono::system_clock::to_time_t(d);
    std::tm tm{};
    // Converts to UTC, which the fixed +0000 in the format below relies on.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

}  // namespace

// Meaningful only after the caller has unlinked its own message: one message naming the address in
// any of these five roles keeps it in use.
bool VKOMessageUtility::address_is_orphan(const VKOAddress& a) {
    return a.messageFrom().empty() && a.messageTo().empty() && a.messageCc().empty() &&
           a.messageReplyTo().empty() && a.messageBcc().empty();
}

// A Message-ID row can be in use without a message of its own, when other messages name it in
// their references or in-reply-to.
bool VKOMessageUtility::message_id_is_orphan(const VKOMessageId& x) {
    return x.messages().empty() && x.referencesMessages().empty() && x.inReplyToMessages().empty();
}

// Clears the index rows that name the message, so that the rebuild right
// after replaces them.
void VKOMessageUtility::unlink_sort_rows(VKOMessage& m) {
    for (auto& row : m.sort_message_threads()) {
        m.remove_sort_message_threads(row);
        row->set_message(nullptr);
        // The date goes together with the message, so the row keeps no date of a message it no
        // longer names. The row itself is not deleted here.
        row->set_date(std::nullopt);
    }
    for (auto& row : m.inverse_sort_message_threads()) {
        m.remove_inverse_sort_message_threads(row);
        row->set_inverse_message(nullptr);
        row->set_inverse_date(std::nullopt);
    }
}

void VKOMessageUtility::delete_message(const std::shared_ptr<VKOMessage>& message,
                                       platform::entity::transaction& tx) {
    auto& m = *message;
    std::vector<std::shared_ptr<platform::entity::object>> doomed;
    // Rows to delete are gathered here, each once, and removed at the very end, because the steps
    // in between still read and unlink them.
    auto doom = [&](const std::shared_ptr<platform::entity::object>& o) {
        if (std::find(doomed.begin(), doomed.end(), o) == doomed.end()) doomed.push_back(o);
    };

    mark_draft_deleted(m);
    for (auto& f : m.folders()) m.remove_folders(f);

    if (auto thread = m.thread()) {
        // The message leaves the thread and its index rows before the refresh; otherwise the
        // rebuild would still find it among the thread's messages.
        thread->remove_messages(message);
        unlink_sort_rows(m);
        VKOThreadUtility::refresh_thread(*thread, tx);
        if (thread->messages().empty()) doom(thread);
    }

    if (auto from = m.from()) {
        m.set_from(nullptr);
        if (address_is_orphan(*from)) doom(from);
    }
    auto drop_addresses = [&](const std::vector<std::shared_ptr<VKOAddress>>& addresses,
                              auto remove) {
        // The orphan test follows the unlink, so an address that is in both to and cc is still in
        // use after the first removal and is doomed at the second.
        for (auto& a : addresses) {
            remove(a);
            if (address_is_orphan(*a)) doom(a);
        }
    };
    drop_addresses(m.to(), [&](const auto& a) { m.remove_to(a); });
    drop_addresses(m.cc(), [&](const auto& a) { m.remove_cc(a); });
    drop_addresses(m.bcc(), [&](const auto& a) { m.remove_bcc(a); });
    drop_addresses(m.replyTo(), [&](const auto& a) { m.remove_replyTo(a); });

    if (auto id = m.messageId()) {
        m.set_messageId(nullptr);
        if (message_id_is_orphan(*id)) doom(id);
    }

    // The message's folder on disk goes with the row (its deletion hook).
    doom(message);
    // A row that is already deleted by now is skipped, so none is removed twice.
    for (auto& o : doomed)
        if (!o->is_deleted()) tx.remove(o);
}

bool VKOMessageUtility::update_flags_from_folders(VKOMessage& m,
                                                  platform::entity::transaction& tx) {
    auto folders = m.folders();
    auto has = [&](folder_type type) -> std::int16_t {
        return std::any_of(folders.begin(), folders.end(),
                           [&](const auto& f) { return f->folderType() == raw_value(type); })
                   ? 1
                   : 0;
    };
    bool changed = false;
    // Sets a flag only when it differs, so `changed` reports real changes and an unchanged flag is
    // not written.
    auto write = [&](std::int16_t current, std::int16_t wanted, auto set) {
        if (current == wanted) return;
        set(wanted);
        changed = true;
    };
    // One folder type drives two flags: starred and flagged are given the same value.
    auto starred = has(folder_type::starred);
    write(m.unread(), has(folder_type::unread), [&](auto v) { m.set_unread(v); });
    write(m.sent(), has(folder_type::sent), [&](auto v) { m.set_sent(v); });
    write(m.starred(), starred, [&](auto v) { m.set_starred(v); });
    write(m.flagged(), starred, [&](auto v) { m.set_flagged(v); });
    write(m.spam(), has(folder_type::spam), [&](auto v) { m.set_spam(v); });
    write(m.trash(), has(folder_type::trash), [&](auto v) { m.set_trash(v); });
    if (auto thread = m.thread()) VKOThreadUtility::refresh_thread(*thread, tx);
    return changed || folders.empty();
}

bool VKOMessageUtility::remove_folder(VKOMessage& m, const std::shared_ptr<VKOFolder>& folder,
                                      platform::entity::transaction& tx) {
    m.remove_folders(folder);
    bool draft_left_drafts =
        dynamic_cast<VKOLocalMessage*>(&m) && folder->folderType() == raw_value(folder_type::draft);
    // Marked before update_flags_from_folders, whose thread refresh then already sees the draft as
    // deleted locally.
    if (draft_left_drafts) mark_draft_deleted(m);
    update_flags_from_folders(m, tx);
    if (!draft_left_drafts && !m.folders().empty()) return false;
    // This also catches a draft that lost its last folder when that was not a drafts folder. It is
    // marked only now, after the first refresh, so the thread is refreshed again.
    mark_draft_deleted(m);
    if (auto thread = m.thread()) VKOThreadUtility::refresh_thread(*thread, tx);
    return true;
}

VKOMessageList VKOMessageUtility::drafts_without_gmail_draft(const VKOMessageList& messages) {
    VKOMessageList out;
    for (auto& m : messages) {
        auto draft = std::dynamic_pointer_cast<VKOLocalMessage>(m);
        if (!draft) continue;
        // A missing id and an empty one both count as having no Gmail draft.
        auto id = draft->draft_gmailMessageId();
        if (!id || id->empty()) out.push_back(m);
    }
    return out;
}

std::string VKOMessageUtility::log_description(const VKOMessage& m) {
    std::string text = "VKO local_draft:" + std::to_string(m.local_draft()) + " sub:";
    if (auto subject = m.subject()) {
        auto [head, longer] = first_characters(*subject, 30);
        text += head + (longer ? "..." : "");
    } else {
        text += "nil";
    }
    text += " [";
    bool first = true;
    for (auto& f : m.folders()) {
        text += (first ? "" : ", ") + f->name().value_or("nil");
        first = false;
    }
    text += "] ";
    // A message without an internal date is printed with the current time, so the time in a log
    // line need not be the message's own.
    text += timestamp(m.internal_date().value_or(std::chrono::system_clock::now()));
    return text;
}

std::vector<std::shared_ptr<VKOAttachment>> VKOMessageUtility::message_attachments(
    const VKOMessage& m, attachment_type_filter filter, downloaded_filter downloaded) {
    std::vector<std::shared_ptr<VKOAttachment>> out;
    for (auto& a : m.attachments()) {
        // Each filter tests for its exact value, 1 or 0; any other value would pass neither the
        // positive nor the negative one.
        if (filter == attachment_type_filter::external && a->external() != 1) continue;
        if (filter == attachment_type_filter::not_external && a->external() != 0) continue;
        if (downloaded == downloaded_filter::downloaded && a->downloaded() != 1) continue;
        if (downloaded == downloaded_filter::not_downloaded && a->downloaded() != 0) continue;
        out.push_back(a);
    }
    return out;
}

bool VKOMessageUtility::is_draft_only_here(const VKOMessage& message) {
    auto* draft = dynamic_cast<const VKOLocalMessage*>(&message);
    if (!draft || draft->local_draft() != 1) return false;
    // One of the three is enough: a draft that is online and not being edited still gives true
    // while a single retryable action of it waits.
    return draft->draft_is_online() == 0 || draft->local_editing_draft() == 1 ||
           !retryable_pending_actions(message).empty();
}

bool VKOMessageUtility::purge_local_deleted_draft(const std::shared_ptr<VKOMessage>& message,
                                                  platform::entity::transaction& tx) {
    auto* draft = dynamic_cast<VKOLocalMessage*>(message.get());
    if (!draft || draft->local_draft() != 1 || draft->local_deleted_draft() != 1) return false;
    // A draft without a thread is kept, since the check below also needs the thread's actions.
    auto thread = draft->thread();
    if (!thread) return false;
    // Actions of the thread count as well as those of the draft. With one on the thread and none
    // on the draft the sum is 1, and the row stays for a later call to try again.
    auto pending =
        retryable_pending_actions(*thread).size() + retryable_pending_actions(*draft).size();
    std::string subject = "[" + draft->subject().value_or("") + "]";
    if (pending > 0) {
        log_verbose("local_deleted_draft has active action " + subject);
        return false;
    }
    log_verbose("local_deleted_draft delete " + subject);
    delete_message(message, tx);
    return true;
}

bool VKOMessageUtility::is_in_folder_type(const VKOMessage& message, folder_type type) {
    return VKOThreadUtility::has_folder_type(message, type);
}

std::shared_ptr<VKOFolder> VKOMessageUtility::folder_of_type(const VKOMessage& message,
                                                             folder_type type) {
    for (auto& f : message.folders())
        if (f->folderType() == raw_value(type)) return f;
    return nullptr;
}

std::vector<std::shared_ptr<VKOAddress>> VKOMessageUtility::message_addresses(
    const VKOMessage& message, bool include_sender) {
    std::vector<std::shared_ptr<VKOAddress>> out;
    if (include_sender)
        if (auto from = message.from()) out.push_back(from);
    // Nothing is filtered out: an address row that is in both to and cc is listed twice.
    for (auto set : {message.to(), message.cc(), message.bcc(), message.replyTo()})
        out.insert(out.end(), set.begin(), set.end());
    return out;
}
