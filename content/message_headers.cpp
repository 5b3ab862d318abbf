// Headers and dates of an imported message.
#include <gmime/gmime.h>

#include <algorithm>

#include "content/address_utility.h"
#include "content/gmail_json.h"
#include "content/mail_text.h"
#include "content/message_id_utility.h"
#include "content/rfc822_date_formatter.h"
#include "platform/entity/stack.h"
#include "store/message_utility.h"
#include "store/model/model.h"

namespace {

using platform::entity::key;
using platform::entity::transaction;

// A Message-ID as stored: without its angle brackets. Folding and padding
// blanks are dropped too, or a reply's References would never meet the
// Message-ID they name.
std::string bare_message_id(std::string_view value) {
    std::string out;
    for (char c : value)
        if (c != '<' && c != '>') out.push_back(c);
    auto first = out.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    auto last = out.find_last_not_of(" \t\r\n");
    return out.substr(first, last - first + 1);
}

std::shared_ptr<VKOMessageId> message_id_row(const std::string& text, transaction& tx) {
    if (auto row = VKOMessageUtility::find_message_id(text, tx)) return row;
    auto row = tx.insert<VKOMessageId>();
    row->set_messageId(text);
    return row;
}

std::vector<std::string> message_id_pieces(std::string_view value) {
    std::vector<std::string> out;
    std::string piece;
    auto flush = [&] {
        auto id = bare_message_id(piece);
        if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
        piece.clear();
    };
    for (char c : value) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            flush();
        } else {
            piece.push_back(c);
        }
    }
    flush();
    return out;
}

// Makes a to-many set exactly `wanted`, touching only what differs.
template <class Row, class Get, class Add, class Remove>
void replace_set(const std::vector<std::shared_ptr<Row>>& wanted, Get get, Add add, Remove remove) {
    auto current = get();
    for (auto& row : current)
        if (std::find(wanted.begin(), wanted.end(), row) == wanted.end()) remove(row);
    for (auto& row : wanted)
        if (std::find(current.begin(), current.end(), row) == current.end()) add(row);
}

// Dates RFC 5322 allows that the fixed patterns do not read (two-digit
// years, a weekday that does not fit the day, obsolete zones) through
// GMime's reader; its failure value (the epoch) counts as none.
std::optional<platform::entity::date> lenient_date(const std::string& value) {
    g_mime_init();
    GDateTime* parsed = g_mime_utils_header_decode_date(value.c_str());
    if (!parsed) return std::nullopt;
    auto seconds = g_date_time_to_unix(parsed);
    g_date_time_unref(parsed);
    if (seconds == 0) return std::nullopt;
    return platform::entity::date(std::chrono::seconds(seconds));
}

}  // namespace

std::shared_ptr<VKOMessageId> VKOMessageUtility::find_message_id(const std::string& message_id,
                                                                 transaction& tx) {
    return tx.fetch_one<VKOMessageId>(key("messageId") == message_id);
}

bool VKOMessageUtility::parse_headers(VKOMessage& m, const nlohmann::json& gmail_message,
                                      transaction& tx) {
    const auto* payload = gmail_json::payload(gmail_message);
    if (!payload) return false;
    if (const auto* headers = gmail_json::member(*payload, "headers");
        headers && headers->is_array()) {
        for (const auto& header : *headers) {
            auto name = gmail_json::text(header, "name");
            if (!name) continue;
            auto value = mail_text::to_utf8(gmail_json::text(header, "value").value_or(""));
            auto lower = mail_text::ascii_lower(*name);
            if (lower == "subject") {
                if (gmail_json::member(header, "value"))
                    m.set_subject(mail_text::decode_header_text(value));
            } else if (lower == "message-id") {
                m.set_messageId(message_id_row(bare_message_id(value), tx));
            } else if (lower == "from") {
                auto from = VKOAddressUtility::parse_address(value, tx);
                if (from)
                    m.set_from(from);
                else
                    m.set_from(nullptr);
            } else if (lower == "to" || lower == "cc" || lower == "bcc" || lower == "reply-to") {
                auto rows = VKOAddressUtility::parse_address_list(value, tx);
                if (lower == "to")
                    replace_set(
                        rows, [&] { return m.to(); }, [&](auto& a) { m.add_to(a); },
                        [&](auto& a) { m.remove_to(a); });
                else if (lower == "cc")
                    replace_set(
                        rows, [&] { return m.cc(); }, [&](auto& a) { m.add_cc(a); },
                        [&](auto& a) { m.remove_cc(a); });
                else if (lower == "bcc")
                    replace_set(
                        rows, [&] { return m.bcc(); }, [&](auto& a) { m.add_bcc(a); },
                        [&](auto& a) { m.remove_bcc(a); });
                else
                    replace_set(
                        rows, [&] { return m.replyTo(); }, [&](auto& a) { m.add_replyTo(a); },
                        [&](auto& a) { m.remove_replyTo(a); });
            } else if (lower == "references" || lower == "in-reply-to") {
                std::vector<std::shared_ptr<VKOMessageId>> rows;
                for (auto& id : message_id_pieces(value)) rows.push_back(message_id_row(id, tx));
                if (lower == "references") {
                    m.set_referencesText(VKOMessageIdUtility::join_ids(message_id_pieces(value)));
                    replace_set(
                        rows, [&] { return m.references(); }, [&](auto& x) { m.add_references(x); },
                        [&](auto& x) { m.remove_references(x); });
                } else
                    replace_set(
                        rows, [&] { return m.inReplyTo(); }, [&](auto& x) { m.add_inReplyTo(x); },
                        [&](auto& x) { m.remove_inReplyTo(x); });
            } else if (lower == "date" && !value.empty()) {
                auto date = RFC822DateFormatter::shared().parse_date(value);
                if (!date) date = lenient_date(value);
                if (date) m.set_date(date);
            }
        }
    }
    auto millis = gmail_json::unsigned_number(gmail_message, "internalDate").value_or(0);
    // Seconds that fit the clock: anything past year 9999 counts as none.
    std::uint64_t seconds = millis / 1000;
    if (seconds > 253402300799ULL) seconds = 0;
    m.set_internal_date(platform::entity::date(std::chrono::seconds(seconds)));
    if (!m.date()) m.set_date(m.internal_date());
    if (!m.from()) m.set_from(VKOAddressUtility::find_or_create_address("Unknown", "Unknown", tx));
    return true;
}
