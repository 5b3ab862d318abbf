// The look-ups made when an account is added: the public IP address (a text
// service, else a JSON service), its country and continent, and the
// newsletter sign-up.
//
// Every service is configured by settings (Core/settings/service_settings.h);
// addresses must be https (plain http only to this machine):
//   "ip_text_lookup_url"   the text IP service; its page "/cgi-bin/check_ip.cgi"
//   "ip_json_lookup_url"   the JSON IP service, asked at its root address
//   "ip_country_url", "ip_country_key"      the IP-to-country service and key
//   "newsletter_url", "newsletter_key", "newsletter_header_name",
//   "newsletter_header_value"               the sign-up function ("/nl1"),
//                          its key and its credential header (the value is
//                          sent base64-encoded)
// None has a built-in value: a step whose address or key is not set is
// skipped (no result, no error) with a log line. Keys travel only in the
// request, never in a log line.
//
// Every step made here is tolerant (its failure neither stops the next step
// nor fails its parent), except the VKOLocalInfoOperation that
// VKONewsletterOperation makes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Core/operations/base_operation.h"
#include "Core/operations/url_conn_operation.h"
#include "google/local_info.h"
#include "store/shadow/account_shadow.h"

// Needs nothing. Produces a VKOLocalInfoDictionary ("ip", "country_code",
// "country", "continent_code" as found; empty when nothing was found). Fails
// only when cancelled or when a non-tolerant child fails.
class VKOLocalInfoOperation : public VKOBaseOperation {
  public:
    void execute() override;
};

// Needs nothing. Produces the text service's address (std::string) or, when
// that gives none, the JSON service's object (nlohmann::json); else nothing.
class VKOAllIpOperation : public VKOBaseOperation {
  public:
    void execute() override;
};

// The text IP service. Produces the address as std::string, or nothing when
// the page names none. Fails with data_error::missing_data when the reply is
// not UTF-8, or with the transport error.
class VKOGetDynIpOperation : public VKOUrlConnOperation {
  public:
    bool should_execute() override;
    platform::http_request make_request() override;
    void finish_response(std::any result, const std::optional<platform::http_response>& response,
                         std::exception_ptr error) override;
};

// The JSON IP service. Produces its object (entries "ip" and "cc"). Fails
// with data_error::missing_data for any other reply, or the transport error.
class VKOGetMyIpOperation : public VKOUrlJsonConnOperation {
  public:
    bool should_execute() override;
    platform::http_request make_request() override;
    void finish_response(std::any result, const std::optional<platform::http_response>& response,
                         std::exception_ptr error) override;
};

// The IP-to-country service. Asks about `ip`, else VKOLocalInfo's my_ip,
// else the "ip" of its first dependency's object or its text result.
// Produces the service's object ("country_code", "continent_code",
// "country"). Fails with data_error::missing_data without an address or for
// a reply that is not an object, gmail_error::invalid_url when no valid
// address can be made, or the transport error.
class VKOCountryCodeOperation : public VKOUrlJsonConnOperation {
  public:
    std::optional<std::string> ip;

    bool should_execute() override;
    platform::http_request make_request() override;
    void finish_response(std::any result, const std::optional<platform::http_response>& response,
                         std::exception_ptr error) override;
};

// Signs an account up for the newsletter once, when its newsletter state is
// waiting. Needs the account's snapshot. Produces nothing. Fails with
// data_error::missing_account without one; a failed sign-up fails only its
// own step.
class VKONewsletterOperation : public VKOBaseOperation {
  public:
    std::shared_ptr<VKOAccountShadow> account_shadow;

    void execute() override;
};

// The sign-up request. Produces the reply text, which must be exactly
// "nl_kok". Fails with data_error::missing_email without `mail` or
// `mail_chimp_list`, data_error::server_registration for any other reply
// (logged), or the transport error.
class VKOCloudFunctionChimpOperation : public VKOUrlConnOperation {
  public:
    std::optional<std::string> mail;
    std::optional<std::string> ip;
    std::shared_ptr<QDMailChimpList> mail_chimp_list;

    bool should_execute() override;
    platform::http_request make_request() override;
    void finish_response(std::any result, const std::optional<platform::http_response>& response,
                         std::exception_ptr error) override;
};
