// Adding attachments to a composer's strip while the window stays live: a
// 200 MB file, and a folder of 5,000 small files (zipped on the way). The
// figure that matters is the longest the main thread is held at a time,
// from the call that adds to the tile that shows the result; the time until
// the tile is there is reported beside it. Needs a display (run under
// xvfb-run); skipped without one.
#include <benchmark/benchmark.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Core/config/config.h"
#include "composer/attachments/attachment_strip.h"
#include "platform/entity/main_context.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const fs::path k_root = fs::temp_directory_path() / "kova_attach_bench";

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

void write_file(const fs::path& file, std::size_t bytes) {
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
    for (std::size_t written = 0; written < bytes; written += chunk.size())
        out.write(chunk.data(),
                  static_cast<std::streamsize>(std::min(chunk.size(), bytes - written)));
}

void pump_pending() {
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i)
        g_main_context_iteration(nullptr, false);
}

// Draws a label and a themed icon once, as the composer window has before
// anything is attached: loading fonts and the icon theme is the process's
// start-up cost, not the attachment's.
void warm_up() {
    Gtk::Window warm;
    auto* box = Gtk::make_managed<Gtk::Box>();
    box->append(*Gtk::make_managed<Gtk::Label>("Attachments"));
    box->append(*Gtk::make_managed<Gtk::Image>(Glib::ustring("text-x-generic")));
    warm.set_child(*box);
    warm.present();
    const auto until = clock_type::now() + std::chrono::milliseconds(200);
    while (clock_type::now() < until) {
        pump_pending();
        g_usleep(1000);
    }
    warm.destroy();
    pump_pending();
}

// Adds `what` to a fresh strip in a window and runs the main loop until the
// tile is there, timing every turn of the loop. Skips on failure.
void measure(benchmark::State& state, const fs::path& what) {
    if (!gtk_init_check()) {
        state.SkipWithError("no display");
        return;
    }
    Gtk::init_gtkmm_internals();
    warm_up();
    std::vector<double> longest, whole;
    int n = 0;
    for (auto _ : state) {
        const auto folder = k_root / ("composer" + std::to_string(++n));
        fs::create_directories(folder);
        auto message = std::make_shared<VKOComposerProxyMessage>();
        message->composer_folder = folder;
        auto strip = std::make_shared<VKOComposerAttachmentViewController>();
        strip->composer_message = message;
        Gtk::Window window;
        window.set_default_size(700, 200);
        window.set_child(strip->view());
        window.present();
        pump_pending();

        bool added = false;
        double held = 0;
        const auto start = clock_type::now();
        if (!strip->add_external_attachments({what})) {
            state.SkipWithError("nothing added");
            break;
        }
        strip->when_added([&] { added = true; });
        held = ms_since(start);
        const auto until = start + std::chrono::minutes(5);
        while (!added && clock_type::now() < until) {
            // A turn that waits for work is idle time; only one that ran
            // something holds the thread.
            if (!g_main_context_pending(nullptr)) {
                g_usleep(200);
                continue;
            }
            const auto turn = clock_type::now();
            g_main_context_iteration(nullptr, false);
            held = std::max(held, ms_since(turn));
        }
        // The tile's first layout and drawing, and its icon, follow in
        // turns of their own: each is timed alone, as above.
        for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
            const auto turn = clock_type::now();
            g_main_context_iteration(nullptr, false);
            held = std::max(held, ms_since(turn));
        }
        whole.push_back(ms_since(start));
        longest.push_back(held);
        state.SetIterationTime(whole.back() / 1000);
        const bool one_tile = strip->my_external_attachments.size() == 1;
        window.destroy();
        pump_pending();
        fs::remove_all(folder);
        if (!added || !one_tile) {
            state.SkipWithError("the tile never came");
            break;
        }
    }
    if (longest.empty()) return;
    state.counters["longest_main_thread_turn_ms"] =
        *std::max_element(longest.begin(), longest.end());
    state.counters["until_tile_ms"] = whole[whole.size() / 2];
}

void BM_AddA200MBFile(benchmark::State& state) {
    const auto file = k_root / "user" / "film.mov";
    if (!fs::exists(file)) {
        fs::create_directories(file.parent_path());
        write_file(file, std::size_t{200} << 20);
    }
    measure(state, file);
}
BENCHMARK(BM_AddA200MBFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AddAFolderOf5000Files(benchmark::State& state) {
    const auto folder = k_root / "user" / "Photos";
    if (!fs::exists(folder)) {
        for (int i = 0; i < 5000; ++i) {
            const auto file =
                folder / ("day" + std::to_string(i % 50)) / ("photo" + std::to_string(i) + ".txt");
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "photo " << i << '\n';
        }
    }
    measure(state, folder);
}
BENCHMARK(BM_AddAFolderOf5000Files)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    setenv("GSK_RENDERER", "cairo", 1);
    fs::remove_all(k_root);
    fs::create_directories(k_root / "tmp");
    VKOConfig::shared().app_system_temp_path = k_root / "tmp";
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    platform::entity::main_context::release_shared();
    fs::remove_all(k_root);
    return 0;
}
