/*
 * Drives WebView against the real engine, in this process's GTK main loop, and checks what comes
 * back. A test writes pages below a fresh folder, makes a view that may serve them, loads through
 * the kova scheme or as markup, and spins the loop until a callback sets a flag or fills an
 * optional. Results are then read by script, bridge messages, a local socket's connection count,
 * the list of web processes or a written PDF or PNG. Views made by the fixture's factory share one
 * pair of load flags, so a load should be waited for before the next one whose end matters.
 */
#include "platform/web/web_view.h"

#include "platform/foundation/started_programs.h"
#include "platform/web/engine.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>

#include "tests/support/fresh_folder.h"
#include "tests/support/main_loop.h"
#include "tests/support/web_processes.h"

namespace {

// As the program does first thing, before any view is made.
class SystemAllocatorChosen : public ::testing::Environment {
  public:
    void SetUp() override {
        // Read before the call below, so that it tells what the user set and not what the choice
        // itself may leave in the environment.
        chosen_here = !std::getenv("Malloc");
        platform::web::choose_system_allocator_for_this_process();
    }
    // False when the tests were started with Malloc already set; the allocator test then skips
    // itself.
    static inline bool chosen_here = false;
};
// The pointer exists only so that the registration runs during static initialisation. googletest
// owns the object and runs its SetUp ahead of any suite's, so the allocator is chosen before
// gtk_init.
const auto* const k_allocator_choice =
    ::testing::AddGlobalTestEnvironment(new SystemAllocatorChosen);

using platform::web::ScriptResult;
using platform::web::WebView;
namespace fs = std::filesystem;

// Replaces a file already there. The stream is a temporary that closes at the end of its
// statement, so the text is on disk before a load that follows.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// googletest builds a new fixture for each test, so the flags start out false. Views are locals of
// the test bodies and go before the fixture does, which lets their handlers hold a plain pointer
// to it.
class WebViewTest : public ::testing::Test {
  protected:
    // Once for the suite, as widgets need GTK initialised; gtk_init ends the process when no
    // display can be opened.
    static void SetUpTestSuite() { gtk_init(); }

    void SetUp() override {
        root_ = kova_test::fresh_folder("web");
        // Pages are served from a subfolder, not from root_ itself, so that a test can put files
        // beside it that a view must not reach.
        render_ = root_ / "render";
        fs::create_directories(render_);
    }

    std::unique_ptr<WebView> make_view(WebView::Options options = {}) {
        // emplace leaves an entry already named "render" as it is, so a test may pass a folder of
        // its own under that name.
        options.folders.emplace("render", render_);
        auto view = std::make_unique<WebView>(std::move(options));
        // The flags do not say which view finished: with several views open, a wait is met by
        // whichever ends first.
        view->on_load_finished([this](bool ok) {
            finished_ = true;
            load_ok_ = ok;
        });
        return view;
    }

    // Returns false when the loop gave up first. The flag stays set until it is used up here, so a
    // load that ended before this call still counts, and the next wait needs another load to end.
    bool wait_load() {
        const bool done = kova_test::run_until([this] { return finished_; });
        finished_ = false;
        return done;
    }

    // Makes the asynchronous evaluate look synchronous by running the main loop until its callback
    // has filled the optional. Without an answer the test is marked failed but goes on, with a
    // default result.
    ScriptResult eval(WebView& view, const std::string& script) {
        std::optional<ScriptResult> result;
        view.evaluate(script, [&](ScriptResult r) { result = std::move(r); });
        EXPECT_TRUE(kova_test::run_until([&] { return result.has_value(); }));
        return result.value_or(ScriptResult{});
    }

