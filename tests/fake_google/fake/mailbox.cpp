/*
 * Holds one account's mail in memory: labels, messages, threads, drafts, history and send-as
 * entries. New mail enters through insert_message, which parses, dates, threads and indexes it;
 * change_labels and remove_message carry out later edits. When these change something they advance
 * history_id_ and append the records that list_history serves. The lists walk date-ordered sets
 * through page_through, so a change of a message's date or thread must also update message_order_,
 * thread_order_ and thread_dates_. No method here takes a lock, so calls from several threads need
 * one outside.
 */
#include "tests/fake_google/fake/mailbox.h"

#include <glib.h>

#include <algorithm>
#include <type_traits>

#include "tests/fake_google/fake/search.h"
#include "tests/fake_google/fake/util.h"

namespace fake_google {

namespace {

// A null visibility leaves the field unset, and label_json then omits its key.
struct system_label {
    const char* id;
    const char* message_list_visibility;
    const char* label_list_visibility;
};

constexpr system_label k_system_labels[] = {
    {"CHAT", "hide", "labelHide"},
    {"SENT", nullptr, nullptr},
    {"INBOX", nullptr, nullptr},
    {"IMPORTANT", nullptr, nullptr},
    {"TRASH", "hide", "labelHide"},
    {"DRAFT", nullptr, nullptr},
    {"SPAM", "hide", "labelHide"},
    {"CATEGORY_FORUMS", nullptr, nullptr},
    {"CATEGORY_UPDATES", nullptr, nullptr},
    {"CATEGORY_PERSONAL", nullptr, nullptr},
    {"CATEGORY_PROMOTIONS", nullptr, nullptr},
    {"CATEGORY_SOCIAL", nullptr, nullptr},
    {"STARRED", nullptr, nullptr},
    {"UNREAD", nullptr, nullptr},
};

constexpr std::size_t k_max_page = 500;

// Builds the error without throwing it, like bad_request below; callers write the throw
// themselves.
google_error not_found() {
    return {404, "Requested entity was not found.", "notFound"};
}
google_error bad_request(std::string message) {
    return {400, std::move(message), "invalidArgument"};
}

// The subject that threads a reply with its original: without its leading
// "Re:", "Fwd:", "Fw:", "AW:" and "WG:" prefixes, lower-cased. One pass,
// however many prefixes a subject stacks.
std::string normalise_subject(std::string_view s) {
    // Returns s.size() when only spaces remain, so the callers check the bound before they read a
    // character.
    const auto skip_spaces = [&](std::size_t at) {
        while (at < s.size() && is_space(s[at])) ++at;
        return at;
    };
    // kept is where the real subject starts and moves only past a complete prefix with its colon.
    // In "Re: Fwd: Lunch" it goes from 0 to 4 to 9, leaving "lunch"; "Regards" matches "re" but
    // has no colon after it, so it stays whole.
    std::size_t kept = 0;
    for (std::size_t at = skip_spaces(0);;) {
        std::size_t word = 0;
        // "fwd" has to stand before "fw": otherwise "Fwd:" would match "fw", find a "d" where the
        // colon belongs and keep its prefix.
        for (std::string_view prefix : {"re", "fwd", "fw", "aw", "wg"}) {
            if (s.size() - at >= prefix.size() && to_lower(s.substr(at, prefix.size())) == prefix) {
                word = prefix.size();
                break;
            }
        }
        if (word == 0) break;
        const std::size_t colon = skip_spaces(at + word);
        if (colon >= s.size() || s[colon] != ':') break;
        at = kept = skip_spaces(colon + 1);
    }
    return to_lower(trim(s.substr(kept)));
}

// Each input character is handled once, so the ampersands of the entities written here are not
// escaped again. Bytes of multi-byte characters pass through unchanged.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Gmail's snippet: the start of the readable text, white space collapsed,
// always valid UTF-8 whatever the body's bytes.
std::string make_snippet(const std::string& body) {
    // GLib returns a newly allocated string, which is copied and then released with g_free.
    gchar* valid = g_utf8_make_valid(body.data(), static_cast<gssize>(body.size()));
    const std::string text = valid;
    g_free(valid);
    std::string collapsed;
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // A run of white space is only remembered here and written as one space before the
            // next visible character. That drops it at the start, where collapsed is still empty,
            // and at the end, where nothing follows.
            space = !collapsed.empty();
            continue;
        }
        if (space) collapsed += ' ';
        space = false;
        collapsed += c;
    }
    // The limit is 200 bytes, moved back while the first byte left out is a UTF-8 continuation
    // byte. With a two-byte character at 199 and 200 the cut becomes 199 and the whole character
    // goes. Escaping comes after the cut, so no entity is split, but the result can be longer than
    // 200 bytes.
    std::size_t cut = std::min<std::size_t>(collapsed.size(), 200);
    while (cut < collapsed.size() && (static_cast<unsigned char>(collapsed[cut]) & 0xC0) == 0x80)
        --cut;
    return html_escape(collapsed.substr(0, cut));
}

