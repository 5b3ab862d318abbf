// The body editor on a display (run under xvfb-run; skipped without one):
// - the page's load, from the call to the first read of its HTML back, which
//   comes once the page has told it is ready, and the main thread's time for
//   the turn that stored that read (it carries the whole body);
// - keys typed through XTest above an empty draft and above a 1 MB quoted
//   thread: from the key sent to the X server to the first frame after the
//   change and to the second frame (both stamped on the wall clock: the
//   page's own performance clock is in another process), and where a key's
//   time goes inside the page;
// - while typing, the reads of the HTML back into the message: their mean
//   rate, and the longest the main thread was held by a turn that stored
//   one;
// - a user's typing above a reply's 1 MB quote, read off the screen: the
//   quote as a reply quotes a plain-text or an HTML message, a press of the
//   pointer in the body (or not) before the keys, then 200 keys through the
//   X server at 20 ms each; from the last key sent to the last change of the
//   window's pixels (caret blinking off), and from each key sent to the
//   first change that can show it; and the same right after the reply
//   opens (its first key too), while its quote may still be going into the
//   page. Run it in a
//   session with its accessibility bus (dbus-run-session), as a desktop
//   has one;
// - a reply opened and left alone: when its window last changed.
// GTK's renderer and the way the web engine hands pages over are chosen as
// the program chooses them: on a display without direct rendering (Xvfb)
// that is cairo and shared memory, not OpenGL in a software rasteriser; and
// cairo's frame memory is kept as the program keeps it.
#include <benchmark/benchmark.h>
#include <gtkmm.h>
#include <gtkmm/init.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/config/config.h"
#include "bench/display_bench.h"
#include "composer/drafts/draft_html_utility.h"
#include "composer/editor/ui/editor_view_controller.h"
#include "composer/editor/ui/editor_web_view_controller.h"
#include "content/html_manager.h"
#include "platform/entity/main_context.h"
#include "platform/foundation/file_system.h"
#include "platform/web/engine.h"
#include "platform/web/web_view.h"

#include <gdk/x11/gdkx.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using display_bench::k_input_stamps;
using display_bench::report;
using display_bench::screen_watch;
using display_bench::typist;
using display_bench::wall_ms;
using display_bench::window_frames;

// Of this run alone: a run beside it (another build's) removes its own.
const fs::path k_root =
    fs::temp_directory_path() / ("kova_editor_bench_" + std::to_string(::getpid()));

class bench_message : public VKOComposerMessageProtocol {
  public:
    bool is_signature_editor() const override { return false; }
};

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// The main thread's own processor time: what a turn cost it, whatever else
// the shared machine ran meanwhile.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Runs the main loop until `done` or the limit; `turn` gets the length of
// each turn that ran something, on the wall clock and in the main thread's
// processor time. The loop waits in poll as the application's does (a
// loop that spins burns a core in the very process being measured) and
// times only the dispatch, not the wait.
using turn_handler = std::function<void(double wall, double cpu)>;
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                const turn_handler& turn = {}) {
    const auto until = clock_type::now() + limit;
    auto* context = g_main_context_default();
    std::vector<GPollFD> fds(16);
    while (!done()) {
        if (clock_type::now() > until) return false;
        if (!g_main_context_acquire(context)) return false;
        gint priority = 0;
        g_main_context_prepare(context, &priority);
        gint timeout = -1;
        gint count;
        while ((count = g_main_context_query(context, priority, &timeout, fds.data(),
                                             static_cast<gint>(fds.size()))) >
               static_cast<gint>(fds.size()))
            fds.resize(count);
        // Bounded, so `done` and the limit are looked at now and then.
        g_poll(fds.data(), count, timeout < 0 || timeout > 5 ? 5 : timeout);
        if (g_main_context_check(context, priority, fds.data(), count)) {
            const auto start = clock_type::now();
            const double cpu = thread_cpu_ms();
            g_main_context_dispatch(context);
            if (turn) turn(ms_since(start), thread_cpu_ms() - cpu);
        }
        g_main_context_release(context);
    }
    return true;
}

void pause(int ms, const turn_handler& turn = {}) {
    const auto until = clock_type::now() + std::chrono::milliseconds(ms);
    pump_until([&] { return clock_type::now() > until; }, std::chrono::milliseconds(ms + 1000),
               turn);
}

std::string quoted_thread(std::size_t bytes) {
    std::string quote = "<blockquote class=\"gmail_quote\">";
    for (int i = 0; quote.size() < bytes; ++i)
        quote += "<p>On a day long ago, someone wrote line " + std::to_string(i) +
                 " of a <b>long</b> thread, <a href=\"https://example.org/" + std::to_string(i) +
                 "\">with a link</a>.</p>";
    return quote + "</blockquote>";
}