    fs::path root_, render_;
    bool finished_ = false;
    // The outcome of the latest load to end. It is not reset by wait_load, so it means something
    // only after a wait that succeeded.
    bool load_ok_ = false;
};

// The page tries three ways to run script: an inline script, an image's error handler and a
// javascript: link. Each would post 'page' and change the title, so both the message list and the
// title must show no trace of them.
TEST_F(WebViewTest, OnlyOurUserScriptReachesTheBridgeAndPageScriptNeverRuns) {
    std::vector<nlohmann::json> received;
    auto view = make_view(
        {.user_scripts = {"function echo(x) { return x; }"
                          "window.webkit.messageHandlers.bridge.postMessage({from: 'ours'});"},
         .message_handlers = {"bridge"}});
    view->on_message([&](const std::string& name, const nlohmann::json& body) {
        EXPECT_EQ(name, "bridge");
        received.push_back(body);
    });
    // Uses single quotes only, since the same text is also placed inside the double-quoted onerror
    // and href attributes.
    const std::string hostile =
        "window.webkit.messageHandlers.bridge.postMessage({from: 'page'}); document.title = 'ran'";
    // No none.png is written, so the image fails to load and its onerror handler would have its
    // turn.
    write(render_ / "page.html",
          "<html><head><title>calm</title></head><body>"
          "<script>" +
              hostile +
              "</script>"
              "<img src='kova://render/none.png' onerror=\"" +
              hostile +
              "\">"
              "<a id='j' href=\"javascript:" +
              hostile + "\">x</a></body></html>");
    view->load("render", "page.html");
    ASSERT_TRUE(wait_load());
    ASSERT_TRUE(load_ok_);
    // The message has its own callback, so it is waited for apart from the end of the load.
    ASSERT_TRUE(kova_test::run_until([&] { return !received.empty(); }));

    // The javascript: link, clicked, must not run either; a round trip through
    // the bridge afterwards proves the click had its chance.
    eval(*view, "document.getElementById('j').click()");
    eval(*view, "window.webkit.messageHandlers.bridge.postMessage({from: 'after'})");
    // At least two, not exactly two: an unwanted message also ends the wait, and the comparison
    // below then shows the whole list.
    ASSERT_TRUE(kova_test::run_until([&] { return received.size() >= 2; }));
    EXPECT_EQ(received, (std::vector<nlohmann::json>{{{"from", "ours"}}, {{"from", "after"}}}));
    EXPECT_EQ(eval(*view, "document.title").value, "calm");

    // Values reach script as literals, never as source.
    const std::string tricky = "</script>\"'\\ \u2028 ${x} `";
    std::optional<ScriptResult> echoed;
    // The text holds a closing script tag, both quotes, a backslash, a line separator, a template
    // placeholder and a backtick, each able to end or alter a carelessly quoted literal. echo
    // names one parameter, so the extra 42 is ignored and the text must come back unchanged.
    view->call("echo", {tricky, 42}, [&](ScriptResult r) { echoed = std::move(r); });
    ASSERT_TRUE(kova_test::run_until([&] { return echoed.has_value(); }));
    ASSERT_TRUE(echoed->ok) << echoed->error;
    EXPECT_EQ(echoed->value, tricky);
    EXPECT_FALSE(eval(*view, "no_such_function()").ok);
}

// A view draws its pages without GPU compositing, which would keep GL buffers
// for each page in the web process, unless its owner asks for compositing.
TEST_F(WebViewTest, PagesAreDrawnWithoutGpuCompositingUnlessAskedFor) {
    const struct {
        bool asked;
        WebKitHardwareAccelerationPolicy policy;
    } cases[] = {{false, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
                 {true, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS}};
    for (const auto& c : cases) {
        auto view = make_view({.gpu_compositing = c.asked});
        // No page is needed: the policy is read from the settings of the view just made.
        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view->widget()));
        EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings), c.policy)
            << "compositing asked for: " << c.asked;
    }
}