// The token is the "date,id" pair of the last item on a page, in base64url without padding.
// parse_page_token reads the same form back.
std::string page_token_of(std::int64_t date, std::uint64_t id) {
    auto text = base64url_encode(std::to_string(date) + "," + std::to_string(id));
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return text;
}

// A missing comma, text that is not a number and a number out of range all end as the same 400
// error, since the standard exceptions are caught here.
std::pair<std::int64_t, std::uint64_t> parse_page_token(const std::string& token) {
    try {
        auto text = base64url_decode(token);
        auto comma = text.find(',');
        if (comma == std::string::npos) throw std::invalid_argument("token");
        return {std::stoll(text.substr(0, comma)), std::stoull(text.substr(comma + 1))};
    } catch (const std::exception&) {
        throw bad_request("Invalid pageToken");
    }
}

// A size of 0 gives the default of 100 and larger ones are capped: 700 becomes 500, while 20 stays
// 20.
std::size_t page_size(std::size_t requested) {
    if (requested == 0) return 100;
    return std::min(requested, k_max_page);
}

// A missing key is fine, as the field is optional; a null or another value that is not a string is
// refused.
bool valid_visibility(const nlohmann::json& body, const char* key,
                      std::initializer_list<const char*> allowed) {
    if (!body.contains(key)) return true;
    if (!body[key].is_string()) return false;
    auto v = body[key].get<std::string>();
    return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return v == a; });
}

}  // namespace

bool fake_message::has_label(const std::string& id) const {
    return std::find(label_ids.begin(), label_ids.end(), id) != label_ids.end();
}

mailbox::mailbox(std::string email, std::string name, fake_clock& clock)
    : email_(std::move(email)), name_(std::move(name)), clock_(clock) {
    // A system label uses its id as its name too. label_order_ keeps the order of the table, and
    // labels() lists by it.
    for (const auto& s : k_system_labels) {
        fake_label label{s.id, s.id, "system", {}, {}, {}};
        if (s.message_list_visibility) label.message_list_visibility = s.message_list_visibility;
        if (s.label_list_visibility) label.label_list_visibility = s.label_list_visibility;
        labels_.emplace(label.id, label);
        label_order_.push_back(label.id);
    }
    send_as_.push_back({{"sendAsEmail", email_},
                        {"displayName", name_},
                        {"replyToAddress", ""},
                        {"signature", ""},
                        {"isPrimary", true},
                        {"isDefault", true},
                        {"treatAsAlias", false}});
}

// The historyId is that of the newest change, so list_history started from it returns nothing
// until something else changes.
nlohmann::json mailbox::profile() const {
    return {{"emailAddress", email_},
            {"messagesTotal", messages_.size()},
            {"threadsTotal", threads_.size()},
            {"historyId", std::to_string(history_id_)}};
}

// ---- labels ----

std::vector<const fake_label*> mailbox::labels() const {
    std::vector<const fake_label*> out;
    for (const auto& id : label_order_) out.push_back(&labels_.at(id));
    return out;
}

const fake_label& mailbox::label(const std::string& id) const {
    auto it = labels_.find(id);
    if (it == labels_.end()) throw not_found();
    return it->second;
}

// Compares without regard to case and covers system labels as well, so a user label cannot be
// called "inbox". Returns null when no label has the name.
const fake_label* mailbox::find_label_by_name(const std::string& name) const {
    auto wanted = to_lower(name);
    for (const auto& [id, label] : labels_) {
        if (to_lower(label.name) == wanted) return &label;
    }
    return nullptr;
}

// The counters are worked out by a scan of all messages on each call, so nothing has to keep them
// up to date when labels change.
nlohmann::json mailbox::label_json(const fake_label& label, bool counters) const {
    nlohmann::json out = {{"id", label.id}, {"name", label.name}, {"type", label.type}};
    if (label.message_list_visibility)
        out["messageListVisibility"] = *label.message_list_visibility;
    if (label.label_list_visibility) out["labelListVisibility"] = *label.label_list_visibility;
    if (label.color)
        out["color"] = {{"textColor", label.color->text_color},
                        {"backgroundColor", label.color->background_color}};
    if (counters) {
        std::size_t total = 0, unread = 0;
        // Sets count a thread once however many of its messages carry the label: three labelled
        // messages in two threads give a messagesTotal of 3 and a threadsTotal of 2.
        std::set<std::string> threads, unread_threads;
        for (const auto& [id, m] : messages_) {
            if (!m.has_label(label.id)) continue;
            ++total;
            threads.insert(m.thread_id);
            if (m.has_label("UNREAD")) {
                ++unread;
                unread_threads.insert(m.thread_id);
            }
        }
        out["messagesTotal"] = total;
        out["messagesUnread"] = unread;
        out["threadsTotal"] = threads.size();
        out["threadsUnread"] = unread_threads.size();
    }
    return out;
}

