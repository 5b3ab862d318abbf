// Typed queries of the Gmail API (version 1) and the Calendar API (version 3)
// for the methods Kova calls. Every Gmail query names its user ("me" unless
// told otherwise).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/google/rest_query.h"

namespace platform {

using label_id_list = std::optional<std::vector<std::string>>;

// Base of the Gmail queries: the path starts with the user.
class gmail_query : public rest_query {
  public:
    // The derived queries in this header pass no user, so they start out with "me"; to address
    // another mailbox, set user_id before the path is asked for.
    gmail_query(std::string method_name, std::string http_method, std::string user_id = "me")
        : rest_query(rest_api::gmail, std::move(method_name), std::move(http_method)),
          user_id(std::move(user_id)) {}

    std::string user_id;

  protected:
    // Puts "users/" and the encoded user_id before the rest: "labels" becomes "users/me/labels".
    // The rest must already have its ids encoded.
    std::string user_path(std::string_view rest) const;
};

// Counterpart of gmail_query for answers that come in pages. It derives from rest_list_query,
// whose add_paging the parameters() of the derived classes must call, or the paging values would
// be missing from the request.
class gmail_list_query : public rest_list_query {
  public:
    gmail_list_query(std::string method_name, std::string user_id = "me")
        : rest_list_query(rest_api::gmail, std::move(method_name), "GET"),
          user_id(std::move(user_id)) {}

    std::string user_id;

  protected:
    std::string user_path(std::string_view rest) const;
};

// The add and remove lists of a label change; an absent list is left out of
// the body, a present empty one is sent empty.
struct gmail_modify_body {
    // Absent and empty are distinct states here, so code that builds a change should leave a list
    // unset when it has nothing to say about it.
    label_id_list add_label_ids;
    label_id_list remove_label_ids;

    nlohmann::json to_json() const;
};

// users.getProfile
class gmail_get_profile_query : public gmail_query {
  public:
    gmail_get_profile_query() : gmail_query("gmail.users.getProfile", "GET") {}
    std::string path() const override;
};

// users.labels.*
class gmail_labels_list_query : public gmail_query {
  public:
    gmail_labels_list_query() : gmail_query("gmail.users.labels.list", "GET") {}
    std::string path() const override;
};

// One label by its id. The id is encoded when path() runs, so it is stored here as the API gave
// it, not encoded beforehand.
class gmail_labels_get_query : public gmail_query {
  public:
    explicit gmail_labels_get_query(std::string id)
        : gmail_query("gmail.users.labels.get", "GET"), id(std::move(id)) {}
    std::string path() const override;
    std::string id;
};

// The label resource is sent exactly as given, with no check of its members. A new label has no id
// yet, so the path is that of the whole collection.
class gmail_labels_create_query : public gmail_query {
  public:
    explicit gmail_labels_create_query(nlohmann::json label)
        : gmail_query("gmail.users.labels.create", "POST"), label(std::move(label)) {}
    std::string path() const override;
    std::optional<nlohmann::json> body() const override { return label; }
    nlohmann::json label;
};

// The id goes into the path and the resource into the body. Nothing compares the two, so a caller
// that also puts an id into the label must keep them equal.
class gmail_labels_update_query : public gmail_query {
  public:
    gmail_labels_update_query(std::string id, nlohmann::json label)
        : gmail_query("gmail.users.labels.update", "PUT"),
          id(std::move(id)),
          label(std::move(label)) {}
    std::string path() const override;
    std::optional<nlohmann::json> body() const override { return label; }
    std::string id;
    nlohmann::json label;
};

// Carries no body: the id in the path is the whole request.
class gmail_labels_delete_query : public gmail_query {
  public:
    explicit gmail_labels_delete_query(std::string id)
        : gmail_query("gmail.users.labels.delete", "DELETE"), id(std::move(id)) {}
    std::string path() const override;
    std::string id;
};

// users.threads.list and users.messages.list share their filters.
class gmail_filtered_list_query : public gmail_list_query {
  public:
    using gmail_list_query::gmail_list_query;

    // Gmail search text, as typed into its search box. An empty string that is set is still sent;
    // only an absent one is left out.
    std::optional<std::string> q;
    // Gmail lists only items that carry all of these labels, so each one added narrows the result.
    std::vector<std::string> label_ids;
    // Three states: absent leaves the choice to the server, while true and false are both sent as
    // text.
    std::optional<bool> include_spam_trash;

