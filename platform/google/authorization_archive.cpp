/*
 * Turns an authorization session into JSON bytes and back. Writing puts a format name and a
 * version beside the fields; reading checks these two before it takes any field, then fills a
 * fresh state. Refusals leave as authorization_archive_error, so a caller has one type to catch.
 * describe() stands apart and gives the log text.
 */
#include "platform/google/authorization_archive.h"

#include <nlohmann/json.hpp>

namespace platform::google {

namespace {

constexpr std::string_view kFormat = "kova.authorization";
constexpr int kVersion = 1;

using json = nlohmann::json;

// The messages passed in name the field or the fault, not the field's content, which keeps token
// text out of the error.
[[noreturn]] void damaged(const std::string& why) {
    throw authorization_archive_error("damaged authorization archive: " + why);
}

// A missing or null field reads as empty text; only a value of another type is damage. An archive
// without refresh_token thus loads with an empty one.
std::string string_field(const json& archive, const char* key) {
    auto it = archive.find(key);
    if (it == archive.end() || it->is_null()) return {};
    if (!it->is_string()) damaged(std::string(key) + " is not a text");
    return it->get<std::string>();
}

}  // namespace

std::vector<std::uint8_t> archive_authorization(const AuthorizationState& state) {
    json archive = {
        {"format", kFormat},
        {"version", kVersion},
        {"refresh_token", state.refresh_token},
        {"access_token", state.access_token},
        {"user_id", state.user_id},
        {"user_email", state.user_email},
        {"user_email_is_verified", state.user_email_is_verified},
    };
    if (state.access_token_expiration) {
        // Only whole seconds are kept: an expiry 100.7 s after the epoch comes back as 100 s, and
        // the two states then compare unequal.
        archive["access_token_expiration"] = std::chrono::duration_cast<std::chrono::seconds>(
                                                 state.access_token_expiration->time_since_epoch())
                                                 .count();
    }
    try {
        // dump() does the encoding check: it throws type_error on text that is not UTF-8.
        std::string text = archive.dump();
        return {text.begin(), text.end()};
    } catch (const json::type_error&) {
        throw authorization_archive_error("cannot archive an authorization: a text is not UTF-8");
    }
}

std::optional<AuthorizationState> unarchive_authorization(std::span<const std::uint8_t> data) {
    if (data.empty()) return std::nullopt;
    // With exceptions off, bad input gives a discarded value instead of a parse_error.
    json archive = json::parse(data.begin(), data.end(), nullptr, false);
    if (archive.is_discarded()) damaged("not readable");
    if (!archive.is_object()) damaged("not a session");
    if (string_field(archive, "format") != kFormat) damaged("not a session archive");
    auto version = archive.find("version");
    if (version == archive.end() || !version->is_number_integer()) damaged("no version");
    // Any version but 1 is refused, a lower number such as 0 as well.
    if (version->get<std::int64_t>() != kVersion) {
        throw authorization_archive_error("authorization archive of unknown version " +
                                          version->dump());
    }

    AuthorizationState state;
    state.refresh_token = string_field(archive, "refresh_token");
    state.access_token = string_field(archive, "access_token");
    state.user_id = string_field(archive, "user_id");
    state.user_email = string_field(archive, "user_email");
    if (auto it = archive.find("user_email_is_verified"); it != archive.end()) {
        // A null counts as damage here, unlike in the text fields and the expiry; a missing flag
        // stays false.
        if (!it->is_boolean()) damaged("user_email_is_verified is not a flag");
        state.user_email_is_verified = it->get<bool>();
    }
    if (auto it = archive.find("access_token_expiration"); it != archive.end() && !it->is_null()) {
        if (!it->is_number_integer()) damaged("access_token_expiration is not a time");
        state.access_token_expiration =
            std::chrono::system_clock::time_point(std::chrono::seconds(it->get<std::int64_t>()));
    }
    return state;
}

std::string describe(const AuthorizationState& state) {
    // Tokens are reduced to "none" or "present", so the line can tell whether a session could
    // refresh without showing the secret.
    std::string text = "authorization user_id=" + state.user_id + " email=" + state.user_email +
                       " verified=" + (state.user_email_is_verified ? "1" : "0") +
                       " refresh_token=" + (state.refresh_token.empty() ? "none" : "present") +
                       " access_token=" + (state.access_token.empty() ? "none" : "present");
    if (state.access_token_expiration) {
        text += " expires=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                 state.access_token_expiration->time_since_epoch())
                                                 .count());
    }
    return text;
}

}  // namespace platform::google
