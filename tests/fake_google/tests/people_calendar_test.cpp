// Send-as settings, Calendar events, the contacts feed with its photos, the
// avatar service and the icon service.
#include <gtest/gtest.h>

#include "tests/fake_google/fake/util.h"
#include "tests/fake_google/tests/fake_fixture.h"

namespace fake_google_test {
namespace {

using services_test = fake_fixture;

TEST_F(services_test, send_as_list_get_patch) {
    auto list = call_json("GET", "/gmail/v1/users/me/settings/sendAs");
    ASSERT_EQ(list["sendAs"].size(), 2u);
    EXPECT_EQ(list["sendAs"][0]["sendAsEmail"], "ann@example.com");
    EXPECT_EQ(list["sendAs"][0]["isPrimary"], true);
    EXPECT_EQ(list["sendAs"][0]["signature"], "<div>Ann Example</div>");
    EXPECT_EQ(list["sendAs"][1]["displayName"], "Ann at Work");

    // The body also tries to move the entry to another sendAsEmail. The reply must keep the
    // address named in the path, so that field cannot be changed by a patch while signature and
    // isDefault can.
    auto patched = call_json(
        "PATCH", "/gmail/v1/users/me/settings/sendAs/ann@work.example.net",
        {{"signature", "<p>new</p>"}, {"isDefault", true}, {"sendAsEmail", "evil@example.org"}});
    EXPECT_EQ(patched["signature"], "<p>new</p>");
    EXPECT_EQ(patched["sendAsEmail"], "ann@work.example.net");
    // Only one entry may be the default: setting isDefault on the work address has to clear it on
    // the primary one, which the patch never mentioned.
    EXPECT_EQ(call_json("GET", "/gmail/v1/users/me/settings/sendAs/ann@example.com")["isDefault"],
              false);
    EXPECT_EQ(call("GET", "/gmail/v1/users/me/settings/sendAs/nobody@example.org").status, 404);
}

TEST_F(services_test, calendar_event_by_uid_and_attendee_patch) {
    // The uid holds an "@", so it is encoded before it goes into the query; the server has to
    // decode it to find the event.
    auto events = call_json("GET", "/calendar/v3/calendars/primary/events?maxResults=10&iCalUID=" +
                                       fake_google::url_encode("evt-123@example.org"));
    ASSERT_EQ(events["items"].size(), 1u);
    auto event = events["items"][0];
    EXPECT_EQ(event["id"], "evt0001");
    EXPECT_TRUE(
        call_json("GET", "/calendar/v3/calendars/primary/events?iCalUID=other@x")["items"].empty());

    // The event as fetched is sent back whole with one attendee changed. Attendee 0 must come out
    // as it went in, since the attendees travel as one array and not as single entries.
    event["attendees"][1]["responseStatus"] = "accepted";
    auto patched = call_json(
        "PATCH", "/calendar/v3/calendars/primary/events/evt0001?sendNotifications=true", event);
    EXPECT_EQ(patched["attendees"][1]["responseStatus"], "accepted");
    EXPECT_EQ(patched["attendees"][0]["responseStatus"], "accepted");
    // A second read shows that the change was stored; the reply alone could be an echo of the
    // body.
    auto stored = call_json("GET", "/calendar/v3/calendars/primary/events/evt0001");
    EXPECT_EQ(stored["attendees"][1]["responseStatus"], "accepted");
    // The journal is searched by path without the query, and params gives a list because a query
    // name may occur more than once. Index 0 is the first PATCH to this event, the valid one
    // above.
    EXPECT_EQ(
        server.journal().find("PATCH", "/calendar/v3/calendars/primary/events/evt0001")[0].params(
            "sendNotifications"),
        std::vector<std::string>{"true"});

    // The local copy now carries a status the server refuses. The same body is then sent to an
    // unknown event id and gets 404, not 400, so the look-up of the event comes before the check
    // of the body.
    event["attendees"][1]["responseStatus"] = "maybe";
    EXPECT_EQ(call("PATCH", "/calendar/v3/calendars/primary/events/evt0001", event.dump()).status,
              400);
    EXPECT_EQ(call("PATCH", "/calendar/v3/calendars/primary/events/nope", event.dump()).status,
              404);
    EXPECT_EQ(call("GET", "/calendar/v3/calendars/someone@else/events").status, 404);
}

TEST_F(services_test, contacts_feed_and_photos) {
    auto feed =
        call_json("GET", "/m8/feeds/contacts/default/full?alt=json&v=3.0&max-results=1000000");
    const auto& entries = feed["feed"]["entry"];
    ASSERT_EQ(entries.size(), 2u);
    const auto& bob = entries[0];
    EXPECT_EQ(bob["gd$name"]["gd$givenName"]["$t"], "Bob");
    EXPECT_EQ(bob["gd$name"]["gd$familyName"]["$t"], "Okafor");
    EXPECT_EQ(bob["gd$email"][1]["address"], "bob.okafor@example.net");
    // The contact's id is the last path segment: the text after the final slash must be "c1001".
    // Without a slash, rfind gives npos, npos + 1 wraps to 0 and the whole text is compared.
    EXPECT_EQ(bob["id"]["$t"].get<std::string>().substr(
                  bob["id"]["$t"].get<std::string>().rfind('/') + 1),
              "c1001");
    // A contact may have no structured name. The key is then absent rather than empty, and the
    // title still carries the display name.
    EXPECT_FALSE(entries[1].contains("gd$name"));
    EXPECT_EQ(entries[1]["title"]["$t"], "Dana");

    // Takes the link whose type starts with "image"; with several, the last one wins. If there is
    // none, href stays empty and the assertion after the loop stops the test before substr could
    // throw on a string shorter than the base URL.
    std::string href;
    for (const auto& link : bob["link"])
        if (link["type"].get<std::string>().rfind("image", 0) == 0) href = link["href"];
    ASSERT_NE(href.find("ann%40example.com"), std::string::npos);
    // The feed gives an absolute URL, while call wants a path, so the server's base is cut off the
    // front.
    auto path = href.substr(server.base_url().size());
    auto photo = call("GET", path);
    EXPECT_EQ(photo.status, 200);
    EXPECT_EQ(photo.body, read_fixture("images/bob.png"));
    // A photo opens only to the account whose feed lists it.
    EXPECT_EQ(call("GET", path, {}, "carol@example.net").status, 403);
    // A request without an account is told apart from one by the wrong account: 401 here, 403 for
    // carol above.
    EXPECT_EQ(send("GET", path).status, 401);
    EXPECT_EQ(call("GET", "/m8/feeds/photos/media/ann%40example.com/c1002").status, 404);
}

TEST_F(services_test, avatar_by_md5_of_the_normalised_address) {
    auto hash = fake_google::md5_hex("bob@example.org");
    auto found = send("GET", "/avatar/" + hash + "?s=256&d=404");
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body, read_fixture("images/bob.png"));
    // An address without a picture must answer 404 under the same query, not some substitute image
    // with status 200.
    EXPECT_EQ(send("GET", "/avatar/" + fake_google::md5_hex("nobody@example.org") + "?s=256&d=404")
                  .status,
              404);
}

TEST_F(services_test, icon_service_post_with_credential_header) {
    // The credential is the base64 text of "user:password", sent alone as the header's value, with
    // no scheme word such as "Basic" before it.
    const std::string credential =
        fake_google::base64_encode("fake_icon_user_xyz:fake-icon-password-1");
    platform::http_headers headers = {{"Content-Type", "application/json; charset=utf-8"},
                                      {"fakehdr12345", credential}};
    auto found = send("POST", "/api/big", R"({"domain":"example.org","version":1})", headers);
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body, read_fixture("images/org.png"));
    // With a good credential an unknown domain gives 404 and an empty body, so a caller can tell
    // "no icon" from the 401 below.
    auto unknown = send("POST", "/api/big", R"({"domain":"unknown.example","version":1})", headers);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_TRUE(unknown.body.empty());
    // The domain is the one that was found above, so only the header's value can cause the
    // refusal.
    auto refused = send("POST", "/api/big", R"({"domain":"example.org","version":1})",
                        {{"Content-Type", "application/json"}, {"fakehdr12345", "wrong"}});
    EXPECT_EQ(refused.status, 401);
}

