// Opening a thread in the detail pane, from the selection to the page's
// load-finished and the next painted frame, with a warm web process.
// Threads of 1, 5 and 20 messages, each with quoted HTML and two inline
// images, and the web process's memory with the 20 shown. Also: the
// first page after start, twenty selections inside 200 ms, the main thread's
// longest stall while the pane expands the 20 and the 60 messages, and the
// chunks of an expansion of 60 messages. Then the path a user waits for in
// the main window's own panes: from the pointer press on a row of the thread
// list, through the list's selection, to the first frame painted after the
// new page's load-finished.
// Run under Xvfb: xvfb-run -a dbus-run-session -- ./kova_open_thread_bench
// (`./kova_open_thread_bench click` runs the pointer path only).
#include <glib.h>
#include <gtkmm.h>
#include <gtkmm/init.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Core/config/config.h"
#include "content/html_manager.h"
#include "google/account_manager.h"
#include "mainwindow/detail/detail_full_web_view_controller.h"
#include "mainwindow/detail/js_execute_operation.h"
#include "mainwindow/window/main_view_controller.h"
#include "platform/entity/main_context.h"
#include "platform/entity/stack.h"
#include "platform/foundation/file_system.h"
#include "store/account_folder_utility.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/setup/store_setup.h"
#include "store/thread_utility.h"
#include "tests/support/display_input.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using platform::entity::transaction;

namespace {

std::string png_bytes() {
    gsize size = 0;
    std::unique_ptr<guchar, decltype(&g_free)> bytes(
        g_base64_decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAE"
                        "gAF/QualIQAAAABJRU5ErkJggg==",
                        &size),
        g_free);
    return std::string(reinterpret_cast<const char*>(bytes.get()), size);
}

template <class Done>
void pump_until(Done done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
}

struct world {
    fs::path root;
    std::shared_ptr<platform::entity::stack> store;
    std::shared_ptr<platform::entity::main_context> main;
    std::vector<std::shared_ptr<VKOThread>> threads;  // by size: 1, 5, 20, then 60
    std::int64_t inbox_id = 0;