// A TCP server on the loopback address that counts connections and never answers them, so a count
// above zero means that something tried to fetch from it. It can be neither copied nor moved,
// which keeps the pointer given to the signal handler valid.
struct Listener {
    Listener() {
        service.reset(g_socket_service_new());
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        // Port 0 lets the system pick a free one; the real number comes back in the effective
        // address and is kept in port for building page addresses.
        GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
        GSocketAddress* effective = nullptr;
        EXPECT_TRUE(g_socket_listener_add_address(G_SOCKET_LISTENER(service.get()), address,
                                                  G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                                  nullptr, &effective, nullptr));
        port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
        g_object_unref(effective);
        g_object_unref(address);
        g_object_unref(loopback);
        g_signal_connect(
            service.get(), "incoming",
            G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*, gpointer data) {
                // The service emits "incoming" from the main loop, so a plain int will do, and the
                // count moves only while a test runs that loop.
                ++*static_cast<int*>(data);
                return TRUE;
            }),
            &connections);
        g_socket_service_start(service.get());
    }
    // Stops accepting before the last reference and the counter go away.
    ~Listener() { g_socket_service_stop(service.get()); }
    struct Unref {
        void operator()(gpointer p) const { g_object_unref(p); }
    };
    std::unique_ptr<GSocketService, Unref> service;
    int connections = 0;
    guint16 port = 0;
};

// The image and the stylesheet both point at the listener, so either one getting through raises
// the count.
TEST_F(WebViewTest, RemoteImageIsRequestedOnlyWhenAllowed) {
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        Listener listener;
        auto view = make_view({.allow_remote_content = allowed});
        view->load_html("<p>hi</p><img src='http://127.0.0.1:" + std::to_string(listener.port) +
                            "/a.png'>"
                            "<link rel=stylesheet href='http://127.0.0.1:" +
                            std::to_string(listener.port) + "/a.css'>",
                        "render");
        // The allowed case waits for a connection and not for the load, so it can leave finished_
        // set. That is harmless only because it comes last: a later wait_load would return at
        // once.
        if (allowed) {
            EXPECT_TRUE(kova_test::run_until([&] { return listener.connections > 0; }));
        } else {
            ASSERT_TRUE(wait_load());
            EXPECT_EQ(listener.connections, 0);
        }
    }
}

// One view goes through six loads, three settings by two ways of loading. Ending on a refusal
// shows that permission given to one page does not stay for the next.
TEST_F(WebViewTest, RemoteContentFollowsTheSettingOfEachLoad) {
    auto view = make_view({.allow_remote_content = false, .remote_content_per_page = true});
    const auto page = [](const Listener& listener, const std::string& name) {
        const auto origin = "http://127.0.0.1:" + std::to_string(listener.port);
        return "<p>hi</p><img src='" + origin + "/" + name + ".png'><link rel=stylesheet href='" +
               origin + "/" + name + ".css'>";
    };
    // Pages through the scheme and markup given directly, refused, allowed,
    // then refused again.
    for (const bool allowed : {false, true, false}) {
        for (const bool from_file : {true, false}) {
            SCOPED_TRACE(std::string(allowed ? "allowed " : "refused ") +
                         (from_file ? "file" : "markup"));
            // A new listener for each load starts the count at zero, so connections made by the
            // page before are not counted here.
            Listener listener;
            // Set ahead of the load it is meant for.
            view->set_allow_remote_content(allowed);
            if (from_file) {
                write(render_ / "page.html", page(listener, "a"));
                view->load("render", "page.html");
            } else {
                view->load_html(page(listener, "b"), "render");
            }
            if (allowed) {
                EXPECT_TRUE(kova_test::run_until([&] { return listener.connections > 0; }));
                // The connection already proves the point, but the end of the load must still be
                // used up. Left set, finished_ would let the next refused step check its count
                // before its page had loaded.
                ASSERT_TRUE(wait_load());
            } else {
                ASSERT_TRUE(wait_load());
                EXPECT_EQ(listener.connections, 0);
            }
        }
    }
}

