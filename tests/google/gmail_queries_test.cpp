/*
 * Builds Gmail and Calendar query objects and checks what they would put on the wire, without
 * sending anything. Each query is seen through its base class, and target() flattens its method,
 * path and parameters into one line that is compared with a literal. Bodies are compared as dumped
 * JSON, so key order and absent keys count too. The last test is separate: it asks the retry
 * policy for successive delays.
 */
#include <gtest/gtest.h>

#include "platform/google/gmail_queries.h"
#include "platform/google/oauth_pkce.h"
#include "platform/google/retry_policy.h"

using namespace platform;

namespace {

// Values are joined exactly as parameters() gives them, with no escaping here, so "uid@x" shows up
// raw. An escape in a path, such as m%2F1, therefore comes from path() itself. A parameter with
// several values appears as several pairs under the same name.
std::string target(const rest_query& query) {
    std::string out = query.http_method() + " " + query.path();
    char sep = '?';
    for (const auto& [name, value] : query.parameters()) {
        out += sep + name + "=" + value;
        sep = '&';
    }
    return out;
}

}  // namespace

TEST(GmailQueries, MethodPathsAndParameters) {
    gmail_threads_list_query threads;
    threads.q = "before:1704067200";
    threads.label_ids = {"INBOX"};
    threads.include_spam_trash = false;
    threads.max_results = 40;
    threads.page_token = "p2";

    gmail_history_list_query history;
    // The largest unsigned 64-bit number. It would come out changed if the id passed through a
    // signed integer or a double on its way to text.
    history.start_history_id = 18446744073709551615ull;
    history.label_id = "INBOX";
    history.history_types = {"labelAdded", "messageAdded"};

    // The id holds a slash, which must become %2F so that it stays one path segment.
    gmail_modify_query modify(gmail_item::message, "m/1",
                              {std::vector<std::string>{"STARRED"}, {}});
    calendar_events_list_query events("primary");
    events.i_cal_uid = "uid@x";
    events.max_results = 10;
    calendar_events_patch_query patch("primary", "ev1", nlohmann::json::object());
    patch.send_notifications = true;

    // The parameter order in the expected text is the query's own, not the order of assignment: q
    // is set first above but comes after includeSpamTrash and labelIds.
    const std::pair<const rest_query*, std::string> cases[] = {
        {&threads,
         "GET users/me/threads?includeSpamTrash=false&labelIds=INBOX&q=before:1704067200&"
         "maxResults=40&pageToken=p2"},
        {&history,
         "GET users/me/history?historyTypes=labelAdded&historyTypes=messageAdded&labelId=INBOX&"
         "startHistoryId=18446744073709551615"},
        {&modify, "POST users/me/messages/m%2F1/modify"},
        {&events, "GET calendars/primary/events?iCalUID=uid@x&maxResults=10"},
        {&patch, "PATCH calendars/primary/events/ev1?sendNotifications=true"},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(target(*query), expected);

    EXPECT_EQ(target(gmail_threads_get_query("17a", "minimal")),
              "GET users/me/threads/17a?format=minimal");
    EXPECT_EQ(target(gmail_messages_get_query("17a", "full")),
              "GET users/me/messages/17a?format=full");
    EXPECT_EQ(target(gmail_trash_query(gmail_item::thread, "t")), "POST users/me/threads/t/trash");
    EXPECT_EQ(target(gmail_delete_query(gmail_item::thread, "t")), "DELETE users/me/threads/t");
    // A bare question mark in the attachment id would end the path and start the query string,
    // hence %3F.
    EXPECT_EQ(target(gmail_attachments_get_query("m", "a?b")),
              "GET users/me/messages/m/attachments/a%3Fb");
    EXPECT_EQ(target(gmail_labels_get_query("Label_1")), "GET users/me/labels/Label_1");
    EXPECT_EQ(target(gmail_send_as_list_query()), "GET users/me/settings/sendAs");
    EXPECT_EQ(target(gmail_drafts_send_query({})), "POST users/me/drafts/send");
    EXPECT_EQ(modify.method_name(), "gmail.users.messages.modify");
}

TEST(GmailQueries, ModifyBodiesLeaveOutAbsentListsOnly) {
    // An absent list writes no key, while a list that is present but empty writes []. The two
    // cases must stay distinct in the JSON.
    EXPECT_EQ(gmail_modify_body({std::vector<std::string>{"A"}, std::nullopt}).to_json().dump(),
              R"({"addLabelIds":["A"]})");
    EXPECT_EQ(gmail_modify_body({std::vector<std::string>{}, std::vector<std::string>{"B"}})
                  .to_json()
                  .dump(),
              R"({"addLabelIds":[],"removeLabelIds":["B"]})");
    // The ids have no absent form here: an empty list is still written as "ids":[].
    gmail_messages_batch_modify_query bulk({}, {std::nullopt, std::vector<std::string>{"UNREAD"}});
    EXPECT_EQ(bulk.body()->dump(), R"({"ids":[],"removeLabelIds":["UNREAD"]})");
    EXPECT_EQ(gmail_messages_batch_delete_query({"1", "2"}).body()->dump(), R"({"ids":["1","2"]})");
}

TEST(GmailQueries, DraftResourceCarriesRawAsBase64Url) {
    // The bytes fb ff are not valid UTF-8, so they could not stand in a JSON string as they are.
    // With the following 0d they encode to "-_8N", where the standard alphabet would give "+/8N",
    // and the last byte becomes "Cg" without its "==" padding.
    auto draft = gmail_draft_resource("r1", std::string("Subject: \xfb\xff\r\n"), "t9");
    EXPECT_EQ(draft.dump(),
              R"({"id":"r1","message":{"raw":"U3ViamVjdDog-_8NCg","threadId":"t9"}})");
    // With neither bytes nor a thread, the whole message object is left out, not written empty.
    EXPECT_EQ(gmail_draft_resource("r1", std::nullopt, std::nullopt).dump(), R"({"id":"r1"})");
}

// The text sent is the body's JSON, whichever way the query writes it.
TEST(GmailQueries, BodyTextIsTheBodysJson) {
    auto draft = gmail_draft_resource(std::nullopt, std::string("Subject: caf\xc3\xa9\r\n"), "t9");
    const std::vector<std::shared_ptr<platform::rest_query>> queries = {
        std::make_shared<gmail_drafts_create_query>(draft),
        std::make_shared<gmail_drafts_update_query>("r1", draft),
        std::make_shared<gmail_drafts_create_query>(nlohmann::json::object()),
        std::make_shared<gmail_messages_batch_delete_query>(std::vector<std::string>{"1", "2"}),
    };
    for (const auto& query : queries) {
        SCOPED_TRACE(query->method_name());
        auto text = query->body_text();
        ASSERT_TRUE(text);
        // The comparison is byte for byte, so a query that writes its text by another route must
        // match dump() in key order and escaping as well.
        EXPECT_EQ(*text, query->body()->dump());
    }

    // Bytes handed over apart are encoded into the message's raw when the
    // text is written, whatever the rest of the resource holds.
    const std::string mime("Subject: \xfb\xff\0\"raw\":\"\"\r\n", 22);
    const auto bytes = std::make_shared<const std::string>(mime);
    const auto nothing = std::make_shared<const std::string>();
    struct raw_case {
        std::string name;
        std::shared_ptr<platform::rest_query> query;
        std::string sent;
    };
    // These rows vary what surrounds the bytes: a message that has only a thread, no message at
    // all, an id that contains the text of an empty raw member plus an older raw value that must
    // give way, and a buffer of length zero.
    const std::vector<raw_case> raw_cases = {
        {"create with a thread",
         std::make_shared<gmail_drafts_create_query>(
             gmail_draft_resource(std::nullopt, std::nullopt, "t9"), bytes),
         mime},
        {"create of nothing else",
         std::make_shared<gmail_drafts_create_query>(nlohmann::json::object(), bytes), mime},
        {"update whose id looks like a slot, over a stale raw",
         std::make_shared<gmail_drafts_update_query>(
             "r1", gmail_draft_resource(R"(a","raw":"")", std::string("stale"), "t9"), bytes),
         mime},
        {"update of empty bytes",
         std::make_shared<gmail_drafts_update_query>("r1", nlohmann::json::object(), nothing), ""},
    };
    for (const auto& c : raw_cases) {
        SCOPED_TRACE(c.name);
        auto text = c.query->body_text();
        ASSERT_TRUE(text);
        const auto body = c.query->body();
        ASSERT_TRUE(body);
        // body() and body_text() have to agree on the bytes handed over apart, not only on the
        // resource passed in.
        EXPECT_EQ(*text, body->dump());
        // at() throws when a key is missing, so even the empty buffer must produce message.raw, as
        // an empty string.
        const auto sent = nlohmann::json::parse(*text).at("message").at("raw").get<std::string>();
        EXPECT_EQ(base64url_decode(sent), c.sent);
    }
    EXPECT_FALSE(gmail_drafts_get_query("r1").body_text()) << "no body, no text";
}

// The wait is one second doubled per attempt, so attempt 3 gives 8000 ms, and the default policy
// gives up at attempt 4. A server's wait counts only when it is longer: 5 s beats 1 s, but 1 s
// does not shorten 8 s. The policy's own wait is capped, so attempt 9 gives 60 s and not 512 s,
// while a server asking for 61 s ends the retries.
TEST(RetryPolicy, BackoffDoublesHonoursRetryAfterAndStops) {
    retry_policy policy;
    using ms = std::chrono::milliseconds;
    using s = std::chrono::seconds;
    EXPECT_EQ(policy.delay(0, std::nullopt), ms(1000));
    EXPECT_EQ(policy.delay(1, std::nullopt), ms(2000));
    EXPECT_EQ(policy.delay(3, std::nullopt), ms(8000));
    EXPECT_EQ(policy.delay(4, std::nullopt), std::nullopt);
    EXPECT_EQ(policy.delay(0, s(5)), ms(5000));
    EXPECT_EQ(policy.delay(3, s(1)), ms(8000));
    EXPECT_EQ(policy.delay(0, s(61)), std::nullopt);
    policy.max_retries = 10;
    EXPECT_EQ(policy.delay(9, std::nullopt), ms(60'000));
}
