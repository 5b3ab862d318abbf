// Starts the real program, each time with a HOME of its own and no XDG
// variables, so that every folder is derived from HOME as on a fresh account,
// on a private session bus and the test's X display.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <gmime/gmime.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/file_system.h"
#include "tests/content/tnef_writer.h"
#include "tests/fake_google/fake/seed.h"
#include "tests/fake_google/fake/server.h"
#include "tests/support/atspi_tree.h"
#include "tests/support/fresh_folder.h"
#include "tests/support/keyring_session.h"
#include "tests/support/loopback_listener.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One running kova.
struct kova {
    pid_t pid = -1;
    fs::path stderr_file;

    // Starts kova (the built one, or `program`) with `args`, HOME and the
    // session bus given, and `extra` added to its environment (an empty
    // value leaves the variable out).
    kova(const fs::path& home, const std::string& bus, std::vector<std::string> args = {},
         const std::vector<std::pair<std::string, std::string>>& extra = {},
         std::string program = KOVA_PROGRAM) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            if (entry.starts_with("HOME=") || entry.starts_with("XDG_") ||
                entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
                continue;
            }
            // A variable given in `extra` replaces the inherited one.
            if (std::any_of(extra.begin(), extra.end(),
                            [&](const auto& v) { return entry.starts_with(v.first + "="); })) {
                continue;
            }
            env.emplace_back(entry);
        }
        env.push_back("HOME=" + home.string());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
        env.push_back("GDK_BACKEND=x11");
        // Software GL under Xvfb takes seconds to start; drawing is not tested here.
        if (std::none_of(extra.begin(), extra.end(),
                         [](const auto& v) { return v.first == "GSK_RENDERER"; })) {
            env.push_back("GSK_RENDERER=cairo");
        }
        for (const auto& [name, value] : extra) {
            if (!value.empty()) env.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        static int runs = 0;
        stderr_file =
            home.parent_path() / (home.filename().string() + "-stderr-" + std::to_string(++runs));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~kova() {
        if (pid > 0 && !exit_status(0ms)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // The exit status once the process has ended within `wait`; a process
    // ended by a signal gives 128 and the signal's number, as a shell does.
    std::optional<int> exit_status(std::chrono::milliseconds wait = 20s) {
        if (status_) return status_;
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }
    // Asks it to quit as the session does, and returns its exit status.
    std::optional<int> terminate() {
        kill(pid, SIGTERM);
        return exit_status();
    }
    std::string error_text() const { return platform::read_file(stderr_file); }

  private:
    std::optional<int> status_;
};

std::vector<std::string> log_lines(const fs::path& home) {
    std::vector<std::string> lines;
    std::set<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home / ".local/state/KovaOSX7/Logs", ec)) {
        files.insert(entry.path());
    }
    for (const auto& file : files) {
        std::istringstream in(platform::read_file(file));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

// The position of the first log line holding `text`, or none.
std::optional<std::size_t> find_line(const std::vector<std::string>& lines,
                                     const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return i;
    }
    return std::nullopt;
}

// Waits for a log line that ends with `text`.
// The last lines of kova's log, for a failure's message.
std::string log_tail(const fs::path& home, std::size_t count = 40) {
    const auto lines = log_lines(home);
    std::string text;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        text += lines[i] + "\n";
    return text;
}

bool wait_for_line(const fs::path& home, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto lines = log_lines(home);
        if (std::any_of(lines.begin(), lines.end(),
                        [&](const std::string& line) { return line.ends_with(text); })) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

const char* const kReady = "app_post_load_interface";

// The values of a one-column query on the store of `home`, read while kova
// may be writing to it; empty while the store or its tables do not exist.
std::set<std::string> store_column(const fs::path& home, const char* query) {
    const fs::path file = home / ".local/share/KovaOSX7/Database/KovaOSX.sqlite";
    std::set<std::string> values;
    if (!fs::exists(file)) return values;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                if (auto text = sqlite3_column_text(statement, 0))
                    values.insert(reinterpret_cast<const char*>(text));
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return values;
}

void touch(const fs::path& p) {
    std::ofstream(p) << "x";
}

std::string main_window_entry(const fs::path& home) {
    std::string json = platform::read_file(home / ".config/KovaOSX7/defaults.json");
    auto at = json.find("\"main_window\": \"");
    if (at == std::string::npos) return {};
    at += 16;
    return json.substr(at, json.find('"', at) - at);
}

// Kova's main window on the test display, found by the process that owns
// it (tests running side by side share the display).
struct display {
    Display* x;
    explicit display(const char* name = nullptr) : x(XOpenDisplay(name)) {
        // Windows of other tests come and go while the tree is walked.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~display() {
        if (x) XCloseDisplay(x);
    }
    std::optional<pid_t> owner(Window w) {
        Atom pid_atom = XInternAtom(x, "_NET_WM_PID", True);
        if (pid_atom == 0) return std::nullopt;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                               &after, &data) != Success ||
            !data) {
            return std::nullopt;
        }
        std::optional<pid_t> pid;
        if (count == 1 && format == 32)
            pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
        return pid;
    }
    // The first shown window of `pid` at or below `from` that `matches`
    // (given the window and its attributes).
    template <typename Match>
    std::optional<Window> find_shown(Window from, pid_t pid, const Match& matches) {
        XWindowAttributes a{};
        if (owner(from) == pid && XGetWindowAttributes(x, from, &a) && a.map_state == IsViewable &&
            matches(from, a)) {
            return from;
        }
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x, from, &root, &parent, &children, &count)) return std::nullopt;
        std::optional<Window> found;
        for (unsigned i = 0; i < count && !found; ++i)
            found = find_shown(children[i], pid, matches);
        if (children) XFree(children);
        return found;
    }
    // The first shown window of `pid` whose size `fits`.
    template <typename Fits>
    std::optional<Window> find(Window from, pid_t pid, const Fits& fits) {
        return find_shown(
            from, pid, [&](Window, const XWindowAttributes& a) { return fits(a.width, a.height); });
    }
    // The lines of text the window shows, as a user sees them: the middle
    // row of each band of pixel rows holding dark, opaque pixels, as high
    // as a line of text (not a border, nor a window not painted yet). A
    // window of 32 bits carries alpha: its see-through frame and shadow are
    // not text.
    std::vector<int> text_lines(Window w) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(x, w, &a)) return {};
        XImage* image =
            XGetImage(x, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
        if (!image) return {};
        std::vector<int> middles;
        int top = -1;
        for (int y = 0; y <= a.height; ++y) {
            bool dark = false;
            for (int column = 0; y < a.height && column < a.width && !dark; ++column) {
                const unsigned long p = XGetPixel(image, column, y);
                const bool opaque = a.depth != 32 || ((p >> 24) & 0xff) > 0xc0;
                dark = opaque && ((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff) < 300;
            }
            if (dark && top < 0) top = y;
            if (!dark && top >= 0) {
                if (y - top >= 6 && y - top <= 20) middles.push_back((top + y) / 2);
                top = -1;
            }
        }
        XDestroyImage(image);
        return middles;
    }
    // Whether the toolkit has drawn the window's first frame. Until then a
    // window of 32 bits holds a copy of the screen beneath it, opaque to its
    // corners, text of the windows under it included; the toolkit's frame
    // leaves the corners see-through. A window without alpha shows no such
    // sign and counts as drawn.
    bool drawn(Window w) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(x, w, &a)) return false;
        if (a.depth != 32) return true;
        XImage* corner = XGetImage(x, w, 0, 0, 1, 1, AllPlanes, ZPixmap);
        if (!corner) return false;
        const bool see_through = ((XGetPixel(corner, 0, 0) >> 24) & 0xff) < 0x40;
        XDestroyImage(corner);
        return see_through;
    }
    // The pixel rows of the area of `w` at (left, top) that are mostly the
    // accent colour a selected row is drawn in: opaque, its blue far above
    // its red and green.
    std::vector<int> accent_rows(Window w, int left, int top, int width, int height) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(x, w, &a)) return {};
        XImage* image =
            XGetImage(x, w, left, top, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        if (!image) return {};
        std::vector<int> rows;
        for (int y = 0; y < height; ++y) {
            int accent = 0;
            for (int column = 0; column < width; ++column) {
                const unsigned long p = XGetPixel(image, column, y);
                const int red = (p >> 16) & 0xff, green = (p >> 8) & 0xff, blue = p & 0xff;
                const bool opaque = a.depth != 32 || ((p >> 24) & 0xff) > 0xc0;
                if (opaque && blue > red + 80 && blue > green + 40) ++accent;
            }
            if (accent * 2 > width) rows.push_back(y);
        }
        XDestroyImage(image);
        return rows;
    }
    template <typename Fits>
    std::optional<Window> wait_for_window(pid_t pid, const Fits& fits) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto w = find(DefaultRootWindow(x), pid, fits)) return w;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    std::optional<Window> main_window(pid_t pid) {
        return wait_for_window(pid, [](int width, int) { return width >= 400; });
    }
    // Asks the window to close, as a window manager's close button does.
    void close(Window w) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(x, w, False, NoEventMask, &event);
        XFlush(x);
    }
    // The window's title (_NET_WM_NAME), empty when it has none.
    std::string title(Window w) {
        Atom name_atom = XInternAtom(x, "_NET_WM_NAME", True);
        Atom utf8 = XInternAtom(x, "UTF8_STRING", True);
        if (name_atom == 0 || utf8 == 0) return {};
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x, w, name_atom, 0, 1024, False, utf8, &type, &format, &count,
                               &after, &data) != Success ||
            !data)
            return {};
        std::string text(reinterpret_cast<const char*>(data), count);
        XFree(data);
        return text;
    }
    // The shown window of `pid` titled `text`.
    std::optional<Window> wait_for_title(pid_t pid, const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto w = find_titled(DefaultRootWindow(x), pid, text)) return w;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    std::optional<Window> find_titled(Window from, pid_t pid, const std::string& text) {
        return find_shown(from, pid,
                          [&](Window w, const XWindowAttributes&) { return title(w) == text; });
    }
    // The shown window of `pid` that stands over `parent`, as an alert over
    // the main window does.
    std::optional<Window> wait_for_window_over(pid_t pid, Window parent) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto w =
                    find_shown(DefaultRootWindow(x), pid, [&](Window w, const XWindowAttributes&) {
                        Window over = 0;
                        return XGetTransientForHint(x, w, &over) && over == parent;
                    }))
                return w;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    std::pair<int, int> size(Window w) {
        XWindowAttributes a{};
        XGetWindowAttributes(x, w, &a);
        return {a.width, a.height};
    }
};

std::optional<Window> welcome_screen(display& screen, const kova& app) {
    return screen.wait_for_window(
        app.pid, [](int width, int height) { return width == 600 && height == 600; });
}

// The sign-in ends on the welcome screen, which holds the start-up until it
// is answered; closing it answers as GO does.
testing::AssertionResult answer_welcome(display& screen, const kova& app) {
    auto welcome = welcome_screen(screen, app);
    if (!welcome) return testing::AssertionFailure() << "no welcome screen\n" << app.error_text();
    screen.close(*welcome);
    return testing::AssertionSuccess();
}

// The signed-in main window (the welcome screen is narrower).
std::optional<Window> signed_in_window(display& screen, const kova& app) {
    return screen.wait_for_window(app.pid, [](int width, int) { return width >= 900; });
}

}  // namespace

TEST(KovaProgram, FirstLaunchBuildsTheTreeTheStoreAndTheLogAndRunsTheStartUpChainInOrder) {
    kova_test::keyring_session bus;
    const fs::path home = kova_test::fresh_folder("program/twice");
    const fs::path app = home / ".local/share/KovaOSX7";

    {
        kova first(home, bus.address());
        ASSERT_TRUE(wait_for_line(home, kReady)) << first.error_text();
        EXPECT_EQ(first.terminate(), 0);
    }
    for (const char* folder :
         {"Database", "Files", "Preferences", "Icons", "Render/1/Icons", "Render/1/Assets",
          "RenderComposer/1/Assets", "RenderSignature/1/Assets", "Tmp"}) {
        EXPECT_TRUE(fs::is_directory(app / folder)) << folder;
    }
    EXPECT_TRUE(fs::is_regular_file(app / "Database/KovaOSX.sqlite"));
    EXPECT_TRUE(fs::is_directory(home / ".cache/KovaOSX7/AttachCache"));
    const auto first = log_lines(home);
    ASSERT_FALSE(first.empty());
    for (const auto& line : first) EXPECT_TRUE(line.starts_with("[1] ")) << line;
    std::vector<std::size_t> order;
    for (const char* step : {"Successfully added sqlite store",
                             "start_app_operation step VKOCreateAccountManagerOperation",
                             "start_app_operation step minimal_startup_done",
                             "start_app_operation step VKOAllAliasesListOperation",
                             "start_app_operation step VKOContactImportOperation"}) {
        auto at = find_line(first, step);
        ASSERT_TRUE(at) << step;
        order.push_back(*at);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_GT(find_line(first, kReady), find_line(first, "step minimal_startup_done"));
    EXPECT_FALSE(find_line(first, "keyring "));  // the keyring answered

    const fs::path kept[] = {app / "Preferences/preference.plist",
                             home / ".cache/KovaOSX7/AttachCache/file.pdf"};
    const fs::path dropped[] = {app / "Render/1/Assets/style.css", app / "RenderComposer/1/x",
                                app / "RenderSignature/1/Assets/y", app / "Tmp/scratch"};
    for (const auto& p : kept) touch(p);
    for (const auto& p : dropped) touch(p);

    {
        kova second(home, bus.address());
        ASSERT_TRUE(wait_for_line(home, "[2] " + std::string(kReady)));
        EXPECT_EQ(second.terminate(), 0);
    }
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    for (const auto& p : dropped) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_directory(app / "Render/1/Assets"));

    const auto both = log_lines(home);
    ASSERT_GT(both.size(), first.size());
    for (size_t i = 0; i < both.size(); ++i) {
        EXPECT_TRUE(both[i].starts_with(i < first.size() ? "[1] " : "[2] ")) << both[i];
    }
    EXPECT_NE(platform::read_file(home / ".config/KovaOSX7/defaults.json").find("\"xlog_run\": 2"),
              std::string::npos);
}

TEST(KovaProgram, OnAServerWithoutDirectRenderingTheCairoRendererIsChosenUnlessTheUserChose) {
    kova_test::keyring_session bus(false);
    const fs::path home = kova_test::fresh_folder("program/renderer");
    // This display is an Xvfb of the test's own: GL there is software only.
    struct row {
        std::string user_renderer;  // empty: none set
        std::string line;
    };
    const std::vector<row> rows{
        {"",
         "renderer cairo: the X server offers no direct rendering, OpenGL would draw in "
         "software"},
        {"cairo", "renderer cairo: GSK_RENDERER set by the user"},
        {"gl", "renderer gl: GSK_RENDERER set by the user"},
    };
    int run = 0;
    for (const auto& r : rows) {
        kova app(home, bus.address(), {},
                 {{"GSK_RENDERER", r.user_renderer},
                  {"LIBGL_ALWAYS_SOFTWARE", ""},
                  {"GALLIUM_DRIVER", ""}});
        const std::string prefix = "[" + std::to_string(++run) + "] ";
        ASSERT_TRUE(wait_for_line(home, prefix + kReady)) << app.error_text();
        const auto lines = log_lines(home);
        std::vector<std::string> chosen;
        for (const auto& line : lines) {
            if (line.starts_with(prefix + "renderer ")) chosen.push_back(line);
        }
        EXPECT_EQ(chosen, std::vector<std::string>{prefix + r.line}) << r.user_renderer;
        EXPECT_EQ(app.terminate(), 0);
    }
}

