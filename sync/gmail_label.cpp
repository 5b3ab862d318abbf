/*
 * Two tolerant readers, one for texts and one for counters, pick the label's fields out of parsed
 * JSON, so an unusable field is lost alone and the rest of the label survives. The list reader
 * passes each array element through the single-label reader and keeps the order.
 */
#include "sync/gmail_label.h"

#include <limits>

namespace {

// An empty string counts as present and is kept; a JSON null reads as absent.
std::optional<std::string> text(const nlohmann::json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Gmail sends the counters as JSON integers; anything else, or a value that
// does not fit, reads as absent.
std::optional<std::int64_t> counter(const nlohmann::json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end()) return std::nullopt;
    // Asked first because is_number_integer is true for unsigned numbers too. Without the range
    // check, a value above 9223372036854775807 would turn negative in the conversion.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    // Negative integers pass unchanged; 12.0 and "12" are not integers and read as absent.
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

VKOGmailLabel VKOGmailLabel::from_json(const nlohmann::json& json) {
    VKOGmailLabel label;
    if (!json.is_object()) return label;
    label.id = text(json, "id");
    label.name = text(json, "name");
    label.type = text(json, "type");
    label.labelListVisibility = text(json, "labelListVisibility");
    label.messageListVisibility = text(json, "messageListVisibility");
    // An empty colour object still gives a pair, with both members absent.
    if (auto it = json.find("color"); it != json.end() && it->is_object())
        label.color = VKOGmailLabelColorPair{text(*it, "textColor"), text(*it, "backgroundColor")};
    label.messagesTotal = counter(json, "messagesTotal");
    label.messagesUnread = counter(json, "messagesUnread");
    label.threadsTotal = counter(json, "threadsTotal");
    label.threadsUnread = counter(json, "threadsUnread");
    return label;
}

std::vector<VKOGmailLabel> VKOGmailLabel::list_from_json(const nlohmann::json& json) {
    std::vector<VKOGmailLabel> out;
    if (!json.is_object()) return out;
    auto it = json.find("labels");
    if (it == json.end() || !it->is_array()) return out;
    // An element that is not an object adds a label without any fields, so the result is as long
    // as the array.
    for (const auto& entry : *it) out.push_back(from_json(entry));
    return out;
}
