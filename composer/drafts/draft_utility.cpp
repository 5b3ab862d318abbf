#include "composer/drafts/draft_utility.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/preferences/preference_data.h"
#include "Core/utilities/string_utilities.h"
#include "composer/drafts/composer_message_utility.h"
#include "composer/drafts/draft_html_utility.h"
#include "composer/drafts/draft_recipient_utility.h"
#include "content/address_utility.h"
#include "content/attachment_utility.h"
#include "content/html_render_utility.h"
#include "content/message_id_utility.h"
#include "google/account_utility.h"
#include "platform/entity/predicate.h"
#include "platform/entity/stack.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/localization.h"
#include "platform/html/html_document.h"
#include "store/in_transaction.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/query/fetch_clauses.h"
#include "store/shadow/local_message_info.h"
#include "store/thread_utility.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view reply_subject_prefixes[] = {
    "re:", "ris:", "關於/关于:", "antw:", "vs:",  "aw:", "απ:",  "σχετ:", "תגובה:",
    "vá:", "r:",   "rif:",       "sv:",   "bls:", "sv:", "odp:", "ynt:"};
constexpr std::string_view forward_subject_prefixes[] = {
    "fw:", "fwd:", "vs:", "doorst:", "vl:",  "tr:", "wg:",  "πρθ:", "i:",
    "fs:", "trs:", "vb:", "rv:",     "enc:", "pd:", "İlt:", "aw:",  "הועבר:"};

std::string lower_text(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()))
        .toLower()
        .toUTF8String(out);
    return out;
}

std::string trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// Whether the lower-cased subject begins with an entry of the table,
// lower-cased the same way (so "İlt:" matches as the subject is written).
template <std::size_t N>
bool has_prefix(const std::string& lowered, const std::string_view (&table)[N]) {
    return std::any_of(std::begin(table), std::end(table), [&](std::string_view entry) {
        return lowered.starts_with(lower_text(entry));
    });
}

std::string subject_for(const std::string& subject, bool reply) {
    const std::string s = trim_blanks(subject);
    const std::string l = lower_text(s);
    const bool wanted =
        reply ? has_prefix(l, reply_subject_prefixes) : has_prefix(l, forward_subject_prefixes);
    // A subject that already carries a prefix of the wanted kind stays as it
    // is ("AW: Termin" answered stays "AW: Termin").
    if (wanted) return s;
    std::string rest = s;
    const bool other =
        reply ? has_prefix(l, forward_subject_prefixes) : has_prefix(l, reply_subject_prefixes);
    if (other) {
        if (auto colon = s.find(':'); colon != std::string::npos)
            rest = trim_blanks(std::string_view(s).substr(colon + 1));
    }
    return platform::localized(reply ? "Re" : "Fwd") + ": " + rest;
}

std::shared_ptr<VKOAccount> match(const std::vector<std::string>& addresses,
                                  const std::vector<std::shared_ptr<VKOAccount>>& accounts) {
    return VKOAccountUtility::find_sender_account(addresses, accounts);
}

std::shared_ptr<VKOAccount> first_account(std::vector<std::shared_ptr<VKOAccount>> candidates) {
    if (candidates.empty()) return nullptr;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a->order() < b->order(); });
    return candidates.front();
}

std::shared_ptr<VKOAccount> selected_account(
    const std::shared_ptr<VKOFolder>& folder,
    const std::vector<std::shared_ptr<VKOAccount>>& candidates) {
    auto account = folder ? folder->account() : nullptr;
    if (account && account->accountType() != raw_value(account_type::all)) return account;
    return first_account(candidates);
}

std::optional<std::string> text_preference(const char* key) {
    return VKOPreferenceData::shared().get_string(key);
}

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::shared_ptr<VKOAccount> owning_account(const std::shared_ptr<VKOAccount>& sender) {
    if (auto alias = std::dynamic_pointer_cast<VKOAlias>(sender)) return alias->account();
    return sender;
}

std::chrono::system_clock::time_point now() {
    return std::chrono::system_clock::now();
}

// Files the draft with the account that sends it, so that its upload,
// refresh and removal find it (an alias is only its sender); gives that
// account.
std::shared_ptr<VKOAccount> place_draft(const std::shared_ptr<VKOLocalMessage>& draft,
                                        const std::shared_ptr<VKOAccount>& sender) {
    auto owner = owning_account(sender);
    if (!owner) throw VKOError(draft_error::missing_sender_account);
    auto drafts = VKOAccountUtility::folder_of_type(*owner, folder_type::draft);
    if (!drafts) throw VKOError(draft_error::missing_draft_folder);
    draft->add_folders(drafts);
    draft->set_signature(VKOSignatureUtility::default_signature(*sender));
    draft->set_account(owner);
    draft->set_sender(sender);
    draft->set_date(now());
    return owner;
}

