/*
 * Runs the local-info lookup and the newsletter sign-up against a loopback HTTP server, and checks
 * the pure helpers that parse pages, read the locale and build the sign-up body. A test sets the
 * canned answers, puts an operation on the queue and waits for it, then looks at its result, at
 * the order in which services were asked and at the logged errors. The lookup asks the text
 * service, then the JSON service if needed, then the country service; apply_local_info carries the
 * result into the shared VKOLocalInfo record. That record, the environment variables and the log
 * belong to the whole process, so the fixture resets the record and service settings and marks its
 * place in the log before a test.
 */
#include "google/local_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "Core/config/config.h"
#include "google/local_info_operations.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"
#include "store/shadow/account_shadow.h"
#include "tests/net/loopback_server.h"
#include "tests/operations/operation_fixture.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_env.h"

namespace {

// The four services on one loopback server, each answer set by the test.
class LocalInfoTest : public ::testing::Test {
  protected:
    // A canned reply; the defaults are status 200 with an empty body.
    struct answer {
        int status = 200;
        std::string body;
    };

    // Routes and environment are prepared before a test creates its operations. The service
    // variables are written again for each fixture test because some tests unset or change them.
    void SetUp() override {
        // Notes the service name before answering, so asked holds the order of arrival. It takes
        // mu itself, therefore a caller must not hold the lock.
        auto serve = [this](const char* name, const answer& a, httplib::Response& res) {
            std::lock_guard lock(mu);
            asked.push_back(name);
            res.status = a.status;
            res.set_content(a.body, "text/plain");
        };
        srv.server.Get("/text/cgi-bin/check_ip.cgi",
                       [=, this](const httplib::Request&, httplib::Response& res) {
                           serve("text", text_answer, res);
                       });
        srv.server.Get("/myip", [=, this](const httplib::Request&, httplib::Response& res) {
            serve("json", json_answer, res);
        });
        // The query parameters are stored in an inner block that releases mu before serve locks it
        // again. std::mutex is not recursive, so merging the two would deadlock.
        srv.server.Get("/country", [=, this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mu);
                country_ip = req.get_param_value("ip");
                country_auth = req.get_param_value("auth");
            }
            serve("country", country_answer, res);
        });
        // The configured newsletter address ends in "/news"; the operation adds "/nl1" to it, and
        // this route catches the result.
        srv.server.Post("/news/nl1",
                        [=, this](const httplib::Request& req, httplib::Response& res) {
                            {
                                std::lock_guard lock(mu);
                                signup_request = req;
                            }
                            serve("newsletter", newsletter_answer, res);
                        });
        srv.start();

        setenv("KOVA_IP_TEXT_LOOKUP_URL", srv.url("/text").c_str(), 1);
        setenv("KOVA_IP_JSON_LOOKUP_URL", srv.url("/myip").c_str(), 1);
        setenv("KOVA_IP_COUNTRY_URL", srv.url("/country").c_str(), 1);
        setenv("KOVA_IP_COUNTRY_KEY", "00000000-1111-2222-3333-444444444444", 1);
        setenv("KOVA_NEWSLETTER_URL", srv.url("/news").c_str(), 1);
        setenv("KOVA_NEWSLETTER_KEY", "0123456789abcdef0123456789abcdef-us1", 1);
        setenv("KOVA_NEWSLETTER_HEADER_NAME", "X-Newsletter-Secret", 1);
        setenv("KOVA_NEWSLETTER_HEADER_VALUE", "the-credential", 1);

        // The record is a shared object that outlives a test. An address left over from an earlier
        // one would be used for the country query and would change which services are asked.
        auto& info = VKOLocalInfo::shared();
        info.my_ip.reset();
        info.my_country_code.reset();
        info.my_country_name.reset();
        info.my_continent_code.reset();
        info.my_mail_chimp_list = std::make_shared<QDMailChimpList>();
        info.my_mail_chimp_list->name = "a1b2c3d4e5";

        text_answer = {200, "<html><body>Current IP Address: 203.0.113.9</body></html>"};
        json_answer = {200, R"({"ip":"198.51.100.4","cc":"FR"})"};
        country_answer = {200,
                          R"({"country_code":"NL","continent_code":"EU","country":"Netherlands"})"};
        newsletter_answer = {200, "nl_kok"};