namespace {
// Touches only the fields present in the body; a null color removes the colour. The body must have
// passed validate_label_body first, because the conversions throw on a wrong type and the colour
// lookups need both keys to exist.
void apply_label_fields(fake_label& label, const nlohmann::json& body) {
    if (body.contains("name")) label.name = trim(body["name"].get<std::string>());
    if (body.contains("messageListVisibility"))
        label.message_list_visibility = body["messageListVisibility"].get<std::string>();
    if (body.contains("labelListVisibility"))
        label.label_list_visibility = body["labelListVisibility"].get<std::string>();
    if (body.contains("color")) {
        const auto& c = body["color"];
        if (c.is_null())
            label.color.reset();
        else
            label.color = label_color{c["textColor"].get<std::string>(),
                                      c["backgroundColor"].get<std::string>()};
    }
}

// With name_required the name must be there; without it a missing name passes, but one that is
// given must still be a string with more than white space.
void validate_label_body(const nlohmann::json& body, bool name_required) {
    if (name_required || body.contains("name")) {
        if (!body.contains("name") || !body["name"].is_string() ||
            trim(body["name"].get<std::string>()).empty())
            throw bad_request("Invalid label name");
    }
    if (!valid_visibility(body, "messageListVisibility", {"show", "hide"}) ||
        !valid_visibility(body, "labelListVisibility",
                          {"labelShow", "labelShowIfUnread", "labelHide"}))
        throw bad_request("Invalid visibility");
    if (body.contains("color") && !body["color"].is_null()) {
        const auto& c = body["color"];
        if (!c.is_object() || !c.contains("textColor") || !c.contains("backgroundColor") ||
            !c["textColor"].is_string() || !c["backgroundColor"].is_string())
            throw bad_request("Label color requires textColor and backgroundColor");
    }
}
}  // namespace

// The new label is checked in full before next_label_ moves on or anything is stored, so a refused
// body uses up no id.
const fake_label& mailbox::create_label(const nlohmann::json& body) {
    validate_label_body(body, true);
    auto name = trim(body["name"].get<std::string>());
    if (find_label_by_name(name))
        throw google_error{409, "Label name exists or conflicts", "duplicate"};
    fake_label label{"Label_" + std::to_string(next_label_++), name, "user", {}, {}, {}};
    apply_label_fields(label, body);
    // The id is copied into label_order_ before the label itself is moved into labels_.
    label_order_.push_back(label.id);
    return labels_.emplace(label.id, std::move(label)).first->second;
}

// With patch, fields missing from the body keep their values. Without it the name is required, and
// missing visibilities and colour are cleared. System labels are refused either way.
const fake_label& mailbox::update_label(const std::string& id, const nlohmann::json& body,
                                        bool patch) {
    auto it = labels_.find(id);
    if (it == labels_.end()) throw not_found();
    if (it->second.type == "system") throw bad_request("Invalid update request");
    validate_label_body(body, !patch);
    if (body.contains("name")) {
        // Finding the label itself is no conflict, so a label may keep its name or change only its
        // letter case.
        const auto* other = find_label_by_name(trim(body["name"].get<std::string>()));
        if (other && other->id != id)
            throw google_error{409, "Label name exists or conflicts", "duplicate"};
    }
    // The edits go to a copy that replaces the stored label at the end, so an exception on the way
    // leaves the label as it was.
    fake_label updated = it->second;
    if (!patch) {
        updated.message_list_visibility.reset();
        updated.label_list_visibility.reset();
        updated.color.reset();
    }
    apply_label_fields(updated, body);
    it->second = std::move(updated);
    return it->second;
}

// Takes the label off every message before it goes, so no message keeps an id that labels_ no
// longer knows. This adds no history record and leaves history_id_ alone.
void mailbox::delete_label(const std::string& id) {
    auto it = labels_.find(id);
    if (it == labels_.end()) throw not_found();
    if (it->second.type == "system") throw bad_request("Invalid delete request");
    for (auto& [mid, m] : messages_) std::erase(m.label_ids, id);
    labels_.erase(it);
    std::erase(label_order_, id);
}

// Unlike update_label this accepts system labels too; an empty optional removes the colour.
void mailbox::set_label_color(const std::string& id, std::optional<label_color> color) {
    auto it = labels_.find(id);
    if (it == labels_.end()) throw not_found();
    it->second.color = std::move(color);
}

// ---- messages ----

std::string mailbox::new_message_id(std::int64_t date) {
    // Gmail's ids grow with the time a message arrived.
    std::uint64_t base = static_cast<std::uint64_t>(std::max<std::int64_t>(date, 0)) << 20;
    // The time sits above the low 20 bits, which start from the number of messages. A date of 1000
    // ms with 3 messages stored gives 0x3e800003, and the loop counts up while that is taken.
    // Thread ids are checked too, because a thread keeps the id of its first message even after
    // that message is deleted.
    for (std::uint64_t n = base | (messages_.size() & 0xFFFFF);; ++n) {
        auto id = hex_id(n);
        if (!messages_.count(id) && !threads_.count(id)) return id;
    }
}

