// A reply's quote of a mail made mostly of unquoted image sources.
// The composer's auto-save tick on the main thread: an unchanged message
// (nothing is read or queued) and a changed one with a 1 MB body (the copy
// of the message and the queueing of its store write; the write itself runs
// on the composer's queue and is not counted).
// Reply on a thread whose message has a 4 KB (an everyday mail) or a 1 MB
// body, to the editor ready: the reply draft made on the composer queue,
// its window opened by the manager and the editor's page loaded and set up,
// up to the moment keys reach the body; a web view started ahead, as the
// application keeps one (needs a display; skipped without one). Also when
// the reply is drawn and still: the later of the page's first frame, the
// last frame the editor's view moved or changed size in the window and the
// last frame the page moved inside the view, watched for two seconds.
// Keys typed in a reply's window through the X server, each read off the
// screen when it shows in the body (needs a display).
#include <benchmark/benchmark.h>
#include <glib.h>
#include <gtkmm.h>
#include <gtkmm/init.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gdk/x11/gdkx.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Core/config/config.h"
#include "bench/display_bench.h"
#include "composer/drafts/composer_message_utility.h"
#include "composer/drafts/draft_html_utility.h"
#include "composer/drafts/draft_operations.h"
#include "composer/drafts/draft_utility.h"
#include "composer/window/composer_manager.h"
#include "composer/window/composer_session.h"
#include "composer/window/ui/composer_window.h"
#include "platform/entity/main_context.h"
#include "platform/entity/stack.h"
#include "platform/web/web_view.h"
#include "store/in_transaction.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"
#include "store/thread_utility.h"

namespace {

namespace fs = std::filesystem;
using platform::entity::transaction;
using clock_type = std::chrono::steady_clock;

// Turns the main loop as the application's does, sleeping while nothing is
// due (a spinning loop would take a core from the processes measured); a
// tick every 50 ms bounds each sleep so the limit is kept.
void pump_until(const std::function<bool()>& done) {
    const auto until = clock_type::now() + std::chrono::seconds(30);
    const guint tick = g_timeout_add(
        50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && clock_type::now() < until) g_main_context_iteration(nullptr, true);
    g_source_remove(tick);
}

struct world {
    std::shared_ptr<platform::entity::stack> store;
    std::shared_ptr<VKOLocalMessage> draft;
    std::unique_ptr<VKOReachability> offline = std::make_unique<VKOReachability>(nullptr);
    std::shared_ptr<VKOComposerSession> session;

    static world& shared() {
        static world w;
        return w;
    }

