// Rendering the detail pane's page: a 20-message thread whose messages quote
// each other in HTML and show inline images, one 2 MB HTML message, and one
// whose 20,000-row table sits inside 6,000 nested divs; time and peak memory. Also the cleaner
// alone at growing sizes, to see that it stays linear in the size of the body.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Core/config/config.h"
#include "content/html_manager.h"
#include "content/thread_page_operation.h"
#include "platform/entity/stack.h"
#include "platform/foundation/file_system.h"
#include "platform/html/html_sanitizer.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/setup/store_setup.h"
#include "store/thread_utility.h"

namespace {

namespace fs = std::filesystem;
using platform::entity::transaction;

// The folder is created on the first call and removed when the process ends. Its name holds the
// process id, so two runs at once do not share files. The first call comes from the constructor of
// page_setup, so this static is complete before the one in setup() and is destroyed after it: the
// store goes before its folder does.
fs::path bench_root() {
    static const struct folder {
        fs::path path =
            fs::temp_directory_path() / ("kova_render_bench_" + std::to_string(getpid()));
        folder() { fs::create_directories(path); }
        ~folder() { fs::remove_all(path); }
    } root;
    return root.path;
}

// On Linux ru_maxrss is in KiB and is a high-water mark of the whole process. It does not fall
// between benchmarks, so a later one reports at least the peak of those that ran before it.
long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A newsletter-like HTML body of about `bytes`, with a quoted history.
std::string html_body(std::size_t bytes, int quotes, const std::string& cid) {
    std::string html =
        "<html><head><style>td{padding:4px}.x{color:#333}</style></head><body>"
        "<div dir=ltr><p>Hello <b>there</b>, see <img src=\"cid:" +
        cid + "\" width=120></p>";
    // One row carries a class, an inline style, a link, an entity and an event handler, so the
    // work for the cleaner grows with the number of rows.
    const std::string row =
        "<tr><td class=x style=\"font-family:Arial;color:#222\">A cell with <a "
        "href=\"https://example.org/item?id=42\">a link</a> and text</td><td onclick=x()>more "
        "&amp; more</td></tr>";
    // Rows are added until the text reaches the wanted size, so it overshoots by less than one row
    // before the quotes are added. With 0 bytes the table stays empty.
    html += "<table>";
    while (html.size() < bytes) html += row;
    html += "</table></div>";
    // Each quote opens inside the one before, and all are closed together afterwards. With quotes
    // = 3 the text "Earlier text 2" sits three blockquotes deep.
    for (int q = 0; q < quotes; ++q)
        html +=
            "<div class=gmail_quote><div>On Monday someone wrote:</div><blockquote "
            "type=cite><p>Earlier text " +
            std::to_string(q) + "</p>";
    for (int q = 0; q < quotes; ++q) html += "</blockquote></div>";
    return html + "</body></html>";
}

struct page_setup {
    std::shared_ptr<platform::entity::stack> store;
    std::shared_ptr<VKOThread> thread;
    std::shared_ptr<VKOThread> large;
    std::shared_ptr<VKOThread> deep;

