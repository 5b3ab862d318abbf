/*
 * Looks up a named setting in the environment, then in a JSON settings file, then in the caller's
 * fallback. The file is read anew whenever the environment has no answer, so an edit takes effect
 * at the next lookup. service_url_setting also checks the address it gets, the fallback included.
 */
#include "Core/settings/service_settings.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Core/logging/log.h"
#include "platform/net/url.h"

namespace {

std::optional<std::string> from_file(std::string_view name) {
    std::ifstream in(service_settings_file());
    if (!in) return std::nullopt;
    // With exceptions turned off, broken JSON gives a discarded value, which fails the object test
    // below just as an array does.
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object()) {
        log_warn("service_settings the settings file is not a JSON object; it is ignored");
        return std::nullopt;
    }
    auto it = doc.find(std::string(name));
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string service_setting_env_name(std::string_view name) {
    std::string env = "KOVA_";
    // unsigned char keeps std::isalnum defined for bytes above 127. A name like "mail.url" becomes
    // KOVA_MAIL_URL.
    for (unsigned char c : name) {
        env += std::isalnum(c) ? static_cast<char>(std::toupper(c)) : '_';
    }
    return env;
}

std::filesystem::path service_settings_file() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".config";
    }
    return base / "KovaOSX7" / "settings.json";
}

std::string service_setting(std::string_view name, std::string_view fallback) {
    // A variable set to empty text still counts: it hides the file and the fallback, and
    // service_url_setting then returns nothing.
    if (const char* env = std::getenv(service_setting_env_name(name).c_str())) return env;
    if (auto value = from_file(name)) return *value;
    return std::string(fallback);
}

std::optional<std::string> service_url_setting(std::string_view name, std::string_view fallback) {
    std::string url = service_setting(name, fallback);
    if (url.empty()) return std::nullopt;
    if (!platform::is_secure_or_loopback(url)) {
        log_warn("service_settings refused " + std::string(name) +
                 ": only https, or http to this machine, is allowed");
        return std::nullopt;
    }
    // Credentials in an address end up in logs and in every redirect.
    if (platform::parse_url(url)->has_user_info) {
        log_warn("service_settings refused " + std::string(name) +
                 ": an address may not hold a user name or password");
        return std::nullopt;
    }
    return url;
}
