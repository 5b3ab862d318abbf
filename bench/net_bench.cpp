// Requests per second of the HTTP session against a loopback server, with
// the session's connections reused across requests.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>

#include "platform/net/http_session.h"
#include "tests/net/loopback_server.h"

namespace {

constexpr int kRequests = 1000;

struct server_fixture {
    kova_test::loopback_server srv;
    server_fixture() {
        srv.server.set_keep_alive_max_count(100000);
        srv.server.set_tcp_nodelay(true);
        srv.server.Get("/small", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"ip\":\"127.0.0.1\"}", "application/json");
        });
        srv.start();
    }
    platform::http_request small_request() const {
        platform::http_request req;
        req.url = srv.url("/small");
        // The loopback server would spend most of the time compressing.
        req.headers = {{"Accept-Encoding", "identity"}};
        return req;
    }
};

// 1,000 GETs one after another: the latency of one request on a warm connection.
void BM_SequentialSmallGets(benchmark::State& state) {
    server_fixture fx;
    platform::http_session session;
    auto req = fx.small_request();
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            auto result = session.perform(req);
            if (!result.ok()) state.SkipWithError(result.error->what());
        }
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_SequentialSmallGets)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 GETs started at once: the throughput of the I/O thread on the
// session's few connections per host.
void BM_ConcurrentSmallGets(benchmark::State& state) {
    server_fixture fx;
    platform::http_session session;
    auto req = fx.small_request();
    for (auto _ : state) {
        std::atomic<int> left{kRequests};
        std::atomic<int> failed{0};
        std::promise<void> done;
        for (int i = 0; i < kRequests; ++i) {
            session.start(req, [&](platform::http_result result) {
                if (!result.ok()) failed++;
                if (--left == 0) done.set_value();
            });
        }
        done.get_future().wait();
        if (failed) state.SkipWithError("some requests failed");
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_ConcurrentSmallGets)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The same 1,000 GETs with cpp-httplib's own blocking client, as the
// yardstick of what the loopback server itself allows.
void BM_SequentialSmallGetsBaseline(benchmark::State& state) {
    server_fixture fx;
    httplib::Client client("127.0.0.1", fx.srv.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            auto res = client.Get("/small");
            if (!res || res->status != 200) state.SkipWithError("request failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_SequentialSmallGetsBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
