// A Gmail label as users.labels.list or users.labels.get answered it, read
// once from the JSON. The answer is outside input: a field of the wrong type
// reads as absent, and the texts are kept exactly as they came (a name may
// hold "/", quotes, "%" or control characters; it is data, never part of a
// query or a path).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct VKOGmailLabelColorPair {
    std::optional<std::string> textColor;
    std::optional<std::string> backgroundColor;
};

struct VKOGmailLabel {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> type;
    std::optional<std::string> labelListVisibility;
    std::optional<std::string> messageListVisibility;
    std::optional<VKOGmailLabelColorPair> color;
    std::optional<std::int64_t> messagesTotal;
    std::optional<std::int64_t> messagesUnread;
    std::optional<std::int64_t> threadsTotal;
    std::optional<std::int64_t> threadsUnread;

    static VKOGmailLabel from_json(const nlohmann::json& json);
    // The `labels` of a users.labels.list answer; empty when it has none.
    static std::vector<VKOGmailLabel> list_from_json(const nlohmann::json& json);
};
