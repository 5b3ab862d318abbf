// The composer's draft road: saving an edit of a large draft (1 MB body, a
// 20 MB, a 2 MB and a small inline attachment), the time the store's writer
// is held for it and the bytes copied; creating the reply to a 1 MB message;
// quoting bodies of growing size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Core/config/config.h"
#include "composer/drafts/composer_message_utility.h"
#include "composer/drafts/draft_html_utility.h"
#include "composer/drafts/draft_utility.h"
#include "platform/entity/main_context.h"
#include "platform/entity/stack.h"
#include "store/account_folder_utility.h"
#include "store/in_transaction.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/setup/store_setup.h"
#include "store/thread_utility.h"

namespace {

namespace fs = std::filesystem;
using platform::entity::transaction;
using clock_type = std::chrono::steady_clock;

// The name is fixed, so the first call clears what an earlier run left there. Later calls return
// the same path and keep the files.
fs::path bench_root() {
    static const fs::path root = [] {
        auto dir = fs::temp_directory_path() / "kova_drafts_bench";
        fs::remove_all(dir);
        fs::create_directories(dir);
        return dir;
    }();
    return root;
}

// One store with an account, shared by the benchmarks.
struct world {
    std::shared_ptr<platform::entity::stack> store;
    // This object comes from the transaction that inserted it; the benchmarks pass it through
    // in_transaction to get the row of their own transaction.
    std::shared_ptr<VKOAccount> account;

    static world& shared() {
        static world w;
        return w;
    }