TEST(KovaProgram, AFolderThatCannotBeMadeIsShownAndEndsTheStartWithAnErrorLine) {
    kova_test::keyring_session bus(false);
    const fs::path home = kova_test::fresh_folder("program/blocked");
    fs::create_directories(home / ".local/share/KovaOSX7");
    touch(home / ".local/share/KovaOSX7/Files");

    kova blocked(home, bus.address());
    const std::string alert = "Kova Mail cannot open its mail store: ";
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (blocked.error_text().find(alert) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(blocked.error_text().find(alert), std::string::npos) << blocked.error_text();
    display screen;
    ASSERT_TRUE(screen.x);
    const auto shown = screen.wait_for_window(blocked.pid, [](int, int) { return true; });
    ASSERT_TRUE(shown);
    screen.close(*shown);  // the alert's only answer is Quit
    const auto status = blocked.exit_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const auto lines = log_lines(home);
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    EXPECT_TRUE(last.starts_with("[1] Failed VKOConfig: ")) << last;
    EXPECT_TRUE(last.ends_with(".")) << last;
    EXPECT_NE(last.find("Files"), std::string::npos) << last;
    EXPECT_FALSE(fs::exists(home / ".local/share/KovaOSX7/Render"));
}

TEST(KovaProgram, ASecondLaunchHandsItsArgumentsToTheFirstAndEnds) {
    kova_test::keyring_session bus(false);
    const fs::path home = kova_test::fresh_folder("program/second");
    kova first(home, bus.address());
    ASSERT_TRUE(wait_for_line(home, kReady)) << first.error_text();

    const fs::path file = home / "notes.txt";
    touch(file);
    struct row {
        std::vector<std::string> args;
        const char* handled;
    };
    const row rows[] = {
        {{file.string()}, "perform_action action_compose_custom with 1 attachments"},
        {{"--action=compose"}, "perform_action action_compose"},
        {{"--action=get-new-mail"}, "perform_action action_refresh"},
    };
    for (const auto& r : rows) {
        kova second(home, bus.address(), r.args);
        EXPECT_EQ(second.exit_status(), 0) << r.handled;
        EXPECT_TRUE(wait_for_line(home, r.handled)) << r.handled;
    }
    EXPECT_FALSE(find_line(log_lines(home), "[2] "));  // the second ones never booted
    EXPECT_EQ(first.terminate(), 0);
}

TEST(KovaProgram, AnUnknownActionIsRefusedWithTheKnownOnesAndStatusTwo) {
    kova_test::keyring_session bus(false);
    const fs::path home = kova_test::fresh_folder("program/unknown-action");
    for (const char* action : {"--action=get-mail", "--action="}) {
        kova launch(home, bus.address(), {action});
        EXPECT_EQ(launch.exit_status(), 2) << action;
        const std::string text = launch.error_text();
        for (const char* known : {"get-new-mail", "compose", "show-main-window"})
            EXPECT_NE(text.find(known), std::string::npos) << action << ": " << text;
    }
    EXPECT_TRUE(log_lines(home).empty());  // nothing booted
}

TEST(KovaProgram, AnInstanceOnAnotherBusIsReportedAndTheLaunchEnds) {
    kova_test::keyring_session bus_a(false);
    kova_test::keyring_session bus_b(false);
    const fs::path home = kova_test::fresh_folder("program/unreachable");
    kova first(home, bus_a.address());
    ASSERT_TRUE(wait_for_line(home, kReady)) << first.error_text();

    kova second(home, bus_b.address());
    auto deadline = std::chrono::steady_clock::now() + 20s;
    const std::string alert = "Another instance of Kova Mail already running";
    while (second.error_text().find(alert) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(second.error_text().find(alert), std::string::npos);
    EXPECT_EQ(second.terminate(), 0);
    EXPECT_FALSE(find_line(log_lines(home), "[2] "));
    EXPECT_EQ(first.terminate(), 0);
}

TEST(KovaProgram, TheMainWindowKeepsItsSizeAcrossTwoLaunches) {
    kova_test::keyring_session bus(false);
    const fs::path home = kova_test::fresh_folder("program/size");
    display screen;
    ASSERT_TRUE(screen.x);
    {
        kova first(home, bus.address());
        auto window = screen.main_window(first.pid);
        ASSERT_TRUE(window);
        // 800 by 600 when nothing is stored, widened to what the panes need.
        const auto first_size = screen.size(*window);
        EXPECT_GE(first_size.first, 800);
        EXPECT_LT(first_size.first, 1100);
        EXPECT_EQ(first_size.second, 600);
        XResizeWindow(screen.x, *window, 1100, 700);
        XFlush(screen.x);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (main_window_entry(home).find("{1100, 700}") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(first.terminate(), 0);
    }
    const std::string stored = main_window_entry(home);
    EXPECT_TRUE(stored.starts_with("{{")) << stored;
    EXPECT_TRUE(stored.ends_with("}, {1100, 700}}")) << stored;

    kova second(home, bus.address());
    auto window = screen.main_window(second.pid);
    ASSERT_TRUE(window);
    EXPECT_EQ(screen.size(*window), std::make_pair(1100, 700));
    EXPECT_EQ(second.terminate(), 0);
    EXPECT_EQ(main_window_entry(home), stored);
}

TEST(KovaProgram, SigningInToTheFakeAndAnsweringTheWelcomeScreenStoresTheInboxThreads) {
    kova_test::keyring_session bus;
    const fs::path home = kova_test::fresh_folder("program/first-mail");
    fake_google::fake_server fake;
    fake.seed(fake_google::default_fixtures());
    fake.start();
    std::set<std::string> inbox_threads, inbox_messages;
    fake.with_state([&](fake_google::fake_state& state) {
        fake_google::list_request inbox;
        inbox.label_ids = {"INBOX"};
        for (const auto* thread : state.account("ann@example.com").list_threads(inbox).items) {
            inbox_threads.insert(thread->id);
            inbox_messages.insert(thread->message_ids.begin(), thread->message_ids.end());
        }
    });
    ASSERT_FALSE(inbox_threads.empty());

    auto env = fake.settings();
    // The browser of the demo: it opens the fake's sign-in page, which
    // approves at once, and hands the redirect to kova as a browser would.
    env.emplace_back("BROWSER", KOVA_DEMO_BROWSER);
    env.emplace_back("KOVA_DEMO_PROGRAM", KOVA_PROGRAM);
    kova app(home, bus.address(), {}, env);
    display screen;
    ASSERT_TRUE(screen.x);
    ASSERT_TRUE(answer_welcome(screen, app));

    std::set<std::string> threads, messages;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((threads != inbox_threads || messages != inbox_messages) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        threads = store_column(home, "SELECT gmailThreadId FROM VKOThread");
        messages = store_column(home, "SELECT gmailMessageId FROM VKOMessage");
    }
    EXPECT_EQ(threads, inbox_threads);
    EXPECT_EQ(messages, inbox_messages);

    // Signing in switched push on, so the inbox is watched with IMAP IDLE: a
    // new message is stored well before the first 60-second refresh.
    EXPECT_EQ(store_column(home,
                           "SELECT pushState FROM VKOAccount WHERE mail IS NOT NULL "
                           "AND accountType = 2 AND alias = 0"),
              std::set<std::string>{"3"});
    deadline = std::chrono::steady_clock::now() + 20s;
    while (fake.imap().count("ann@example.com IDLE") == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(fake.imap().count("ann@example.com IDLE"), 1u) << app.error_text();
    std::string arrived = fake.with_state([](fake_google::fake_state& state) {
        return state.account("ann@example.com")
            .insert_message(
                "From: Dana <dana@example.org>\r\nSubject: New\r\n"
                "Message-ID: <arrived@example.org>\r\n\r\nJust arrived.\r\n",
                {"INBOX", "UNREAD"})
            .id;
    });
    deadline = std::chrono::steady_clock::now() + 10s;
    while (!messages.contains(arrived) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        messages = store_column(home, "SELECT gmailMessageId FROM VKOMessage");
    }
    EXPECT_TRUE(messages.contains(arrived));
    EXPECT_EQ(app.terminate(), 0);
}

// A sign-in the desktop keyring does not keep adds no account: the first
// start's sign-in ends in the alert that says why, and the store holds no
// account, so the next start offers the sign-in again.
TEST(KovaProgram, ASignInTheKeyringDoesNotKeepEndsInAnAlertAndNoAccount) {
    enum class keyring { missing, locked, stopped };
    const struct {
        const char* name;
        keyring state;
    } cases[] = {
        {"no Secret Service", keyring::missing},
        {"a locked collection", keyring::locked},
        {"a keyring daemon stopped before the sign-in ends", keyring::stopped},
    };
    fake_google::fake_server fake;
    fake.seed(fake_google::default_fixtures());
    fake.start();
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kova_test::keyring_session bus(c.state != keyring::missing);
        if (c.state == keyring::locked) bus.lock_default_collection();
        const fs::path home = kova_test::fresh_folder("program/unkept-" + std::to_string(++run));
        // A browser that waits for the test's word before it answers, so the
        // keyring can be stopped while the sign-in runs.
        const fs::path go = home.parent_path() / (home.filename().string() + "-go");
        const fs::path browsing = home.parent_path() / (home.filename().string() + "-browsing");
        const fs::path browser = home.parent_path() / (home.filename().string() + "-browser");
        std::ofstream(browser) << "#!/bin/sh\ntouch '" << browsing.string() << "'\n"
                               << "while [ ! -e '" << go.string() << "' ]; do sleep 0.05; done\n"
                               << "exec '" << KOVA_DEMO_BROWSER << "' \"$@\"\n";
        fs::permissions(browser, fs::perms::owner_all);
        auto env = fake.settings();
        env.emplace_back("BROWSER", browser.string());
        env.emplace_back("KOVA_DEMO_PROGRAM", KOVA_PROGRAM);
        kova app(home, bus.address(), {}, env);
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(browsing) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(fs::exists(browsing)) << app.error_text();
        if (c.state == keyring::stopped) bus.stop_keyring();
        touch(go);

        const std::string alert =
            "Kova Mail could not keep the sign-in of ann@example.com in the desktop keyring";
        deadline = std::chrono::steady_clock::now() + 40s;
        std::optional<std::size_t> shown;
        while (!(shown = find_line(log_lines(home), alert)) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(shown) << app.error_text();
        // No account row is left.
        EXPECT_TRUE(store_column(home,
                                 "SELECT mail FROM VKOAccount WHERE mail IS NOT NULL AND "
                                 "accountType = 2")
                        .empty());
        EXPECT_EQ(app.terminate(), 0);
    }
}

namespace {

// The user's hands on the test display: pointer and keys through XTest, so
// the window sees them as it sees real input.
struct hands {
    Display* x;
    Window window;
    // With no window manager nothing gives the focus back when a window
    // closes, and a window on its way out can still take it after it was set
    // here: the focus is set until the server reports it on this window, so
    // the next key cannot reach no window of Kova's at all.
    void focus() {
        for (int attempt = 0; attempt < 50; ++attempt) {
            XRaiseWindow(x, window);
            XSetInputFocus(x, window, RevertToParent, CurrentTime);
            XSync(x, False);
            std::this_thread::sleep_for(100ms);
            if (holds_focus()) return;
        }
        ADD_FAILURE() << "the window never took the keyboard focus";
    }
    bool holds_focus() const {
        Window focused = 0;
        int revert = 0;
        XGetInputFocus(x, &focused, &revert);
        for (Window w = focused; w != 0 && w != PointerRoot;) {
            if (w == window) return true;
            Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(x, w, &root, &parent, &children, &count)) return false;
            if (children) XFree(children);
            if (parent == root) return false;
            w = parent;
        }
        return false;
    }
    // A left click at (wx, wy) inside the window.
    void click(int wx, int wy) { clicks(wx, wy, 1); }
    // Two clicks close enough together to count as one double click.
    void double_click(int wx, int wy) { clicks(wx, wy, 2); }
    void clicks(int wx, int wy, int count) {
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(x, window, DefaultRootWindow(x), wx, wy, &rx, &ry, &child);
        XTestFakeMotionEvent(x, -1, rx, ry, CurrentTime);
        XSync(x, False);
        std::this_thread::sleep_for(50ms);
        for (int i = 0; i < count; ++i) {
            XTestFakeButtonEvent(x, 1, True, CurrentTime);
            XTestFakeButtonEvent(x, 1, False, CurrentTime);
        }
        XSync(x, False);
        std::this_thread::sleep_for(100ms);
    }
    void key(KeySym sym, std::vector<KeySym> modifiers = {}) {
        for (auto m : modifiers) XTestFakeKeyEvent(x, XKeysymToKeycode(x, m), True, CurrentTime);
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), True, CurrentTime);
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), False, CurrentTime);
        for (auto m : modifiers) XTestFakeKeyEvent(x, XKeysymToKeycode(x, m), False, CurrentTime);
        XSync(x, False);
        std::this_thread::sleep_for(60ms);
    }
    void type(const std::string& text) {
        for (char c : text) key(c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str()));
    }
};

// Whether a page (an .html file) was written below `home` after `since`:
// the detail pane renders a selected thread into a page file and loads it.
bool page_written_since(const fs::path& home, fs::file_time_type since) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().extension() == ".html" &&
            it->last_write_time(ec) > since)
            return true;
    }
    return false;
}

// The middle of the thread list's first row, in the main window at its
// first size: the sidebar is 216 points wide and the list 380; the rows, 100
// points high, start under the header bar and the menu bar.
constexpr int kListX = 216 + 190;
constexpr int kFirstRowY = 75 + 60;

// The sidebar's Drafts row, under the account and four folders.
constexpr int kDraftsX = 73;
constexpr int kDraftsY = 195;
// The composer's subject field, right of its text.
constexpr int kSubjectX = 600;
constexpr int kSubjectY = 132;

template <typename Check>
bool eventually(const Check& check, std::chrono::seconds wait = 20s) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return check();
}

}  // namespace

// An X server of the test's own: input faked there reaches no other test's
// windows. Empty when Xvfb cannot be started.
struct private_display {
    pid_t pid = -1;
    std::string name;
    private_display() {
        int fds[2];
        if (pipe(fds) != 0) return;
        std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb", "-displayfd",  fd,          "-screen",
                                         "0",    "1280x800x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        // Xvfb writes its display number once it accepts connections.
        std::string number;
        char c = 0;
        while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) name = ":" + number;
    }
    ~private_display() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The environment of a kova on `own`'s screen that signs in through the
// demo's browser: it opens the fake's sign-in page, which approves at once.
std::vector<std::pair<std::string, std::string>> demo_sign_in(const fake_google::fake_server& fake,
                                                              const private_display& own) {
    auto env = fake.settings();
    env.emplace_back("BROWSER", KOVA_DEMO_BROWSER);
    env.emplace_back("KOVA_DEMO_PROGRAM", KOVA_PROGRAM);
    env.emplace_back("DISPLAY", own.name);
    return env;
}

// A kova on a display of its own, signed in through the demo's browser to a
// fake Google holding the sample mailbox. The members go last to first: the
// process before its display, its fake and its bus.
struct signed_in_kova {
    kova_test::keyring_session bus;
    const fs::path home;
    const std::string mail = "ann@example.com";
    fake_google::fake_server fake;
    private_display own;
    display screen{own.name.c_str()};
    std::optional<kova> app;
    std::optional<Window> main;

    // `activation`: session services, the accessibility bus among them,
    // start on demand.
    explicit signed_in_kova(const std::string& folder, bool activation = false)
        : bus(true, activation), home(kova_test::fresh_folder(folder)) {
        fake.seed(fake_google::default_fixtures());
        fake.start();
    }

    // Launches kova with `extra` in its environment, answers the welcome
    // screen, waits up to a minute for `synced` when given, and finds the
    // signed-in main window.
    testing::AssertionResult start(
        const std::function<bool()>& synced = {},
        const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        if (own.name.empty()) return testing::AssertionFailure() << "Xvfb did not start";
        if (!screen.x) return testing::AssertionFailure() << "no connection to the display";
        auto env = demo_sign_in(fake, own);
        env.insert(env.end(), extra.begin(), extra.end());
        app.emplace(home, bus.address(), std::vector<std::string>{}, env);
        if (auto answered = answer_welcome(screen, *app); !answered) return answered;
        if (synced && !eventually(synced, 60s))
            return testing::AssertionFailure() << "the mail was not synced\n"
                                               << app->error_text() << "\n"
                                               << log_tail(home, 400);
        main = signed_in_window(screen, *app);
        if (!main) return testing::AssertionFailure() << "no main window\n" << app->error_text();
        return testing::AssertionSuccess();
    }
};