  private:
    world() {
        auto root = fs::temp_directory_path() / "kova_composer_bench";
        fs::remove_all(root);
        fs::create_directories(root);
        auto& config = VKOConfig::shared();
        config.app_file_path = root / "files";
        config.app_html_composer_path = root / "RenderComposer";
        store = std::make_shared<platform::entity::stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(root / "Kova.sqlite", std::nullopt, {},
                                     STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
        store->add_store(storage.store_options());
        platform::entity::stack::set_default_stack(store);
        std::string body;
        while (body.size() < (1u << 20)) body += "<p>A line of the body, with <b>bold</b>.</p>\n";
        std::shared_ptr<VKOLocalMessage> row;
        store->perform_write_and_wait([&](transaction& tx) {
            auto account = tx.insert<VKOAccount>();
            account->set_mail("me@example.com");
            account->set_accountType(raw_value(account_type::gmail));
            account->set_accountState(raw_value(account_state::enabled));
            auto drafts = tx.insert<VKOFolder>();
            drafts->set_account(account);
            drafts->set_folderType(raw_value(folder_type::draft));
            row = tx.insert<VKOLocalMessage>();
            row->set_account(account);
            row->set_sender(account);
            row->set_local_draft(1);
            row->set_zguid("BENCH-DRAFT");
            row->add_folders(drafts);
            row->set_html(body);
            VKOThreadUtility::attach_message_to_thread(account, row, tx);
        });
        draft = std::static_pointer_cast<VKOLocalMessage>(
            platform::entity::main_context::shared()->objects().object_with_id(row->entity(),
                                                                               row->row_id()));
        VKOComposerServices services;
        services.reachability = offline.get();
        services.perform_action = [](vko_action_type, VKOActionManager::arguments) {};
        session =
            std::make_shared<VKOComposerSession>(std::weak_ptr<VKOComposerSurface>(), services);
        session->start(draft, VKOComposerProxyMessageUtility::create_composer_message(draft));
    }
};

// The quote of a reply to 64 KB of mail that is mostly unquoted image
// sources (5,000 of them, all the same): the work should follow the size of
// the mail, not its images times its size.
void BM_QuoteUnquotedImageSources(benchmark::State& state) {
    constexpr std::size_t size = 64 * 1024;
    std::string html = "<p>An example text</p>";
    for (int i = 0; i < 5000; ++i) html += "<img src=x>";
    while (html.size() < size) html += "<p>More of the mail.</p>";
    VKOComposerContentBag bag(nullptr, nullptr);
    bag.composer_typex = composer_type::reply;
    bag.html = html;
    for (auto _ : state) benchmark::DoNotOptimize(VKODraftHtmlUtility::render_content(bag));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}
BENCHMARK(BM_QuoteUnquotedImageSources)->Unit(benchmark::kMillisecond);

void BM_AutoSaveTickUnchanged(benchmark::State& state) {
    auto& w = world::shared();
    std::size_t queued = 0;
    for (auto _ : state) {
        w.session->auto_save();
        queued += w.session->keeper().queue.operation_count();
    }
    state.counters["store_writes_queued"] = static_cast<double>(queued);
}
BENCHMARK(BM_AutoSaveTickUnchanged);

void BM_AutoSaveTickChanged(benchmark::State& state) {
    auto& w = world::shared();
    auto& message = *w.session->composer_message;
    for (auto _ : state) {
        message.html += "x";
        message.mark_modified();
        pump_until([&] { return message.is_modified(); });
        const auto start = clock_type::now();
        w.session->auto_save();
        const std::chrono::duration<double> main_thread = clock_type::now() - start;
        state.SetIterationTime(main_thread.count());
        pump_until([&] { return !w.session->auto_saving; });
    }
}
BENCHMARK(BM_AutoSaveTickChanged)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

using display_bench::wall_ms;

// Processor time, in milliseconds, of this process (all its threads) and
// of the processes it started (the web processes), read from /proc.
double own_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double descendants_cpu_ms() {
    std::map<int, int> parent;
    std::map<int, double> cpu;
    const double tick_ms = 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // Fields after the command's closing parenthesis: state, ppid, ...
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        std::vector<std::string> fields;
        while (rest >> field) fields.push_back(field);
        if (fields.size() < 13) continue;
        const int pid = std::stoi(name);
        parent[pid] = std::stoi(fields[1]);
        cpu[pid] = (std::stod(fields[11]) + std::stod(fields[12])) * tick_ms;
    }
    const int self = getpid();
    double total = 0;
    for (const auto& [pid, ms] : cpu) {
        int p = parent[pid];
        for (int depth = 0; p > 1 && p != self && depth < 16; ++depth) p = parent[p];
        if (p == self && pid != self) total += ms;
    }
    return total;
}

// The page's own stamps, in the program's script world from the document's
// start: its parse's end, the set-up call's entry and return (the page
// script assigns `vko_initialize`; the setter wraps it), its first frame
// after the parse, its load event and the page's own mark for the last part
// of the body shown.
const char* k_page_stamps =
    "(function () {"
    "  var inner;"
    "  function initialize(encoded) {"
    "    performance.mark('kova_initialize_entered');"
    "    try { return inner(encoded); } finally {"
    "      performance.mark('kova_initialize_returned');"
    "      window.webkit.messageHandlers.cmsg.postMessage({ kova_bench_initialized: 1 }); }"
    "  }"
    "  Object.defineProperty(window, 'vko_initialize', { configurable: true,"
    "    get: function () { return inner ? initialize : undefined; },"
    "    set: function (f) { inner = f; } });"
    "  document.addEventListener('DOMContentLoaded', function () {"
    "    requestAnimationFrame(function () { requestAnimationFrame(function () {"
    "      performance.mark('kova_first_frame'); }); });"
    "  });"
    "  window.addEventListener('load', function () { performance.mark('kova_load_event'); });"
    // The editor's place in the view, each frame for two seconds: the last
    // frame it moved (its height grows as the body goes in; that is no move).
    "  var place = null, since = performance.now();"
    "  function watch() {"
    "    var e = document.getElementById('vko_editor');"
    "    var r = e && e.getClientRects().length ? e.getBoundingClientRect() : null;"
    "    var now = r ? [r.top, r.left, r.width, window.scrollY, window.innerWidth,"
    "                   window.innerHeight].join(',') : '';"
    "    if (now !== place) {"
    "      place = now; performance.clearMarks('kova_moved'); performance.mark('kova_moved'); }"
    "    if (performance.now() - since < 2000) requestAnimationFrame(watch);"
    "  }"
    "  requestAnimationFrame(watch);"
    "})();";

// Stamps of one reply, in milliseconds from its start (-1: not seen).
struct reply_stamps {
    double start = 0;
    double own_cpu = 0, web_cpu = 0;
    // The main loop's longest turn while the reply opened, and when it ended.
    double longest_turn = 0, longest_turn_end = -1;
    double draft_made = -1, window = -1, committed = -1, finished = -1, doc_ready = -1, ready = -1;
    double dom_interactive = -1, content_loaded = -1, initialize_entered = -1,
           initialize_returned = -1, first_frame = -1, load_event = -1, filled = -1;
    // The last frame the page moved inside the view, and the last frame the
    // view moved or changed size in the window.
    double page_moved = -1, view_moved = -1;
    // Drawn and still: the later of the page's first frame and both moves.
    double still() const { return std::max({first_frame, page_moved, view_moved}); }
};

// Stamps the last frame at which a widget's place or size in its window
// changed.
struct place_watch {
    reply_stamps* stamps = nullptr;
    graphene_rect_t last{};
    bool seen = false;

