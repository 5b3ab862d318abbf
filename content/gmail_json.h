// Reading Gmail's message resource as it comes over the wire. Every field
// may be missing or of the wrong type in a hostile or broken answer; these
// readers treat such a field as absent and never throw.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace gmail_json {

// The member when it is a non-null value of an object; none otherwise.
const nlohmann::json* member(const nlohmann::json& object, const char* name);
// The member as text (numbers spelled in decimal); none when absent.
std::optional<std::string> text(const nlohmann::json& object, const char* name);
// The member as an unsigned number, from a number or a decimal text; none
// when absent, negative or not a number.
std::optional<std::uint64_t> unsigned_number(const nlohmann::json& object, const char* name);
// The payload of a message, none when it has none.
const nlohmann::json* payload(const nlohmann::json& message);

}  // namespace gmail_json