// The thread the draft joins, with its ids copied onto the draft.
void join_thread(const std::shared_ptr<VKOAccount>& account,
                 const std::shared_ptr<VKOLocalMessage>& draft, platform::entity::transaction& tx) {
    auto thread = VKOThreadUtility::attach_message_to_thread(account, draft, tx).first;
    if (!thread) return;
    draft->set_thread(thread);
    draft->set_gmailThreadId(thread->gmailThreadId());
    draft->set_threadId(parse_hex_int(thread->gmailThreadId().value_or("")));
}

void set_message_id(const std::shared_ptr<VKOAccount>& sender,
                    const std::shared_ptr<VKOLocalMessage>& draft,
                    platform::entity::transaction& tx) {
    auto mail = sender->mail();
    if (!mail) throw VKOError(draft_error::missing_sender_mail);
    std::string text = VKOMessageIdUtility::generateMessageId(*mail);
    std::erase(text, '<');
    std::erase(text, '>');
    auto row = VKOMessageUtility::find_message_id(text, tx);
    if (!row) {
        row = tx.insert<VKOMessageId>();
        row->set_messageId(text);
    }
    draft->set_messageId(row);
}

std::shared_ptr<VKOLocalMessage> new_local_draft(platform::entity::transaction& tx) {
    auto draft = tx.insert<VKOLocalMessage>();
    draft->set_local_draft(1);
    draft->set_local_editing_draft(1);
    draft->set_messageType(1);
    draft->set_gmailMessageId(platform::entity::new_uuid_string());
    return draft;
}

// A draft moved to another sender is still the same message: a reply keeps
// what it answers and the ids that thread it. It stays in its Gmail
// conversation when the new sender writes from the same mailbox (a send-as
// address); another account has conversations of its own, where Gmail
// threads it by those ids.
void keep_conversation(VKOLocalMessage& old_draft, VKOLocalMessage& draft,
                       const std::shared_ptr<VKOAccount>& owner) {
    draft.set_replyMessage(old_draft.replyMessage());
    for (auto& id : old_draft.references()) draft.add_references(id);
    draft.set_referencesText(old_draft.referencesText());
    for (auto& id : old_draft.inReplyTo()) draft.add_inReplyTo(id);
    auto thread = old_draft.thread();
    if (!thread || !VKOThreadUtility::is_gmail_thread_id(thread->gmailThreadId().value_or("")))
        return;
    auto account = thread->account();
    if (!account || account->row_id() != owner->row_id()) return;
    draft.set_thread(thread);
    draft.set_gmailThreadId(thread->gmailThreadId());
    draft.set_threadId(thread->threadId());
}

std::vector<std::shared_ptr<VKOAttachment>> in_row_order(
    std::vector<std::shared_ptr<VKOAttachment>> rows) {
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a->row_id() < b->row_id(); });
    return rows;
}

// One stored attachment copied into the draft's own folder.
void copy_attachment(const VKOAttachment& source, const std::shared_ptr<VKOLocalMessage>& draft,
                     platform::entity::transaction& tx) {
    const std::string name = source.name().value_or(platform::localized("Unknow"));
    fs::path file;
    try {
        file = VKOPathUtility::attachment_file_path(source);
    } catch (const std::exception& e) {
        log_error(std::string("draft migrating internal attachment ") + e.what());
        return;
    }
    auto row = tx.insert<VKOLocalAttachment>();
    row->set_message(draft);
    row->set_date(draft->date());
    populate_local_attachment(*row, source.external() == 0, source.contentId(), source.size(), name,
                              file);
}

// The quoted message's images go with the draft. One an <img> of the body
// shows keeps its part, its address written plainly ("cid:" and the id) so
// that the editor and the save find it. A forward also carries, as
// ordinary attachments, the images the editor cannot show (a background, a
// style sheet's url(), or no reference at all) and a second part under an
// id already taken, which would otherwise be left behind.
void carry_quoted_images(VKOLocalMessage& draft, bool forward) {
    const auto html = draft.html();
    if (!html || html->empty()) return;
    auto document = platform::html::document::parse(*html);
    auto images = document.elements("img");
    bool rewritten = false;
    std::set<std::string> shown_ids;
    for (auto& row : in_row_order(draft.attachments())) {
        const auto id = row->contentId().value_or("");
        if (row->external() != 0 || id.empty()) continue;
        bool shown = false;
        for (auto& image : images) {
            if (shown_ids.contains(id)) break;
            const auto source = image.attribute("src");
            if (!source) continue;
            const auto names = VKOHtmlRenderUtility::content_id_references(*source);
            if (std::find(names.begin(), names.end(), id) == names.end()) continue;
            shown = true;
            if (*source == "cid:" + id) continue;
            image.set_attribute("src", "cid:" + id);
            rewritten = true;
        }
        if (shown) {
            shown_ids.insert(id);
        } else if (forward) {
            row->set_external(1);
            row->set_contentId(std::nullopt);
        }
    }
    if (rewritten) draft.set_html(document.serialize_content());
}