    static gboolean tick(GtkWidget* widget, GdkFrameClock*, gpointer data) {
        auto& w = *static_cast<place_watch*>(data);
        graphene_rect_t bounds{};
        GtkWidget* root = GTK_WIDGET(gtk_widget_get_root(widget));
        if (root && gtk_widget_compute_bounds(widget, root, &bounds) &&
            (!w.seen || !graphene_rect_equal(&bounds, &w.last))) {
            w.seen = true;
            w.last = bounds;
            w.stamps->view_moved = wall_ms() - w.stamps->start;
        }
        return G_SOURCE_CONTINUE;
    }
};

// The set-up's answer is stamped when the page's `vko_initialize` has
// returned (the page stamps post it), whichever of the program's and this
// bench's handlers of "composer_doc_ready" ran first.
struct ready_probe {
    reply_stamps* stamps = nullptr;
    bool doc_ready = false, ready = false;
};

void on_load_event(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& stamps = *static_cast<reply_stamps*>(data);
    const double at = wall_ms() - stamps.start;
    if (event == WEBKIT_LOAD_COMMITTED) stamps.committed = at;
    if (event == WEBKIT_LOAD_FINISHED) stamps.finished = at;
}

void on_page_message(WebKitUserContentManager*, JSCValue* value, gpointer data) {
    auto& probe = *static_cast<ready_probe*>(data);
    char* json = jsc_value_to_json(value, 0);
    const std::string text = json ? json : "";
    g_free(json);
    const double at = wall_ms() - probe.stamps->start;
    if (text.find("composer_doc_ready") != std::string::npos && !probe.doc_ready) {
        probe.doc_ready = true;
        probe.stamps->doc_ready = at;
    }
    if (text.find("kova_bench_initialized") != std::string::npos && !probe.ready) {
        probe.ready = true;
        probe.stamps->ready = at;
    }
}

// Reads the page's marks into `stamps` once its first frame and load event
// have come.
void read_page_stamps(WebKitWebView* view, reply_stamps& stamps) {
    const char* script =
        "(function(){var t=performance.timing,o=performance.timeOrigin;"
        "function m(n){var e=performance.getEntriesByName(n);return e.length?o+e[0].startTime:-1;}"
        "return JSON.stringify([t.domInteractive,t.domContentLoadedEventEnd,"
        "m('kova_initialize_entered'),m('kova_initialize_returned'),"
        "m('kova_first_frame'),m('kova_load_event'),m('kova_filled'),m('kova_moved')]);})()";
    std::string answer;
    bool done = false;
    std::pair<std::string*, bool*> out{&answer, &done};
    const auto until = clock_type::now() + std::chrono::seconds(30);
    for (;;) {
        done = false;
        webkit_web_view_evaluate_javascript(
            view, script, -1, platform::web::script_world, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto& out = *static_cast<std::pair<std::string*, bool*>*>(data);
                if (auto* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                             result, nullptr)) {
                    char* text = jsc_value_to_string(value);
                    *out.first = text ? text : "";
                    g_free(text);
                    g_object_unref(value);
                }
                *out.second = true;
            },
            &out);
        pump_until([&] { return done; });
        if (answer.find("-1") == std::string::npos || clock_type::now() > until) break;
    }
    std::vector<double> v;
    for (const char* p = answer.c_str(); *p;) {
        char* end = nullptr;
        const double x = std::strtod(p, &end);
        if (end == p) {
            ++p;
            continue;
        }
        v.push_back(x < 0 ? x : x - stamps.start);
        p = end;
    }
    if (v.size() != 8) return;
    stamps.filled = v[6];
    stamps.page_moved = v[7];
    stamps.dom_interactive = v[0];
    stamps.content_loaded = v[1];
    stamps.initialize_entered = v[2];
    stamps.initialize_returned = v[3];
    stamps.first_frame = v[4];
    stamps.load_event = v[5];
}

