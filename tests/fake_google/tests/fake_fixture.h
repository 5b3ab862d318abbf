// A seeded fake on loopback and a platform HTTP session to talk to it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/net/http_session.h"
#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/server.h"

namespace fake_google_test {

struct batch_answer_part {
    std::string content_id;
    int status = 0;
    std::string body;
};

class fake_fixture : public ::testing::Test {
  protected:
    void SetUp() override;

    // Sends a request to the fake; the path may carry a query.
    platform::http_response send(const std::string& method, const std::string& path,
                                 const std::string& body = {}, platform::http_headers headers = {});
    // The same with the account's bearer token; the JSON body of a 2xx answer.
    platform::http_response call(const std::string& method, const std::string& path,
                                 const std::string& body = {},
                                 const std::string& account = "ann@example.com");
    nlohmann::json call_json(const std::string& method, const std::string& path,
                             const nlohmann::json& body = nullptr,
                             const std::string& account = "ann@example.com");

    // Gmail's id of the seeded message with this Message-ID.
    std::string id_of(const std::string& rfc_message_id);

    static std::vector<batch_answer_part> parse_batch(const platform::http_response& response);
    static std::string read_fixture(const std::string& relative);

    fake_google::fake_server server;
    platform::http_session session;
    std::map<std::string, std::string> tokens;
};

}  // namespace fake_google_test