        // The flush comes before the count, so that pending lines of earlier tests fall below
        // first_line and are not taken for errors of this test.
        VKOLogger::shared().flush();
        first_line = kova_test::captured_log().lines().size();
    }

    // Queues the operation and drives the main loop until it has finished, so callers can read its
    // result or error right after. The expectation is not fatal: if the wait fails, the operation
    // is still returned, perhaps unfinished.
    template <class Op>
    std::shared_ptr<Op> run(std::shared_ptr<Op> op) {
        queue.add_operation(op);
        EXPECT_TRUE(kova_test::run_until([&] { return op->is_finished(); }));
        return op;
    }

    // The lines the process logged at error level since the test began.
    std::vector<std::string> error_lines() {
        // Pending lines are written out first; otherwise an error logged just before the call
        // could be missing from the captured lines.
        VKOLogger::shared().flush();
        std::vector<std::string> out;
        auto all = kova_test::captured_log().lines();
        for (std::size_t i = first_line; i < all.size(); ++i) {
            if (all[i].level == kova_test::log_level::error) out.push_back(all[i].text);
        }
        return out;
    }

    // A snapshot of a stored account with this newsletter state.
    std::shared_ptr<VKOAccountShadow> account(newsletter_condition state) {
        // The store is built on the first call and kept for the rest of the test. Later calls add
        // a further row to the same store, so a test may ask for several accounts in different
        // states.
        if (!store) {
            store = std::make_shared<platform::entity::stack>(kova_model_ptr());
            STRCustomSQLiteStore storage(
                kova_test::test_root() / "Kova.sqlite", std::nullopt, {},
                STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
            store->add_store(storage.store_options());
        }
        std::shared_ptr<VKOAccountShadow> out;
        // The snapshot is taken from the row inside the write block. The call waits for that
        // block, so the captured local variable is filled when the function returns.
        store->perform_write_and_wait([&](platform::entity::transaction& tx) {
            auto row = tx.insert<VKOAccount>();
            row->set_mail("ann@example.com");
            row->set_newsletterState(static_cast<std::int16_t>(state));
            out = std::make_shared<VKOAccountShadow>(row);
        });
        return out;
    }

    // Returns a copy made under the lock, so the caller can compare it without holding mu.
    std::vector<std::string> asked_services() {
        std::lock_guard lock(mu);
        return asked;
    }

    kova_test::loopback_server srv;
    std::shared_ptr<platform::entity::stack> store;
    platform::operation_queue queue{"local_info_test", 1};
    // Handlers take this lock around asked and the request details they store. Holding it in a
    // test while waiting for an operation would block the handlers.
    std::mutex mu;
    std::vector<std::string> asked;
    std::string country_ip, country_auth;
    httplib::Request signup_request;
    answer text_answer, json_answer, country_answer, newsletter_answer;
    // Index of the first captured log line that belongs to the running test.
    std::size_t first_line = 0;
};

