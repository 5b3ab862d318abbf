/*
 * Finds the public IP address and its country through a chain of web requests, and posts the
 * newsletter sign-up for a waiting account. The operations with an execute() here only build and
 * order child steps. The URL operations do the traffic: should_execute checks the settings,
 * make_request builds the request, and finish_response turns the reply into a result or an error.
 * A later step can read what the step before it found through first_dependency(), as a string, a
 * JSON object or a VKOLocalInfoDictionary. VKOLocalInfo is read here but not written, so storing
 * the facts found is left to whoever takes the dictionary.
 */
#include "google/local_info_operations.h"

#include <glib.h>
#include <openssl/evp.h>

#include "Core/config/config.h"
#include "Core/logging/log.h"
#include "Core/operations/chain.h"
#include "Core/settings/service_settings.h"
#include "platform/net/url.h"

namespace {

// A step runs only when its service is configured.
bool configured(std::string_view step, std::initializer_list<std::string_view> settings) {
    for (auto name : settings) {
        // Names ending in "_url" must be accepted by service_url_setting, the same call
        // make_request uses later; other settings only have to be non-empty. For the country step,
        // "ip_country_url" takes the first path and "ip_country_key" the second.
        bool set = name.ends_with("_url") ? service_url_setting(name).has_value()
                                          : !service_setting(name).empty();
        if (!set) {
            // The first setting that fails ends the check, so a step lacking several logs just one
            // of them, by its name and not its value.
            log_info(std::string(step) + " skipped: the setting " + std::string(name) +
                     " is not set");
            return false;
        }
    }
    return true;
}

std::string base64(std::string_view bytes) {
    // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and
    // needs no extra room.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The pointer form of any_cast gives null for an empty any or another type instead of throwing, so
// a missing reply and invalid UTF-8 both come back as nullopt.
std::optional<std::string> utf8_text(const std::any& data) {
    const auto* bytes = std::any_cast<std::string>(&data);
    if (!bytes || !g_utf8_validate_len(bytes->data(), bytes->size(), nullptr)) return std::nullopt;
    return *bytes;
}

std::optional<std::string> json_text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    // A null, a number or an object under the key counts as absent; without the is_string test,
    // get<std::string>() would throw a type_error.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An object reply is the result; anything else is missing data.
void finish_with_object(VKOUrlConnOperation& op, const std::any& result, std::exception_ptr error) {
    if (error) {
        op.finish_op({}, error, true);
        return;
    }
    const auto* doc = std::any_cast<nlohmann::json>(&result);
    if (doc && doc->is_object()) {
        op.finish_op(*doc, nullptr, true);
    } else {
        op.finish_op({}, std::make_exception_ptr(VKOError(data_error::missing_data)), true);
    }
}

// Leaves the method at the request's default; the sign-up sets POST itself.
platform::http_request get_request(const std::string& url, std::chrono::milliseconds timeout) {
    platform::http_request request;
    request.url = url;
    request.timeout = timeout;
    return request;
}

// The text service's address, or the JSON service's "ip".
std::optional<std::string> address_of(const std::any& result) {
    if (const auto* text = std::any_cast<std::string>(&result)) {
        if (!text->empty()) return *text;
    } else if (const auto* doc = std::any_cast<nlohmann::json>(&result)) {
        if (doc->is_object()) return json_text(*doc, "ip");
    }
    return std::nullopt;
}

}  // namespace

void VKOLocalInfoOperation::execute() {
    auto all_ip = std::make_shared<VKOAllIpOperation>();
    auto country = std::make_shared<VKOCountryCodeOperation>();
    // With both steps tolerant, the completion below still gets to finish with whatever was found,
    // down to an empty dictionary.
    make_tolerant(*all_ip);
    make_tolerant(*country);
    VKOOperationList ops{all_ip, country};
    add_children(ops);
    auto me = std::static_pointer_cast<VKOBaseOperation>(shared_from_this());
    // The lambda captures the operation weakly so that it does not own it; if the operation is
    // gone by then, there is nothing left to finish.
    std::weak_ptr<VKOBaseOperation> weak = me;
    add_chain(sub_queue(), ops, chain_continue_completion(me, [weak](const VKOOperationList& done) {
                  auto self = weak.lock();
                  if (!self) return;
                  VKOLocalInfoDictionary dict;
                  if (!done.empty()) {
                      // Results are read by position: done[0] is the address step, done[1] the
                      // country step. The copy stays in a local because the any_cast pointers
                      // below point into it.
                      std::any first = done[0]->result();
                      if (const auto* text = std::any_cast<std::string>(&first)) {
                          if (!text->empty()) dict["ip"] = *text;
                      } else if (const auto* doc = std::any_cast<nlohmann::json>(&first);
                                 doc && doc->is_object()) {
                          if (auto ip = json_text(*doc, "ip")) dict["ip"] = *ip;
                          // This is a first value for the country: a "country_code" from the
                          // country service overwrites it in the loop below. With "cc" as "DE" and
                          // no country reply, the dictionary holds "country_code" = "DE" and no
                          // "country".
                          if (auto cc = json_text(*doc, "cc")) dict["country_code"] = *cc;
                      }
                  }
                  if (done.size() > 1) {
                      if (auto doc = done[1]->result_as<nlohmann::json>();
                          doc && doc->is_object()) {
                          for (const char* key : {"country_code", "continent_code", "country"}) {
                              if (auto value = json_text(*doc, key)) dict[key] = *value;
                          }
                      }
                  }
                  self->finish(dict, nullptr);
              }));
}

void VKOAllIpOperation::execute() {
    auto text_service = std::make_shared<VKOGetDynIpOperation>();
    auto json_service = std::make_shared<VKOGetMyIpOperation>();
    make_tolerant(*text_service);
    make_tolerant(*json_service);
    // An address from the text service makes the JSON step cancel itself.
    text_service->interrupt_chain_on_result = true;
    // The order of the list is the order of preference: the JSON service is there for when the
    // text service was skipped, failed or found no address.
    run_children({text_service, json_service}, chain_mode::op_last_good);
}

bool VKOGetDynIpOperation::should_execute() {
    return configured("VKOGetDynIpOperation", {"ip_text_lookup_url"});
}

platform::http_request VKOGetDynIpOperation::make_request() {
    auto base = service_url_setting("ip_text_lookup_url");
    // should_execute has already seen this setting, but it is read afresh here and must be tested
    // before it is dereferenced.
    if (!base) throw VKOError(gmail_error::invalid_url);
    return get_request(platform::join_url(*base, "cgi-bin/check_ip.cgi"), timeout);
}

void VKOGetDynIpOperation::finish_response(std::any result,
                                           const std::optional<platform::http_response>&,
                                           std::exception_ptr error) {
    if (error) {
        finish_op({}, error, true);
        return;
    }
    auto page = utf8_text(result);
    if (!page) {
        finish_op({}, std::make_exception_ptr(VKOError(data_error::missing_data)), true);
        return;
    }
    if (auto address = parse_text_ip_page(*page)) {
        finish_op(*address, nullptr, true);
    } else {
        // A readable page without an address ends with neither result nor error, which leaves the
        // JSON service its turn in VKOAllIpOperation.
        finish_op({}, nullptr, true);
    }
}

bool VKOGetMyIpOperation::should_execute() {
    return configured("VKOGetMyIpOperation", {"ip_json_lookup_url"});
}

platform::http_request VKOGetMyIpOperation::make_request() {
    auto base = service_url_setting("ip_json_lookup_url");
    if (!base) throw VKOError(gmail_error::invalid_url);
    return get_request(*base, timeout);
}

void VKOGetMyIpOperation::finish_response(std::any result,
                                          const std::optional<platform::http_response>&,
                                          std::exception_ptr error) {
    finish_with_object(*this, result, error);
}

bool VKOCountryCodeOperation::should_execute() {
    return configured("VKOCountryCodeOperation", {"ip_country_url", "ip_country_key"});
}

platform::http_request VKOCountryCodeOperation::make_request() {
    std::optional<std::string> address = ip;
    // An empty string counts as no address at each stage, so it falls through to the next source
    // instead of being sent.
    if (!address || address->empty()) address = VKOLocalInfo::shared().my_ip;
    if (!address || address->empty()) {
        auto previous = first_dependency();
        // VKOAllIpOperation may end with a plain string or a JSON object, and address_of reads
        // both.
        address = previous ? address_of(previous->result()) : std::nullopt;
    }
    if (!address || address->empty()) throw VKOError(data_error::missing_data);
    auto base = service_url_setting("ip_country_url");
    if (!base) throw VKOError(gmail_error::invalid_url);
    // The key becomes part of the address, so this URL must stay out of log lines.
    std::string url = platform::url_with_query(
        *base, {{"ip", *address}, {"auth", service_setting("ip_country_key")}});
    if (!platform::parse_url(url)) throw VKOError(gmail_error::invalid_url);
    return get_request(url, timeout);
}

void VKOCountryCodeOperation::finish_response(std::any result,
                                              const std::optional<platform::http_response>&,
                                              std::exception_ptr error) {
    finish_with_object(*this, result, error);
}

void VKONewsletterOperation::execute() {
    if (!account_shadow) throw VKOError(data_error::missing_account);
    // Tested before any child is built, so an account in another state costs no request and ends
    // without an error.
    if (account_shadow->newsletter_state != newsletter_condition::waiting) {
        finish({}, nullptr);
        return;
    }
    auto& info = VKOLocalInfo::shared();
    VKOOperationList ops;
    // A stored address saves the look-up. Without one the look-up goes first, so that the sign-up
    // after it can read its dictionary through first_dependency().
    if (!info.my_ip || info.my_ip->empty())
        ops.push_back(std::make_shared<VKOLocalInfoOperation>());
    auto signup = std::make_shared<VKOCloudFunctionChimpOperation>();
    make_tolerant(*signup);
    signup->mail = account_shadow->mail;
    signup->mail_chimp_list = info.my_mail_chimp_list;
    // This may still be empty; the sign-up's make_request then tries my_ip again and last the "ip"
    // in the look-up's dictionary.
    signup->ip = info.my_ip;
    ops.push_back(signup);
    run_children(ops, chain_mode::op_none);
}

bool VKOCloudFunctionChimpOperation::should_execute() {
    return configured(
        "VKOCloudFunctionChimpOperation",
        {"newsletter_url", "newsletter_key", "newsletter_header_name", "newsletter_header_value"});
}

platform::http_request VKOCloudFunctionChimpOperation::make_request() {
    // The list comes from VKOLocalInfo and is null when none was stored there; that ends as
    // missing_email before anything is sent.
    if (!mail || !mail_chimp_list) throw VKOError(data_error::missing_email);
    std::optional<std::string> address = ip;
    if (!address || address->empty()) address = VKOLocalInfo::shared().my_ip;
    if (!address || address->empty()) {
        auto previous = first_dependency();
        auto dict = previous ? previous->result_as<VKOLocalInfoDictionary>() : std::nullopt;
        if (dict && dict->count("ip")) address = dict->at("ip");
    }
    // The sign-up goes out without an address too. An empty one becomes nullopt, so facts.ip holds
    // either some text or nothing.
    if (address && address->empty()) address.reset();

    const auto& info = VKOLocalInfo::shared();
    const auto& config = VKOConfig::shared();
    newsletter_signup_facts facts;
    facts.list_id = mail_chimp_list->name;
    facts.api_key = service_setting("newsletter_key");
    facts.mail = *mail;
    facts.ip = address;
    facts.locale = current_locale_facts();
    facts.country_code = info.my_country_code;
    facts.country_name = info.my_country_name;
    facts.continent_code = info.my_continent_code;
    facts.device_model = config.device_model;
    facts.app_id = config.app_id;

    auto base = service_url_setting("newsletter_url");
    if (!base) throw VKOError(gmail_error::invalid_url);
    platform::http_request request = get_request(platform::join_url(*base, "nl1"), timeout);
    request.method = "POST";
    request.body = newsletter_signup_body(facts).dump();
    // Must come after the body is set, because Content-Length is taken from its size in bytes;
    // changing the body below this point would leave the header wrong.
    request.headers = {
        {"Content-Type", "application/json; charset=utf-8"},
        {service_setting("newsletter_header_name"),
         base64(service_setting("newsletter_header_value"))},
        {"Content-Length", std::to_string(request.body.size())},
    };
    return request;
}

void VKOCloudFunctionChimpOperation::finish_response(std::any result,
                                                     const std::optional<platform::http_response>&,
                                                     std::exception_ptr error) {
    if (error) {
        finish_op({}, error, true);
        return;
    }
    // Bytes that are not UTF-8 become an empty reply, which then fails the comparison below like
    // any other wrong answer.
    std::string reply = utf8_text(result).value_or("");
    // The whole reply is compared: "nl_kok" followed by a line break would count as a failure.
    if (reply == "nl_kok") {
        finish_op(reply, nullptr, true);
        return;
    }
    ::log_error("VKOCloudFunctionChimpOperation error " + reply);
    finish_op({}, std::make_exception_ptr(VKOError(data_error::server_registration)), true);
}
