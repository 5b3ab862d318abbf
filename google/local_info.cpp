/*
 * Gathers what can be learned about where the user is and shapes it into the newsletter sign-up.
 * Two sources are kept apart: the answer of an IP lookup, stored in VKOLocalInfo by
 * apply_local_info, and the system's locale and time zone, read afresh by current_locale_facts at
 * each call. is_eu consults both, and newsletter_signup_body writes them under separate keys.
 */
#include "google/local_info.h"

#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>

#include "Core/logging/log.h"
#include "Core/operations/base_operation.h"
#include "Core/settings/service_settings.h"

namespace {

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string trim(std::string_view s) {
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The locale name the process's messages follow, as POSIX spells it.
std::string posix_locale_name() {
    // The first variable with a non-empty value wins, in the precedence POSIX gives them; an empty
    // one counts as unset.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(var);
        if (value && *value) return value;
    }
    return {};
}

// The text of an operation's error for a log line (never a secret: errors
// carry no request addresses or keys).
std::string error_text(const VKOBaseOperation& op) {
    try {
        if (auto e = op.error_ptr()) std::rethrow_exception(e);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    auto err = op.error();
    return err ? err->localized_description() : std::string("unknown error");
}

}  // namespace

std::shared_ptr<QDMailChimpList> newsletter_list_from_settings() {
    std::string id = service_setting("newsletter_list_id");
    if (id.empty()) return nullptr;
    auto list = std::make_shared<QDMailChimpList>();
    list->double_optin = false;
    list->send_welcome = true;
    list->update_existing = true;
    list->name = id;
    return list;
}

VKOLocalInfo& VKOLocalInfo::shared() {
    static VKOLocalInfo info;
    return info;
}

platform::operation_queue& VKOLocalInfo::newsletter_queue() {
    if (!newsletter_queue_) newsletter_queue_ = std::make_unique<platform::operation_queue>();
    return *newsletter_queue_;
}

const std::vector<std::string>& VKOLocalInfo::eu_iso_codes() const {
    static const std::vector<std::string> codes = {
        "AT", "BE", "BG", "CY", "CZ", "DE", "DK", "EE", "ES", "FI", "FR", "GB", "GR", "HR",
        "HU", "IE", "IT", "LT", "LU", "LV", "MT", "NL", "PL", "PT", "RO", "SE", "SI", "SK"};
    return codes;
}

// One match is enough, tried from the stored country to the locale's region to the continent. A
// stored "US" with the locale "de_DE.UTF-8" still gives true, and so does "CH" with the continent
// "EU", although "CH" is not in the list.
bool VKOLocalInfo::is_eu() const {
    const auto& codes = eu_iso_codes();
    auto listed = [&](const std::optional<std::string>& code) {
        return code && std::find(codes.begin(), codes.end(), upper(*code)) != codes.end();
    };
    if (listed(my_country_code)) return true;
    if (listed(current_locale_facts().region_code)) return true;
    return upper(my_continent_code.value_or("")) == "EU";
}

void VKOLocalInfo::apply_local_info(const std::shared_ptr<VKOBaseOperation>& op) {
    if (!op) return;
    // A failed lookup, or one without a dictionary result, returns before any field is touched, so
    // the facts of an earlier lookup stay.
    if (op->error_ptr()) {
        ::log_error("VKOAllIpOperation " + error_text(*op));
        return;
    }
    auto dict = op->result_as<VKOLocalInfoDictionary>();
    if (!dict) return;
    auto entry = [&](const char* key) -> std::optional<std::string> {
        auto it = dict->find(key);
        if (it == dict->end()) return std::nullopt;
        return it->second;
    };
    // All four are overwritten together; a key missing from the answer clears its field, so no
    // value of an earlier lookup is mixed with the new ones.
    my_ip = entry("ip");
    my_country_name = entry("country");
    my_country_code = entry("country_code");
    my_continent_code = entry("continent_code");
}

system_locale_facts current_locale_facts() {
    system_locale_facts facts;
    // "ll_RR.codeset@modifier"; C and POSIX name no language or region.
    std::string name = posix_locale_name();
    // "de_AT.UTF-8@euro" is cut to "de_AT", then split into language "de" and region "AT"; a bare
    // "de" leaves the region unset.
    name = name.substr(0, name.find_first_of(".@"));
    if (!name.empty() && name != "C" && name != "POSIX") {
        auto sep = name.find_first_of("_-");
        std::string language = name.substr(0, sep);
        if (!language.empty()) facts.language_code = language;
        if (sep != std::string::npos && sep + 1 < name.size())
            facts.region_code = upper(name.substr(sep + 1));
    }
    if (facts.region_code) {
        // The region's name is asked for in the user's own language, or in English when the locale
        // names none.
        icu::Locale display(facts.language_code.value_or("en").c_str());
        icu::Locale region("", facts.region_code->c_str());
        icu::UnicodeString text;
        region.getDisplayCountry(display, text);
        std::string utf8;
        text.toUTF8String(utf8);
        // ICU echoes an unknown code back; that is no name.
        if (!utf8.empty() && utf8 != *facts.region_code) facts.region_name = utf8;
    }
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    if (zone) {
        icu::UnicodeString id;
        zone->getID(id);
        id.toUTF8String(facts.time_zone);
    }
    return facts;
}

std::string signup_device_name(const std::string& model) {
    // "Model14,2" loses everything from the comma on, then its digits, and gives "Model"; the cut
    // is needed because the step after it removes digits only.
    std::string name = model.substr(0, model.find(','));
    name.erase(std::remove_if(name.begin(), name.end(),
                              [](unsigned char c) { return c >= '0' && c <= '9'; }),
               name.end());
    return name;
}

nlohmann::ordered_json newsletter_signup_body(const newsletter_signup_facts& facts) {
    nlohmann::ordered_json body;
    // An unset value leaves its key out of the body altogether instead of writing null.
    auto optional = [&](const char* key, const std::optional<std::string>& value) {
        if (value) body[key] = *value;
    };
    body["list_id"] = facts.list_id;
    body["api_key"] = facts.api_key;
    body["mail"] = facts.mail;
    optional("CONFIRM_IP", facts.ip);
    // Written in every case, unlike the optional keys: "Europe/Berlin" goes out as
    // "EUROPE/BERLIN", and an empty zone as an empty text.
    body["TIMEZONE"] = upper(facts.locale.time_zone);
    optional("CC", facts.locale.region_code);
    optional("COUNTRY", facts.locale.region_name);
    optional("LANGUAGE", facts.locale.language_code);
    // The _R keys carry the country and continent given apart from the locale, next to the
    // locale's own CC and COUNTRY, so the two may disagree in one body.
    optional("CC_R", facts.country_code);
    optional("COUNTRY_R", facts.country_name);
    optional("CONTINENT_R", facts.continent_code);
    if (facts.device_model) body["DEVICE"] = signup_device_name(*facts.device_model);
    body["ADD"] = 1;
    body["GDPR"] = 1;
    optional("APPID", facts.app_id);
    return body;
}

std::optional<std::string> parse_text_ip_page(const std::string& page) {
    static constexpr std::string_view kMarker = "Address:";
    auto at = page.find(kMarker);
    if (at == std::string::npos) return std::nullopt;
    // A second marker makes the page ambiguous, so no address is taken rather than the first.
    if (page.find(kMarker, at + kMarker.size()) != std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(page).substr(at + kMarker.size());
    // Reads up to the next tag, or to the end of the page when none follows: "Address: X </body>"
    // gives "X" after trimming.
    rest = rest.substr(0, rest.find('<'));
    std::string address = trim(rest);
    // An empty address is none: the next service must still be asked.
    if (address.empty()) return std::nullopt;
    return address;
}