// A newcomer's first minutes: sign in to the fake, see the inbox, open the
// newest thread, archive it with "e", take it back with Ctrl+Z, find it
// again by a word of its subject, and search for mail from a suggested
// contact, chosen with Return and with a click.
TEST(KovaProgram, ReadArchiveUndoAndSearchTheSampleInbox) {
    kova_test::keyring_session bus;
    const fs::path home = kova_test::fresh_folder("program/acceptance");
    fake_google::fake_server fake;
    fake.seed(fake_google::default_fixtures());
    fake.start();
    const std::string mail = "ann@example.com";
    std::string newest, subject_word;
    std::set<std::string> inbox_threads;
    fake.with_state([&](fake_google::fake_state& state) {
        auto& box = state.account(mail);
        fake_google::list_request inbox;
        inbox.label_ids = {"INBOX"};
        for (const auto* thread : box.list_threads(inbox).items) inbox_threads.insert(thread->id);
        auto page = box.list_threads(inbox);
        ASSERT_FALSE(page.items.empty());
        newest = page.items.front()->id;
        // The longest word of its subject: one a search finds it by.
        std::istringstream words(
            box.message(page.items.front()->message_ids.front()).parsed.subject);
        for (std::string w; words >> w;) {
            w.erase(
                std::remove_if(w.begin(), w.end(),
                               [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }),
                w.end());
            if (w.size() > subject_word.size()) subject_word = w;
        }
    });
    ASSERT_FALSE(subject_word.empty());
    auto in_inbox = [&](const std::string& thread_id) {
        bool found = false;
        fake.with_state([&](fake_google::fake_state& state) {
            auto& box = state.account(mail);
            for (const auto& id : box.thread(thread_id).message_ids)
                found = found || box.message(id).has_label("INBOX");
        });
        return found;
    };
    // The store's threads of the inbox, by Gmail id.
    auto stored_inbox = [&] {
        return store_column(home,
                            "SELECT t.gmailThreadId FROM VKOThread t JOIN Z_VKOFolder_threads j "
                            "ON j.Z_2 = t.Z_PK JOIN VKOFolder f ON f.Z_PK = j.Z_1 "
                            "WHERE f.folderType = 1");
    };

    private_display own;
    ASSERT_FALSE(own.name.empty()) << "Xvfb did not start";
    auto env = demo_sign_in(fake, own);
    // The renderer is Kova's to choose, as on a desktop where nobody set it.
    env.emplace_back("GSK_RENDERER", "");
    kova app(home, bus.address(), {}, env);
    display screen(own.name.c_str());
    ASSERT_TRUE(screen.x);
    auto welcome = welcome_screen(screen, app);
    ASSERT_TRUE(welcome) << app.error_text();
    const auto before_sync = fs::file_time_type::clock::now();
    std::this_thread::sleep_for(20ms);
    screen.close(*welcome);
    auto whole_log = [&] {
        std::string text;
        for (const auto& line : log_lines(home)) text += line + "\n";
        return text;
    };
    ASSERT_TRUE(eventually(
        [&] { return store_column(home, "SELECT gmailThreadId FROM VKOThread") == inbox_threads; },
        30s))
        << app.error_text() << whole_log();

    auto main = signed_in_window(screen, app);
    ASSERT_TRUE(main);
    hands user{screen.x, *main};
    user.focus();

    // The newest thread is the list's first row, selected as the threads
    // arrive; its page may be written before or after the click.
    user.click(kListX, kFirstRowY);
    ASSERT_TRUE(eventually([&] { return page_written_since(home, before_sync); }))
        << "no page written for the selected thread";

    user.key(XK_e);
    ASSERT_TRUE(eventually([&] { return !in_inbox(newest); })) << "\"e\" did not archive\n"
                                                               << whole_log();
    EXPECT_TRUE(eventually([&] { return !stored_inbox().count(newest); }));
    EXPECT_FALSE(
        fake.journal().find("POST", "/gmail/v1/users/me/threads/" + newest + "/modify").empty() &&
        fake.journal().find("POST", "/gmail/v1/users/me/messages/batchModify").empty());

    user.key(XK_z, {XK_Control_L});
    ASSERT_TRUE(eventually([&] { return in_inbox(newest); })) << "Ctrl+Z did not bring it back";
    EXPECT_TRUE(eventually([&] { return stored_inbox().count(newest) == 1; }));

    // Archived again, to see that Ctrl+Z in the search field leaves it so.
    user.click(kListX, kFirstRowY);
    user.key(XK_e);
    ASSERT_TRUE(eventually([&] { return !in_inbox(newest); })) << "\"e\" did not archive\n"
                                                               << whole_log();

    // "/" goes to the search field; the search runs after the typing pauses.
    user.key(XK_slash);
    user.type(subject_word);
    EXPECT_TRUE(eventually([&] {
        return store_column(home, ("SELECT gmailThreadId FROM VKOThread WHERE search_index > 0"))
            .count(newest);
    })) << "the search did not list the thread";

    // Ctrl+Z undoes the typing, not the archive.
    user.key(XK_z, {XK_Control_L});
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(in_inbox(newest)) << "Ctrl+Z in the search field took the archive back";
    EXPECT_EQ(stored_inbox().count(newest), 0u);

    // Contacts are suggested under the field: Return takes the best ranked,
    // a click the one under the pointer. Either searches for mail from it.
    auto searched_for = [&](const std::string& q) {
        for (const auto& e : fake.journal().find("GET", "/gmail/v1/users/me/threads"))
            if (e.params("q") == std::vector<std::string>{q}) return true;
        return false;
    };
    auto suggested = [&](const std::string& word) {
        return find_line(log_lines(home), "present_search_suggestion_window [" + word + "]")
            .has_value();
    };
    ASSERT_TRUE(eventually([&] {
        return store_column(home, "SELECT mail FROM VKOContact").count("dana@example.net");
    })) << "the contacts did not arrive";
    // The list hangs under the field in a window of its own (its size is
    // the rows' and the toolkit's frame around them), showing one line of
    // text a suggestion once drawn: before that, the lines read would be
    // those of the window beneath, and a click on one could fall on the
    // list's see-through frame, which passes the press to the main window.
    auto suggestion_list = [&](int rows) -> std::optional<Window> {
        auto list = screen.find(DefaultRootWindow(screen.x), app.pid, [](int width, int height) {
            return width >= 200 && width < 400 && height >= 40 && height < 200;
        });
        if (list && screen.drawn(*list) && screen.text_lines(*list).size() == std::size_t(rows))
            return list;
        return std::nullopt;
    };
    // Bob has two addresses; the better ranked one is taken.
    user.key(XK_a, {XK_Control_L});
    user.type("okafor");
    ASSERT_TRUE(eventually([&] { return suggested("okafor"); })) << "\"okafor\" was not searched";
    ASSERT_TRUE(eventually([&] { return suggestion_list(2).has_value(); }))
        << "no suggestions shown";
    user.key(XK_Return);
    EXPECT_TRUE(eventually([&] {
        return searched_for("from:bob@example.org") || searched_for("from:bob.okafor@example.net");
    })) << "Return did not choose a suggestion";

    // The field keeps the keyboard: the next word is typed over the search.
    user.key(XK_a, {XK_Control_L});
    user.type("dana");
    ASSERT_TRUE(eventually([&] { return suggested("dana"); })) << "\"dana\" was not searched";
    std::optional<Window> list;
    ASSERT_TRUE(eventually([&] { return (list = suggestion_list(1)).has_value(); }))
        << "no suggestion shown for Dana";
    XWindowAttributes shown{};
    XGetWindowAttributes(screen.x, *list, &shown);
    hands{screen.x, *list}.click(shown.width / 2, screen.text_lines(*list).front());
    EXPECT_TRUE(eventually([&] { return searched_for("from:dana@example.net"); }))
        << "a click did not choose the suggestion\n"
        << whole_log();

    // After the picks the field still has the keyboard: Ctrl+Z edits its
    // text and leaves the archive alone.
    user.key(XK_z, {XK_Control_L});
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(in_inbox(newest)) << "Ctrl+Z after a pick took the archive back";
    EXPECT_EQ(stored_inbox().count(newest), 0u);

    auto lines = log_lines(home);
    EXPECT_FALSE(find_line(lines, "error render")) << "a page failed to render";
    // Kova chose cairo on this Xvfb, so the reader's pages came without
    // OpenGL in its own process: no software rasteriser, no compiler for it
    // (its web processes draw with their own).
    const std::string maps = platform::read_file("/proc/" + std::to_string(app.pid) + "/maps");
    ASSERT_NE(maps.find("libwebkitgtk-6.0.so"), std::string::npos) << "no web engine opened";
    for (const char* library : {"libLLVM", "swrast_dri.so", "libgallium"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " mapped";
    EXPECT_EQ(app.terminate(), 0) << app.error_text();
}

namespace {

// The name part of a "Name <address>" sender, unquoted; the whole value
// when it has no address part.
std::string sender_name(const std::string& from) {
    auto name = from.substr(0, from.find('<'));
    while (!name.empty() && (name.back() == ' ' || name.back() == '"')) name.pop_back();
    while (!name.empty() && name.front() == '"') name.erase(0, 1);
    return name;
}

}  // namespace

// A screen reader on the signed-in main window: the drawn thread list reads
// as a list of its rows, each named by its sender and subject, the newest
// first, selected, and holding the keyboard focus once the window does.
TEST(KovaProgram, AScreenReaderReadsTheSignedInThreadListWithItsSelectedRow) {
    // Session services start on demand: the accessibility bus among them.
    signed_in_kova k("program/screen-reader", true);
    const fs::path& home = k.home;
    auto& fake = k.fake;
    auto& bus = k.bus;
    std::set<std::string> inbox_threads;
    // Per thread, newest first: the subjects of its messages, and their
    // senders by name and by address ("Name <address>").
    std::vector<std::set<std::string>> subjects, senders;
    fake.with_state([&](fake_google::fake_state& state) {
        auto& box = state.account("ann@example.com");
        fake_google::list_request inbox;
        inbox.label_ids = {"INBOX"};
        for (const auto* thread : box.list_threads(inbox).items) {
            inbox_threads.insert(thread->id);
            auto& s = subjects.emplace_back();
            auto& from = senders.emplace_back();
            for (const auto& id : thread->message_ids) {
                const auto& parsed = box.message(id).parsed;
                s.insert(parsed.subject);
                const auto open = parsed.from.find('<'), close = parsed.from.find('>');
                if (open == std::string::npos || close == std::string::npos) {
                    from.insert(parsed.from);
                    continue;
                }
                from.insert(parsed.from.substr(open + 1, close - open - 1));
                from.insert(sender_name(parsed.from));
            }
        }
    });
    ASSERT_GE(subjects.size(), 2u);

    ASSERT_TRUE(k.start([&] {
        return store_column(home, "SELECT gmailThreadId FROM VKOThread") == inbox_threads;
    }));
    auto& screen = k.screen;
    auto& app = *k.app;
    auto main = k.main;
    hands{screen.x, *main}.focus();

    // The row of thread `t` names one of its senders and one of its subjects.
    auto names_thread = [&](const kova_test::atspi_node& row, std::size_t t) {
        auto names_one_of = [&](const std::set<std::string>& texts) {
            return std::any_of(texts.begin(), texts.end(), [&](const std::string& s) {
                return !s.empty() && row.name.find(s) != std::string::npos;
            });
        };
        return names_one_of(senders[t]) && names_one_of(subjects[t]);
    };
    std::vector<kova_test::atspi_node> rows;
    auto read_rows = [&] {
        rows.clear();
        auto tree = kova_test::read_accessibility_tree(app.pid, 10s, bus.address());
        if (!tree) return false;
        for (const auto* list : tree->find_all("list")) {
            if (!list->children.empty() && names_thread(list->children.front(), 0))
                rows = list->children;
        }
        return rows.size() >= 2 && rows.front().has("focused");
    };
    EXPECT_TRUE(eventually(read_rows, 60s)) << "no thread list with a focused first row";
    ASSERT_GE(rows.size(), 2u);
    // The first rows in view are the inbox's threads in order.
    for (std::size_t i = 0; i < std::min(rows.size(), subjects.size()); ++i) {
        EXPECT_EQ(rows[i].role, "list item") << i;
        EXPECT_TRUE(names_thread(rows[i], i)) << i << ": " << rows[i].name;
        EXPECT_EQ(rows[i].has("selected"), i == 0) << i;
        EXPECT_EQ(rows[i].has("focused"), i == 0) << i;
    }
    EXPECT_EQ(app.terminate(), 0) << app.error_text();
}

// A screen reader on the reading pane: the web view is read by the shown
// thread's subject and sender, and describes its sender, subject and text;
// showing another thread reads the other one.
TEST(KovaProgram, AScreenReaderReadsTheShownThreadFromTheReadingPane) {
    signed_in_kova k("program/reading-pane", true);
    const fs::path& home = k.home;
    auto& fake = k.fake;
    auto& bus = k.bus;
    // The inbox's threads, newest first: what their newest message says.
    struct shown {
        std::string subject, sender, text;
    };
    std::vector<shown> threads;
    std::set<std::string> inbox_threads;
    fake.with_state([&](fake_google::fake_state& state) {
        auto& box = state.account("ann@example.com");
        fake_google::list_request inbox;
        inbox.label_ids = {"INBOX"};
        for (const auto* thread : box.list_threads(inbox).items) {
            inbox_threads.insert(thread->id);
            const auto& parsed = box.message(thread->message_ids.back()).parsed;
            // The first words of the text, as far as the first line goes.
            const auto start = std::min(parsed.text.find_first_not_of(" \r\n"), parsed.text.size());
            auto text = parsed.text.substr(start);
            text = text.substr(0, std::min(text.find_first_of("\r\n"), std::size_t(24)));
            ASSERT_FALSE(text.empty()) << parsed.subject;
            threads.push_back({parsed.subject, sender_name(parsed.from), text});
        }
    });
    ASSERT_GE(threads.size(), 2u);

    ASSERT_TRUE(k.start([&] {
        return store_column(home, "SELECT gmailThreadId FROM VKOThread") == inbox_threads;
    }));
    auto& screen = k.screen;
    auto& app = *k.app;
    auto main = k.main;
    hands user{screen.x, *main};
    user.focus();

    // The node that names the thread, read once the pane shows it.
    auto reading_node = [&](const shown& thread) {
        std::optional<kova_test::atspi_node> found;
        eventually(
            [&] {
                auto tree = kova_test::read_accessibility_tree(app.pid, 10s, bus.address());
                if (!tree) return false;
                std::function<void(const kova_test::atspi_node&)> walk =
                    [&](const kova_test::atspi_node& n) {
                        if (n.description.find(thread.subject) != std::string::npos) found = n;
                        for (const auto& c : n.children) walk(c);
                    };
                walk(*tree);
                return found.has_value();
            },
            30s);
        return found;
    };
    for (std::size_t row : {0u, 1u}) {
        const auto& thread = threads[row];
        SCOPED_TRACE(thread.subject);
        user.click(kListX, kFirstRowY + 100 * static_cast<int>(row));
        const auto node = reading_node(thread);
        ASSERT_TRUE(node) << "no node describes the shown thread";
        EXPECT_NE(node->name.find(thread.subject), std::string::npos) << node->name;
        EXPECT_NE(node->name.find(thread.sender), std::string::npos) << node->name;
        EXPECT_NE(node->description.find(thread.sender), std::string::npos) << node->description;
        EXPECT_NE(node->description.find(thread.text), std::string::npos)
            << thread.text << " in " << node->description;
        // Only the shown thread: the other one is not read there.
        const auto& other = threads[1 - row];
        EXPECT_EQ(node->description.find(other.subject), std::string::npos) << node->description;
    }
    EXPECT_EQ(app.terminate(), 0) << app.error_text();
}

// A screen reader names every control of the signed-in main window by what
// a person would call it (the panes, the lists, the search field, the menu
// bar, the toolbar), never by its widget type or widget name, with a thread
// shown, with a menu of the menu bar open, and with suggestions under the
// search field.
TEST(KovaProgram, AScreenReaderNamesEveryControlOfTheMainWindowByWhatItIs) {
    signed_in_kova k("program/control-names", true);
    const fs::path& home = k.home;
    auto& bus = k.bus;
    ASSERT_TRUE(k.start());
    auto& screen = k.screen;
    auto& app = *k.app;
    auto main = k.main;
    hands user{screen.x, *main};
    user.focus();
    ASSERT_TRUE(wait_for_line(home, kReady));

    // The top nodes are the application's windows; the main one is the
    // widest, read once its panes are in and the first thread is shown.
    std::function<bool(const kova_test::atspi_node&)> describes =
        [&](const kova_test::atspi_node& n) {
            return !n.description.empty() ||
                   std::any_of(n.children.begin(), n.children.end(), describes);
        };
    std::optional<kova_test::atspi_node> window;
    eventually(
        [&] {
            window.reset();
            auto tree = kova_test::read_accessibility_tree(app.pid, 10s, bus.address());
            if (!tree) return false;
            for (const auto& w : tree->children)
                if (!w.children.empty() && (!window || w.width > window->width)) window = w;
            return window && window->find_all("list").size() >= 2 && describes(*window);
        },
        30s);
    ASSERT_TRUE(window) << "the main window was not read";
    ASSERT_TRUE(describes(*window)) << "no thread shown:\n" << window->text();
    const auto unnamed = kova_test::misread_nodes(*window);
    EXPECT_TRUE(unnamed.empty()) << testing::PrintToString(unnamed) << "\n" << window->text();

    // What a click on the window's node `role` named `name` opens, read once
    // `shown` holds for the window, and nothing in it read by a type.
    auto holds = [](const std::string& role, const std::string& name) {
        return [=](const kova_test::atspi_node& w) {
            const auto nodes = w.find_all(role);
            return std::any_of(nodes.begin(), nodes.end(), [&](const auto* n) {
                return (name.empty() || n->name == name) && !n->children.empty();
            });
        };
    };
    struct opening {
        const char* what;
        std::string role, name;  // the node clicked
        std::vector<KeySym> typed;
        std::function<bool(const kova_test::atspi_node&)> shown;
        KeySym closing;
    };
    const opening openings[] = {
        {"the menu bar's File menu", "menu item", "File", {}, holds("menu", ""), XK_Escape},
        {"suggestions under the search field",
         "text box",
         "Search",
         {XK_b, XK_o, XK_b},
         holds("list", "Suggestions"),
         NoSymbol},
    };
    for (const auto& o : openings) {
        SCOPED_TRACE(o.what);
        const auto nodes = window->find_all(o.role);
        const auto target = std::find_if(nodes.begin(), nodes.end(),
                                         [&](const auto* n) { return n->name == o.name; });
        ASSERT_NE(target, nodes.end()) << window->text();
        user.click((*target)->x + (*target)->width / 2, (*target)->y + (*target)->height / 2);
        for (KeySym key : o.typed) user.key(key);
        eventually(
            [&] {
                auto tree = kova_test::read_accessibility_tree(app.pid, 10s, bus.address());
                if (!tree) return false;
                for (const auto& w : tree->children)
                    if (w.name == window->name && o.shown(w)) window = w;
                return o.shown(*window);
            },
            30s);
        ASSERT_TRUE(o.shown(*window)) << "not read:\n" << window->text();
        const auto misread = kova_test::misread_nodes(*window);
        EXPECT_TRUE(misread.empty()) << testing::PrintToString(misread) << "\n" << window->text();
        if (o.closing != NoSymbol) user.key(o.closing);
    }
    EXPECT_EQ(app.terminate(), 0) << app.error_text();
}

// A screen reader names every control of the windows a user opens from the
// main window, the composer (its Cc, Bcc and Reply To rows and its formatting
// row shown) and each pane of Preferences, by what a person would call it,
// never by its widget type or widget name.
TEST(KovaProgram, AScreenReaderNamesEveryControlOfTheComposerAndPreferencesByWhatItIs) {
    signed_in_kova k("program/window-control-names", true);
    const fs::path& home = k.home;
    auto& bus = k.bus;
    fs::create_directories(home / ".config/KovaOSX7");
    std::ofstream(home / ".config/KovaOSX7/defaults.json")
        << R"({"composer_expanded_key": 1, "toolbar_expanded_key": 1})";
    ASSERT_TRUE(k.start());
    auto& screen = k.screen;
    auto& app = *k.app;
    auto main = k.main;
    hands user{screen.x, *main};
    user.focus();
    ASSERT_TRUE(wait_for_line(home, kReady));

    // The node of the window titled `title`, once `ready` holds for it.
    auto read_window = [&](const std::string& title, const auto& ready) {
        std::optional<kova_test::atspi_node> window;
        eventually(
            [&] {
                window.reset();
                auto tree = kova_test::read_accessibility_tree(app.pid, 10s, bus.address());
                if (!tree) return false;
                for (const auto& w : tree->children)
                    if (w.name == title) window = w;
                return window && ready(*window);
            },
            30s);
        return window;
    };
    auto holds = [](const std::string& role, const std::string& name) {
        return [=](const kova_test::atspi_node& window) {
            const auto nodes = window.find_all(role);
            return std::any_of(nodes.begin(), nodes.end(),
                               [&](const auto* n) { return n->name == name; });
        };
    };

    user.key(XK_n, {XK_Control_L});
    ASSERT_TRUE(screen.wait_for_title(app.pid, "New Message")) << "Ctrl+N opened no composer";
    ASSERT_TRUE(wait_for_line(home, "WK composer_ready")) << "the editor never got ready";
    auto composer = read_window("New Message", [&](const kova_test::atspi_node& w) {
        // Whatever it reads, the expanded rows are in.
        return w.find_all("text box").size() >= 5 && w.find_all("button").size() >= 15;
    });
    ASSERT_TRUE(composer) << "the composer was not read";
    EXPECT_TRUE(kova_test::misread_nodes(*composer).empty())
        << "composer: " << testing::PrintToString(kova_test::misread_nodes(*composer));

    // Sending it empty: the alert, asked in the composer's window, says why,
    // by its message.
    auto composer_window = screen.wait_for_title(app.pid, "New Message");
    ASSERT_TRUE(composer_window);
    hands writer{screen.x, *composer_window};
    writer.focus();
    writer.key(XK_Return, {XK_Control_L});
    std::optional<kova_test::atspi_node> alert;
    eventually([&] {
        auto tree = kova_test::read_accessibility_tree(app.pid, 10s, bus.address());
        if (!tree) return false;
        for (const auto& w : tree->children)
            for (const auto* d : w.find_all("alert dialog"))
                if (d->name == "No recipients") alert = *d;
        return alert.has_value();
    });
    ASSERT_TRUE(alert) << "sending an empty message showed no alert";
    EXPECT_EQ(alert->name, "No recipients");
    EXPECT_TRUE(kova_test::misread_nodes(*alert).empty())
        << testing::PrintToString(kova_test::misread_nodes(*alert));
    writer.key(XK_Return);

    user.focus();
    user.key(XK_comma, {XK_Control_L});
    auto preferences = screen.wait_for_title(app.pid, "Preferences");
    ASSERT_TRUE(preferences) << "Ctrl+comma opened no preferences";
    hands chooser{screen.x, *preferences};
    chooser.focus();
    for (const char* pane : {"General", "Accounts", "Signature", "Organize", "Advanced"}) {
        SCOPED_TRACE(pane);
        // The pane's row in the sidebar, read as the pane's name.
        auto window = read_window("Preferences", holds("list item", pane));
        ASSERT_TRUE(window) << testing::PrintToString(window ? kova_test::misread_nodes(*window)
                                                             : std::vector<std::string>{});
        for (const auto* row : window->find_all("list item")) {
            if (row->name == pane) chooser.click(row->x + row->width / 2, row->y + row->height / 2);
        }
        window = read_window("Preferences", [&](const kova_test::atspi_node& w) {
            const auto rows = w.find_all("list item");
            return std::any_of(rows.begin(), rows.end(), [&](const auto* r) {
                return r->name == pane && r->has("selected");
            });
        });
        ASSERT_TRUE(window);
        EXPECT_TRUE(kova_test::misread_nodes(*window).empty())
            << testing::PrintToString(kova_test::misread_nodes(*window));
    }
    EXPECT_EQ(app.terminate(), 0) << app.error_text();
}

namespace {

// What a start copies from the bundle: the page scripts (jQuery, jQuery UI
// and Autolinker from Debian's packages among them) into the viewer's, the
// composer's and the signature editor's asset folders, with no resource of
// the viewer's list missing.
void expect_start_assets(const fs::path& home) {
    const fs::path app = home / ".local/share/KovaOSX7";
    const std::pair<const char*, const char*> scripts[] = {
        {"jquery-3.3.1.min.js", "/usr/share/javascript/jquery/jquery.min.js"},
        {"jquery-ui.min.js", "/usr/share/javascript/jquery-ui/jquery-ui.min.js"},
        {"Autolinker.min.js", "/usr/share/javascript/autolinker/Autolinker.min.js"}};
    for (const char* folder :
         {"Render/1/Assets", "RenderComposer/1/Assets", "RenderSignature/1/Assets"}) {
        for (const auto& [name, debian] : scripts) {
            const auto copy = app / folder / name;
            ASSERT_TRUE(fs::is_regular_file(copy)) << copy;
            EXPECT_EQ(platform::read_file(copy), platform::read_file(debian)) << copy;
        }
    }
    for (const char* name : {"BodyTemplateTable.js", "reply.png", "spinner.gif", "empty.png",
                             "inbox_kova_screen.jpg", "icons8-star.svg"})
        EXPECT_TRUE(fs::is_regular_file(app / "Render/1/Assets" / name)) << name;
    for (const auto& line : log_lines(home)) {
        if (line.find("copy_resource missing ") == std::string::npos) continue;
        // The composer's own editor page is not part of the bundle yet.
        const bool composer_page =
            line.ends_with(" ComposerMac.js") || line.ends_with(" ComposerMac.css");
        EXPECT_TRUE(composer_page) << line;
    }
    EXPECT_FALSE(find_line(log_lines(home), "missing_html_template"));
}

// `cmake --install` of the build into `prefix`.
bool install_into(const fs::path& prefix) {
    const std::string install = "cmake --install '" + std::string(KOVA_BUILD_DIR) + "' --prefix '" +
                                prefix.string() + "' >/dev/null";
    return std::system(install.c_str()) == 0;
}

}  // namespace

TEST(KovaProgram, TheStartCopiesThePageScriptsFromTheBundle) {
    kova_test::keyring_session bus(false);
    const fs::path home = kova_test::fresh_folder("program/assets");
    kova app(home, bus.address());
    ASSERT_TRUE(wait_for_line(home, kReady)) << app.error_text();
    expect_start_assets(home);
    EXPECT_EQ(app.terminate(), 0);
}

TEST(KovaProgram, AnInstalledKovaFindsItsBundleBesideIt) {
    const fs::path prefix = kova_test::fresh_folder("program/prefix");
    ASSERT_TRUE(install_into(prefix));
    const fs::path program = prefix / "bin/kova";
    ASSERT_TRUE(fs::is_regular_file(program));
    ASSERT_TRUE(fs::is_regular_file(prefix / "share/kova/web/BodyTemplateTable.html"));

    kova_test::keyring_session bus(false);
    const fs::path home = kova_test::fresh_folder("program/installed");
    kova app(home, bus.address(), {}, {}, program.string());
    ASSERT_TRUE(wait_for_line(home, kReady)) << app.error_text();
    expect_start_assets(home);
    // The detail pane's first page is made from the installed template.
    const fs::path page = home / ".local/share/KovaOSX7/Render/1/void.html";
    ASSERT_TRUE(eventually([&] { return fs::is_regular_file(page); }));
    const auto template_text =
        platform::read_file(prefix / "share/kova/web/BodyTemplateNoMessageSelected.html");
    const auto head = template_text.substr(0, template_text.find("#"));
    EXPECT_TRUE(platform::read_file(page).starts_with(head));
    EXPECT_EQ(app.terminate(), 0);
}

// An installed Kova is known to the desktop: its entry starts the installed
// program (also from a prefix with a blank in it), its icon is in the theme,
// and the start hands the sign-in redirect scheme to that entry.
TEST(KovaProgram, AnInstalledKovaHasItsDesktopEntryAndIcon) {
    const fs::path prefix = kova_test::fresh_folder("program/desktop prefix");
    ASSERT_TRUE(install_into(prefix));
    const fs::path entry = prefix / "share/applications/kova.desktop";
    ASSERT_TRUE(fs::is_regular_file(entry));
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/scalable/apps/kova.svg"));
    std::istringstream lines(platform::read_file(entry));
    int exec_lines = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("Exec=")) continue;
        ++exec_lines;
        EXPECT_TRUE(line.starts_with("Exec=\"" + (prefix / "bin/kova").string() + "\" ")) << line;
    }
    EXPECT_EQ(exec_lines, 4);

    kova_test::keyring_session bus(false);
    const fs::path home = kova_test::fresh_folder("program/desktop");
    kova app(home, bus.address(), {},
             {{"XDG_DATA_DIRS", (prefix / "share").string() + ":/usr/local/share:/usr/share"},
              {"KOVA_OAUTH_CLIENT_ID", "123456789012-desktopentry.apps.googleusercontent.com"}},
             (prefix / "bin/kova").string());
    ASSERT_TRUE(wait_for_line(home, kReady)) << app.error_text();
    EXPECT_FALSE(find_line(log_lines(home), "kova.desktop is not installed"));
    EXPECT_NE(platform::read_file(home / ".config/mimeapps.list")
                  .find("x-scheme-handler/com.googleusercontent.apps.123456789012-desktopentry="
                        "kova.desktop"),
              std::string::npos);
    EXPECT_EQ(app.terminate(), 0);
}

