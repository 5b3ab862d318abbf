/*
 * Turns the fields of each query into the pieces of an HTTP request: a relative path, query
 * parameters, a JSON body and, for resource reads, size limits. These functions read the public
 * fields when they are called, so a field set after construction still counts. Gmail paths pass
 * through users_path, which puts the user first, while calendar paths start with the calendar. An
 * optional field that is absent is left out of the request. Drafts with separate message bytes
 * take a route of their own, which encodes the bytes directly into the finished JSON text.
 */
#include "platform/google/gmail_queries.h"

#include "platform/google/oauth_pkce.h"

namespace platform {

namespace {

// Ends in a slash, so callers append the encoded id directly: a thread "1" to be modified becomes
// "threads/1/modify".
std::string item_path(gmail_item item) {
    return item == gmail_item::thread ? "threads/" : "messages/";
}

// Yields the dotted API method name, as in "gmail.users.threads.modify" for a thread and "modify".
std::string item_method(gmail_item item, std::string_view verb) {
    return std::string(item == gmail_item::thread ? "gmail.users.threads."
                                                  : "gmail.users.messages.") +
           std::string(verb);
}

// Only the user id is encoded here. The rest is taken as it stands, since its slashes separate
// segments, so callers must encode the ids they put into it.
std::string users_path(const std::string& user_id, std::string_view rest) {
    return "users/" + encode_path_segment(user_id) + "/" + std::string(rest);
}

const char* boolean(bool value) {
    return value ? "true" : "false";
}

}  // namespace

std::string gmail_query::user_path(std::string_view rest) const {
    return users_path(user_id, rest);
}

// The list queries have a different base class from the other Gmail queries, so both bases carry
// this method and share users_path.
std::string gmail_list_query::user_path(std::string_view rest) const {
    return users_path(user_id, rest);
}

nlohmann::json gmail_modify_body::to_json() const {
    // Starting from an object makes a change without lists "{}"; a default-constructed json value
    // would be written as "null".
    auto out = nlohmann::json::object();
    if (add_label_ids) out["addLabelIds"] = *add_label_ids;
    if (remove_label_ids) out["removeLabelIds"] = *remove_label_ids;
    return out;
}

std::string gmail_get_profile_query::path() const {
    return user_path("profile");
}

std::string gmail_labels_list_query::path() const {
    return user_path("labels");
}
std::string gmail_labels_get_query::path() const {
    return user_path("labels/" + encode_path_segment(id));
}
std::string gmail_labels_create_query::path() const {
    return user_path("labels");
}
std::string gmail_labels_update_query::path() const {
    return user_path("labels/" + encode_path_segment(id));
}
std::string gmail_labels_delete_query::path() const {
    return user_path("labels/" + encode_path_segment(id));
}

rest_parameters gmail_filtered_list_query::parameters() const {
    rest_parameters out;
    if (include_spam_trash) out.emplace_back("includeSpamTrash", boolean(*include_spam_trash));
    // The parameter is repeated once per label, so two labels give two labelIds entries; an empty
    // vector gives none.
    for (const auto& label : label_ids) out.emplace_back("labelIds", label);
    if (q) out.emplace_back("q", *q);
    add_paging(out);
    return out;
}

std::string gmail_threads_list_query::path() const {
    return user_path("threads");
}
std::string gmail_messages_list_query::path() const {
    return user_path("messages");
}

std::string gmail_history_list_query::path() const {
    return user_path("history");
}
rest_parameters gmail_history_list_query::parameters() const {
    rest_parameters out;
    for (const auto& type : history_types) out.emplace_back("historyTypes", type);
    if (label_id) out.emplace_back("labelId", *label_id);
    // Tested for presence, not for zero: an id of 0 that is set is sent as "0".
    if (start_history_id) out.emplace_back("startHistoryId", std::to_string(*start_history_id));
    add_paging(out);
    return out;
}

http_limits gmail_get_query::limits() const {
    // An absent format compares unequal to "raw" and so gets the ordinary API limits.
    return format == "raw" ? http_limits::attachment() : http_limits::api();
}

rest_parameters gmail_get_query::parameters() const {
    rest_parameters out;
    if (format) out.emplace_back("format", *format);
    // Sent whatever the format is; the vector is empty unless the caller fills it.
    for (const auto& header : metadata_headers) out.emplace_back("metadataHeaders", header);
    return out;
}

std::string gmail_threads_get_query::path() const {
    return user_path("threads/" + encode_path_segment(id));
}
std::string gmail_messages_get_query::path() const {
    return user_path("messages/" + encode_path_segment(id));
}

// In the initializer list the names mean the parameters, not the members. The base is built first,
// so item_method needs the parameter: the member has no value yet at that point.
gmail_modify_query::gmail_modify_query(gmail_item item, std::string id, gmail_modify_body change)
    : gmail_query(item_method(item, "modify"), "POST"),
      item(item),
      id(std::move(id)),
      change(std::move(change)) {}
std::string gmail_modify_query::path() const {
    return user_path(item_path(item) + encode_path_segment(id) + "/modify");
}

gmail_trash_query::gmail_trash_query(gmail_item item, std::string id)
    : gmail_query(item_method(item, "trash"), "POST"), item(item), id(std::move(id)) {}
std::string gmail_trash_query::path() const {
    return user_path(item_path(item) + encode_path_segment(id) + "/trash");
}

gmail_delete_query::gmail_delete_query(gmail_item item, std::string id)
    : gmail_query(item_method(item, "delete"), "DELETE"), item(item), id(std::move(id)) {}
std::string gmail_delete_query::path() const {
    return user_path(item_path(item) + encode_path_segment(id));
}

std::string gmail_messages_batch_modify_query::path() const {
    return user_path("messages/batchModify");
}
std::optional<nlohmann::json> gmail_messages_batch_modify_query::body() const {
    // The label lists and the ids are siblings in one object: adding label "A" to messages "1" and
    // "2" gives {"addLabelIds":["A"],"ids":["1","2"]}.
    auto out = change.to_json();
    out["ids"] = ids;
    return out;
}

std::string gmail_messages_batch_delete_query::path() const {
    return user_path("messages/batchDelete");
}
std::optional<nlohmann::json> gmail_messages_batch_delete_query::body() const {
    // The nested braces make a key and value pair, so this is the object {"ids":[...]} and not an
    // array.
    return nlohmann::json{{"ids", ids}};
}

std::string gmail_attachments_get_query::path() const {
    return user_path("messages/" + encode_path_segment(message_id) + "/attachments/" +
                     encode_path_segment(attachment_id));
}

nlohmann::json gmail_draft_resource(std::optional<std::string> draft_id,
                                    std::optional<std::string> mime_bytes,
                                    std::optional<std::string> thread_id) {
    auto draft = nlohmann::json::object();
    if (draft_id) draft["id"] = *draft_id;
    // The message member appears only when it has content: a draft id alone gives {"id":"1"}, with
    // no empty message beside it.
    if (mime_bytes || thread_id) {
        auto message = nlohmann::json::object();
        if (mime_bytes) message["raw"] = base64url_encode(*mime_bytes);
        if (thread_id) message["threadId"] = *thread_id;
        draft["message"] = std::move(message);
    }
    return draft;
}

namespace {

// A draft's text, written without a copy of its JSON: the encoded message is
// nearly all of it.
std::shared_ptr<const std::string> draft_text(const nlohmann::json& draft) {
    // Stays 0 when the draft has no message, or the message has no raw string, so that json_text
    // is then given 1024 alone as its size. The type checks come first because find and get_ref
    // need a value of the right kind.
    std::size_t raw = 0;
    if (auto message = draft.find("message"); message != draft.end() && message->is_object())
        if (auto found = message->find("raw"); found != message->end() && found->is_string())
            raw = found->get_ref<const std::string&>().size();
    return json_text(draft, raw + 1024);
}

// Takes the draft by value, so the query's own resource stays unchanged. Null bytes return it as
// it came; otherwise a raw already present is replaced, and a missing message object is created by
// the indexing.
nlohmann::json with_raw(nlohmann::json draft, const std::shared_ptr<const std::string>& raw) {
    if (raw) draft["message"]["raw"] = base64url_encode(*raw);
    return draft;
}

// The draft's text with the bytes encoded straight into their slot: neither
// the encoded message nor the escaping pass of the JSON writer over it
// exists apart from the text.
std::shared_ptr<const std::string> draft_text(const nlohmann::json& draft,
                                              const std::shared_ptr<const std::string>& raw) {
    if (!raw) return draft_text(draft);
    auto outline = draft;
    // Blanking raw in the copy also drops any encoded message the draft carried, so the bytes from
    // the pointer win, as they do in with_raw.
    outline["message"]["raw"] = "";
    const auto shape = outline.dump();
    // The resource's other members are an id and a thread id, strings that
    // cannot hold an unescaped quote: the first empty raw is the message's.
    static constexpr std::string_view slot = R"("raw":"")";
    const auto at = shape.find(slot);
    if (at == std::string::npos) return draft_text(with_raw(draft, raw));
    // Points between the two quotes of the empty value. For {"message":{"raw":""}} the slot starts
    // at 12 and is 8 long, so split is 19: the first 19 characters end with the opening quote, and
    // the closing quote begins the remainder.
    const auto split = at + slot.size() - 1;
    auto text = std::make_shared<std::string>();
    // Base64 turns every 3 bytes, or a begun group, into at most 4 characters: 4 bytes count as (4
    // + 2) / 3 * 4 = 8. Reserving this avoids regrowing a large text while it is filled.
    text->reserve(shape.size() + (raw->size() + 2) / 3 * 4);
    text->append(shape, 0, split);
    base64url_encode_append(*raw, *text);
    text->append(shape, split);
    return text;
}

}  // namespace

// The value form of the body. body_text describes the same resource as text, so a change to one
// must be made in the other.
std::optional<nlohmann::json> gmail_drafts_create_query::body() const {
    return with_raw(draft, raw_message);
}
std::optional<nlohmann::json> gmail_drafts_update_query::body() const {
    return with_raw(draft, raw_message);
}
std::shared_ptr<const std::string> gmail_drafts_create_query::body_text() const {
    return draft_text(draft, raw_message);
}
std::shared_ptr<const std::string> gmail_drafts_update_query::body_text() const {
    return draft_text(draft, raw_message);
}

std::string gmail_drafts_create_query::path() const {
    return user_path("drafts");
}
std::string gmail_drafts_update_query::path() const {
    return user_path("drafts/" + encode_path_segment(id));
}
std::string gmail_drafts_delete_query::path() const {
    return user_path("drafts/" + encode_path_segment(id));
}
std::string gmail_drafts_get_query::path() const {
    return user_path("drafts/" + encode_path_segment(id));
}
rest_parameters gmail_drafts_get_query::parameters() const {
    if (format) return {{"format", *format}};
    return {};
}
std::string gmail_drafts_list_query::path() const {
    return user_path("drafts");
}
rest_parameters gmail_drafts_list_query::parameters() const {
    if (q) return {{"q", *q}};
    return {};
}
// The path names no draft; which one is sent follows from the body alone.
std::string gmail_drafts_send_query::path() const {
    return user_path("drafts/send");
}

std::string gmail_send_as_list_query::path() const {
    return user_path("settings/sendAs");
}

std::string gmail_watch_query::path() const {
    return user_path("watch");
}
std::optional<nlohmann::json> gmail_watch_query::body() const {
    nlohmann::json out{{"topicName", topic_name}};
    // An empty list is left out here, unlike in gmail_modify_body, where a present empty list is
    // sent.
    if (!label_ids.empty()) out["labelIds"] = label_ids;
    if (label_filter_action) out["labelFilterAction"] = *label_filter_action;
    return out;
}
std::string gmail_stop_query::path() const {
    return user_path("stop");
}

// No user segment: the calendar id takes its place, and it is encoded because such ids often look
// like mail addresses.
std::string calendar_events_list_query::path() const {
    return "calendars/" + encode_path_segment(calendar_id) + "/events";
}
rest_parameters calendar_events_list_query::parameters() const {
    rest_parameters out;
    if (i_cal_uid) out.emplace_back("iCalUID", *i_cal_uid);
    if (max_results) out.emplace_back("maxResults", std::to_string(*max_results));
    return out;
}

std::string calendar_events_patch_query::path() const {
    return "calendars/" + encode_path_segment(calendar_id) + "/events/" +
           encode_path_segment(event_id);
}
rest_parameters calendar_events_patch_query::parameters() const {
    // Absent means the parameter is not sent, which differs from sending "false".
    if (send_notifications) return {{"sendNotifications", boolean(*send_notifications)}};
    return {};
}

}  // namespace platform