struct editor {
    std::shared_ptr<bench_message> message = std::make_shared<bench_message>();
    // With `toolbar`, the body as a composer window has it: the formatting
    // toolbar above the page, following the caret's format.
    std::shared_ptr<VKOComposerEditorViewController> pane;
    std::shared_ptr<VKOComposerEditorWebViewController> controller;
    Gtk::Window* window = nullptr;
    Display* x = XOpenDisplay(nullptr);

    explicit editor(const std::string& name, bool toolbar = false) {
        const VKOEditorServices services{
            .open_url = [](const std::string&) { return false; },
            .compose_to = [](const std::string&) {},
            .present_error = [](const VKOError&) {},
        };
        message->type = composer_type::reply;
        message->composer_folder = k_root / "RenderComposer" / name;
        fs::create_directories(*message->composer_folder);
        window = new Gtk::Window();
        window->set_default_size(900, 700);
        if (toolbar) {
            pane = std::make_shared<VKOComposerEditorViewController>(services);
            pane->composer_message = message;
            pane->toolbar_controller()->composer_message = message;
            pane->toolbar_controller()->set_up(message);
            controller = pane->web_view_controller();
            window->set_child(pane->view());
        } else {
            controller = std::make_shared<VKOComposerEditorWebViewController>(services);
            window->set_child(controller->view());
        }
        controller->composer_message = message;
    }
    ~editor() {
        window->destroy();
        if (x) XCloseDisplay(x);
    }

    // The page loaded with the body, then the window shown; the milliseconds
    // until its HTML came back, or a negative number when it never did.
    // `handed_over` gets the milliseconds until the load was handed to the
    // engine (the page file written).
    // `read_cpu` gets the main thread's processor time of the turn that
    // stored that first read. `shown` runs once the X server shows the
    // window.
    double load(const std::string& body, double* handed_over = nullptr, double* read_cpu = nullptr,
                const std::function<void()>& shown = {}) {
        message->html = body + "<br/>";
        const auto start = clock_type::now();
        if (!controller->load_editor_page()) return -1;
        if (handed_over) *handed_over = ms_since(start);
        // As the composer does: the page is loading when its window shows.
        window->present();
        bool told = !shown;
        auto stored = [&] { return message->html.size() >= 4 && message->html.ends_with("<br>"); };
        const bool read = pump_until(stored, std::chrono::seconds(60), [&](double, double cpu) {
            if (read_cpu && *read_cpu < 0 && stored()) *read_cpu = cpu;
            if (!told && window->get_mapped()) {
                told = true;
                gdk_display_sync(gdk_display_get_default());
                shown();
            }
        });
        return read ? ms_since(start) : -1;
    }

    // Asks for the X keyboard focus for the window, its body focused in it.
    bool ask_focus() {
        auto* surface = gtk_native_get_surface(GTK_NATIVE(window->gobj()));
        if (!x || !surface || !GDK_IS_X11_SURFACE(surface)) return false;
        const auto xid = gdk_x11_surface_get_xid(surface);
        XRaiseWindow(x, xid);
        XSetInputFocus(x, xid, RevertToParent, CurrentTime);
        XSync(x, False);
        controller->composer_wk_web_view().widget()->grab_focus();
        return true;
    }

    // Gives the window the X keyboard focus.
    bool focus() {
        return ask_focus() &&
               pump_until([&] { return window->is_active(); }, std::chrono::seconds(5));
    }

    ::Window xid() {
        return gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window->gobj())));
    }

    // The window's place on the screen.
    std::pair<int, int> origin() {
        auto* surface = gtk_native_get_surface(GTK_NATIVE(window->gobj()));
        int x_at = 0, y_at = 0;
        ::Window child = 0;
        XTranslateCoordinates(x, gdk_x11_surface_get_xid(surface), DefaultRootWindow(x), 0, 0,
                              &x_at, &y_at, &child);
        return {x_at, y_at};
    }

    // A press and release of the first button at (px, py) of the page.
    void click(int px, int py) {
        const auto [ox, oy] = origin();
        graphene_point_t at{};
        const graphene_point_t from{static_cast<float>(px), static_cast<float>(py)};
        gtk_widget_compute_point(controller->composer_wk_web_view().widget()->gobj(),
                                 GTK_WIDGET(window->gobj()), &from, &at);
        double dx = 0, dy = 0;
        gtk_native_get_surface_transform(GTK_NATIVE(window->gobj()), &dx, &dy);
        XTestFakeMotionEvent(x, -1, ox + static_cast<int>(at.x + dx),
                             oy + static_cast<int>(at.y + dy), CurrentTime);
        XTestFakeButtonEvent(x, 1, True, CurrentTime);
        XTestFakeButtonEvent(x, 1, False, CurrentTime);
        XFlush(x);
    }

    void key(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(x, sym);
        XTestFakeKeyEvent(x, code, True, CurrentTime);
        XTestFakeKeyEvent(x, code, False, CurrentTime);
        XFlush(x);
    }

    std::optional<nlohmann::json> eval(const std::string& script) {
        std::optional<platform::script_answer> answer;
        controller->composer_wk_web_view().evaluate(
            script, [&](platform::script_answer a) { answer = std::move(a); });
        pump_until([&] { return answer.has_value(); }, std::chrono::seconds(30));
        if (!answer) return std::nullopt;
        return answer->value;
    }
};

