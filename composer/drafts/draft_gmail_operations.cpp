#include "composer/drafts/draft_gmail_operations.h"

#include <algorithm>
#include <utility>

#include "Core/error/not_found.h"
#include "Core/logging/log.h"
#include "Core/operations/chain.h"
#include "Core/preferences/preference_data.h"
#include "content/message_id_utility.h"
#include "content/mime_utility.h"
#include "platform/google/gmail_queries.h"
#include "platform/net/http_types.h"
#include "store/account_folder_utility.h"
#include "store/in_transaction.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/shadow/action_shadow.h"
#include "store/shadow/message_shadow.h"
#include "sync/multi_refresh_operation.h"

using platform::entity::transaction;

namespace {

std::shared_ptr<VKOLocalMessage> local_draft_in(
    transaction& tx, const std::shared_ptr<VKOLocalMessageShadow>& draft) {
    if (!draft || !draft->local_message) throw VKOError(draft_error::missing_draft);
    auto row = in_transaction(tx, draft->local_message);
    if (!row || row->is_deleted()) throw VKOError(draft_error::missing_draft);
    return row;
}

const nlohmann::json* answer_json(const platform::rest_object_ptr& object) {
    return object && object->json().is_object() ? &object->json() : nullptr;
}

// A plain upload of a draft discarded or sent meanwhile: nothing to upload,
// and the Gmail draft the discard or the send removed must not come back.
// Only the user's Discard counts (or the row being gone): a sync's removal
// marks the draft deleted too, yet what the composer saves must still reach
// Gmail.
bool discarded_before_upload(transaction& tx, const std::shared_ptr<VKOActionShadow>& shadow,
                             const std::shared_ptr<VKOLocalMessageShadow>& draft) {
    if (!shadow || shadow->act_type != vko_action_type::update_draft) return false;
    if (!draft || !draft->local_message) return true;
    auto row = in_transaction(tx, draft->local_message);
    return !row || row->is_deleted() ||
           row->composerStatus() == raw_value(composer_status::canceled);
}

// A draft the sync took out of Drafts while Gmail did not hold it in its
// last form: uploaded, it is Gmail's draft again, and kept out it would be
// purged with what the user really deleted.
void back_into_drafts(VKOLocalMessage& row, transaction& tx) {
    if (row.local_deleted_draft() != 1) return;
    row.set_local_deleted_draft(0);
    auto account = row.account();
    auto drafts =
        account ? VKOAccountFolderUtility::folder_of_type(*account, folder_type::draft) : nullptr;
    if (drafts && !VKOMessageUtility::is_in_folder_type(row, folder_type::draft))
        row.add_folders(drafts);
    VKOMessageUtility::update_flags_from_folders(row, tx);
}

// Whether an upload of the draft may have reached Gmail without its answer
// being stored: this row ran before (resumed after a crash or retried), or
// another upload or send of the draft failed or waits for its retry. Rows
// running now, in this batch, have made no try yet.
bool earlier_try_may_have_created(VKOLocalMessage& row, const std::shared_ptr<VKOAction>& action) {
    if (action && action->action_retry() > 0) return true;
    return std::ranges::any_of(row.actions_draft(), [&](const std::shared_ptr<VKOAction>& other) {
        if (action && other->row_id() == action->row_id()) return false;
        const auto type = other->action_type();
        if (type != action_type_raw_value(vko_action_type::update_draft) &&
            type != action_type_raw_value(vko_action_type::send_draft))
            return false;
        const auto state = other->action_run_state();
        return state == raw_value(vko_action_run_state::retryng) ||
               state == raw_value(vko_action_run_state::failed);
    });
}

}  // namespace

std::optional<std::string> draft_message_id_query(const std::string& rfc_message_id) {
    std::string_view id = rfc_message_id;
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    const auto at = id.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == id.size() ||
        id.find('@', at + 1) != std::string_view::npos)
        return std::nullopt;
    for (std::size_t i = 0; i < id.size(); ++i)
        if (i != at && !VKOMessageIdUtility::is_id_character(static_cast<unsigned char>(id[i])))
            return std::nullopt;
    return "rfc822msgid:\"" + std::string(id) + "\"";
}