    // The paths in the shared configuration are set first, because the render assets and the
    // attachment files written further down go below them.
    page_setup() {
        const auto dir = bench_root();
        auto& config = VKOConfig::shared();
        config.app_file_path = dir / "Files";
        config.app_render_path = dir / "Render";
        platform::ensure_directory(dir / "Files");
        platform::ensure_directory(dir / "Render" / "Assets");
        VKOHtmlManager::shared().load_render_html(dir / "Render" / "Assets");
        store = std::make_shared<platform::entity::stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(dir / "KovaOSX.sqlite", std::nullopt, {},
                                     STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
        store->add_store(storage.store_options());
        store->perform_write_and_wait([&](transaction& tx) {
            auto account = tx.insert<VKOAccount>();
            account->set_mail("me@example.org");
            auto inbox = tx.insert<VKOFolder>();
            inbox->set_account(account);
            inbox->set_folderType(raw_value(folder_type::inbox));
            auto sender = tx.insert<VKOAddress>();
            sender->set_fullName("Ann Lee");
            sender->set_mail("ann@example.org");
            // The three threads differ in what they strain: 20 messages of about 6 KB each, one
            // message of about 2 MB, and one whose body is replaced below.
            thread = add_thread(tx, account, inbox, sender, "thread", 20, 6'000);
            large = add_thread(tx, account, inbox, sender, "large", 1, 2'000'000);
            deep = add_thread(tx, account, inbox, sender, "deep", 1, 0);
            auto body = std::string("<html><body>");
            // The divs are never closed in the text, which leaves it to the HTML parser to close
            // them. The table starts at a depth of 6,000 below the body.
            for (int i = 0; i < 6'000; ++i) body += "<div>";
            body += "<table>";
            for (int row = 0; row < 20'000; ++row)
                body += "<tr><td>row " + std::to_string(row) + "</td><td>cell</td></tr>";
            // Overwrites the small body that add_thread gave the message. Its attachment stays,
            // but the new body no longer refers to it.
            for (auto& m : deep->messages()) m->set_html(body + "</table></body></html>");
        });
    }

    // Inserts count messages with the same account and thread id and returns the thread reported
    // for the last one. A count of 0 would return null, so callers ask for at least one.
    static std::shared_ptr<VKOThread> add_thread(transaction& tx,
                                                 const std::shared_ptr<VKOAccount>& account,
                                                 const std::shared_ptr<VKOFolder>& inbox,
                                                 const std::shared_ptr<VKOAddress>& sender,
                                                 const std::string& id, int count,
                                                 std::size_t bytes) {
        std::shared_ptr<VKOThread> thread;
        for (int i = 0; i < count; ++i) {
            auto m = tx.insert<VKOMessage>();
            m->set_account(account);
            m->set_gmailThreadId(id);
            m->set_gmailMessageId(id + std::to_string(i));
            // Dates lie one minute apart, which gives the messages of a thread a definite order.
            m->set_date(std::chrono::system_clock::now() + std::chrono::minutes(i));
            m->set_subject("Re: plans for the week");
            m->set_from(sender);
            m->add_to(sender);
            m->add_folders(inbox);
            // The same id goes into the image reference of the body and into the attachment's
            // content id. That match is what ties the inline image to its file.
            const auto cid = "image" + std::to_string(i) + "@example.org";
            // Message i quotes i earlier levels: the first has no history and the last of 20 has
            // 19 nested quotes, as in a real exchange.
            m->set_html(html_body(bytes, i, cid));
            auto image = tx.insert<VKOAttachment>();
            image->set_name("photo.png");
            image->set_contentId(cid);
            image->set_is_image(1);
            image->set_downloaded(1);
            image->set_gmailAttachmentId("a" + std::to_string(i));
            image->set_message(m);
            // The file holds 40,000 filler letters and not a real picture. The 20-message thread
            // thus has 800,000 bytes of attachments on disk.
            platform::write_file_atomically(VKOPathUtility::attachment_file_path(*image),
                                            std::string(40'000, 'p'));
            thread = VKOThreadUtility::attach_message_to_thread(account, m, tx).first;
        }
        return thread;
    }

    // Uses a new operation for every call. Opening and committing the transaction are part of the
    // measured time.
    void render(const std::shared_ptr<VKOThread>& which) {
        VKOThreadMacWebDetailDataOperation op;
        store->perform_write_and_wait([&](transaction& tx) {
            auto result = op.render({which}, tx);
            // A render without a page would look very fast, so it ends the run with an exception
            // instead of being counted.
            if (!result.url) throw std::runtime_error("render failed");
        });
    }
};

// Built on the first call and shared by the three page benchmarks. They call it before their
// loops, which keeps the filling of the store out of the timings.
page_setup& setup() {
    static page_setup s;
    return s;
}

void BM_ThreadPage20Messages(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) s.render(s.thread);
    // Converts KiB to MiB. The value is read after the loop, so it covers the setup as well as the
    // renders.
    state.counters["peak_MiB"] = static_cast<double>(peak_kib()) / 1024.0;
}
BENCHMARK(BM_ThreadPage20Messages)->Unit(benchmark::kMillisecond);

void BM_ThreadPageLargeMessage(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) s.render(s.large);
    state.counters["peak_MiB"] = static_cast<double>(peak_kib()) / 1024.0;
}
BENCHMARK(BM_ThreadPageLargeMessage)->Unit(benchmark::kMillisecond);

// This case stresses depth more than size: work that is repeated for each ancestor would show here
// and hardly in the flat 2 MB message.
void BM_ThreadPageDeepMessage(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) s.render(s.deep);
    state.counters["peak_MiB"] = static_cast<double>(peak_kib()) / 1024.0;
}
BENCHMARK(BM_ThreadPageDeepMessage)->Unit(benchmark::kMillisecond);

// The input is built once, with 50 nested quotes. Cleaning changes the document in place, so every
// pass parses it anew, and the time covers parsing, cleaning and writing out.
void BM_Sanitize(benchmark::State& state) {
    const auto html = html_body(static_cast<std::size_t>(state.range(0)), 50, "x@y");
    for (auto _ : state) {
        auto doc = platform::html::document::parse(html);
        platform::html::sanitize(doc);
        benchmark::DoNotOptimize(doc.serialize_body());
    }
    // Gives a rate in bytes per second. If the cost is linear, the rate stays about the same for
    // all sizes; if it were quadratic, the rate would halve with each doubling.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_Sanitize)
    ->Arg(500'000)
    ->Arg(1'000'000)
    ->Arg(2'000'000)
    ->Arg(4'000'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