TEST(TextIpPageTest, AddressAfterTheMarker) {
    struct row {
        const char* page;
        std::optional<std::string> address;
    };
    // The address runs from the marker to the next "<" or the end of the page, with blanks, tabs
    // and line breaks trimmed. The marker has to occur exactly once: a page with two addresses
    // gives none, as does one with nothing between the marker and the tag.
    const row rows[] = {
        {"<html><body>Current IP Address: 203.0.113.9</body></html>", "203.0.113.9"},
        {"Address:\n\t 2001:db8::1 \n<br>", "2001:db8::1"},
        {"Address: 203.0.113.9", "203.0.113.9"},
        {"<html>no address here</html>", std::nullopt},
        {"Address: 1.1.1.1 Address: 2.2.2.2", std::nullopt},
        {"Address: <b>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(parse_text_ip_page(r.page), r.address) << r.page;
}

TEST_F(LocalInfoTest, TextServiceAddressThenCountry) {
    auto op = run(std::make_shared<VKOLocalInfoOperation>());
    EXPECT_FALSE(op->error_ptr());
    auto dict = op->result_as<VKOLocalInfoDictionary>();
    ASSERT_TRUE(dict);
    EXPECT_EQ(*dict, (VKOLocalInfoDictionary{{"ip", "203.0.113.9"},
                                             {"country_code", "NL"},
                                             {"continent_code", "EU"},
                                             {"country", "Netherlands"}}));
    // The JSON service is not asked once the text service gave an address.
    EXPECT_EQ(asked_services(), (std::vector<std::string>{"text", "country"}));
    EXPECT_EQ(country_ip, "203.0.113.9");
    EXPECT_EQ(country_auth, "00000000-1111-2222-3333-444444444444");

    // The finished lookup's values are passed to the shared record in this separate step; the four
    // members of the dictionary map to its four fields.
    VKOLocalInfo::shared().apply_local_info(op);
    EXPECT_EQ(VKOLocalInfo::shared().my_ip, "203.0.113.9");
    EXPECT_EQ(VKOLocalInfo::shared().my_country_code, "NL");
    EXPECT_EQ(VKOLocalInfo::shared().my_country_name, "Netherlands");
    EXPECT_EQ(VKOLocalInfo::shared().my_continent_code, "EU");
}

TEST_F(LocalInfoTest, PageWithoutAddressFallsBackToTheJsonService) {
    text_answer = {200, "<html>maintenance</html>"};
    // The country code is a number here and is ignored, while the continent and country name of
    // the same answer are still used. One bad member does not discard the others.
    country_answer = {200, R"({"continent_code":"EU","country":"France","country_code":7})"};
    auto op = run(std::make_shared<VKOLocalInfoOperation>());
    auto dict = op->result_as<VKOLocalInfoDictionary>();
    ASSERT_TRUE(dict);
    // "cc" of the JSON service stays when the country service gives no text code.
    EXPECT_EQ(*dict, (VKOLocalInfoDictionary{{"ip", "198.51.100.4"},
                                             {"country_code", "FR"},
                                             {"continent_code", "EU"},
                                             {"country", "France"}}));
    EXPECT_EQ(asked_services(), (std::vector<std::string>{"text", "json", "country"}));
    EXPECT_EQ(country_ip, "198.51.100.4");
}

TEST_F(LocalInfoTest, NoAddressMeansNoCountryAndAnEmptyRecord) {
    // Both address services fail in different ways, one by status and one by an unreadable body,
    // and neither makes the lookup itself fail.
    text_answer = {500, "oops"};
    json_answer = {200, "not json"};
    auto& info = VKOLocalInfo::shared();
    info.my_country_code = "DE";
    info.my_country_name = "Germany";
    info.my_continent_code = "EU";

    // Run alone, the country step reports missing_data when there is no address. The full lookup
    // absorbs this and ends without an error and with an empty dictionary.
    auto country = std::make_shared<VKOCountryCodeOperation>();
    run(country);
    ASSERT_TRUE(country->error());
    EXPECT_TRUE(country->error()->is(data_error::missing_data));

    auto op = run(std::make_shared<VKOLocalInfoOperation>());
    EXPECT_FALSE(op->error_ptr());
    EXPECT_EQ(op->result_as<VKOLocalInfoDictionary>(), VKOLocalInfoDictionary{});
    // An empty but successful result clears the stored country values instead of leaving them, so
    // "DE" does not survive a lookup that found nothing.
    info.apply_local_info(op);
    EXPECT_FALSE(info.my_ip);
    EXPECT_FALSE(info.my_country_code);
    EXPECT_FALSE(info.my_country_name);
    EXPECT_FALSE(info.my_continent_code);
    for (const auto& s : asked_services()) EXPECT_NE(s, "country");
}

// With both address services failing, the address already in the record is sent to the country
// service. It is not repeated in the result, since this run did not look it up: "ip" is absent
// while "country_code" is there.
TEST_F(LocalInfoTest, EarlierAddressIsAskedAbout) {
    VKOLocalInfo::shared().my_ip = "192.0.2.55";
    text_answer = {404, ""};
    json_answer = {404, ""};
    auto op = run(std::make_shared<VKOLocalInfoOperation>());
    EXPECT_EQ(country_ip, "192.0.2.55");
    auto dict = op->result_as<VKOLocalInfoDictionary>();
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->count("ip"), 0u);
    EXPECT_EQ(dict->at("country_code"), "NL");
}

TEST_F(LocalInfoTest, FailedOrCancelledLookupLeavesTheRecordAlone) {
    auto& info = VKOLocalInfo::shared();
    info.my_ip = "192.0.2.1";
    // Cancelled before it is queued, so it has no lookup result. Applying it must leave the record
    // as it is and log no error, unlike a failure.
    auto cancelled = std::make_shared<VKOLocalInfoOperation>();
    cancelled->cancel();
    run(cancelled);
    info.apply_local_info(cancelled);
    EXPECT_EQ(info.my_ip, "192.0.2.1");
    EXPECT_TRUE(error_lines().empty());

    // A plain step that throws stands for a failed lookup, since apply_local_info looks at the
    // outcome of the operation it is given. The last error line is then the fixed prefix followed
    // by the exception text.
    auto failed = std::make_shared<kova_test::Step>();
    failed->log_error = false;
    failed->body = kova_test::throwing(std::runtime_error("no route to host"));
    run(failed);
    info.apply_local_info(failed);
    EXPECT_EQ(info.my_ip, "192.0.2.1");
    auto lines = error_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "VKOAllIpOperation no route to host");
}

