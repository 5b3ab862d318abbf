/*
 * Opening a draft turns its rows into file copies and a plain composer message; saving compares
 * that message with the rows and writes the difference back. A save has two steps that share the
 * message: prepare_draft_body trims its attachments, then write_draft syncs recipients, files and
 * sender in the caller's transaction. An attachment's key ties both directions together: the row's
 * zguid once a row exists, the file URL until then. On opening, a file that cannot be copied costs
 * only that attachment, while a missing account or wrong owner throws out of the save.
 */
#include "composer/drafts/composer_message_utility.h"

#include <glib.h>

#include <chrono>
#include <map>
#include <set>

#include "Core/config/config.h"
#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/utilities/file_name.h"
#include "Core/utilities/file_utilities.h"
#include "composer/message/signature_proxy_sender.h"
#include "content/address_utility.h"
#include "content/attachment_utility.h"
#include "content/mime_utility.h"
#include "platform/entity/stack.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/localization.h"
#include "platform/html/html_document.h"
#include "platform/html/html_sanitizer.h"
#include "store/in_transaction.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/shadow/account_shadow.h"
#include "store/thread_utility.h"

namespace fs = std::filesystem;
using platform::entity::transaction;

namespace {

std::vector<std::shared_ptr<VKOAddress>> rows_of(const VKOMessage& message, recipient_type kind) {
    return VKOAddressUtility::addresses_of_type(message, kind);
}

// Other kinds are ignored here and in attach, without a log. Both switches have to cover the kinds
// that write_draft loops over: one added there alone would have its rows neither linked nor
// unlinked.
void detach(VKOLocalMessage& draft, const std::shared_ptr<VKOAddress>& row, recipient_type kind) {
    switch (kind) {
        case recipient_type::to:
            draft.remove_to(row);
            break;
        case recipient_type::cc:
            draft.remove_cc(row);
            break;
        case recipient_type::bcc:
            draft.remove_bcc(row);
            break;
        case recipient_type::replyto:
            draft.remove_replyTo(row);
            break;
        default:
            break;
    }
}

void attach(VKOLocalMessage& draft, const std::shared_ptr<VKOAddress>& row, recipient_type kind) {
    switch (kind) {
        case recipient_type::to:
            draft.add_to(row);
            break;
        case recipient_type::cc:
            draft.add_cc(row);
            break;
        case recipient_type::bcc:
            draft.add_bcc(row);
            break;
        case recipient_type::replyto:
            draft.add_replyTo(row);
            break;
        default:
            break;
    }
}

// Asked after detach, because a row still linked to the draft would count as used. A row can serve
// several messages, so one that another message names must outlive its removal from this draft.
bool unused(const VKOAddress& row) {
    return row.messageFrom().empty() && row.messageTo().empty() && row.messageCc().empty() &&
           row.messageReplyTo().empty() && row.messageBcc().empty();
}

// The row's file goes once the transaction has committed: a save that fails
// keeps both the row and its file. A path that a row of the same save now
// uses is left alone.
void delete_file_after_commit(const VKOAttachment& row, const std::set<fs::path>& in_use,
                              transaction& tx) {
    // The path is worked out now, while the row still exists, and captured by value for the
    // callback. If that fails, the caller still removes the row and the file stays on disk.
    fs::path file;
    try {
        file = VKOPathUtility::attachment_file_path(row);
    } catch (const std::exception& e) {
        log_error(std::string("cannot delete_attachment_file ") + e.what());
        return;
    }
    if (in_use.contains(file)) return;
    // A signature's file leaves its parent folder alone. For the others, fs::remove refuses a
    // folder that still has entries and that error is not logged.
    const bool own_folder = row.is_signature() < 1;
    tx.after_commit([file, own_folder] {
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) log_error("cannot delete_attachment_file " + ec.message());
        if (own_folder) fs::remove(file.parent_path(), ec);  // its own folder, once empty
    });
}

const VKOComposerAttachment* attachment_with_key(const std::vector<VKOComposerAttachment>& list,
                                                 const std::string& key) {
    for (const auto& a : list)
        if (a.key() == key) return &a;
    return nullptr;
}

}  // namespace

// Escapes whatever is outside the URI unreserved set, including each byte of a non-ASCII letter:
// "50% off.png" becomes "50%25%20off.png". Pass the plain file name, since an escaped one would
// have its percent signs escaped again.
std::string VKOComposerProxyMessageUtility::copy_address(const std::string& file_name) {
    std::unique_ptr<char, decltype(&g_free)> segment(
        g_uri_escape_string(file_name.c_str(), nullptr, FALSE), g_free);
    return segment ? segment.get() : std::string();
}