// Views share one web process, that of the oldest view still open, while
// each keeps its own folders and bridge: a page may not load another view's
// files, and its scripts' messages reach only its own view.
TEST_F(WebViewTest, ViewsShareOneWebProcessEachWithItsOwnFoldersAndBridge) {
    // Only the render folder gets the stylesheet, yet both folders get the same page linking to
    // it, so the text colour tells whether a view was served the file.
    write(render_ / "style.css", "p { color: rgb(1, 2, 3); }");
    const auto page =
        "<html><head><link rel=stylesheet href='kova://render/style.css'></head>"
        "<body><p>text</p></body></html>";
    write(render_ / "page.html", page);
    // Kept on the heap so that the handlers' raw pointers stay good when open returns the owning
    // pointer.
    struct open_view {
        std::unique_ptr<WebView> web;
        std::vector<std::string> posted;
        bool loaded = false;
    };
    const auto open = [&](const std::string& folder) {
        write(root_ / folder / "page.html", page);
        auto v = std::make_unique<open_view>();
        // Built directly and not by make_view, which would give the render folder to each view and
        // defeat the check.
        v->web = std::make_unique<WebView>(WebView::Options{
            .folders = {{folder, root_ / folder}},
            .user_scripts = {"window.webkit.messageHandlers.bridge.postMessage(location.href);"},
            .message_handlers = {"bridge"}});
        v->web->on_message([v = v.get()](const std::string&, const nlohmann::json& body) {
            v->posted.push_back(body.get<std::string>());
        });
        v->web->on_load_finished([v = v.get()](bool) { v->loaded = true; });
        v->web->load(folder, "page.html");
        EXPECT_TRUE(kova_test::run_until([&] { return v->loaded; }));
        return v;
    };
    const auto text_colour = [&](WebView& view) {
        return eval(view, "getComputedStyle(document.querySelector('p')).color").value;
    };
    // Polls for up to five seconds, since processes start and end in their own time.
    const auto one_process = [] {
        return kova_test::run_until([] { return kova_test::web_processes().size() == 1; },
                                    std::chrono::seconds(5));
    };

    auto reader = open("render");
    auto composer = open("composer-1");
    EXPECT_TRUE(one_process()) << kova_test::web_processes().size() << " web processes";
    EXPECT_EQ(text_colour(*reader->web), "rgb(1, 2, 3)");
    EXPECT_NE(text_colour(*composer->web), "rgb(1, 2, 3)") << "another view's file was served";
    EXPECT_EQ(reader->posted, std::vector<std::string>{"kova://render/page.html"});
    EXPECT_EQ(composer->posted, std::vector<std::string>{"kova://composer-1/page.html"});

    // With the first view gone, a new one joins the process of the one left.
    reader.reset();
    auto next = open("composer-2");
    EXPECT_TRUE(one_process()) << kova_test::web_processes().size() << " web processes";
    EXPECT_EQ(next->posted, std::vector<std::string>{"kova://composer-2/page.html"});
    // Still one message: what the new view posted did not reach this one.
    EXPECT_EQ(composer->posted.size(), 1u);
}