// The received message a reply answers: `bytes` of HTML paragraphs, in an
// inbox of the bench's account.
std::shared_ptr<VKOComposerInfo> reply_to_a_message_of(std::size_t bytes) {
    auto& w = world::shared();
    std::string body;
    while (body.size() < bytes)
        body += "<p>On a day long ago, someone wrote a line of a <b>long</b> thread.</p>\n";
    auto info = std::make_shared<VKOComposerInfo>();
    w.store->perform_write_and_wait([&](transaction& tx) {
        auto account = in_transaction(tx, w.draft)->account();
        auto inbox = tx.insert<VKOFolder>();
        inbox->set_account(account);
        inbox->set_folderType(raw_value(folder_type::inbox));
        auto received = tx.insert<VKOMessage>();
        received->set_account(account);
        received->set_gmailThreadId("18c0ffee" + std::to_string(bytes));
        received->add_folders(inbox);
        received->set_subject("Quarterly figures");
        received->set_html(body);
        VKOThreadUtility::attach_message_to_thread(account, received, tx);
        info->selected_folder = inbox;
        info->reply_message = received;
    });
    info->type = composer_type::reply;
    return info;
}

// The composers' manager as the application sets it up, a web view started
// ahead for the next editor; `done_with_composers` takes both back.
std::shared_ptr<VKOComposerMacManager> composers() {
    auto manager = VKOComposerMacManager::shared();
    VKOComposerServices services;
    services.reachability = world::shared().offline.get();
    services.perform_action = [](vko_action_type, VKOActionManager::arguments) {};
    services.default_sender = [] { return std::optional<std::string>(); };
    manager->composer_services = services;
    VKOComposerWKWebView::keep_one_started();
    return manager;
}