// A message file and a winmail.dat from the desktop: the first with the
// launch, before anyone has signed in, the second handed over by a second
// launch. Each shows in a window of its own, titled by its subject, and goes
// from the store when its window is closed.
TEST(KovaProgram, MessageFilesFromTheCommandLineOpenInWindowsOfTheirOwn) {
    kova_test::keyring_session bus;
    const fs::path home = kova_test::fresh_folder("program/message-files");
    fake_google::fake_server fake;
    fake.seed(fake_google::default_fixtures());
    fake.start();
    const fs::path eml = home / "Minutes.eml";
    platform::write_file_atomically(
        eml,
        "From: Cara Diaz <cara@example.org>\r\nTo: ann@example.com\r\n"
        "Subject: Minutes of Monday\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/html; charset=utf-8\r\n\r\n<p>The board met on Monday.</p>\r\n");
    const fs::path winmail = home / "winmail.dat";
    {
        namespace tnef = kova_test::tnef;
        tnef::message m;
        m.subject = "Quarterly report";
        m.properties = {{tnef::pt_binary, 0x1013, "<p>The numbers are in.</p>"}};
        platform::write_file_atomically(winmail, tnef::stream(m));
    }
    auto temp_threads = [&] {
        return store_column(home, "SELECT Z_PK FROM VKOThread WHERE temp = 1");
    };

    private_display own;
    ASSERT_FALSE(own.name.empty()) << "Xvfb did not start";
    auto env = demo_sign_in(fake, own);
    kova app(home, bus.address(), {eml.string()}, env);
    display screen(own.name.c_str());
    ASSERT_TRUE(screen.x);
    ASSERT_TRUE(answer_welcome(screen, app));

    auto minutes = screen.wait_for_title(app.pid, "Minutes of Monday");
    ASSERT_TRUE(minutes) << app.error_text();
    EXPECT_TRUE(eventually([&] { return temp_threads().size() == 1; }));
    // Its page holds the message.
    auto page_says = [&](const std::string& text) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(home / ".local/share/KovaOSX7/Render", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->path().extension() == ".html" &&
                platform::read_file(it->path()).find(text) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(eventually([&] { return page_says("The board met on Monday."); }));

    {
        kova second(home, bus.address(), {winmail.string()}, env);
        EXPECT_EQ(second.exit_status(), 0);
    }
    auto report = screen.wait_for_title(app.pid, "Quarterly report");
    ASSERT_TRUE(report) << app.error_text();
    EXPECT_TRUE(eventually([&] { return temp_threads().size() == 2; }));
    EXPECT_TRUE(eventually([&] { return page_says("The numbers are in."); }));

    screen.close(*minutes);
    screen.close(*report);
    EXPECT_TRUE(eventually([&] { return temp_threads().empty(); }));
    EXPECT_FALSE(page_says("The board met on Monday."));
    EXPECT_TRUE(fs::exists(eml));
    EXPECT_TRUE(fs::exists(winmail));
    EXPECT_FALSE(find_line(log_lines(home), "[2] "));  // the second launch never booted
    EXPECT_EQ(app.terminate(), 0) << app.error_text();
}

// Every window that File > Close can close closes by its key, Ctrl+W, as
// the main window does: the preferences and a message file's window; a
// message file's window closes by Escape too. The main window stays.
TEST(KovaProgram, ControlWClosesThePreferencesAndMessageWindowsAndEscapeAMessageWindow) {
    signed_in_kova k("program/close-keys");
    ASSERT_TRUE(k.start());
    auto& screen = k.screen;
    auto& app = *k.app;
    const fs::path eml = k.home / "Minutes.eml";
    platform::write_file_atomically(
        eml,
        "From: Cara Diaz <cara@example.org>\r\nTo: ann@example.com\r\n"
        "Subject: Minutes of Monday\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/html; charset=utf-8\r\n\r\n<p>The board met on Monday.</p>\r\n");
    const auto env = demo_sign_in(k.fake, k.own);
    auto gone = [&](const std::string& title) {
        return eventually(
            [&] { return !screen.find_titled(DefaultRootWindow(screen.x), app.pid, title); });
    };

    hands user{screen.x, *k.main};
    user.focus();
    user.key(XK_comma, {XK_Control_L});
    auto preferences = screen.wait_for_title(app.pid, "Preferences");
    ASSERT_TRUE(preferences) << "Ctrl+comma opened no preferences";
    hands{screen.x, *preferences}.focus();
    hands{screen.x, *preferences}.key(XK_w, {XK_Control_L});
    EXPECT_TRUE(gone("Preferences")) << "Ctrl+W left the preferences open";

    struct closing {
        const char* key;
        KeySym sym;
        std::vector<KeySym> modifiers;
    };
    const closing keys[] = {{"Ctrl+W", XK_w, {XK_Control_L}}, {"Escape", XK_Escape, {}}};
    for (const auto& c : keys) {
        {
            kova second(k.home, k.bus.address(), {eml.string()}, env);
            EXPECT_EQ(second.exit_status(), 0);
        }
        auto minutes = screen.wait_for_title(app.pid, "Minutes of Monday");
        ASSERT_TRUE(minutes) << c.key << "\n" << app.error_text();
        hands window{screen.x, *minutes};
        window.focus();
        window.key(c.sym, c.modifiers);
        EXPECT_TRUE(gone("Minutes of Monday")) << c.key << " left the message window open";
    }
    XWindowAttributes main{};
    EXPECT_TRUE(XGetWindowAttributes(screen.x, *k.main, &main) && main.map_state == IsViewable)
        << "the main window went too";
    EXPECT_EQ(app.terminate(), 0) << app.error_text();
}

namespace {

// The desktop's file chooser portal, played by the test on the private
// session bus: every OpenFile is answered at once with `files`. The program
// is told to use portals (GDK_DEBUG=portals), so its native chooser asks
// here instead of opening a dialog.
class chooser_portal {
  public:
    chooser_portal(const std::string& bus_address, std::vector<fs::path> files)
        : files_(std::move(files)) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::promise<bool> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, bus_address, &started] {
            g_main_context_push_thread_default(context_);
            started.set_value(serve(bus_address));
            g_main_loop_run(loop_);
            if (connection_) {
                if (object_) g_dbus_connection_unregister_object(connection_, object_);
                g_dbus_connection_close_sync(connection_, nullptr, nullptr);
                g_clear_object(&connection_);
            }
            g_main_context_pop_thread_default(context_);
        });
        ok_ = ready.get();
    }
    ~chooser_portal() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                return g_main_loop_quit(static_cast<GMainLoop*>(loop)), G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool ok() const { return ok_; }
    int requests() const { return requests_; }

  private:
    bool serve(const std::string& bus_address) {
        static const char* const xml =
            "<node><interface name='org.freedesktop.portal.FileChooser'>"
            "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
            "<property name='version' type='u' access='read'/>"
            "</interface></node>";
        connection_ = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!connection_) return false;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable table = {
            [](GDBusConnection* connection, const char* sender, const char*, const char*,
               const char*, GVariant* parameters, GDBusMethodInvocation* invocation,
               gpointer self) {
                static_cast<chooser_portal*>(self)->open_file(connection, sender, parameters,
                                                              invocation);
            },
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
               gpointer) -> GVariant* { return g_variant_new_uint32(3); },
            nullptr,
            {}};
        object_ =
            g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop",
                                              node->interfaces[0], &table, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply) return false;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        return object_ != 0 && result == 1;
    }

    void open_file(GDBusConnection* connection, const char* sender, GVariant* parameters,
                   GDBusMethodInvocation* invocation) {
        ++requests_;
        GVariant* options = g_variant_get_child_value(parameters, 2);
        const char* token = "t";
        g_variant_lookup(options, "handle_token", "&s", &token);
        std::string caller = sender + 1;  // ":1.7" names its requests "1_7"
        std::replace(caller.begin(), caller.end(), '.', '_');
        const std::string handle =
            "/org/freedesktop/portal/desktop/request/" + caller + "/" + token;
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        for (const auto& file : files_) {
            gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
            g_variant_builder_add(&uris, "s", uri);
            g_free(uri);
        }
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&uris));
        g_dbus_connection_emit_signal(connection, sender, handle.c_str(),
                                      "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(ua{sv})", 0u, &results), nullptr);
        g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    }

    std::vector<fs::path> files_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    guint object_ = 0;
    std::thread thread_;
    bool ok_ = false;
    std::atomic<int> requests_{0};
};

// The test's text on the X clipboard, as another program offers a copy:
// held until the end of the scope.
class clipboard_offer {
  public:
    clipboard_offer(const std::string& display_name, std::string text) : text_(std::move(text)) {
        x_ = XOpenDisplay(display_name.c_str());
        if (!x_) return;
        window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(x_, "CLIPBOARD", False);
        XSetSelectionOwner(x_, clipboard_, window_, CurrentTime);
        XSync(x_, False);
        owned_ = XGetSelectionOwner(x_, clipboard_) == window_;
        thread_ = std::thread([this] { serve(); });
    }
    ~clipboard_offer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (x_) XCloseDisplay(x_);
    }
    bool owned() const { return owned_; }

  private:
    void serve() {
        const Atom targets = XInternAtom(x_, "TARGETS", False);
        const Atom utf8 = XInternAtom(x_, "UTF8_STRING", False);
        const Atom plain = XInternAtom(x_, "text/plain;charset=utf-8", False);
        while (!stop_) {
            if (!XPending(x_)) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            XEvent event;
            XNextEvent(x_, &event);
            if (event.type != SelectionRequest) continue;
            const auto& request = event.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = request.requestor;
            reply.xselection.selection = request.selection;
            reply.xselection.target = request.target;
            reply.xselection.time = request.time;
            reply.xselection.property = request.property ? request.property : request.target;
            if (request.target == targets) {
                const Atom offered[] = {targets, utf8, plain, XA_STRING};
                XChangeProperty(x_, request.requestor, reply.xselection.property, XA_ATOM, 32,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(offered),
                                4);
            } else if (request.target == utf8 || request.target == plain ||
                       request.target == XA_STRING) {
                XChangeProperty(x_, request.requestor, reply.xselection.property, request.target, 8,
                                PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text_.data()),
                                static_cast<int>(text_.size()));
            } else {
                reply.xselection.property = 0;
            }
            XSendEvent(x_, request.requestor, False, NoEventMask, &reply);
            XFlush(x_);
        }
    }

    std::string text_;
    Display* x_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0;
    bool owned_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

namespace {

// The one text part of `type` below `part`, or the attachment: a small
// walk over a parsed message.
struct sent_parts {
    std::string html, text, attachment_name, attachment_bytes;
};

void collect_parts(GMimeObject* part, sent_parts& out) {
    if (GMIME_IS_MULTIPART(part)) {
        auto* multipart = GMIME_MULTIPART(part);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            collect_parts(g_mime_multipart_get_part(multipart, i), out);
        return;
    }
    if (!GMIME_IS_PART(part)) return;
    auto* leaf = GMIME_PART(part);
    GMimeDataWrapper* content = g_mime_part_get_content(leaf);
    if (!content) return;
    GMimeStream* stream = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(content, stream);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    std::string data(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(stream);
    if (const char* name = g_mime_part_get_filename(leaf)) {
        out.attachment_name = name;
        out.attachment_bytes = data;
    } else if (g_mime_content_type_is_type(g_mime_object_get_content_type(part), "text", "html")) {
        out.html = data;
    } else if (g_mime_content_type_is_type(g_mime_object_get_content_type(part), "text", "plain")) {
        out.text = data;
    }
}

std::string header_of(GMimeMessage* message, const char* name) {
    const char* value = g_mime_object_get_header(GMIME_OBJECT(message), name);
    return value ? value : "";
}

// A message as GMime reads it, with its parts.
struct parsed_mime {
    GMimeMessage* message = nullptr;
    sent_parts parts;
    explicit parsed_mime(const std::string& raw) {
        g_mime_init();
        GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        message = g_mime_parser_construct_message(parser, nullptr);
        g_object_unref(parser);
        g_object_unref(stream);
        if (message) collect_parts(g_mime_message_get_mime_part(message), parts);
    }
    ~parsed_mime() {
        if (message) g_object_unref(message);
    }
    parsed_mime(const parsed_mime&) = delete;
    parsed_mime& operator=(const parsed_mime&) = delete;
};

// What an editor made of typed text: the spaces it keeps as no-break ones
// read as plain spaces.
std::string plain_spaces(std::string text) {
    for (const std::string nbsp : {"&nbsp;", "\u00a0"}) {
        for (auto at = text.find(nbsp); at != std::string::npos; at = text.find(nbsp, at))
            text.replace(at, nbsp.size(), " ");
    }
    return text;
}

// The date of the newest message in the mailbox's inbox, in milliseconds:
// messages made later than it come first in the thread list.
std::int64_t newest_in_inbox(const fake_google::mailbox& box) {
    fake_google::list_request inbox;
    inbox.label_ids = {"INBOX"};
    std::int64_t newest = 0;
    for (const auto* thread : box.list_threads(inbox).items)
        for (const auto& id : thread->message_ids)
            newest = std::max(newest, box.message(id).internal_date);
    return newest;
}

// The drafts Gmail holds for the account, by raw text.
std::vector<std::string> gmail_draft_raws(fake_google::fake_server& fake, const std::string& mail) {
    std::vector<std::string> raws;
    fake.with_state([&](fake_google::fake_state& state) {
        fake_google::list_request all;
        for (const auto& [id, message] : state.account(mail).list_drafts(all).items)
            raws.push_back(message->raw);
    });
    return raws;
}

// The names of the files of the drafts stored here.
std::set<std::string> local_draft_files(const fs::path& home) {
    return store_column(home,
                        "SELECT a.name FROM VKOAttachment a JOIN VKOMessage m "
                        "ON a.message = m.Z_PK WHERE m.local_draft = 1");
}

bool has_header(GMimeMessage* message, const char* name) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    return g_mime_header_list_contains(headers, name);
}

// The raw messages of one thread of the account at the fake that carry SENT.
std::vector<std::string> sent_in_thread(fake_google::fake_server& fake, const std::string& mail,
                                        const std::string& thread_id) {
    std::vector<std::string> sent;
    fake.with_state([&](fake_google::fake_state& state) {
        auto& box = state.account(mail);
        for (const auto& id : box.thread(thread_id).message_ids)
            if (box.message(id).has_label("SENT")) sent.push_back(box.message(id).raw);
    });
    return sent;
}

}  // namespace