TEST_F(services_test, user_picture_behind_user_info) {
    auto info = call_json("GET", "/oauth2/v1/userinfo");
    const std::string picture = info["picture"];
    // The prefix must be checked first, because the next step cuts by length alone. Calling rfind
    // with position 0 tests only the start of the string.
    ASSERT_EQ(picture.rfind(server.base_url(), 0), 0u);
    EXPECT_EQ(send("GET", picture.substr(server.base_url().size())).body,
              read_fixture("images/ann.png"));
    // An account without a picture has no "picture" key at all, rather than an empty one.
    EXPECT_FALSE(
        call_json("GET", "/oauth2/v1/userinfo", nullptr, "carol@example.net").contains("picture"));
}

TEST(fake_generator, large_mailbox_is_deterministic_and_threaded) {
    fake_google::fake_state state;
    auto& box = state.add_account("big@example.com", "Big", {});
    fake_google::generate_messages(box, 500, 7, 1'700'000'000'000);
    EXPECT_EQ(box.message_count(), 500u);
    fake_google::list_request request;
    // The limit equals the number of generated messages, so one page holds the whole mailbox and
    // the sizes below are totals.
    request.max_results = 500;
    auto threads = box.list_threads(request);
    // Fewer threads than messages means that at least one thread holds several. More than 100
    // threads for 500 messages keeps the average below five, so they are not all lumped together.
    EXPECT_LT(threads.items.size(), 500u);
    EXPECT_GT(threads.items.size(), 100u);
    auto messages = box.list_messages(request);
    ASSERT_EQ(messages.items.size(), 500u);
    EXPECT_GT(messages.items.front()->internal_date, messages.items.back()->internal_date);

    // A second, separate state filled with the same arguments must give the same newest message,
    // byte for byte.
    fake_google::fake_state again;
    auto& twin = again.add_account("big@example.com", "Big", {});
    fake_google::generate_messages(twin, 500, 7, 1'700'000'000'000);
    EXPECT_EQ(twin.list_messages(request).items.front()->raw, messages.items.front()->raw);
}

}  // namespace
}  // namespace fake_google_test
