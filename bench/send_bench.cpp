// The upload of a large draft to the fake of Google, as a send makes it: the
// MIME form of a draft with a 1 MB body and 10 MB of attachments, then the
// drafts request carrying it. Reports the time of both, the peak memory the
// upload adds over the MIME size, and the largest gap between two progress
// reports of the upload. The fake runs as the fake-google program, in a
// process of its own: its parsing of the upload would otherwise count in
// this process's time and memory.
#include <benchmark/benchmark.h>

#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Core/config/config.h"
#include "Core/operations/chain.h"
#include "composer/drafts/draft_gmail_operations.h"
#include "content/mime_utility.h"
#include "platform/entity/main_context.h"
#include "platform/entity/stack.h"
#include "platform/google/authorization_archive.h"
#include "platform/operation/operation_queue.h"
#include "store/account_folder_utility.h"
#include "store/in_transaction.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/setup/store_setup.h"
#include "store/shadow/account_shadow.h"
#include "store/shadow/message_shadow.h"
#include "store/thread_utility.h"

namespace {

namespace fs = std::filesystem;
using platform::entity::transaction;
using clock_type = std::chrono::steady_clock;

// The fake-google program on a free loopback port, its settings in this
// process's environment; stopped with the object.
class fake_process {
  public:
    // Starts the program with its standard output on a pipe and reads the settings it prints until
    // the line that says where it serves. The constructor returns only once that line has come, so
    // callers can connect at once.
    fake_process() {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            // The child's output goes into the pipe. Both original ends are closed afterwards, as
            // the copy on standard output is the one it needs.
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl(KOVA_FAKE_GOOGLE_PROGRAM, "fake-google", "--port", "0", nullptr);
            // Reached only if the program could not be started. _exit leaves without running the
            // exit handlers or flushing the buffers that the child copied from this process.
            _exit(127);
        }
        // The parent must give up its write end. Otherwise the reading below would not see the end
        // of the output if the child stopped early, and would wait forever.
        close(out[1]);
        output_ = fdopen(out[0], "r");
        char* line = nullptr;
        std::size_t size = 0;
        const std::string serving = "# fake-google serving on ", account = "# account ";
        // Three kinds of lines matter: the serving line, which ends the reading, account lines,
        // and NAME=value settings. Other lines are passed over, including comments that happen to
        // contain an equals sign.
        while (getline(&line, &size, output_) > 0) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            if (text.rfind(serving, 0) == 0) {
                base_url = text.substr(serving.size());
                break;
            }
            if (text.rfind(account, 0) == 0) {
                accounts.push_back(text.substr(account.size()));
            } else if (auto eq = text.find('='); eq != std::string::npos && text[0] != '#') {
                // Splits at the first equals sign, so A=b=c sets A to "b=c". An existing variable
                // of that name is replaced.
                setenv(text.substr(0, eq).c_str(), text.substr(eq + 1).c_str(), 1);
            }
        }
        // getline allocates the buffer and enlarges it as needed, so one free after the loop is
        // enough.
        std::free(line);
        if (base_url.empty() || accounts.empty())
            throw std::runtime_error("fake-google did not start");
    }
    // Asks the program to stop and waits for it, so that no zombie process remains. The pipe stays
    // open until then, which lets the program go on writing while it shuts down.
    ~fake_process() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        if (output_) std::fclose(output_);
    }

    // An access token of the account, through the fake's authorization-code
    // flow as a signing-in client would get it.
    std::string sign_in(const std::string& mail) const {
        httplib::Client client(base_url);
        // Already percent-encoded, because it is pasted as it is into the query and into the form.
        // Both requests carry the same value, as the authorization-code flow requires.
        const std::string redirect = "http%3A%2F%2F127.0.0.1%2Fdone";
        // The client does not follow redirects unless told to, so the answer is the redirect
        // itself and its Location header can be read.
        auto code_answer = client.Get(
            "/o/oauth2/v2/auth?response_type=code&client_id=kova-bench"
            "&redirect_uri=" +
            redirect + "&login_hint=" + mail);
        if (!code_answer) throw std::runtime_error("no answer to the authorization");
        auto location = code_answer->get_header_value("Location");
        auto at = location.find("code=");
        if (at == std::string::npos) throw std::runtime_error("no code in " + location);
        // Skips the five characters of "code=" and stops at the next ampersand. For
        // "?code=abc&x=1" this gives "abc". Without an ampersand the computed length is huge and
        // substr cuts it at the end of the text.
        auto code = location.substr(at + 5, location.find('&', at) - at - 5);
        auto token_answer = client.Post(
            "/token",
            "grant_type=authorization_code&client_id=kova-bench&redirect_uri=" + redirect +
                "&code=" + code,
            "application/x-www-form-urlencoded");
        if (!token_answer || token_answer->status != 200)
            throw std::runtime_error("no token for " + mail);
        // Throws if the answer is not JSON or has no access_token, so the caller does not go on
        // with an empty token.
        return nlohmann::json::parse(token_answer->body).at("access_token").get<std::string>();
    }

    std::string base_url;
    std::vector<std::string> accounts;

  private:
    pid_t pid_ = -1;
    // Kept open after the start-up lines have been read, and closed by the destructor once the
    // program has ended.
    FILE* output_ = nullptr;
};

