// The batch endpoint, failure injection, drafts and the history log.
#include <gtest/gtest.h>

#include "platform/google/batch_codec.h"
#include "tests/fake_google/fake/util.h"
#include "tests/fake_google/tests/fake_fixture.h"

namespace fake_google_test {
namespace {

class batch_test : public fake_fixture {
  protected:
    platform::http_response batch(const std::vector<std::pair<std::string, std::string>>& parts,
                                  bool authorised = true) {
        std::string body;
        for (const auto& [id, line] : parts) {
            body += "--b0undary\r\nContent-Type: application/http\r\nContent-ID: <" + id +
                    ">\r\n\r\n" + line + "\r\n\r\n";
        }
        body += "--b0undary--\r\n";
        platform::http_headers headers = {{"Content-Type", "multipart/mixed; boundary=b0undary"}};
        if (authorised)
            headers.emplace_back("Authorization",
                                 "Bearer " + server.issue_token("ann@example.com"));
        return send("POST", "/batch/gmail/v1", body, headers);
    }
};

TEST_F(batch_test, each_part_answers_with_its_own_status) {
    auto a = id_of("kickoff-1@example.org");
    auto b = id_of("rich-1@acme.example");
    auto c = id_of("latin-1@example.fr");
    server.failures().add({.path_pattern = "/gmail/v1/users/me/threads/" + b,
                           .status = 429,
                           .scope = fake_google::failure_scope::batch_part,
                           .headers = {{"Retry-After", "7"}}});
    server.journal().clear();
    auto response = batch({{"item1", "GET /gmail/v1/users/me/threads/" + a + "?format=minimal"},
                           {"item2", "GET /gmail/v1/users/me/threads/" + b + "?format=minimal"},
                           {"item3", "GET https://gmail.googleapis.com/gmail/v1/users/me/threads/" +
                                         c + "?format=minimal"}});
    ASSERT_EQ(response.status, 200);
    auto parts = parse_batch(response);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].content_id, "response-item1");
    EXPECT_EQ(parts[0].status, 200);
    EXPECT_EQ(nlohmann::json::parse(parts[0].body)["messages"].size(), 3u);
    EXPECT_EQ(parts[1].content_id, "response-item2");
    EXPECT_EQ(parts[1].status, 429);
    EXPECT_EQ(nlohmann::json::parse(parts[1].body)["error"]["code"], 429);
    EXPECT_NE(response.body.find("Retry-After: 7"), std::string::npos);
    EXPECT_EQ(parts[2].status, 200);
    EXPECT_EQ(nlohmann::json::parse(parts[2].body)["id"], c);

    // The journal holds the batch and each part with its Content-ID and query.
    auto entries = server.journal().entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].path, "/batch/gmail/v1");
    EXPECT_TRUE(entries[2].batch_part);
    EXPECT_EQ(entries[2].content_id, "item2");
    EXPECT_EQ(entries[2].batch_index, 1);
    EXPECT_EQ(entries[2].status, 429);
    EXPECT_EQ(entries[3].params("format"), std::vector<std::string>{"minimal"});

    // The rule hit once; the same batch now succeeds whole.
    auto again = parse_batch(batch({{"x", "GET /gmail/v1/users/me/threads/" + b}}));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].status, 200);
}

TEST_F(batch_test, parts_carry_their_own_bodies_and_auth) {
    auto a = id_of("kickoff-1@example.org");
    std::string modify =
        "POST /gmail/v1/users/me/messages/" + a +
        "/modify\r\nContent-Type: application/json\r\n\r\n{\"addLabelIds\":[\"STARRED\"]}";
    auto parts = parse_batch(batch({{"m", modify}, {"p", "GET /gmail/v1/users/me/profile"}}));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].status, 200);
    EXPECT_EQ(
        call_json("GET", "/gmail/v1/users/me/messages/" + a + "?format=minimal")["labelIds"],
        nlohmann::json({"INBOX",
                        server.state().account("ann@example.com").find_label_by_name("Work")->id,
                        "STARRED"}));
    // Without a token on the batch, every part is refused on its own.
    auto refused = parse_batch(batch({{"p", "GET /gmail/v1/users/me/profile"}}, false));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, 401);
}