    // Writes the filters first and the paging values last. A derived class that overrides this
    // must include both.
    rest_parameters parameters() const override;
};

class gmail_threads_list_query : public gmail_filtered_list_query {
  public:
    gmail_threads_list_query() : gmail_filtered_list_query("gmail.users.threads.list") {}
    std::string path() const override;
    // Names the member of the answer that holds the array of items. It must match the API's
    // spelling, since each list method uses a different one.
    std::string items_key() const override { return "threads"; }
};

class gmail_messages_list_query : public gmail_filtered_list_query {
  public:
    gmail_messages_list_query() : gmail_filtered_list_query("gmail.users.messages.list") {}
    std::string path() const override;
    std::string items_key() const override { return "messages"; }
};

// users.history.list
class gmail_history_list_query : public gmail_list_query {
  public:
    gmail_history_list_query() : gmail_list_query("gmail.users.history.list") {}
    std::string path() const override;
    rest_parameters parameters() const override;
    std::string items_key() const override { return "history"; }

    // The API treats history ids as 64-bit numbers. They are kept as a number here and written in
    // decimal when the parameters are built.
    std::optional<std::uint64_t> start_history_id;
    std::optional<std::string> label_id;
    // Each entry becomes a historyTypes parameter of its own; an empty vector sends none and so
    // sets no restriction.
    std::vector<std::string> history_types;
};

// users.threads.get and users.messages.get: one resource in a format
// ("minimal", "metadata", "full", "raw").
class gmail_get_query : public gmail_query {
  public:
    // The derived classes supply the method name and must define path(), which stays open here;
    // parameters and limits are shared.
    gmail_get_query(std::string method_name, std::string id, std::optional<std::string> format)
        : gmail_query(std::move(method_name), "GET"),
          id(std::move(id)),
          format(std::move(format)) {}
    rest_parameters parameters() const override;
    // A raw message is as large as its attachments.
    http_limits limits() const override;

    std::string id;
    // The value is passed on unchecked. It also decides the size limits: exactly "raw" selects the
    // attachment limits, any other value or none the API limits.
    std::optional<std::string> format;
    // Header names to return, one parameter each. Gmail heeds them only with the format
    // "metadata".
    std::vector<std::string> metadata_headers;
};

// Without a format the parameter is left out, and the server's default applies. The same holds for
// the message query below.
class gmail_threads_get_query : public gmail_get_query {
  public:
    explicit gmail_threads_get_query(std::string id, std::optional<std::string> format = {})
        : gmail_get_query("gmail.users.threads.get", std::move(id), std::move(format)) {}
    std::string path() const override;
};

class gmail_messages_get_query : public gmail_get_query {
  public:
    explicit gmail_messages_get_query(std::string id, std::optional<std::string> format = {})
        : gmail_get_query("gmail.users.messages.get", std::move(id), std::move(format)) {}
    std::string path() const override;
};

// modify, trash and delete of one thread or message.
enum class gmail_item { thread, message };

// One class serves both kinds of item: gmail_item selects "threads/" or "messages/" in the path
// and the matching method name. With a thread the change reaches all messages in it.
class gmail_modify_query : public gmail_query {
  public:
    gmail_modify_query(gmail_item item, std::string id, gmail_modify_body change);
    std::string path() const override;
    // Declared by hand because POST alone promises no such thing. Adding a label that is there, or
    // removing one that is not, changes nothing, so a repeat ends in the same state.
    bool idempotent() const override { return true; }
    std::optional<nlohmann::json> body() const override { return change.to_json(); }

    // Read again on each path() call, while the method name was built once from the constructor's
    // argument. Changing it later would leave the two naming different kinds of item.
    gmail_item item;
    std::string id;
    gmail_modify_body change;
};

// Moves the item to the trash, from which it can still be restored; gmail_delete_query removes it
// for good. It has no body, as the path says everything.
class gmail_trash_query : public gmail_query {
  public:
    gmail_trash_query(gmail_item item, std::string id);
    std::string path() const override;
    bool idempotent() const override { return true; }

    gmail_item item;
    std::string id;
};

// Uses the DELETE method and does not override idempotent(), so the base class's answer holds,
// unlike in the modify and trash queries.
class gmail_delete_query : public gmail_query {
  public:
    gmail_delete_query(gmail_item item, std::string id);
    std::string path() const override;

