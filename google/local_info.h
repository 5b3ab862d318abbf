// Where the user is: the public IP address, country and continent found when
// an account is added, the newsletter list settings, and the European-area
// test that the welcome screen asks.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/operation/operation_queue.h"

class VKOBaseOperation;

class QDMailChimpGroup {
  public:
    std::string name;
    std::vector<std::string> groupsOfInterest;
};

class QDMailChimpList {
  public:
    bool double_optin = false;
    bool send_welcome = false;
    bool update_existing = false;
    std::string name;  // the list identifier; the only member that is sent
    std::vector<QDMailChimpGroup> groups;
};

// The list the launch stores in VKOLocalInfo: its identifier is the setting
// "newsletter_list_id" (none when that is not set).
std::shared_ptr<QDMailChimpList> newsletter_list_from_settings();

// The result of VKOLocalInfoOperation: "ip", "country_code", "country",
// "continent_code", each only when found.
using VKOLocalInfoDictionary = std::map<std::string, std::string>;

// One record for the process, without a lock: the add flow writes it from
// one step and reads it in the later ones, one at a time.
class VKOLocalInfo {
  public:
    static VKOLocalInfo& shared();

    std::optional<std::string> my_ip;
    std::optional<std::string> my_country_code;
    std::optional<std::string> my_country_name;
    std::optional<std::string> my_continent_code;
    std::shared_ptr<QDMailChimpList> my_mail_chimp_list;  // set at launch

    platform::operation_queue& newsletter_queue();
    // The 28 country codes of the European area, upper case.
    const std::vector<std::string>& eu_iso_codes() const;

    // The IP country, else the system's region, else the IP continent "EU".
    virtual bool is_eu() const;

    // The completion of the add flow's VKOLocalInfoOperation: takes its
    // dictionary into the four facts (a missing entry empties its fact);
    // after a failure it logs and changes nothing.
    void apply_local_info(const std::shared_ptr<VKOBaseOperation>& op);

    virtual ~VKOLocalInfo() = default;

  private:
    std::unique_ptr<platform::operation_queue> newsletter_queue_;
};

// What the system says of its locale and time zone, read at each call from
// the environment: LC_ALL, else LC_MESSAGES, else LANG ("de_DE.UTF-8").
struct system_locale_facts {
    std::optional<std::string> region_code;    // "DE"
    std::optional<std::string> language_code;  // "de"
    std::optional<std::string> region_name;    // "Deutschland": in the locale's language
    std::string time_zone;                     // the zone's name, "Europe/Berlin"
};
system_locale_facts current_locale_facts();

// What the sign-up request sends besides the fixed members.
struct newsletter_signup_facts {
    std::string list_id;
    std::string api_key;
    std::string mail;
    std::optional<std::string> ip;
    system_locale_facts locale;
    std::optional<std::string> country_code;    // of the IP
    std::optional<std::string> country_name;    // of the IP
    std::optional<std::string> continent_code;  // of the IP
    std::optional<std::string> device_model;    // as the configuration has it
    std::optional<std::string> app_id;
};

// The sign-up body: one flat object whose members keep the service's order.
nlohmann::ordered_json newsletter_signup_body(const newsletter_signup_facts& facts);

// The device model as the sign-up sends it: cut at its first comma, without
// decimal digits ("Mac14,2" gives "Mac").
std::string signup_device_name(const std::string& model);

// The address a text IP page shows after "Address:"; none unless the page
// holds exactly one "Address:" and an address follows it.
std::optional<std::string> parse_text_ip_page(const std::string& page);