// Three settings are unusable in three ways: one unset, one with plain http to a remote host, one
// empty. The lookup still ends without an error, and no request reaches the server.
TEST_F(LocalInfoTest, UnsetOrInsecureServicesAreSkipped) {
    unsetenv("KOVA_IP_TEXT_LOOKUP_URL");
    setenv("KOVA_IP_JSON_LOOKUP_URL", "http://ip.example.com/", 1);  // no TLS: refused
    setenv("KOVA_IP_COUNTRY_KEY", "", 1);
    auto op = run(std::make_shared<VKOLocalInfoOperation>());
    EXPECT_FALSE(op->error_ptr());
    EXPECT_EQ(op->result_as<VKOLocalInfoDictionary>(), VKOLocalInfoDictionary{});
    EXPECT_TRUE(asked_services().empty());
}

TEST_F(LocalInfoTest, IsEuFollowsIpCountryThenSystemRegionThenContinent) {
    struct row {
        const char* lang;
        std::optional<std::string> country;
        std::optional<std::string> continent;
        bool eu;
    };
    // Any one of the three sources is enough for true. In the fourth-to-last kind of case, "CH" is
    // not in the list and the system region is US, but continent "eu" matches regardless of letter
    // case. For "fr_FR" with "US" and "NA", the system region alone gives true.
    const row rows[] = {
        {"de_DE.UTF-8", std::nullopt, std::nullopt, true},  // no local info: the system region
        {"en_US.UTF-8", std::nullopt, std::nullopt, false},
        {"C.UTF-8", std::nullopt, std::nullopt, false},
        {"en_US.UTF-8", "nl", std::nullopt, true},  // any letter case
        {"fr_FR.UTF-8", "US", "NA", true},          // an IP country outside the list
        {"en_US.UTF-8", "CH", "eu", true},          // the continent decides
        {"en_US.UTF-8", "CH", "Eu", true},
        {"en_US.UTF-8", "US", "NA", false},
        {"en_US.UTF-8", std::nullopt, std::nullopt, false},
    };
    auto& info = VKOLocalInfo::shared();
    // LC_ALL and LC_MESSAGES take precedence over LANG, so a value inherited from the machine
    // would hide the one a row sets.
    unsetenv("LC_MESSAGES");
    unsetenv("LC_ALL");
    for (const auto& r : rows) {
        setenv("LANG", r.lang, 1);
        info.my_country_code = r.country;
        info.my_continent_code = r.continent;
        EXPECT_EQ(info.is_eu(), r.eu)
            << r.lang << " " << r.country.value_or("-") << " " << r.continent.value_or("-");
    }
    EXPECT_EQ(info.eu_iso_codes().size(), 28u);
}