bool file_on_disk(const VKOAttachment& attachment) {
    try {
        std::error_code ec;
        return fs::is_regular_file(
            fs::symlink_status(VKOPathUtility::attachment_file_path(attachment), ec));
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::shared_ptr<VKOLocalMessage> VKODraftUtility::create_draft(VKOComposerInfo& info,
                                                               transaction& tx) {
    auto editing = in_transaction(tx, info.editing_message);
    std::shared_ptr<VKOLocalMessage> draft;
    if (info.type == composer_type::editor) {
        if (!editing) throw VKOError(draft_error::missing_draft);
        draft = std::dynamic_pointer_cast<VKOLocalMessage>(editing);
        if (draft) {
            draft->set_composerType(raw_value(composer_type::editor));
            auto sender = draft->sender();
            if (!sender) throw VKOError(draft_error::missing_sender_account);
            VKOComposerContentBag bag(sender, draft->signature());
            bag.composer_typex = info.type;
            bag.composer_stylex = info.style;
            bag.text = draft->text();
            bag.html = draft->html();
            bag.reply_message = draft->replyMessage();
            draft->set_html(VKODraftHtmlUtility::render_content(bag));
        } else {
            draft = migrate_internal_attachments(editing, tx);
            draft->set_composerType(raw_value(info.type));
            draft->set_composerStyle(raw_value(info.style));
            draft->set_composerStatus(raw_value(info.status));
        }
    } else {
        draft = fill_draft(info, tx);
    }
    draft->set_date(now());
    return draft;
}

std::shared_ptr<VKOLocalMessage> VKODraftUtility::fill_draft(VKOComposerInfo& info,
                                                             transaction& tx) {
    auto reply = in_transaction(tx, info.reply_message);
    auto folder = in_transaction(tx, info.selected_folder);
    if (!folder) throw VKOError(draft_error::missing_selected_folder);
    if (!folder->account()) throw VKOError(draft_error::missing_selected_folder_account);

    auto draft = new_local_draft(tx);
    draft->set_replyMessage(reply);
    draft->set_composerType(raw_value(info.type));
    draft->set_composerStyle(raw_value(info.style));
    draft->set_composerStatus(raw_value(info.status));

    const auto clauses = VKOAccountQueryUtility::account_clauses(false, account_type::none,
                                                                 account_state::enabled, false);
    std::vector<std::shared_ptr<VKOAccount>> candidates;
    for (auto& row : tx.fetch(clauses.request))
        candidates.push_back(std::static_pointer_cast<VKOAccount>(row));
    auto sender = choose_sender(info.type, candidates, folder, reply);
    if (!sender) throw VKOError(draft_error::missing_sender_account);
    auto owner = place_draft(draft, sender);
    VKOPathUtility::message_folder(*draft, true);

    const bool replying =
        info.type == composer_type::reply || info.type == composer_type::reply_all;
    if (replying && reply) {
        draft->set_gmailThreadId(reply->gmailThreadId());
        draft->set_threadId(parse_hex_int(reply->gmailThreadId().value_or("")));
        draft->set_thread(reply->thread());
        for (auto& id : reply->references()) draft->add_references(id);
        if (auto id = reply->messageId()) {
            draft->add_references(id);
            draft->add_inReplyTo(id);
        }
        draft->set_referencesText(VKOMessageIdUtility::reply_references(*reply));
    }
    join_thread(owner, draft, tx);
    set_message_id(sender, draft, tx);

    draft->set_subject(draft_subject(info.type, reply));
    if (info.type == composer_type::custom && info.custom_subject)
        draft->set_subject(*info.custom_subject);

    auto recipients = VKODraftRecipientUtility::fill_recipients(info.type, sender, reply, tx);
    if (info.type == composer_type::custom) {
        const auto rows = [&](const std::vector<VKOComposerAddress>& list) {
            VKOAddressRows out;
            for (auto& a : list)
                if (auto row = VKOAddressUtility::find_or_create_address(a.mail, a.name, tx))
                    out.push_back(row);
            return out;
        };
        recipients.to = rows(info.to);
        recipients.cc = rows(info.cc);
        recipients.bcc = rows(info.bcc);
    }
    draft->set_from(recipients.from);
    for (auto* list : {&recipients.to, &recipients.cc, &recipients.bcc}) {
        if (!*list) continue;
        for (auto& row : **list) {
            if (list == &recipients.to) draft->add_to(row);
            if (list == &recipients.cc) draft->add_cc(row);
            if (list == &recipients.bcc) draft->add_bcc(row);
        }
    }

    VKOComposerContentBag bag(sender, draft->signature());
    bag.composer_typex = info.type;
    bag.composer_stylex = info.style;
    if (reply) {
        bag.text = reply->text();
        bag.html = reply->html();
    }
    if (info.type == composer_type::custom) bag.custom_html = info.custom_html;
    bag.reply_message = reply;
    bag.prepared_quote = info.prepared_quote;
    draft->set_html(VKODraftHtmlUtility::render_content(bag));

    if ((replying || info.type == composer_type::forward) && reply) {
        for (auto& attachment : in_row_order(VKOMessageUtility::message_attachments(
                 *reply, attachment_type_filter::all, downloaded_filter::any))) {
            if (attachment->downloaded() != 1) continue;
            if (replying && attachment->external() == 1) continue;
            copy_attachment(*attachment, draft, tx);
        }
        carry_quoted_images(*draft, info.type == composer_type::forward);
    }
    if (info.type == composer_type::custom) create_local_attachments(info.attachments, draft, tx);
    return draft;
}

std::shared_ptr<VKOLocalMessage> VKODraftUtility::migrate_internal_attachments(
    const std::shared_ptr<VKOMessage>& message, transaction& tx) {
    const auto attachments = in_row_order(message->attachments());
    // Migrating without a file would drop it from the draft, and the next
    // upload would drop it from Gmail too.
    for (auto& attachment : attachments)
        if (attachment->downloaded() != 1 || !file_on_disk(*attachment))
            throw VKOError(data_error::missing_attachment);

    auto draft = new_local_draft(tx);
    draft->set_gmailMessageId(message->gmailMessageId());
    draft->set_date(now());
    draft->set_flagged(message->flagged());
    draft->set_starred(message->starred());
    draft->set_unread(message->unread());
    draft->set_trash(message->trash());
    draft->set_spam(message->spam());
    draft->set_sent(message->sent());
    draft->set_size(message->size());
    draft->set_iconFetched(message->iconFetched());
    draft->set_subject(message->subject());
    draft->set_html(message->html());
    draft->set_text(message->text());
    // A draft written as plain text elsewhere has no HTML for the editor to
    // show; without it the editor would open empty and the save would drop
    // the text.
    if (message->html().value_or("").empty() && !message->text().value_or("").empty())
        draft->set_html(VKODraftHtmlUtility::clean_html(message->text(), std::nullopt, true));
    draft->set_snippet(message->snippet());
    draft->set_historyId(message->historyId());
    draft->set_gmailThreadId(message->gmailThreadId());
    draft->set_threadId(message->threadId());
    draft->set_attachmentCount(message->attachmentCount());
    draft->set_attachmentExternalCount(message->attachmentExternalCount());
    draft->set_attachmentDownloadedCount(message->attachmentDownloadedCount());
    draft->set_attachmentInternalCount(message->attachmentInternalCount());
    draft->set_account(message->account());
    draft->set_sender(message->account());
    draft->set_from(message->from());
    for (auto& row : message->to()) draft->add_to(row);
    for (auto& row : message->cc()) draft->add_cc(row);
    for (auto& row : message->bcc()) draft->add_bcc(row);
    for (auto& row : message->replyTo()) draft->add_replyTo(row);
    for (auto& row : message->references()) draft->add_references(row);
    draft->set_referencesText(message->referencesText());
    for (auto& row : message->inReplyTo()) draft->add_inReplyTo(row);
    for (auto& row : message->folders()) draft->add_folders(row);
    // The Message-ID and the thread pass to the draft before the stored
    // message goes, so that they do not go with it.
    draft->set_messageId(message->messageId());
    draft->set_thread(message->thread());

    for (auto& attachment : attachments) copy_attachment(*attachment, draft, tx);
    VKOMessageUtility::delete_message(message, tx);
    VKOMessageUtility::update_flags_from_folders(*draft, tx);
    if (auto joined = draft->thread()) VKOThreadUtility::refresh_thread(*joined, tx);
    return draft;
}

std::vector<std::shared_ptr<VKOLocalAttachment>> VKODraftUtility::create_local_attachments(
    std::vector<VKOComposerAttachment>& attachments, const std::shared_ptr<VKOLocalMessage>& draft,
    transaction& tx) {
    std::vector<std::shared_ptr<VKOLocalAttachment>> rows;
    for (auto& attachment : attachments) {
        auto row = tx.insert<VKOLocalAttachment>();
        row->set_message(draft);
        row->set_date(draft->date());
        populate_local_attachment(
            *row, attachment.is_internal,
            attachment.content_id.empty() ? std::nullopt : std::optional(attachment.content_id),
            attachment.size, attachment.name,
            platform::path_of_file_url(attachment.local_url).value_or(fs::path()));
        attachment.original_attachment_zguid = row->zguid().value_or("");
        rows.push_back(row);
    }
    return rows;
}

std::shared_ptr<VKOLocalMessage> VKODraftUtility::create_sender_draft(
    const std::shared_ptr<VKOAccount>& sender, const std::shared_ptr<VKOLocalMessage>& old_draft,
    VKOComposerProxyMessage& composer_message, transaction& tx) {
    auto draft = new_local_draft(tx);
    draft->set_sendAndArchive(old_draft->sendAndArchive());
    draft->set_composerType(old_draft->composerType());
    draft->set_composerStyle(old_draft->composerStyle());
    draft->set_composerStatus(old_draft->composerStatus());
    auto owner = place_draft(draft, sender);
    keep_conversation(*old_draft, *draft, owner);
    join_thread(owner, draft, tx);
    set_message_id(sender, draft, tx);
    VKOPathUtility::message_folder(*draft, true);
    VKOComposerProxyMessageUtility::update_draft_from_composer(draft, composer_message, tx);
    return draft;
}

std::shared_ptr<VKOLocalMessage> VKODraftUtility::fetch_draft(const VKOLocalMessageInfo& info,
                                                              transaction& tx) {
    using platform::entity::key;
    return tx.fetch_one<VKOLocalMessage>(key("zguid") == info.draft_guid);
}

std::shared_ptr<VKOAccount> VKODraftUtility::choose_sender(
    composer_type type, const std::vector<std::shared_ptr<VKOAccount>>& candidates,
    const std::shared_ptr<VKOFolder>& selected_folder, const std::shared_ptr<VKOMessage>& reply) {
    switch (type) {
        case composer_type::reply:
        case composer_type::reply_all: {
            auto global = text_preference("pref_global_reply");
            if (global && *global != "pref_selected_accont")
                if (auto found = match({*global}, candidates)) return found;
            if (selected_folder && selected_folder->folderType() == raw_value(folder_type::sent)) {
                if (!reply) return selected_account(selected_folder, candidates);
                if (auto account = reply->account()) return account;
            }
            if (!reply) return selected_account(selected_folder, candidates);
            auto account = reply->account();
            if (!account || !account->mail()) return selected_account(selected_folder, candidates);
            std::set<std::string> addressed;
            for (const auto& rows : {reply->to(), reply->cc()})
                for (auto& row : rows)
                    if (auto mail = row->mail()) addressed.insert(lower_ascii(*mail));
            const std::vector<std::string> r(addressed.begin(), addressed.end());
            if (auto found = match(r, {account})) return found;
            if (auto found = match(r, candidates)) return found;
            if (auto found = match({lower_ascii(*account->mail())}, candidates)) return found;
            return selected_account(selected_folder, candidates);
        }
        case composer_type::forward:
            if (reply && reply->account()) return reply->account();
            return selected_account(selected_folder, candidates);
        case composer_type::new_:
        case composer_type::mail_to: {
            auto choice = text_preference("pref_default_sender");
            if (choice && *choice == "pref_last_used") {
                if (auto last = text_preference("pref_last_sender"))
                    if (auto found = match({*last}, candidates)) return found;
            } else if (choice && *choice != "pref_selected_accont" && *choice != "pref_ask") {
                if (auto found = match({*choice}, candidates)) return found;
            }
            return selected_account(selected_folder, candidates);
        }
        default:
            return selected_account(selected_folder, candidates);
    }
}

std::string VKODraftUtility::draft_subject(composer_type type,
                                           const std::shared_ptr<VKOMessage>& reply) {
    const bool replying = type == composer_type::reply || type == composer_type::reply_all;
    if (!replying && type != composer_type::forward) return {};
    if (!reply || !reply->subject()) return {};
    return subject_for(*reply->subject(), replying);
}
