// Start-up time: from starting a new process to the first frame of the main
// window, with an empty store and with a store of many messages. Each run is
// a fresh process on an already written HOME (the files are in the page
// cache, the process and its libraries start cold). Prints min, median and
// max over the runs, and the median time to the entry of main(), which is
// the dynamic loader's share (libraries mapped and relocated, static objects
// built). The process's own processor time to its first frame, and to
// main(), follows: on a busy machine it moves far less than the wall time.
// Then one more process is left running: once its first frame is drawn, the
// first thread of the inbox is selected; once that thread's page is shown,
// the process runs on for `--settle` seconds and the memory of it and of the
// processes it started (the web and network processes) is printed: resident
// (VmRSS; pages shared between the processes, such as the libraries they all
// map, count once per process) and proportional (Pss; each shared page split
// between the processes that map it, so the sum is what they take together).
// The store is a signed-in Gmail account's: its keyring answers with a
// sign-in, and its requests go to a loopback port nobody listens on.
//
//   kova_startup_bench [--runs 7] [--messages 100000] [--settle 10] [--window 1600x1400]
//
// --window stores that size as the main window's kept frame before the runs
// (the display must be at least that large: xvfb-run -s "-screen 0 1920x1600x24").
//
// Run it on a display (xvfb-run -a dbus-run-session -- ...). The renderer is
// chosen as the program chooses it: GSK_RENDERER when set, or else cairo
// where OpenGL would draw in software.
#include <fcntl.h>
#include <glib-unix.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Core/settings/service_settings.h"
#include "app/shell/app_delegate.h"
#include "app/startup/renderer_choice.h"
#include "platform/foundation/frame_text.h"
#include "platform/foundation/user_defaults.h"
#include "platform/google/authorization_archive.h"
#include "platform/secrets/credential_store.h"
#include "platform/system/gio_defaults.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"
#include "store/thread_utility.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace platform::entity;

namespace {

// The store a user with `count` messages in one Gmail account has: the
// inbox holds them, three to a thread, from a few senders, so that the window
// opens on the inbox as a signed-in user's does.
void write_store(const fs::path& file, int count) {
    auto s = std::make_shared<stack>(kova_model_ptr());
    STRCustomSQLiteStore storage(file, std::nullopt, {}, 1);
    s->add_store(storage.store_options());
    const int per_transaction = 5000;
    std::int64_t account_id = 0, inbox_id = 0;
    std::vector<std::int64_t> sender_ids;
    s->perform_write_and_wait([&](transaction& tx) {
        auto account = tx.insert<VKOAccount>();
        account->set_mail("bench@example.com");
        account->set_order(0);
        account->set_accountType(raw_value(account_type::gmail));
        account->set_accountState(raw_value(account_state::enabled));
        auto inbox = tx.insert<VKOFolder>();
        inbox->set_account(account);
        inbox->set_folderType(raw_value(folder_type::inbox));
        inbox->set_path("INBOX");
        inbox->set_name("INBOX");
        inbox->set_gmailLabelId("INBOX");
        for (int i = 0; i < 20; ++i) {
            auto from = tx.insert<VKOAddress>();
            from->set_mail("sender" + std::to_string(i) + "@example.org");
            from->set_fullName("Sender " + std::to_string(i));
            sender_ids.push_back(from->row_id());
        }
        std::tie(account_id, inbox_id) = std::pair(account->row_id(), inbox->row_id());
    });
    std::uint64_t next_id = 0x18c2f0a1b2c30000ULL;
    const auto newest = std::chrono::system_clock::now();
    for (int done = 0; done < count; done += per_transaction) {
        s->perform_write_and_wait([&](transaction& tx) {
            auto& model = tx.data_model();
            auto account = std::static_pointer_cast<VKOAccount>(
                tx.object_with_id(model.entity("VKOAccount"), account_id));
            auto inbox = tx.object_with_id(model.entity("VKOFolder"), inbox_id);
            std::string thread_id;
            for (int i = 0; i < std::min(per_transaction, count - done); ++i) {
                const int n = done + i;
                const std::uint64_t id = next_id++;
                char hex[17];
                std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id));
                if (n % 3 == 0) thread_id = hex;
                auto m = tx.insert<VKOMessage>();
                m->set_account(account);
                m->set_gmailThreadId(thread_id);
                m->set_gmailMessageId(hex);
                m->set_gmailId(id);
                m->set_subject("Message " + std::to_string(n));
                m->set_snippet("A snippet of the message text");
                m->set_text("The text of message " + std::to_string(n));
                m->set_html("<div><p>The text of message " + std::to_string(n) +
                            ", with a paragraph or two as mail has.</p><p>" +
                            std::string(600, 'x') + "</p></div>");
                const auto when = newest - std::chrono::minutes(n);
                m->set_date(when);
                m->set_internal_date(when);
                m->set_from(std::static_pointer_cast<VKOAddress>(tx.object_with_id(
                    model.entity("VKOAddress"), sender_ids[std::size_t(n) % sender_ids.size()])));
                m->add_folders(inbox);
                VKOMessageUtility::update_flags_from_folders(*m, tx);
                VKOThreadUtility::attach_message_to_thread(account, m, tx);
            }
        });
    }
    s->finalize();
}