// The label check, parsing and thread lookup come before the first change to the mailbox, so a bad
// label or an unknown thread_id throws and leaves everything as it was.
const fake_message& mailbox::insert_message(std::string raw,
                                            const std::vector<std::string>& label_ids,
                                            std::optional<std::int64_t> internal_date,
                                            const std::string& thread_id) {
    check_labels(label_ids, false);
    fake_message m;
    m.parsed = parse_message(raw);
    m.raw = std::move(raw);
    // The caller's date wins, then the date found in the message, then the fake's clock.
    m.internal_date = internal_date ? *internal_date : m.parsed.date_ms.value_or(clock_.now_ms());
    m.id = new_message_id(m.internal_date);
    // Repeated ids in the request are stored once.
    for (const auto& l : label_ids) {
        if (!m.has_label(l)) m.label_ids.push_back(l);
    }
    m.snippet = make_snippet(m.parsed.text);
    for_each_part(m.parsed.payload, [&](mime_part& p) {
        // The id is built from the message id and part_id, so m.id must be set before this loop.
        // attachment() later finds the part by comparing the whole string.
        if (has_attachment_id(p)) {
            auto token = base64url_encode(m.id + ":" + p.part_id);
            token.erase(std::remove(token.begin(), token.end(), '='), token.end());
            p.attachment_id = "ANGjdJ" + token;
        }
    });

    // Threading: an explicit thread keeps the message when the subjects
    // agree; otherwise the references lead to the thread of a known message.
    std::string tid;
    if (!thread_id.empty()) {
        auto t = threads_.find(thread_id);
        if (t == threads_.end()) throw not_found();
        const auto& first = messages_.at(t->second.message_ids.front());
        // When the subjects differ tid stays empty and the message starts a thread of its own; its
        // references are not consulted in that case. front() is valid because remove_message drops
        // a thread with its last message.
        if (normalise_subject(first.parsed.subject) == normalise_subject(m.parsed.subject))
            tid = thread_id;
    } else {
        // The first reference that leads to a stored message decides, and later ones are not
        // looked at.
        for (const auto& ref : m.parsed.references) {
            auto r = by_rfc_id_.find(ref);
            if (r != by_rfc_id_.end() && messages_.count(r->second)) {
                tid = messages_.at(r->second).thread_id;
                break;
            }
        }
    }
    if (tid.empty()) tid = m.id;
    m.thread_id = tid;

    ++history_id_;
    m.history_id = history_id_;
    auto id = m.id;
    // emplace keeps an existing entry, so when two messages share a Message-ID, references go on
    // leading to the one stored first.
    if (!m.parsed.message_id.empty()) by_rfc_id_.emplace(m.parsed.message_id, id);
    message_order_.insert({m.internal_date, parse_hex_id(id)});
    auto& thread = threads_[tid];
    thread.id = tid;
    thread.message_ids.push_back(id);
    // The message has to be stored before the sort, whose comparison looks up every id of the
    // thread in messages_. The id was copied earlier because m is moved from here.
    auto& stored = messages_.emplace(id, std::move(m)).first->second;
    std::sort(thread.message_ids.begin(), thread.message_ids.end(), [&](auto& a, auto& b) {
        const auto& ma = messages_.at(a);
        const auto& mb = messages_.at(b);
        return ma.internal_date != mb.internal_date ? ma.internal_date < mb.internal_date
                                                    : parse_hex_id(a) < parse_hex_id(b);
    });
    // Needs the sorted list, since it takes the thread's date from the last message.
    thread_reindex(tid, true);
    std::set<std::string> labels(stored.label_ids.begin(), stored.label_ids.end());
    record({{"messages", {message_ref(stored, false)}},
            {"messagesAdded", {{{"message", message_ref(stored, true)}}}}},
           labels, "messageAdded");
    return stored;
}

// The short form of a message inside history records; labels are added only where the record
// should show them.
nlohmann::json mailbox::message_ref(const fake_message& m, bool with_labels) {
    nlohmann::json ref = {{"id", m.id}, {"threadId", m.thread_id}};
    if (with_labels) ref["labelIds"] = m.label_ids;
    return ref;
}

const fake_message& mailbox::message(const std::string& id) const {
    auto it = messages_.find(id);
    if (it == messages_.end()) throw not_found();
    return it->second;
}

fake_message& mailbox::mutable_message(const std::string& id) {
    auto it = messages_.find(id);
    if (it == messages_.end()) throw not_found();
    return it->second;
}

