/*
 * Checks how several Gmail calls are packed into one multipart request and how the combined answer
 * is taken apart. Decoding has two stages: decode_batch_response() cuts the body into parts in the
 * order received, and make_batch_result() matches them to the queries by id and sorts them into
 * successes and failures. Structural damage to the body throws, while trouble with a single part
 * becomes a failure under that query's id. All input is literal text, so no server is involved.
 */
#include <gtest/gtest.h>

#include "platform/google/batch_codec.h"
#include "platform/google/gmail_queries.h"

using namespace platform;

// The boundary is passed in, which makes the output predictable byte for byte. A part without a
// body has no inner Content-Type or Content-Length, but keeps the blank line ending its headers.
// Content-Length counts the JSON alone: {"addLabelIds":["X"]} is 21 bytes, without the CRLF before
// the next delimiter.
TEST(BatchCodec, RequestBytesAreExact) {
    std::vector<batch_request_part> parts{
        {"gq1", "GET", "/gmail/v1/users/me/threads/17a?format=minimal", std::nullopt},
        {"gq2", "POST", "/gmail/v1/users/me/threads/17b/modify", R"({"addLabelIds":["X"]})"},
    };
    EXPECT_EQ(encode_batch_request(parts, "B"),
              "--B\r\n"
              "Content-Type: application/http\r\n"
              "Content-Transfer-Encoding: binary\r\n"
              "Content-ID: <gq1>\r\n"
              "\r\n"
              "GET /gmail/v1/users/me/threads/17a?format=minimal HTTP/1.1\r\n"
              "\r\n"
              "\r\n"
              "--B\r\n"
              "Content-Type: application/http\r\n"
              "Content-Transfer-Encoding: binary\r\n"
              "Content-ID: <gq2>\r\n"
              "\r\n"
              "POST /gmail/v1/users/me/threads/17b/modify HTTP/1.1\r\n"
              "Content-Type: application/json; charset=UTF-8\r\n"
              "Content-Length: 21\r\n"
              "\r\n"
              "{\"addLabelIds\":[\"X\"]}\r\n"
              "--B--\r\n");
}

// The media type and the parameter name match in any case, and quotes are stripped while the space
// inside them stays. A type other than multipart, a missing boundary and an empty one all give no
// value.
TEST(BatchCodec, BoundaryParameter) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"multipart/mixed; boundary=batch_x", "batch_x"},
        {"Multipart/Mixed;charset=utf-8; BOUNDARY=\"a b\"", "a b"},
        {"multipart/mixed", std::nullopt},
        {"application/json; boundary=x", std::nullopt},
        {"multipart/mixed; boundary=", std::nullopt},
    };
    for (const auto& [type, boundary] : cases)
        EXPECT_EQ(multipart_boundary(type), boundary) << type;
}

namespace {

// Google's answer shape: a preamble-free body, CRLF lines, parts in an
// order of the server's choosing.
const std::string answer =
    "--batch_Zx\r\n"
    "Content-Type: application/http\r\n"
    "Content-ID: <response-gq3>\r\n"
    "\r\n"
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json; charset=UTF-8\r\n"
    "\r\n"
    "{\"id\": \"c\", \"note\": \"--batch_Z is not the delimiter\"}\r\n"
    "--batch_Zx\r\n"
    "Content-Type: application/http\r\n"
    "Content-ID: <response-gq1>\r\n"
    "\r\n"
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json; charset=UTF-8\r\n"
    "\r\n"
    "{\"id\": \"a\"}\r\n"
    "--batch_Zx\r\n"
    "Content-Type: application/http\r\n"
    "Content-ID: <response-gq2>\r\n"
    "\r\n"
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: application/json; charset=UTF-8\r\n"
    "Retry-After: 7\r\n"
    "\r\n"
    "{\"error\": {\"code\": 404, \"message\": \"Requested entity was not found.\", "
    "\"status\": \"NOT_FOUND\"}}\r\n"
    "--batch_Zx--\r\n";

std::shared_ptr<rest_batch_query> three_gets() {
    std::vector<rest_query_ptr> queries;
    for (const char* id : {"a", "b", "c"}) {
        queries.push_back(std::make_shared<gmail_threads_get_query>(id, "minimal"));
        // The ids must agree with the Content-ID values in the answers, less their "response-"
        // prefix. For "b" the sum is '1' + 1, which gives gq2.
        queries.back()->request_id = std::string("gq") + char('1' + (id[0] - 'a'));
    }
    return std::make_shared<rest_batch_query>(rest_api::gmail, queries);
}

}  // namespace

