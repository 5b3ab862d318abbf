// Labels, threads, messages and search of the Gmail service.
#include <gtest/gtest.h>

#include "tests/fake_google/fake/util.h"
#include "tests/fake_google/tests/fake_fixture.h"

namespace fake_google_test {
namespace {

using gmail_test = fake_fixture;

// The argument must hold a "labels" array. An id that is not in it gives null, and reading a key
// of that null copy gives null again, so a missing label shows up as a failed expectation and not
// as a crash.
nlohmann::json find_label(const nlohmann::json& labels, const std::string& id) {
    for (const auto& l : labels["labels"])
        if (l["id"] == id) return l;
    return nullptr;
}

// Reads the counters of INBOX, changes one message and reads them again, so the expected numbers
// are differences against the seeded mailbox. A change to the seed moves them.
TEST_F(gmail_test, label_list_and_counters_follow_a_modify) {
    auto labels = call_json("GET", "/gmail/v1/users/me/labels");
    auto inbox = find_label(labels, "INBOX");
    EXPECT_EQ(inbox["type"], "system");
    EXPECT_FALSE(inbox.contains("messagesTotal"));  // the list carries no counters
    // The id of Work is read from the server's own state, so the test does not depend on which id
    // the seed gave that label.
    const fake_google::mailbox* box = &server.state().account("ann@example.com");
    auto work_id = box->find_label_by_name("Work")->id;
    auto work = find_label(labels, work_id);
    EXPECT_EQ(work["type"], "user");
    EXPECT_EQ(work["color"]["backgroundColor"], "#16a766");
    EXPECT_EQ(work["labelListVisibility"], "labelShow");

    // Asking for one label does give counters. Four threads hold five INBOX messages because two
    // messages of the kickoff thread are there. The unread ones are rich-1 and kickoff-3, in two
    // different threads.
    auto before = call_json("GET", "/gmail/v1/users/me/labels/INBOX");
    EXPECT_EQ(before["messagesTotal"], 5);
    EXPECT_EQ(before["messagesUnread"], 2);
    EXPECT_EQ(before["threadsTotal"], 4);
    EXPECT_EQ(before["threadsUnread"], 2);

    auto rich = id_of("rich-1@acme.example");
    auto modified = call_json("POST", "/gmail/v1/users/me/messages/" + rich + "/modify",
                              {{"removeLabelIds", {"UNREAD"}}, {"addLabelIds", {work_id}}});
    // JSON arrays compare in order, so this also fixes the order of the labels: the ones that stay
    // keep their places and the added one comes last.
    EXPECT_EQ(modified["labelIds"], nlohmann::json({"INBOX", "CATEGORY_UPDATES", work_id}));

    auto after = call_json("GET", "/gmail/v1/users/me/labels/INBOX");
    // Reading a message does not take it out of INBOX: the total stays 5, while the unread
    // messages and the unread threads both drop from 2 to 1.
    EXPECT_EQ(after["messagesTotal"], 5);
    EXPECT_EQ(after["messagesUnread"], 1);
    EXPECT_EQ(after["threadsUnread"], 1);
    // The kickoff thread carried Work from the start, so labelling rich-1 makes the second thread.
    EXPECT_EQ(call_json("GET", "/gmail/v1/users/me/labels/" + work_id)["threadsTotal"], 2);
}

// Takes one user label through its whole life. The steps build on each other: the name conflicts
// need the label from the first call, and the later calls use its id.
TEST_F(gmail_test, label_create_update_patch_delete) {
    auto created = call_json("POST", "/gmail/v1/users/me/labels",
                             {{"name", "Travel"},
                              {"labelListVisibility", "labelShow"},
                              {"messageListVisibility", "show"}});
    const std::string id = created["id"];
    // Searching backwards from position 0 can only match at the start, so this is a test of the
    // prefix.
    EXPECT_EQ(id.rfind("Label_", 0), 0u);
    // Names are compared without regard to case, so "travel" collides with "Travel". The name of a
    // system label counts as taken too, and a name of blanks is a bad request, not a conflict.
    EXPECT_EQ(call("POST", "/gmail/v1/users/me/labels", R"({"name":"travel"})").status, 409);
    EXPECT_EQ(call("POST", "/gmail/v1/users/me/labels", R"({"name":"INBOX"})").status, 409);
    EXPECT_EQ(call("POST", "/gmail/v1/users/me/labels", R"({"name":"  "})").status, 400);

    // A patch merges: only the colour is sent, and the name must survive.
    auto patched =
        call_json("PATCH", "/gmail/v1/users/me/labels/" + id,
                  {{"color", {{"textColor", "#000000"}, {"backgroundColor", "#fad165"}}}});
    EXPECT_EQ(patched["name"], "Travel");
    EXPECT_EQ(patched["color"]["backgroundColor"], "#fad165");
    auto updated =
        call_json("PUT", "/gmail/v1/users/me/labels/" + id, {{"id", id}, {"name", "Trips"}});
    EXPECT_EQ(updated["name"], "Trips");
    EXPECT_FALSE(updated.contains("color"));  // an update replaces the whole label
    // A rename is held to the same rule as a create: a name that another label has gives 409.
    // System labels can be neither renamed nor deleted, and both attempts give 400.
    EXPECT_EQ(call("PUT", "/gmail/v1/users/me/labels/" + id, R"({"name":"Work"})").status, 409);
    EXPECT_EQ(call("PATCH", "/gmail/v1/users/me/labels/INBOX", R"({"name":"Box"})").status, 400);

    // A delete answers 204 without a body, so only the status is checked. The read after it shows
    // that the label is really gone.
    EXPECT_EQ(call("DELETE", "/gmail/v1/users/me/labels/" + id).status, 204);
    EXPECT_EQ(call("GET", "/gmail/v1/users/me/labels/" + id).status, 404);
    EXPECT_EQ(call("DELETE", "/gmail/v1/users/me/labels/SENT").status, 400);
}

// Tells apart the two kinds of refusal: a label that cannot be applied is a bad request (400), a
// message that does not exist is not found (404).
TEST_F(gmail_test, modify_refuses_unknown_labels_and_draft) {
    auto id = id_of("kickoff-1@example.org");
    EXPECT_EQ(call("POST", "/gmail/v1/users/me/messages/" + id + "/modify",
                   R"({"addLabelIds":["Label_99"]})")
                  .status,
              400);
    EXPECT_EQ(call("POST", "/gmail/v1/users/me/messages/" + id + "/modify",
                   R"({"addLabelIds":["DRAFT"]})")
                  .status,
              400);
    // STARRED is a label that may be added, so the 404 can only come from the message id.
    EXPECT_EQ(
        call("POST", "/gmail/v1/users/me/messages/ffff/modify", R"({"addLabelIds":["STARRED"]})")
            .status,
        404);
}

// A page without hits has no "threads" key at all, so the default of an empty array is needed to
// get an empty list from it.
std::vector<std::string> thread_ids(const nlohmann::json& page) {
    std::vector<std::string> out;
    for (const auto& t : page.value("threads", nlohmann::json::array())) out.push_back(t["id"]);
    return out;
}

TEST_F(gmail_test, thread_paging_is_newest_first_and_stable_under_new_mail) {
    // A thread has the id of its first message, so the ids of messages serve as the expected
    // thread ids. For the kickoff thread that must be kickoff-1, the oldest of its three.
    const std::vector<std::string> expected = {
        id_of("latin-1@example.fr"), id_of("invite-1@example.org"), id_of("rich-1@acme.example"),
        id_of("kickoff-1@example.org")};
    // Two threads a page over four threads: the first page holds latin-1 and invite-1, the second
    // rich-1 and kickoff-1. The estimate counts all four, not just those on the page.
    auto first = call_json("GET", "/gmail/v1/users/me/threads?labelIds=INBOX&maxResults=2");
    EXPECT_EQ(thread_ids(first), std::vector<std::string>(expected.begin(), expected.begin() + 2));
    EXPECT_EQ(first["resultSizeEstimate"], 4);
    ASSERT_TRUE(first.contains("nextPageToken"));
    EXPECT_FALSE(first["threads"][0]["historyId"].get<std::string>().empty());
    EXPECT_FALSE(first["threads"][0]["snippet"].get<std::string>().empty());

    // New mail between two pages must neither repeat nor skip a thread.
    server.with_state([](fake_google::fake_state& s) {
        // The date is later than that of all seeded INBOX mail, so the new thread goes to the top
        // and pushes the others down by one. A token that only meant "skip two" would then start
        // the second page at invite-1 and repeat it.
        s.account("ann@example.com")
            .insert_message(
                "From: x@example.org\r\nSubject: late\r\nDate: Fri, 08 Mar 2024 00:00:00 "
                "+0000\r\n\r\nhi\r\n",
                {"INBOX"});
        return 0;
    });
    auto second =
        call_json("GET", "/gmail/v1/users/me/threads?labelIds=INBOX&maxResults=2&pageToken=" +
                             first["nextPageToken"].get<std::string>());
    EXPECT_EQ(thread_ids(second), std::vector<std::string>(expected.begin() + 2, expected.end()));
    // A missing token is how a client learns that it has reached the end, so the last page must
    // not carry one even though it is full.
    EXPECT_FALSE(second.contains("nextPageToken"));

    EXPECT_EQ(call("GET", "/gmail/v1/users/me/threads?pageToken=garbage").status, 400);
}

// The seed has nine messages: seven ordinary ones, one in the trash and one in spam. Tests that
// count messages rely on these numbers.
TEST_F(gmail_test, lists_leave_out_spam_and_trash_unless_asked) {
    auto all = call_json("GET", "/gmail/v1/users/me/messages");
    EXPECT_EQ(all["messages"].size(), 7u);
    auto with = call_json("GET", "/gmail/v1/users/me/messages?includeSpamTrash=true");
    EXPECT_EQ(with["messages"].size(), 9u);
    // Naming TRASH as a label is enough to see its mail, without includeSpamTrash.
    auto trash = call_json("GET", "/gmail/v1/users/me/messages?labelIds=TRASH");
    EXPECT_EQ(trash["messages"].size(), 1u);
    // Repeated labelIds must all match. No message is in both INBOX and SENT, and an empty result
    // leaves out the "messages" key instead of giving an empty array.
    auto none = call_json("GET", "/gmail/v1/users/me/messages?labelIds=INBOX&labelIds=SENT");
    EXPECT_FALSE(none.contains("messages"));
    EXPECT_EQ(none["resultSizeEstimate"], 0);
}

// Runs each query against the untouched seed and compares the ids in order, so a row checks both
// which messages match and that the newest comes first.
TEST_F(gmail_test, search_text_forms) {
    struct row {
        const char* q;
        std::vector<std::string> message_ids;  // Message-IDs, newest first
    };
    // Terms side by side must all hold, and a minus excludes: "label:work -is:unread" drops
    // kickoff-3 and keeps kickoff-1. Angle brackets around a Message-ID make no difference. Mail
    // in the trash is found only through in:trash or in:anywhere. An unknown label gives no hits
    // rather than an error, and a query of blanks lists all seven ordinary messages.
    const std::vector<row> rows = {
        {"before:1709251200", {"receipt-1042@shop.example"}},  // 2024-03-01 00:00 UTC
        {"before:2024/01/01", {"receipt-1042@shop.example"}},
        {"after:1709683200", {"latin-1@example.fr", "invite-1@example.org"}},  // 2024-03-06
        {"rfc822msgid:<kickoff-2@example.com>", {"kickoff-2@example.com"}},
        {"rfc822msgid:kickoff-2@example.com", {"kickoff-2@example.com"}},
        {"from:bob subject:kickoff", {"kickoff-3@example.org", "kickoff-1@example.org"}},
        {"to:bob@example.org", {"kickoff-2@example.com"}},
        {"in:trash", {"trash-1@example.net"}},
        {"in:anywhere plans", {"trash-1@example.net"}},
        {"is:unread", {"rich-1@acme.example", "kickoff-3@example.org"}},
        {"label:work -is:unread", {"kickoff-1@example.org"}},
        {"label:receipts", {"receipt-1042@shop.example"}},
        {"category:updates", {"rich-1@acme.example"}},
        {"category:primary", {}},
        {"café", {"latin-1@example.fr"}},
        {"\"room 4\"", {"kickoff-3@example.org"}},
        {"label:no-such-label", {}},
        {"  ",
         {"latin-1@example.fr", "invite-1@example.org", "rich-1@acme.example",
          "kickoff-3@example.org", "kickoff-2@example.com", "kickoff-1@example.org",
          "receipt-1042@shop.example"}},
    };
    for (const auto& r : rows) {
        std::vector<std::string> expected;
        for (const auto& m : r.message_ids) expected.push_back(id_of(m));
        // The queries hold spaces, quotes, colons and non-ASCII letters, so they must be encoded
        // to arrive as one parameter.
        auto page = call_json(
            "GET", std::string("/gmail/v1/users/me/messages?q=") + fake_google::url_encode(r.q));
        std::vector<std::string> got;
        for (const auto& m : page.value("messages", nlohmann::json::array()))
            got.push_back(m["id"]);
        EXPECT_EQ(got, expected) << "q=" << r.q;
    }
}

// Walks the nested MIME tree of one message, then fetches its PDF by attachment id and compares it
// with the fixture file.
TEST_F(gmail_test, full_format_part_tree_and_attachment_bytes) {
    auto id = id_of("rich-1@acme.example");
    auto m = call_json("GET", "/gmail/v1/users/me/messages/" + id + "?format=full");
    EXPECT_EQ(m["threadId"], id);
    // Milliseconds since the epoch, given as a string: 1709640000 seconds is 2024-03-05 12:00 UTC.
    EXPECT_EQ(m["internalDate"], "1709640000000");
    EXPECT_GT(m["sizeEstimate"].get<int>(), 0);
    // The snippet is escaped for HTML, so "&" comes as "&amp;". The decoded text part further down
    // has the plain "&".
    EXPECT_EQ(m["snippet"], "The March report is attached. Sales grew &amp; costs fell.");
    const auto& p = m["payload"];
    EXPECT_EQ(p["partId"], "");
    EXPECT_EQ(p["mimeType"], "multipart/mixed");
    bool has_subject = false;
    for (const auto& h : p["headers"])
        has_subject |= h["name"] == "Subject" && h["value"] == "March report with pictures";
    EXPECT_TRUE(has_subject);

    // One node of the tree: the indexes that lead to it from the root through "parts", and what
    // must be found there.
    struct expected_part {
        std::vector<int> path;
        const char* part_id;
        const char* mime_type;
        const char* filename;
        bool attachment;
    };
    // A part id is the path joined with dots, so {0, 0, 1} is "0.0.1". The root has an empty id
    // and adds no leading number to its children.
    const std::vector<expected_part> tree = {
        {{0}, "0", "multipart/related", "", false},
        {{0, 0}, "0.0", "multipart/alternative", "", false},
        {{0, 0, 0}, "0.0.0", "text/plain", "", false},
        {{0, 0, 1}, "0.0.1", "text/html", "", false},
        {{0, 1}, "0.1", "image/png", "logo.png", true},
        {{1}, "1", "application/pdf", "report.pdf", true},
    };
    for (const auto& e : tree) {
        const nlohmann::json* part = &p;
        // Goes down one level for each index. For {0, 1} that is the first child of the root, then
        // the second child of that one.
        for (int i : e.path) part = &(*part)["parts"][static_cast<std::size_t>(i)];
        EXPECT_EQ((*part)["partId"], e.part_id);
        EXPECT_EQ((*part)["mimeType"], e.mime_type) << e.part_id;
        EXPECT_EQ((*part)["filename"], e.filename) << e.part_id;
        EXPECT_EQ((*part)["body"].contains("attachmentId"), e.attachment) << e.part_id;
        // Content is inline only in a leaf that is not an attachment. Attachments give an id
        // instead, and multipart nodes give neither.
        EXPECT_EQ((*part)["body"].contains("data"), !e.attachment && !(*part).contains("parts"))
            << e.part_id;
    }
    auto text = fake_google::base64url_decode(
        p["parts"][0]["parts"][0]["parts"][0]["body"]["data"].get<std::string>());
    EXPECT_EQ(text, "The March report is attached. Sales grew & costs fell.");

    const auto& pdf = p["parts"][1];
    const auto expected = read_fixture("attachment-report.pdf");
    // The size is that of the decoded bytes, not of the base64 text that carries them.
    EXPECT_EQ(pdf["body"]["size"], expected.size());
    auto attachment = call_json("GET", "/gmail/v1/users/me/messages/" + id + "/attachments/" +
                                           pdf["body"]["attachmentId"].get<std::string>());
    EXPECT_EQ(attachment["size"], expected.size());
    EXPECT_EQ(fake_google::base64url_decode(attachment["data"].get<std::string>()), expected);
    EXPECT_EQ(call("GET", "/gmail/v1/users/me/messages/" + id + "/attachments/ANGjdJnope").status,
              404);
}

// The same message in formats that give less or something else than the full one: no payload,
// chosen headers only, or the source itself.
TEST_F(gmail_test, minimal_metadata_and_raw_formats) {
    auto id = id_of("latin-1@example.fr");
    auto minimal = call_json("GET", "/gmail/v1/users/me/messages/" + id + "?format=minimal");
    EXPECT_FALSE(minimal.contains("payload"));
    EXPECT_EQ(minimal["labelIds"], nlohmann::json({"INBOX", "STARRED"}));
    // Naming a header in metadataHeaders leaves out the others, so exactly one comes back.
    auto metadata = call_json(
        "GET", "/gmail/v1/users/me/messages/" + id + "?format=metadata&metadataHeaders=Subject");
    ASSERT_EQ(metadata["payload"]["headers"].size(), 1u);
    // Header values are as the message has them: decoding is the client's.
    EXPECT_EQ(metadata["payload"]["headers"][0]["value"], "=?iso-8859-1?q?Caf=E9_demain?=");
    // The raw form must give back the mail byte for byte, so it is compared with the file itself.
    auto raw = call_json("GET", "/gmail/v1/users/me/messages/" + id + "?format=raw");
    EXPECT_EQ(fake_google::base64url_decode(raw["raw"].get<std::string>()),
              read_fixture("mail/latin1.eml"));
    EXPECT_EQ(call("GET", "/gmail/v1/users/me/messages/" + id + "?format=bogus").status, 400);
}

// Acts on a whole thread and checks that each action reaches all of its messages. The delete comes
// last because nothing can be read from the thread after it.
TEST_F(gmail_test, thread_get_modify_trash_untrash_delete) {
    auto tid = id_of("kickoff-1@example.org");
    auto thread = call_json("GET", "/gmail/v1/users/me/threads/" + tid + "?format=minimal");
    ASSERT_EQ(thread["messages"].size(), 3u);
    EXPECT_EQ(thread["messages"][2]["id"], id_of("kickoff-3@example.org"));  // oldest first

    auto modified = call_json("POST", "/gmail/v1/users/me/threads/" + tid + "/modify",
                              {{"removeLabelIds", {"INBOX"}}});
    // The label array is searched as text, so the message passes only if INBOX occurs nowhere in
    // it.
    for (const auto& m : modified["messages"])
        EXPECT_EQ(m["labelIds"].dump().find("INBOX"), std::string::npos);
    call_json("POST", "/gmail/v1/users/me/threads/" + tid + "/trash");
    // Search leaves out the trash, so the thread disappears from the result without being deleted,
    // and untrash brings it back. Its three messages match the query but count as one thread.
    EXPECT_EQ(call_json("GET", "/gmail/v1/users/me/threads?q=subject:kickoff")
                  .value("threads", nlohmann::json::array())
                  .size(),
              0u);
    call_json("POST", "/gmail/v1/users/me/threads/" + tid + "/untrash");
    EXPECT_EQ(call_json("GET", "/gmail/v1/users/me/threads?q=subject:kickoff")["threads"].size(),
              1u);
    EXPECT_EQ(call("DELETE", "/gmail/v1/users/me/threads/" + tid).status, 204);
    EXPECT_EQ(call("GET", "/gmail/v1/users/me/threads/" + tid).status, 404);
    // Nine seeded messages make seven threads, since three of them share the kickoff thread.
    // Deleting that one leaves six, with spam and trash counted.
    EXPECT_EQ(call_json("GET", "/gmail/v1/users/me/profile")["threadsTotal"], 6);
}

TEST_F(gmail_test, bulk_modify_and_delete) {
    auto a = id_of("kickoff-1@example.org");
    auto b = id_of("latin-1@example.fr");
    EXPECT_EQ(call("POST", "/gmail/v1/users/me/messages/batchModify",
                   nlohmann::json({{"ids", {a, b}}, {"addLabelIds", {"IMPORTANT"}}}).dump())
                  .status,
              204);
    // The two messages just marked and one that was important before make three.
    EXPECT_EQ(call_json("GET", "/gmail/v1/users/me/messages?q=is:important")["messages"].size(),
              3u);
    // One unknown id refuses the whole call and changes nothing.
    EXPECT_EQ(call("POST", "/gmail/v1/users/me/messages/batchModify",
                   nlohmann::json({{"ids", {a, "ffff"}}, {"addLabelIds", {"STARRED"}}}).dump())
                  .status,
              404);
    // The one starred message is latin-1, which has the label from the seed. If the refused call
    // had marked the known id first, there would be two.
    EXPECT_EQ(call_json("GET", "/gmail/v1/users/me/messages?q=is:starred")["messages"].size(), 1u);

    EXPECT_EQ(call("POST", "/gmail/v1/users/me/messages/batchDelete",
                   nlohmann::json({{"ids", {a, b}}}).dump())
                  .status,
              204);
    EXPECT_EQ(call("GET", "/gmail/v1/users/me/messages/" + a).status, 404);
    // Nine messages less two. Deleting kickoff-1 by message id leaves the other two of its thread
    // in place.
    EXPECT_EQ(call_json("GET", "/gmail/v1/users/me/profile")["messagesTotal"], 7);
}

// Names must match exactly, case included, and the first match wins. A missing header gives a
// marker text, so a failed comparison says what happened.
std::string header_value(const nlohmann::json& part, const std::string& name) {
    for (const auto& h : part["headers"])
        if (h["name"] == name) return h["value"];
    return "<missing>";
}

TEST_F(gmail_test, payloads_carry_what_gmail_gives) {
    // The lambda returns the id by value, so it stays usable after the call into the server's
    // state has ended.
    auto id = server.with_state([](fake_google::fake_state& s) {
        return s.account("ann@example.com")
            .insert_message(
                "From: x@example.org\r\nSubject: =?utf-8?b?ww==?=\r\n =?utf-8?b?nGJlcg==?=\r\n"
                "Date: Fri, 08 Mar 2024 00:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                "Content-Type: text/plain; charset=koi8-r\r\n"
                "Content-Transfer-Encoding: 8bit\r\n\r\n\xF0\xD2\xC9\xD7\xC5\xD4\r\n",
                {"INBOX"})
            .id;
    });
    auto m = call_json("GET", "/gmail/v1/users/me/messages/" + id + "?format=full");
    const auto& p = m["payload"];
    // A single part keeps its own headers on the root, as the message has them.
    EXPECT_EQ(header_value(p, "Content-Type"), "text/plain; charset=koi8-r");
    EXPECT_EQ(header_value(p, "Content-Transfer-Encoding"), "8bit");
    // The line fold becomes a single space, but the two encoded words stay as they were: neither
    // decoded nor joined.
    EXPECT_EQ(header_value(p, "Subject"), "=?utf-8?b?ww==?= =?utf-8?b?nGJlcg==?=");
    // The charset is only announced, not applied: the same six bytes and the line end come back,
    // with no conversion to UTF-8.
    EXPECT_EQ(fake_google::base64url_decode(p["body"]["data"].get<std::string>()),
              "\xF0\xD2\xC9\xD7\xC5\xD4\r\n");

    // Leaves that are no text are listed by attachment id, named or not;
    // unpadded base64 loses no byte.
    id = server.with_state([](fake_google::fake_state& s) {
        return s.account("ann@example.com")
            .insert_message(
                "From: x@example.org\r\nSubject: pic\r\nMIME-Version: 1.0\r\n"
                "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\n"
                "Content-Type: text/html; charset=utf-8\r\n\r\n<img src=\"cid:p@x\">\r\n--b\r\n"
                "Content-Type: image/png\r\nContent-ID: <p@x>\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\nS8O2bG5lciBEb20\r\n--b--\r\n",
                {"INBOX"})
            .id;
    });
    m = call_json("GET", "/gmail/v1/users/me/messages/" + id + "?format=full");
    const auto& image = m["payload"]["parts"][1];
    EXPECT_EQ(image["filename"], "");
    ASSERT_TRUE(image["body"].contains("attachmentId"));
    EXPECT_FALSE(image["body"].contains("data"));
    EXPECT_FALSE(m["payload"]["parts"][0]["body"].contains("attachmentId"));
    auto attachment = call_json("GET", "/gmail/v1/users/me/messages/" + id + "/attachments/" +
                                           image["body"]["attachmentId"].get<std::string>());
    // The 15 base64 characters carry 11 bytes: three full groups give nine, and the last three
    // characters give two more. A decoder that insists on padding would lose the end of the text.
    EXPECT_EQ(fake_google::base64url_decode(attachment["data"].get<std::string>()),
              "K\xC3\xB6lner Dom");
}

TEST_F(gmail_test, text_that_is_no_utf8_never_breaks_a_list) {
    // The body literal is split before the "e" because a hex escape takes in all hex digits that
    // follow it, and "e" is one.
    server.with_state([](fake_google::fake_state& s) {
        s.account("ann@example.com")
            .insert_message(
                "From: x@example.org\r\nSubject: \xE4rger\r\n"
                "Date: Fri, 08 Mar 2024 00:00:00 +0000\r\n\r\nGr\xFC\xDF"
                "e \xFF\xFE aus K\xF6ln\r\n",
                {"INBOX"});
        return 0;
    });
    // The status and the raw body are checked here, because the question is whether the answer is
    // valid JSON at all. The parser is told not to throw, and it refuses text that is not UTF-8,
    // so stray bytes of the mail would show as a discarded value.
    auto response = call("GET", "/gmail/v1/users/me/threads?labelIds=INBOX");
    ASSERT_EQ(response.status, 200);
    auto list = nlohmann::json::parse(response.body, nullptr, false);
    ASSERT_FALSE(list.is_discarded());
    ASSERT_FALSE(list["threads"].empty());
    // The newest thread is the new one; its snippet is text, whatever its bytes.
    const auto snippet = list["threads"][0]["snippet"].get<std::string>();
    // The search text stops right before the byte that is not UTF-8, so the test does not fix what
    // that byte is replaced with.
    EXPECT_NE(snippet.find(" aus K"), std::string::npos);
    auto messages = call("GET", "/gmail/v1/users/me/messages?labelIds=INBOX");
    EXPECT_EQ(messages.status, 200);
}

// Mail is whatever a sender writes: a link, a script, a subject or a
// reference of any length is taken in, and its words are found.
TEST_F(gmail_test, mail_of_any_length_is_taken_and_searched) {
    // Long enough that a parser or pattern matcher which recurses or backtracks for each character
    // would run into trouble.
    const std::string run(200000, 'z');
    struct row {
        const char* what;
        std::string headers, html;
        const char* found;   // a word of its text
        const char* hidden;  // a word that is no text of it, or null
    };
    // Opening and closing tags differ in case in the script and style row, so they must be matched
    // without regard to it. The row with the open script puts its search word before the script,
    // where it must still be found.
    const row rows[] = {
        {"a long link", "Subject: link\r\n",
         "<p>Read <a href=\"https://x.example/" + run + "\">the quarterly</a> report</p>",
         "quarterly", nullptr},
        {"a long script and style", "Subject: script\r\n",
         "<SCRIPT type=x>var secretword = '" + run + "';</script><style>p{}" + run +
             "</STYLE><p>visible tables</p>",
         "tables", "secretword"},
        {"a script never closed", "Subject: open\r\n",
         "<p>openended words</p><script>" + run + " neverclosedword", "openended", nullptr},
        {"a stack of reply prefixes",
         "Subject: " +
             [] {
                 std::string s;
                 // 50000 prefixes of four characters make a subject of 200000.
                 for (int i = 0; i < 50000; ++i) s += "Re: ";
                 return s;
             }() +
             "stacked\r\n",
         "<p>prefixbody</p>", "prefixbody", nullptr},
        {"a long reference", "Subject: refs\r\nReferences: <" + run + "@x> <ok@x>\r\n",
         "<p>referencebody</p>", "referencebody", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string eml = "From: x@example.org\r\n" + r.headers +
                                "Date: Fri, 08 Mar 2024 00:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                                "Content-Type: text/html\r\n\r\n" +
                                r.html + "\r\n";
        const std::string id = server.with_state([&](fake_google::fake_state& s) {
            return s.account("ann@example.com").insert_message(eml, {"INBOX"}).id;
        });
        // Messages of earlier rows stay in the mailbox, so the word of each row must occur in no
        // other mail for exactly one hit to come back.
        const auto found =
            call_json("GET", std::string("/gmail/v1/users/me/messages?q=") + r.found);
        ASSERT_EQ(found.value("messages", nlohmann::json::array()).size(), 1u);
        EXPECT_EQ(found["messages"][0]["id"], id);
        if (std::string_view(r.what) == "a stack of reply prefixes") {
            // A reply in the same thread is matched by its subject without
            // the prefixes.
            const auto [thread, reply] = server.with_state([&](fake_google::fake_state& s) {
                auto& account = s.account("ann@example.com");
                // The thread id is copied before the insert, so the comparison does not lean on a
                // reference into a mailbox that is being changed.
                const std::string thread = account.message(id).thread_id;
                // The thread is asked for by id, and the subject differs from the first one in
                // prefix and case. The reply must still land in that thread.
                return std::pair{thread, account
                                             .insert_message("From: x@example.org\r\nSubject: Fwd: "
                                                             "Stacked\r\n\r\nhi\r\n",
                                                             {"INBOX"}, std::nullopt, thread)
                                             .thread_id};
            });
            EXPECT_EQ(reply, thread);
        }
        if (r.hidden) {
            const auto hidden =
                call_json("GET", std::string("/gmail/v1/users/me/messages?q=") + r.hidden);
            EXPECT_FALSE(hidden.contains("messages")) << "script text is no mail text";
        }
    }
}

}  // namespace
}  // namespace fake_google_test