// A reply to a hostile message, from the first key to the send: typed
// through the keys, a file attached through the desktop's chooser, saved
// every few seconds, kept through a crash, uploaded again by the next start,
// reopened from the Drafts folder and sent with Ctrl+Return. Nothing in the
// quoted message runs, reaches the editor's bridge or fetches anything.
TEST(KovaProgram, AReplyWithAnAttachmentSurvivesACrashAndIsSentOnce) {
    kova_test::keyring_session bus;
    const fs::path home = kova_test::fresh_folder("program/reply");
    kova_test::loopback_listener remote;
    ASSERT_FALSE(remote.address().ends_with(":0"));
    const std::string mail = "ann@example.com";
    const std::string hostile_id = "figures-1@example.org";
    // A script, handlers and a remote image, each of which would call the
    // listener, directly or through the editor's bridge and the browser.
    const std::string hostile_html =
        "<p>See the figures.</p>"
        "<script>fetch('" +
        remote.address() +
        "/script');"
        "window.webkit.messageHandlers.cmsg.postMessage({composer_link_clicked:'" +
        remote.address() +
        "/bridge'});</script>"
        "<img src=\"" +
        remote.address() + "/pixel.png\" onerror=\"fetch('" + remote.address() +
        "/onerror')\">"
        "<body onload=\"fetch('" +
        remote.address() +
        "/onload')\">"
        "<svg onload=\"fetch('" +
        remote.address() + "/svg')\"></svg>";
    fake_google::fake_server fake;
    fake.seed(fake_google::default_fixtures());
    fake.start();
    std::string thread_id;
    fake.with_state([&](fake_google::fake_state& state) {
        auto& box = state.account(mail);
        const auto newest = newest_in_inbox(box);
        thread_id = box.insert_message(
                           "From: Mallory Stone <mallory@example.org>\r\n"
                           "To: Ann <ann@example.com>\r\n"
                           "Subject: Quarterly figures\r\n"
                           "Message-ID: <" +
                               hostile_id +
                               ">\r\n"
                               "MIME-Version: 1.0\r\n"
                               "Content-Type: text/html; charset=utf-8\r\n\r\n" +
                               hostile_html + "\r\n",
                           {"INBOX"}, newest + 3600 * 1000)
                        .thread_id;
    });
    // The user has not allowed remote images: neither the reader nor the
    // composer may fetch one.
    fs::create_directories(home / ".local/share/KovaOSX7/Preferences");
    std::ofstream(home / ".local/share/KovaOSX7/Preferences/preference.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>pref_auto_load_remote_images</key><integer>0</integer></dict></plist>\n";
    const fs::path figures = home.parent_path() / "reply-figures.csv";
    const std::string figures_bytes = "quarter,total\nQ1,1200\nQ2,1350\n";
    platform::write_file_atomically(figures, figures_bytes);
    chooser_portal portal(bus.address(), {figures});
    ASSERT_TRUE(portal.ok()) << "the chooser stand-in did not take its bus name";

    private_display own;
    ASSERT_FALSE(own.name.empty()) << "Xvfb did not start";
    auto env = demo_sign_in(fake, own);
    env.emplace_back("GDK_DEBUG", "portals");
    display screen(own.name.c_str());
    ASSERT_TRUE(screen.x);
    const std::string typed = "the totals look right";
    const std::string reply_title = "Re: Quarterly figures";

    // The drafts Gmail holds, by raw text.
    auto gmail_drafts = [&] { return gmail_draft_raws(fake, mail); };
    auto local_drafts = [&] {
        return store_column(home, "SELECT html FROM VKOMessage WHERE local_draft = 1");
    };
    auto local_attachments = [&] { return local_draft_files(home); };
    // Whether one of the messages (raw forms) carries the typed text in its
    // HTML part and, when asked, the attachment.
    auto holds = [&](const std::vector<std::string>& raws, bool with_attachment) {
        return std::any_of(raws.begin(), raws.end(), [&](const std::string& raw) {
            parsed_mime mime(raw);
            return plain_spaces(mime.parts.html).find(typed) != std::string::npos &&
                   (!with_attachment || (mime.parts.attachment_name == "reply-figures.csv" &&
                                         mime.parts.attachment_bytes == figures_bytes));
        });
    };
    auto local_holds = [&] {
        const auto html = local_drafts();
        return std::any_of(html.begin(), html.end(), [&](const std::string& h) {
            return plain_spaces(h).find(typed) != std::string::npos;
        });
    };

    {
        kova app(home, bus.address(), {}, env);
        ASSERT_TRUE(answer_welcome(screen, app));
        ASSERT_TRUE(eventually(
            [&] {
                return store_column(home, "SELECT gmailThreadId FROM VKOThread").count(thread_id);
            },
            60s))
            << app.error_text() << "\n"
            << log_tail(home, 400);
        auto main = signed_in_window(screen, app);
        ASSERT_TRUE(main);
        hands user{screen.x, *main};
        user.focus();
        user.click(kListX, kFirstRowY);
        user.key(XK_r);
        auto composer = screen.wait_for_title(app.pid, reply_title);
        ASSERT_TRUE(composer) << "\"r\" opened no reply";
        hands writer{screen.x, *composer};
        writer.focus();
        ASSERT_TRUE(wait_for_line(home, "WK composer_ready")) << "the editor never got ready";
        writer.type(typed);
        writer.key(XK_a, {XK_Control_L, XK_Shift_L});
        ASSERT_TRUE(eventually([&] { return portal.requests() == 1; }))
            << "Ctrl+Shift+A asked no chooser";
        // An auto-save tick stores both and uploads the text.
        ASSERT_TRUE(eventually([&] {
            return local_holds() && local_attachments().count("reply-figures.csv");
        })) << "no local save with the text and the attachment\n"
            << log_tail(home);
        ASSERT_TRUE(eventually([&] { return holds(gmail_drafts(), false); }))
            << "no upload of the typed text\n"
            << log_tail(home);

        kill(app.pid, SIGKILL);
        ASSERT_TRUE(app.exit_status());
    }
    ASSERT_TRUE(local_holds());
    ASSERT_EQ(local_attachments(), std::set<std::string>{"reply-figures.csv"});

    kova again(home, bus.address(), {}, env);
    // The start queues the upload of the draft it finds, attachment and all.
    ASSERT_TRUE(eventually(
        [&] {
            const auto raws = gmail_drafts();
            return raws.size() == 1 && holds(raws, true);
        },
        60s))
        << gmail_drafts().size() << " Gmail drafts\n"
        << log_tail(home, 400);
    // Reopened from the Drafts folder, a CR/LF pasted into its subject, and
    // sent with the Messages menu's key.
    auto main = signed_in_window(screen, again);
    ASSERT_TRUE(main);
    hands user{screen.x, *main};
    user.focus();
    user.click(kDraftsX, kDraftsY);
    // The row may come only with the folder's next refresh: a double click
    // is tried again when no editor was opened by the last one.
    auto reply_window = [&] {
        return screen.find_titled(DefaultRootWindow(screen.x), again.pid, reply_title);
    };
    std::optional<Window> reopened;
    for (int attempt = 0; attempt < 4 && !reopened; ++attempt) {
        user.double_click(kListX, kFirstRowY);
        if (eventually([&] { return reply_window().has_value(); }, 30s)) reopened = reply_window();
    }
    ASSERT_TRUE(reopened) << "the draft did not reopen\n" << log_tail(home);
    hands writer{screen.x, *reopened};
    writer.focus();
    ASSERT_TRUE(wait_for_line(home, "[2] WK composer_ready"));
    clipboard_offer pasted(own.name, " \r\nBcc: eve@example.net");
    ASSERT_TRUE(pasted.owned());
    writer.click(kSubjectX, kSubjectY);
    writer.key(XK_End);
    writer.key(XK_v, {XK_Control_L});
    writer.key(XK_Return, {XK_Control_L});

    std::vector<std::string> sent;
    auto sent_replies = [&] {
        sent = sent_in_thread(fake, mail, thread_id);
        return sent.size();
    };
    ASSERT_TRUE(eventually([&] { return sent_replies() >= 1; }, 60s)) << "nothing was sent\n"
                                                                      << log_tail(home);
    parsed_mime reply(sent.front());
    ASSERT_TRUE(reply.message);
    EXPECT_NE(header_of(reply.message, "From").find(mail), std::string::npos);
    EXPECT_NE(header_of(reply.message, "To").find("mallory@example.org"), std::string::npos);
    const char* subject = g_mime_message_get_subject(reply.message);
    ASSERT_TRUE(subject);
    EXPECT_TRUE(std::string(subject).starts_with(reply_title)) << subject;
    EXPECT_FALSE(has_header(reply.message, "Bcc")) << "the pasted line became a header";
    EXPECT_EQ(header_of(reply.message, "In-Reply-To"), "<" + hostile_id + ">");
    EXPECT_NE(header_of(reply.message, "References").find("<" + hostile_id + ">"),
              std::string::npos);
    EXPECT_NE(plain_spaces(reply.parts.html).find(typed), std::string::npos);
    EXPECT_NE(reply.parts.text.find(typed), std::string::npos);
    EXPECT_EQ(reply.parts.html.find("<script"), std::string::npos);
    EXPECT_EQ(reply.parts.attachment_name, "reply-figures.csv");
    EXPECT_EQ(reply.parts.attachment_bytes, figures_bytes);
    EXPECT_TRUE(eventually([&] { return local_drafts().empty() && gmail_drafts().empty(); }))
        << "a draft is left\n"
        << log_tail(home);
    EXPECT_EQ(sent_replies(), 1u) << "sent more than once";
    EXPECT_EQ(remote.connections(), 0);
    // The send's last steps (refreshes of the folders) may still run: a
    // terminate signal asks nothing and leaves them for the next start.
    EXPECT_EQ(again.terminate(), 0) << log_tail(home);
}

// A reply to a mail whose elements are named like members of the editor
// page's document and window, and whose boxes are moved up over what comes
// before them: the reply is typed on the display with a word made bold by
// Ctrl+B, sent with Ctrl+Return, and reaches Gmail with every typed word,
// none of the quote's names and nothing of its moves.
TEST(KovaProgram, AReplyToAMailNamingThePagesMembersKeepsEveryTypedWord) {
    signed_in_kova k("program/named");
    const fs::path& home = k.home;
    const std::string& mail = k.mail;
    auto& fake = k.fake;
    std::string hostile_html = "<p>Numbers inside.</p>";
    for (const char* name : {"body", "execCommand", "activeElement", "createRange", "getSelection",
                             "addEventListener", "querySelector"})
        hostile_html += std::string("<img name=\"") + name + "\" src=\"cid:none@x\"><form name=\"" +
                        name + "\"><p id=\"" + name + "\">" + name + "</p></form>";
    hostile_html +=
        "<div style=\"position: relative; top: -400px; z-index: 9\">up</div>"
        "<div style=\"translate: 0 -900px\">translated</div>"
        "<div style=\"margin-top: -2000px\">pulled</div>";
    std::string thread_id;
    fake.with_state([&](fake_google::fake_state& state) {
        auto& box = state.account(mail);
        thread_id = box.insert_message(
                           "From: Mallory Stone <mallory@example.org>\r\n"
                           "To: Ann <ann@example.com>\r\n"
                           "Subject: Named figures\r\n"
                           "Message-ID: <named-1@example.org>\r\n"
                           "MIME-Version: 1.0\r\n"
                           "Content-Type: text/html; charset=utf-8\r\n\r\n" +
                               hostile_html + "\r\n",
                           {"INBOX"}, newest_in_inbox(box) + 3600 * 1000)
                        .thread_id;
    });

    ASSERT_TRUE(k.start([&] {
        return store_column(home, "SELECT gmailThreadId FROM VKOThread").count(thread_id);
    }));
    auto& screen = k.screen;
    auto& app = *k.app;
    auto main = k.main;
    hands user{screen.x, *main};
    user.focus();
    user.click(kListX, kFirstRowY);
    user.key(XK_r);
    auto composer = screen.wait_for_title(app.pid, "Re: Named figures");
    ASSERT_TRUE(composer) << "\"r\" opened no reply";
    hands writer{screen.x, *composer};
    writer.focus();
    ASSERT_TRUE(wait_for_line(home, "WK composer_ready")) << "the editor never got ready\n"
                                                          << log_tail(home);
    // Each Ctrl+B once the words before it are in the saved draft, as they
    // are on the screen before a user reaches for the key.
    auto saved = [&](const std::string& words) {
        return eventually([&] {
            const auto drafts =
                store_column(home, "SELECT html FROM VKOMessage WHERE local_draft = 1");
            return std::any_of(drafts.begin(), drafts.end(), [&](const std::string& h) {
                return plain_spaces(h).find(words) != std::string::npos;
            });
        });
    };
    writer.type("plain words ");
    ASSERT_TRUE(saved("plain words")) << log_tail(home);
    writer.key(XK_b, {XK_Control_L});
    writer.type("strong words");
    ASSERT_TRUE(saved("<b>strong words</b>")) << log_tail(home);
    writer.key(XK_b, {XK_Control_L});
    writer.type(" and the end");
    writer.key(XK_Return, {XK_Control_L});

    std::vector<std::string> sent;
    auto sent_replies = [&] {
        sent = sent_in_thread(fake, mail, thread_id);
        return sent.size();
    };
    ASSERT_TRUE(eventually([&] { return sent_replies() >= 1; }, 60s)) << "nothing was sent\n"
                                                                      << log_tail(home);
    parsed_mime reply(sent.front());
    ASSERT_TRUE(reply.message);
    const auto html = plain_spaces(reply.parts.html);
    EXPECT_NE(html.find("plain words <b>strong words</b> and the end"), std::string::npos)
        << html.substr(0, 400);
    EXPECT_NE(html.find("Numbers inside."), std::string::npos) << "the quote is missing";
    for (const char* name : {"body", "execCommand", "activeElement", "createRange"}) {
        EXPECT_EQ(html.find(std::string("name=\"") + name + "\""), std::string::npos) << name;
        EXPECT_EQ(html.find(std::string("id=\"") + name + "\""), std::string::npos) << name;
    }
    for (const char* move : {"-400px", "translate:", "-900px", "-2000px", "z-index"})
        EXPECT_EQ(html.find(move), std::string::npos) << move;
    EXPECT_FALSE(find_line(log_lines(home), "composer editor page did not start"));
    EXPECT_EQ(sent_replies(), 1u) << "sent more than once";
    EXPECT_EQ(app.terminate(), 0) << log_tail(home);
}

// A draft written in another client, its markup not balanced, reopened from
// the Drafts folder: the keys typed before any click reach its body, Save
// Draft (Ctrl+S) puts it at Gmail with all its text and a file attached
// through the chooser, and the auto-save ticks while it lies idle do not
// take the file away again.
TEST(KovaProgram, AReopenedDraftTakesKeysAtOnceAndSaveDraftKeepsItsFileAtGmail) {
    signed_in_kova k("program/reopened");
    const fs::path& home = k.home;
    const std::string& mail = k.mail;
    auto& fake = k.fake;
    auto& bus = k.bus;
    const std::string title = "Notes from elsewhere";
    fake.with_state([&](fake_google::fake_state& state) {
        state.account(mail).create_draft(
            "From: Ann <ann@example.com>\r\n"
            "To: Bob <bob@example.org>\r\n"
            "Subject: " +
                title +
                "\r\n"
                "Message-ID: <elsewhere-1@example.com>\r\n"
                "MIME-Version: 1.0\r\n"
                "Content-Type: text/html; charset=utf-8\r\n\r\n"
                "<div>First.</div></div></div><p>SECOND</p>\r\n",
            "");
    });
    const fs::path notes = home.parent_path() / "reopened-notes.txt";
    const std::string notes_bytes = "agenda\n1. figures\n";
    platform::write_file_atomically(notes, notes_bytes);
    chooser_portal portal(bus.address(), {notes});
    ASSERT_TRUE(portal.ok()) << "the chooser stand-in did not take its bus name";

    const std::string typed = "typed before any click";

    auto gmail_drafts = [&] { return gmail_draft_raws(fake, mail); };
    // The one Gmail draft, with the typed text above all the text it came
    // with, and the file.
    auto whole_at_gmail = [&] {
        const auto raws = gmail_drafts();
        if (raws.size() != 1) return false;
        parsed_mime mime(raws.front());
        const auto html = plain_spaces(mime.parts.html);
        const auto at_typed = html.find(typed);
        return at_typed != std::string::npos && at_typed < html.find("First.") &&
               html.find("SECOND") != std::string::npos &&
               mime.parts.attachment_name == "reopened-notes.txt" &&
               mime.parts.attachment_bytes == notes_bytes;
    };

    ASSERT_TRUE(k.start({}, {{"GDK_DEBUG", "portals"}}));
    auto& screen = k.screen;
    auto& app = *k.app;
    auto main = k.main;
    hands user{screen.x, *main};
    user.focus();
    // Choosing the folder syncs it; the sidebar shows it once the first
    // sync has stored the inbox, and a click that came too early is made
    // again.
    ASSERT_TRUE(eventually(
        [&] { return !store_column(home, "SELECT gmailThreadId FROM VKOThread").empty(); }, 60s))
        << log_tail(home, 400);
    auto draft_stored = [&] {
        return store_column(home, "SELECT subject FROM VKOMessage").count(title) > 0;
    };
    for (int attempt = 0; attempt < 3 && !draft_stored(); ++attempt) {
        user.click(kDraftsX, kDraftsY);
        eventually(draft_stored, 20s);
    }
    ASSERT_TRUE(draft_stored()) << app.error_text() << "\n" << log_tail(home, 400);
    auto composer_window = [&] {
        return screen.find_titled(DefaultRootWindow(screen.x), app.pid, title);
    };
    std::optional<Window> reopened;
    for (int attempt = 0; attempt < 4 && !reopened; ++attempt) {
        user.double_click(kListX, kFirstRowY);
        if (eventually([&] { return composer_window().has_value(); }, 30s))
            reopened = composer_window();
    }
    ASSERT_TRUE(reopened) << "the draft did not reopen\n" << log_tail(home);
    hands writer{screen.x, *reopened};
    writer.focus();
    ASSERT_TRUE(wait_for_line(home, "WK composer_ready")) << "the editor never got ready";
    writer.type(typed);
    writer.key(XK_a, {XK_Control_L, XK_Shift_L});
    ASSERT_TRUE(eventually([&] { return portal.requests() == 1; }))
        << "Ctrl+Shift+A asked no chooser";
    // The copy has joined the message once an auto-save stores it.
    ASSERT_TRUE(eventually([&] { return local_draft_files(home).count("reopened-notes.txt"); }))
        << log_tail(home);
    writer.key(XK_s, {XK_Control_L});
    ASSERT_TRUE(eventually(whole_at_gmail, 30s)) << gmail_drafts().size() << " Gmail drafts\n"
                                                 << log_tail(home);
    // Left alone for two ticks of the auto-save: Gmail keeps the whole draft.
    EXPECT_FALSE(eventually([&] { return !whole_at_gmail(); }, 12s))
        << "a later upload dropped the file\n"
        << log_tail(home);
    EXPECT_EQ(app.terminate(), 0) << log_tail(home);
}

// Replies written as people work: two composers open at once, typed in turn
// and both closed with Save; a reply sent and the next one started at once;
// a large folder added and sent while it is still being zipped; Send and the
// quit right after it. Gmail ends with every draft and every message, the
// sends' action rows end done, and no draft the user kept is lost.
TEST(KovaProgram, RepliesWrittenSideBySideAndSentInAHurryAreAllKept) {
    signed_in_kova k("program/hurry", true);
    const fs::path& home = k.home;
    const std::string& mail = k.mail;
    auto& fake = k.fake;
    auto& bus = k.bus;
    // Five threads on top of the inbox: "Plan E" in the first row, then D to A.
    fake.with_state([&](fake_google::fake_state& state) {
        auto& box = state.account(mail);
        const auto newest = newest_in_inbox(box);
        int hour = 1;
        for (const char* plan : {"A", "B", "C", "D", "E"})
            box.insert_message(
                "From: Bob <bob@example.org>\r\nTo: Ann <ann@example.com>\r\n"
                "Subject: Plan " +
                    std::string(plan) + "\r\nMessage-ID: <plan-" + plan +
                    "@example.org>\r\n\r\nWhat do you think?\r\n",
                {"INBOX"}, newest + 3600 * 1000 * hour++);
    });
    // A folder of 200 MB: zipping it takes a moment, which the send must wait.
    const fs::path folder = home.parent_path() / "hurry-folder" / "Big folder";
    fs::create_directories(folder);
    for (int i = 0; i < 4; ++i) {
        const auto part = folder / ("part-" + std::to_string(i) + ".bin");
        std::ofstream(part).close();
        fs::resize_file(part, 50u << 20);
    }
    chooser_portal portal(bus.address(), {folder});
    ASSERT_TRUE(portal.ok()) << "the chooser stand-in did not take its bus name";

    // Gmail's drafts or sent messages, raw.
    auto gmail = [&](const char* label) {
        std::vector<std::string> out;
        fake.with_state([&](fake_google::fake_state& state) {
            fake_google::list_request request;
            request.label_ids = {label};
            for (const auto* m : state.account(mail).list_messages(request).items)
                out.push_back(m->raw);
        });
        return out;
    };
    // How many of them hold the text in their HTML.
    auto holding = [&](const char* label, const std::string& text) {
        auto all = gmail(label);
        return std::count_if(all.begin(), all.end(), [&](const std::string& raw) {
            return plain_spaces(parsed_mime(raw).parts.html).find(text) != std::string::npos;
        });
    };
    auto ready_composers = [&] {
        const auto lines = log_lines(home);
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.ends_with("WK composer_ready");
        });
    };
    auto sends_not_done = [&] {
        return store_column(home,
                            "SELECT Z_PK FROM VKOAction WHERE action_type = 'action_send_draft' "
                            "AND action_run_state != 3");
    };
    // Local drafts marked deleted that never reached Gmail and that nobody
    // discarded.
    auto lost_drafts = [&] {
        return store_column(home,
                            "SELECT Z_PK FROM VKOMessage WHERE local_draft = 1 AND "
                            "local_deleted_draft = 1 AND IFNULL(composerStatus, 0) != 3 AND "
                            "IFNULL(draft_gmailMessageId, '') = ''");
    };

    ASSERT_TRUE(k.start(
        [&] {
            return store_column(home, "SELECT subject FROM VKOMessage WHERE subject = 'Plan A'")
                       .size() == 1;
        },
        {{"GDK_DEBUG", "portals"}}));
    auto& screen = k.screen;
    auto& app = *k.app;
    auto main = k.main;
    hands user{screen.x, *main};
    // "r" on a row of the list and `text` typed once the reply's editor is
    // ready: the reply's window.
    auto reply_to_row = [&](int row, const std::string& subject,
                            const std::string& text) -> std::optional<Window> {
        const auto ready = ready_composers();
        user.focus();
        user.click(kListX, kFirstRowY + 100 * row);
        user.key(XK_r);
        auto composer = screen.wait_for_title(app.pid, "Re: " + subject);
        if (!composer || !eventually([&] { return ready_composers() > ready; })) return {};
        hands writer{screen.x, *composer};
        writer.focus();
        writer.type(text);
        return composer;
    };
    auto at_gmail = [&](const char* label, const std::string& text, const char* label2,
                        const std::string& text2) {
        return eventually([&] { return holding(label, text) == 1 && holding(label2, text2) == 1; },
                          60s);
    };
    // Ctrl+W, and Return for the question's first answer, "Save", which
    // holds the keyboard once the question shows in the composer's window.
    auto close_with_save = [&](Window composer) {
        hands writer{screen.x, composer};
        writer.focus();
        writer.key(XK_w, {XK_Control_L});
        const bool asked = eventually([&] {
            auto tree = kova_test::read_accessibility_tree(app.pid, 10s, bus.address());
            if (!tree) return false;
            for (const auto& window : tree->children)
                for (const auto* question : window.find_all("alert dialog"))
                    if (question->name == "Do you want to save your draft?" &&
                        question->has("visible"))
                        return true;
            return false;
        });
        if (!asked) return false;
        writer.key(XK_Return);
        return true;
    };

    // Two replies open together, typed in turn, both saved.
    auto first = reply_to_row(0, "Plan E", "first of two");
    ASSERT_TRUE(first) << log_tail(home);
    auto second = reply_to_row(1, "Plan D", "second of two");
    ASSERT_TRUE(second) << log_tail(home);
    ASSERT_TRUE(close_with_save(*first));
    ASSERT_TRUE(close_with_save(*second));
    EXPECT_TRUE(at_gmail("DRAFT", "first of two", "DRAFT", "second of two")) << log_tail(home, 200);

    // A reply sent, and the next one started, typed and saved at once.
    auto sent = reply_to_row(2, "Plan C", "sent at once");
    ASSERT_TRUE(sent) << log_tail(home);
    hands{screen.x, *sent}.key(XK_Return, {XK_Control_L});
    auto next = reply_to_row(3, "Plan B", "right after");
    ASSERT_TRUE(next) << log_tail(home);
    ASSERT_TRUE(close_with_save(*next));
    EXPECT_TRUE(at_gmail("SENT", "sent at once", "DRAFT", "right after")) << log_tail(home, 200);

    // A folder added and sent while it is still being zipped.
    auto with_folder = reply_to_row(4, "Plan A", "the folder");
    ASSERT_TRUE(with_folder) << log_tail(home);
    hands writer{screen.x, *with_folder};
    writer.key(XK_a, {XK_Control_L, XK_Shift_L});
    ASSERT_TRUE(eventually([&] { return portal.requests() == 1; })) << "no chooser";
    // Send as soon as the zip is being written.
    auto zipping = [&] {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(home, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename().string().starts_with("Big folder.zip")) return true;
        return false;
    };
    ASSERT_TRUE(eventually(zipping)) << "the folder was not added\n" << log_tail(home);
    writer.key(XK_Return, {XK_Control_L});
    EXPECT_TRUE(eventually(
        [&] {
            auto all = gmail("SENT");
            return std::any_of(all.begin(), all.end(), [](const std::string& raw) {
                return parsed_mime(raw).parts.attachment_name == "Big folder.zip";
            });
        },
        90s))
        << "the zip was not sent\n"
        << log_tail(home, 200);

    // Send, and the quit at once: the quit asks, and "Complete and Quit"
    // ends once the message is at Gmail.
    auto last = reply_to_row(2, "Plan C", "before the quit");
    ASSERT_TRUE(last) << log_tail(home);
    hands{screen.x, *last}.key(XK_Return, {XK_Control_L});
    // The composer has gone: Ctrl+Q reaches the main window at once.
    XSetInputFocus(screen.x, *main, RevertToParent, CurrentTime);
    user.key(XK_q, {XK_Control_L});
    auto asked = screen.wait_for_window_over(app.pid, *main);
    ASSERT_TRUE(asked) << "the quit did not ask\n" << log_tail(home);
    // The answers are "Wait" (the default), "Complete and Quit" and "Quit":
    // Tab moves on to the second, and Space chooses it.
    hands answer{screen.x, *asked};
    answer.focus();
    answer.key(XK_Tab);
    answer.key(XK_space);
    EXPECT_EQ(app.exit_status(90s), 0) << app.error_text() << log_tail(home);
    EXPECT_EQ(holding("SENT", "before the quit"), 1) << log_tail(home, 200);

    EXPECT_EQ(holding("SENT", "sent at once"), 1);
    EXPECT_TRUE(sends_not_done().empty()) << log_tail(home, 200);
    EXPECT_TRUE(lost_drafts().empty()) << log_tail(home, 200);
}

