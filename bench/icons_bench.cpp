// Sender avatars: the thread list's scroll over 100,000 rows of 20,000
// senders (Zipf, a third with a stored picture), 30 rows visible, 10 a frame,
// down and back, timing each icon_for_cell call on the main thread and
// reporting its p99, the share answered from memory and the memory grown;
// look-ups from the store and a warm disk per second; drawing one initials
// picture; decoding a 256-pixel picture and scaling it to the icon square;
// a 4000-pixel progressive JPEG photo made into a 256-pixel avatar and the
// icon square, decoded at the DCT scale avatars use (arg 256) and whole (0).
#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "people/icon_lookup.h"
#include "people/icon_manager.h"
#include "people/image_manager.h"
#include "people/person_module_icon.h"
#include "platform/entity/stack.h"
#include "platform/foundation/file_system.h"
#include "platform/image/image_decoder.h"
#include "platform/operation/operation_queue.h"
#include "store/model/icon.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"
#include "tests/support/jpeg_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::entity::transaction;

fs::path bench_folder(const std::string& name) {
    auto dir = fs::temp_directory_path() / ("kova_icons_bench_" + name + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::shared_ptr<platform::entity::stack> fresh_store(const fs::path& dir) {
    auto s = std::make_shared<platform::entity::stack>(kova_model_ptr());
    STRCustomSQLiteStore storage(dir / "KovaOSX.sqlite", std::nullopt, {},
                                 STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
    s->add_store(storage.store_options());
    return s;
}

std::string sender(int i) {
    return "sender" + std::to_string(i) + "@example" + std::to_string(i % 97) + ".com";
}

std::string png_of(int side, std::uint32_t argb) {
    auto image = platform::image::filled({double(side), double(side)}, 1.0, argb);
    auto bytes = platform::encode_png(*image);
    return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

// `senders` rows; every third has a stored address-book picture.
void seed(platform::entity::stack& store, const fs::path& icons, int senders) {
    const std::string picture = png_of(64, 0xFF3366CCu);
    store.perform_write_and_wait([&](transaction& tx) {
        for (int i = 0; i < senders; ++i) {
            auto row = tx.insert<VKOIcon>();
            row->set_mail(sender(i));
            row->set_fetched(2);
            if (i % 3 == 0) {
                row->set_contact(1);
                platform::write_file_atomically(icons / "Contact" / (sender(i) + ".png"), picture);
            }
        }
    });
}

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

void BM_ScrollIconForCell(benchmark::State& state) {
    constexpr int rows = 100'000, senders = 20'000, visible = 30, per_frame = 10;
    const auto dir = bench_folder("scroll");
    auto store = fresh_store(dir);
    platform::entity::stack::set_default_stack(store);
    auto manager = std::make_shared<VKOIconManager>();
    manager->start(dir / "Icons");
    seed(*store, dir / "Icons", senders);

    std::mt19937 random(7);
    std::vector<double> weights(senders);
    for (int i = 0; i < senders; ++i) weights[i] = 1.0 / (i + 1);
    std::discrete_distribution<int> zipf(weights.begin(), weights.end());
    std::vector<std::string> row_sender(rows);
    for (auto& s : row_sender) s = sender(zipf(random));

    std::vector<double> latencies;
    long immediate = 0, calls = 0;
    // One look-up first: loading the fonts and opening the store are paid
    // once per process, not per row.
    manager->icon_for_row(sender(1), "", false, false, sender(1), nullptr);
    manager->get_icon_queue.wait_until_all_operations_finished();
    const long start_kib = resident_kib();
    for (auto _ : state) {
        auto show = [&](int row) {
            auto answered = std::make_shared<bool>(false);
            const auto& mail = row_sender[row];
            const auto t0 = std::chrono::steady_clock::now();
            manager->icon_for_cell(mail, "", false, false, mail,
                                   [answered](std::shared_ptr<const VKOImage>,
                                              std::optional<bool>) { *answered = true; });
            latencies.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count());
            immediate += *answered;
            ++calls;
        };
        for (int top = 0; top + visible < rows; top += per_frame) {
            for (int r = top + visible - per_frame; r < top + visible; ++r) show(r);
            pump();
        }
        for (int top = rows - visible; top > 0; top -= per_frame) {
            for (int r = top; r < top + per_frame; ++r) show(r);
            pump();
        }
    }
    manager->get_icon_queue.wait_until_all_operations_finished();
    pump();
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::size_t(latencies.size() * 0.99)];
    state.counters["max_us"] = latencies.back();
    state.counters["hit_ratio"] = double(immediate) / double(calls);
    state.counters["rss_growth_MiB"] = double(resident_kib() - start_kib) / 1024.0;
    platform::entity::stack::set_default_stack(nullptr);
    fs::remove_all(dir);
}
BENCHMARK(BM_ScrollIconForCell)->Unit(benchmark::kMillisecond)->Iterations(1);

// 2,000 addresses with rows (a third with a picture file, the rest drawn
// initials, whose files are on disk after the first round), looked up as the
// manager does (range 1: in batches of its batch size) or one operation each.
void BM_LookUpsFromStoreAndWarmDisk(benchmark::State& state) {
    constexpr int senders = 2'000;
    const bool batched = state.range(0) == 1;
    const auto dir = bench_folder("lookups");
    auto store = fresh_store(dir);
    platform::entity::stack::set_default_stack(store);
    auto manager = std::make_shared<VKOIconManager>();
    manager->start(dir / "Icons");
    seed(*store, dir / "Icons", senders);
    auto info_of = [&](int i) {
        VKOGetIconInfo info;
        info.mail = sender(i);
        info.user_name = "";
        info.icon_path = manager->icon_path();
        info.icon_extension = "png";
        info.person_module = manager->person_module();
        info.gmail_path = manager->gmail_path();
        return info;
    };
    platform::operation_queue queue("lookups", 1);
    for (auto _ : state) {
        std::vector<std::shared_ptr<platform::operation>> ops;
        for (int i = 0; i < senders;) {
            if (batched) {
                auto op = std::make_shared<VKOIconBatchGetOperation>();
                for (std::size_t n = 0; n < VKOIconManager::batch_limit && i < senders; ++n, ++i)
                    op->icon_infos.push_back(info_of(i));
                ops.push_back(op);
            } else {
                auto op = std::make_shared<VKOIconGetOperation>();
                op->icon_info = info_of(i++);
                ops.push_back(op);
            }
        }
        queue.add_operations(ops, true);
    }
    state.SetItemsProcessed(state.iterations() * senders);
    platform::entity::stack::set_default_stack(nullptr);
    fs::remove_all(dir);
}
BENCHMARK(BM_LookUpsFromStoreAndWarmDisk)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_DrawInitials(benchmark::State& state) {
    VKOPersonModuleIcon module;
    int i = 0;
    for (auto _ : state) {
        auto key = VKOPersonModuleIcon::person_key(sender(i), "Person " + std::to_string(i), false);
        benchmark::DoNotOptimize(module.draw_person_image(*key));
        ++i;
    }
}
BENCHMARK(BM_DrawInitials)->Unit(benchmark::kMicrosecond);

void BM_DecodeAndScale256(benchmark::State& state) {
    // A photo-like picture: noise compresses badly, as photos do.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 256, 256);
    auto* px = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s));
    std::mt19937 random(3);
    for (int i = 0; i < 256 * 256; ++i) px[i] = 0xFF000000u | (random() & 0xFFFFFFu);
    cairo_surface_mark_dirty(s);
    auto bytes = platform::encode_png(*VKOImage::adopt(s, 1.0));
    const std::string png(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    for (auto _ : state) {
        auto image = platform::decode_image(png);
        benchmark::DoNotOptimize(stretched_image(*image, VKOImageSize{32, 32}));
    }
}
BENCHMARK(BM_DecodeAndScale256)->Unit(benchmark::kMicrosecond);

// A smooth colour photo of `side` pixels in libjpeg's standard progression.
std::string progressive_photo(int side) {
    return kova_test::progressive_jpeg(
        side, kova_test::jpeg_colour::rgb, [side](int x, int y, int c) {
            return c == 0 ? x * 255 / side : c == 1 ? y * 255 / side : (x + y) % 256;
        });
}

void BM_AvatarFromLargeProgressiveJpeg(benchmark::State& state) {
    const std::string photo = progressive_photo(4000);
    const int min_side = int(state.range(0));
    for (auto _ : state) {
        auto image = platform::decode_image(photo, 1.0, {}, min_side);
        auto avatar = stretched_image(*image, VKOImageSize{256 / 2, 256 / 2});
        benchmark::DoNotOptimize(stretched_image(*avatar, VKOImageSize{32, 32}));
    }
    state.counters["photo_kb"] = double(photo.size()) / 1024.0;
}
BENCHMARK(BM_AvatarFromLargeProgressiveJpeg)->Arg(256)->Arg(0)->Unit(benchmark::kMillisecond);

// The two halves of the case above: the eighth read from the first scan, and
// its two reductions.
void BM_EighthOfLargeProgressiveJpeg(benchmark::State& state) {
    const std::string photo = progressive_photo(4000);
    for (auto _ : state) benchmark::DoNotOptimize(platform::decode_image(photo, 1.0, {}, 256));
}
BENCHMARK(BM_EighthOfLargeProgressiveJpeg)->Unit(benchmark::kMillisecond);

void BM_AvatarAndIconFromEighth(benchmark::State& state) {
    const auto eighth = platform::decode_image(progressive_photo(4000), 1.0, {}, 256);
    for (auto _ : state) {
        auto avatar = stretched_image(*eighth, VKOImageSize{256 / 2, 256 / 2});
        benchmark::DoNotOptimize(stretched_image(*avatar, VKOImageSize{32, 32}));
    }
}
BENCHMARK(BM_AvatarAndIconFromEighth)->Unit(benchmark::kMillisecond);

}  // namespace