// The main window's kept frame in `home`'s user defaults, as the window keeps it.
void keep_window_size(const fs::path& home, int width, int height) {
    const fs::path folder = home / ".config/KovaOSX7";
    fs::create_directories(folder);
    platform::user_defaults defaults(folder / "defaults.json");
    defaults.set_string("main_window",
                        platform::string_from_rect({0, 0, double(width), double(height)}));
    defaults.synchronize();
}

// The processor time this process has used so far, in seconds.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One byte and the processor time so far to `fd`.
void report_stage(int fd, char byte) {
    char message[1 + sizeof(double)];
    message[0] = byte;
    const double cpu = cpu_seconds();
    std::memcpy(message + 1, &cpu, sizeof cpu);
    if (::write(fd, message, sizeof message) != static_cast<ssize_t>(sizeof message))
        std::perror("report");
}

// The keyring of a signed-in user: every account has a sign-in, so the
// window opens on the mailbox with no signed-out alert. Its requests go to a
// loopback port nobody listens on, so the bench reaches no server.
class signed_in_keyring final : public platform::credential_store {
  public:
    std::optional<platform::account_credentials> read(std::string_view) override {
        platform::google::AuthorizationState state;
        state.refresh_token = "bench-refresh";
        state.access_token = "bench-access";
        state.access_token_expiration = std::chrono::system_clock::now() + std::chrono::hours(1);
        state.user_email = "bench@example.com";
        state.user_email_is_verified = true;
        return platform::account_credentials{platform::google::archive_authorization(state),
                                             state.refresh_token, state.access_token};
    }
    void write(std::string_view, const platform::account_credentials&) override {}
    void remove(std::string_view) override {}
};

void point_services_nowhere() {
    const std::string nowhere = "http://127.0.0.1:1";
    for (const char* name : {"google_authorize_url", "google_token_url", "google_apis_url",
                             "google_contacts_url", "icon_service_url"})
        setenv(service_setting_env_name(name).c_str(), nowhere.c_str(), 1);
    setenv(service_setting_env_name("gravatar_url").c_str(), (nowhere + "/avatar/").c_str(), 1);
    setenv(service_setting_env_name("imap_host").c_str(), "127.0.0.1", 1);
    setenv(service_setting_env_name("imap_port").c_str(), "1", 1);
}

// In the child: a report to `report_fd` on entry, then the real launch; the
// first frame of the main window writes a second report and quits.
// With `stay`, the first thread of the list is then selected, a third report
// says whether its page was shown, and the process keeps running until it is
// told to end.
struct first_frame {
    int report_fd;
    std::shared_ptr<AppDelegate> delegate;
    bool stay = false;
    int polls = 0;
    bool selected = false;
    void reached() {
        report_stage(report_fd, 1);
        if (!stay) {
            delegate->request_termination();
            return;
        }
        g_timeout_add(
            50,
            +[](gpointer data) -> gboolean {
                return static_cast<first_frame*>(data)->show_thread() ? G_SOURCE_CONTINUE
                                                                      : G_SOURCE_REMOVE;
            },
            this);
    }
    // One look at the window: selects the first row once the list has rows,
    // reports once the thread's page is current. True while there is more to wait for.
    bool show_thread() {
        VKOMainWindow* window = delegate->window();
        if (!window || ++polls > 600) {
            report_stage(report_fd, 3);
            return false;
        }
        auto& main = window->main_controller();
        auto table = main.message_view_controller->table_view();
        if (!selected) {
            if (!table || table->number_of_rows == 0) return true;
            main.message_view_controller->select_row(0, false);
            selected = true;
            return true;
        }
        auto page = main.detail_view_controller;
        if (!page->my_web_view_current() || !page->page_is_current()) return true;
        report_stage(report_fd, 2);
        return false;
    }
};