// Puts a mail to Ann from `from` titled `subject` on top of the inbox at
// Gmail; `headers` (each ending in CRLF) close its header block.
void put_on_top(signed_in_kova& k, const std::string& from, const std::string& subject,
                const std::string& headers, const std::string& text) {
    k.fake.with_state([&](fake_google::fake_state& state) {
        auto& box = state.account(k.mail);
        box.insert_message("From: " + from + "\r\nTo: Ann <ann@example.com>\r\nSubject: " +
                               subject + "\r\nMessage-ID: <" + std::to_string(text.size()) +
                               "@example.org>\r\n" + headers + "\r\n" + text,
                           {"INBOX"}, newest_in_inbox(box) + 3600 * 1000);
    });
}

// Kova signed in with a mail from Bob titled `subject` on top of the inbox,
// and "r" pressed on it: the reply's window, focused.
testing::AssertionResult open_reply(signed_in_kova& k, const std::string& subject,
                                    const std::string& text, std::optional<Window>& composer) {
    const fs::path& home = k.home;
    put_on_top(k, "Bob <bob@example.org>", subject, "", text);
    if (auto started = k.start([&] {
            const auto query = "SELECT subject FROM VKOMessage WHERE subject = '" + subject + "'";
            return store_column(home, query.c_str()).size() == 1;
        });
        !started)
        return started;
    hands user{k.screen.x, *k.main};
    user.focus();
    user.click(kListX, kFirstRowY);
    user.key(XK_r);
    composer = k.screen.wait_for_title(k.app->pid, "Re: " + subject);
    if (!composer)
        return testing::AssertionFailure() << "\"r\" opened no reply\n" << log_tail(home);
    hands{k.screen.x, *composer}.focus();
    return testing::AssertionSuccess();
}

// The quit, from the main window's close or Control+Q in `writer`'s window,
// asks and waits; answered Quit, Kova ends and Gmail holds one draft with
// `typed`.
testing::AssertionResult quit_keeps_a_draft_with(signed_in_kova& k, hands& writer,
                                                 bool main_window_closed,
                                                 const std::string& typed) {
    auto& app = *k.app;
    if (main_window_closed)
        k.screen.close(*k.main);
    else
        writer.key(XK_q, {XK_Control_L});
    auto asked = k.screen.wait_for_window_over(app.pid, *k.main);
    if (!asked) return testing::AssertionFailure() << "the quit did not ask\n" << log_tail(k.home);
    if (app.exit_status(0ms))
        return testing::AssertionFailure() << "the quit did not wait for the answer";
    // "Cancel" (the default), then "Quit": Tab, and Space chooses it.
    hands answer{k.screen.x, *asked};
    answer.focus();
    answer.key(XK_Tab);
    answer.key(XK_space);
    if (const auto status = app.exit_status(90s); status != 0)
        return testing::AssertionFailure() << "ended with " << status.value_or(-1) << " "
                                           << app.error_text() << log_tail(k.home, 200);
    const auto drafts = gmail_draft_raws(k.fake, k.mail);
    const auto holding = std::count_if(drafts.begin(), drafts.end(), [&](const std::string& raw) {
        return plain_spaces(parsed_mime(raw).parts.html).find(typed) != std::string::npos;
    });
    if (holding == 1) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << holding << " of " << drafts.size() << " Gmail drafts hold the words, the first starting "
           << (drafts.empty() ? "" : parsed_mime(drafts[0]).parts.html.substr(0, 120)) << "\n"
           << log_tail(k.home, 200);
}

// A reply to "Long log", a text mail of `lines` lines, opened and `typed`
// into at once, while its page loads.
testing::AssertionResult typed_into_a_long_reply(signed_in_kova& k, int lines,
                                                 const std::string& typed,
                                                 std::optional<Window>& composer) {
    std::string body;
    for (int i = 0; i < lines; ++i)
        body += "Line " + std::to_string(i) + " of the long log, quoted in the reply.\r\n";
    if (auto opened = open_reply(k, "Long log", body, composer); !opened) return opened;
    hands{k.screen.x, *composer}.type(typed);
    return testing::AssertionSuccess();
}

// Kova signed in with "Plan Q" on top of the inbox, a reply to it written
// with `typed` as its last words just before Ctrl+Q, and the "Editing Draft"
// question answered with Quit.
testing::AssertionResult quit_over_a_reply(signed_in_kova& k, const std::string& typed) {
    std::optional<Window> composer;
    if (auto opened = open_reply(k, "Plan Q", "Thoughts?\r\n", composer); !opened) return opened;
    auto& screen = k.screen;
    auto& app = *k.app;
    hands writer{screen.x, *composer};
    if (!wait_for_line(k.home, "WK composer_ready"))
        return testing::AssertionFailure() << "the editor never got ready";
    writer.type(typed);
    writer.key(XK_q, {XK_Control_L});
    auto asked = screen.wait_for_window_over(app.pid, *k.main);
    if (!asked) return testing::AssertionFailure() << "the quit did not ask\n" << log_tail(k.home);
    // The answers are "Cancel" (the default) and "Quit": Tab moves on to
    // the second, and Space chooses it.
    hands answer{screen.x, *asked};
    answer.focus();
    answer.key(XK_Tab);
    answer.key(XK_space);
    return testing::AssertionSuccess();
}

// A reply being written when the user quits: the "Editing Draft" question's
// Quit saves the draft, and the process ends only once Gmail holds it with
// the last words typed.
TEST(KovaProgram, QuitOverAnOpenReplyEndsOnceItsDraftIsAtGmail) {
    signed_in_kova k("program/quit-draft");
    // The last word goes in just before the quit: no auto-save has had it.
    const std::string typed = "agreed on every point";
    ASSERT_TRUE(quit_over_a_reply(k, typed));
    ASSERT_EQ(k.app->exit_status(60s), 0) << k.app->error_text() << log_tail(k.home);
    // Whatever the process left undone stays undone: Gmail is read once.
    const auto drafts = gmail_draft_raws(k.fake, k.mail);
    EXPECT_EQ(std::count_if(drafts.begin(), drafts.end(),
                            [&](const std::string& raw) {
                                return plain_spaces(parsed_mime(raw).parts.html).find(typed) !=
                                       std::string::npos;
                            }),
              1)
        << drafts.size() << " Gmail drafts\n"
        << log_tail(k.home, 200);
}

// Gives the keyboard to Kova's window titled `title` and waits until Kova
// itself has it there. With no window manager nothing hands the focus on when
// a window closes, and a focus set while a closing window is still going can
// be taken by the server and missed by the toolkit: the focus is moved off and
// set again until the window reads as active to a screen reader, twice half a
// second apart: the server's answer to the closed window can still take the
// focus from the toolkit just after the first read.
bool focus_until_active(signed_in_kova& k, hands& window, const std::string& title) {
    const auto active = [&] {
        auto tree = kova_test::read_accessibility_tree(k.app->pid, 10s, k.bus.address());
        return tree && std::any_of(tree->children.begin(), tree->children.end(),
                                   [&](const kova_test::atspi_node& node) {
                                       return node.name == title && node.has("active");
                                   });
    };
    return eventually(
        [&] {
            XSetInputFocus(window.x, PointerRoot, RevertToPointerRoot, CurrentTime);
            window.focus();
            if (!active()) return false;
            std::this_thread::sleep_for(500ms);
            return active();
        },
        30s);
}

// A reply to a 1 MB mail closed with Control+W and one click on the
// question's Discard, then Kova quit at once: the click closes the reply,
// and after the quit Gmail holds no draft of it, whether the reply was
// closed while its quote went in or once its draft had reached Gmail.
TEST(KovaProgram, AReplyToALongMailClosedWithOneClickOnDiscardLeavesNoDraftAtGmail) {
    std::string body;
    for (int i = 0; body.size() < 1'000'000; ++i)
        body += "Line " + std::to_string(i) + " of the long plan, quoted in the reply.\r\n";
    for (const bool at_gmail_first : {false, true}) {
        SCOPED_TRACE(at_gmail_first ? "closed once at Gmail" : "closed while the quote goes in");
        signed_in_kova k(at_gmail_first ? "program/discard-saved" : "program/discard-long", true);
        const fs::path& home = k.home;
        std::optional<Window> composer;
        ASSERT_TRUE(open_reply(k, "Long plan", body, composer));
        auto& screen = k.screen;
        auto& app = *k.app;
        hands user{screen.x, *k.main};
        hands writer{screen.x, *composer};
        writer.type("Fine");
        if (at_gmail_first)
            ASSERT_TRUE(eventually([&] { return !gmail_draft_raws(k.fake, k.mail).empty(); }, 60s))
                << "the reply was never saved at Gmail\n"
                << log_tail(home);
        writer.key(XK_w, {XK_Control_L});
        // The question's Discard, as a screen reader finds it on the screen.
        std::optional<std::pair<std::string, kova_test::atspi_node>> discard;
        ASSERT_TRUE(eventually(
            [&] {
                auto tree = kova_test::read_accessibility_tree(app.pid, 10s, k.bus.address());
                if (!tree) return false;
                for (const auto& window : tree->children)
                    for (const auto* button : window.find_all("button"))
                        if (button->name == "Discard" && button->has("visible"))
                            discard.emplace(window.name, *button);
                return discard.has_value();
            },
            30s))
            << "Control+W asked nothing\n"
            << log_tail(home);
        auto asking = screen.wait_for_title(app.pid, discard->first);
        ASSERT_TRUE(asking);
        hands answer{screen.x, *asking};
        answer.click(discard->second.x + discard->second.width / 2,
                     discard->second.y + discard->second.height / 2);
        EXPECT_TRUE(eventually(
            [&] {
                return !screen.find_titled(DefaultRootWindow(screen.x), app.pid, "Re: Long plan");
            },
            30s))
            << "the first click on Discard went unanswered";
        ASSERT_TRUE(focus_until_active(k, user, "Kova Mail")) << log_tail(home);
        user.key(XK_q, {XK_Control_L});
        ASSERT_EQ(app.exit_status(60s), 0) << app.error_text() << log_tail(home);
        const auto drafts = gmail_draft_raws(k.fake, k.mail);
        EXPECT_TRUE(drafts.empty()) << drafts.size() << " Gmail drafts, the first of "
                                    << (drafts.empty() ? 0 : drafts.front().size()) << " bytes\n"
                                    << log_tail(home, 200);
    }
}

// The windows of the process and, for each, whether it shows a label that
// reads `text`: what a screen reader finds on the screen.
std::vector<std::string> windows_showing(signed_in_kova& k, const std::string& text) {
    std::vector<std::string> windows;
    auto tree = kova_test::read_accessibility_tree(k.app->pid, 10s, k.bus.address());
    if (!tree) return windows;
    for (const auto& window : tree->children) {
        const auto labels = window.find_all("label");
        if (std::any_of(labels.begin(), labels.end(), [&](const auto* label) {
                return label->name == text && label->has("visible");
            }))
            windows.push_back(window.name);
    }
    return windows;
}

// Words typed a key every 20 ms into the focused window, each key added to
// `typed`, until `home`'s log holds `line`, and eight words more after it:
// the keys an alert coming with that line would have taken. Whether the line
// came.
bool type_until_logged(display& screen, const fs::path& home, const std::string& line,
                       std::string& typed) {
    const char* words[] = {"amber ", "birch ", "cedar ", "delta ", "ember ", "fjord "};
    std::size_t after = 0;
    for (std::size_t i = 0; i < 150 && after < 8; ++i) {
        for (char c : std::string(words[i % 6])) {
            const KeyCode code = XKeysymToKeycode(
                screen.x, c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str()));
            XTestFakeKeyEvent(screen.x, code, True, CurrentTime);
            XTestFakeKeyEvent(screen.x, code, False, CurrentTime);
            XSync(screen.x, False);
            std::this_thread::sleep_for(20ms);
            typed += c;
        }
        if (after > 0 || find_line(log_lines(home), line)) ++after;
    }
    return after > 0;
}

// Gmail refuses a save and a send while the user types in a reply: each
// refusal is told where it takes no key. Keys typed every 20 ms while it
// comes all reach the body; the refused Save Draft is told above the
// fields of the reply being typed in, the refused send of another reply,
// already closed, above the main window's panes, and both stay there to be
// read.
TEST(KovaProgram, RefusalsThatComeWhileTheUserTypesTakeNoKeyAndStayToBeRead) {
    signed_in_kova k("program/refusals", true);
    const fs::path& home = k.home;
    const std::string& mail = k.mail;
    auto& fake = k.fake;
    fake.with_state([&](fake_google::fake_state& state) {
        auto& box = state.account(mail);
        const auto newest = newest_in_inbox(box);
        int hour = 1;
        for (const char* plan : {"S", "R"})
            box.insert_message(std::string("From: Bob <bob@example.org>\r\nTo: Ann "
                                           "<ann@example.com>\r\nSubject: Plan ") +
                                   plan + "\r\nMessage-ID: <plan-" + plan +
                                   "@example.org>\r\n\r\nThoughts?\r\n",
                               {"INBOX"}, newest + 3600 * 1000 * hour++);
    });
    ASSERT_TRUE(k.start([&] {
        return store_column(home, "SELECT subject FROM VKOMessage WHERE subject LIKE 'Plan _'")
                   .size() == 2;
    }));
    auto& screen = k.screen;
    auto& app = *k.app;
    auto main = k.main;
    hands user{screen.x, *main};
    user.focus();
    auto editors_ready = [&] {
        const auto lines = log_lines(home);
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.ends_with("WK composer_ready");
        });
    };
    user.click(kListX, kFirstRowY);
    user.key(XK_r);
    auto reply = screen.wait_for_title(app.pid, "Re: Plan R");
    ASSERT_TRUE(reply) << "\"r\" opened no reply\n" << log_tail(home);
    hands writer{screen.x, *reply};
    writer.focus();
    ASSERT_TRUE(eventually([&] { return editors_ready() == 1; })) << "the editor never got ready";

    std::string typed;
    auto type_through = [&](const std::string& refusal) {
        return type_until_logged(screen, home, refusal, typed);
    };

    // Save Draft while Gmail refuses drafts.
    for (const char* method : {"POST", "PUT"})
        fake.failures().add(
            {.method = method, .path_pattern = ".*/drafts(/.*)?", .status = 400, .times = -1});
    writer.type("start ");
    typed = "start ";
    writer.key(XK_s, {XK_Control_L});
    ASSERT_TRUE(type_through("draft upload given up")) << "no refusal came\n" << log_tail(home);
    EXPECT_TRUE(eventually([&] {
        return windows_showing(k, "Draft Not Saved to Gmail") ==
               std::vector<std::string>{"Re: Plan R"};
    })) << "the refused save is not told in its composer alone: "
        << testing::PrintToString(windows_showing(k, "Draft Not Saved to Gmail"));

    // Another reply sent while Gmail refuses sends; its window closes at once.
    fake.failures().clear();
    fake.failures().add(
        {.method = "POST", .path_pattern = ".*/drafts/send", .status = 400, .times = -1});
    user.focus();
    user.click(kListX, kFirstRowY + 100);
    user.key(XK_r);
    auto other = screen.wait_for_title(app.pid, "Re: Plan S");
    ASSERT_TRUE(other) << "\"r\" opened no second reply\n" << log_tail(home);
    hands sender{screen.x, *other};
    sender.focus();
    ASSERT_TRUE(eventually([&] { return editors_ready() == 2; })) << "the editor never got ready";
    sender.type("see you");
    sender.key(XK_Return, {XK_Control_L});
    ASSERT_TRUE(eventually([&] {
        return !screen.find_titled(DefaultRootWindow(screen.x), app.pid, "Re: Plan S");
    })) << "the sent reply stayed open";
    writer.focus();
    ASSERT_TRUE(type_through("send given up")) << "no refusal came\n" << log_tail(home);
    const auto main_title = screen.title(*main);
    EXPECT_TRUE(eventually([&] {
        return windows_showing(k, "Message Not Sent") == std::vector<std::string>{main_title};
    })) << "the refused send is not told in the main window alone: "
        << testing::PrintToString(windows_showing(k, "Message Not Sent"));
    EXPECT_EQ(windows_showing(k, "Draft Not Saved to Gmail"),
              std::vector<std::string>{"Re: Plan R"})
        << "the refused save is no longer there to read";

    // Every key reached the body: Gmail takes it whole once it answers again.
    fake.failures().clear();
    writer.key(XK_s, {XK_Control_L});
    auto whole_at_gmail = [&] {
        const auto raws = gmail_draft_raws(fake, mail);
        return std::any_of(raws.begin(), raws.end(), [&](const std::string& raw) {
            return plain_spaces(parsed_mime(raw).parts.html).find(typed) != std::string::npos;
        });
    };
    EXPECT_TRUE(eventually(whole_at_gmail, 30s))
        << "typed: " << typed << "\n"
        << testing::PrintToString(gmail_draft_raws(fake, mail)) << log_tail(home);
    EXPECT_EQ(app.terminate(), 0) << log_tail(home);
}

// Gmail refuses the last save of the reply the quit closed: the quit does not
// end without a word. The refusal is told over the main window and the
// process waits for the answer; Cancel keeps Kova running with the words in
// Drafts, and a quit after that ends it.
TEST(KovaProgram, AQuitWhoseLastSaveGmailRefusesTellsItAndWaitsForTheAnswer) {
    signed_in_kova k("program/quit-refused", true);
    const fs::path& home = k.home;
    for (const char* method : {"POST", "PUT"})
        k.fake.failures().add(
            {.method = method, .path_pattern = ".*/drafts(/.*)?", .status = 400, .times = -1});
    const std::string typed = "words gmail will not take";
    ASSERT_TRUE(quit_over_a_reply(k, typed));
    auto& screen = k.screen;
    auto& app = *k.app;
    auto main = k.main;
    // Told, over the main window, before the process may end.
    std::vector<std::string> told;
    EXPECT_TRUE(eventually(
        [&] {
            told = windows_showing(k, "Draft Not Saved to Gmail");
            return told.size() == 1;
        },
        30s))
        << "the refused save was not told; exit status " << app.exit_status(0ms).value_or(-1)
        << "\n"
        << log_tail(home);
    EXPECT_FALSE(app.exit_status(3s)) << "the quit ended before the answer\n" << log_tail(home);
    auto refusal = screen.wait_for_window_over(app.pid, *main);
    ASSERT_TRUE(refusal) << "the refusal is not over the main window";
    hands reader{screen.x, *refusal};
    reader.focus();
    reader.key(XK_Return);
    // Cancel: Kova stays, its main window back, the words kept here.
    EXPECT_TRUE(eventually([&] {
        return screen
            .find_shown(DefaultRootWindow(screen.x), app.pid,
                        [&](Window w, const XWindowAttributes&) { return w == *main; })
            .has_value();
    })) << "the main window did not come back";
    EXPECT_FALSE(app.exit_status(3s))
        << "Cancel did not keep Kova running, status " << app.exit_status(0ms).value_or(-1) << "\n"
        << app.error_text() << log_tail(home, 150);
    const auto drafts = store_column(home, "SELECT html FROM VKOMessage WHERE local_draft = 1");
    EXPECT_TRUE(std::any_of(drafts.begin(), drafts.end(), [&](const std::string& html) {
        return plain_spaces(html).find(typed) != std::string::npos;
    })) << "the words are not in Drafts";
    // With nothing open any more, a quit ends at once.
    hands user{screen.x, *main};
    ASSERT_TRUE(focus_until_active(k, user, "Kova Mail")) << log_tail(home);
    user.key(XK_q, {XK_Control_L});
    EXPECT_EQ(app.exit_status(60s), 0) << app.error_text() << log_tail(home);
}