// Parts without an attachment id are skipped, so an empty attachment_id finds nothing. An unknown
// message throws, while an unknown attachment gives an empty optional.
std::optional<std::string> mailbox::attachment(const std::string& message_id,
                                               const std::string& attachment_id) const {
    std::optional<std::string> out;
    for_each_part(message(message_id).parsed.payload, [&](const mime_part& p) {
        if (!out && !p.attachment_id.empty() && p.attachment_id == attachment_id) out = p.data;
    });
    return out;
}

// DRAFT exists as a label but may not be added by hand. insert_message passes for_add as false,
// which is how create_draft can still set it.
void mailbox::check_labels(const std::vector<std::string>& ids, bool for_add) const {
    for (const auto& id : ids) {
        if (!labels_.count(id) || (for_add && id == "DRAFT"))
            throw bad_request("Invalid label: " + id);
    }
}

// The caller must advance history_id_ first: the record takes the current value as its id, and
// list_history relies on no two records sharing one. The labels given here are what its label
// filter looks at.
void mailbox::record(nlohmann::json body, const std::set<std::string>& labels,
                     const std::string& kind) {
    body["id"] = std::to_string(history_id_);
    history_.push_back({history_id_, std::move(body), labels, kind});
}

// Applies both lists and returns false, with no history, when nothing changed. A label in both
// lists is not added, but is removed if the message has it. The ids are not checked here; callers
// that take them from a request use check_labels first.
bool mailbox::change_labels(fake_message& m, const std::vector<std::string>& add,
                            const std::vector<std::string>& remove) {
    std::vector<std::string> added, removed;
    std::set<std::string> before(m.label_ids.begin(), m.label_ids.end());
    for (const auto& l : add) {
        if (!m.has_label(l) && std::find(remove.begin(), remove.end(), l) == remove.end()) {
            m.label_ids.push_back(l);
            added.push_back(l);
        }
    }
    for (const auto& l : remove) {
        if (m.has_label(l)) {
            std::erase(m.label_ids, l);
            removed.push_back(l);
        }
    }
    if (added.empty() && removed.empty()) return false;
    // The set joins the labels from before with the added ones, so a history filter on a label
    // also finds the record of its removal.
    std::set<std::string> labels = before;
    labels.insert(added.begin(), added.end());
    // Additions and removals get a record and an id each, and both records show the final labels.
    // On a message with INBOX and UNREAD at history 10, adding STARRED and removing UNREAD gives
    // record 11 for the addition and 12 for the removal, each listing INBOX and STARRED.
    if (!added.empty()) {
        m.history_id = ++history_id_;
        record({{"messages", {message_ref(m, false)}},
                {"labelsAdded", {{{"message", message_ref(m, true)}, {"labelIds", added}}}}},
               labels, "labelAdded");
    }
    if (!removed.empty()) {
        m.history_id = ++history_id_;
        record({{"messages", {message_ref(m, false)}},
                {"labelsRemoved", {{{"message", message_ref(m, true)}, {"labelIds", removed}}}}},
               labels, "labelRemoved");
    }
    return true;
}

// Both lists are checked before the message is touched, so one bad label means no change at all.
const fake_message& mailbox::modify_message(const std::string& id,
                                            const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove) {
    auto& m = mutable_message(id);
    check_labels(add, true);
    check_labels(remove, false);
    change_labels(m, add, remove);
    return m;
}

// Only adds TRASH; labels such as INBOX stay, so untrash_message can restore the message by taking
// TRASH off. Trashing twice adds no second record.
const fake_message& mailbox::trash_message(const std::string& id) {
    auto& m = mutable_message(id);
    change_labels(m, {"TRASH"}, {});
    return m;
}

const fake_message& mailbox::untrash_message(const std::string& id) {
    auto& m = mutable_message(id);
    change_labels(m, {}, {"TRASH"});
    return m;
}

// The id is taken by value because callers may pass a string that lives in drafts_, as
// delete_draft does, and that entry is erased on the way.
void mailbox::remove_message(std::string id, bool record_history) {
    auto it = messages_.find(id);
    if (it == messages_.end()) throw not_found();
    auto& m = it->second;
    // The record is written while the message still exists, as it quotes its thread and labels.
    if (record_history) {
        ++history_id_;
        std::set<std::string> labels(m.label_ids.begin(), m.label_ids.end());
        record({{"messages", {message_ref(m, false)}},
                {"messagesDeleted", {{{"message", message_ref(m, true)}}}}},
               labels, "messageDeleted");
    }
    // Copied because m is gone after the erase below, while the thread still has to be updated.
    auto tid = m.thread_id;
    message_order_.erase({m.internal_date, parse_hex_id(id)});
    auto rfc = by_rfc_id_.find(m.parsed.message_id);
    // The Message-ID entry may belong to another message with the same header, and then it has to
    // stay.
    if (rfc != by_rfc_id_.end() && rfc->second == id) by_rfc_id_.erase(rfc);
    auto draft = draft_of(id);
    if (!draft.empty()) drafts_.erase(draft);
    messages_.erase(it);
    auto& thread = threads_.at(tid);
    std::erase(thread.message_ids, id);
    // With the message gone its own history id is lost, so the thread keeps the number for
    // thread_history_id.
    thread.history_id = history_id_;
    // Has to run before the thread is erased, because it looks the thread up. For an empty thread
    // it just removes the old index entry.
    thread_reindex(tid, true);
    if (thread.message_ids.empty()) threads_.erase(tid);
}