std::optional<std::string> sent_message_id_query(const std::string& rfc_message_id) {
    auto term = draft_message_id_query(rfc_message_id);
    if (!term) return std::nullopt;
    return *term + " in:sent";
}

namespace {

// The account's drafts carrying the Message-ID; none (logged) when the
// Message-ID is not one a search can carry safely.
std::shared_ptr<platform::gmail_drafts_list_query> drafts_with_message_id(
    const std::string& rfc_message_id) {
    auto q = draft_message_id_query(rfc_message_id);
    if (!q) {
        ::log_warn("no draft look-up for message id " + rfc_message_id);
        return nullptr;
    }
    auto list = std::make_shared<platform::gmail_drafts_list_query>();
    list->q = std::move(q);
    return list;
}

// A message id Gmail gave (hexadecimal), not the placeholder of a draft
// made here.
bool is_gmail_id(const std::string& id) {
    return !id.empty() && id.size() <= 16 &&
           std::ranges::all_of(id, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The draft a find answered with: the one whose message is the draft's own
// message at Gmail; else, for a look-up by Message-ID, the first listed.
nlohmann::json found_draft(const nlohmann::json& drafts, const VKOLocalMessageShadow& draft) {
    if (!drafts.is_array() || drafts.empty()) return {};
    for (const auto& d : drafts) {
        auto message = d.is_object() ? d.find("message") : d.end();
        if (message != d.end() && message->is_object() && message->contains("id") &&
            (*message)["id"] == draft.gmail_message_id && is_gmail_id(draft.gmail_message_id))
            return d;
    }
    if (!draft_message_id_query(draft.rfc_message_id)) return {};
    return drafts.front();
}

// The id of the first draft of a drafts list answer, if any.
std::optional<std::string> first_draft_id(const platform::rest_object_ptr& object) {
    const auto* json = answer_json(object);
    if (!json) return std::nullopt;
    auto list = json->find("drafts");
    if (list == json->end() || !list->is_array() || list->empty() || !list->front().is_object())
        return std::nullopt;
    auto found = list->front().find("id");
    if (found == list->front().end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

std::monostate VKODraftReloadDataOperation::data(transaction& tx) {
    if (discarded_before_upload(tx, action_shadow, draft)) {
        ::log_info("draft update skipped, the draft was discarded");
        interrupt_chain = true;
        return {};
    }
    auto row = local_draft_in(tx, draft);
    draft->gmail_draft_id = row->draft_gmailMessageId().value_or("");
    if (auto id = row->messageId()) draft->rfc_message_id = id->messageId().value_or("");
    auto action = action_shadow ? in_transaction(tx, action_shadow->action) : nullptr;
    if (action) {
        draft->include_attachments = static_cast<std::int16_t>(action->draft_include_attachments());
        draft->delete_local = static_cast<std::int16_t>(action->draft_delete_local());
    }
    look_up_first = draft->gmail_draft_id.empty() && earlier_try_may_have_created(*row, action);
    return {};
}

bool VKODraftCRUDGmailOperation::wants_look_up() const {
    return action_type == vko_action_type::update_draft && reloaded && reloaded->look_up_first &&
           !looked_up_ && draft->gmail_draft_id.empty();
}

platform::rest_query_ptr VKODraftCRUDGmailOperation::build_query() {
    if (!draft) throw VKOError(draft_error::missing_draft);
    const auto& id = draft->gmail_draft_id;
    if (wants_look_up()) {
        looked_up_ = true;
        if (auto list = drafts_with_message_id(draft->rfc_message_id)) {
            looking_up_ = true;
            return list;
        }
    }
    switch (action_type) {
        case vko_action_type::update_draft: {
            auto mime =
                mime_data
                    ? mime_data
                    : previous_result_as<std::shared_ptr<const std::string>>().value_or(nullptr);
            if (!mime) throw VKOError(draft_error::missing_mime);
            // The upload is the largest thing a send holds: the query shares
            // the built bytes and encodes them only into the text it sends.
            nlohmann::json resource = nlohmann::json::object();
            resource["message"] = VKOMimeUtility::gmail_message_for_raw(*draft, {});
            if (id.empty())
                return std::make_shared<platform::gmail_drafts_create_query>(std::move(resource),
                                                                             std::move(mime));
            return std::make_shared<platform::gmail_drafts_update_query>(id, std::move(resource),
                                                                         std::move(mime));
        }
        case vko_action_type::delete_draft:
            if (id.empty()) throw VKOError(gmail_error::skip_execute_query);
            return std::make_shared<platform::gmail_drafts_delete_query>(id);
        case vko_action_type::get_draft:
            return std::make_shared<platform::gmail_drafts_get_query>(id);
        case vko_action_type::find_draft: {
            // The Message-ID came with the mail: only one msg-id token is
            // looked up, so that it cannot add search words of its own.
            if (auto list = drafts_with_message_id(draft->rfc_message_id)) return list;
            // A draft written elsewhere with no Message-ID to search by is
            // known by its message's Gmail id: the after-step picks it out
            // of the drafts listed.
            if (is_gmail_id(draft->gmail_message_id))
                return std::make_shared<platform::gmail_drafts_list_query>();
            throw VKOError(gmail_error::skip_execute_query);
        }
        default:
            throw VKOError(gmail_error::no_query);
    }
}

void VKODraftCRUDGmailOperation::service_ready(
    const std::shared_ptr<VKOGoogleServiceFetcher>& pair) {
    pair_ = pair;
    VKOQueryServiceConnGmailOperation::service_ready(pair);
}

void VKODraftCRUDGmailOperation::build_again() {
    try {
        VKOQueryServiceConnGmailOperation::service_ready(pair_);
    } catch (...) {
        VKOQueryServiceConnGmailOperation::query_completed(nullptr, std::current_exception());
    }
}

void VKODraftCRUDGmailOperation::query_completed(platform::rest_object_ptr object,
                                                 std::exception_ptr error) {
    if (std::exchange(looking_up_, false)) {
        if (error || !pair_ || is_cancelled()) {
            VKOQueryServiceConnGmailOperation::query_completed(nullptr, error);
            return;
        }
        if (auto found = first_draft_id(object)) {
            draft->gmail_draft_id = std::move(*found);
            ::log_info("draft found at gmail by its message id " + draft->gmail_draft_id);
        }
        build_again();
        return;
    }
    const bool gone = error && action_type == vko_action_type::update_draft && draft &&
                      !draft->gmail_draft_id.empty() && !recreated_ && is_not_found(error);
    if (!gone || !pair_ || is_cancelled()) {
        VKOQueryServiceConnGmailOperation::query_completed(std::move(object), error);
        return;
    }
    // Nobody else writes the id while this chain runs.
    ::log_warn("draft update 404, creating it anew " + draft->gmail_draft_id);
    draft->gmail_draft_id.clear();
    recreated_ = true;
    build_again();
}

VKOSendDraftGmailOperation::VKOSendDraftGmailOperation() {
    retryEnabled = false;
}

platform::rest_query_ptr VKOSendDraftGmailOperation::build_query() {
    if (!draft) throw VKOError(draft_error::missing_draft);
    if (send_progress && send_progress->found_in_sent)
        throw VKOError(gmail_error::skip_execute_query);
    if (draft->gmail_draft_id.empty()) throw VKOError(draft_error::missing_gmail_draft);
    return std::make_shared<platform::gmail_drafts_send_query>(
        platform::gmail_draft_resource(draft->gmail_draft_id, std::nullopt, std::nullopt));
}

platform::rest_query_ptr VKOFindSentDraftGmailOperation::build_query() {
    if (!draft) throw VKOError(draft_error::missing_draft);
    auto q = sent_message_id_query(draft->rfc_message_id);
    if (!q) {
        ::log_warn("no sent look-up for message id " + draft->rfc_message_id);
        throw VKOError(gmail_error::skip_execute_query);
    }
    auto list = std::make_shared<platform::gmail_messages_list_query>();
    list->q = std::move(q);
    gmail_max_results = 1;
    return list;
}

void VKOFindSentDraftGmailOperation::query_completed(platform::rest_object_ptr object,
                                                     std::exception_ptr error) {
    if (!error && send_progress)
        if (const auto* json = answer_json(object)) {
            auto messages = json->find("messages");
            if (messages != json->end() && messages->is_array() && !messages->empty()) {
                ::log_info("send found in sent " + draft->rfc_message_id);
                send_progress->found_in_sent = true;
            }
        }
    VKOQueryServiceConnGmailOperation::query_completed(std::move(object), error);
}

VKOAfterDraftCRUDDataOperation::VKOAfterDraftCRUDDataOperation(bool end_of_chain)
    : my_end_of_chain(end_of_chain) {
    ensure_execution = end_of_chain;
}

void VKOAfterDraftCRUDDataOperation::complete_action_shadow(
    const std::shared_ptr<VKOActionShadow>& shadow, transaction& tx) {
    if (discarded_before_upload(tx, shadow, draft)) return;
    auto row = local_draft_in(tx, draft);
    nlohmann::json gmail_draft;
    if (const auto* json =
            answer_json(previous_result_as<platform::rest_object_ptr>().value_or(nullptr))) {
        if (action_type != vko_action_type::find_draft) {
            gmail_draft = *json;
        } else if (auto list = json->find("drafts"); list != json->end()) {
            gmail_draft = found_draft(*list, *draft);
        }
    }
    if (gmail_draft.is_object() && gmail_draft.contains("id")) {
        const nlohmann::json* message = nullptr;
        if (auto m = gmail_draft.find("message"); m != gmail_draft.end() && m->is_object())
            message = &*m;
        auto text = [](const nlohmann::json* j, const char* k) -> std::optional<std::string> {
            if (!j) return std::nullopt;
            auto it = j->find(k);
            return it != j->end() && it->is_string() ? std::optional(it->get<std::string>())
                                                     : std::nullopt;
        };
        row->set_gmailMessageId(text(message, "id"));
        row->set_gmailThreadId(text(message, "threadId"));
        row->set_draft_gmailMessageId(text(&gmail_draft, "id"));
        draft->gmail_draft_id = row->draft_gmailMessageId().value_or("");
        // An upload that left the draft's files out is not the whole draft:
        // kept as not online, the next start uploads it again with them.
        const bool whole = draft->include_attachments >= 1 || row->attachments().empty();
        if (!draft->gmail_draft_id.empty() && whole) row->set_draft_is_online(1);
        if (message) VKOMessageUtility::fill_message(*row, *message, tx);
        if (action_type == vko_action_type::update_draft && !draft->gmail_draft_id.empty())
            back_into_drafts(*row, tx);
    }
    // Within a send the local copy is given up only once the message has
    // gone out: marked deleted after the upload, the Drafts refresh that
    // follows could purge it under the send, and a send that failed would
    // lose the draft from Drafts.
    if (draft->delete_local < 1 || !my_end_of_chain) return;
    std::shared_ptr<VKOFolder> drafts;
    if (auto account = row->account())
        drafts = VKOAccountFolderUtility::folder_of_type(*account, folder_type::draft);
    if (drafts)
        VKOMessageUtility::remove_folder(*row, drafts, tx);
    else
        VKOMessageUtility::delete_message(row, tx);
}

std::shared_ptr<VKOActionResult> VKOAfterDraftCRUDDataOperation::produce_action_result(
    const std::shared_ptr<VKOActionShadow>& shadow, bool canceled, const error_list& errors,
    transaction& tx) {
    if (!my_end_of_chain) {
        auto result = std::make_shared<VKOActionResult>(shadow);
        result->success = !canceled && !errors;
        result->errors = errors;
        return result;
    }
    if (errors && draft && draft->local_message)
        if (auto row = in_transaction(tx, draft->local_message); row && !row->is_deleted()) {
            VKOMessageUtility::touch_draft_sort_row(*row);
            if (draft->delete_local >= 1) row->set_local_editing_draft(0);
        }
    return VKOActionGenericCompleteDataOperation::produce_action_result(shadow, canceled, errors,
                                                                        tx);
}

void VKOActionDraftCRUDOperation::run_action_shadow(
    const std::shared_ptr<VKOActionShadow>& shadow) {
    auto draft = shadow->draft_shadow;
    const auto type = act_force_type.value_or(shadow->act_type);
    if (!draft && type == vko_action_type::update_draft) {
        // The draft went with its send (or its discard) while this update
        // waited: the last step records that nothing was left to upload.
        ::log_info("draft update skipped, the draft is gone");
        auto after = std::make_shared<VKOAfterDraftCRUDDataOperation>(end_of_chain);
        after->action_shadow = shadow;
        after->action_type = type;
        run_children({after}, chain_mode::op_class, typeid(VKOAfterDraftCRUDDataOperation));
        return;
    }
    if (!draft) throw VKOError(draft_error::missing_draft);
    if (send_progress && send_progress->found_in_sent) {
        finish({}, nullptr);
        return;
    }

    auto reload = std::make_shared<VKODraftReloadDataOperation>();
    reload->action_shadow = shadow;
    reload->draft = draft;
    VKOOperationList steps{reload};
    if (type == vko_action_type::update_draft) {
        auto mime = std::make_shared<VKOCreateMimeDataOperation>();
        mime->draft = draft;
        mime->include_attachments = draft->include_attachments;
        // The options are read by the reload step just before.
        mime->set_input_block([draft](const std::shared_ptr<VKOBaseOperation>& op) {
            if (auto m = std::dynamic_pointer_cast<VKOCreateMimeDataOperation>(op))
                m->include_attachments = draft->include_attachments;
        });
        steps.push_back(mime);
    }
    auto request = std::make_shared<VKODraftCRUDGmailOperation>();
    request->account_shadow = draft->account;
    request->action_type = type;
    request->draft = draft;
    request->reloaded = reload;
    // Asked afresh at each report: the strip may change or clear its block
    // while the upload runs.
    request->upload_progress_block = [shadow](const std::shared_ptr<platform::rest_ticket>& ticket,
                                              std::uint64_t sent, std::uint64_t total) {
        shadow->report_upload_progress(ticket, sent, total);
    };
    steps.push_back(request);

    auto after = std::make_shared<VKOAfterDraftCRUDDataOperation>(end_of_chain);
    after->action_shadow = shadow;
    after->draft = draft;
    after->action_type = type;
    steps.push_back(after);
    steps.push_back(draft_folder_refresh(draft, folder_type::draft));
    run_children(steps, chain_mode::op_class, typeid(VKOAfterDraftCRUDDataOperation));
}

void VKOAfterSendDataOperation::complete_action_shadow(const std::shared_ptr<VKOActionShadow>&,
                                                       transaction& tx) {
    if (!draft) throw VKOError(draft_error::missing_draft);
    const auto sender = draft->sender_shadow ? draft->sender_shadow->mail : std::string();
    tx.after_commit(
        [sender] { VKOPreferenceData::shared().set("pref_last_sender", std::any(sender)); });
    // Only reached once Gmail has the message in Sent: a local draft gone
    // meanwhile leaves nothing to clear, and the send is done all the same.
    auto row = draft->local_message ? in_transaction(tx, draft->local_message) : nullptr;
    if (!row || row->is_deleted()) {
        ::log_warn("sent draft already gone " + draft->rfc_message_id);
        return;
    }
    VKOMessageUtility::delete_message(row, tx);
}

std::shared_ptr<VKOBaseOperation> draft_folder_refresh(
    const std::shared_ptr<VKOLocalMessageShadow>& draft, folder_type type) {
    auto refresh = std::make_shared<VKOMultiRefreshFolderOperation>();
    auto account = draft && draft->account ? draft->account->account : nullptr;
    refresh->multiple_refresh_info = std::make_shared<VKOMultipleRefreshInfo>(
        nullptr, type, account, std::nullopt, false, false);
    make_tolerant(*refresh);
    return refresh;
}
