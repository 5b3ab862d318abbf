// Reading .eml files a user opens: time, and peak memory against the file's
// size (the goal is under three times the message; no quadratic step).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Core/config/config.h"
#include "content/raw_message_utility.h"

namespace {

// A folder of this run's own, removed when the program ends.
std::filesystem::path bench_root() {
    static const struct folder {
        std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("kova_content_bench_" + std::to_string(getpid()));
        folder() { std::filesystem::create_directories(path); }
        ~folder() { std::filesystem::remove_all(path); }
    } root;
    return root.path;
}

// A message of about `bytes` with a text body and base64 attachments.
std::filesystem::path eml_file(std::size_t bytes) {
    auto file = bench_root() / ("message_" + std::to_string(bytes) + ".eml");
    if (std::filesystem::exists(file)) return file;
    std::ofstream out(file, std::ios::binary);
    out << "From: Ann <ann@example.com>\r\nTo: bob@example.org\r\nSubject: big\r\n"
           "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\nSee the files.\r\n";
    std::string line(76, 'A');
    std::size_t written = 0;
    for (int part = 0; written < bytes; ++part) {
        out << "--b\r\nContent-Type: application/octet-stream\r\n"
               "Content-Disposition: attachment; filename=\"part"
            << part << ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        for (std::size_t n = 0; n < 2'000'000 && written < bytes; n += 78, written += 78)
            out << line << "\r\n";
    }
    out << "--b--\r\n";
    return file;
}

// The process's peak resident size since the last reset, in bytes.
long peak_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmHWM:") {
            status >> value;
            return value * 1024;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

long resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value * 1024;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_ParseEml(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0)) << 20;
    auto file = eml_file(size);
    VKOConfig::shared().app_system_temp_path = bench_root() / "tmp";
    long growth = 0;
    for (auto _ : state) {
        reset_peak();
        long before = resident_bytes();
        auto raw = VKORawMessageUtility::parse_eml(file);
        growth = std::max(growth, peak_bytes() - before);
        raw.remove_temporary_files();
    }
    state.counters["peak_per_message_size"] =
        static_cast<double>(growth) / static_cast<double>(std::filesystem::file_size(file));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ParseEml)->Arg(2)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
