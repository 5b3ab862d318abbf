#include "tests/fake_google/tests/fake_fixture.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace fake_google_test {

void fake_fixture::SetUp() {
    server.seed(fake_google::default_fixtures());
    server.start();
}

platform::http_response fake_fixture::send(const std::string& method, const std::string& path,
                                           const std::string& body,
                                           platform::http_headers headers) {
    platform::http_request request;
    request.method = method;
    request.url = server.base_url() + path;
    request.headers = std::move(headers);
    request.body = body;
    request.timeout = std::chrono::seconds(20);
    auto result = session.perform(std::move(request));
    if (!result.response) {
        ADD_FAILURE() << method << " " << path << ": "
                      << (result.error ? result.error->what() : "no answer");
        return {};
    }
    return *result.response;
}

platform::http_response fake_fixture::call(const std::string& method, const std::string& path,
                                           const std::string& body, const std::string& account) {
    auto& token = tokens[account];
    if (token.empty()) token = server.issue_token(account);
    platform::http_headers headers = {{"Authorization", "Bearer " + token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return send(method, path, body, headers);
}

nlohmann::json fake_fixture::call_json(const std::string& method, const std::string& path,
                                       const nlohmann::json& body, const std::string& account) {
    auto response = call(method, path, body.is_null() ? std::string{} : body.dump(), account);
    EXPECT_GE(response.status, 200) << path << ": " << response.body;
    EXPECT_LT(response.status, 300) << path << ": " << response.body;
    if (response.body.empty()) return nullptr;
    return nlohmann::json::parse(response.body);
}

std::string fake_fixture::id_of(const std::string& rfc_message_id) {
    auto list = call_json(
        "GET", "/gmail/v1/users/me/messages?includeSpamTrash=true&q=rfc822msgid:" + rfc_message_id);
    if (!list.contains("messages") || list["messages"].size() != 1) {
        ADD_FAILURE() << "no single message " << rfc_message_id;
        return {};
    }
    return list["messages"][0]["id"];
}

std::vector<batch_answer_part> fake_fixture::parse_batch(const platform::http_response& response) {
    std::vector<batch_answer_part> out;
    auto type = response.header("Content-Type").value_or("");
    auto pos = type.find("boundary=");
    if (pos == std::string::npos) return out;
    const std::string delimiter = "--" + type.substr(pos + 9);
    static const std::regex k_id("Content-ID: <([^>]*)>");
    static const std::regex k_status("HTTP/1.1 (\\d{3})");
    const auto& body = response.body;
    for (auto start = body.find(delimiter); start != std::string::npos;) {
        start += delimiter.size();
        if (body.compare(start, 2, "--") == 0) break;
        auto end = body.find(delimiter, start);
        auto chunk = body.substr(start, end - start);
        batch_answer_part part;
        std::smatch m;
        if (std::regex_search(chunk, m, k_id)) part.content_id = m[1];
        if (std::regex_search(chunk, m, k_status)) part.status = std::stoi(m[1]);
        auto split = chunk.find("\r\n\r\n", chunk.find("HTTP/1.1"));
        if (split != std::string::npos) part.body = chunk.substr(split + 4);
        while (!part.body.empty() && (part.body.back() == '\n' || part.body.back() == '\r'))
            part.body.pop_back();
        out.push_back(part);
        start = end;
    }
    return out;
}

std::string fake_fixture::read_fixture(const std::string& relative) {
    std::ifstream in(fake_google::default_fixtures() / relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace fake_google_test
