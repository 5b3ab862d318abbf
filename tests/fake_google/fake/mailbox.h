// One account's Gmail mailbox: labels with live counters, messages grouped
// into threads, drafts, send-as entries, the history log, and the account's
// calendar events and contacts. Not thread-safe: the server serialises calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fake_google/fake/clock.h"
#include "tests/fake_google/fake/mime_tree.h"

namespace fake_google {

struct label_color {
    std::string text_color;
    std::string background_color;
};

struct fake_label {
    std::string id;
    std::string name;
    std::string type;                                    // "system" or "user"
    std::optional<std::string> message_list_visibility;  // "show" / "hide"
    std::optional<std::string>
        label_list_visibility;  // "labelShow" / "labelShowIfUnread" / "labelHide"
    std::optional<label_color> color;
};

struct fake_message {
    std::string id;
    std::string thread_id;
    std::vector<std::string> label_ids;
    std::string raw;
    std::int64_t internal_date = 0;
    std::uint64_t history_id = 0;
    std::string snippet;
    parsed_message parsed;

    bool has_label(const std::string& id) const;
};

struct fake_thread {
    std::string id;
    std::vector<std::string> message_ids;  // oldest first
    // The last change that left no message carrying it (a message deleted).
    std::uint64_t history_id = 0;
};

struct fake_contact {
    std::string id;
    std::string given_name, family_name, full_name;
    std::vector<std::string> emails;
    std::string photo;  // image bytes, empty when the contact has none
    std::string photo_type = "image/png";
};

// One page of a list, newest first.
struct list_request {
    std::vector<std::string> label_ids;
    std::string q;
    bool include_spam_trash = false;
    std::string page_token;
    std::size_t max_results = 100;
};

template <typename T>
struct list_page {
    std::vector<T> items;
    std::string next_page_token;
    std::size_t result_size_estimate = 0;
};

class mailbox {
  public:
    mailbox(std::string email, std::string name, fake_clock& clock);

    const std::string& email() const { return email_; }
    const std::string& name() const { return name_; }
    std::uint64_t history_id() const { return history_id_; }
    nlohmann::json profile() const;

    // Labels. Errors are google_error values (404 unknown, 409 name taken,
    // 400 invalid or a system label changed).
    std::vector<const fake_label*> labels() const;
    const fake_label& label(const std::string& id) const;
    const fake_label* find_label_by_name(const std::string& name) const;
    const fake_label& create_label(const nlohmann::json& body);
    const fake_label& update_label(const std::string& id, const nlohmann::json& body, bool patch);
    void delete_label(const std::string& id);
    nlohmann::json label_json(const fake_label& label, bool counters) const;

    // Messages. internal_date defaults to the Date header, then to now.
    const fake_message& insert_message(std::string raw, const std::vector<std::string>& label_ids,
                                       std::optional<std::int64_t> internal_date = std::nullopt,
                                       const std::string& thread_id = {});
    const fake_message& message(const std::string& id) const;
    std::optional<std::string> attachment(const std::string& message_id,
                                          const std::string& attachment_id) const;
    const fake_message& modify_message(const std::string& id, const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove);
    void delete_message(const std::string& id);
    const fake_message& trash_message(const std::string& id);
    const fake_message& untrash_message(const std::string& id);
    list_page<const fake_message*> list_messages(const list_request& request) const;
    std::size_t message_count() const { return messages_.size(); }

    // Threads.
    const fake_thread& thread(const std::string& id) const;
    void modify_thread(const std::string& id, const std::vector<std::string>& add,
                       const std::vector<std::string>& remove);
    void trash_thread(const std::string& id);
    void untrash_thread(const std::string& id);
    void delete_thread(const std::string& id);
    list_page<const fake_thread*> list_threads(const list_request& request) const;
    std::uint64_t thread_history_id(const fake_thread& thread) const;
    std::string thread_snippet(const fake_thread& thread) const;

    // Drafts: a draft is a message with the DRAFT label.
    std::string create_draft(std::string raw, const std::string& thread_id);
    void update_draft(const std::string& draft_id, std::string raw, const std::string& thread_id);
    const fake_message& draft_message(const std::string& draft_id) const;
    void delete_draft(const std::string& draft_id);
    // Files the message in SENT, drops DRAFT and the draft; returns the message.
    const fake_message& send_draft(const std::string& draft_id);
    list_page<std::pair<std::string, const fake_message*>> list_drafts(
        const list_request& request) const;

    // History since start_id (exclusive). Throws 404 when start_id is older
    // than the history kept.
    struct history_page {
        std::vector<nlohmann::json> records;
        std::string next_page_token;
    };
    history_page list_history(std::uint64_t start_id, const std::string& label_id,
                              const std::vector<std::string>& types, const std::string& page_token,
                              std::size_t max_results) const;
    // Drops every record so far: a later start id below the current one is
    // then too old.
    void expire_history();

    // Send-as entries, the primary one first.
    std::vector<nlohmann::json>& send_as() { return send_as_; }
    nlohmann::json& send_as_entry(const std::string& email);

    std::vector<nlohmann::json>& events() { return events_; }
    std::vector<fake_contact>& contacts() { return contacts_; }

    // Set up the same way by seeding: no history records, no clock reading.
    void set_label_color(const std::string& id, std::optional<label_color> color);

  private:
    struct order_key {
        std::int64_t date;
        std::uint64_t id;
        bool operator<(const order_key& o) const {
            return date != o.date ? date > o.date : id > o.id;  // newest first
        }
    };

    fake_message& mutable_message(const std::string& id);
    void check_labels(const std::vector<std::string>& ids, bool for_add) const;
    // Applies a label change, records history; returns whether anything changed.
    bool change_labels(fake_message& m, const std::vector<std::string>& add,
                       const std::vector<std::string>& remove);
    void record(nlohmann::json body, const std::set<std::string>& labels, const std::string& kind);
    std::string new_message_id(std::int64_t date);
    void thread_reindex(const std::string& thread_id, bool remove_old);
    void remove_message(std::string id, bool record_history);
    std::string draft_of(const std::string& message_id) const;
    std::string replace_draft_message(const std::string& draft_id, std::string raw,
                                      const std::string& thread_id);
    std::optional<std::int64_t> thread_order_date(const std::string& thread_id) const;
    static nlohmann::json message_ref(const fake_message& m, bool with_labels);

    std::string email_;
    std::string name_;
    fake_clock& clock_;
    std::uint64_t history_id_ = 1000;
    std::uint64_t history_floor_ = 1000;
    int next_label_ = 1;
    std::uint64_t next_draft_ = 0;

    std::map<std::string, fake_label> labels_;
    std::vector<std::string> label_order_;
    std::map<std::string, fake_message> messages_;
    std::map<std::string, std::string> by_rfc_id_;
    std::set<order_key> message_order_;
    std::map<std::string, fake_thread> threads_;
    std::map<std::string, std::int64_t> thread_dates_;
    std::set<order_key> thread_order_;
    std::map<std::string, std::string> drafts_;  // draft id -> message id

    struct history_record {
        std::uint64_t id;
        nlohmann::json body;
        std::set<std::string> labels;
        std::string kind;
    };
    std::vector<history_record> history_;

    std::vector<nlohmann::json> send_as_;
    std::vector<nlohmann::json> events_;
    std::vector<fake_contact> contacts_;
};

}  // namespace fake_google