// The closing quote is part of the search, so a1 does not match inside a12, but it is not
// replaced. For content id a1 the needle is 7 characters long, of which 6 give way to the address,
// for instance my%20pic.png. The search then resumes behind the quote, so a pass does not search
// what it has just inserted.
bool VKOComposerProxyMessageUtility::link_content_id(std::string& body,
                                                     const std::string& content_id,
                                                     const std::string& file_name) {
    if (content_id.empty()) return false;
    const std::string target = platform::html::escape_html(copy_address(file_name));
    bool found = false;
    for (const auto& id : {content_id, platform::html::serialized_address(content_id)}) {
        for (char quote : {'"', '\''}) {
            const std::string needle = "cid:" + id + quote;
            std::size_t at = 0;
            while ((at = body.find(needle, at)) != std::string::npos) {
                body.replace(at, needle.size() - 1, target);
                at += target.size() + 1;
                found = true;
            }
        }
    }
    return found;
}

std::optional<VKOComposerAttachment> VKOComposerProxyMessageUtility::create_composer_attachment(
    const VKOAttachment& row, const fs::path& folder) {
    fs::path source;
    try {
        source = VKOPathUtility::attachment_file_path(row);
    } catch (const std::exception& e) {
        log_error(std::string("create_composer_message cannot copy attachment ") + e.what());
        return std::nullopt;
    }
    std::error_code ec;
    // symlink_status looks at the path itself, so a link, even a dangling one, goes on to the copy
    // step instead of passing for a missing file.
    if (!fs::exists(fs::symlink_status(source, ec))) return std::nullopt;
    const std::string name = row.name().value_or(platform::localized("Unknow"));
    // The name depends on what the folder already holds: of two rows named logo.png, the second
    // copy gets another name. References must therefore use the copy's name, not the row's.
    const auto free = unique_file_path(folder, name, max_path_component_bytes);
    if (!free) {
        log_error("create_composer_message cannot copy attachment: no free name for " + name);
        return std::nullopt;
    }
    const fs::path& target = *free;
    try {
        platform::copy_to_new_file(source, target, false);
    } catch (const std::exception& e) {
        log_error(std::string("create_composer_message cannot copy attachment ") + e.what());
        return std::nullopt;
    }
    if (row.downloaded() == 0) {
        log_warn("attachment not dowloaded " + row.zguid().value_or("") + " " +
                 row.name().value_or(""));
        return std::nullopt;
    }
    return make_composer_attachment(platform::file_url(target), row.external() == 0, true,
                                    row.contentId().value_or(""), row.is_signature() > 0,
                                    row.zguid().value_or(""));
}

std::shared_ptr<VKOComposerProxyMessage> VKOComposerProxyMessageUtility::create_composer_message(
    const std::shared_ptr<VKOLocalMessage>& draft) {
    auto message = VKOComposerProxyMessage::init(draft);
    const auto& render = VKOConfig::shared().app_html_composer_path;
    if (!render) throw VKOError(render_error::missing_render_path);
    const fs::path folder = *render / safe_path_component(message->zguid, "None");
    // Files left from an earlier opening would occupy the names and push the new copies onto
    // others. For the same reason the folder must not be rebuilt while an editor still shows files
    // from it.
    platform::remove_recursively(folder);
    platform::ensure_directory(folder);
    message->composer_folder = folder;

    for (auto kind :
         {recipient_type::to, recipient_type::cc, recipient_type::bcc, recipient_type::replyto}) {
        std::vector<VKOComposerAddress> list;
        for (auto& row : in_row_order(rows_of(*draft, kind))) {
            auto mail = row->mail();
            if (!mail) {
                log_warn("create_composer_address missing mail " + row->zguid().value_or(""));
                continue;
            }
            list.push_back(make_composer_address(*mail, row->fullName().value_or("")));
        }
        message->set_recipients(kind, std::move(list));
    }
    message->subject = draft->subject().value_or("");

    // Copies first, then each reference to its own copy.
    std::string body = draft->html().value_or("");
    for (auto& row : in_row_order(draft->attachments())) {
        auto copy = create_composer_attachment(*row, folder);
        if (!copy) continue;
        if (row->external() == 0) link_content_id(body, row->contentId().value_or(""), copy->name);
        message->attachments.push_back(std::move(*copy));
    }
    auto sender = draft->sender();
    auto signature = draft->signature();
    if (sender && sender->useSignature() > 0 && signature) {
        // These come after the draft's own files: a reference already pointed at a draft copy has
        // lost its "cid:" text, so the same image is not added twice. With the zguid cleared, the
        // key falls back to the file URL, which makes sync_attachments insert a row for the draft.
        for (auto& row : in_row_order(signature->signature_attachments())) {
            const auto content_id = row->contentId().value_or("");
            if (content_id.empty() || body.find("cid:" + content_id) == std::string::npos) continue;
            auto copy = create_composer_attachment(*row, folder);
            if (!copy) continue;
            link_content_id(body, content_id, copy->name);
            // The draft carries the image from its next save on, as a file
            // of its own.
            copy->original_attachment_zguid.clear();
            message->attachments.push_back(std::move(*copy));
        }
    }
    message->html = std::move(body);
    return message;
}

