/*
 * Parses bytes with nlohmann::json and rethrows its parse_error as json_error, keeping only the
 * position of the failure.
 */
#include "platform/net/json_reader.h"

#include <string>

namespace platform {

nlohmann::json read_json(std::string_view bytes) {
    try {
        return nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::parse_error& e) {
        throw json_error("The data is not valid JSON (byte " + std::to_string(e.byte) + ")");
    }
}

}  // namespace platform