// The parts arrive as gq3, gq1, gq2, so matching by position would mix up the results.
TEST(BatchCodec, ThreePartsWithOneFailureGiveTheTwoMaps) {
    auto parts = decode_batch_response("multipart/mixed; boundary=batch_Zx", answer);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].content_id, "gq3");
    // The quoted text is the real boundary short of its last letter, and it stands in mid-line, so
    // it must not split the part.
    EXPECT_EQ(parts[0].body, "{\"id\": \"c\", \"note\": \"--batch_Z is not the delimiter\"}");
    EXPECT_EQ(parts[2].status, 404);
    EXPECT_EQ(parts[2].reason, "Not Found");

    // The parts are moved from here, so the checks on them have to come first.
    auto result = make_batch_result(*three_gets(), std::move(parts));
    ASSERT_EQ(result->successes.size(), 2u);
    EXPECT_EQ(result->successes.at("gq1")->json()["id"], "a");
    EXPECT_EQ(result->successes.at("gq3")->json()["id"], "c");
    // The answer's JSON has no kind, so this value has to come from the query.
    EXPECT_EQ(result->successes.at("gq1")->kind(), "gmail.users.threads.get");
    ASSERT_EQ(result->failures.size(), 1u);
    // Code, message and status come from the JSON error object, so the message is not the phrase
    // "Not Found". The delay comes from the part's own Retry-After header.
    const auto& failure = result->failures.at("gq2");
    EXPECT_EQ(failure.code, 404);
    EXPECT_EQ(failure.message, "Requested entity was not found.");
    EXPECT_EQ(failure.status, "NOT_FOUND");
    EXPECT_EQ(failure.retry_after, std::chrono::seconds(7));
}

// The closing delimiter here also lacks a final line end, and parts may leave out Content-Type.
TEST(BatchCodec, ToleratesBareLineFeedsPreambleAndQuotedBoundary) {
    const std::string body =
        "preamble to ignore\n"
        "--b\n"
        "Content-ID: <response-gq1>\n"
        "\n"
        "HTTP/1.1 204 No Content\n"
        "\n"
        "\n"
        "--b\n"
        "Content-ID: <response-gq2>\n"
        "\n"
        "HTTP/1.1 200 OK\n"
        "\n"
        "not json\n"
        "--b--";
    auto parts = decode_batch_response("multipart/mixed; boundary=\"b\"", body);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].status, 204);
    EXPECT_EQ(parts[0].body, "");

    auto result = make_batch_result(*three_gets(), std::move(parts));
    ASSERT_EQ(result->successes.size(), 1u);
    // A 204 with no body is a success whose JSON is null, not an unreadable part.
    EXPECT_TRUE(result->successes.at("gq1")->json().is_null());
    // Status 200 does not save a body that fails to parse. The third query has no part at all and
    // is reported as missing, so each of the three queries ends up in one of the maps.
    EXPECT_EQ(result->failures.at("gq2").code, rest_error_code::batch_part_unreadable);
    EXPECT_EQ(result->failures.at("gq3").code, rest_error_code::batch_part_missing);
}

// A delimiter counts only at the start of a line: a body that quotes the
// boundary mid-line stays one part.
TEST(BatchCodec, BoundaryInsideALineIsBodyText) {
    const std::string body =
        "--b\r\n"
        "Content-ID: <response-gq1>\r\n"
        "\r\n"
        "HTTP/1.1 200 OK\r\n"
        "\r\n"
        "{\"snippet\": \"see --b and --b-- here\"}\r\n"
        "--b\r\n"
        "Content-ID: <response-gq2>\r\n"
        "\r\n"
        "HTTP/1.1 204 No Content\r\n"
        "\r\n"
        "\r\n"
        "--b--\r\n";
    auto parts = decode_batch_response("multipart/mixed; boundary=b", body);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].body, "{\"snippet\": \"see --b and --b-- here\"}");
    // The part after the quoted boundaries must still be found, so the scan has to go on past
    // them.
    EXPECT_EQ(parts[1].status, 204);
}

TEST(BatchCodec, MalformedAnswersAreErrors) {
    // In order: not multipart, a boundary that never occurs, a body cut short, no status line, and
    // a status that is not a number. The cut takes 16 bytes: the closing delimiter is 12, its CRLF
    // 2, and the CRLF before it 2.
    const std::pair<const char*, std::string> cases[] = {
        {"application/json", answer},
        {"multipart/mixed; boundary=other", answer},
        {"multipart/mixed; boundary=batch_Zx", answer.substr(0, answer.size() - 16)},
        {"multipart/mixed; boundary=b", "--b\r\nContent-ID: <x>\r\n\r\nGARBAGE\r\n\r\n--b--"},
        {"multipart/mixed; boundary=b", "--b\r\nContent-ID: <x>\r\n\r\nHTTP/1.1 abc\r\n\r\n--b--"},
    };
    for (const auto& [type, body] : cases)
        EXPECT_THROW(decode_batch_response(type, body), std::runtime_error) << type;
}

// An HTML body holds no error object, so the message falls back to the reason phrase. A null
// header pointer means no Retry-After was sent, and a value that is not a number, such as "soon",
// gives no delay either.
TEST(BatchCodec, ErrorFromAnswerFallsBackToTheReasonPhrase) {
    auto plain = rest_error_from_answer(503, "Service Unavailable", "<html>busy</html>", nullptr);
    EXPECT_EQ(plain.code, 503);
    EXPECT_EQ(plain.message, "Service Unavailable");
    EXPECT_FALSE(plain.retry_after);
    std::string bad_retry = "soon";
    EXPECT_FALSE(rest_error_from_answer(429, "", "", &bad_retry).retry_after);
}
