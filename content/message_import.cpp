// Import of Gmail's full-format message resource into the store.
#include <algorithm>
#include <chrono>

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/utilities/string_utilities.h"
#include "content/address_utility.h"
#include "content/gmail_json.h"
#include "content/import_hooks.h"
#include "content/mail_text.h"
#include "google/search_info.h"
#include "platform/entity/stack.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/sort_thread_utility.h"
#include "store/thread_utility.h"

namespace {

using platform::entity::key;
using platform::entity::transaction;

std::string describe(const std::exception& e) {
    if (auto* error = dynamic_cast<const VKOError*>(&e)) return error->localized_description();
    return e.what();
}

std::optional<std::string> snippet_of(const nlohmann::json& m) {
    auto snippet = gmail_json::text(m, "snippet");
    if (!snippet) return std::nullopt;
    return mail_text::unescape_html(mail_text::to_utf8(*snippet));
}

std::int64_t seconds_since_1970(const std::optional<platform::entity::date>& d) {
    if (!d) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(d->time_since_epoch()).count();
}

// The label's flags on the message and its folder among the account's.
std::shared_ptr<VKOFolder> folder_among(const std::string& label, VKOMessage& m,
                                        const VKOFolderList& folders) {
    auto lower = mail_text::ascii_lower(label);
    if (lower == "chat") return nullptr;
    if (lower == "unread") {
        m.set_unread(1);
    } else if (lower == "starred") {
        m.set_starred(1);
        m.set_flagged(1);
    } else if (lower == "spam") {
        m.set_spam(1);
    } else if (lower == "trash") {
        m.set_trash(1);
    } else if (lower == "sent") {
        m.set_sent(1);
    }
    for (auto& f : folders)
        if (f->gmailLabelId() == label) return f;
    log_error("missing folder " + mail_text::to_utf8(label));
    return nullptr;
}

std::vector<std::string> label_ids(const nlohmann::json& m, bool& present) {
    std::vector<std::string> out;
    const auto* labels = gmail_json::member(m, "labelIds");
    present = labels && labels->is_array();
    if (!present) return out;
    for (const auto& l : *labels)
        if (l.is_string()) out.push_back(l.get<std::string>());
    return out;
}

// The ordinary sync stored mail into the thread: it is no longer only what
// a search brought in, and the search's clean must leave it.
void keep_past_searches(VKOThread& thread) {
    if (thread.search_online() != 0) thread.set_search_online(0);
}

bool is_local_draft(const VKOMessage& m) {
    return dynamic_cast<const VKOLocalMessage*>(&m) && m.local_draft() == 1;
}

// The stored part of a new row: everything but the new-mail check. The
// row's zguid goes to `zguid` as soon as the row exists, so that a caller
// whose import fails later still knows which files to remove.
std::shared_ptr<VKOMessage> store_new_message(const nlohmann::json& gm,
                                              const std::shared_ptr<VKOAccount>& account,
                                              const VKOSearchInfo* search, transaction& tx,
                                              bool& parsed_payload,
                                              std::optional<std::string>& zguid) {
    auto id = gmail_json::text(gm, "id");
    auto thread_id = gmail_json::text(gm, "threadId");
    auto row = tx.insert<VKOMessage>();
    zguid = row->zguid();
    row->set_gmailMessageId(id);
    row->set_gmailThreadId(thread_id);
    row->set_snippet(snippet_of(gm));
    row->set_messageType(1);
    auto size = gmail_json::unsigned_number(gm, "sizeEstimate").value_or(0);
    row->set_size(static_cast<std::int64_t>(
        std::min<std::uint64_t>(size, std::numeric_limits<std::int64_t>::max())));
    row->set_account(account);
    row->set_historyId(gmail_json::unsigned_number(gm, "historyId").value_or(0));
    row->set_threadId(parse_hex_int(thread_id.value_or("")));
    row->set_gmailId(parse_hex_int(id.value_or("")));

    VKOMessageUtility::parse_headers(*row, gm, tx);
    VKOMessageUtility::apply_label_ids(*row, gm);
    std::int64_t search_index = search ? search->search_index : 0;
    if (auto owner = row->account()) {
        auto [thread, created] = VKOThreadUtility::attach_message_to_thread(owner, row, tx);
        if (search_index > 0) {
            thread->set_search_index(search_index);
            if (created) thread->set_search_online(1);
        } else {
            keep_past_searches(*thread);
        }
    }
    if (row->starred() >= 1) VKOImportHooks::rank_contacts(*row, contact_rank::rank_star, tx);
    if (row->sent() >= 1) VKOImportHooks::rank_contacts(*row, contact_rank::rank_sent, tx);
    parsed_payload = VKOMessageUtility::parse_body_parts(row, gm, tx);
    if (parsed_payload && search && search->suggestion)
        VKOMessageUtility::create_search_suggestion(row, search, tx);
    return row;
}

// True when a message of the thread other than `self` is filed under another
// Gmail thread than `gmail_thread_id`.
bool thread_has_other_gmail_thread(const VKOThread& thread, const VKOMessage& self,
                                   const std::string& gmail_thread_id) {
    for (auto& other : thread.messages()) {
        if (other.get() == &self) continue;
        auto id = other->gmailThreadId();
        if (id && !id->empty() && *id != gmail_thread_id) return true;
    }
    return false;
}

}  // namespace