// A script of the bench's own, run in the page's script world at the start
// of each document the editor loads, while this lives.
class page_script {
  public:
    page_script(editor& e, const char* source)
        : content_(webkit_web_view_get_user_content_manager(
              WEBKIT_WEB_VIEW(e.controller->composer_wk_web_view().widget()->gobj()))),
          script_(webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                   platform::web::script_world, nullptr, nullptr)) {
        webkit_user_content_manager_add_script(content_, script_);
    }
    ~page_script() {
        webkit_user_content_manager_remove_script(content_, script_);
        webkit_user_script_unref(script_);
    }
    page_script(const page_script&) = delete;
    page_script& operator=(const page_script&) = delete;

  private:
    WebKitUserContentManager* content_;
    WebKitUserScript* script_;
};

// The page stamps, on the wall clock, for each change: the first animation
// frame after it (the frame that will show it starts) and the second (the
// start of the frame after the one that showed it; a full frame interval
// after the first, so at 60 Hz this reading can never be under 16.7 ms).
const char* k_frame_stamps =
    "(function () {"
    "  window.kova_frames = [];"
    "  function now() { return performance.timeOrigin + performance.now(); }"
    "  document.addEventListener('input', function () {"
    "    var stamp = {};"
    "    window.kova_frames.push(stamp);"
    "    requestAnimationFrame(function () {"
    "      stamp.first = now();"
    "      requestAnimationFrame(function () { stamp.second = now(); });"
    "    });"
    "  }, true);"
    "  return 1;"
    "})()";

// Where a key's time goes inside the page, timed there (milliseconds, per
// key, medians of 20): the engine's insertion of one character at the
// caret, the layout after it, what the page's selection report asks of
// the engine (command states and the computed style at the caret), and a
// read of the HTML.
const char* k_key_work =
    "(function () {"
    "  var ed = document.getElementById('vko_editor');"
    "  var t = { insert: [], layout: [], selection: [], read: [] };"
    "  for (var i = 0; i < 20; ++i) {"
    "    var t0 = performance.now();"
    "    document.execCommand('insertText', false, 'x');"
    "    var t1 = performance.now();"
    "    var h = ed.scrollHeight;"
    "    var t2 = performance.now();"
    "    ['bold', 'italic', 'underline', 'strikethrough', 'justifyLeft', 'justifyCenter',"
    "     'justifyRight'].forEach(function (n) { document.queryCommandState(n); });"
    "    var node = window.getSelection().getRangeAt(0).startContainer;"
    "    if (node.nodeType !== 1) node = node.parentElement;"
    "    var style = getComputedStyle(node);"
    "    var f = style.fontFamily + style.fontSize + style.color;"
    "    var t3 = performance.now();"
    "    var n = vko_html().length;"
    "    var t4 = performance.now();"
    "    t.insert.push(t1 - t0); t.layout.push(t2 - t1); t.selection.push(t3 - t2);"
    "    t.read.push(t4 - t3);"
    "  }"
    "  function median(v) { v.sort(function (a, b) { return a - b; }); return v[10]; }"
    "  return [median(t.insert), median(t.layout), median(t.selection), median(t.read)];"
    "})()";

// Where a load's time goes, each from the call that loads the page (wall
// clock, milliseconds): the page file handed over, the engine's load events
// seen here, the page's own navigation stamps, its first frame drawn after
// the document was parsed and its load event, the ready message and the
// first read of the HTML back.
struct load_marks {
    double handed_over = -1, started = -1, committed = -1, finished = -1, ready = -1, read = -1,
           read_cpu = -1;
    double response_end = -1, dom_interactive = -1, content_loaded = -1, first_frame = -1,
           load_event = -1;
};

// Stamps the page's first frame after the parse (the second animation frame
// after DOMContentLoaded starts once the first was drawn) and its load event.
const char* k_load_stamps =
    "document.addEventListener('DOMContentLoaded', function () {"
    "  requestAnimationFrame(function () { requestAnimationFrame(function () {"
    "    performance.mark('kova_first_frame');"
    "  }); });"
    "});"
    "window.addEventListener('load', function () { performance.mark('kova_load_event'); });";

