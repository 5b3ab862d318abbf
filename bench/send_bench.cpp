// The upload of a large draft to the fake of Google, as a send makes it: the
// MIME form of a draft with a 1 MB body and 10 MB of attachments, then the
// drafts request carrying it. Reports the time of both, the peak memory the
// upload adds over the MIME size, and the largest gap between two progress
// reports of the upload.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>

#include "Core/operations/chain.h"
#include "bench/sync_world.h"
#include "composer/drafts/draft_gmail_operations.h"
#include "content/mime_utility.h"
#include "platform/entity/main_context.h"
#include "store/account_folder_utility.h"
#include "store/in_transaction.h"
#include "store/path_utility.h"
#include "store/shadow/message_shadow.h"
#include "store/thread_utility.h"

namespace {

namespace fs = std::filesystem;
using kova_bench::transaction;
using clock_type = std::chrono::steady_clock;

std::string body_of(std::size_t bytes) {
    std::string html;
    while (html.size() < bytes) html += "<p>A line of the body, with <b>bold</b> text.</p>\n";
    return html;
}

void write_file(const fs::path& file, std::size_t bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
    for (std::size_t written = 0; written < bytes; written += chunk.size())
        out.write(chunk.data(),
                  static_cast<std::streamsize>(std::min(chunk.size(), bytes - written)));
}

// Kilobytes of /proc/self/status's field ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return 0;
}

// Starts the process's peak resident size afresh from its present size.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_UploadLargeDraft(benchmark::State& state) {
    kova_bench::world w(
        "kova_send_bench", [](fake_google::mailbox&) {}, std::nullopt);
    std::shared_ptr<VKOLocalMessageShadow> draft;
    w.store->perform_write_and_wait([&](transaction& tx) {
        auto account = in_transaction(tx, w.account);
        for (auto type : {folder_type::inbox, folder_type::draft, folder_type::sent})
            if (!VKOAccountFolderUtility::folder_of_type(*account, type)) {
                auto f = tx.insert<VKOFolder>();
                f->set_account(account);
                f->set_folderType(raw_value(type));
            }
        auto row = tx.insert<VKOLocalMessage>();
        row->set_account(account);
        row->set_sender(account);
        row->set_local_draft(1);
        row->set_gmailMessageId(std::string("local-large"));
        row->set_subject(std::string("Large"));
        row->add_folders(VKOAccountFolderUtility::folder_of_type(*account, folder_type::draft));
        row->set_html(body_of(1 << 20));
        for (auto [name, size] :
             {std::pair{"film.mov", 8u << 20}, std::pair{"slides.pdf", 2u << 20}}) {
            auto file = tx.insert<VKOLocalAttachment>();
            file->set_message(row);
            file->set_name(std::string(name));
            file->set_external(1);
            file->set_downloaded(1);
            write_file(VKOPathUtility::attachment_file_path(*file), size);
        }
        VKOThreadUtility::attach_message_to_thread(account, row, tx);
        draft = std::make_shared<VKOLocalMessageShadow>(row);
    });
    auto account = w.shadow();

    double worst_gap = 0, peak_over_mime = 0, mime_bytes = 0, mime_ms = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::uint64_t last = 0;
        std::uint64_t gap = 0;
        auto mime = std::make_shared<VKOCreateMimeDataOperation>();
        mime->draft = draft;
        auto request = std::make_shared<VKODraftCRUDGmailOperation>();
        request->account_shadow = account;
        request->draft = draft;
        request->upload_progress_block = [&](const std::shared_ptr<platform::rest_ticket>&,
                                             std::uint64_t sent, std::uint64_t) {
            std::lock_guard lock(mutex);
            gap = std::max(gap, sent - last);
            last = sent;
        };
        draft->gmail_draft_id.clear();  // every upload creates a draft of its own

        clock_type::time_point mime_done;
        mime->set_complete_block(
            [&](const std::shared_ptr<VKOBaseOperation>&) { mime_done = clock_type::now(); });
        const long before = status_kb("VmRSS");
        reset_peak();
        const auto start = clock_type::now();
        platform::operation_queue queue("send_bench", 1);
        std::atomic<bool> done{false};
        add_chain(queue, {mime, request}, [&](const VKOOperationList&) { done = true; });
        queue.wait_until_all_operations_finished();
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
        mime_ms += std::chrono::duration<double, std::milli>(mime_done - start).count();
        if (request->error()) {
            state.SkipWithError(request->error()->localized_description().c_str());
            break;
        }
        mime_bytes = static_cast<double>(mime->result_as<std::string>().value_or("").size());
        const double peak = static_cast<double>(status_kb("VmHWM") - before) * 1024;
        peak_over_mime = std::max(peak_over_mime, peak / mime_bytes);
        worst_gap = std::max(worst_gap, static_cast<double>(gap));
    }
    state.counters["mime_build_ms"] = mime_ms / static_cast<double>(state.iterations());
    state.counters["mime_MB"] = mime_bytes / (1 << 20);
    state.counters["peak_over_mime"] = peak_over_mime;
    state.counters["worst_progress_gap_KB"] = worst_gap / 1024;
}
BENCHMARK(BM_UploadLargeDraft)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    platform::entity::main_context::release_shared();
    return 0;
}