// A store of its own below the temporary folder, with the fake's first
// account signed in.
struct send_world {
    // When this body runs, the members are ready: the folder's path is fixed and the fake is
    // serving. It clears what an earlier run left, points the home and XDG folders below the root,
    // opens the store and signs the account in.
    send_world() {
        fs::remove_all(root);
        for (auto sub : {"home", "data", "config", "cache", "tmp", "store/Files"})
            fs::create_directories(root / sub);
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        setenv("TMPDIR", (root / "tmp").c_str(), 1);
        // Set before any attachment is written, so that the draft's files land below the root.
        VKOConfig::shared().app_file_path = root / "store/Files";

        store = std::make_shared<platform::entity::stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(root / "store/KovaOSX.sqlite", std::nullopt, {},
                                     STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
        store->add_store(storage.store_options());
        // The operations of the benchmark are handed shadows and no store, so the default stack
        // has to be in place before they run.
        platform::entity::stack::set_default_stack(store);
        const auto& mail = fake.accounts.front();
        const auto token = fake.sign_in(mail);
        store->perform_write_and_wait([&](transaction& tx) {
            account = tx.insert<VKOAccount>();
            account->set_mail(mail);
            account->set_order(0);
            account->set_accountType(raw_value(account_type::gmail));
            account->set_accountState(raw_value(account_state::enabled));
            platform::google::AuthorizationState grant;
            grant.access_token = token;
            // Valid for an hour, far longer than the benchmark takes, so the token does not run
            // out between uploads.
            grant.access_token_expiration =
                std::chrono::system_clock::now() + std::chrono::hours(1);
            grant.user_email = mail;
            // The grant is turned into bytes and kept in the account's row, so the sign-in travels
            // with the account and not with this object.
            auto bytes = platform::google::archive_authorization(grant);
            account->set_tokenData(platform::entity::blob(bytes.begin(), bytes.end()));
        });
    }
    // The default stack is cleared first, so the global reference does not keep the store alive
    // after this object.
    ~send_world() {
        platform::entity::stack::set_default_stack(nullptr);
        fs::remove_all(root);
    }

    // The account was inserted in an earlier transaction, so it is brought into the current one
    // before its shadow is made. The shadow can then be used outside.
    std::shared_ptr<VKOAccountShadow> shadow() {
        std::shared_ptr<VKOAccountShadow> out;
        store->perform_write_and_wait([&](transaction& tx) {
            out = std::make_shared<VKOAccountShadow>(in_transaction(tx, account));
        });
        return out;
    }

    // Named before TMPDIR points below it.
    const fs::path root = fs::temp_directory_path() / "kova_send_bench";
    // Declared ahead of the store, so it starts before the constructor's body needs it and stops
    // only after the store has been released.
    fake_process fake;
    std::shared_ptr<platform::entity::stack> store;
    std::shared_ptr<VKOAccount> account;
};

// Repeats whole paragraphs until the size is reached, so the result is longer than asked by less
// than one line.
std::string body_of(std::size_t bytes) {
    std::string html;
    while (html.size() < bytes) html += "<p>A line of the body, with <b>bold</b> text.</p>\n";
    return html;
}

// Writes exactly the wanted number of bytes from one repeated block of 1 MiB. For 2.5 MiB it makes
// two full writes and one of half a block.
void write_file(const fs::path& file, std::size_t bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    // Fills the block with a fixed pattern that starts 0, 131, 11, 142, so every run uploads the
    // same varied bytes.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
    for (std::size_t written = 0; written < bytes; written += chunk.size())
        out.write(chunk.data(),
                  static_cast<std::streamsize>(std::min(chunk.size(), bytes - written)));
}

// Kilobytes of /proc/self/status's field ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The colon is part of the comparison, so a longer name with the same beginning does not
    // match. stol skips the blanks before the number and stops at the unit: "VmRSS: 5120 kB" gives
    // 5120. If the field or the file is missing, the result is 0.
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return 0;
}