    world() {
        std::string dir = (fs::temp_directory_path() / "kova-open-thread-XXXXXX").string();
        if (!mkdtemp(dir.data())) std::abort();
        root = dir;
        for (auto sub : {"files", "render/Assets", "render/Icons", "home"})
            fs::create_directories(root / sub);
        setenv("HOME", (root / "home").c_str(), 1);
        auto& config = VKOConfig::shared();
        config.app_file_path = root / "files";
        config.app_render_path = root / "render";
        config.app_render_assets_path = root / "render/Assets";
        config.app_render_icon_path = root / "render/Icons";
        VKOHtmlManager::shared().load_render_html(root / "render/Assets");
        store = std::make_shared<platform::entity::stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(root / "KovaOSX.sqlite", std::nullopt, {},
                                     STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
        store->add_store(storage.store_options());
        platform::entity::stack::set_default_stack(store);
        main = platform::entity::main_context::create(store);
        std::vector<std::int64_t> ids;
        store->perform_write_and_wait([&](transaction& tx) {
            auto account = tx.insert<VKOAccount>();
            account->set_mail("bench@example.com");
            account->set_accountType(raw_value(account_type::gmail));
            account->set_accountState(raw_value(account_state::enabled));
            auto inbox = tx.insert<VKOFolder>();
            inbox->set_account(account);
            inbox->set_folderType(raw_value(folder_type::inbox));
            inbox->set_path("INBOX");
            inbox->set_name("INBOX");
            inbox->set_gmailLabelId("INBOX");
            inbox_id = inbox->row_id();
            int n = 0;
            for (int size : {1, 5, 20, 60, 1, 1, 1}) {
                std::shared_ptr<VKOMessage> last;
                const std::string thread_id = "bench" + std::to_string(n++);
                for (int i = 0; i < size; ++i) last = add(tx, account, inbox, thread_id, i);
                ids.push_back(last->thread()->row_id());
            }
        });
        for (auto id : ids)
            threads.push_back(std::static_pointer_cast<VKOThread>(
                main->objects().object_with_id(VKOThread::entity_description(), id)));
    }

    static std::shared_ptr<VKOMessage> add(transaction& tx,
                                           const std::shared_ptr<VKOAccount>& account,
                                           const std::shared_ptr<VKOFolder>& inbox,
                                           const std::string& thread, int i) {
        auto m = tx.insert<VKOMessage>();
        m->set_account(account);
        m->set_gmailThreadId(thread);
        m->set_gmailMessageId(thread + "-" + std::to_string(i));
        const auto when = platform::entity::date(std::chrono::seconds(1'706'702'400 + i * 3600));
        m->set_date(when);
        m->set_internal_date(when);
        m->add_folders(inbox);
        m->set_subject("Quarterly figures, part " + std::to_string(i));
        std::string quote;
        for (int q = 0; q < 3; ++q)
            quote +=
                "<blockquote>On an earlier day someone wrote:<p>" + std::string(400, 'q') + "</p>";
        for (int q = 0; q < 3; ++q) quote += "</blockquote>";
        m->set_html("<div><p>Here are the figures for message " + std::to_string(i) +
                    ".</p><p><img src=\"cid:a" + std::to_string(i) +
                    "@bench\"> and <img src=\"cid:b" + std::to_string(i) + "@bench\"></p>" +
                    std::string(1200, 'x') + "</div>" + quote);
        m->set_text("figures");
        auto from = tx.insert<VKOAddress>();
        from->set_mail("ann@example.org");
        from->set_fullName("Ann Lee");
        m->set_from(from);
        for (const char* kind : {"a", "b"}) {
            auto a = tx.insert<VKOAttachment>();
            a->set_name(std::string(kind) + ".png");
            a->set_contentId(std::string(kind) + std::to_string(i) + "@bench");
            a->set_external(0);
            a->set_downloaded(1);
            a->set_is_image(1);
            a->set_uti("image/png");
            a->set_message(m);
            platform::write_file_atomically(VKOPathUtility::attachment_file_path(*a), png_bytes());
        }
        VKOMessageUtility::update_flags_from_folders(*m, tx);
        VKOThreadUtility::attach_message_to_thread(account, m, tx);
        return m;
    }
};

struct stats {
    std::vector<double> ms;
    double percentile(double p) {
        std::sort(ms.begin(), ms.end());
        if (ms.empty()) return 0;
        const auto at = static_cast<std::size_t>(p * static_cast<double>(ms.size() - 1) + 0.5);
        return ms[std::min(at, ms.size() - 1)];
    }
};

// The machine's load over the last minute, as uptime shows it.
std::string load_average() {
    std::string text = platform::read_file("/proc/loadavg");
    return text.substr(0, text.find(' '));
}

double ms_between(clock_type::time_point from, clock_type::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double own_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The processes this one started, at any depth (the web and network
// processes), as /proc shows them: the pid, the name the kernel keeps (cut to
// 15 characters) and the processor time, in ms; the kernel counts it in ticks.
struct helper_process {
    int pid = 0;
    std::string name;
    double cpu_ms = 0;
};

std::vector<helper_process> helper_processes() {
    struct entry {
        int parent = 0;
        std::string name;
        double ms = 0;
    };
    std::map<int, entry> all;
    const double tick_ms = 1000.0 / double(sysconf(_SC_CLK_TCK));
    for (const auto& dir : fs::directory_iterator("/proc")) {
        const std::string name = dir.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(dir.path() / "stat");
        std::string text;
        if (!std::getline(in, text)) continue;
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        entry e;
        e.name = text.substr(open + 1, close - open - 1);
        long skip = 0, user = 0, system = 0;
        fields >> state >> e.parent;
        for (int i = 0; i < 9; ++i) fields >> skip;
        fields >> user >> system;
        e.ms = double(user + system) * tick_ms;
        all[std::stoi(name)] = e;
    }
    const int self = getpid();
    std::vector<helper_process> helpers;
    for (const auto& [pid, e] : all) {
        for (int up = e.parent, hops = 0; up > 1 && hops < 16; ++hops) {
            if (up == self) {
                helpers.push_back({pid, e.name, e.ms});
                break;
            }
            auto it = all.find(up);
            if (it == all.end()) break;
            up = it->second.parent;
        }
    }
    return helpers;
}

double helpers_cpu_ms() {
    double total = 0;
    for (const auto& p : helper_processes()) total += p.cpu_ms;
    return total;
}

// A process's memory in MB as its smaps_rollup counts it: "Rss" (every page
// it maps that is in memory) or "Pss" (each shared page divided among the
// processes sharing it); 0 when it is gone.
double memory_mb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
}

// The web processes' memory, each, as one line of text.
std::string web_process_memory() {
    std::string text;
    int n = 0;
    for (const auto& p : helper_processes()) {
        if (p.name.rfind("WebKitWebProces", 0) != 0) continue;
        char figure[96];
        std::snprintf(figure, sizeof figure, "%sresident %.1f MB, proportional %.1f MB",
                      n++ ? "; " : "", memory_mb(p.pid, "Rss"), memory_mb(p.pid, "Pss"));
        text += figure;
    }
    return n ? text : "no web process found";
}

// What one click went through, in ms after the press was sent.
struct click_split {
    double heard = 0;     // GTK handed the press to the window
    double selected = 0;  // the account manager's listeners heard of the selection
    double rendered = 0;  // the page made off the main thread was back on it
    double started = 0;   // the pane's web view started loading the new page
    double finished = 0;  // the page's load finished (and it counts as current)
    double painted = 0;   // the first frame painted after that
    double cpu = 0;       // this process's processor time meanwhile
    int loads = 0;        // page loads started by the click
    int frames = 0;       // frames the window painted, the last one included
};

class selection_heard final : public VKOAccountManagerEventProtocol {
  public:
    std::optional<clock_type::time_point> at;
    void account_event(const std::shared_ptr<VKOAccount>&, const std::shared_ptr<VKOFolder>&,
                       const std::vector<std::shared_ptr<VKOThread>>&, account_event_type event,
                       bool) override {
        if (event == account_event_type::threads_changed && !at) at = clock_type::now();
    }
};

// The main window's own panes (its main view controller, as the program makes
// it) over the bench's store; clicks on rows of the thread list through the
// display's pointer (XTest), so that the press takes the way a user's press
// takes: the X server, GDK, the list widget's gesture, the table's selection.
void click_path(world& w) {
    Gtk::Window window;
    window.set_default_size(1280, 800);
    auto main_view = VKOMainViewController::make();
    window.set_child(main_view->view());
    window.present();
    main_view->post_load_interface(nullptr);
    auto context = platform::entity::main_context::shared();
    auto manager = VKOAccountManager::shared();
    manager->select_folder(std::static_pointer_cast<VKOFolder>(context->objects().object_with_id(
                               VKOFolder::entity_description(), w.inbox_id)),
                           false);
    auto& list = main_view->message_view();
    auto table = main_view->message_view_controller->table_view();
    auto pane = main_view->detail_view_controller;
    if (!kova_test::run_until([&] { return table->number_of_rows >= 7 && list.get_height() > 700; },
                              std::chrono::seconds(30))) {
        std::printf("pointer path: the list did not show the threads\n");
        return;
    }
    const auto row_of = [&](const std::shared_ptr<VKOThread>& thread) -> long {
        for (long r = 0; r < table->number_of_rows; ++r) {
            auto sort = std::dynamic_pointer_cast<VKOThreadSort>(
                main_view->message_view_controller->object_at_row(r));
            if (sort && sort->thread() && sort->thread()->zguid() == thread->zguid()) return r;
        }
        return -1;
    };

    kova_test::display_input input(window);
    Display* x = XOpenDisplay(nullptr);
    if (!input.ready() || !x) {
        std::printf("pointer path: no display to click on\n");
        if (x) XCloseDisplay(x);
        return;
    }
    auto heard = std::make_shared<selection_heard>();
    manager->multi_delegate.add(heard);
    std::optional<clock_type::time_point> pressed, started, finished, painted;
    int loads = 0, frames = 0;
    g_signal_connect(gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj())), "after-paint",
                     G_CALLBACK(+[](GdkFrameClock*, gpointer data) { ++*static_cast<int*>(data); }),
                     &frames);
    // The window's first look at a press, before any widget's.
    auto* press_watch = gtk_event_controller_legacy_new();
    gtk_event_controller_set_propagation_phase(press_watch, GTK_PHASE_CAPTURE);
    g_signal_connect(press_watch, "event",
                     G_CALLBACK(+[](GtkEventControllerLegacy*, GdkEvent* e, gpointer data) {
                         auto& at = *static_cast<std::optional<clock_type::time_point>*>(data);
                         if (gdk_event_get_event_type(e) == GDK_BUTTON_PRESS && !at)
                             at = clock_type::now();
                         return FALSE;
                     }),
                     &pressed);
    gtk_widget_add_controller(GTK_WIDGET(window.gobj()), press_watch);
    // The frame clock's after-paint of the first frame after the load.
    GdkFrameClock* paint_clock = nullptr;
    gulong paint = 0;
    const auto stop_watching_paint = [&] {
        if (paint_clock && paint) g_signal_handler_disconnect(paint_clock, paint);
        paint_clock = nullptr;
        paint = 0;
    };
    const auto on_load = [&](WebKitLoadEvent event) {
        if (event == WEBKIT_LOAD_STARTED) {
            ++loads;
            if (!started) started = clock_type::now();
        }
        if (event != WEBKIT_LOAD_FINISHED || !pane->page_is_current()) return;
        finished = clock_type::now();
        auto* widget = pane->my_web_view_current()->widget();
        stop_watching_paint();
        paint_clock = gtk_widget_get_frame_clock(widget->gobj());
        paint = g_signal_connect(
            paint_clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                auto& at = *static_cast<std::optional<clock_type::time_point>*>(data);
                if (!at) at = clock_type::now();
            }),
            &painted);
        widget->queue_draw();
    };
    using load_handler = std::function<void(WebKitLoadEvent)>;
    load_handler handler = on_load;
    gulong load_signal = 0;
    WebKitWebView* watched = nullptr;