std::optional<VKOComposerAddress> VKOComposerProxyMessageUtility::create_composer_contact(
    const std::shared_ptr<VKOContact>& contact) {
    if (!contact || !contact->mail()) {
        log_warn(std::string("create_composer_contact missing mail ") +
                 (contact ? contact->zguid().value_or("") : std::string("nil")));
        return std::nullopt;
    }
    return make_composer_address(*contact->mail(), contact->fullName().value_or(""));
}

// With rows A and B stored and B and C wanted, A is detached and the result is B, C: kept rows
// first, then the new ones in the order wanted. New rows are only returned, not linked;
// write_draft attaches those the draft lacks. A row without an id is treated as having an empty
// one.
std::vector<std::shared_ptr<VKOAddress>> VKOComposerProxyMessageUtility::update_draft_addresses(
    const std::shared_ptr<VKOLocalMessage>& draft, const VKOComposerProxyMessage& message,
    recipient_type kind, transaction& tx) {
    const auto existing = in_row_order(rows_of(*draft, kind));
    const auto wanted = message.get_recipients(kind);
    if (existing.empty() && wanted.empty()) return {};
    std::set<std::string> keys;
    for (auto& a : wanted) keys.insert(a.unique_composer_addres_id);

    std::vector<std::shared_ptr<VKOAddress>> result;
    std::set<std::string> existing_ids;
    for (auto& row : existing) {
        const auto id = row->uniqueAddressId();
        if (id) existing_ids.insert(*id);
        if (keys.contains(id.value_or(""))) {
            result.push_back(row);
            continue;
        }
        detach(*draft, row, kind);
        if (unused(*row)) tx.remove(row);
    }
    for (auto& a : wanted) {
        if (existing_ids.contains(a.unique_composer_addres_id)) continue;
        if (auto row = VKOAddressUtility::find_or_create_address(a.mail, a.name, tx))
            result.push_back(row);
    }
    return result;
}

void VKOComposerProxyMessageUtility::update_draft_from_composer(
    const std::shared_ptr<VKOLocalMessage>& draft, VKOComposerProxyMessage& message,
    transaction& tx) {
    // The body is prepared while the caller's transaction is already open; calling the two halves
    // separately keeps the parsing out of it.
    write_draft(draft, message, prepare_draft_body(message), tx);
}

VKOPreparedDraftBody VKOComposerProxyMessageUtility::prepare_draft_body(
    VKOComposerProxyMessage& message) {
    VKOPreparedDraftBody body;
    auto document = platform::html::document::parse(message.html);
    try {
        // A failure here leaves the snippet unset and the save goes on; write_draft then keeps the
        // draft's former snippet.
        body.snippet = document.text_content();
    } catch (const std::exception& e) {
        log_error(std::string("cannot extract text from html ") + e.what());
    }
    // This has to come before the linking: images are looked up by the file name of their copy,
    // and linking changes those addresses to content ids, after which a shown image would look
    // unreferenced.
    remove_objects(message.attachments,
                   unreferenced_internal_attachments(message.attachments, document));
    std::vector<VKOMimeAttachment> records;
    for (const auto& a : message.attachments) {
        // A file without a zguid has no row yet; write_draft links it once the row is made.
        if (a.original_attachment_zguid.empty()) continue;
        body.linked.emplace_back(a.original_attachment_zguid, a.content_id);
        // A file sent as an ordinary attachment has no image to point at.
        if (a.content_id.empty()) continue;
        VKOMimeAttachment record;
        record.content_id = a.content_id;
        record.file_name = a.name;
        record.file_path = platform::path_of_file_url(a.local_url).value_or(fs::path()).string();
        records.push_back(std::move(record));
    }
    body.linked_html = link_attachments_to_html(document, records);
    return body;
}

