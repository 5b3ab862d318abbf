// The one way native code writes a call of a page function with values: the
// parameter goes in as the standard Base64 of its compact JSON, between single
// quotes. Base64 holds no quote, backslash or line break, so nothing a value
// holds can end the string or reach the script's source.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

// What one evaluation answered: the script's value (none when undefined), or
// the error when it failed.
struct script_answer {
    std::optional<nlohmann::json> value;
    std::optional<std::string> error;
};

// "f();" without a parameter, else "f('<base64 of the JSON>')" (no
// semicolon). Throws std::invalid_argument when the parameter is not an
// object or an array, or cannot be written as JSON (text that is not UTF-8).
std::string encoded_js_call(const std::string& function,
                            const std::optional<nlohmann::json>& parameter);

}  // namespace platform
