// Building a draft for upload and reading .eml files a user opens: time, and
// peak memory against the message's size (the goal is under three times the
// message; no quadratic step).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Core/config/config.h"
#include "content/mime_utility.h"
#include "content/raw_message_utility.h"
#include "platform/entity/stack.h"
#include "platform/foundation/file_system.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/setup/store_setup.h"

namespace {

// A folder of this run's own, removed when the program ends.
std::filesystem::path bench_root() {
    // The static is built on the first call and destroyed when the program exits, so each later
    // call returns the same folder. The process id in its name keeps two runs at once apart.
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
    // The size is in the name, so a call with the same size returns the file already written, and
    // the library's repeated calls of a benchmark do not write it again.
    auto file = bench_root() / ("message_" + std::to_string(bytes) + ".eml");
    if (std::filesystem::exists(file)) return file;
    std::ofstream out(file, std::ios::binary);
    out << "From: Ann <ann@example.com>\r\nTo: bob@example.org\r\nSubject: big\r\n"
           "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\nSee the files.\r\n";
    // A full base64 line of 76 characters, which decodes to 57 zero bytes; with its CRLF it takes
    // the 78 bytes counted below.
    std::string line(76, 'A');
    std::size_t written = 0;
    // Only attachment lines count towards `bytes`, not headers. A part ends at the first line that
    // reaches 2,000,000 bytes: 25,642 lines, or 2,000,076 bytes. So 2 MiB makes two parts and 20
    // MiB eleven.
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
    // Each pass reads a line's first word and skips the rest of it, so the next read starts at the
    // next label. The value is in kB, hence the 1024; without the file or the label the result is
    // 0.
    while (status >> key) {
        if (key == "VmHWM:") {
            status >> value;
            return value * 1024;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

// The same walk for the current resident size. Read straight after reset_peak, it is the base that
// peak_bytes is compared with.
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

// Hands freed memory back first, and keeps large blocks out of the
// allocator's pools, so what an earlier run left behind does not hide the
// next run's growth.
void reset_peak() {
    // Setting the threshold by hand also stops glibc from raising it by itself as large blocks are
    // freed.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    malloc_trim(0);
    // Writing 5 sets the recorded peak back to the current resident size, so the trim has to come
    // first or the new peak would start from memory already freed.
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_ParseEml(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0)) << 20;
    auto file = eml_file(size);
    VKOConfig::shared().app_system_temp_path = bench_root() / "tmp";
    long growth = 0;
    for (auto _ : state) {
        reset_peak();
        // Taken after the reset: a base read before it could include memory the trim gives back,
        // and the growth would look too small.
        long before = resident_bytes();
        auto raw = VKORawMessageUtility::parse_eml(file);
        growth = std::max(growth, peak_bytes() - before);
        // Removed only once the peak is read, and before the next pass parses the same message.
        raw.remove_temporary_files();
    }
    // The worst pass over the real size of the file, headers included: a growth of 40 MB for a 20
    // MB file gives 2.
    state.counters["peak_per_message_size"] =
        static_cast<double>(growth) / static_cast<double>(std::filesystem::file_size(file));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// The arguments are MiB, shifted to bytes above. A step that is linear in the size takes about ten
// times as long for the second.
BENCHMARK(BM_ParseEml)->Arg(2)->Arg(20)->Unit(benchmark::kMillisecond);

// A draft with a 100 KB HTML body (a paragraph per line, one inline image)
// and five 2 MB attachments, built into the MIME Gmail receives.
void BM_BuildDraft(benchmark::State& state) {
    auto root = bench_root() / "draft";
    std::filesystem::create_directories(root);
    VKOConfig::shared().app_file_path = root / "files";
    auto store = std::make_shared<platform::entity::stack>(kova_model_ptr());
    STRCustomSQLiteStore storage(root / "Kova.sqlite", std::nullopt, {},
                                 STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
    store->add_store(storage.store_options());

    std::string html;
    while (html.size() < 100'000)
        html += "<p>A line of the draft&rsquo;s body, with <b>bold</b> text.</p>\n";
    // The same file name as the first attachment row below, which is the inline one.
    html += "<img src=\"TYPO_ASSET_KEY/inline0.png\">";
    std::size_t message_size = html.size();
    // The row's id is what passes from this transaction to those in the loop, where the draft is
    // looked up afresh.
    std::int64_t draft_id = 0;
    store->perform_write_and_wait([&](platform::entity::transaction& tx) {
        auto account = tx.insert<VKOAccount>();
        account->set_mail("me@example.com");
        auto to = tx.insert<VKOAddress>();
        to->set_mail("bob@example.org");
        auto draft = tx.insert<VKOLocalMessage>();
        draft->set_account(account);
        draft->set_sender(account);
        draft->add_to(to);
        draft->set_subject("Five files");
        draft->set_html(html);
        std::string data(2'000'000, '\0');
        // A pattern that repeats every 251 bytes (0, 131, 11, 142, ...), so the data is not one
        // byte over and over.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
        for (int i = 0; i < 5; ++i) {
            auto row = tx.insert<VKOLocalAttachment>();
            row->set_message(draft);
            // The first of the five files is the inline image, with a content id; the other four
            // are external.
            bool inline_image = i == 0;
            row->set_name(inline_image ? "inline0.png" : "file" + std::to_string(i) + ".bin");
            row->set_external(static_cast<std::int16_t>(inline_image ? 0 : 1));
            if (inline_image) row->set_contentId("c0");
            // The path is worked out from the row, so its message and name are set before this.
            platform::write_file_atomically(VKOPathUtility::attachment_file_path(*row), data);
            message_size += data.size();
        }
        draft_id = draft->row_id();
    });

    long growth = 0;
    std::size_t built = 0;
    for (auto _ : state) {
        store->perform_write_and_wait([&](platform::entity::transaction& tx) {
            auto draft = std::dynamic_pointer_cast<VKOLocalMessage>(
                tx.object_with_id(kova_model().entity("VKOLocalMessage"), draft_id));
            // Reset after the lookup, so that fetching the draft is not counted as growth of the
            // build.
            reset_peak();
            long before = resident_bytes();
            // The result is gone by the end of this statement, but the peak is a high-water mark
            // and still holds it when read on the next line.
            built = VKOMimeUtility::build_mime(*draft, 1).size();
            growth = std::max(growth, peak_bytes() - before);
        });
    }
    state.counters["peak_per_message_size"] =
        static_cast<double>(growth) / static_cast<double>(message_size);
    state.counters["mime_bytes"] = static_cast<double>(built);
    // The library may call this function more than once; each call opens the store and sets the
    // path again, so both are let go here.
    store.reset();
    VKOConfig::shared().app_file_path.reset();
}
BENCHMARK(BM_BuildDraft)->Unit(benchmark::kMillisecond);

}  // namespace