TEST(SignupBodyTest, MembersInTheServiceOrder) {
    // The dumped text is compared, so the order of members counts as well as their values. CC,
    // COUNTRY and LANGUAGE come from the locale, while the members ending in "_R" come from the
    // looked-up country. The time zone is put in upper case and the device name shortened.
    newsletter_signup_facts facts;
    facts.list_id = "a1b2c3d4e5";
    facts.api_key = "key-us1";
    facts.mail = "ann@example.com";
    facts.ip = "203.0.113.9";
    facts.locale = {"DE", "de", "Deutschland", "Europe/Berlin"};
    facts.country_code = "NL";
    facts.country_name = "Netherlands";
    facts.continent_code = "EU";
    facts.device_model = "MacBookPro18,3";
    facts.app_id = "org.kova.mail";
    EXPECT_EQ(newsletter_signup_body(facts).dump(),
              R"({"list_id":"a1b2c3d4e5","api_key":"key-us1","mail":"ann@example.com",)"
              R"("CONFIRM_IP":"203.0.113.9","TIMEZONE":"EUROPE/BERLIN","CC":"DE",)"
              R"("COUNTRY":"Deutschland","LANGUAGE":"de","CC_R":"NL","COUNTRY_R":"Netherlands",)"
              R"("CONTINENT_R":"EU","DEVICE":"MacBookPro","ADD":1,"GDPR":1,)"
              R"("APPID":"org.kova.mail"})");

    // Facts that are not set leave their member out altogether; no null or empty string is
    // written. ADD and GDPR are present even in this smallest body.
    newsletter_signup_facts bare;
    bare.list_id = "l";
    bare.api_key = "k";
    bare.mail = "m@example.com";
    bare.locale.time_zone = "UTC";
    EXPECT_EQ(newsletter_signup_body(bare).dump(),
              R"({"list_id":"l","api_key":"k","mail":"m@example.com","TIMEZONE":"UTC",)"
              R"("ADD":1,"GDPR":1})");
}

TEST(SignupBodyTest, DeviceNameDropsDigitsAndWhatFollowsTheComma) {
    // The part from the comma on is cut and the remaining digits are removed, so "Mac14,2" becomes
    // "Mac14" and then "Mac". Blanks are kept, which is why the second name ends in one.
    EXPECT_EQ(signup_device_name("Mac14,2"), "Mac");
    EXPECT_EQ(signup_device_name("ThinkPad X1 Carbon Gen 9"), "ThinkPad X Carbon Gen ");
    EXPECT_EQ(signup_device_name(""), "");
}

TEST(LocaleFactsTest, RegionLanguageAndNameFromTheEnvironment) {
    unsetenv("LC_MESSAGES");
    // The codeset and the "@euro" modifier play no part in the region or language. The region's
    // name is given in the locale's own language, hence the German spelling for AT.
    setenv("LC_ALL", "de_AT.UTF-8@euro", 1);
    auto facts = current_locale_facts();
    EXPECT_EQ(facts.region_code, "AT");
    EXPECT_EQ(facts.language_code, "de");
    EXPECT_EQ(facts.region_name, "Österreich");
    EXPECT_FALSE(facts.time_zone.empty());

    // The "C" locale names neither a language nor a region, so the three optional facts must be
    // absent and not hold "C".
    setenv("LC_ALL", "C.UTF-8", 1);
    facts = current_locale_facts();
    EXPECT_FALSE(facts.region_code);
    EXPECT_FALSE(facts.language_code);
    EXPECT_FALSE(facts.region_name);
}

TEST_F(LocalInfoTest, NewsletterOnlyForWaitingAccounts) {
    // For these states the operation succeeds without asking a service, not even for the address,
    // although my_ip is empty. A missing account is an error instead.
    for (auto state : {newsletter_condition::none, newsletter_condition::done}) {
        auto op = std::make_shared<VKONewsletterOperation>();
        op->account_shadow = account(state);
        run(op);
        EXPECT_FALSE(op->error_ptr());
        EXPECT_TRUE(asked_services().empty());
    }

    auto missing = run(std::make_shared<VKONewsletterOperation>());
    ASSERT_TRUE(missing->error());
    EXPECT_TRUE(missing->error()->is(data_error::missing_account));
}