std::shared_ptr<VKOMessage> VKOMessageUtility::find_message(
    const std::shared_ptr<VKOAccount>& account, const std::string& gmail_message_id,
    transaction& tx) {
    return tx.fetch_one<VKOMessage>(key("account") == account &&
                                    key("gmailMessageId") == gmail_message_id);
}

std::shared_ptr<VKOMessage> VKOMessageUtility::create_or_update_message(
    const nlohmann::json& gm, const std::shared_ptr<VKOAccount>& account,
    const VKOSearchInfo* search, transaction& tx) {
    std::optional<std::string> folder_account, folder_message;
    try {
        // Whatever this message writes goes back when it fails part-way, so
        // no half-built row is left for later imports to skip.
        platform::entity::savepoint point(tx);
        std::int64_t search_index = search ? search->search_index : 0;
        if (auto id = gmail_json::text(gm, "id")) {
            if (auto row = find_message(account, *id, tx)) {
                if (search && search->suggestion) create_search_suggestion(row, search, tx);
                bool replaced = apply_label_ids(*row, gm);
                if (auto thread = row->thread()) {
                    if (replaced) VKOThreadUtility::refresh_thread(*thread, tx);
                    if (search_index > 0) {
                        thread->set_search_index(search_index);
                        VKOSortThreadUtility::touch_sort_rows(*thread);
                    } else {
                        keep_past_searches(*thread);
                    }
                }
                if (!is_local_draft(*row)) {
                    point.release();
                    return row;
                }
                fill_message(*row, gm, tx);
                if (!purge_local_deleted_draft(row, tx)) {
                    point.release();
                    return row;
                }
            }
        }
        if (!gmail_json::payload(gm)) {
            point.release();
            return nullptr;
        }
        bool parsed = false;
        folder_account = account ? account->zguid() : std::nullopt;
        auto row = store_new_message(gm, account, search, tx, parsed, folder_message);
        point.release();
        // Kept: its files are no longer the clean-up's to remove.
        folder_message.reset();
        if (parsed) notify_if_new(*row);
        return row;
    } catch (const std::exception& e) {
        log_error("cannot create message " + describe(e));
    } catch (...) {
        log_error("cannot create message unknown error");
    }
    // Files written for the rolled-back row have no row to own them.
    if (folder_account && folder_message)
        VKOPathUtility::clean_message_folder(folder_account, folder_message, false);
    return nullptr;
}

bool VKOMessageUtility::apply_label_ids(VKOMessage& m, const nlohmann::json& gm) {
    bool present = false;
    auto labels = label_ids(gm, present);
    auto account = m.account();
    if (!present || !account) return false;
    auto current = m.folders();
    std::vector<std::string> stored;
    for (auto& f : current) stored.push_back(f->gmailLabelId().value_or(""));
    std::sort(stored.begin(), stored.end());
    stored.erase(std::unique(stored.begin(), stored.end()), stored.end());
    auto wanted = labels;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    if (stored == wanted) return false;

    m.set_unread(0);
    m.set_starred(0);
    m.set_flagged(0);
    m.set_spam(0);
    m.set_trash(0);
    m.set_sent(0);
    auto folders = account->folders();
    if (folders.empty()) log_warn("missing folders");
    VKOFolderList kept;
    for (auto& label : labels) {
        auto f = folder_among(label, m, folders);
        if (f && std::find(kept.begin(), kept.end(), f) == kept.end()) kept.push_back(f);
    }
    for (auto& f : current)
        if (std::find(kept.begin(), kept.end(), f) == kept.end()) m.remove_folders(f);
    for (auto& f : kept)
        if (std::find(current.begin(), current.end(), f) == current.end()) m.add_folders(f);
    return true;
}