void VKOComposerProxyMessageUtility::write_draft(const std::shared_ptr<VKOLocalMessage>& draft,
                                                 VKOComposerProxyMessage& message,
                                                 const VKOPreparedDraftBody& body,
                                                 transaction& tx) {
    for (auto kind :
         {recipient_type::to, recipient_type::cc, recipient_type::bcc, recipient_type::replyto}) {
        auto rows = update_draft_addresses(draft, message, kind, tx);
        std::set<std::int64_t> present;
        // Collected after the dropped rows were detached, so that the rows kept are not attached a
        // second time.
        for (auto& row : rows_of(*draft, kind)) present.insert(row->row_id());
        for (auto& row : rows)
            if (!present.contains(row->row_id())) attach(*draft, row, kind);
    }
    draft->set_subject(message.subject);
    // Gmail's copy is older than this save until an upload carries it: left
    // marked online, a crash before that upload would keep the change (or a
    // file added since) from ever reaching Gmail.
    draft->set_draft_is_online(0);
    // A text kept from the draft's first version (a Gmail draft copied in)
    // no longer tells what the edited body says, and the sent message's text
    // part would carry it in place of the edit: the text is made from the
    // HTML when the message is built.
    draft->set_text(std::nullopt);
    if (message.end_editing > 0) draft->set_local_editing_draft(0);
    if (body.snippet) draft->set_snippet(*body.snippet);

    auto rows =
        sync_attachments(draft, in_row_order(draft->attachments()), message.attachments, tx);
    // The links made beforehand hold while the rows are the ones assumed.
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& row : rows)
        kept.emplace_back(row->zguid().value_or(""), row->contentId().value_or(""));
    // Order counts as well as content. If linked holds (A, c1) and an image was added, kept is (A,
    // c1), (B, c2), and the page is parsed again inside the transaction. A mere difference in
    // order takes the same slower route, with links made from the actual rows.
    if (kept == body.linked) {
        draft->set_html(body.linked_html);
    } else {
        auto document = platform::html::document::parse(message.html);
        draft->set_html(link_rows_to_html(document, rows, message.attachments));
    }

    // An external value other than 1 counts as internal, so the two counters add up to the total:
    // three rows with one external give 1, 2 and 3.
    std::int16_t external = 0, internal = 0, downloaded = 0;
    for (auto& row : rows) {
        (row->external() == 1 ? external : internal) += 1;
        if (row->downloaded() == 1) downloaded += 1;
    }
    draft->set_attachmentExternalCount(external);
    draft->set_attachmentInternalCount(internal);
    draft->set_attachmentCount(static_cast<std::int16_t>(rows.size()));
    draft->set_attachmentDownloadedCount(downloaded);

    // This can throw after the fields above have been written, so the caller must let the
    // transaction fail rather than commit what is there.
    update_draft_sender(draft, message, tx);
    draft->set_date(std::chrono::system_clock::now());
}

// Rows A and B with attachments A and a new file give A and the new row: A is kept untouched and B
// removed. An attachment whose zguid matches none of the rows is handled like a new file. With
// both lists empty the owner is not even checked.
std::vector<std::shared_ptr<VKOAttachment>> VKOComposerProxyMessageUtility::sync_attachments(
    const std::shared_ptr<VKOBase>& owner, const std::vector<std::shared_ptr<VKOAttachment>>& rows,
    std::vector<VKOComposerAttachment>& attachments, transaction& tx) {
    if (rows.empty() && attachments.empty()) return {};
    auto message = std::dynamic_pointer_cast<VKOMessage>(owner);
    auto signature = std::dynamic_pointer_cast<VKOSignature>(owner);
    if (!message && !signature) throw VKOError(data_error::missing_attachment);

    std::set<std::string> keys;
    for (auto& a : attachments) keys.insert(a.key());
    std::set<std::string> row_ids;
    for (auto& row : rows)
        if (auto zguid = row->zguid()) row_ids.insert(*zguid);

    std::vector<std::shared_ptr<VKOAttachment>> kept, removed, created;
    for (auto& row : rows) {
        if (keys.contains(row->zguid().value_or(""))) {
            kept.push_back(row);
            continue;
        }
        // Checked before anything is inserted or removed: a signature may only give up rows of its
        // own kind.
        if (signature && !std::dynamic_pointer_cast<VKOSignatureAttachment>(row))
            throw VKOError(data_error::missing_attachment);
        removed.push_back(row);
    }

    // Filled before the removals, so that a file whose path a new row has taken over is not
    // deleted after the commit.
    std::set<fs::path> in_use;
    for (auto& a : attachments) {
        if (row_ids.contains(a.key())) continue;
        std::shared_ptr<VKOAttachment> row;
        if (signature) {
            auto image = tx.insert<VKOSignatureAttachment>();
            image->set_signature(signature);
            image->set_date(signature->date());
            image->set_is_signature(1);
            row = image;
        } else {
            auto local = tx.insert<VKOLocalAttachment>();
            local->set_message(message);
            local->set_date(message->date());
            row = local;
        }
        populate_local_attachment(
            *row, a.is_internal, a.content_id.empty() ? std::nullopt : std::optional(a.content_id),
            a.size, a.name, platform::path_of_file_url(a.local_url).value_or(fs::path()));
        try {
            in_use.insert(VKOPathUtility::attachment_file_path(*row));
        } catch (const std::exception&) {
        }
        // From here on the key is the row's zguid. Without this, the next save of the same message
        // would insert another row for the file and remove this one.
        a.original_attachment_zguid = row->zguid().value_or("");
        created.push_back(row);
    }
    for (auto& row : removed) {
        delete_file_after_commit(*row, in_use, tx);
        tx.remove(row);
    }
    kept.insert(kept.end(), created.begin(), created.end());
    return kept;
}