    // One click on the thread's row: moved there first, the press and the
    // release sent together as a quick click makes them.
    const auto click = [&](const std::shared_ptr<VKOThread>& thread) -> std::optional<click_split> {
        const long row = row_of(thread);
        if (row < 0) return std::nullopt;
        input.move_to(list, list.get_width() / 2.0,
                      double(row) * VKOMessageViewController::row_height +
                          VKOMessageViewController::row_height / 2);
        pressed.reset(), started.reset(), finished.reset(), painted.reset();
        heard->at.reset();
        std::optional<clock_type::time_point> rendered;
        const auto is_new_page = [&] {
            const auto& page = pane->last_render();
            return page && page->url &&
                   page->url->string().find(thread->zguid().value_or("?")) != std::string::npos;
        };
        loads = 0;
        frames = 0;
        const double cpu0 = own_cpu_ms();
        const auto t0 = clock_type::now();
        XTestFakeButtonEvent(x, 1, True, CurrentTime);
        XTestFakeButtonEvent(x, 1, False, CurrentTime);
        XFlush(x);
        const bool done = kova_test::run_until(
            [&] {
                if (!watched && pane->my_web_view_current()) {
                    watched = WEBKIT_WEB_VIEW(pane->my_web_view_current()->widget()->gobj());
                    load_signal = g_signal_connect(
                        watched, "load-changed",
                        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                            (*static_cast<load_handler*>(data))(event);
                        }),
                        &handler);
                }
                if (!rendered && is_new_page()) rendered = clock_type::now();
                return painted.has_value();
            },
            std::chrono::seconds(20));
        const double cpu = own_cpu_ms() - cpu0;
        stop_watching_paint();
        if (!done || !pressed || !heard->at || !rendered || !started || !finished)
            return std::nullopt;
        if (pane->last_thread_zguid() != thread->zguid()) return std::nullopt;
        return click_split{ms_between(t0, *pressed),
                           ms_between(t0, *heard->at),
                           ms_between(t0, *rendered),
                           ms_between(t0, *started),
                           ms_between(t0, *finished),
                           ms_between(t0, *painted),
                           cpu,
                           loads,
                           frames};
    };

    // The web process warms up on the first pages; the view of the pane is
    // watched from its first page on, so that one is not counted.
    for (int i = 0; i < 3; ++i) click(w.threads[4 + i]);
    if (!watched) {
        std::printf("pointer path: the pane made no web view\n");
        XCloseDisplay(x);
        return;
    }
    const char* names[] = {"1 message", "5 messages", "20 messages"};
    std::printf(
        "pointer press on a row to the page painted, in the main window's panes (load "
        "%s):\n",
        load_average().c_str());
    for (int size = 0; size < 3; ++size) {
        stats heard_ms, selected_ms, rendered_ms, started_ms, finished_ms, painted_ms, cpu_ms,
            frames_painted;
        int failed = 0, extra_loads = 0;
        const double helpers0 = helpers_cpu_ms();
        for (int round = 0; round < 30; ++round) {
            click(w.threads[5 + round % 2]);  // another page in between
            const auto split = click(w.threads[size]);
            if (!split) {
                ++failed;
                continue;
            }
            heard_ms.ms.push_back(split->heard);
            selected_ms.ms.push_back(split->selected);
            rendered_ms.ms.push_back(split->rendered);
            frames_painted.ms.push_back(split->frames);
            started_ms.ms.push_back(split->started);
            finished_ms.ms.push_back(split->finished);
            painted_ms.ms.push_back(split->painted);
            cpu_ms.ms.push_back(split->cpu);
            extra_loads += split->loads - 1;
        }
        const double helpers = (helpers_cpu_ms() - helpers0) / 60.0;
        std::printf("  %-12s press to painted median %.1f ms, p95 %.1f ms (%zu clicks", names[size],
                    painted_ms.percentile(0.5), painted_ms.percentile(0.95), painted_ms.ms.size());
        if (failed) std::printf(", %d failed", failed);
        if (extra_loads) std::printf(", %d second loads", extra_loads);
        std::printf(
            ")\n    medians since the press: heard by GTK %.1f, selection %.1f, page made "
            "%.1f, load started %.1f, load finished %.1f, painted %.1f ms; p95 %.1f, %.1f, "
            "%.1f, %.1f, %.1f, %.1f ms; %.0f frames painted (median)\n",
            heard_ms.percentile(0.5), selected_ms.percentile(0.5), rendered_ms.percentile(0.5),
            started_ms.percentile(0.5), finished_ms.percentile(0.5), painted_ms.percentile(0.5),
            heard_ms.percentile(0.95), selected_ms.percentile(0.95), rendered_ms.percentile(0.95),
            started_ms.percentile(0.95), finished_ms.percentile(0.95), painted_ms.percentile(0.95),
            frames_painted.percentile(0.5));
        std::printf(
            "    processor time per click: this process median %.1f ms, p95 %.1f ms; "
            "the web and network processes %.1f ms on average\n",
            cpu_ms.percentile(0.5), cpu_ms.percentile(0.95), helpers);
    }
    g_signal_handler_disconnect(watched, load_signal);
    XCloseDisplay(x);
    manager->select_threads({}, false);
    window.hide();
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init();
    Gtk::init_gtkmm_internals();
    world w;
    if (argc > 1 && std::string(argv[1]) == "click") {
        click_path(w);
        platform::entity::stack::set_default_stack(nullptr);
        fs::remove_all(w.root);
        return 0;
    }
    auto manager = std::make_shared<VKOAccountManager>();
    VKODetailServices services;
    services.account_manager = manager;
    services.main_context = w.main;
    services.run_action = [](const std::shared_ptr<VKORunActionInfo>&) {};
    services.inbox_kova_image = [] { return std::optional<fs::path>(); };
    auto pane = VKODetailFullWebViewController::make(std::move(services));
    Gtk::Window window;
    window.set_default_size(900, 800);
    window.set_child(pane->view());
    window.present();

    // One opening: the selection, the page loaded, then a frame painted.
    const auto open = [&](const std::shared_ptr<VKOThread>& thread) {
        const auto start = clock_type::now();
        bool loaded = false, painted = false;
        pane->select_threads({thread});
        auto view = pane->my_web_view_current();
        view->on_load_finished = [&](bool) { loaded = true; };
        pump_until([&] { return loaded && pane->page_is_current(); });
        auto* widget = view->widget();
        auto clock = widget->get_frame_clock();
        auto connection = clock->signal_paint().connect([&] { painted = true; });
        widget->queue_draw();
        pump_until([&] { return painted; });
        connection.disconnect();
        view->on_load_finished = nullptr;
        return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    };

    std::printf("first page after start (1 message): %.1f ms\n", open(w.threads[4]));
    const char* names[] = {"1 message", "5 messages", "20 messages"};
    for (int size = 0; size < 3; ++size) {
        stats s;
        for (int round = 0; round < 30; ++round) {
            open(w.threads[5 + round % 2]);  // another page in between
            s.ms.push_back(open(w.threads[size]));
        }
        std::printf("%-12s median %.1f ms, p95 %.1f ms (30 openings)\n", names[size],
                    s.percentile(0.5), s.percentile(0.95));
    }

    // The web process's memory with the 20 messages shown, once their images
    // and frames had a second to arrive.
    {
        open(w.threads[2]);
        const auto until = clock_type::now() + std::chrono::seconds(1);
        while (clock_type::now() < until) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            g_usleep(1000);
        }
        std::printf("web process memory with 20 messages shown: %s\n",
                    web_process_memory().c_str());
    }

    // Twenty selections within 200 ms: the last thread's page is the one shown.
    {
        std::vector<std::shared_ptr<VKOThread>> order;
        for (int i = 0; i < 20; ++i) order.push_back(w.threads[i % 3]);
        order.push_back(w.threads[6]);
        const auto start = clock_type::now();
        bool loaded = false;
        auto view = pane->my_web_view_current();
        int loads = 0;
        view->on_load_finished = [&](bool) {
            ++loads;
            loaded = true;
        };
        for (auto& t : order) {
            pane->select_threads({t});
            g_usleep(9000);
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
        }
        pump_until([&] { return loaded && pane->page_is_current(); });
        const auto ms =
            std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
        std::printf("21 selections in %.0f ms: %d page load(s), last page shown %s\n", ms, loads,
                    pane->last_thread_zguid() == w.threads[6]->zguid() ? "yes" : "NO");
        view->on_load_finished = nullptr;
    }

    // Expanding 60 messages as the pane does it: 57 hidden messages in chunks
    // of 10, each chunk's call answered before the next one starts 300 ms
    // later. The figure is each chunk's evaluation, from the call to the
    // page's answer. Further expansions of fresh pages split that time: the
    // page function (timed inside the page), the style and layout it leaves
    // behind (forced right after it), and the rest of the round trip (the
    // script's text parsed, the messages between the processes); then the
    // frame painted after the answer, and the images the chunk set loading.
    {
        auto view = pane->my_web_view_current();
        const std::string html_template =
            VKOHtmlManager::shared().load_template(body_template::table_expand, false);
        // The page calls of an expansion's chunks, once their blocks are
        // rendered.
        struct chunk_call {
            std::string method;
            std::optional<nlohmann::json> parameter;
            int wait = 0;
        };
        const auto chunks = [&] {
            auto messages = VKOThreadUtility::messages_for_folder(*w.threads[3], nullptr);
            VKOOperationList ops;
            for (std::size_t at = 1; at + 2 < messages.size(); at += 10) {
                const auto end = std::min(messages.size() - 2, at + 10);
                const auto chunk = pane->make_expand_operations(
                    {messages.begin() + static_cast<long>(at),
                     messages.begin() + static_cast<long>(end)},
                    html_template, pane->last_render()->url->parent_path(), 300);
                ops.insert(ops.end(), chunk.begin(), chunk.end());
            }
            // Only the rendering steps run here; the bench makes the calls.
            platform::operation_queue queue("bench_expand", 1);
            VKOOperationList renders;
            std::vector<chunk_call> calls;
            for (std::size_t i = 0; i + 1 < ops.size(); i += 2) {
                renders.push_back(ops[i]);
                queue.add_operation(ops[i]);
                auto inject = std::static_pointer_cast<VKOJsExecuteOperation>(ops[i + 1]);
                calls.push_back({*inject->method, std::nullopt, inject->wait});
            }
            // They end on the store's queue, which does not wake the main loop.
            while (!std::all_of(renders.begin(), renders.end(),
                                [](const auto& op) { return op->is_finished(); })) {
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                g_usleep(200);
            }
            for (std::size_t i = 0; i < calls.size(); ++i)
                calls[i].parameter = renders[i]->result_as<nlohmann::json>();
            return calls;
        };
        const auto ms_since = [](clock_type::time_point from) {
            return std::chrono::duration<double, std::milli>(clock_type::now() - from).count();
        };
        const auto pause = [](double ms) {
            const auto until =
                clock_type::now() + std::chrono::microseconds(static_cast<long>(ms * 1000));
            while (clock_type::now() < until) {
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                g_usleep(1000);
            }
        };
        const auto evaluate = [&](const std::string& script) {
            std::optional<nlohmann::json> value;
            bool done = false;
            view->evaluate(script, [&](VKOScriptAnswer answer) {
                value = answer.value;
                done = true;
            });
            pump_until([&] { return done; });
            return value.value_or(nlohmann::json());
        };
        const auto painted = [&] {
            bool done = false;
            auto clock = view->widget()->get_frame_clock();
            auto connection = clock->signal_paint().connect([&] { done = true; });
            view->widget()->queue_draw();
            pump_until([&] { return done; });
            connection.disconnect();
        };
        const auto fresh_page = [&](int round) {
            open(w.threads[5 + round % 2]);
            open(w.threads[3]);
            pause(300);
        };
        constexpr int rounds = 3;

        // The window's main thread while the pane expands a thread as a click
        // on "more messages" does: a tick every millisecond at high priority
        // on the main loop; the longest wait between two ticks is the longest
        // the window could not answer, from just before the expansion until
        // every hidden message is on the page and painted.
        for (int thread : {2, 3}) {
            stats stall, whole;
            const auto blocks = VKOThreadUtility::messages_for_folder(*w.threads[thread], nullptr);
            for (int round = 0; round < rounds; ++round) {
                open(w.threads[5 + round % 2]);
                open(w.threads[thread]);
                pause(300);
                struct ticks {
                    clock_type::time_point last = clock_type::now();
                    double longest = 0;
                } watch;
                const auto source = g_timeout_add_full(
                    G_PRIORITY_HIGH, 1,
                    +[](gpointer data) -> gboolean {
                        auto& t = *static_cast<ticks*>(data);
                        const auto now = clock_type::now();
                        t.longest = std::max(t.longest, ms_between(t.last, now));
                        t.last = now;
                        return G_SOURCE_CONTINUE;
                    },
                    &watch, nullptr);
                pause(20);
                const auto start = clock_type::now();
                pane->expand_thread(true);
                while (evaluate("document.querySelectorAll('article.message').length") !=
                       nlohmann::json(blocks.size()))
                    pause(5);
                painted();
                whole.ms.push_back(ms_since(start));
                g_source_remove(source);
                stall.ms.push_back(watch.longest);
            }
            std::printf(
                "expanding the %zu-message thread (load %s): the main thread's longest stall "
                "median %.1f ms, worst %.1f ms; every message on the page and painted after "
                "median %.1f ms\n",
                blocks.size(), load_average().c_str(), stall.percentile(0.5), stall.percentile(1.0),
                whole.percentile(0.5));
        }

        stats evaluation, making;
        for (int round = 0; round < rounds; ++round) {
            fresh_page(round);
            const auto made = clock_type::now();
            const auto ops = chunks();
            making.ms.push_back(ms_since(made));
            for (const auto& op : ops) {
                bool done = false;
                const auto start = clock_type::now();
                view->call_js_function(op.method, op.parameter, [&](auto, auto) { done = true; });
                pump_until([&] { return done; });
                evaluation.ms.push_back(ms_since(start));
                pause(op.wait);
            }
        }
        std::printf(
            "expanding 60 messages (%d rounds of %zu chunks, load %s): each chunk "
            "evaluated in median %.1f ms, worst %.1f ms\n",
            rounds, evaluation.ms.size() / rounds, load_average().c_str(),
            evaluation.percentile(0.5), evaluation.percentile(1.0));
        std::printf(
            "  its 57 blocks rendered before the first chunk: median "
            "%.1f ms\n",
            making.percentile(0.5));

        // Each message's images are in its body's document, shown in a frame
        // of its block: the page records which of the chunk's frames load,
        // the images inside those, and when the last of them arrives.
        static constexpr char split_script[] =
            "(function () { var t0 = performance.now(); %CALL%;"
            " var t1 = performance.now(); document.body.getBoundingClientRect();"
            " var t2 = performance.now(); var bench = window.kova_bench = window.kova_bench ||"
            " {seen: new WeakSet()}; var c = bench.chunk = {start: t0, last: t0, frames: 0,"
            " loaded: 0, images: 0, loading: 0};"
            " var arrived = function () { c.last = Math.max(c.last, performance.now()); };"
            " var images = function (doc) { ++c.loaded; arrived();"
            " doc.querySelectorAll('img').forEach(function (i) { ++c.images;"
            " if (i.complete) return; ++c.loading; var done = function () {"
            " --c.loading; arrived(); }; i.addEventListener('load', done);"
            " i.addEventListener('error', done); }); };"
            " document.querySelectorAll('#expanded-messages iframe.message-body')"
            ".forEach(function (f) { if (bench.seen.has(f)) return; bench.seen.add(f);"
            " ++c.frames; var d = f.contentDocument;"
            " if (d && d.URL !== 'about:blank' && d.readyState === 'complete') images(d);"
            " else f.addEventListener('load', function () { images(f.contentDocument); },"
            " {once: true}); });"
            " return [t1 - t0, t2 - t1, c.frames]; })()";
        stats trip, call, layout, rest, carry, paint, arrived;
        int frames = 0, frames_loaded = 0, images_found = 0, not_arrived = 0;
        for (int round = 0; round < rounds; ++round) {
            fresh_page(round);
            for (const auto& op : chunks()) {
                std::string script = split_script;
                script.replace(script.find("%CALL%"), 6,
                               VKOPageWebView::js_function_text(op.method, op.parameter));
                // The same text handed to a function that does nothing: what
                // carrying and parsing the chunk's text costs by itself.
                const auto idle = clock_type::now();
                evaluate(VKOPageWebView::js_function_text("(function () {})", op.parameter));
                carry.ms.push_back(ms_since(idle));
                const auto start = clock_type::now();
                const auto answer = evaluate(script);
                const double round_trip = ms_since(start);
                painted();
                paint.ms.push_back(ms_since(start) - round_trip);
                if (!answer.is_array() || answer.size() != 3) {
                    std::printf("  the split's script failed on a chunk\n");
                    continue;
                }
                trip.ms.push_back(round_trip);
                call.ms.push_back(answer[0].get<double>());
                layout.ms.push_back(answer[1].get<double>());
                rest.ms.push_back(round_trip - answer[0].get<double>() - answer[1].get<double>());
                frames += answer[2].get<int>();
                pause(op.wait - (ms_since(start) - round_trip));
                const auto loaded = evaluate(
                    "(function () { var c = window.kova_bench.chunk;"
                    " return [c.last - c.start, c.loaded, c.images, c.loading]; })()");
                if (loaded[1].get<int>() > 0) arrived.ms.push_back(loaded[0].get<double>());
                frames_loaded += loaded[1].get<int>();
                images_found += loaded[2].get<int>();
                not_arrived += loaded[3].get<int>();
            }
        }
        std::printf(
            "  split, median and worst: evaluation %.1f, %.1f ms = page function "
            "%.1f, %.1f + forced style and layout %.1f, %.1f + the rest %.1f, %.1f (the same "
            "text given to an empty function: %.1f, %.1f); the frame painted %.1f, %.1f ms "
            "after the answer\n",
            trip.percentile(0.5), trip.percentile(1.0), call.percentile(0.5), call.percentile(1.0),
            layout.percentile(0.5), layout.percentile(1.0), rest.percentile(0.5),
            rest.percentile(1.0), carry.percentile(0.5), carry.percentile(1.0),
            paint.percentile(0.5), paint.percentile(1.0));
        std::printf(
            "  mail frames: %d of the %d the chunks brought loaded within 300 ms of the answer "
            "(a collapsed block's frame waits until it is opened), with %d images, %d of them "
            "still waiting",
            frames_loaded, frames, images_found, not_arrived);
        if (!arrived.ms.empty())
            std::printf("; the last arrival %.1f, %.1f ms after the call", arrived.percentile(0.5),
                        arrived.percentile(1.0));
        std::printf("\n");
    }
    window.hide();
    pane.reset();
    click_path(w);
    platform::entity::stack::set_default_stack(nullptr);
    fs::remove_all(w.root);
    return 0;
}