TEST_F(LocalInfoTest, NewsletterSignsUpWithLocalFacts) {
    unsetenv("LC_MESSAGES");
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    VKOConfig::shared().device_model = "MacBookPro18,3";
    auto op = std::make_shared<VKONewsletterOperation>();
    op->account_shadow = account(newsletter_condition::waiting);
    run(op);
    EXPECT_FALSE(op->error_ptr());
    // my_ip was empty: the local facts are looked up first.
    EXPECT_EQ(asked_services(), (std::vector<std::string>{"text", "country", "newsletter"}));

    std::lock_guard lock(mu);
    EXPECT_EQ(signup_request.get_header_value("Content-Type"), "application/json; charset=utf-8");
    // The header carries the base64 form of the value configured in SetUp, not the plain text.
    EXPECT_EQ(signup_request.get_header_value("X-Newsletter-Secret"), "dGhlLWNyZWRlbnRpYWw=");
    EXPECT_EQ(signup_request.get_header_value("Content-Length"),
              std::to_string(signup_request.body.size()));
    // ordered_json keeps the members in the order received. The default json type sorts its keys,
    // which would make the comparison of the key order meaningless.
    auto body = nlohmann::ordered_json::parse(signup_request.body);
    std::vector<std::string> keys;
    for (auto& [key, value] : body.items()) keys.push_back(key);
    // The looked-up address goes into CONFIRM_IP, but the "_R" country members are not sent by
    // this path even though the country service was asked.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"list_id", "api_key", "mail", "CONFIRM_IP", "TIMEZONE",
                                        "CC", "COUNTRY", "LANGUAGE", "DEVICE", "ADD", "GDPR"}));
    EXPECT_EQ(body["list_id"], "a1b2c3d4e5");
    EXPECT_EQ(body["api_key"], "0123456789abcdef0123456789abcdef-us1");
    EXPECT_EQ(body["CONFIRM_IP"], "203.0.113.9");
    EXPECT_EQ(body["CC"], "DE");
    EXPECT_EQ(body["LANGUAGE"], "de");
    EXPECT_EQ(body["DEVICE"], "MacBookPro");
}

TEST_F(LocalInfoTest, OnlyExactlyNlKokCountsAsSignedUp) {
    struct row {
        answer reply;
        bool ok;
    };
    // The comparison is exact in length and letter case: a trailing line break, an added letter or
    // a missing one makes the sign-up fail although the status is 200.
    const row rows[] = {
        {{200, "nl_kok"}, true},  {{200, "nl_kok\n"}, false}, {{200, "nl_kokx"}, false},
        {{200, "NL_KOK"}, false}, {{200, ""}, false},         {{200, "nl_ko"}, false},
    };
    for (const auto& r : rows) {
        // The answer can be replaced between rows because run waits for the previous operation to
        // finish.
        newsletter_answer = r.reply;
        auto op = std::make_shared<VKOCloudFunctionChimpOperation>();
        op->mail = "ann@example.com";
        op->mail_chimp_list = VKOLocalInfo::shared().my_mail_chimp_list;
        op->ip = "203.0.113.9";
        run(op);
        if (r.ok) {
            EXPECT_FALSE(op->error_ptr()) << r.reply.body;
            EXPECT_EQ(op->result_as<std::string>(), "nl_kok");
        } else {
            ASSERT_TRUE(op->error()) << r.reply.body;
            EXPECT_TRUE(op->error()->is(data_error::server_registration)) << r.reply.body;
            // Error lines pile up over the rows, so the expected one is searched for among them.
            // For the empty body it is the prefix with its trailing blank.
            auto lines = error_lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "VKOCloudFunctionChimpOperation error " + r.reply.body),
                      lines.end())
                << r.reply.body;
        }
    }

    // A failed sign-up does not fail the newsletter step.
    newsletter_answer = {200, "nope"};
    VKOLocalInfo::shared().my_ip = "203.0.113.9";
    auto newsletter = std::make_shared<VKONewsletterOperation>();
    newsletter->account_shadow = account(newsletter_condition::waiting);
    run(newsletter);
    EXPECT_FALSE(newsletter->error_ptr());

    // Only the mail is given here, no list and no address. The error is missing_email even so, so
    // that code alone does not tell which input was absent.
    auto no_list = std::make_shared<VKOCloudFunctionChimpOperation>();
    no_list->mail = "ann@example.com";
    run(no_list);
    ASSERT_TRUE(no_list->error());
    EXPECT_TRUE(no_list->error()->is(data_error::missing_email));
}

}  // namespace