void VKOComposerProxyMessageUtility::update_draft_sender(
    const std::shared_ptr<VKOLocalMessage>& draft, const VKOComposerProxyMessage& message,
    transaction& tx) {
    auto shadow = message.sender.account_shadow;
    auto account = shadow ? in_transaction(tx, shadow->account) : nullptr;
    if (!account) throw VKOError(draft_error::missing_sender);
    auto current = draft->sender();
    const auto current_mail = current ? current->mail() : std::nullopt;
    // Senders are compared by mail, so a save with the same sender leaves the draft's signature
    // alone. A change of sender also switches to the new account's default signature.
    if (current_mail == account->mail()) return;
    draft->set_sender(account);
    draft->set_signature(VKOSignatureUtility::default_signature(*account));
}

std::vector<VKOComposerAttachment>
VKOComposerProxyMessageUtility::unreferenced_internal_attachments(
    const std::vector<VKOComposerAttachment>& attachments, platform::html::document& document) {
    std::vector<VKOComposerAttachment> out;
    for (const auto& a : attachments)
        if (a.is_internal && !find_attachment(document, a.name)) out.push_back(a);
    return out;
}

// The two lists must be different vectors, since erasing from the one being looped over would
// break the loop. Each object takes out at most one entry, the first with its key.
void VKOComposerProxyMessageUtility::remove_objects(
    std::vector<VKOComposerAttachment>& list, const std::vector<VKOComposerAttachment>& objects) {
    for (const auto& object : objects) {
        auto found = std::find(list.begin(), list.end(), object);
        if (found == list.end()) {
            log_verbose("cannot find " + object.name);
            continue;
        }
        list.erase(found);
    }
}

// The document must still name the composer's files, as it does when freshly parsed from the
// message's html. Rows without a content id are passed over, as an image would have nothing to
// point at.
std::string VKOComposerProxyMessageUtility::link_rows_to_html(
    platform::html::document& document, const std::vector<std::shared_ptr<VKOAttachment>>& rows,
    const std::vector<VKOComposerAttachment>& attachments) {
    std::vector<VKOMimeAttachment> records;
    for (auto& row : rows) {
        // Each image names the copy it shows: the composer's file of this
        // row, whose name may differ from the row's when two share one.
        auto content_id = row->contentId();
        if (!content_id || content_id->empty()) continue;
        VKOMimeAttachment record;
        record.vko_attach = row;
        record.content_id = std::move(content_id);
        if (auto a = attachment_with_key(attachments, row->zguid().value_or(""))) {
            record.file_name = a->name;
            record.file_path =
                platform::path_of_file_url(a->local_url).value_or(fs::path()).string();
        } else {
            // No attachment has this row's key, so its stored name and path serve instead. If the
            // path cannot be worked out, the row gets no link and the save goes on.
            record.file_name = row->name();
            try {
                record.file_path = VKOPathUtility::attachment_file_path(*row).string();
            } catch (const std::exception&) {
                continue;
            }
        }
        records.push_back(std::move(record));
    }
    return link_attachments_to_html(document, records);
}