int child(int report_fd, bool stay) {
    report_stage(report_fd, 0);
    // As the program does, before any worker thread can ask GIO for one.
    platform::make_gio_defaults();
    point_services_nowhere();
    platform::set_current_credential_store(std::make_shared<signed_in_keyring>());
    startup::renderer_choice renderer = startup::choose_renderer_for_this_process();
    auto application =
        Gtk::Application::create("org.kova.StartupBench", Gio::Application::Flags::NON_UNIQUE);
    application->signal_startup().connect(
        [&renderer] { startup::forget_gtk_debug_setting(renderer); });
    AppDelegate::options options;
    options.renderer_line = startup::renderer_log_line(renderer);
    options.probe_keyring = false;
    auto delegate = std::make_shared<AppDelegate>(application, std::move(options));
    delegate->attach();
    first_frame frame{report_fd, delegate, stay};
    if (stay) {
        g_unix_fd_add(
            report_fd, GIOCondition(G_IO_HUP | G_IO_ERR),
            +[](gint, GIOCondition, gpointer data) -> gboolean {
                static_cast<AppDelegate*>(data)->request_termination();
                return G_SOURCE_REMOVE;
            },
            delegate.get());
    }
    application->signal_startup().connect([&] {
        VKOMainWindow* window = delegate->window();
        if (!window) return;
        window->signal_map().connect([&, window] {
            // after-paint: the frame has been drawn and handed to the display.
            g_signal_connect(window->get_frame_clock()->gobj(), "after-paint",
                             G_CALLBACK(+[](GdkFrameClock* clock, gpointer data) {
                                 g_signal_handlers_disconnect_matched(clock, G_SIGNAL_MATCH_DATA, 0,
                                                                      0, nullptr, nullptr, data);
                                 static_cast<first_frame*>(data)->reached();
                             }),
                             &frame);
        });
    });
    char name[] = "kova";
    char* argv[] = {name, nullptr};
    return application->run(1, argv);
}

struct memory {
    long resident_kb = 0;
    long proportional_kb = 0;
};

// The first number after `key` in `file` (kB in the /proc files read here).
long kb_of(const std::string& file, std::string_view key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
    return 0;
}

// The memory of `root` and of every process below it, by command name.
std::map<std::string, memory> memory_below(pid_t root) {
    std::map<pid_t, pid_t> parent_of;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the name may hold blanks and brackets.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        parent_of[std::stoi(name)] = parent;
    }
    std::set<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parent_of)
            if (tree.count(parent) && tree.insert(pid).second) grew = true;
    }
    std::map<std::string, memory> by_name;
    for (pid_t pid : tree) {
        const std::string dir = "/proc/" + std::to_string(pid);
        std::ifstream comm(dir + "/comm");
        std::string name;
        std::getline(comm, name);
        const long resident = kb_of(dir + "/status", "VmRSS:");
        if (name.empty() || resident <= 0) continue;
        auto& m = by_name[pid == root ? "kova" : name];
        m.resident_kb += resident;
        m.proportional_kb += kb_of(dir + "/smaps_rollup", "Pss:");
    }
    return by_name;
}

struct start_times {
    double to_main = 0;
    double to_first_frame = 0;
    double cpu_to_main = 0;
    double cpu_to_first_frame = 0;
};