// The REST client's own batch codec and the fake must agree on the wire form.
TEST_F(batch_test, round_trip_with_the_rest_clients_codec) {
    auto a = id_of("kickoff-1@example.org");
    server.failures().add({.path_pattern = "/gmail/v1/users/me/messages/" + a + "/modify",
                           .status = 429,
                           .scope = fake_google::failure_scope::batch_part,
                           .headers = {{"Retry-After", "3"}}});
    const std::string boundary = platform::make_batch_boundary();
    auto body = platform::encode_batch_request(
        {{"1", "GET", "/gmail/v1/users/me/labels/INBOX", std::nullopt},
         {"2", "POST", "/gmail/v1/users/me/messages/" + a + "/modify",
          R"({"addLabelIds":["STARRED"]})"},
         {"3", "DELETE", "/gmail/v1/users/me/threads/" + id_of("trash-1@example.net"),
          std::nullopt}},
        boundary);
    auto response = send("POST", "/batch/gmail/v1", body,
                         {{"Content-Type", "multipart/mixed; boundary=" + boundary},
                          {"Authorization", "Bearer " + server.issue_token("ann@example.com")}});
    ASSERT_EQ(response.status, 200);
    auto parts = platform::decode_batch_response(response.header("Content-Type").value_or(""),
                                                 response.body);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].content_id, "1");
    EXPECT_EQ(parts[0].status, 200);
    EXPECT_EQ(nlohmann::json::parse(parts[0].body)["messagesTotal"], 5);
    EXPECT_EQ(parts[1].content_id, "2");
    EXPECT_EQ(parts[1].status, 429);
    ASSERT_NE(parts[1].header("Retry-After"), nullptr);
    EXPECT_EQ(*parts[1].header("Retry-After"), "3");
    EXPECT_EQ(parts[2].status, 204);
    EXPECT_TRUE(parts[2].body.empty());
    auto journal = server.journal().find("POST", "/gmail/v1/users/me/messages/" + a + "/modify");
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(journal[0].body)["addLabelIds"][0], "STARRED");
}

TEST_F(batch_test, more_than_one_hundred_parts_are_refused) {
    std::vector<std::pair<std::string, std::string>> parts;
    for (int i = 0; i < 101; ++i)
        parts.emplace_back("i" + std::to_string(i), "GET /gmail/v1/users/me/profile");
    auto refused = batch(parts);
    EXPECT_EQ(refused.status, 400);
    parts.pop_back();
    auto accepted = batch(parts);
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(parse_batch(accepted).size(), 100u);
}

TEST_F(batch_test, injected_failures_for_whole_requests) {
    server.failures().add(
        {.method = "GET", .path_pattern = "/gmail/v1/users/me/labels", .status = 503, .times = 2});
    EXPECT_EQ(call("GET", "/gmail/v1/users/me/labels").status, 503);
    EXPECT_EQ(call("GET", "/gmail/v1/users/me/labels").status, 503);
    EXPECT_EQ(call("GET", "/gmail/v1/users/me/labels").status, 200);

    server.failures().add({.path_pattern = "/gmail/v1/users/me/profile", .drop = true});
    platform::http_request request;
    request.url = server.base_url() + "/gmail/v1/users/me/profile";
    request.headers = {{"Authorization", "Bearer " + server.issue_token("ann@example.com")}};
    auto result = session.perform(request);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_NE(result.error->kind(), platform::http_error_kind::status);
    EXPECT_EQ(session.perform(request).response->status, 200);
}

using drafts_test = fake_fixture;

std::string raw_message(const std::string& subject, const std::string& to, const std::string& id) {
    std::string text =
        "From: Ann Example <ann@example.com>\r\n" + (to.empty() ? "" : "To: " + to + "\r\n") +
        "Subject: " + subject + "\r\nMessage-ID: <" + id + ">\r\n" +
        "Content-Type: text/plain; charset=utf-8\r\n\r\nDraft body of " + subject + "\r\n";
    return fake_google::base64url_encode(text);
}