    gmail_item item;
    std::string id;
};

// users.messages.batchModify and users.messages.batchDelete.
class gmail_messages_batch_modify_query : public gmail_query {
  public:
    // Takes message ids only; the API has no such call for threads. The same label change applies
    // to every id in the list.
    gmail_messages_batch_modify_query(std::vector<std::string> ids, gmail_modify_body change)
        : gmail_query("gmail.users.messages.batchModify", "POST"),
          ids(std::move(ids)),
          change(std::move(change)) {}
    std::string path() const override;
    bool idempotent() const override { return true; }
    // Merges the ids into the JSON of the change, so both travel in one flat object.
    std::optional<nlohmann::json> body() const override;

    std::vector<std::string> ids;
    gmail_modify_body change;
};

// Deletes for good, without passing through the trash. The ids travel in the body, which is why
// this is a POST and not a DELETE.
class gmail_messages_batch_delete_query : public gmail_query {
  public:
    explicit gmail_messages_batch_delete_query(std::vector<std::string> ids)
        : gmail_query("gmail.users.messages.batchDelete", "POST"), ids(std::move(ids)) {}
    std::string path() const override;
    bool idempotent() const override { return true; }
    std::optional<nlohmann::json> body() const override;

    std::vector<std::string> ids;
};

// users.messages.attachments.get
class gmail_attachments_get_query : public gmail_query {
  public:
    gmail_attachments_get_query(std::string message_id, std::string attachment_id)
        : gmail_query("gmail.users.messages.attachments.get", "GET"),
          message_id(std::move(message_id)),
          attachment_id(std::move(attachment_id)) {}
    std::string path() const override;
    // The attachment's content comes back inside the JSON answer, so the ordinary API limits are
    // not used.
    http_limits limits() const override { return http_limits::attachment(); }

    // Both ids are needed: the attachment is addressed beneath its message, as
    // "messages/1/attachments/2".
    std::string message_id;
    std::string attachment_id;
};

// users.drafts.*. A draft resource is {"id"?, "message": {"raw", "threadId"?}};
// gmail_draft_resource builds one from the MIME bytes.
nlohmann::json gmail_draft_resource(std::optional<std::string> draft_id,
                                    std::optional<std::string> mime_bytes,
                                    std::optional<std::string> thread_id);

// Does not declare itself idempotent: each successful call makes a new draft, so a repeat could
// leave two.
class gmail_drafts_create_query : public gmail_query {
  public:
    // Without raw_message the draft is sent as it is, and any message must already be encoded in
    // it, as gmail_draft_resource does.
    explicit gmail_drafts_create_query(nlohmann::json draft,
                                       std::shared_ptr<const std::string> raw_message = nullptr)
        : gmail_query("gmail.users.drafts.create", "POST"),
          draft(std::move(draft)),
          raw_message(std::move(raw_message)) {}
    std::string path() const override;
    http_limits limits() const override { return http_limits::attachment(); }
    std::optional<nlohmann::json> body() const override;
    std::shared_ptr<const std::string> body_text() const override;
    nlohmann::json draft;
    // When set, the message's MIME bytes, encoded as its `raw` (in place of
    // any in `draft`) only when the body is written: an upload's bytes are
    // then held once, as they were built.
    std::shared_ptr<const std::string> raw_message;
};

// Replaces the content of an existing draft. The id in the path selects it, so unlike with create,
// sending the same content twice leaves one draft.
class gmail_drafts_update_query : public gmail_query {
  public:
    gmail_drafts_update_query(std::string id, nlohmann::json draft,
                              std::shared_ptr<const std::string> raw_message = nullptr)
        : gmail_query("gmail.users.drafts.update", "PUT"),
          id(std::move(id)),
          draft(std::move(draft)),
          raw_message(std::move(raw_message)) {}
    std::string path() const override;
    http_limits limits() const override { return http_limits::attachment(); }
    std::optional<nlohmann::json> body() const override;
    std::shared_ptr<const std::string> body_text() const override;
    std::string id;
    nlohmann::json draft;
    // As the create query's.
    std::shared_ptr<const std::string> raw_message;
};

// Removes the draft itself for good; it does not go to the trash.
class gmail_drafts_delete_query : public gmail_query {
  public:
    explicit gmail_drafts_delete_query(std::string id)
        : gmail_query("gmail.users.drafts.delete", "DELETE"), id(std::move(id)) {}
    std::string path() const override;
    std::string id;
};

// Sends only a format as its parameter and keeps the base class's limits, whatever the format; it
// shares no code with gmail_get_query.
class gmail_drafts_get_query : public gmail_query {
  public:
    explicit gmail_drafts_get_query(std::string id, std::optional<std::string> format = {})
        : gmail_query("gmail.users.drafts.get", "GET"),
          id(std::move(id)),
          format(std::move(format)) {}
    std::string path() const override;
    rest_parameters parameters() const override;
    std::string id;
    std::optional<std::string> format;
};

// Not a paging list for the client: callers look for one draft by its
// Message-ID.
class gmail_drafts_list_query : public gmail_query {
  public:
    gmail_drafts_list_query() : gmail_query("gmail.users.drafts.list", "GET") {}
    std::string path() const override;
    rest_parameters parameters() const override;
    // The only parameter sent. There is no page token, so an answer covers the first page alone,
    // and the search should be narrow enough to fit it.
    std::optional<std::string> q;
};

// Keeps the base class's answer on idempotence, since a second send is not the same as one. The
// limits are the attachment ones because the draft may carry a whole encoded message.
class gmail_drafts_send_query : public gmail_query {
  public:
    explicit gmail_drafts_send_query(nlohmann::json draft)
        : gmail_query("gmail.users.drafts.send", "POST"), draft(std::move(draft)) {}
    std::string path() const override;
    http_limits limits() const override { return http_limits::attachment(); }
    std::optional<nlohmann::json> body() const override { return draft; }
    nlohmann::json draft;
};

// users.settings.sendAs.list
class gmail_send_as_list_query : public gmail_query {
  public:
    gmail_send_as_list_query() : gmail_query("gmail.users.settings.sendAs.list", "GET") {}
    std::string path() const override;
};

// users.watch and users.stop (push registration).
class gmail_watch_query : public gmail_query {
  public:
    gmail_watch_query() : gmail_query("gmail.users.watch", "POST") {}
    std::string path() const override;
    // Registering the same topic and labels again renews the watch and does not add a second one.
    bool idempotent() const override { return true; }
    std::optional<nlohmann::json> body() const override;