void mailbox::delete_message(const std::string& id) {
    remove_message(id, true);
}

std::optional<std::int64_t> mailbox::thread_order_date(const std::string& thread_id) const {
    auto it = thread_dates_.find(thread_id);
    if (it == thread_dates_.end()) return std::nullopt;
    return it->second;
}

// Files the thread under the date of its last message, so message_ids must be sorted and its
// messages stored. The old entry can only be found by its old date, which is why thread_dates_
// remembers it.
void mailbox::thread_reindex(const std::string& thread_id, bool remove_old) {
    if (remove_old) {
        if (auto old = thread_order_date(thread_id))
            thread_order_.erase({*old, parse_hex_id(thread_id)});
        thread_dates_.erase(thread_id);
    }
    const auto& thread = threads_.at(thread_id);
    if (thread.message_ids.empty()) return;
    auto latest = messages_.at(thread.message_ids.back()).internal_date;
    thread_dates_[thread_id] = latest;
    thread_order_.insert({latest, parse_hex_id(thread_id)});
}

namespace {
// Decides whether a message belongs in a list. It keeps a reference to the request, which must
// outlive the filter. The members are initialised in the order declared, and spam_trash needs
// query to be ready.
struct message_filter {
    const list_request& request;
    search_query query;
    bool spam_trash;

    message_filter(const list_request& r, const mailbox& box)
        : request(r),
          query(r.q, box),
          spam_trash(r.include_spam_trash || query.reaches_spam_trash() ||
                     std::any_of(r.label_ids.begin(), r.label_ids.end(),
                                 [](const auto& l) { return l == "SPAM" || l == "TRASH"; })) {}

    bool operator()(const fake_message& m) const {
        // Spam and trash stay hidden unless the request includes them, its query reaches them or
        // it names one of the two labels.
        if (!spam_trash && (m.has_label("SPAM") || m.has_label("TRASH"))) return false;
        // A message must carry all the requested labels, not just one of them.
        for (const auto& l : request.label_ids) {
            if (!m.has_label(l)) return false;
        }
        return query.matches(m);
    }
};

// Walks an ordered index from the page token on; pages stay stable when
// items come and go between requests because the token is a position in the
// order, not an offset.
template <typename Key, typename Match, typename Make>
auto page_through(const std::set<Key>& order, const std::string& token, std::size_t max,
                  Match&& match, Make&& make) {
    list_page<std::invoke_result_t<Make, const Key&>> page;
    auto it = order.begin();
    if (!token.empty()) {
        auto [date, id] = parse_page_token(token);
        // Starts strictly after the token's position, so this works even when the item the token
        // was made from has been removed.
        it = order.upper_bound(Key{date, id});
    }
    const std::size_t limit = page_size(max);
    for (; it != order.end(); ++it) {
        if (!match(*it)) continue;
        // The page ends only when one more match turns up. With a limit of 100 and exactly 100
        // matches the walk runs to the end and the token is cleared below; with 101 the token
        // names the 100th item.
        if (page.items.size() == limit) break;
        page.items.push_back(make(*it));
        page.next_page_token = page_token_of(it->date, it->id);
    }
    if (it == order.end()) page.next_page_token.clear();
    return page;
}
}  // namespace

// The items are pointers to the stored messages, so they must not be used after the message is
// removed.
list_page<const fake_message*> mailbox::list_messages(const list_request& request) const {
    message_filter filter(request, *this);
    auto lookup = [&](const order_key& k) -> const fake_message& {
        return messages_.at(hex_id(k.id));
    };
    auto page = page_through<order_key>(
        message_order_, request.page_token, request.max_results,
        [&](const order_key& k) { return filter(lookup(k)); },
        [&](const order_key& k) { return &lookup(k); });
    // Counts every match in the mailbox, whatever the page, so the number is the same on each page
    // while nothing changes.
    for (const auto& [id, m] : messages_) page.result_size_estimate += filter(m) ? 1 : 0;
    return page;
}

// ---- threads ----

const fake_thread& mailbox::thread(const std::string& id) const {
    auto it = threads_.find(id);
    if (it == threads_.end()) throw not_found();
    return it->second;
}

std::uint64_t mailbox::thread_history_id(const fake_thread& thread) const {
    // As Gmail's: the last change of the thread, a deletion of one of its
    // messages included.
    std::uint64_t h = thread.history_id;
    // If a deletion left the thread at 12 and its remaining messages last changed at 9, the result
    // is 12.
    for (const auto& id : thread.message_ids) h = std::max(h, messages_.at(id).history_id);
    return h;
}