TEST_F(drafts_test, create_update_find_and_send) {
    server.clock().set_ms(1'720'000'000'000);
    auto created =
        call_json("POST", "/gmail/v1/users/me/drafts",
                  {{"message", {{"raw", raw_message("Plan", "bob@example.org", "d1@kova.test")}}}});
    const std::string draft_id = created["id"];
    EXPECT_EQ(created["message"]["labelIds"], nlohmann::json({"DRAFT"}));
    const std::string first_message = created["message"]["id"];

    auto updated = call_json(
        "PUT", "/gmail/v1/users/me/drafts/" + draft_id,
        {{"id", draft_id},
         {"message",
          {{"raw", raw_message("Plan v2", "bob@example.org, ann@example.com", "d2@kova.test")}}}});
    EXPECT_EQ(updated["id"], draft_id);
    EXPECT_NE(updated["message"]["id"], first_message);
    EXPECT_EQ(call("GET", "/gmail/v1/users/me/messages/" + first_message).status, 404);

    auto got = call_json("GET", "/gmail/v1/users/me/drafts/" + draft_id);
    bool v2 = false;
    for (const auto& h : got["message"]["payload"]["headers"])
        v2 |= h["name"] == "Subject" && h["value"] == "Plan v2";
    EXPECT_TRUE(v2);
    auto found = call_json("GET", "/gmail/v1/users/me/drafts?q=" +
                                      fake_google::url_encode("rfc822msgid:d2@kova.test"));
    ASSERT_EQ(found["drafts"].size(), 1u);
    EXPECT_EQ(found["drafts"][0]["id"], draft_id);
    EXPECT_FALSE(call_json("GET", "/gmail/v1/users/me/drafts?q=rfc822msgid:d1@kova.test")
                     .contains("drafts"));

    server.clock().set_ms(1'720'000'060'000);
    auto sent = call_json("POST", "/gmail/v1/users/me/drafts/send", {{"id", draft_id}});
    EXPECT_EQ(sent["id"], updated["message"]["id"]);
    auto labels = sent["labelIds"];
    EXPECT_EQ(labels.dump().find("DRAFT"), std::string::npos);
    EXPECT_NE(labels.dump().find("SENT"), std::string::npos);
    EXPECT_NE(labels.dump().find("INBOX"), std::string::npos);  // sent to herself too
    EXPECT_EQ(sent["internalDate"], "1720000060000");
    EXPECT_EQ(call("GET", "/gmail/v1/users/me/drafts/" + draft_id).status, 404);
    EXPECT_FALSE(call_json("GET", "/gmail/v1/users/me/drafts").contains("drafts"));
    EXPECT_EQ(call_json("GET", "/gmail/v1/users/me/messages?labelIds=SENT")["messages"][0]["id"],
              sent["id"]);
}

TEST_F(drafts_test, a_send_whose_answer_is_lost_has_still_sent) {
    auto created =
        call_json("POST", "/gmail/v1/users/me/drafts",
                  {{"message", {{"raw", raw_message("Lost", "bob@example.org", "d4@kova.test")}}}});
    server.failures().add({.method = "POST",
                           .path_pattern = "/gmail/v1/users/me/drafts/send",
                           .status = 500,
                           .carry_out = true});
    EXPECT_EQ(call("POST", "/gmail/v1/users/me/drafts/send",
                   nlohmann::json({{"id", created["id"]}}).dump())
                  .status,
              500);
    auto sent =
        call_json("GET", "/gmail/v1/users/me/messages?q=" +
                             fake_google::url_encode("rfc822msgid:\"d4@kova.test\" in:sent"));
    ASSERT_EQ(sent["messages"].size(), 1u);
    EXPECT_EQ(call("GET", "/gmail/v1/users/me/drafts/" + created["id"].get<std::string>()).status,
              404);
}

TEST_F(drafts_test, bad_uploads_and_sends_are_refused) {
    EXPECT_EQ(call("POST", "/gmail/v1/users/me/drafts", R"({"message":{}})").status, 400);
    EXPECT_EQ(call("POST", "/gmail/v1/users/me/drafts", R"({"message":{"raw":"***"}})").status,
              400);
    auto created = call_json("POST", "/gmail/v1/users/me/drafts",
                             {{"message", {{"raw", raw_message("No one", "", "d3@kova.test")}}}});
    EXPECT_EQ(call("POST", "/gmail/v1/users/me/drafts/send",
                   nlohmann::json({{"id", created["id"]}}).dump())
                  .status,
              400);
    EXPECT_EQ(
        call("DELETE", "/gmail/v1/users/me/drafts/" + created["id"].get<std::string>()).status,
        204);
    EXPECT_EQ(
        call("DELETE", "/gmail/v1/users/me/drafts/" + created["id"].get<std::string>()).status,
        404);
}