// A crash of the shared web process takes every page with it: a view without
// a handler loads its page again, a view with one leaves it to its owner.
TEST_F(WebViewTest, AViewWhoseProcessCrashedLoadsItsPageAgainOrTellsItsOwner) {
    write(render_ / "page.html", "<p id=p>page</p>");
    // loads counts successful loads only, and ended counts the calls to the handler for a lost
    // process.
    struct open_view {
        std::unique_ptr<WebView> web;
        int loads = 0;
        int ended = 0;
    };
    const auto open = [&](bool handled) {
        auto v = std::make_unique<open_view>();
        v->web = std::make_unique<WebView>(WebView::Options{.folders = {{"render", render_}}});
        v->web->on_load_finished([v = v.get()](bool ok) { v->loads += ok ? 1 : 0; });
        if (handled) v->web->on_process_ended([v = v.get()] { ++v->ended; });
        v->web->load("render", "page.html");
        // Each view has its page before the next step, so a count of 2 later can only come from a
        // load after the kill.
        EXPECT_TRUE(kova_test::run_until([&] { return v->loads == 1; }));
        return v;
    };
    auto reloading = open(false);
    auto handled = open(true);
    const auto processes = kova_test::web_processes();
    // With exactly one process, killing the first in the list is sure to hit both views; with more
    // it might miss one.
    ASSERT_EQ(processes.size(), 1u);
    ASSERT_EQ(::kill(processes.front(), SIGKILL), 0);

    EXPECT_TRUE(kova_test::run_until([&] { return reloading->loads == 2 && handled->ended == 1; }))
        << reloading->loads << " loads, " << handled->ended << " ends told";
    EXPECT_EQ(eval(*reloading->web, "document.getElementById('p').textContent").value, "page");
    // Still 1: the view whose owner was told did not also load its page again.
    EXPECT_EQ(handled->loads, 1);
    EXPECT_EQ(handled->ended, 1);
}

// A view asking for a process of its own (a page from the web) neither
// joins the shared one nor is joined by views made after it.
TEST_F(WebViewTest, AViewWithAProcessOfItsOwnStaysApartFromTheShared) {
    write(render_ / "page.html", "<p>page</p>");
    // Holds all three views open until the count is taken, as a closed view could take its process
    // with it.
    std::vector<std::unique_ptr<WebView>> views;
    // The view on its own comes first, then two ordinary ones: one process plus one shared makes
    // 2. Had the later views joined the first there would be 1, and had none shared there would be
    // 3.
    for (const bool own : {true, false, false}) {
        views.push_back(make_view({.own_process = own}));
        views.back()->load("render", "page.html");
        ASSERT_TRUE(wait_load());
    }
    EXPECT_TRUE(kova_test::run_until([] { return kova_test::web_processes().size() == 2; },
                                     std::chrono::seconds(5)))
        << kova_test::web_processes().size() << " web processes";
}

// The first page of a view waits for the content filter; loads of one
// address asked meanwhile (or back to back) must still end on that page.
TEST_F(WebViewTest, TwoLoadsOfOneAddressEndOnThatPage) {
    write(render_ / "page.html", "<html><head><title>editor</title></head><body>x</body></html>");
    for (const bool per_page : {true, false}) {
        SCOPED_TRACE(per_page ? "waiting for the filter" : "back to back");
        auto view = make_view({.remote_content_per_page = per_page});
        std::vector<std::string> committed;
        // Keeps each committed address in order. Only the last is checked, so the test passes
        // whether the first of the two loads commits or is replaced by the second.
        view->on_load_committed([&](const std::string& uri) { committed.push_back(uri); });
        view->load("render", "page.html");
        view->load("render", "page.html");
        ASSERT_TRUE(kova_test::run_until([&] {
            return !committed.empty() && committed.back().ends_with("/page.html");
        })) << (committed.empty() ? "nothing committed" : committed.back());
        // Committed, the page may not be parsed yet: its title comes with it.
        EXPECT_TRUE(kova_test::run_until([&] {
            return eval(*view, "document.title").value == "editor";
        })) << eval(*view, "document.title").value;
    }
}