// A reply to a 20,000-line mail, words typed while its page gets ready, and
// at once the quit: Ctrl+Q in the reply, or the main window's close. The
// quit asks only once the words are in the body (asked before, its alert
// would take them, a space answering Cancel), and its Quit leaves them in
// the draft at Gmail.
TEST(KovaProgram, AQuitBeforeAReplysPageIsReadyKeepsTheWordsTypedBeforeIt) {
    const std::string typed = "thanks looks fine";
    for (const bool main_window_closed : {false, true}) {
        SCOPED_TRACE(main_window_closed ? "main window closed" : "Control+Q in the reply");
        signed_in_kova k(main_window_closed ? "program/quit-early-main" : "program/quit-early-key");
        std::optional<Window> composer;
        ASSERT_TRUE(typed_into_a_long_reply(k, 20'000, typed, composer));
        hands writer{k.screen.x, *composer};
        EXPECT_TRUE(quit_keeps_a_draft_with(k, writer, main_window_closed, typed));
    }
}

// A reply to a long mail: words typed while its page loads, the sender
// changed in the From pop-up, and the send at once. Gmail's Sent holds the
// reply from the sender chosen, with the words.
TEST(KovaProgram, ASenderChosenRightBeforeTheSendOfALongReplyIsTheOneItGoesFrom) {
    const std::string typed = "thanks looks fine";
    const std::string alias = "ann@work.example.net";
    signed_in_kova k("program/sender-early");
    std::optional<Window> composer;
    ASSERT_TRUE(typed_into_a_long_reply(k, 100'000, typed, composer));
    auto& screen = k.screen;
    auto& app = *k.app;
    hands writer{screen.x, *composer};
    EXPECT_FALSE(find_line(log_lines(k.home), "WK composer_ready"))
        << "the page was ready before the words were typed";
    // The pop-up opens from the sender's picture (once the words are in);
    // it offers the account's other address, the one line of its menu.
    writer.click(41, 36);
    // It opens in its turn, after the words, once the page has taken them.
    ASSERT_TRUE(eventually(
        [&] { return find_line(log_lines(k.home), "WK composer_ready").has_value(); }, 180s))
        << "the editor never got ready\n"
        << log_tail(k.home);
    const auto menu = screen.wait_for_window(
        app.pid, [](int width, int height) { return width > 50 && width < 400 && height < 150; });
    ASSERT_TRUE(menu) << "the From pop-up opened no menu\n" << log_tail(k.home);
    const auto [menu_width, menu_height] = screen.size(*menu);
    hands{screen.x, *menu}.click(menu_width / 2, menu_height / 2);
    writer.key(XK_Return, {XK_Control_L});
    // The reply reaches Sent once the send's delay has passed.
    std::vector<std::string> sent;
    const auto sent_replies = [&] {
        sent.clear();
        k.fake.with_state([&](fake_google::fake_state& state) {
            for (const auto* m :
                 state.account(k.mail).list_messages({.label_ids = {"SENT"}, .max_results = 1000})
                     .items)
                if (m->parsed.subject == "Re: Long log") sent.push_back(m->raw);
        });
        return !sent.empty();
    };
    ASSERT_TRUE(eventually(sent_replies, 120s)) << "nothing sent\n" << log_tail(k.home, 200);
    ASSERT_EQ(sent.size(), 1u);
    parsed_mime reply(sent[0]);
    ASSERT_TRUE(reply.message);
    EXPECT_NE(header_of(reply.message, "From").find(alias), std::string::npos)
        << header_of(reply.message, "From");
    EXPECT_NE(plain_spaces(reply.parts.html).find(typed), std::string::npos)
        << reply.parts.html.substr(0, 300);
    EXPECT_EQ(app.terminate(), 0) << log_tail(k.home);
}

// A quit while a new message's question waits for its answer (the send's
// "No recipients", or the close question): the quit asks as it would without
// the question, whether from Control+Q in the message or the main window's
// close, and its Quit keeps the words typed in a draft at Gmail; nothing is
// sent.
TEST(KovaProgram, AQuitWhileAMessagesQuestionWaitsAsksAndKeepsTheWords) {
    struct asked {
        const char* question;
        KeySym key;
        bool main_window_closed;
    };
    for (const auto& [question, key, main_window_closed] :
         {asked{"No recipients", XK_Return, false}, asked{"No recipients", XK_Return, true},
          asked{"Do you want to save your draft?", XK_w, false},
          asked{"Do you want to save your draft?", XK_w, true}}) {
        SCOPED_TRACE(std::string(question) + (main_window_closed ? ", main window closed" : ""));
        signed_in_kova k(main_window_closed ? "program/quit-asked-main" : "program/quit-asked-key",
                         true);
        ASSERT_TRUE(k.start());
        auto& screen = k.screen;
        auto& app = *k.app;
        hands user{screen.x, *k.main};
        user.focus();
        ASSERT_TRUE(wait_for_line(k.home, kReady));
        user.key(XK_n, {XK_Control_L});
        auto composer = screen.wait_for_title(app.pid, "New Message");
        ASSERT_TRUE(composer) << "Ctrl+N opened no composer";
        ASSERT_TRUE(wait_for_line(k.home, "WK composer_ready")) << "the editor never got ready";
        hands writer{screen.x, *composer};
        writer.focus();
        // From the To row to the subject, and on to the body.
        const std::string subject = "Quit asked", typed = "words kept";
        writer.key(XK_Tab);
        writer.type(subject);
        writer.key(XK_Tab);
        writer.type(typed);
        writer.key(key, {XK_Control_L});
        // The question, in the message's window, as a screen reader finds it.
        EXPECT_TRUE(eventually(
            [&] {
                auto tree = kova_test::read_accessibility_tree(app.pid, 10s, k.bus.address());
                if (!tree) return false;
                for (const auto& w : tree->children)
                    for (const auto* d : w.find_all("alert dialog"))
                        if (d->name == question) return true;
                return false;
            },
            30s))
            << "no question \"" << question << "\"";
        EXPECT_TRUE(quit_keeps_a_draft_with(k, writer, main_window_closed, typed));
        k.fake.with_state([&](fake_google::fake_state& state) {
            for (const auto* m :
                 state.account(k.mail).list_messages({.label_ids = {"SENT"}, .max_results = 1000})
                     .items)
                EXPECT_NE(m->parsed.subject, subject) << "sent";
        });
    }
}

// Gmail stops taking the account's sign-in while the user types in a reply,
// a key every 20 ms: the alert that tells it waits until the main window is
// in use again. Every key reaches the body meanwhile (none is taken by the
// alert, no space presses its "Sign In…"), and the alert is there to read
// once the user comes back to the main window.
TEST(KovaProgram, ASignInRefusedWhileTheUserTypesIsToldOnceTheMainWindowIsInUse) {
    signed_in_kova k("program/refused-typing", true);
    const fs::path& home = k.home;
    std::optional<Window> reply;
    ASSERT_TRUE(open_reply(k, "Plan G", "Thoughts?\r\n", reply));
    auto& screen = k.screen;
    auto& app = *k.app;
    ASSERT_TRUE(wait_for_line(home, "WK composer_ready")) << "the editor never got ready";
    const std::string title = "Gmail no longer accepts the sign-in of " + k.mail;
    ASSERT_GE(k.fake.forget_grants(k.mail), 1u);
    hands writer{screen.x, *reply};
    // Save Draft reaches for Gmail, which refuses the sign-in.
    writer.type("start ");
    std::string typed = "start ";
    writer.key(XK_s, {XK_Control_L});
    ASSERT_TRUE(type_until_logged(screen, home, "sign-in refused " + k.mail, typed))
        << "the sign-in was never refused\n"
        << log_tail(home);
    EXPECT_TRUE(windows_showing(k, title).empty()) << "told over the reply being typed in";
    // Every key is in the body: the draft saved on this computer holds them.
    writer.key(XK_s, {XK_Control_L});
    EXPECT_TRUE(eventually([&] {
        const auto drafts = store_column(home, "SELECT html FROM VKOMessage WHERE local_draft = 1");
        return std::any_of(drafts.begin(), drafts.end(), [&](const std::string& html) {
            return plain_spaces(html).find(typed) != std::string::npos;
        });
    })) << "typed: "
        << typed << "\n"
        << testing::PrintToString(
               store_column(home, "SELECT html FROM VKOMessage WHERE local_draft = 1"))
        << log_tail(home);
    // Back in the main window, the alert tells it.
    hands{screen.x, *k.main}.focus();
    EXPECT_TRUE(screen.wait_for_window_over(app.pid, *k.main)) << "the refusal was never told\n"
                                                               << log_tail(home);
    EXPECT_EQ(app.terminate(), 0) << log_tail(home);
}

// A signature edited in the preferences and not saved when the user quits:
// the quit asks as closing the preferences does, and Save stores the edits
// before the process ends.
TEST(KovaProgram, QuitOverUnsavedSignatureEditsAsksAndSaveKeepsThem) {
    signed_in_kova k("program/quit-signature", true);
    const fs::path& home = k.home;
    auto& bus = k.bus;
    ASSERT_TRUE(
        k.start([&] { return !store_column(home, "SELECT signHtml FROM VKOSignature").empty(); }));
    auto& screen = k.screen;
    auto& app = *k.app;
    auto main = k.main;
    hands user{screen.x, *main};
    user.focus();
    ASSERT_TRUE(wait_for_line(home, kReady));
    auto editors_ready = [&] {
        const auto lines = log_lines(home);
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.ends_with("WK composer_ready");
        });
    };
    user.key(XK_comma, {XK_Control_L});
    auto preferences = screen.wait_for_title(app.pid, "Preferences");
    ASSERT_TRUE(preferences) << "Ctrl+comma opened no preferences";
    hands chooser{screen.x, *preferences};
    chooser.focus();
    // The Signature row of the sidebar, found as a screen reader finds it.
    std::optional<std::pair<int, int>> row;
    eventually(
        [&] {
            auto tree = kova_test::read_accessibility_tree(app.pid, 10s, bus.address());
            if (!tree) return false;
            for (const auto& w : tree->children)
                if (w.name == "Preferences")
                    for (const auto* item : w.find_all("list item"))
                        if (item->name == "Signature")
                            row = {item->x + item->width / 2, item->y + item->height / 2};
            return row.has_value();
        },
        30s);
    ASSERT_TRUE(row) << "no Signature row";
    const auto ready = editors_ready();
    chooser.click(row->first, row->second);
    ASSERT_TRUE(eventually([&] { return editors_ready() > ready; }, 60s))
        << "the signature editor never got ready\n"
        << log_tail(home);
    // Into the editor, right of the sidebar and below the signature's text.
    const auto [width, height] = screen.size(*preferences);
    chooser.click(140 + (width - 140) / 2, height / 2);
    const std::string typed = "on the fourth floor";
    chooser.type(typed);
    chooser.key(XK_q, {XK_Control_L});
    auto asked = screen.wait_for_window_over(app.pid, *preferences);
    ASSERT_TRUE(asked) << "the quit did not ask about the signature\n" << log_tail(home);
    EXPECT_FALSE(app.exit_status(0ms)) << "the quit did not wait for the answer";
    // The answers are "Cancel" (the default), "Don't Save" and "Save".
    hands answer{screen.x, *asked};
    answer.focus();
    answer.key(XK_Tab);
    answer.key(XK_Tab);
    answer.key(XK_space);
    ASSERT_EQ(app.exit_status(60s), 0) << app.error_text() << log_tail(home);
    const auto stored = store_column(home, "SELECT signHtml FROM VKOSignature");
    EXPECT_TRUE(std::any_of(stored.begin(), stored.end(),
                            [&](const std::string& html) {
                                return plain_spaces(html).find(typed) != std::string::npos;
                            }))
        << testing::PrintToString(stored) << "\n"
        << log_tail(home);
}

// A user clears Kova's sign-in from the desktop keyring between two runs:
// the next start says the account is signed out, and signing in again from
// that alert keeps the account, stores a new sign-in and fetches its mail.
TEST(KovaProgram, AnAccountWhoseKeyringItemWasClearedIsSignedOutAndSigningInAgainSyncs) {
    kova_test::keyring_session bus;
    const fs::path home = kova_test::fresh_folder("program/cleared-keyring");
    fake_google::fake_server fake;
    fake.seed(fake_google::default_fixtures());
    fake.start();
    const std::string mail = "ann@example.com";
    std::set<std::string> inbox_threads;
    fake.with_state([&](fake_google::fake_state& state) {
        fake_google::list_request inbox;
        inbox.label_ids = {"INBOX"};
        for (const auto* thread : state.account(mail).list_threads(inbox).items)
            inbox_threads.insert(thread->id);
    });
    ASSERT_FALSE(inbox_threads.empty());
    auto stored_threads = [&] { return store_column(home, "SELECT gmailThreadId FROM VKOThread"); };
    auto accounts = [&] {
        return store_column(home,
                            "SELECT zguid FROM VKOAccount WHERE mail IS NOT NULL AND "
                            "accountType = 2 AND alias = 0");
    };
    auto sign_ins = [&] {
        std::size_t granted = 0;
        for (const auto& e : fake.journal().find("POST", "/token"))
            granted += e.body.find("grant_type=authorization_code") != std::string::npos;
        return granted;
    };
    const kova_test::keyring_session::attributes kova_items = {{"xdg:schema", "org.kova.Account"}};

    private_display own;
    ASSERT_FALSE(own.name.empty()) << "Xvfb did not start";
    const auto env = demo_sign_in(fake, own);
    display screen(own.name.c_str());
    ASSERT_TRUE(screen.x);
    std::string zguid;
    {
        kova first(home, bus.address(), {}, env);
        ASSERT_TRUE(answer_welcome(screen, first));
        ASSERT_TRUE(eventually([&] { return stored_threads() == inbox_threads; }, 90s))
            << first.error_text() << log_tail(home);
        ASSERT_EQ(accounts().size(), 1u);
        zguid = *accounts().begin();
        const auto kept = bus.items(kova_items);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].at("zguid"), zguid);
        ASSERT_EQ(first.terminate(), 0) << first.error_text();
    }

    ASSERT_EQ(bus.clear_items(kova_items), 1u);
    // Mail that arrives meanwhile can only be fetched with a new sign-in.
    const std::string arrived = fake.with_state([&](fake_google::fake_state& state) {
        return state.account(mail)
            .insert_message(
                "From: Dana <dana@example.org>\r\nSubject: While away\r\n"
                "Message-ID: <while-away@example.org>\r\n\r\nWritten while Kova was closed.\r\n",
                {"INBOX", "UNREAD"})
            .thread_id;
    });
    auto expected = inbox_threads;
    expected.insert(arrived);

    kova again(home, bus.address(), {}, env);
    auto main = signed_in_window(screen, again);
    ASSERT_TRUE(main) << again.error_text();
    auto alert = screen.wait_for_window_over(again.pid, *main);
    ASSERT_TRUE(alert) << "no alert over the main window\n" << again.error_text() << log_tail(home);
    EXPECT_TRUE(find_line(log_lines(home), mail + " signed out"));
    EXPECT_FALSE(stored_threads().contains(arrived)) << "mail fetched without a sign-in";
    EXPECT_EQ(sign_ins(), 1u);

    // Return answers the alert's default, "Sign In…": the browser signs in.
    hands user{screen.x, *alert};
    user.focus();
    user.key(XK_Return);
    ASSERT_TRUE(eventually([&] { return stored_threads() == expected; }, 90s))
        << "the account did not sync after signing in again\n"
        << again.error_text() << log_tail(home);
    EXPECT_EQ(sign_ins(), 2u);
    // The same account, with a new sign-in kept in the keyring.
    EXPECT_EQ(accounts(), std::set<std::string>{zguid});
    const auto kept = bus.items(kova_items);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].at("zguid"), zguid);
    EXPECT_FALSE(find_line(log_lines(home), "Account already present"));
    EXPECT_EQ(again.terminate(), 0) << again.error_text();
}

// The keyring lost the account's sign-in between two runs and the user
// chose Later on the signed-out alert, then opened a new message and closed
// it with Ctrl+W: its draft cannot be deleted at Gmail, and the alert over
// the main window says in words why and how to sign in again, never by the
// error's enumeration and code.
TEST(KovaProgram, ClosingANewMessageOfAnAccountWhoseSignInTheKeyringLostSaysWhyInWords) {
    signed_in_kova k("program/keyring-lost-close", true);
    const fs::path& home = k.home;
    auto stored_threads = [&] { return store_column(home, "SELECT gmailThreadId FROM VKOThread"); };
    ASSERT_TRUE(k.start([&] { return !stored_threads().empty(); }));
    ASSERT_EQ(k.app->terminate(), 0) << k.app->error_text();
    ASSERT_EQ(k.bus.clear_items({{"xdg:schema", "org.kova.Account"}}), 1u);

    auto& screen = k.screen;
    k.app.emplace(home, k.bus.address(), std::vector<std::string>{}, demo_sign_in(k.fake, k.own));
    auto& app = *k.app;
    auto main = signed_in_window(screen, app);
    ASSERT_TRUE(main) << app.error_text();
    auto signed_out = screen.wait_for_window_over(app.pid, *main);
    ASSERT_TRUE(signed_out) << "no signed-out alert\n" << log_tail(home);
    // "Later": the second answer, Tab moves on to it.
    hands answer{screen.x, *signed_out};
    answer.focus();
    answer.key(XK_Tab);
    answer.key(XK_space);
    const auto over_main = [&] {
        return screen.find_shown(DefaultRootWindow(screen.x), app.pid,
                                 [&](Window w, const XWindowAttributes&) {
                                     Window over = 0;
                                     return XGetTransientForHint(screen.x, w, &over) &&
                                            over == *main;
                                 });
    };
    ASSERT_TRUE(eventually([&] { return !over_main(); })) << "the alert stayed";

    hands user{screen.x, *main};
    user.focus();
    user.key(XK_n, {XK_Control_L});
    auto composer = screen.wait_for_title(app.pid, "New Message");
    ASSERT_TRUE(composer) << "Ctrl+N opened no composer";
    ASSERT_TRUE(wait_for_line(home, "WK composer_ready")) << "the editor never got ready";
    // Closed as it came, the new message is let go: its draft is deleted,
    // at Gmail too, which needs the sign-in.
    hands writer{screen.x, *composer};
    writer.focus();
    writer.key(XK_w, {XK_Control_L});

    // The labels a screen reader finds shown, and whether one holds `words`.
    std::vector<std::string> read;
    const auto shown = [&](const std::string& words) {
        read.clear();
        auto tree = kova_test::read_accessibility_tree(app.pid, 10s, k.bus.address());
        if (!tree) return false;
        bool found = false;
        for (const auto& window : tree->children)
            for (const auto* label : window.find_all("label")) {
                if (!label->has("visible")) continue;
                read.push_back(label->name);
                found = found || label->name.find(words) != std::string::npos;
            }
        return found;
    };
    const std::string lost = "The desktop keyring no longer holds the sign-in of this account";
    EXPECT_TRUE(eventually([&] { return shown(lost); }, 60s))
        << "read: " << testing::PrintToString(read) << "\n"
        << log_tail(home);
    for (const auto& text : read) {
        for (const char* raw : {"couldn\u2019t be completed", "gmail_error", "error 9"})
            EXPECT_EQ(text.find(raw), std::string::npos) << text;
        if (text.find(lost) != std::string::npos)
            EXPECT_NE(text.find("Preferences > Accounts"), std::string::npos) << text;
    }
    EXPECT_TRUE(over_main()) << "not told over the main window";
    EXPECT_EQ(app.terminate(), 0) << app.error_text();
}