TEST_F(drafts_test, reply_draft_joins_its_thread_when_subjects_agree) {
    auto tid = id_of("kickoff-1@example.org");
    auto reply =
        call_json("POST", "/gmail/v1/users/me/drafts",
                  {{"message",
                    {{"raw", raw_message("Re: Project kickoff", "bob@example.org", "d4@kova.test")},
                     {"threadId", tid}}}});
    EXPECT_EQ(reply["message"]["threadId"], tid);
    auto other =
        call_json("POST", "/gmail/v1/users/me/drafts",
                  {{"message",
                    {{"raw", raw_message("Something else", "bob@example.org", "d5@kova.test")},
                     {"threadId", tid}}}});
    EXPECT_NE(other["message"]["threadId"], tid);
    // A thread Gmail does not hold is refused, as Gmail refuses it.
    EXPECT_EQ(
        call("POST", "/gmail/v1/users/me/drafts",
             nlohmann::json(
                 {{"message",
                   {{"raw", raw_message("Re: Project kickoff", "bob@example.org", "d6@kova.test")},
                    {"threadId", "LOCAL_GMAIL_THREAD_ID_1"}}}})
                 .dump())
            .status,
        404);
}

using history_test = fake_fixture;

TEST_F(history_test, label_change_is_listed_after_the_start_id) {
    const std::string start = call_json("GET", "/gmail/v1/users/me/profile")["historyId"];
    auto id = id_of("invite-1@example.org");
    call_json("POST", "/gmail/v1/users/me/messages/" + id + "/modify",
              {{"addLabelIds", {"STARRED"}}, {"removeLabelIds", {"IMPORTANT"}}});

    auto history = call_json("GET", "/gmail/v1/users/me/history?startHistoryId=" + start);
    ASSERT_EQ(history["history"].size(), 2u);
    const auto& added = history["history"][0];
    EXPECT_GT(std::stoull(added["id"].get<std::string>()), std::stoull(start));
    EXPECT_EQ(added["labelsAdded"][0]["message"]["id"], id);
    EXPECT_EQ(added["labelsAdded"][0]["labelIds"], nlohmann::json({"STARRED"}));
    EXPECT_EQ(history["history"][1]["labelsRemoved"][0]["labelIds"], nlohmann::json({"IMPORTANT"}));
    EXPECT_EQ(history["historyId"], call_json("GET", "/gmail/v1/users/me/profile")["historyId"]);
    EXPECT_EQ(
        call_json("GET", "/gmail/v1/users/me/messages/" + id + "?format=minimal")["historyId"],
        history["history"][1]["id"]);

    auto only_added = call_json(
        "GET", "/gmail/v1/users/me/history?historyTypes=labelAdded&startHistoryId=" + start);
    EXPECT_EQ(only_added["history"].size(), 1u);
    EXPECT_FALSE(call_json("GET", "/gmail/v1/users/me/history?labelId=SENT&startHistoryId=" + start)
                     .contains("history"));
    auto paged =
        call_json("GET", "/gmail/v1/users/me/history?maxResults=1&startHistoryId=" + start);
    ASSERT_EQ(paged["history"].size(), 1u);
    auto rest = call_json("GET", "/gmail/v1/users/me/history?maxResults=1&startHistoryId=" + start +
                                     "&pageToken=" + paged["nextPageToken"].get<std::string>());
    EXPECT_EQ(rest["history"][0]["id"], history["history"][1]["id"]);
}

TEST_F(history_test, start_id_older_than_the_kept_history_is_404) {
    auto start =
        std::stoull(call_json("GET", "/gmail/v1/users/me/profile")["historyId"].get<std::string>());
    EXPECT_EQ(call("GET", "/gmail/v1/users/me/history?startHistoryId=" + std::to_string(start - 1))
                  .status,
              404);
    EXPECT_EQ(call("GET", "/gmail/v1/users/me/history").status, 400);
    call_json("POST", "/gmail/v1/users/me/messages/" + id_of("kickoff-1@example.org") + "/trash");
    server.with_state([](fake_google::fake_state& s) {
        s.account("ann@example.com").expire_history();
        return 0;
    });
    EXPECT_EQ(
        call("GET", "/gmail/v1/users/me/history?startHistoryId=" + std::to_string(start)).status,
        404);
}

}  // namespace
}  // namespace fake_google_test
