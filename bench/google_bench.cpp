// Decoding the batch answer of a message download: 100 messages in full
// format, as the new-mail pipeline receives them.
#include <benchmark/benchmark.h>

#include "platform/google/batch_codec.h"
#include "platform/google/gmail_queries.h"
#include "platform/google/oauth_pkce.h"

namespace {

// Builds one message resource as JSON. The id also serves as threadId, so every message is a
// thread of its own: n = 7 gives "18c1000007" for both.
nlohmann::json full_message(int n) {
    std::string id = "18c" + std::to_string(1000000 + n);
    auto header = [](const char* name, std::string value) {
        return nlohmann::json{{"name", name}, {"value", std::move(value)}};
    };
    std::string text(3000, 'a');
    // Puts a space at 0, 7, 14 and so on, which leaves words of six letters. The 3000 bytes become
    // 4000 characters once base64 encoded.
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = ' ';
    std::string html = "<div>" + text + "</div>";
    return {
        {"id", id},
        {"threadId", id},
        {"labelIds", {"INBOX", "UNREAD", "CATEGORY_UPDATES"}},
        {"snippet", "A message body that starts with these words and goes on for a while"},
        {"historyId", "4823991"},
        {"internalDate", "1704067200000"},
        {"sizeEstimate", 9123},
        {"payload",
         {{"partId", ""},
          {"mimeType", "multipart/alternative"},
          {"filename", ""},
          {"headers",
           {header("From", "Ann Example <ann@example.com>"), header("To", "bob@example.com"),
            header("Subject", "Message number " + std::to_string(n)),
            header("Date", "Mon, 1 Jan 2024 00:00:00 +0000"),
            header("Message-ID", "<" + id + "@mail.example.com>")}},
          {"body", {{"size", 0}}},
          {"parts",
           {{{"partId", "0"},
             {"mimeType", "text/plain"},
             {"filename", ""},
             {"headers", {header("Content-Type", "text/plain; charset=UTF-8")}},
             {"body", {{"size", text.size()}, {"data", platform::base64url_encode(text)}}}},
            {{"partId", "1"},
             {"mimeType", "text/html"},
             {"filename", ""},
             {"headers", {header("Content-Type", "text/html; charset=UTF-8")}},
             {"body", {{"size", html.size()}, {"data", platform::base64url_encode(html)}}}}}}}},
    };
}

// The batch query and the multipart answer to it belong together: both are built in one loop, with
// queries and parts in the same order.
struct batch_fixture {
    std::shared_ptr<platform::rest_batch_query> batch;
    std::string body;
};

batch_fixture hundred_messages() {
    std::vector<platform::rest_query_ptr> queries;
    std::string body;
    for (int n = 0; n < 100; ++n) {
        auto message = full_message(n);
        queries.push_back(
            std::make_shared<platform::gmail_messages_get_query>(message["id"], "full"));
        // The part written below carries this same id in its Content-ID behind "response-", so
        // query "gq7" is answered by "response-gq7". Change the two together.
        queries.back()->request_id = "gq" + std::to_string(n);
        auto json = message.dump(2);
        // A part has two header blocks, each closed by an empty line: first the MIME headers of
        // the part, then the status line and headers of the HTTP response inside it. The JSON
        // follows the second.
        body += "--batch_bench\r\nContent-Type: application/http\r\nContent-ID: <response-gq" +
                std::to_string(n) +
                ">\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
                "Vary: Origin\r\n\r\n" +
                json + "\r\n";
    }
    // The two trailing hyphens mark the end of the multipart body. The boundary must stay equal to
    // the one in the content type both benchmarks pass to the decoder.
    body += "--batch_bench--\r\n";
    return {std::make_shared<platform::rest_batch_query>(platform::rest_api::gmail, queries), body};
}

void BM_DecodeBatchOf100FullMessages(benchmark::State& state) {
    auto fixture = hundred_messages();
    for (auto _ : state) {
        // Each pass decodes the same body into new parts, which are then moved into the result, so
        // no pass reuses what an earlier one decoded.
        auto parts =
            platform::decode_batch_response("multipart/mixed; boundary=batch_bench", fixture.body);
        auto result = platform::make_batch_result(*fixture.batch, std::move(parts));
        benchmark::DoNotOptimize(result);
    }
    // Counts the whole answer, boundaries and headers included, not just the JSON.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture.body.size()));
    state.counters["answer_bytes"] = static_cast<double>(fixture.body.size());
}
BENCHMARK(BM_DecodeBatchOf100FullMessages)->Unit(benchmark::kMillisecond);

// Times the first step of the benchmark above alone, without make_batch_result, so the gap between
// the two is the cost of building the result. This one reports microseconds, the other
// milliseconds.
void BM_SplitBatchOf100FullMessages(benchmark::State& state) {
    auto fixture = hundred_messages();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            platform::decode_batch_response("multipart/mixed; boundary=batch_bench", fixture.body));
}
BENCHMARK(BM_SplitBatchOf100FullMessages)->Unit(benchmark::kMicrosecond);

}  // namespace