// Shows the newest message, which the sort order puts last.
std::string mailbox::thread_snippet(const fake_thread& thread) const {
    return messages_.at(thread.message_ids.back()).snippet;
}

// The labels are checked once before the loop, so a bad one leaves all messages of the thread
// alone. Each message that does change gets its own history records.
void mailbox::modify_thread(const std::string& id, const std::vector<std::string>& add,
                            const std::vector<std::string>& remove) {
    auto ids = thread(id).message_ids;
    check_labels(add, true);
    check_labels(remove, false);
    for (const auto& mid : ids) change_labels(messages_.at(mid), add, remove);
}

// Can walk the thread's own list, because changing labels never adds or removes messages.
void mailbox::trash_thread(const std::string& id) {
    for (const auto& mid : thread(id).message_ids) change_labels(messages_.at(mid), {"TRASH"}, {});
}

void mailbox::untrash_thread(const std::string& id) {
    for (const auto& mid : thread(id).message_ids) change_labels(messages_.at(mid), {}, {"TRASH"});
}

void mailbox::delete_thread(const std::string& id) {
    // A copy is needed here: remove_message takes ids out of the thread's list and erases the
    // thread after the last one.
    auto ids = thread(id).message_ids;
    for (const auto& mid : ids) remove_message(mid, true);
}

list_page<const fake_thread*> mailbox::list_threads(const list_request& request) const {
    message_filter filter(request, *this);
    // One message has to meet the whole filter. A thread where one message has the label and
    // another matches the query is not listed.
    auto thread_matches = [&](const fake_thread& t) {
        return std::any_of(t.message_ids.begin(), t.message_ids.end(),
                           [&](const auto& mid) { return filter(messages_.at(mid)); });
    };
    auto lookup = [&](const order_key& k) -> const fake_thread& {
        return threads_.at(hex_id(k.id));
    };
    auto page = page_through<order_key>(
        thread_order_, request.page_token, request.max_results,
        [&](const order_key& k) { return thread_matches(lookup(k)); },
        [&](const order_key& k) { return &lookup(k); });
    for (const auto& [id, t] : threads_) page.result_size_estimate += thread_matches(t) ? 1 : 0;
    return page;
}

// ---- drafts ----

std::string mailbox::draft_of(const std::string& message_id) const {
    // Searches by message, against the direction of the map; an empty result means the message is
    // no draft.
    for (const auto& [draft, mid] : drafts_) {
        if (mid == message_id) return draft;
    }
    return {};
}

std::string mailbox::create_draft(std::string raw, const std::string& thread_id) {
    const auto& m = insert_message(std::move(raw), {"DRAFT"}, clock_.now_ms(), thread_id);
    // The counter is raised before use, so a next_draft_ of 0 gives "r5000000000000000001". The
    // draft is only entered after insert_message has succeeded.
    auto id = "r" + std::to_string(5'000'000'000'000'000'000ULL + ++next_draft_);
    drafts_[id] = m.id;
    return id;
}

// The draft keeps its id, but its content becomes a new message with a new id, and history shows
// an addition followed by a deletion.
void mailbox::update_draft(const std::string& draft_id, std::string raw,
                           const std::string& thread_id) {
    auto it = drafts_.find(draft_id);
    if (it == drafts_.end()) throw not_found();
    // Parse first, so that a bad upload leaves the draft as it was.
    parse_message(raw);
    auto old_id = it->second;
    // The new message goes in before the old one leaves. If the old one were alone in thread_id,
    // removing it first would erase that thread and the insertion would fail with a 404.
    const auto& m = insert_message(std::move(raw), {"DRAFT"}, clock_.now_ms(), thread_id);
    auto new_id = m.id;
    remove_message(old_id, true);
    // remove_message has erased the draft's entry along with the old message, so it is created
    // again here.
    drafts_[draft_id] = new_id;
}

const fake_message& mailbox::draft_message(const std::string& draft_id) const {
    auto it = drafts_.find(draft_id);
    if (it == drafts_.end()) throw not_found();
    return messages_.at(it->second);
}

void mailbox::delete_draft(const std::string& draft_id) {
    auto it = drafts_.find(draft_id);
    if (it == drafts_.end()) throw not_found();
    // This erases the drafts_ entry as well, so there is nothing left to clean up.
    remove_message(it->second, true);
}