// Checks the rule twice: first the function that maps an address to a file, then a real view asked
// to open some of the same addresses.
TEST_F(WebViewTest, SchemeServesOnlyInsideItsFolders) {
    write(root_ / "outside" / "secret.html", "<p>SECRET</p>");
    write(render_ / "page.html", "<p>page</p>");
    write(render_ / "sub" / "inner.css", "p {}");
    fs::create_symlink(root_ / "outside" / "secret.html", render_ / "link.html");
    const std::map<std::string, fs::path> folders{{"render", render_}};
    // The secret file does exist, so a refusal comes from the folder rule and not from a missing
    // file. For example, %2e%2e decodes to two dots and leads from render to its sibling outside,
    // while %2f decodes to a slash that hides the same climb. The link lies inside the folder but
    // points out of it, and %00 would end a C string right after page.html. A query and fragment
    // do not stop a file from being served.
    const struct {
        const char* uri;
        bool served;
    } cases[] = {
        {"kova://render/page.html", true},
        {"kova://render/sub/inner.css?x#y", true},
        {"kova://render/%2e%2e/outside/secret.html", false},
        {"kova://render/sub/..%2f..%2foutside/secret.html", false},
        {"kova://render/link.html", false},
        {"kova://render/page.html%00.png", false},
        {"kova://render/", false},
        {"kova://other/page.html", false},
        {"file:///etc/hostname", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(platform::web::resolve_scheme_uri(folders, c.uri).has_value(), c.served);
    }

    auto view = make_view();
    for (const std::string& uri : std::vector<std::string>{
             "kova://render/link.html", "kova://render/%2e%2e/outside/secret.html",
             "file://" + (root_ / "outside" / "secret.html").string()}) {
        SCOPED_TRACE(uri);
        // Goes straight to WebKit instead of through load, which takes a folder and a file, so
        // that any address can be tried, file: ones included.
        webkit_web_view_load_uri(view->view(), uri.c_str());
        // The result is not checked, as what matters is the text shown and not how a refusal is
        // reported. The flag is cleared afterwards so that it cannot satisfy the wait for the good
        // page below.
        kova_test::run_until([&] { return finished_; }, std::chrono::seconds(3));
        finished_ = false;
        // The body may be missing when nothing was loaded, and the script then still gives a
        // string for the search.
        const auto text = eval(*view, "document.body ? document.body.innerText : ''");
        EXPECT_EQ(text.value.get<std::string>().find("SECRET"), std::string::npos);
    }
    // The same view must still serve a proper page after the refusals.
    view->load("render", "page.html");
    ASSERT_TRUE(wait_load());
    EXPECT_TRUE(load_ok_);
    EXPECT_EQ(eval(*view, "document.body.innerText.trim()").value, "page");
}

TEST_F(WebViewTest, PrintsThreadToPdfWithSubjectsInOrder) {
    auto view = make_view();
    std::string html = "<html><body>";
    for (const char* subject : {"Quarterly report", "Lunch on Friday", "Re: Trip to Lyon"})
        html += std::string("<h2>") + subject +
                "</h2><p>From: someone@example.com</p><p>Body text.</p><hr>";
    view->load_html(html + "</body></html>", "render");
    ASSERT_TRUE(wait_load());
    const fs::path pdf = root_ / "thread.pdf";
    // Unset means that printing has not ended; an empty string means that it succeeded.
    std::optional<std::string> error;
    view->print_to_pdf(pdf, [&](std::string e) { error = std::move(e); });
    ASSERT_TRUE(kova_test::run_until([&] { return error.has_value(); }, std::chrono::seconds(30)));
    ASSERT_EQ(*error, "");
    ASSERT_TRUE(fs::exists(pdf));
    // The dash sends the text to standard output. The tool must be installed: without it the shell
    // still starts, the text stays empty and the searches below fail.
    const std::string command = "pdftotext '" + pdf.string() + "' -";
    // pclose as the deleter closes the pipe and waits for the command, also when an assertion
    // leaves the test early.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::string text;
    std::array<char, 4096> buffer{};
    // fread gives 0 at the end or on an error, which ends the loop; only the n bytes just read are
    // appended.
    while (const auto n = fread(buffer.data(), 1, buffer.size(), pipe.get()))
        text.append(buffer.data(), n);
    const auto a = text.find("Quarterly report"), b = text.find("Lunch on Friday"),
               c = text.find("Re: Trip to Lyon");
    // Only a and c need a check of their own. A missing string gives npos, the largest value, so a
    // missing b fails b < c, while a missing c would pass it.
    ASSERT_NE(c, std::string::npos) << text;
    ASSERT_NE(a, std::string::npos) << text;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

}  // namespace

namespace {

// A page's snapshot is a PNG of what the page shows: here a red page, so the
// middle pixel is red.
TEST_F(WebViewTest, SnapshotWritesThePageAsPng) {
    auto view = make_view();
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
    // Placed in a shown window so that the view gets a real size to lay its page out in.
    gtk_window_set_child(GTK_WINDOW(window), view->widget());
    gtk_window_present(GTK_WINDOW(window));
    view->load_html(
        "<html><body style=\"margin:0;background:#ff0000;height:400px\">red</body></html>",
        "render");
    ASSERT_TRUE(wait_load());
    const fs::path png = root_ / "page.png";
    std::optional<std::string> error;
    view->snapshot_to_png(png, [&](std::string e) { error = std::move(e); });
    ASSERT_TRUE(kova_test::run_until([&] { return error.has_value(); }, std::chrono::seconds(30)));
    ASSERT_EQ(*error, "");

    GError* failure = nullptr;
    GdkTexture* texture = gdk_texture_new_from_filename(png.c_str(), &failure);
    ASSERT_TRUE(texture) << (failure ? failure->message : "");
    const int width = gdk_texture_get_width(texture), height = gdk_texture_get_height(texture);
    // The window is 240 high and the page's body 400, so this holds only if the picture covers the
    // page beyond its visible part.
    EXPECT_GE(height, 400);
    // Four bytes a pixel; the cast comes first so that the product is worked out in size_t and not
    // in int.
    std::vector<guchar> pixels(static_cast<std::size_t>(width) * height * 4);
    // GDK writes 32-bit pixels in the machine's byte order, which on a little-endian one puts blue
    // first, then green, red and alpha. The last argument is the length of a row in bytes.
    gdk_texture_download(texture, pixels.data(), static_cast<gsize>(width) * 4);
    // Row times width plus column, times four: for 320 by 400 that is (200 * 320 + 160) * 4 =
    // 256640. The middle is well away from the word at the top left, whose dark letters would
    // spoil the check.
    const guchar* middle = &pixels[(static_cast<std::size_t>(height / 2) * width + width / 2) * 4];
    EXPECT_EQ(middle[0], 0);    // blue
    EXPECT_EQ(middle[1], 0);    // green
    EXPECT_EQ(middle[2], 255);  // red
    g_object_unref(texture);
    gtk_window_destroy(GTK_WINDOW(window));
}

// This process takes the system's allocator; the engine's processes, which
// take in mail, keep the engine's own, and so do the programs it starts.
TEST_F(WebViewTest, TheEnginesProcessesKeepItsOwnAllocator) {
    if (!SystemAllocatorChosen::chosen_here) GTEST_SKIP() << "the allocator was chosen by the user";
    write(render_ / "page.html", "<p>page</p>");
    auto view = make_view();
    view->load("render", "page.html");
    ASSERT_TRUE(wait_load());
    auto processes = kova_test::web_processes();
    // With no process in the list the loop below would pass without having checked one.
    ASSERT_FALSE(processes.empty());
    for (const pid_t pid : kova_test::network_processes()) processes.push_back(pid);
    for (const pid_t pid : processes) {
        // On Linux this file holds the environment the process was started with, its entries
        // separated by zero bytes, hence the delimiter given to getline.
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::string entry;
        // A file that cannot be opened yields no entries and so no failed check; this flag turns
        // that into a failure.
        bool read = false;
        while (std::getline(in, entry, '\0')) {
            read = true;
            EXPECT_FALSE(entry.starts_with("Malloc=")) << "process " << pid;
        }
        EXPECT_TRUE(read) << "the environment of process " << pid << " could not be read";
    }
    // The same rule for other programs, checked on the environment prepared for them, so none has
    // to be started.
    for (const auto& entry : platform::started_program_environment())
        EXPECT_FALSE(entry.starts_with("Malloc=")) << entry;
}

}  // namespace