  private:
    // Runs once, on the first call of shared(), whichever benchmark makes it. The paths are set
    // before the store opens, and the store becomes the default before the first write.
    world() {
        auto root = bench_root();
        auto& config = VKOConfig::shared();
        config.app_file_path = root / "files";
        config.app_html_composer_path = root / "RenderComposer";
        store = std::make_shared<platform::entity::stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(root / "Kova.sqlite", std::nullopt, {},
                                     STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
        store->add_store(storage.store_options());
        platform::entity::stack::set_default_stack(store);
        store->perform_write_and_wait([&](transaction& tx) {
            account = tx.insert<VKOAccount>();
            account->set_mail("me@example.com");
            account->set_accountType(raw_value(account_type::gmail));
            account->set_accountState(raw_value(account_state::enabled));
            // The benchmarks look up the draft and inbox folders by type, so these rows have to
            // exist before they run.
            for (auto type : {folder_type::inbox, folder_type::draft, folder_type::sent}) {
                auto f = tx.insert<VKOFolder>();
                f->set_account(account);
                f->set_folderType(raw_value(type));
            }
        });
    }
};

// Adds whole lines until the size is reached, so no tag is cut and the result is less than one
// line over `bytes`; 0 gives an empty string.
std::string body_of(std::size_t bytes) {
    std::string html;
    while (html.size() < bytes)
        html +=
            "<p>A line of the body, with <b>bold</b> text and a <a href=\"https://example.com/"
            "\">link</a>.</p>\n";
    return html;
}

// Writes in pieces of 1 MiB, the last one cut to what is left: 20 MiB takes twenty writes, 4 KiB a
// single write of 4,096 bytes. The folder is made first, since opening the stream would not create
// it.
void write_file(const fs::path& file, std::size_t bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (std::size_t written = 0; written < bytes; written += chunk.size())
        out.write(chunk.data(),
                  static_cast<std::streamsize>(std::min(chunk.size(), bytes - written)));
}

// Counts regular files at any depth. The folder has to exist, or the iterator throws.
std::uintmax_t bytes_below(const fs::path& folder) {
    std::uintmax_t total = 0;
    for (auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) total += entry.file_size();
    return total;
}

// An edit of the large draft saved: the whole save to its commit, and the
// time from the transaction body's start to its commit (the writer held).
void BM_SaveEdit(benchmark::State& state) {
    auto& w = world::shared();
    std::shared_ptr<VKOLocalMessage> draft;
    w.store->perform_write_and_wait([&](transaction& tx) {
        auto account = in_transaction(tx, w.account);
        draft = tx.insert<VKOLocalMessage>();
        draft->set_account(account);
        draft->set_sender(account);
        draft->set_local_draft(1);
        draft->add_folders(VKOAccountFolderUtility::folder_of_type(*account, folder_type::draft));
        // The image's cid is the content id given below to logo.png, the one attachment that is
        // not external.
        draft->set_html(body_of(1 << 20) + "<img src=\"cid:logo\">");
        for (auto [name, size, external] :
             {std::tuple{"film.mov", 20u << 20, 1}, std::tuple{"slides.pdf", 2u << 20, 1},
              std::tuple{"logo.png", 4u << 10, 0}}) {
            auto row = tx.insert<VKOLocalAttachment>();
            row->set_message(draft);
            row->set_name(std::string(name));
            row->set_external(static_cast<std::int16_t>(external));
            row->set_downloaded(1);
            if (!external) row->set_contentId(std::string("logo"));
            // The path depends on the row, so the file is written after the row has its message
            // and name. The three files come to 23,072,768 bytes, the measure to hold bytes_copied
            // against.
            write_file(VKOPathUtility::attachment_file_path(*row), size);
        }
        VKOThreadUtility::attach_message_to_thread(account, draft, tx);
    });
    // The composer message is made from the main context's own object, found by row id, which
    // works because the write above has already committed.
    auto main_draft = std::static_pointer_cast<VKOLocalMessage>(
        platform::entity::main_context::shared()->objects().object_with_id(draft->entity(),
                                                                           draft->row_id()));
    auto message = VKOComposerProxyMessageUtility::create_composer_message(main_draft);
    const auto files = VKOPathUtility::message_folder(*main_draft, false);
    // Measured once the attachments are in place, so the difference at the end is what the saves
    // added.
    const auto stored_bytes = bytes_below(files);

    double writer_ms = 0, worst_writer_ms = 0;
    int edit = 0;
    for (auto _ : state) {
        auto copy = message->mutable_copy();
        // Each pass copies the same unedited message, so the edits do not pile up, while the
        // number makes each body differ from the one saved before.
        copy->html += "<p>edit " + std::to_string(++edit) + "</p>";
        const auto start = clock_type::now();
        // As the save operation does: the body outside, the rows inside.
        auto body = VKOComposerProxyMessageUtility::prepare_draft_body(*copy);
        // Declared outside and set as the body's first step, so a wait for the writer is not
        // counted as holding it. If the save starts at 0 ms, the body at 30 and the commit ends at
        // 50, the writer was held 20 ms and the save took 50.
        clock_type::time_point begin;
        w.store->perform_write_and_wait([&](transaction& tx) {
            begin = clock_type::now();
            auto row = in_transaction(tx, draft);
            VKOComposerProxyMessageUtility::write_draft(row, *copy, body, tx);
        });
        // From the body's start to the commit's end: the writer held.
        const auto held = clock_type::now() - begin;
        // UseManualTime makes this the pass's time, in seconds; copying the message and adding the
        // edit stay outside it.
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
        const double ms = std::chrono::duration<double, std::milli>(held).count();
        writer_ms += ms;
        worst_writer_ms = std::max(worst_writer_ms, ms);
    }
    state.counters["writer_ms"] = writer_ms / static_cast<double>(state.iterations());
    state.counters["worst_writer_ms"] = worst_writer_ms;
    // The total over all the passes, not per save. Both sizes become doubles before the
    // subtraction, so a folder that shrank gives a negative number instead of wrapping round.
    state.counters["bytes_copied"] =
        static_cast<double>(bytes_below(files)) - static_cast<double>(stored_bytes);
}
// With a fixed count the library does not rerun the function to find one, so the large draft is
// set up once and the byte total always stands for 20 saves.
BENCHMARK(BM_SaveEdit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The reply to a message with a 1 MB HTML body, created in one write.
void BM_CreateReply(benchmark::State& state) {
    auto& w = world::shared();
    std::shared_ptr<VKOMessage> received;
    w.store->perform_write_and_wait([&](transaction& tx) {
        auto account = in_transaction(tx, w.account);
        received = tx.insert<VKOMessage>();
        received->set_account(account);
        received->set_gmailThreadId("18c0ffee");
        received->add_folders(
            VKOAccountFolderUtility::folder_of_type(*account, folder_type::inbox));
        received->set_subject("Large");
        received->set_html(body_of(1 << 20));
        VKOThreadUtility::attach_message_to_thread(account, received, tx);
    });
    VKOComposerInfo info;
    info.type = composer_type::reply;
    info.reply_message = received;
    // This write changes nothing: it gives a transaction in which the account's inbox can be
    // looked up, and the folder stays in `info` for each reply.
    w.store->perform_write_and_wait([&](transaction& tx) {
        info.selected_folder = VKOAccountFolderUtility::folder_of_type(
            *in_transaction(tx, w.account), folder_type::inbox);
    });
    for (auto _ : state) {
        std::shared_ptr<VKOLocalMessage> draft;
        // The time covers the whole write, its commit included, not just create_draft.
        w.store->perform_write_and_wait(
            [&](transaction& tx) { draft = VKODraftUtility::create_draft(info, tx); });
        // Each reply starts from the one received message, as a user's does.
        state.PauseTiming();
        // The draft comes from a transaction that has ended, so it is taken into this one before
        // it is removed.
        w.store->perform_write_and_wait(
            [&](transaction& tx) { tx.remove(in_transaction(tx, draft)); });
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateReply)->Unit(benchmark::kMillisecond)->Iterations(10);

// Quoting bodies of 100 KB and 1 MB: the time should grow with the size.
void BM_Quote(benchmark::State& state) {
    // Called for its effect: the first call sets the configured paths and the default store, even
    // when a filter runs this benchmark alone.
    auto& w = world::shared();
    VKOComposerContentBag bag(nullptr, nullptr);
    bag.composer_typex = composer_type::reply;
    bag.html = body_of(static_cast<std::size_t>(state.range(0)));
    // DoNotOptimize keeps the compiler from dropping a result that nothing reads. The body is
    // built before the loop, so only the rendering is timed.
    for (auto _ : state) benchmark::DoNotOptimize(VKODraftHtmlUtility::render_content(bag));
    // The rate makes the growth easy to read: linear work keeps about the same bytes per second at
    // both sizes, quadratic work falls to about a tenth at 1 MB.
    state.SetBytesProcessed(state.iterations() * state.range(0));
    (void)w;
}
BENCHMARK(BM_Quote)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

// The library's stock main would leave no place for the release below.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Done before main returns, while the static world and its store still exist; statics are
    // destroyed only afterwards.
    platform::entity::main_context::release_shared();
    return 0;
}