// Turns the draft into a sent message in place: the message id and thread stay, while the draft id
// stops existing. Drafts without any recipient are refused before anything changes.
const fake_message& mailbox::send_draft(const std::string& draft_id) {
    auto it = drafts_.find(draft_id);
    if (it == drafts_.end()) throw not_found();
    auto& m = messages_.at(it->second);
    const auto& p = m.parsed;
    if (trim(p.to).empty() && trim(p.cc).empty() && trim(p.bcc).empty())
        throw bad_request("Invalid To header");
    drafts_.erase(it);
    // The message is filed at the moment it leaves.
    message_order_.erase({m.internal_date, parse_hex_id(m.id)});
    // The index entry is found by its date, so it is taken out under the old date before this line
    // and put back under the new one after it.
    m.internal_date = clock_.now_ms();
    message_order_.insert({m.internal_date, parse_hex_id(m.id)});
    auto& thread = threads_.at(m.thread_id);
    // The new date can move the message within its thread, and thread_reindex needs the list in
    // order again.
    std::stable_sort(thread.message_ids.begin(), thread.message_ids.end(), [&](auto& a, auto& b) {
        return messages_.at(a).internal_date < messages_.at(b).internal_date;
    });
    thread_reindex(m.thread_id, true);
    std::vector<std::string> add = {"SENT"};
    auto self = to_lower(email_);
    // A message that names the account's own address in To, Cc or Bcc also arrives in its inbox,
    // unread.
    if (to_lower(p.to + "," + p.cc + "," + p.bcc).find(self) != std::string::npos) {
        add.push_back("INBOX");
        add.push_back("UNREAD");
    }
    // Adds two history records, one for the new labels and one for the loss of DRAFT.
    change_labels(m, add, {"DRAFT"});
    return m;
}

// Uses only the query, page token and size of the request; its labels and include_spam_trash play
// no part here.
list_page<std::pair<std::string, const fake_message*>> mailbox::list_drafts(
    const list_request& request) const {
    search_query query(request.q, *this);
    // Drafts have no standing index, so one is built for each call in the form page_through
    // expects. draft_by_message leads from a message's number back to its draft id.
    std::set<order_key> order;
    std::map<std::uint64_t, std::string> draft_by_message;
    for (const auto& [draft, mid] : drafts_) {
        const auto& m = messages_.at(mid);
        order.insert({m.internal_date, parse_hex_id(mid)});
        draft_by_message[parse_hex_id(mid)] = draft;
    }
    auto lookup = [&](const order_key& k) -> const fake_message& {
        return messages_.at(hex_id(k.id));
    };
    auto page = page_through<order_key>(
        order, request.page_token, request.max_results,
        [&](const order_key& k) { return query.matches(lookup(k)); },
        [&](const order_key& k) { return std::make_pair(draft_by_message.at(k.id), &lookup(k)); });
    for (const auto& k : order) page.result_size_estimate += query.matches(lookup(k)) ? 1 : 0;
    return page;
}

// ---- history ----

mailbox::history_page mailbox::list_history(std::uint64_t start_id, const std::string& label_id,
                                            const std::vector<std::string>& types,
                                            const std::string& page_token,
                                            std::size_t max_results) const {
    // Records up to history_floor_ are gone, so an older start gets a 404; a start equal to the
    // floor is accepted.
    if (start_id < history_floor_) throw not_found();
    std::uint64_t after = start_id;
    if (!page_token.empty()) {
        try {
            // A page token replaces the start id as the position to read from, though the start id
            // must still pass the floor check above.
            after = std::stoull(base64url_decode(page_token));
        } catch (const std::exception&) {
            throw bad_request("Invalid pageToken");
        }
    }
    static const std::map<std::string, std::string> k_list_of = {
        {"messageAdded", "messagesAdded"},
        {"messageDeleted", "messagesDeleted"},
        {"labelAdded", "labelsAdded"},
        {"labelRemoved", "labelsRemoved"}};
    history_page page;
    const std::size_t limit = page_size(max_results);
    for (const auto& r : history_) {
        if (r.id <= after) continue;
        if (!label_id.empty() && !r.labels.count(label_id)) continue;
        if (!types.empty() && std::find(types.begin(), types.end(), r.kind) == types.end())
            continue;
        // A token is given only if another matching record exists. With a limit of 2 and matches
        // 11, 12 and 15, the page holds 11 and 12, its token encodes "12", and the next call goes
        // on with 15.
        if (page.records.size() == limit) {
            auto token = base64url_encode(page.records.back()["id"].get<std::string>());
            token.erase(std::remove(token.begin(), token.end(), '='), token.end());
            page.next_page_token = token;
            break;
        }
        page.records.push_back(r.body);
    }
    return page;
}

// Makes every start id below the current one fail with a 404, so a client has to sync afresh. The
// numbering itself goes on.
void mailbox::expire_history() {
    history_.clear();
    history_floor_ = history_id_;
}

// Ignores the case of the address and returns the stored entry itself, so changes made through the
// reference last.
nlohmann::json& mailbox::send_as_entry(const std::string& email) {
    for (auto& entry : send_as_) {
        if (to_lower(entry["sendAsEmail"].get<std::string>()) == to_lower(email)) return entry;
    }
    throw not_found();
}

}  // namespace fake_google