void on_load_event(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& marks = *static_cast<std::pair<load_marks*, double>*>(data);
    const double at = wall_ms() - marks.second;
    if (event == WEBKIT_LOAD_STARTED) marks.first->started = at;
    if (event == WEBKIT_LOAD_COMMITTED) marks.first->committed = at;
    if (event == WEBKIT_LOAD_FINISHED) marks.first->finished = at;
}

void on_ready_message(WebKitUserContentManager*, JSCValue* value, gpointer data) {
    auto& marks = *static_cast<std::pair<load_marks*, double>*>(data);
    char* text = jsc_value_to_json(value, 0);
    const bool ready = text && std::string(text).find("composer_doc_ready") != std::string::npos;
    g_free(text);
    if (ready && marks.first->ready < 0) marks.first->ready = wall_ms() - marks.second;
}

// A page loaded into a new editor above `quote_bytes` (first argument) of
// quoted thread. The second argument says what the editor finds: 0 nothing
// (it starts the web process), 1 a view started ahead, 2 a reader's page
// open (whose process it shares), 3 both, as in the application.
void BM_PageLoad(benchmark::State& state) {
    if (!gtk_init_check()) return state.SkipWithError("no display");
    Gtk::init_gtkmm_internals();
    const auto quote_bytes = static_cast<std::size_t>(state.range(0));
    const bool started_ahead = state.range(1) & 1;
    std::optional<platform::web::WebView> reader;
    if (state.range(1) & 2) {
        reader.emplace(platform::web::WebView::Options{});
        bool loaded = false;
        reader->on_load_finished([&](bool) { loaded = true; });
        reader->load_html("<p>a message</p>", "render");
        if (!pump_until([&] { return loaded; }, std::chrono::seconds(60)))
            return state.SkipWithError("the reader's page never loaded");
    }
    if (started_ahead) VKOComposerWKWebView::keep_one_started();
    std::vector<double> loads, handed_over, started, committed, interactive, loaded, ready,
        first_frame, load_event, finished, serialise, layout, read_cpu;
    int n = 0;
    for (auto _ : state) {
        if (started_ahead && !pump_until([] { return VKOComposerWKWebView::has_started_view(); },
                                         std::chrono::seconds(60)))
            return state.SkipWithError("no view started ahead");
        editor e("load" + std::to_string(quote_bytes) + "_" + std::to_string(++n));
        load_marks marks;
        std::pair<load_marks*, double> stamp{&marks, 0};
        auto* view = WEBKIT_WEB_VIEW(e.controller->composer_wk_web_view().widget()->gobj());
        const auto load_handler =
            g_signal_connect(view, "load-changed", G_CALLBACK(on_load_event), &stamp);
        auto* content = webkit_web_view_get_user_content_manager(view);
        const auto ready_handler = g_signal_connect(content, "script-message-received::cmsg",
                                                    G_CALLBACK(on_ready_message), &stamp);
        std::optional<page_script> stamps(std::in_place, e, k_load_stamps);
        const std::string body = quote_bytes ? quoted_thread(quote_bytes) : "<p>hi</p>";
        stamp.second = wall_ms();
        const double ms = e.load(body, &marks.handed_over, &marks.read_cpu);
        g_signal_handler_disconnect(view, load_handler);
        g_signal_handler_disconnect(content, ready_handler);
        if (ms < 0) return state.SkipWithError("the page never answered");
        // The page's own stamps, on the same wall clock; its marks may come
        // after the first read, so they are waited for.
        pump_until(
            [&] {
                auto n = e.eval("performance.getEntriesByType('mark').length");
                return n && n->is_number() && n->get<int>() >= 2;
            },
            std::chrono::seconds(30));
        stamps.reset();
        if (auto t = e.eval("(function(){var t=performance.timing,o=performance.timeOrigin;"
                            "function m(n){var e=performance.getEntriesByName(n);"
                            "return e.length?o+e[0].startTime:-1;}"
                            "return [t.responseEnd,t.domInteractive,t.domContentLoadedEventEnd,"
                            "m('kova_first_frame'),m('kova_load_event')];})()");
            t && t->is_array() && t->size() == 5) {
            marks.response_end = (*t)[0].get<double>() - stamp.second;
            marks.dom_interactive = (*t)[1].get<double>() - stamp.second;
            marks.content_loaded = (*t)[2].get<double>() - stamp.second;
            marks.first_frame = (*t)[3].get<double>() - stamp.second;
            marks.load_event = (*t)[4].get<double>() - stamp.second;
        }
        // What the page's own work costs once loaded, timed in the page: one
        // serialisation of the whole body, and one layout of all of it.
        if (auto t = e.eval("(function(){var ed=document.getElementById('vko_editor');"
                            "var t0=performance.now();var n=ed.innerHTML.length;"
                            "var t1=performance.now();ed.style.width='600px';"
                            "var h=ed.offsetHeight;var t2=performance.now();"
                            "ed.style.width='';return [t1-t0,t2-t1];})()");
            t && t->is_array() && t->size() == 2) {
            serialise.push_back((*t)[0].get<double>());
            layout.push_back((*t)[1].get<double>());
        }
        loads.push_back(ms);
        read_cpu.push_back(marks.read_cpu);
        handed_over.push_back(marks.handed_over);
        first_frame.push_back(marks.first_frame);
        load_event.push_back(marks.load_event);
        started.push_back(marks.started);
        committed.push_back(marks.committed);
        interactive.push_back(marks.dom_interactive);
        loaded.push_back(marks.content_loaded);
        ready.push_back(marks.ready);
        finished.push_back(marks.finished);
        state.SetIterationTime(ms / 1000);
    }
    report(state, "load", loads);
    // The read at load carries the whole body to the program.
    report(state, "first_read_turn_cpu", read_cpu);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["at_handed_over_ms"] = median(handed_over);
    if (!serialise.empty()) state.counters["page_serialise_ms"] = median(serialise);
    if (!layout.empty()) state.counters["page_layout_ms"] = median(layout);
    state.counters["at_first_frame_ms"] = median(first_frame);
    state.counters["at_load_event_ms"] = median(load_event);
    state.counters["at_started_ms"] = median(started);
    state.counters["at_committed_ms"] = median(committed);
    state.counters["at_dom_interactive_ms"] = median(interactive);
    state.counters["at_content_loaded_ms"] = median(loaded);
    state.counters["at_doc_ready_ms"] = median(ready);
    state.counters["at_finished_ms"] = median(finished);
    if (started_ahead) VKOComposerWKWebView::release_started();
}
BENCHMARK(BM_PageLoad)
    ->ArgsProduct({{0, 1 << 20}, {0, 1, 2, 3}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// `quote_bytes` of quoted thread under the caret; 40 keys at about ten a
// second, as a quick typist types.
// With `once_shown`, the typing starts when the whole body is in the page;
// otherwise 300 ms after the first read, while a long body may still be
// going in.
void type_above(benchmark::State& state, std::size_t quote_bytes, bool once_shown = false) {
    if (!gtk_init_check()) return state.SkipWithError("no display");
    Gtk::init_gtkmm_internals();
    editor e("typing" + std::to_string(quote_bytes));
    const std::string body =
        quote_bytes ? "<p><br></p>" + quoted_thread(quote_bytes) : "<p><br></p>";
    if (e.load(body) < 0) return state.SkipWithError("the page never answered");
    if (!e.focus()) return state.SkipWithError("no keyboard focus");
    pause(300);
    if (once_shown && !pump_until(
                          [&] {
                              auto n = e.eval("performance.getEntriesByName('kova_filled').length");
                              return n && n->is_number() && n->get<int>() > 0;
                          },
                          std::chrono::seconds(60)))
        return state.SkipWithError("the body was never shown whole");
    if (e.eval(k_frame_stamps) != nlohmann::json(1)) return state.SkipWithError("no stamps");
    // A long quote is still being put into the page part by part when the
    // typing starts (as when a user types at once): 1 when it was.
    if (auto filled = e.eval("performance.getEntriesByName('kova_filled').length"))
        state.counters["typed_while_filling"] = filled->is_number() && filled->get<int>() == 0;

    std::vector<double> sent, read_turns, read_turns_cpu;
    // When each changed body was stored, per run of typing; a read is
    // counted when its answer is stored, however late that is.
    std::vector<std::vector<double>> stored;
    const std::string letters = "the quick brown fox jumps over the lazy dog";
    for (auto _ : state) {
        std::string last = e.message->html;
        stored.emplace_back();
        auto turn = [&](double ms, double cpu) {
            if (e.message->html.size() == last.size() && e.message->html == last) return;
            last = e.message->html;
            stored.back().push_back(wall_ms());
            read_turns.push_back(ms);
            read_turns_cpu.push_back(cpu);
        };
        const auto start = clock_type::now();
        for (std::size_t i = 0; i < 40; ++i) {
            const char c = letters[i % letters.size()];
            sent.push_back(wall_ms());
            e.key(c == ' ' ? XK_space : static_cast<KeySym>(c));
            pause(100, turn);
        }
        // Every key has changed the page (or is lost): a late key is
        // measured, not taken for a lost one.
        const std::size_t expected = sent.size();
        pump_until(
            [&] {
                auto count =
                    e.eval("window.kova_frames.filter(function (s) { return s.second; }).length");
                return count && count->is_number() && count->get<std::size_t>() >= expected;
            },
            std::chrono::seconds(30), turn);
        pause(500, turn);
        state.SetIterationTime(ms_since(start) / 1000);
    }
    auto frames = e.eval("window.kova_frames");
    if (!frames || !frames->is_array() || frames->size() != sent.size())
        return state.SkipWithError(("frames " + (frames ? frames->dump() : "none") + " for " +
                                    std::to_string(sent.size()) + " keys")
                                       .c_str());
    if (auto work = e.eval(k_key_work); work && work->is_array() && work->size() == 4) {
        state.counters["page_insert_ms"] = (*work)[0].get<double>();
        state.counters["page_layout_ms"] = (*work)[1].get<double>();
        state.counters["page_selection_ms"] = (*work)[2].get<double>();
        state.counters["page_read_ms"] = (*work)[3].get<double>();
    }
    std::vector<double> to_first, to_second, interval;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& stamp = (*frames)[i];
        if (!stamp.contains("second")) return state.SkipWithError("a change without its frames");
        to_first.push_back(stamp["first"].get<double>() - sent[i]);
        to_second.push_back(stamp["second"].get<double>() - sent[i]);
        interval.push_back(stamp["second"].get<double>() - stamp["first"].get<double>());
    }
    report(state, "key_to_second_frame", to_second);
    report(state, "key_to_first_frame", to_first);
    report(state, "frame_interval", interval);
    report(state, "read_turn", read_turns);
    report(state, "read_turn_cpu", read_turns_cpu);
    // The pace of reads: their mean rate from the first read of a run to its
    // last (n reads span n - 1 intervals; dividing n by the typing time
    // instead counts the read the first key starts at once and the one after
    // the last key as extra). Reads are stamped when their answers are
    // stored, so their spacing carries the page's answer time as jitter.
    double intervals = 0, span_ms = 0;
    for (const auto& run : stored) {
        if (run.size() < 2) continue;
        intervals += run.size() - 1;
        span_ms += run.back() - run.front();
    }
    if (span_ms > 0) state.counters["reads_per_s"] = intervals / (span_ms / 1000);
}

void BM_TypingInAnEmptyDraft(benchmark::State& state) {
    type_above(state, 0);
}
BENCHMARK(BM_TypingInAnEmptyDraft)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// Argument 0: typing at once; 1: once the whole quote is shown.
void BM_TypingAboveA1MBQuote(benchmark::State& state) {
    type_above(state, 1 << 20, state.range(0) == 1);
}
BENCHMARK(BM_TypingAboveA1MBQuote)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// The reply's quote of a message of about `bytes`: plain text of short
// lines, or HTML paragraphs, quoted as the composer quotes them.
std::string reply_quote(std::size_t bytes, bool plain) {
    if (!plain) return quoted_thread(bytes);
    std::string text;
    for (int i = 0; text.size() < bytes; ++i)
        text += "> On a day long ago, someone wrote line " + std::to_string(i) +
                " of a long plain thread.\r\n";
    return VKODraftHtmlUtility::prepare_quote(text, std::nullopt).quote;
}

// A user's typing above a reply's quote, in the body with its formatting
// toolbar as a composer window has it. Argument 0: 1 for a quoted
// plain-text message, 0 for HTML; argument 1: 1 when the pointer is pressed
// in the body before the keys (the caret then goes where it was pressed),
// 0 when the keyboard is given to the body without it; argument 2: the
// quoted message's size in KB (1024, or 4 for an everyday reply); argument
// 3: when the keys start. 0: one reply, typed into once its whole quote is
// in the page; 1: each round opens the reply anew and types as soon as the
// page has the keyboard, as a user who replies at once does; 2: each round
// opens the reply anew and types from the moment its window shows, before
// the page may be ready (the view holds the keys until it is; no press of
// the pointer). Each round types 200 keys at 20 ms and reads, off the
// screen, when the window last changed and when each key showed (and on
// its way, when the body had it, when the page's next frame started and when
// the window drew after it; how long the window's frames took and the main
// thread's time per key); typing at once, it also reads when the whole quote was in the
// page, from the first key, and when the first key showed.
void BM_TypingAsAUserAboveAReplysQuote(benchmark::State& state) {
    if (!gtk_init_check()) return state.SkipWithError("no display");
    Gtk::init_gtkmm_internals();
    // A blinking caret would change the screen after the last key.
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
    const bool plain = state.range(0) == 1;
    const bool pointer = state.range(1) == 1;
    const auto quote_bytes = static_cast<std::size_t>(state.range(2)) << 10;
    const int keys_from = static_cast<int>(state.range(3));
    const bool at_once = keys_from > 0;
    const bool on_show = keys_from == 2;
    const std::string name = std::string("user") + (plain ? "plain" : "html") +
                             (pointer ? "click" : "keys") + std::to_string(quote_bytes);
    const std::string body = "<p><br></p>" + reply_quote(quote_bytes, plain);
    const std::string keys = display_bench::everyday_keys();
    std::unique_ptr<editor> e;
    std::unique_ptr<page_script> inputs;
    std::unique_ptr<screen_watch> watch;
    std::unique_ptr<window_frames> frames;
    std::unique_ptr<typist> hands;
    int opened = 0;
    // The window but its right edge, where the page's scroll bar shows
    // while the pointer moves over the body.
    auto watch_window = [&] {
        watch = std::make_unique<screen_watch>(e->xid(), 860, 700);
        frames.reset();
        frames = std::make_unique<window_frames>(GTK_WIDGET(e->window->gobj()));
    };
    // The reply's window shown and given the keyboard (and the pointer
    // pressed in its body); with `whole`, once the quote is all in the page.
    // Typing from the moment it shows, the keys start then.
    auto open = [&](bool whole) -> const char* {
        hands.reset();
        watch.reset();
        frames.reset();
        inputs.reset();
        e.reset();
        e = std::make_unique<editor>(name + "_" + std::to_string(opened++), true);
        inputs = std::make_unique<page_script>(*e, k_input_stamps);
        auto shown = [&] {
            watch_window();
            if (e->ask_focus())
                hands = std::make_unique<typist>(keys, std::chrono::milliseconds(20));
        };
        if (e->load(body, nullptr, nullptr, on_show ? std::function<void()>(shown) : nullptr) < 0)
            return "the page never answered";
        if (on_show) return hands ? nullptr : "no keyboard focus";
        if (!e->focus()) return "no keyboard focus";
        if (whole && !pump_until(
                         [&] {
                             auto n = e->eval("performance.getEntriesByName('kova_filled').length");
                             return n && n->is_number() && n->get<int>() > 0;
                         },
                         std::chrono::seconds(60)))
            return "the body was never shown whole";
        if (pointer) {
            // On the empty first line of the body, left of its middle.
            e->click(60, 12);
            pause(at_once ? 20 : 300);
        }
        return nullptr;
    };
    if (!at_once)
        if (const char* error = open(true)) return state.SkipWithError(error);
    std::vector<double> last_shown, whole_after, key_shown, first_key_shown, in_page, page_frame,
        drawn, frame_length;
    // The main thread's time in turns while the keys came, per key.
    double key_count = 0, busy_ms = 0;
    std::size_t keys_not_in_body = 0;
    for (auto _ : state) {
        if (at_once)
            if (const char* error = open(false)) return state.SkipWithError(error);
        if (!on_show) {
            watch_window();
            if (!pump_until([&] { return watch->watching(); }, std::chrono::seconds(5)))
                return state.SkipWithError("the window's changes cannot be watched");
            e->eval("window.kova_inputs = []; window.kova_input_frames = [];");
            hands = std::make_unique<typist>(keys, std::chrono::milliseconds(20));
        }
        pump_until([&] { return hands->done(); }, std::chrono::seconds(60),
                   [&](double wall, double) { busy_ms += wall; });
        // Settled: the screen unchanged for a second (or ten seconds gone).
        const auto limit = clock_type::now() + std::chrono::seconds(10);
        pump_until(
            [&] { return clock_type::now() > limit || wall_ms() - watch->last_change() > 1000; },
            std::chrono::seconds(12));
        last_shown.push_back(watch->last_change() - hands->last_sent());
        // Each key shows in the first change of the window once it was both
        // sent and in the body (a change before that, such as the page's
        // own drawing while it loads, cannot show it). On the way: when the
        // body had it, and when the window drew the page's next frame after.
        const auto changes = watch->change_times();
        const auto& window_drawn = frames->times();
        for (double ms : frames->lengths()) frame_length.push_back(ms);
        key_count += hands->sent().size();
        const auto& sent = hands->sent();
        const auto stamps = e->eval("[window.kova_inputs, window.kova_input_frames]");
        const std::size_t reached =
            stamps && stamps->is_array() && stamps->size() == 2 ? (*stamps)[0].size() : 0;
        // A round whose keys did not each reach the body once is counted,
        // not timed.
        if (reached != sent.size())
            keys_not_in_body += sent.size() - std::min(reached, sent.size());
        for (std::size_t i = 0; reached == sent.size() && i < sent.size(); ++i) {
            const double in = (*stamps)[0][i].get<double>();
            const double shown = display_bench::shown_at(changes, sent[i], in);
            if (shown < 0) return state.SkipWithError("a key never showed");
            key_shown.push_back(shown - sent[i]);
            if (i == 0 && at_once) first_key_shown.push_back(key_shown.back());
            in_page.push_back(in - sent[i]);
            const auto& frame = (*stamps)[1][i];
            if (frame.is_number()) page_frame.push_back(frame.get<double>() - sent[i]);
            const auto frame_drawn = std::lower_bound(window_drawn.begin(), window_drawn.end(),
                                                      frame.is_number() ? frame.get<double>() : in);
            if (frame_drawn != window_drawn.end()) drawn.push_back(*frame_drawn - sent[i]);
        }
        state.SetIterationTime((wall_ms() - hands->last_sent()) / 1000);
        if (at_once) {
            // The page's mark on the wall clock, once the quote is all in.
            std::optional<nlohmann::json> filled;
            pump_until(
                [&] {
                    filled = e->eval(
                        "(function () { var m = performance.getEntriesByName('kova_filled');"
                        "  return m.length ? performance.timeOrigin + m[0].startTime : 0; })()");
                    return filled && filled->is_number() && filled->get<double>() > 0;
                },
                std::chrono::seconds(120));
            if (filled && filled->is_number() && filled->get<double>() > 0)
                whole_after.push_back(filled->get<double>() - hands->first_sent());
        } else {
            // The next round types on a new line.
            e->key(XK_Return);
            pause(500);
        }
        hands.reset();
        watch.reset();
    }
    report(state, "last_key_shown", last_shown);
    report(state, "key_shown", key_shown);
    report(state, "first_key_shown", first_key_shown);
    report(state, "key_in_page", in_page);
    report(state, "key_page_frame", page_frame);
    report(state, "key_drawn", drawn);
    report(state, "window_frame", frame_length);
    state.counters["main_thread_ms_per_key"] = busy_ms / std::max(1.0, key_count);
    if (keys_not_in_body)
        state.counters["keys_not_in_body"] = static_cast<double>(keys_not_in_body);
    report(state, "quote_shown_whole_after", whole_after);
}
BENCHMARK(BM_TypingAsAUserAboveAReplysQuote)
    ->ArgsProduct({{1, 0}, {1, 0}, {1024}, {0}})
    ->Args({1, 1, 1024, 1})
    ->Args({0, 1, 1024, 1})
    ->Args({1, 0, 1024, 2})
    ->Args({0, 0, 1024, 2})
    ->Args({1, 1, 4, 0})
    ->Args({1, 1, 4, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// A reply opened and left alone: from the call that loads its page (what
// the reply command leads to) until its window last changed, watched until
// it stayed still for two seconds: the window whole, and the window but its
// right edge (the body without the page's scroll bar, which shows while
// the user scrolls or moves the pointer). Argument 0: 1 for a
// quoted plain-text message, 0 for HTML; argument 1: the quoted message's
// size in KB.
void BM_ReplyOpenedUntilStill(benchmark::State& state) {
    if (!gtk_init_check()) return state.SkipWithError("no display");
    Gtk::init_gtkmm_internals();
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
    const bool plain = state.range(0) == 1;
    const auto quote_bytes = static_cast<std::size_t>(state.range(1)) << 10;
    const std::string body = "<p><br></p>" + reply_quote(quote_bytes, plain);
    std::vector<double> still_after, body_still_after;
    int opened = 0;
    for (auto _ : state) {
        editor e(std::string("still") + (plain ? "plain" : "html") + std::to_string(opened++));
        std::unique_ptr<screen_watch> whole, body_only;
        const double start = wall_ms();
        if (e.load(body, nullptr, nullptr, [&] {
                whole = std::make_unique<screen_watch>(e.xid(), 900, 700);
                body_only = std::make_unique<screen_watch>(e.xid(), 860, 700);
            }) < 0)
            return state.SkipWithError("the page never answered");
        if (!whole || !pump_until([&] { return whole->watching() && body_only->watching(); },
                                  std::chrono::seconds(5)))
            return state.SkipWithError("the window's changes cannot be watched");
        auto last = [&](const screen_watch& watch) { return std::max(watch.last_change(), start); };
        const auto limit = clock_type::now() + std::chrono::seconds(30);
        pump_until([&] { return clock_type::now() > limit || wall_ms() - last(*whole) > 2000; },
                   std::chrono::seconds(32));
        still_after.push_back(last(*whole) - start);
        body_still_after.push_back(last(*body_only) - start);
        state.SetIterationTime(still_after.back() / 1000);
    }
    report(state, "still_after", still_after);
    report(state, "body_still_after", body_still_after);
}
BENCHMARK(BM_ReplyOpenedUntilStill)
    ->ArgsProduct({{1, 0}, {4, 1024}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    display_bench::start_as_the_program(argv);
    fs::remove_all(k_root);
    auto& config = VKOConfig::shared();
    config.app_html_composer_path = k_root / "RenderComposer";
    config.app_system_temp_path = k_root / "tmp";
    platform::ensure_private_directory(config.app_system_temp_path);
    fs::create_directories(k_root / "RenderComposer" / "Assets");
    VKOHtmlManager::shared().copy_composer_scripts(k_root / "RenderComposer" / "Assets");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(k_root);
    return 0;
}