std::shared_ptr<VKOFolder> VKOMessageUtility::folder_for_label(
    const std::string& label_id, VKOMessage& m, const std::shared_ptr<VKOAccount>& account) {
    if (mail_text::ascii_lower(label_id) == "chat") return nullptr;
    auto folders = account ? account->folders() : VKOFolderList{};
    if (folders.empty()) log_warn("missing folders");
    return folder_among(label_id, m, folders);
}

void VKOMessageUtility::create_search_suggestion(const std::shared_ptr<VKOMessage>& m,
                                                 const VKOSearchInfo* search, transaction& tx) {
    auto thread = m->thread();
    if (thread && tx.fetch_one<VKOSearchSuggestion>(key("message.thread") == thread)) return;
    auto subject = m->subject();
    if (subject && subject->empty()) return;
    auto row = tx.insert<VKOSearchSuggestion>();
    row->set_title(subject);
    row->set_search_index(search ? search->search_index : 0);
    row->set_date(thread ? thread->date() : std::nullopt);
    row->set_message(m);
    row->set_suggestion_type(0);
}

void VKOMessageUtility::fill_message(VKOMessage& m, const nlohmann::json& gm, transaction& tx) {
    m.set_messageType(1);
    if (auto id = gmail_json::text(gm, "id")) m.set_gmailMessageId(id);
    if (auto thread_id = gmail_json::text(gm, "threadId")) {
        m.set_gmailThreadId(thread_id);
        m.set_threadId(parse_hex_int(*thread_id));
        // A reply Gmail filed in a thread of its own must not carry the
        // conversation it was written in along: that thread's other messages
        // still belong to their Gmail thread.
        auto thread = m.thread();
        if (thread && !thread_has_other_gmail_thread(*thread, m, *thread_id)) {
            thread->set_gmailThreadId(m.gmailThreadId());
            thread->set_threadId(m.threadId());
        }
    }
    if (auto snippet = snippet_of(gm)) m.set_snippet(snippet);
    if (auto size = gmail_json::unsigned_number(gm, "sizeEstimate"))
        m.set_size(static_cast<std::int64_t>(
            std::min<std::uint64_t>(*size, std::numeric_limits<std::int64_t>::max())));
    if (auto history = gmail_json::unsigned_number(gm, "historyId")) m.set_historyId(history);
    touch_draft_sort_row(m);
    parse_headers(m, gm, tx);
}

void VKOMessageUtility::touch_draft_sort_row(VKOMessage& m) {
    for (auto& row : m.sort_message_threads()) {
        auto folder = row->folder();
        if (folder && folder->folderType() == raw_value(folder_type::draft)) {
            row->set_trigger_date(std::chrono::system_clock::now());
            return;
        }
    }
}

void VKOMessageUtility::notify_if_new(const VKOMessage& m) {
    if (!is_in_folder_type(m, folder_type::inbox) || !is_in_folder_type(m, folder_type::unread))
        return;
    auto account = m.account();
    if (!account) return;
    auto inbox = folder_of_type(m, folder_type::inbox);
    // An inbox never listed is the account's first sync: its mail is not new
    // to the user. One listed before with no newest date is empty, and any
    // mail into it is new.
    if (!inbox || (!inbox->max_message_date() && !inbox->lastUpdate())) return;
    if (seconds_since_1970(m.internal_date()) <= seconds_since_1970(inbox->max_message_date()))
        return;
    VKONewMessageInfo info;
    info.zguid = m.zguid().value_or("");
    auto from = m.from();
    info.sender = VKOAddressUtility::display_name(from.get(), false);
    info.subject = m.subject().value_or("");
    info.snippet = m.snippet().value_or("");
    info.account_mail = account->mail().value_or("");
    info.push_state = account->pushState();
    VKOImportHooks::notify_new_message(info);
}