// Contacts typed in a new message's To row, as the user sees them under
// either renderer: the list under the row is drawn while the keys arrive,
// on the screen as in its window, the best ranked row marked as the one
// Return takes, and Return takes it and closes the list.
TEST(KovaProgram, ContactsTypedInANewMessageAreSuggestedInADrawnListUnderTheToRow) {
    for (const char* renderer : {"cairo", "gl"}) {
        SCOPED_TRACE(renderer);
        kova_test::keyring_session bus;
        const fs::path home = kova_test::fresh_folder(std::string("program/suggest-") + renderer);
        fake_google::fake_server fake;
        fake.seed(fake_google::default_fixtures());
        fake.start();
        private_display own;
        ASSERT_FALSE(own.name.empty()) << "Xvfb did not start";
        auto env = demo_sign_in(fake, own);
        env.emplace_back("GSK_RENDERER", renderer);
        kova app(home, bus.address(), {}, env);
        display screen(own.name.c_str());
        ASSERT_TRUE(screen.x);
        ASSERT_TRUE(answer_welcome(screen, app));
        // Bob's two addresses both hold "okaf"; nobody else's do.
        ASSERT_TRUE(eventually(
            [&] {
                const auto mails = store_column(home, "SELECT mail FROM VKOContact");
                return mails.count("bob@example.org") && mails.count("bob.okafor@example.net");
            },
            60s))
            << "the contacts did not arrive\n"
            << app.error_text() << log_tail(home);
        auto main = signed_in_window(screen, app);
        ASSERT_TRUE(main);
        hands user{screen.x, *main};
        user.focus();
        user.key(XK_n, {XK_Control_L});
        auto composer = screen.wait_for_title(app.pid, "New Message");
        ASSERT_TRUE(composer) << "Ctrl+N opened no new message\n" << log_tail(home);
        hands writer{screen.x, *composer};
        writer.focus();
        ASSERT_TRUE(wait_for_line(home, "WK composer_ready")) << "the editor never got ready";
        writer.type("okaf");

        // The list is a window of its own, see-through around its frame.
        const Window root = DefaultRootWindow(screen.x);
        auto list = [&] {
            return screen.find_shown(root, app.pid, [](Window, const XWindowAttributes& a) {
                return a.override_redirect && a.depth == 32 && a.width >= 200;
            });
        };
        // Drawn with both addresses: the first a band of the accent colour,
        // the second dark text under it.
        std::optional<Window> shown;
        std::vector<int> marked;
        ASSERT_TRUE(eventually([&] {
            shown = list();
            if (!shown || !screen.drawn(*shown)) return false;
            const auto [width, height] = screen.size(*shown);
            marked = screen.accent_rows(*shown, 0, 0, width, height);
            const auto lines = screen.text_lines(*shown);
            return !marked.empty() && lines.size() == 1 && lines.front() > marked.back();
        })) << "no drawn list of two rows, the first marked\n"
            << log_tail(home);
        EXPECT_EQ(marked.back() - marked.front() + 1, int(marked.size())) << "one band";
        EXPECT_GE(marked.size(), 20u) << "a row's height";
        EXPECT_LT(marked.size(), 40u) << "a row's height";

        // It hangs under the To row, inside the composer.
        const auto [width, height] = screen.size(*shown);
        const auto [composer_width, composer_height] = screen.size(*composer);
        int list_x = 0, list_y = 0, composer_x = 0, composer_y = 0;
        Window child = 0;
        XTranslateCoordinates(screen.x, *shown, root, 0, 0, &list_x, &list_y, &child);
        XTranslateCoordinates(screen.x, *composer, root, 0, 0, &composer_x, &composer_y, &child);
        EXPECT_GE(list_x, composer_x);
        EXPECT_LE(list_x + width, composer_x + composer_width);
        EXPECT_GT(list_y, composer_y);
        EXPECT_LT(list_y, composer_y + composer_height / 4);
        // The screen shows what the window holds: without a compositing
        // manager the server puts the list's pixels on the root window.
        EXPECT_EQ(screen.accent_rows(root, list_x, list_y, width, height), marked);

        writer.key(XK_Return);
        EXPECT_TRUE(eventually([&] { return !list(); })) << "Return left the list open";
        EXPECT_EQ(app.terminate(), 0) << app.error_text();
    }
}

namespace {

// The Gmail ids of the inbox's threads, newest first.
std::vector<std::string> inbox_thread_ids(fake_google::fake_server& fake, const std::string& mail) {
    std::vector<std::string> ids;
    fake.with_state([&](fake_google::fake_state& state) {
        fake_google::list_request inbox;
        inbox.label_ids = {"INBOX"};
        for (const auto* thread : state.account(mail).list_threads(inbox).items)
            ids.push_back(thread->id);
    });
    return ids;
}

// Whether a message of the thread carries the label at Gmail.
bool thread_labelled(fake_google::fake_server& fake, const std::string& mail,
                     const std::string& thread_id, const std::string& label) {
    bool found = false;
    fake.with_state([&](fake_google::fake_state& state) {
        auto& box = state.account(mail);
        for (const auto& id : box.thread(thread_id).message_ids)
            found = found || box.message(id).has_label(label);
    });
    return found;
}

// The pixels (0xRRGGBB) of an area of the window.
std::vector<unsigned long> area_pixels(Display* x, Window w, int left, int top, int size) {
    std::vector<unsigned long> out;
    XImage* image = XGetImage(x, w, left, top, unsigned(size), unsigned(size), AllPlanes, ZPixmap);
    if (!image) return out;
    for (int y = 0; y < size; ++y)
        for (int column = 0; column < size; ++column)
            out.push_back(XGetPixel(image, column, y) & 0xffffff);
    XDestroyImage(image);
    return out;
}

// How many pixels of two pictures of one area differ by more than a shade.
int changed_pixels(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b) {
    int changed = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const auto channel = [](unsigned long p, int shift) { return int((p >> shift) & 0xff); };
        int difference = 0;
        for (int shift : {0, 8, 16})
            difference =
                std::max(difference, std::abs(channel(a[i], shift) - channel(b[i], shift)));
        if (difference > 24) ++changed;
    }
    return changed;
}

// The star and the unread dot of the first row, left in the thread list: the
// list starts right of the sidebar, its line and the window's frame, the row
// under the header bar and the menu bar; the star 5 points from the row's
// left and 16 from its top (14 by 14), the dot 7 and 37 (10 by 10).
constexpr int kListLeft = 222;
constexpr int kFirstRowTop = 76;
constexpr int kStarX = kListLeft + 5 + 7;
constexpr int kStarY = kFirstRowTop + 16 + 7;
constexpr int kDotX = kListLeft + 7 + 5;
constexpr int kDotY = kFirstRowTop + 37 + 5;
// The middle of the search field, at the header bar's right end.
constexpr int kSearchFieldX = 680;
constexpr int kSearchFieldY = 26;

}  // namespace

// The star and the unread dot of a list row are buttons of their own,
// though the row's selection tint lies over them: the pointer over an
// unstarred star shows its outline, and a click on each reaches Gmail.
TEST(KovaProgram, AClickOnARowsStarOrUnreadDotReachesGmail) {
    signed_in_kova k("program/row-buttons");
    const auto inbox = inbox_thread_ids(k.fake, k.mail);
    ASSERT_FALSE(inbox.empty());
    const std::string newest = inbox.front();
    ASSERT_TRUE(k.start([&] {
        return store_column(k.home, "SELECT gmailThreadId FROM VKOThread").count(newest) == 1;
    }));
    auto& screen = k.screen;
    hands user{screen.x, *k.main};
    user.focus();
    auto labelled = [&](const char* label) {
        return thread_labelled(k.fake, k.mail, newest, label);
    };
    auto move_to = [&](int wx, int wy) {
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(screen.x, *k.main, DefaultRootWindow(screen.x), wx, wy, &rx, &ry,
                              &child);
        XTestFakeMotionEvent(screen.x, -1, rx, ry, CurrentTime);
        XSync(screen.x, False);
    };
    // The outline shows under the pointer over a star that is off: the
    // second row's, whose thread is not starred.
    ASSERT_GE(inbox.size(), 2u);
    ASSERT_FALSE(thread_labelled(k.fake, k.mail, inbox[1], "STARRED"));
    const int second_star_y = kStarY + 100;
    auto star_area = [&] {
        return area_pixels(screen.x, *k.main, kStarX - 7, second_star_y - 7, 14);
    };
    // As a user would, the pointer comes back if the list was laid out anew
    // (new mail, a sender's picture) while it rested there.
    bool outlined = false;
    for (int attempt = 0; attempt < 5 && !outlined; ++attempt) {
        move_to(kListLeft + 190, second_star_y + 40);
        std::vector<unsigned long> plain;
        eventually([&] {
            plain = star_area();
            return changed_pixels(plain, star_area()) == 0;
        });
        move_to(kStarX, second_star_y);
        outlined = eventually([&] { return changed_pixels(plain, star_area()) > 20; }, 2s);
    }
    EXPECT_TRUE(outlined) << "no outline under the pointer";

    const bool was_starred = labelled("STARRED");
    user.click(kStarX, kStarY);
    EXPECT_TRUE(eventually([&] { return labelled("STARRED") != was_starred; }))
        << "the click on the star did not reach Gmail\n"
        << log_tail(k.home);

    const bool was_unread = labelled("UNREAD");
    user.click(kDotX, kDotY);
    EXPECT_TRUE(eventually([&] { return labelled("UNREAD") != was_unread; }))
        << "the click on the unread dot did not reach Gmail\n"
        << log_tail(k.home);
    EXPECT_EQ(k.app->terminate(), 0) << k.app->error_text();
}

// A search from the Inbox finds a receipt that only the Receipts label holds:
// Ctrl+R answers the message the list shows, outside the selected folder.
TEST(KovaProgram, ReplyAnswersASearchResultOutsideTheSelectedFolder) {
    signed_in_kova k("program/search-reply");
    const auto inbox = inbox_thread_ids(k.fake, k.mail);
    ASSERT_FALSE(inbox.empty());
    ASSERT_TRUE(k.start([&] {
        return store_column(k.home, "SELECT gmailThreadId FROM VKOThread").count(inbox.front()) ==
               1;
    }));
    auto& screen = k.screen;
    hands user{screen.x, *k.main};
    user.focus();
    // A click into the search field gives it the keys typed next, in order.
    user.click(kSearchFieldX, kSearchFieldY);
    user.type("receipt");
    ASSERT_TRUE(eventually([&] {
        return store_column(k.home,
                            "SELECT subject FROM VKOMessage WHERE subject = 'Your receipt 1042'")
                   .size() == 1;
    })) << "the search did not find the receipt\n"
        << log_tail(k.home);
    // The only result is the list's first row once drawn; until then the
    // list is empty, and neither the click nor the key has a thread to act
    // on. Tries seconds apart never make a double click.
    std::optional<Window> reply;
    const auto reply_shown = [&] {
        reply =
            screen.find_titled(DefaultRootWindow(screen.x), k.app->pid, "Re: Your receipt 1042");
        return reply.has_value();
    };
    for (int attempt = 0; attempt < 8 && !reply; ++attempt) {
        user.click(kListX, kFirstRowY);
        user.key(XK_r, {XK_Control_L});
        eventually(reply_shown, 3s);
    }
    EXPECT_TRUE(reply) << "Ctrl+R opened no reply\n" << log_tail(k.home);
    EXPECT_FALSE(find_line(log_lines(k.home), "no message for run_compose_action"));
    EXPECT_EQ(k.app->terminate(), 0) << k.app->error_text();
}

namespace {

// The line of a long log, as a nightly job writes it: "line 000047 ok".
std::string log_line(int number) {
    char line[32];
    std::snprintf(line, sizeof line, "line %06d ok", number);
    return line;
}

// A text mail of `count` numbered lines and its last line, which sums them up.
std::string long_log(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += log_line(i) + "\r\n";
    return text + "summary: " + std::to_string(count) + " lines, all ok\r\n";
}

// Kova signed in with the text mail `text` on top of the inbox, shown in the
// reading pane.
testing::AssertionResult show_text_mail(signed_in_kova& k, const std::string& subject,
                                        const std::string& text) {
    put_on_top(k, "Build Robot <robot@example.org>", subject,
               "Content-Type: text/plain; charset=us-ascii\r\n", text);
    const auto before = fs::file_time_type::clock::now();
    if (auto started = k.start([&] {
            const auto query = "SELECT subject FROM VKOMessage WHERE subject = '" + subject + "'";
            return store_column(k.home, query.c_str()).size() == 1;
        });
        !started)
        return started;
    hands user{k.screen.x, *k.main};
    user.focus();
    user.click(kListX, kFirstRowY);
    if (!eventually([&] { return page_written_since(k.home, before); }, 30s))
        return testing::AssertionFailure() << "the mail was not shown\n" << log_tail(k.home);
    return testing::AssertionSuccess();
}

// A file of /proc, empty once its process is gone.
std::string proc_file(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The web engine's processes below `parent`.
std::set<pid_t> web_processes(pid_t parent) {
    std::map<pid_t, pid_t> parents;
    std::set<pid_t> web;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const pid_t pid = std::stoi(name);
        const auto stat = proc_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (state == 'Z') continue;
        parents[pid] = ppid;
        if (proc_file(entry.path() / "cmdline").find("WebKitWebProcess") != std::string::npos)
            web.insert(pid);
    }
    std::set<pid_t> below;
    for (pid_t pid : web)
        for (pid_t up = pid; up > 1 && parents.count(up); up = parents[up])
            if (up == parent) {
                below.insert(pid);
                break;
            }
    return below;
}

// The PDF files below `folder`.
std::vector<fs::path> pdf_files(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".pdf") found.push_back(it->path());
    return found;
}

std::string text_of_pdf(const fs::path& pdf) {
    std::string text;
    std::unique_ptr<FILE, decltype(&pclose)> pipe(
        popen(("pdftotext -layout '" + pdf.string() + "' - 2>/dev/null").c_str(), "r"), pclose);
    char buffer[4096];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get())) text += buffer;
    return text;
}

// The first node below `root` (itself included) with the name, of the role
// when one is given. A button with a mnemonic is read as its label with
// the mark and then without it ("_Select Select").
const kova_test::atspi_node* node_named(const kova_test::atspi_node& root, const std::string& name,
                                        const std::string& role = {}) {
    const bool named = root.name == name || (root.name.ends_with(" " + name) &&
                                             root.name.find('_') < root.name.size() - name.size());
    if (named && (role.empty() || root.role == role)) return &root;
    for (const auto& child : root.children)
        if (const auto* found = node_named(child, name, role)) return found;
    return nullptr;
}

// A click on the middle of the widget named `name` in the shown window
// titled `title`, found as a screen reader finds it, within `wait`.
testing::AssertionResult click_named(signed_in_kova& k, const std::string& title,
                                     const std::string& name, const std::string& role = {},
                                     std::chrono::seconds wait = 30s) {
    std::optional<Window> window;
    std::optional<kova_test::atspi_node> node;
    std::string seen;
    const bool found = eventually(
        [&] {
            window = k.screen.find_titled(DefaultRootWindow(k.screen.x), k.app->pid, title);
            if (!window) return false;
            auto tree = kova_test::read_accessibility_tree(k.app->pid, 10s, k.bus.address());
            if (!tree) return false;
            seen = tree->text();
            for (const auto& w : tree->children)
                if (w.name == title) {
                    seen = w.text();
                    if (const auto* n = node_named(w, name, role); n && n->width > 0) node = *n;
                }
            return node.has_value();
        },
        wait);
    if (!found)
        return testing::AssertionFailure()
               << "no \"" << name << "\" in a window \"" << title << "\"\n"
               << seen << log_tail(k.home) << k.app->error_text();
    hands user{k.screen.x, *window};
    user.focus();
    user.click(node->x + node->width / 2, node->y + node->height / 2);
    return testing::AssertionSuccess();
}

// Types `text` as keys (letters, digits, "/", ".", "-", "_").
void type_keys(hands& user, const std::string& text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/')
            user.key(XK_slash);
        else if (c == '.')
            user.key(XK_period);
        else if (c == '-')
            user.key(XK_minus);
        else if (c == '_')
            user.key(XK_underscore, {XK_Shift_L});
        else if (std::isupper(u))
            user.key(XStringToKeysym(std::string(1, c).c_str()), {XK_Shift_L});
        else
            user.key(XStringToKeysym(std::string(1, c).c_str()));
    }
}

// Prints through the print panel, once it shows within `wait`, as a user
// does: chooses "Print to File", names the file in the panel's file
// chooser, and presses Print.
testing::AssertionResult print_to_file(signed_in_kova& k, const fs::path& pdf,
                                       std::chrono::seconds wait) {
    if (auto chosen = click_named(k, "Print", "Print to File", {}, wait); !chosen) return chosen;
    // The file button shows the file's name once the printer is chosen.
    std::optional<kova_test::atspi_node> file_button;
    if (!eventually(
            [&] {
                auto tree = kova_test::read_accessibility_tree(k.app->pid, 10s, k.bus.address());
                if (!tree) return false;
                for (const auto& w : tree->children)
                    if (w.name == "Print")
                        for (const auto* b : w.find_all("button"))
                            if (b->name.ends_with(".pdf") && b->width > 0) file_button = *b;
                return file_button.has_value();
            },
            30s))
        return testing::AssertionFailure() << "the panel shows no file to print to";
    auto panel = k.screen.find_titled(DefaultRootWindow(k.screen.x), k.app->pid, "Print");
    if (!panel) return testing::AssertionFailure() << "the panel closed";
    hands{k.screen.x, *panel}.click(file_button->x + file_button->width / 2,
                                    file_button->y + file_button->height / 2);
    auto chooser = k.screen.wait_for_title(k.app->pid, "Select a filename");
    if (!chooser) return testing::AssertionFailure() << "no file chooser";
    hands namer{k.screen.x, *chooser};
    namer.focus();
    type_keys(namer, pdf.string());
    if (auto chosen = click_named(k, "Select a filename", "Select", "button"); !chosen)
        return chosen;
    if (!eventually([&] {
            return !k.screen.find_titled(DefaultRootWindow(k.screen.x), k.app->pid,
                                         "Select a filename");
        }))
        return testing::AssertionFailure() << "the file chooser stayed";
    return click_named(k, "Print", "Print", "button");
}

// The PDF once written whole: its end is there and it no longer grows.
bool pdf_written(const fs::path& pdf, std::chrono::seconds wait) {
    std::uintmax_t size = 0;
    return eventually(
        [&] {
            std::error_code ec;
            const auto now = fs::file_size(pdf, ec);
            const bool settled = !ec && now > 0 && now == size &&
                                 platform::read_file(pdf).find("%%EOF") != std::string::npos;
            size = ec ? 0 : now;
            if (!settled) std::this_thread::sleep_for(1s);
            return settled;
        },
        wait);
}

}  // namespace

// A long log printed to a file through the print panel: every line of it
// is in the PDF once and whole, none split over two pages, and so is its
// last line.
TEST(KovaProgram, ALongTextMailPrintedToAFileHasEveryLineWholeAndItsEnd) {
    constexpr int count = 3000;
    signed_in_kova k("program/print-log", true);
    ASSERT_TRUE(show_text_mail(k, "Nightly log", long_log(count)));
    auto& screen = k.screen;
    hands user{screen.x, *k.main};
    user.key(XK_p, {XK_Control_L});
    const auto pdf = k.home / "nightly.pdf";
    ASSERT_TRUE(print_to_file(k, pdf, 180s));
    ASSERT_TRUE(pdf_written(pdf, 180s)) << "no PDF was printed\n" << log_tail(k.home);
    const auto text = text_of_pdf(pdf);
    std::map<std::string, int> seen;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find_first_not_of(" \f");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(' ') + 1 - first);
        ++seen[line];
    }
    int missing = 0;
    std::string first_missing;
    for (int i = 0; i < count; ++i) {
        const auto it = seen.find(log_line(i));
        if (it == seen.end() || it->second != 1) {
            if (!missing++) first_missing = log_line(i);
        }
    }
    EXPECT_EQ(missing, 0) << "lines not printed whole and once, the first: \"" << first_missing
                          << "\"";
    EXPECT_EQ(seen["summary: " + std::to_string(count) + " lines, all ok"], 1)
        << "the last line is not printed";
    // No piece of a line cut at a page's end.
    int pieces = 0;
    for (const auto& [line, times] : seen)
        if (line.size() < 14 && (line.starts_with("l") || line.starts_with("ine"))) ++pieces;
    EXPECT_EQ(pieces, 0);
    EXPECT_EQ(k.app->terminate(), 0) << k.app->error_text();
}

// The print of a very long mail tells that it is being prepared, and Cancel
// there stops it: the engine's process laying it out ends, no print panel
// opens and nothing is written.
TEST(KovaProgram, APrintOfAVeryLongMailIsToldWhileItIsPreparedAndCancelStopsIt) {
    signed_in_kova k("program/print-cancel", true);
    ASSERT_TRUE(show_text_mail(k, "Yearly log", long_log(70000)));
    const auto before = web_processes(k.app->pid);
    hands user{k.screen.x, *k.main};
    user.key(XK_p, {XK_Control_L});
    auto preparing = k.screen.wait_for_title(k.app->pid, "Preparing to Print");
    ASSERT_TRUE(preparing) << "nothing tells that the print is being prepared\n"
                           << log_tail(k.home);
    std::set<pid_t> printing;
    EXPECT_TRUE(eventually(
        [&] {
            printing.clear();
            for (pid_t pid : web_processes(k.app->pid))
                if (!before.count(pid)) printing.insert(pid);
            return !printing.empty();
        },
        10s))
        << "no engine lays the print out";
    ASSERT_TRUE(click_named(k, "Preparing to Print", "Cancel", "button"));
    EXPECT_TRUE(eventually([&] {
        return !k.screen.find_titled(DefaultRootWindow(k.screen.x), k.app->pid,
                                     "Preparing to Print");
    })) << "Cancel left the window";
    EXPECT_TRUE(eventually([&] {
        const auto now = web_processes(k.app->pid);
        return std::none_of(printing.begin(), printing.end(),
                            [&](pid_t pid) { return now.count(pid) != 0; });
    })) << "the print is still being laid out";
    // Nothing of the print comes after.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(k.screen.find_titled(DefaultRootWindow(k.screen.x), k.app->pid, "Print"))
        << "the print panel opened after Cancel";
    EXPECT_TRUE(pdf_files(k.home).empty());
    EXPECT_EQ(k.app->terminate(), 0) << k.app->error_text();
}