void done_with_composers(VKOComposerMacManager& manager) {
    manager.composer_services = {};
    VKOComposerWKWebView::release_started();
}

// Closes a reply without asking and removes its draft: each reply starts
// from the one received message, as a user's does.
void close_reply(VKOComposerMacManager& manager, VKOComposerWindowController& controller) {
    auto draft = controller.composer()->session()->draft();
    controller.close_now();
    pump_until([&] { return manager.composer_count() == 0; });
    world::shared().store->perform_write_and_wait([&](transaction& tx) {
        if (auto row = in_transaction(tx, draft)) tx.remove(row);
    });
}

void BM_ReplyToEditorReady(benchmark::State& state) {
    if (!gtk_init_check()) return state.SkipWithError("no display");
    Gtk::init_gtkmm_internals();
    auto info = reply_to_a_message_of(static_cast<std::size_t>(state.range(0)));
    // As the application does: a web view started ahead for the next editor.
    auto manager = composers();
    std::vector<reply_stamps> runs;
    for (auto _ : state) {
        pump_until([] { return VKOComposerWKWebView::has_started_view(); });
        reply_stamps stamps;
        stamps.start = wall_ms();
        const double own_cpu_before = own_cpu_ms(), web_cpu_before = descendants_cpu_ms();
        const auto start = clock_type::now();
        // A tick every 5 ms: a late one shows the main loop was held.
        double last_tick = stamps.start;
        std::pair<reply_stamps*, double*> ticks{&stamps, &last_tick};
        const guint ticker = g_timeout_add(
            5,
            [](gpointer data) -> gboolean {
                auto& t = *static_cast<std::pair<reply_stamps*, double*>*>(data);
                const double now = wall_ms();
                if (now - *t.second > t.first->longest_turn) {
                    t.first->longest_turn = now - *t.second;
                    t.first->longest_turn_end = now - t.first->start;
                }
                *t.second = now;
                return G_SOURCE_CONTINUE;
            },
            &ticks);
        auto create = std::make_shared<VKODraftCreateDataOperation>();
        create->composer_info = info;
        create->set_complete_block([manager, &stamps](const std::shared_ptr<VKOBaseOperation>& op) {
            stamps.draft_made = wall_ms() - stamps.start;
            manager->launch_composer(op);
        });
        manager->composer_queue.add_operation(create);
        pump_until([&] { return manager->composer_count() == 1; });
        if (manager->composer_count() != 1) {
            g_source_remove(ticker);
            return state.SkipWithError("no composer opened");
        }
        stamps.window = wall_ms() - stamps.start;
        auto controller = manager->composers().back();
        auto web = controller->composer()->editor_view_controller()->web_view_controller();
        ready_probe probe;
        probe.stamps = &stamps;
        auto* view = WEBKIT_WEB_VIEW(web->composer_wk_web_view().widget()->gobj());
        auto* content = webkit_web_view_get_user_content_manager(view);
        // Added before the page's document starts: the page comes through
        // our scheme, answered on this main loop, which has not turned yet.
        auto* page_stamps =
            webkit_user_script_new_for_world(k_page_stamps, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                             platform::web::script_world, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, page_stamps);
        const auto handler = g_signal_connect(content, "script-message-received::cmsg",
                                              G_CALLBACK(on_page_message), &probe);
        const auto load_handler =
            g_signal_connect(view, "load-changed", G_CALLBACK(on_load_event), &stamps);
        place_watch placed;
        placed.stamps = &stamps;
        const guint place_tick =
            gtk_widget_add_tick_callback(GTK_WIDGET(view), place_watch::tick, &placed, nullptr);
        pump_until([&] { return probe.doc_ready; });
        pump_until([&] { return probe.ready; });
        const std::chrono::duration<double> elapsed = clock_type::now() - start;
        g_source_remove(ticker);
        stamps.own_cpu = own_cpu_ms() - own_cpu_before;
        stamps.web_cpu = descendants_cpu_ms() - web_cpu_before;
        g_signal_handler_disconnect(content, handler);
        if (!probe.ready) return state.SkipWithError("the editor never got ready");
        state.SetIterationTime(elapsed.count());
        // Still for a while past the page's own watch, so that a late move
        // is seen.
        const auto watched = clock_type::now() + std::chrono::milliseconds(2200);
        pump_until([&] { return clock_type::now() > watched; });
        gtk_widget_remove_tick_callback(GTK_WIDGET(view), place_tick);
        read_page_stamps(view, stamps);
        g_signal_handler_disconnect(view, load_handler);
        webkit_user_content_manager_remove_script(content, page_stamps);
        webkit_user_script_unref(page_stamps);
        runs.push_back(stamps);
        close_reply(*manager, *controller);
    }
    auto median = [&runs](double reply_stamps::*field) {
        std::vector<double> v;
        for (const auto& run : runs) v.push_back(run.*field);
        std::sort(v.begin(), v.end());
        return v.empty() ? -1.0 : v[v.size() / 2];
    };
    state.counters["kova_cpu_ms"] = median(&reply_stamps::own_cpu);
    state.counters["web_cpu_ms"] = median(&reply_stamps::web_cpu);
    state.counters["longest_turn_ms"] = median(&reply_stamps::longest_turn);
    state.counters["longest_turn_end_ms"] = median(&reply_stamps::longest_turn_end);
    state.counters["at_draft_made_ms"] = median(&reply_stamps::draft_made);
    state.counters["at_window_ms"] = median(&reply_stamps::window);
    state.counters["at_committed_ms"] = median(&reply_stamps::committed);
    state.counters["at_dom_interactive_ms"] = median(&reply_stamps::dom_interactive);
    state.counters["at_content_loaded_ms"] = median(&reply_stamps::content_loaded);
    state.counters["at_doc_ready_ms"] = median(&reply_stamps::doc_ready);
    state.counters["at_initialize_entered_ms"] = median(&reply_stamps::initialize_entered);
    state.counters["at_initialize_returned_ms"] = median(&reply_stamps::initialize_returned);
    state.counters["at_ready_ms"] = median(&reply_stamps::ready);
    state.counters["at_first_frame_ms"] = median(&reply_stamps::first_frame);
    state.counters["at_load_event_ms"] = median(&reply_stamps::load_event);
    state.counters["at_finished_ms"] = median(&reply_stamps::finished);
    state.counters["at_filled_ms"] = median(&reply_stamps::filled);
    state.counters["at_page_moved_ms"] = median(&reply_stamps::page_moved);
    state.counters["at_view_moved_ms"] = median(&reply_stamps::view_moved);
    std::vector<double> still;
    for (const auto& run : runs) still.push_back(run.still());
    std::sort(still.begin(), still.end());
    state.counters["at_drawn_and_still_ms"] = still.empty() ? -1.0 : still[still.size() / 2];
    done_with_composers(*manager);
}
BENCHMARK(BM_ReplyToEditorReady)
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// A user's typing in a reply's window, read off the screen as a user reads
// it: the reply opened as the reply command opens it (its window with the
// recipients, the subject, the formatting toolbar and the body), the window
// given the keyboard, the pointer pressed on the body's first line once its
// quote is all in, then 200 keys through the X server at 20 ms each. The
// body's part of the screen is watched through the X server's damage
// reports: from each key sent to the first change that can show it (once
// the key is in the body), and from the last key sent to the body's last
// change. On the way: when the body had each key, and when the page's next
// frame started. Argument: the quoted message's size in KB (4 for an
// everyday reply). Each round is a new reply.
void BM_KeysToScreenInAReplyWindow(benchmark::State& state) {
    if (!gtk_init_check()) return state.SkipWithError("no display");
    Gtk::init_gtkmm_internals();
    // A blinking caret would change the screen between keys.
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
    auto info = reply_to_a_message_of(static_cast<std::size_t>(state.range(0)) << 10);
    auto manager = composers();
    Display* x = XOpenDisplay(nullptr);
    if (!x) return state.SkipWithError("no X connection");
    const std::string keys = display_bench::everyday_keys();
    std::vector<double> key_shown, last_shown, in_body, page_frame, drawn, page_to_window,
        frame_length;
    std::size_t keys_not_in_body = 0, frame_count = 0, key_count = 0;
    for (auto _ : state) {
        pump_until([] { return VKOComposerWKWebView::has_started_view(); });
        auto create = std::make_shared<VKODraftCreateDataOperation>();
        create->composer_info = info;
        create->set_complete_block([manager](const std::shared_ptr<VKOBaseOperation>& op) {
            manager->launch_composer(op);
        });
        manager->composer_queue.add_operation(create);
        pump_until([&] { return manager->composer_count() == 1; });
        if (manager->composer_count() != 1) return state.SkipWithError("no composer opened");
        auto controller = manager->composers().back();
        auto web = controller->composer()->editor_view_controller()->web_view_controller();
        auto* view = WEBKIT_WEB_VIEW(web->composer_wk_web_view().widget()->gobj());
        auto* content = webkit_web_view_get_user_content_manager(view);
        // Added before the page's document starts (it comes through our
        // scheme, answered on this main loop, which has not turned yet).
        auto* stamps = webkit_user_script_new_for_world(
            display_bench::k_input_stamps, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, platform::web::script_world, nullptr,
            nullptr);
        webkit_user_content_manager_add_script(content, stamps);
        auto evaluate = [&](const char* script) {
            std::string answer;
            bool done = false;
            std::pair<std::string*, bool*> out{&answer, &done};
            webkit_web_view_evaluate_javascript(
                view, script, -1, platform::web::script_world, nullptr, nullptr,
                [](GObject* view, GAsyncResult* result, gpointer data) {
                    auto& out = *static_cast<std::pair<std::string*, bool*>*>(data);
                    if (auto* value = webkit_web_view_evaluate_javascript_finish(
                            WEBKIT_WEB_VIEW(view), result, nullptr)) {
                        char* text = jsc_value_to_json(value, 0);
                        *out.first = text ? text : "";
                        g_free(text);
                        g_object_unref(value);
                    }
                    *out.second = true;
                },
                &out);
            pump_until([&] { return done; });
            return answer;
        };
        pump_until(
            [&] { return evaluate("performance.getEntriesByName('kova_filled').length") == "1"; });
        auto* window = controller->window();
        auto* surface = gtk_native_get_surface(GTK_NATIVE(window->gobj()));
        graphene_rect_t body{};
        if (!surface || !GDK_IS_X11_SURFACE(surface) ||
            !gtk_widget_compute_bounds(GTK_WIDGET(view), GTK_WIDGET(window->gobj()), &body))
            return state.SkipWithError("the body is not on the X screen");
        double dx = 0, dy = 0;
        gtk_native_get_surface_transform(GTK_NATIVE(window->gobj()), &dx, &dy);
        const ::Window xid = gdk_x11_surface_get_xid(surface);
        const int left = static_cast<int>(body.origin.x + dx);
        const int top = static_cast<int>(body.origin.y + dy);
        XRaiseWindow(x, xid);
        XSetInputFocus(x, xid, RevertToParent, CurrentTime);
        XSync(x, False);
        pump_until([&] { return window->is_active(); });
        // On the reply's own first line, above the quote.
        int root_x = 0, root_y = 0;
        ::Window child = 0;
        XTranslateCoordinates(x, xid, DefaultRootWindow(x), left + 60, top + 12, &root_x, &root_y,
                              &child);
        XTestFakeMotionEvent(x, -1, root_x, root_y, CurrentTime);
        XTestFakeButtonEvent(x, 1, True, CurrentTime);
        XTestFakeButtonEvent(x, 1, False, CurrentTime);
        XFlush(x);
        const auto settle = clock_type::now() + std::chrono::milliseconds(500);
        pump_until([&] { return clock_type::now() > settle; });
        // The body but its right edge, where the page's scroll bar shows
        // while the pointer moves over it.
        std::optional<display_bench::screen_watch> watch(
            std::in_place, xid, static_cast<int>(body.size.width) - 40,
            static_cast<int>(body.size.height), left, top);
        pump_until([&] { return watch->watching(); });
        evaluate("window.kova_inputs = []; window.kova_input_frames = []; 1");
        std::optional<display_bench::window_frames> frames(std::in_place,
                                                           GTK_WIDGET(window->gobj()));
        std::optional<display_bench::typist> hands(std::in_place, keys,
                                                   std::chrono::milliseconds(20));
        pump_until([&] { return hands->done(); });
        // Settled: the body unchanged for a second.
        pump_until([&] { return wall_ms() - watch->last_change() > 1000; });
        const auto changes = watch->change_times();
        const auto& sent = hands->sent();
        last_shown.push_back(watch->last_change() - hands->last_sent());
        state.SetIterationTime((wall_ms() - hands->last_sent()) / 1000);
        const auto page = nlohmann::json::parse(
            evaluate("[window.kova_inputs, window.kova_input_frames]"), nullptr, false);
        const std::size_t reached = page.is_array() && page.size() == 2 ? page[0].size() : 0;
        // A round whose keys did not each reach the body once is counted,
        // not timed.
        if (reached != sent.size())
            keys_not_in_body += sent.size() - std::min(reached, sent.size());
        for (std::size_t i = 0; reached == sent.size() && i < sent.size(); ++i) {
            const double in = page[0][i].get<double>();
            const double shown = display_bench::shown_at(changes, sent[i], in);
            if (shown < 0) return state.SkipWithError("a key never showed");
            key_shown.push_back(shown - sent[i]);
            in_body.push_back(in - sent[i]);
            if (!page[1][i].is_number()) continue;
            const double frame = page[1][i].get<double>();
            page_frame.push_back(frame - sent[i]);
            // The window's first frame drawn after the page's frame started.
            const auto& ends = frames->times();
            if (auto end = std::lower_bound(ends.begin(), ends.end(), frame); end != ends.end()) {
                drawn.push_back(*end - sent[i]);
                page_to_window.push_back(*end - frame);
            }
        }
        for (double ms : frames->lengths()) frame_length.push_back(ms);
        frame_count += frames->times().size();
        key_count += sent.size();
        frames.reset();
        watch.reset();
        hands.reset();
        webkit_user_content_manager_remove_script(content, stamps);
        webkit_user_script_unref(stamps);
        close_reply(*manager, *controller);
    }
    XCloseDisplay(x);
    using display_bench::report;
    report(state, "key_shown", key_shown);
    report(state, "last_key_shown", last_shown);
    report(state, "key_in_body", in_body);
    report(state, "key_page_frame", page_frame);
    report(state, "key_drawn", drawn);
    report(state, "page_frame_to_window_frame", page_to_window);
    report(state, "window_frame", frame_length);
    state.counters["window_frames_per_key"] =
        static_cast<double>(frame_count) / static_cast<double>(std::max<std::size_t>(key_count, 1));
    if (keys_not_in_body)
        state.counters["keys_not_in_body"] = static_cast<double>(keys_not_in_body);
    done_with_composers(*manager);
}
BENCHMARK(BM_KeysToScreenInAReplyWindow)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    // The window benchmarks draw as the program does.
    display_bench::start_as_the_program(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
