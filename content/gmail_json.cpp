/*
 * Looks up fields of a JSON object and converts them, with a failed conversion giving none. The
 * other readers all go through member, whose pointer refers into the object passed in and lasts
 * only as long as that object is alive and unchanged.
 */
#include "content/gmail_json.h"

#include <charconv>

namespace gmail_json {

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> text(const nlohmann::json& object, const char* name) {
    auto* m = member(object, name);
    if (!m) return std::nullopt;
    if (m->is_string()) return m->get<std::string>();
    if (m->is_number_unsigned()) return std::to_string(m->get<std::uint64_t>());
    if (m->is_number_integer()) return std::to_string(m->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::uint64_t> unsigned_number(const nlohmann::json& object, const char* name) {
    auto* m = member(object, name);
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    if (m->is_number_integer()) {
        auto v = m->get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    if (m->is_number_float()) {
        auto v = m->get<double>();
        // The negated test also catches NaN. The limit rounds to 2^64 as a double, so whatever
        // passes fits the cast; 12.7 gives 12.
        if (!(v >= 0) || v >= 18446744073709551615.0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    if (!m->is_string()) return std::nullopt;
    const auto& s = m->get_ref<const std::string&>();
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be digits within range: "12a", "-5" and an empty text give none.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

const nlohmann::json* payload(const nlohmann::json& message) {
    auto* p = member(message, "payload");
    return p && p->is_object() ? p : nullptr;
}

}  // namespace gmail_json