    // Full name of the Pub/Sub topic. It has no default and is sent even when empty, so it must be
    // set before the body is built.
    std::string topic_name;
    std::vector<std::string> label_ids;
    // Says whether label_ids is a list to include or to exclude; it has no meaning without labels.
    std::optional<std::string> label_filter_action;
};

class gmail_stop_query : public gmail_query {
  public:
    gmail_stop_query() : gmail_query("gmail.users.stop", "POST") {}
    std::string path() const override;
    // Stopping when no watch is left ends in the same state as stopping once.
    bool idempotent() const override { return true; }
};

// Calendar events.list and events.patch.
class calendar_events_list_query : public rest_query {
  public:
    explicit calendar_events_list_query(std::string calendar_id)
        : rest_query(rest_api::calendar, "calendar.events.list", "GET"),
          calendar_id(std::move(calendar_id)) {}
    std::string path() const override;
    rest_parameters parameters() const override;

    std::string calendar_id;
    // The UID that an invitation carries in its iCalendar data. It is not the event_id that the
    // patch query needs; that id comes from the event found here.
    std::optional<std::string> i_cal_uid;
    // A ceiling on the events in one answer. No page token is sent, so this query reads just the
    // first page.
    std::optional<std::uint64_t> max_results;
};

// PATCH changes only the members present in the event, so the caller passes just what should
// differ. An array that is present replaces the old one as a whole, so a new attendees list must
// name everyone.
class calendar_events_patch_query : public rest_query {
  public:
    calendar_events_patch_query(std::string calendar_id, std::string event_id, nlohmann::json event)
        : rest_query(rest_api::calendar, "calendar.events.patch", "PATCH"),
          calendar_id(std::move(calendar_id)),
          event_id(std::move(event_id)),
          event(std::move(event)) {}
    std::string path() const override;
    rest_parameters parameters() const override;
    std::optional<nlohmann::json> body() const override { return event; }

    std::string calendar_id;
    std::string event_id;
    nlohmann::json event;
    std::optional<bool> send_notifications;
};

}  // namespace platform
