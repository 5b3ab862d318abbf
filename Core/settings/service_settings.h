// Named settings of the services Kova talks to: addresses, client ids, keys.
//
// A setting has a snake_case name ("newsletter_url", "gmail_base_url",
// "oauth_client_id"...) and resolves, first match wins, from
//   1. the environment variable KOVA_<NAME in upper case> (so "ip_lookup_url"
//      is KOVA_IP_LOOKUP_URL), which tests use to point services at loopback;
//      set but empty, it switches the setting off;
//   2. the settings file $XDG_CONFIG_HOME/KovaOSX7/settings.json (else
//      ~/.config/KovaOSX7/settings.json): one JSON object whose members are
//      the names, each with a text value, for example
//          { "newsletter_key": "...", "ip_lookup_url": "https://..." }
//      (members that are not text are ignored);
//   3. the built-in default that the caller passes: only public, non-secret
//      values belong in the code; a key or a secret defaults to empty.
// The file is read at each look-up, so an edit takes effect without a
// restart. Values are never logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The value of the setting, or `fallback` when neither the environment nor
// the settings file sets it.
std::string service_setting(std::string_view name, std::string_view fallback = {});

// A setting that is the address of a service: as service_setting, but an
// address that is neither https nor plain http to a loopback host, or that
// holds a user name or password, is refused (logged, without its value) and
// gives none; so does an empty one.
std::optional<std::string> service_url_setting(std::string_view name,
                                               std::string_view fallback = {});

// KOVA_ followed by the name in upper case, other characters than letters
// and digits as "_".
std::string service_setting_env_name(std::string_view name);

// Where the settings file is looked for.
std::filesystem::path service_settings_file();