// The next report of the child: its processor time, or nothing at the end.
std::optional<double> read_stage(int fd, char* byte = nullptr) {
    char message[1 + sizeof(double)];
    std::size_t got = 0;
    while (got < sizeof message) {
        const ssize_t n = ::read(fd, message + got, sizeof message - got);
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    double cpu = 0;
    std::memcpy(&cpu, message + 1, sizeof cpu);
    if (byte) *byte = message[0];
    return cpu;
}

// Seconds from spawning a child on `home` to its main() and to its first
// frame. With `settle`, the child keeps running that long after the frame and
// its memory is printed.
start_times one_start(const std::string& self, const fs::path& home, int settle = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_")) env.emplace_back(entry);
    }
    env.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string fd_arg = std::to_string(fds[1]);
    std::string child_flag = settle > 0 ? "--stay" : "--child";
    std::string program = self;
    char* argv[] = {program.data(), child_flag.data(), fd_arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end must survive the exec under the same number.
    posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) std::exit(2);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    const auto cpu_in_main = read_stage(fds[0]);
    const auto in_main = std::chrono::steady_clock::now();
    const auto cpu_at_frame = cpu_in_main ? read_stage(fds[0]) : std::nullopt;
    const auto first_frame = std::chrono::steady_clock::now();
    const bool framed = cpu_at_frame.has_value();
    if (framed && settle > 0) {
        char shown = 0;
        const auto cpu_shown = read_stage(fds[0], &shown);
        std::printf("  thread shown: %s\n", cpu_shown && shown == 2 ? "yes" : "NO");
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        memory total;
        std::printf("  %-24s %14s %14s\n", "memory", "resident", "proportional");
        for (const auto& [name, m] : memory_below(pid)) {
            std::printf("  %-24s %11.1f MB %11.1f MB\n", name.c_str(), m.resident_kb / 1024.0,
                        m.proportional_kb / 1024.0);
            total.resident_kb += m.resident_kb;
            total.proportional_kb += m.proportional_kb;
        }
        std::printf("  %-24s %11.1f MB %11.1f MB\n", "in all", total.resident_kb / 1024.0,
                    total.proportional_kb / 1024.0);
    }
    // The child ends once the pipe's other end closes.
    ::close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (!framed) {
        std::fprintf(stderr, "the child drew no frame\n");
        std::exit(1);
    }
    return {std::chrono::duration<double>(in_main - started).count(),
            std::chrono::duration<double>(first_frame - started).count(), *cpu_in_main,
            *cpu_at_frame};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void report(const char* name, const std::vector<start_times>& runs) {
    std::vector<double> frames, mains, cpu_frames, cpu_mains;
    for (const auto& run : runs) {
        frames.push_back(run.to_first_frame);
        mains.push_back(run.to_main);
        cpu_frames.push_back(run.cpu_to_first_frame);
        cpu_mains.push_back(run.cpu_to_main);
    }
    std::sort(frames.begin(), frames.end());
    std::printf(
        "%-28s runs %zu  min %.3f s  median %.3f s  max %.3f s  (to main() median %.3f s)\n", name,
        frames.size(), frames.front(), median(frames), frames.back(), median(mains));
    std::printf("%-28s processor time median %.3f s  (to main() median %.3f s)\n", "",
                median(cpu_frames), median(cpu_mains));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(std::atoi(argv[2]), false);
    if (argc == 3 && std::strcmp(argv[1], "--stay") == 0) return child(std::atoi(argv[2]), true);
    int runs = 7;
    int messages = 100000;
    int settle = 10;
    std::string window;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--messages") == 0) messages = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--settle") == 0) settle = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--window") == 0) window = argv[i + 1];
    }
    int window_width = 0, window_height = 0;
    if (!window.empty() &&
        std::sscanf(window.c_str(), "%dx%d", &window_width, &window_height) != 2) {
        std::fprintf(stderr, "--window takes WIDTHxHEIGHT\n");
        return 2;
    }
    const std::string self = fs::read_symlink("/proc/self/exe");
    const fs::path root =
        fs::temp_directory_path() / ("kova_startup_bench_" + std::to_string(::getpid()));
    const struct {
        const char* name;
        int messages;
    } cases[] = {{"empty store", 0}, {"store of many messages", messages}};
    for (const auto& c : cases) {
        const fs::path home = root / std::to_string(c.messages);
        const fs::path database = home / ".local/share/KovaOSX7/Database";
        fs::create_directories(database);
        if (window_width > 0) keep_window_size(home, window_width, window_height);
        if (c.messages > 0) write_store(database / "KovaOSX.sqlite", c.messages);
        one_start(self, home);  // the first run makes the folders and the empty store
        std::vector<start_times> times;
        for (int i = 0; i < runs; ++i) times.push_back(one_start(self, home));
        report((std::string(c.name) + " (" + std::to_string(c.messages) + ")").c_str(), times);
        if (settle > 0) one_start(self, home, settle);
    }
    fs::remove_all(root);
    return 0;
}
