// Run under Xvfb: xvfb-run -a dbus-run-session -- ./kova_web_bench
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/web/web_view.h"

namespace {

namespace fs = std::filesystem;

// Checks done() before each turn of the default main context, so a condition that already holds
// returns at once. The TRUE lets a turn sleep until a source is ready, which keeps the wait from
// spinning. Callbacks delivered on that context run inside this loop.
template <typename Done>
void pump_until(Done done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// A thread page of 20 messages, each with an inline image served by the scheme.
fs::path make_render_folder() {
    // mkdtemp writes the final name over the six X's in place, so it needs this writable string
    // and not a temporary.
    std::string tmpl = (fs::temp_directory_path() / "kova-web-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    const fs::path root = tmpl;
    const unsigned char png[] = {
        0x89, 'P',  'N',  'G',  0x0d, 0x0a, 0x1a, 0x0a, 0,    0,   0,    0x0d, 'I',  'H',
        'D',  'R',  0,    0,    0,    1,    0,    0,    0,    1,   8,    6,    0,    0,
        0,    0x1f, 0x15, 0xc4, 0x89, 0,    0,    0,    0x0d, 'I', 'D',  'A',  'T',  0x78,
        0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0,    5,    0,   1,    0xff, 0x89, 0x99,
        0x3d, 0x1d, 0,    0,    0,    0,    'I',  'E',  'N',  'D', 0xae, 'B',  0x60, 0x82};
    std::string page =
        "<html><head><style>.m{margin:8px;font:14px sans-serif}</style></head><body>";
    for (int i = 0; i < 20; ++i) {
        const std::string image = "image" + std::to_string(i) + ".png";
        // The unnamed stream closes at the end of the statement, so the image is on disk before a
        // page can ask for it.
        std::ofstream(root / image, std::ios::binary)
            .write(reinterpret_cast<const char*>(png), sizeof png);
        page += "<div class=m><h3>Subject " + std::to_string(i) + "</h3><p>From someone</p><p>" +
                std::string(600, 'x') + "</p><img src='" + image + "' width=32 height=32></div>";
    }
    std::ofstream(root / "thread.html") << page << "</body></html>";
    return root;
}

// Times load() up to the finished callback; making the folder and the view stays outside the loop
// and is not counted.
void BM_PageLoadFromScheme(benchmark::State& state) {
    const fs::path root = make_render_folder();
    platform::web::WebView view({.folders = {{"render", root}}});
    bool finished = false;
    view.on_load_finished([&](bool) { finished = true; });
    for (auto _ : state) {
        // Cleared before load(), or the flag left by the previous pass would end the wait at once.
        finished = false;
        view.load("render", "thread.html");
        pump_until([&] { return finished; });
    }
    fs::remove_all(root);
}
BENCHMARK(BM_PageLoadFromScheme)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_EvaluateRoundTrip(benchmark::State& state) {
    platform::web::WebView view({.user_scripts = {"function echo(x) { return x; }"}});
    bool finished = false;
    view.on_load_finished([&](bool) { finished = true; });
    // The page is loaded and waited for before the loop, so its cost stays out of the measured
    // round trip.
    view.load_html("<p>page</p>", "render");
    pump_until([&] { return finished; });
    for (auto _ : state) {
        // The callback writes to this local by reference, so the pass must not end before the pump
        // has seen it set.
        bool done = false;
        view.call("echo", {"value"}, [&](platform::web::ScriptResult) { done = true; });
        pump_until([&] { return done; });
    }
}
BENCHMARK(BM_EvaluateRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    // GTK has to be initialised before a benchmark creates its web view.
    gtk_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