// This process's processor time, user and system, in milliseconds: on a
// machine loaded by other work the wall time says little of our own cost.
double cpu_ms() {
    // Covers all threads of this process, so work on queue and network threads counts. The fake is
    // a separate process and is not included.
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(use.ru_utime) + ms(use.ru_stime);
}

// Starts the process's peak resident size afresh from its present size.
void reset_peak() {
    // Writing 5 to this file makes the kernel set VmHWM back to the current resident size. The
    // temporary stream closes at the end of the statement, so the write has happened before the
    // next line of the caller.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Prepares one stored draft, then builds its MIME form and uploads it once per pass. Callbacks
// note the moments in between, so a single run gives the time of the build, of the upload and of
// the whole.
void BM_UploadLargeDraft(benchmark::State& state) {
    send_world w;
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
        // The body is 1 MiB of HTML, and the two files below add 8 MiB and 2 MiB.
        row->set_html(body_of(1 << 20));
        for (auto [name, size] :
             {std::pair{"film.mov", 8u << 20}, std::pair{"slides.pdf", 2u << 20}}) {
            auto file = tx.insert<VKOLocalAttachment>();
            file->set_message(row);
            file->set_name(std::string(name));
            file->set_external(1);
            file->set_downloaded(1);
            // The file is written where the path utility places this attachment, so the MIME build
            // can find it from the row alone.
            write_file(VKOPathUtility::attachment_file_path(*file), size);
        }
        VKOThreadUtility::attach_message_to_thread(account, row, tx);
        // Taken last, when the row has its body, its attachments and its thread.
        draft = std::make_shared<VKOLocalMessageShadow>(row);
    });
    auto account = w.shadow();

    // The times are summed over the passes and divided at the end, worst_gap and peak_over_mime
    // keep the largest value seen, and mime_bytes keeps that of the last pass.
    double worst_gap = 0, peak_over_mime = 0, mime_bytes = 0, mime_ms = 0, sent_ms = 0, cpu = 0,
           mime_cpu = 0;
    for (auto _ : state) {
        // Guards the progress values below, as reports may come from a thread other than this one.
        std::mutex mutex;
        std::uint64_t last = 0;
        std::uint64_t gap = 0;
        clock_type::time_point all_sent{};
        auto mime = std::make_shared<VKOCreateMimeDataOperation>();
        mime->draft = draft;
        auto request = std::make_shared<VKODraftCRUDGmailOperation>();
        request->account_shadow = account;
        request->draft = draft;
        // Captures locals of this pass by reference, so the upload must be over before the pass
        // ends. The wait on the queue below sees to that.
        request->upload_progress_block = [&](const std::shared_ptr<platform::rest_ticket>&,
                                             std::uint64_t sent, std::uint64_t total) {
            std::lock_guard lock(mutex);
            // Measures the step from the previous report. Reports at 100, 300 and 1000 bytes give
            // steps of 100, 200 and 700, so the gap is 700. The subtraction is unsigned and relies
            // on sent not going down within an upload.
            gap = std::max(gap, sent - last);
            last = sent;
            // An unset time point marks that the end has not been seen, so only the first report
            // of the full size is kept and a repeated one does not move the time.
            if (sent == total && all_sent == clock_type::time_point{}) all_sent = clock_type::now();
        };
        draft->gmail_draft_id.clear();  // every upload creates a draft of its own

        clock_type::time_point mime_done;
        double mime_cpu_done = 0;
        // Notes the wall time and the processor time when the build completes. This splits the
        // totals into the build and the rest.
        mime->set_complete_block([&](const std::shared_ptr<VKOBaseOperation>&) {
            mime_done = clock_type::now();
            mime_cpu_done = cpu_ms();
        });
        // The resident size is read before the peak is reset and before the chain starts, so the
        // later difference is what this pass added.
        const long before = status_kb("VmRSS");
        reset_peak();
        const auto start = clock_type::now();
        const double cpu_start = cpu_ms();
        platform::operation_queue queue("send_bench", 1);
        std::atomic<bool> done{false};
        // The chain places the request after the MIME build, since the request carries what the
        // build produced.
        add_chain(queue, {mime, request}, [&](const VKOOperationList&) { done = true; });
        // Everything read below, including the times set in callbacks, is final only after this
        // wait.
        queue.wait_until_all_operations_finished();
        cpu += cpu_ms() - cpu_start;
        mime_cpu += mime_cpu_done - cpu_start;
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
        mime_ms += std::chrono::duration<double, std::milli>(mime_done - start).count();
        sent_ms += std::chrono::duration<double, std::milli>(all_sent - start).count();
        if (request->error()) {
            state.SkipWithError(request->error()->localized_description().c_str());
            break;
        }
        const auto built = mime->result_as<std::shared_ptr<const std::string>>();
        // Two things can be absent: the result itself and the string it points to. Either one
        // leaves the size at 0.
        mime_bytes = built && *built ? static_cast<double>((*built)->size()) : 0;
        // Converts kilobytes to bytes to match the MIME size. A peak of 30 MB over a 15 MB message
        // gives a ratio of 2, that is, two copies' worth of memory.
        const double peak = static_cast<double>(status_kb("VmHWM") - before) * 1024;
        peak_over_mime = std::max(peak_over_mime, peak / mime_bytes);
        worst_gap = std::max(worst_gap, static_cast<double>(gap));
    }
    state.counters["mime_build_ms"] = mime_ms / static_cast<double>(state.iterations());
    // From the start to the request's last byte on the wire, before the
    // fake has read and answered it.
    state.counters["mime_and_upload_ms"] = sent_ms / static_cast<double>(state.iterations());
    state.counters["client_cpu_ms"] = cpu / static_cast<double>(state.iterations());
    // The processor time of the MIME build alone; the rest of the client's
    // is the request's (its text and the upload).
    state.counters["mime_cpu_ms"] = mime_cpu / static_cast<double>(state.iterations());
    // The size is that of the last pass, shown in units of 1,048,576 bytes.
    state.counters["mime_MB"] = mime_bytes / (1 << 20);
    state.counters["peak_over_mime"] = peak_over_mime;
    state.counters["worst_progress_gap_KB"] = worst_gap / 1024;
}
// The reported time is the one set by hand in each pass, from the start of the chain until the
// queue is empty, without the bookkeeping around it.
BENCHMARK(BM_UploadLargeDraft)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Written out in place of the library's ready-made main, so that the shared context can be
// released after the last benchmark and before static objects are destroyed at exit.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    platform::entity::main_context::release_shared();
    return 0;
}
