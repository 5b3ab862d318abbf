#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/config/config.h"
#include "Core/error/errors.h"
#include "composer/drafts/draft_html_utility.h"
#include "composer/editor/ui/composer_wk_web_view.h"
#include "composer/editor/ui/editor_web_view_controller.h"
#include "content/html_manager.h"
#include "platform/foundation/file_system.h"
#include "platform/web/web_view.h"
#include "tests/support/fresh_folder.h"
#include "tests/support/main_loop.h"
#include "tests/support/web_processes.h"

// X11 last: its macros clash with names in the headers above.
#include "tests/support/display_input.h"

namespace {

namespace fs = std::filesystem;

class TestMessage : public VKOComposerMessageProtocol {
  public:
    bool is_signature_editor() const override { return false; }
};

struct ModifiedCounter : VKOComposerProxyBaseProtocol {
    int told = 0;
    void composer_modified() override { ++told; }
};

// What the editor hands outside itself, recorded.
struct Outside : VKOComposerEditorWebViewControllerProtocol {
    std::vector<std::string> opened, composed;
    std::vector<VKOError> errors;
    std::vector<bool> focus;
    std::vector<fs::path> attached, inlined;
    std::vector<nlohmann::json> selections;
    fs::path composer_folder;

    void editor_selection_changed(const nlohmann::json& state) override {
        selections.push_back(state);
    }
    void editor_focus_changed(bool focused) override { focus.push_back(focused); }
    std::optional<fs::path> add_inline_image(const fs::path& file) override {
        inlined.push_back(file);
        // The composer's copy, under a name of its own.
        const auto copy = composer_folder / ("copy_" + file.filename().string());
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        return copy;
    }
    void add_attachment(const fs::path& file) override { attached.push_back(file); }
};

void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// A tiny image of the given format, made by gdk-pixbuf.
std::string image_bytes(const char* format) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
    gdk_pixbuf_fill(pixbuf, 0xff0000ff);
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, nullptr, nullptr));
    std::string bytes(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

// A quoted thread of about `bytes` of markup, paragraphs with bold words
// and links.
std::string quoted_thread(std::size_t bytes) {
    std::string quote = "<blockquote class=\"gmail_quote\">";
    for (int i = 0; quote.size() < bytes; ++i)
        quote += "<p>On a day long ago, someone wrote line " + std::to_string(i) +
                 " of a <b>long</b> thread, <a href=\"https://example.org/" + std::to_string(i) +
                 "\">with a link</a>.</p>\n";
    return quote + "</blockquote>";
}

// Whether the page has the keyboard in its editor: a click above a quote
// may give the reply an editing host of its own inside the editor, which
// then holds the focus.
const char* const k_keyboard_in_editor =
    "document.hasFocus() && "
    "document.getElementById('vko_editor').contains(document.activeElement)";

class EditorGuiTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // As the program runs on a display without direct rendering: GTK
        // draws with cairo, so the editor's page is drawn without
        // compositing.
        setenv("GSK_RENDERER", "cairo", 1);
        gtk_init();
        Gtk::init_gtkmm_internals();
    }

    void SetUp() override {
        root_ = kova_test::fresh_folder("editor");
        auto& config = VKOConfig::shared();
        config.app_html_composer_path = root_ / "RenderComposer";
        config.app_system_temp_path = root_ / "tmp";
        platform::ensure_private_directory(config.app_system_temp_path);
        fs::create_directories(root_ / "RenderComposer" / "Assets");
        VKOHtmlManager::shared().copy_composer_scripts(root_ / "RenderComposer" / "Assets");
    }

    struct Editor {
        std::shared_ptr<TestMessage> message = std::make_shared<TestMessage>();
        std::shared_ptr<Outside> outside = std::make_shared<Outside>();
        std::shared_ptr<VKOComposerEditorWebViewController> controller;
        std::shared_ptr<ModifiedCounter> counter = std::make_shared<ModifiedCounter>();
        platform::entity::subscription subscription;
        Gtk::Window* window = nullptr;
        bool loaded = false;

        ~Editor() {
            if (window) window->destroy();
        }
    };

    std::unique_ptr<Editor> make_editor(const std::string& zguid, composer_type type) {
        auto e = std::make_unique<Editor>();
        auto* raw = e.get();
        e->controller = std::make_shared<VKOComposerEditorWebViewController>(VKOEditorServices{
            .open_url =
                [raw](const std::string& url) {
                    raw->outside->opened.push_back(url);
                    return true;
                },
            .compose_to =
                [raw](const std::string& mail) { raw->outside->composed.push_back(mail); },
            .present_error =
                [raw](const VKOError& error) { raw->outside->errors.push_back(error); },
        });
        e->controller->compose_editor_web_delegatex = e->outside;
        e->message->type = type;
        e->message->composer_folder = root_ / "RenderComposer" / zguid;
        e->outside->composer_folder = *e->message->composer_folder;
        fs::create_directories(*e->message->composer_folder);
        e->controller->composer_message = e->message;
        e->subscription = e->message->add_listener(e->counter);
        e->window = new Gtk::Window();
        e->window->set_default_size(700, 500);
        e->window->set_child(e->controller->view());
        e->controller->composer_wk_web_view().on_load_finished([raw](bool) { raw->loaded = true; });
        e->window->present();
        return e;
    }

    // Loads the body and waits until the page has started and its HTML was
    // read back into the message.
    void load(Editor& e, const std::string& body,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // The page writes <br> where the body says <br/>: the read-back shows.
        e.message->html = body + "<br/>";
        ASSERT_TRUE(e.controller->load_editor_page());
        ASSERT_TRUE(kova_test::run_until(
            [&] { return e.message->html.size() >= 4 && e.message->html.ends_with("<br>"); },
            limit))
            << e.message->html.substr(0, 200);
    }

    // The page's timers held: its script world's setTimeout, replaced at the
    // document's start, keeps what it is given in `kova_held`, so that a test
    // sees the page between two of its turns and runs them itself.
    static void hold_timers(Editor& e) {
        auto* view = WEBKIT_WEB_VIEW(e.controller->composer_wk_web_view().widget()->gobj());
        auto* hold = webkit_user_script_new_for_world(
            "window.kova_held = []; window.setTimeout = function (f) { kova_held.push(f); "
            "return kova_held.length; }; window.clearTimeout = function () {};",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            platform::web::script_world, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view),
                                               hold);
        webkit_user_script_unref(hold);
    }

    platform::script_answer eval(Editor& e, const std::string& script) {
        std::optional<platform::script_answer> answer;
        e.controller->composer_wk_web_view().evaluate(
            script, [&](platform::script_answer a) { answer = std::move(a); });
        EXPECT_TRUE(kova_test::run_until([&] { return answer.has_value(); }));
        return answer.value_or(platform::script_answer{});
    }

    // Clicks into the page through the display and waits until the page has
    // seen the button go up. Pointer and key events reach the engine in
    // queues of their own, so on a busy machine a late release can move a
    // caret set since, or keys typed next can land before the press.
    void click_seen_by_page(Editor& e, kova_test::display_input& input, double x, double y) {
        ASSERT_EQ(eval(e,
                       "window.kova_clicked = false; addEventListener('mouseup', function () "
                       "{ window.kova_clicked = true; }, { once: true, capture: true }); true")
                      .value,
                  true);
        input.click(*e.controller->composer_wk_web_view().widget(), x, y);
        ASSERT_TRUE(kova_test::run_until(
            [&] { return eval(e, "window.kova_clicked === true").value == true; }));
    }

    // Lets a few frames pass.
    static void pause(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        kova_test::run_until([&] { return std::chrono::steady_clock::now() > until; });
    }

    fs::path root_;
};

// The editor's page is composited on the GPU only where GTK draws with GL;
// under cairo each composited frame would be copied back into memory.
TEST_F(EditorGuiTest, ThePageIsCompositedOnlyWhereGtkDrawsWithGl) {
    const struct {
        const char* renderer;
        WebKitHardwareAccelerationPolicy policy;
    } cases[] = {{"cairo", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
                 {"gl", WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS},
                 {nullptr, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS}};
    for (const auto& c : cases) {
        if (c.renderer)
            setenv("GSK_RENDERER", c.renderer, 1);
        else
            unsetenv("GSK_RENDERER");
        VKOComposerWKWebView view;
        WebKitSettings* settings =
            webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view.widget()->gobj()));
        EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings), c.policy)
            << "GSK_RENDERER " << (c.renderer ? c.renderer : "unset");
    }
    setenv("GSK_RENDERER", "cairo", 1);
}

TEST_F(EditorGuiTest, ThePageStartsFocusedForRepliesAndBoldReachesTheHtml) {
    for (auto type : {composer_type::reply, composer_type::new_}) {
        auto e = make_editor(type == composer_type::reply ? "reply" : "new", type);
        load(*e, "<p>plain text</p>");
        EXPECT_EQ(eval(*e, "location.protocol + '//' + location.host").value,
                  "kova://" + e->controller->composer_wk_web_view().page_host());
        EXPECT_EQ(eval(*e, "document.activeElement.id").value,
                  type == composer_type::reply ? "vko_editor" : "");
        // The page's own serialisation at the start is no change.
        pause(100);
        EXPECT_EQ(e->counter->told, 0);
        eval(*e,
             "var r = document.createRange(); r.selectNodeContents("
             "document.querySelector('#vko_editor p')); getSelection().removeAllRanges();"
             "getSelection().addRange(r); true");
        std::optional<nlohmann::json> result;
        e->controller->run_editor_command(editor_command::bold, nlohmann::json::object(),
                                          [&](auto r, auto) { result = r.value_or(nullptr); });
        ASSERT_TRUE(kova_test::run_until([&] { return result.has_value(); }));
        ASSERT_TRUE(kova_test::run_until([&] {
            return e->message->html.find("<b>plain text</b>") != std::string::npos;
        })) << e->message->html;
        EXPECT_TRUE(kova_test::run_until([&] { return e->counter->told == 1; }));
        pause(300);
        EXPECT_EQ(e->counter->told, 1);
        EXPECT_TRUE(e->outside->errors.empty());
    }
}

// A composer opens on a view whose web process was started ahead; each
// editor still has an origin of its own, and the next view is started after.
TEST_F(EditorGuiTest, EditorsTakeTheViewStartedAheadAndKeepOriginsOfTheirOwn) {
    VKOComposerWKWebView::keep_one_started();
    std::vector<std::unique_ptr<Editor>> editors;
    std::vector<std::string> hosts;
    for (const char* name : {"first", "second"}) {
        ASSERT_TRUE(kova_test::run_until([] { return VKOComposerWKWebView::has_started_view(); }));
        auto e = make_editor(name, composer_type::reply);
        EXPECT_FALSE(VKOComposerWKWebView::has_started_view());
        write(*e->message->composer_folder / "own.png", image_bytes("png"));
        load(*e, std::string("<p>") + name + "</p><img id=\"own\" src=\"own.png\">");
        const auto host = e->controller->composer_wk_web_view().page_host();
        EXPECT_EQ(eval(*e, "location.protocol + '//' + location.host").value, "kova://" + host);
        EXPECT_EQ(eval(*e, "document.activeElement.id").value, "vko_editor");
        EXPECT_TRUE(kova_test::run_until(
            [&] { return eval(*e, "document.getElementById('own').naturalWidth").value == 4; }));
        if (!hosts.empty()) {
            // The first editor's folder stays out of reach of the second.
            eval(*e, "var i = new Image(); i.id = 'theirs'; i.src = 'kova://" + hosts[0] +
                         "/own.png'; document.body.appendChild(i); true");
            pause(300);
            EXPECT_EQ(eval(*e, "document.getElementById('theirs').naturalWidth").value, 0);
        }
        EXPECT_EQ(e->counter->told, 0);
        EXPECT_TRUE(e->outside->errors.empty());
        hosts.push_back(host);
        editors.push_back(std::move(e));
    }
    EXPECT_NE(hosts[0], hosts[1]);
    ASSERT_TRUE(kova_test::run_until([] { return VKOComposerWKWebView::has_started_view(); }));
    VKOComposerWKWebView::release_started();
    EXPECT_FALSE(VKOComposerWKWebView::has_started_view());
    pause(300);
    EXPECT_FALSE(VKOComposerWKWebView::has_started_view());
}

// As in the program, a reader's page is open when composers open: an editor
// taken from the view started ahead and one made new both load in the
// reader's web process, and the reader's folder stays out of their reach.
TEST_F(EditorGuiTest, EditorsOpenInTheWebProcessOfTheReadersPage) {
    write(root_ / "render" / "own.png", image_bytes("png"));
    platform::web::WebView reader({.folders = {{"render", root_ / "render"}}});
    bool shown = false;
    reader.on_load_finished([&](bool) { shown = true; });
    reader.load_html("<p>a message</p><img src=\"own.png\">", "render");
    ASSERT_TRUE(kova_test::run_until([&] { return shown; }));
    VKOComposerWKWebView::keep_one_started();
    ASSERT_TRUE(kova_test::run_until([] { return VKOComposerWKWebView::has_started_view(); }));

    std::vector<std::unique_ptr<Editor>> editors;
    for (const char* name : {"taken", "made"}) {
        SCOPED_TRACE(name);
        auto e = make_editor(name, composer_type::reply);
        load(*e, std::string("<p>") + name + "</p>");
        eval(*e,
             "var i = new Image(); i.id = 'theirs'; i.src = 'kova://render/own.png'; "
             "document.body.appendChild(i); true");
        pause(300);
        EXPECT_EQ(eval(*e, "document.getElementById('theirs').naturalWidth").value, 0);
        editors.push_back(std::move(e));
        // The next editor makes a view of its own.
        VKOComposerWKWebView::release_started();
    }
    EXPECT_TRUE(kova_test::run_until([] { return kova_test::web_processes().size() == 1; },
                                     std::chrono::seconds(5)))
        << kova_test::web_processes().size() << " web processes";
}

TEST_F(EditorGuiTest, OnlyWebAndMailAddressesBecomeLinks) {
    auto e = make_editor("links", composer_type::new_);
    load(*e, "<p>text</p>");
    const struct {
        const char* typed;
        std::optional<std::string> href;
    } cases[] = {
        {"https://a.example/x?y=1", "https://a.example/x?y=1"},
        {"example.org", "https://example.org/"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"javascript:document.title='x'", std::nullopt},
        {"data:text/html,<b>x</b>", std::nullopt},
        {"file:///etc/hostname", std::nullopt},
        {"kova://assets/ComposerMac.css", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        eval(*e, "document.getElementById('vko_editor').innerHTML = '<p>text</p>'; true");
        std::optional<nlohmann::json> result;
        e->controller->run_editor_command(editor_command::insert_link, {{"link", c.typed}},
                                          [&](auto r, auto) { result = r.value_or(nullptr); });
        ASSERT_TRUE(kova_test::run_until([&] { return result.has_value(); }));
        const auto hrefs = eval(*e,
                                "Array.from(document.querySelectorAll('#vko_editor a'))"
                                ".map(function (a) { return a.getAttribute('href'); })");
        EXPECT_EQ(hrefs.value, c.href ? nlohmann::json::array({*c.href}) : nlohmann::json::array());
    }
    EXPECT_TRUE(e->outside->errors.empty());
}

TEST_F(EditorGuiTest, ChangeSignatureReplacesOnlyTheOwnBlock) {
    auto e = make_editor("sig", composer_type::reply);
    load(*e,
         "<p>hi</p><div class=\"gmail_signature\">old sig</div>"
         "<blockquote class=\"gmail_quote\"><div class=\"gmail_signature\">their sig</div>"
         "</blockquote>");
    bool done = false;
    e->controller->editor_javascript()->run_change_signature(
        "<div class=\"gmail_signature\">new <i>sig</i></div>", [&](auto error) {
            EXPECT_FALSE(error);
            done = true;
        });
    ASSERT_TRUE(kova_test::run_until([&] { return done; }));
    ASSERT_TRUE(kova_test::run_until(
        [&] { return e->message->html.find("new <i>sig</i>") != std::string::npos; }));
    EXPECT_EQ(e->message->html.find("old sig"), std::string::npos);
    EXPECT_NE(e->message->html.find("their sig"), std::string::npos);
}

TEST_F(EditorGuiTest, OnlyAChangedPageMarksTheMessageAndAFlushStoresAtOnce) {
    auto e = make_editor("marks", composer_type::new_);
    load(*e, "<p>same</p>");
    e->controller->script_message("cmsg", {{"composer_height_changed", 1}});
    pause(400);
    EXPECT_EQ(e->counter->told, 0);

    // A change the page has not reported yet: a flush stores it all the same.
    eval(*e, "document.querySelector('#vko_editor p').append('X'); true");
    bool flushed = false;
    e->controller->flush_html([&] { flushed = true; });
    ASSERT_TRUE(kova_test::run_until([&] { return flushed; }));
    EXPECT_NE(e->message->html.find("sameX"), std::string::npos);
    ASSERT_TRUE(kova_test::run_until([&] { return e->counter->told == 1; }));
    e->controller->script_message("cmsg", {{"composer_height_changed", 1}});
    pause(400);
    EXPECT_EQ(e->counter->told, 1);
}

// The web process can die under the page (a crash): the page comes back
// from the body as last read, not from the page file as first loaded, and
// takes keys again.
TEST_F(EditorGuiTest, APageWhoseProcessCrashedComesBackWithTheBodyAsLastRead) {
    auto e = make_editor("crash", composer_type::new_);
    load(*e, "<p>start</p>");
    const auto flush = [&] {
        bool flushed = false;
        e->controller->flush_html([&] { flushed = true; });
        return kova_test::run_until([&] { return flushed; });
    };
    eval(*e, "document.querySelector('#vko_editor p').append(' typed'); true");
    ASSERT_TRUE(flush());
    ASSERT_NE(e->message->html.find("start typed"), std::string::npos) << e->message->html;

    const auto processes = kova_test::web_processes();
    ASSERT_EQ(processes.size(), 1u);
    e->loaded = false;
    ASSERT_EQ(::kill(processes.front(), SIGKILL), 0);
    ASSERT_TRUE(kova_test::run_until([&] { return e->loaded; }, std::chrono::seconds(20)))
        << "the page did not come back";
    ASSERT_TRUE(kova_test::run_until([&] {
        return eval(*e, "document.querySelector('#vko_editor p').textContent").value ==
               "start typed";
    }));
    eval(*e, "document.querySelector('#vko_editor p').append(' again'); true");
    ASSERT_TRUE(flush());
    EXPECT_NE(e->message->html.find("start typed again"), std::string::npos) << e->message->html;
}

TEST_F(EditorGuiTest, HostileQuoteNeitherRunsNorReachesTheBridgeNorLeavesItsComposer) {
    struct Listener {
        Listener() {
            service = g_socket_service_new();
            GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
            GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
            GSocketAddress* effective = nullptr;
            EXPECT_TRUE(g_socket_listener_add_address(G_SOCKET_LISTENER(service), address,
                                                      G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                                      nullptr, &effective, nullptr));
            port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
            g_object_unref(effective);
            g_object_unref(address);
            g_object_unref(loopback);
            g_signal_connect(
                service, "incoming",
                G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*, gpointer data) {
                    ++*static_cast<int*>(data);
                    return TRUE;
                }),
                &connections);
            g_socket_service_start(service);
        }
        ~Listener() {
            g_socket_service_stop(service);
            g_object_unref(service);
        }
        GSocketService* service = nullptr;
        int connections = 0;
        guint16 port = 0;
    } listener;

    auto other = make_editor("other", composer_type::new_);
    write(*other->message->composer_folder / "theirs.png", image_bytes("png"));
    auto e = make_editor("mine", composer_type::new_);
    write(*e->message->composer_folder / "mine.png", image_bytes("png"));
    const std::string post =
        "window.webkit.messageHandlers.cmsg.postMessage({composer_doc_ready: 1});"
        "window.webkit.messageHandlers.clog.postMessage({err: 'mail ran'});"
        "document.title = 'ran'";
    load(*e, "<p>reply</p><blockquote><script>" + post + "</script>" +
                 "<img src=\"none.png\" onerror=\"" + post + "\">" +
                 "<img id=\"remote\" src=\"http://127.0.0.1:" + std::to_string(listener.port) +
                 "/pixel.png\">" + "<img id=\"mine\" src=\"mine.png\">" +
                 "<img id=\"theirs\" src=\"kova://" +
                 other->controller->composer_wk_web_view().page_host() + "/theirs.png\">" +
                 "<img id=\"up\" src=\"../other/theirs.png\">" + "<a id=\"js\" href=\"javascript:" +
                 post + "\">js</a>" + "<a id=\"web\" href=\"https://example.com/a?b=1\">web</a>" +
                 "<a id=\"mail\" href=\"mailto:someone%40example.com?subject=x\">mail</a>" +
                 "<a id=\"file\" href=\"file:///etc/hostname\">file</a>" +
                 "<a id=\"data\" href=\"data:text/html,hi\">data</a></blockquote>");
    EXPECT_TRUE(kova_test::run_until(
        [&] { return eval(*e, "document.getElementById('mine').naturalWidth").value == 4; }));
    EXPECT_EQ(eval(*e, "document.getElementById('theirs').naturalWidth").value, 0);
    EXPECT_EQ(eval(*e, "document.getElementById('up').naturalWidth").value, 0);

    const auto html_before = e->message->html;
    // Links in the editor open with Ctrl held; a plain click only places the
    // caret.
    for (const char* id : {"js", "web", "mail", "file", "data"}) {
        const std::string anchor = std::string("document.getElementById('") + id + "')";
        eval(*e, anchor + ".click(); " + anchor +
                     ".dispatchEvent(new MouseEvent('click', {ctrlKey: true, bubbles: true,"
                     " cancelable: true})); true");
    }
    pause(300);
    EXPECT_EQ(e->outside->opened, std::vector<std::string>{"https://example.com/a?b=1"});
    EXPECT_EQ(e->outside->composed,
              std::vector<std::string>{"mailto:someone%40example.com?subject=x"});
    EXPECT_EQ(eval(*e, "document.title").value, "");
    EXPECT_EQ(eval(*e, "location.pathname").value, "/composer_render.html");
    EXPECT_EQ(eval(*e, "vko_html()").value, html_before);
    EXPECT_EQ(listener.connections, 0);
    EXPECT_EQ(e->counter->told, 0);
}

// A box the quoted mail moves out of its place is drawn and hit only inside
// the quote: the reply typed above stays visible and takes the clicks.
TEST_F(EditorGuiTest, AQuotedBoxNeverCoversTheReply) {
    auto e = make_editor("contained", composer_type::reply);
    load(*e,
         "<p id=\"mine\">typed above</p><blockquote type=\"cite\" class=\"blockquote_class\">"
         "<div style=\"position: relative; top: -300px; left: -60px; height: 600px;"
         " width: 2000px; background: red\" id=\"cover\">quoted</div></blockquote>");
    const std::string hit =
        "(() => { const r = document.getElementById('mine').getBoundingClientRect();"
        " const at = document.elementFromPoint(r.left + 4, r.top + r.height / 2);"
        " return at ? at.id || at.tagName : 'none'; })()";
    EXPECT_EQ(eval(*e, hit).value, "mine");
}

// Mail quoted in the body may name its elements after members of the page's
// document and window, which then answer with the element. The editor
// still starts, takes the keys typed on the display, formats with Ctrl+B,
// reports the selection and reads the body back with every word.
TEST_F(EditorGuiTest, AQuoteNamingItsElementsAfterThePagesMembersStopsNothing) {
    const std::vector<std::string> names = {"body",
                                            "execCommand",
                                            "activeElement",
                                            "createRange",
                                            "createElement",
                                            "createDocumentFragment",
                                            "queryCommandState",
                                            "queryCommandValue",
                                            "queryCommandEnabled",
                                            "getSelection",
                                            "addEventListener",
                                            "forms",
                                            "images",
                                            "defaultView",
                                            "querySelector",
                                            "createTreeWalker",
                                            "implementation",
                                            "requestAnimationFrame",
                                            "getComputedStyle",
                                            "setTimeout",
                                            "clearTimeout",
                                            "innerHeight",
                                            "webkit",
                                            "performance",
                                            "Node",
                                            "Element",
                                            "Document",
                                            "EventTarget",
                                            "vko_html_update",
                                            "vko_keys",
                                            "vko_started"};
    struct Form {
        const char* what;
        const char* open;
        const char* close;
    };
    const Form forms[] = {
        {"images named", "<img name=\"", "\">"},
        {"forms named", "<form name=\"", "\"></form>"},
        {"embeds named", "<embed name=\"", "\">"},
        {"elements with ids", "<span id=\"", "\">x</span>"},
    };
    // The test's own scripts reach the page as the editor's do.
    const std::string editor = "Document.prototype.getElementById.call(document, 'vko_editor')";
    const std::string focused =
        "Document.prototype.hasFocus.call(document) && Node.prototype.contains.call(" + editor +
        ", Object.getOwnPropertyDescriptor(Document.prototype, 'activeElement').get.call("
        "document))";
    const std::string caret_after_reply =
        "var r = Document.prototype.createRange.call(document); r.setStart("
        "Element.prototype.querySelector.call(" +
        editor +
        ", 'p').firstChild, 5); var s = Document.prototype.getSelection.call("
        "document); s.removeAllRanges(); s.addRange(r); true";
    int n = 0;
    for (const auto& form : forms) {
        SCOPED_TRACE(form.what);
        std::string quote = "<blockquote type=\"cite\">";
        for (const auto& name : names) quote += form.open + name + form.close;
        quote += "<p>quoted</p></blockquote>";
        auto e = make_editor("named" + std::to_string(++n), composer_type::reply);
        load(*e, "<p>reply</p>" + quote);
        const std::string loaded = e->message->html;
        kova_test::display_input input(*e->window);
        ASSERT_TRUE(input.ready()) << "no X11 display";
        ASSERT_TRUE(input.focus());
        input.click(*e->controller->composer_wk_web_view().widget(), 300, 20);
        ASSERT_TRUE(kova_test::run_until([&] { return eval(*e, focused).value == true; }));
        pause(300);
        ASSERT_EQ(eval(*e, caret_after_reply).value, true);
        input.type(" one ");
        // Ctrl+B once the words before it are in the page, as on a screen.
        ASSERT_TRUE(kova_test::run_until([&] {
            return eval(*e, editor + ".textContent.indexOf('reply one') === 0").value == true;
        }));
        input.key(XK_b, {XK_Control_L});
        input.type("two");
        const std::string expected =
            "<p>reply one <b>two</b></p>" + loaded.substr(std::string("<p>reply</p>").size());
        // The keys may still be on their way to the page.
        kova_test::run_until([&] {
            bool flushed = false;
            e->controller->flush_html([&] { flushed = true; });
            kova_test::run_until([&] { return flushed; });
            return e->message->html == expected;
        });
        EXPECT_EQ(e->message->html, expected);
        EXPECT_FALSE(e->outside->selections.empty()) << "no selection report";
        EXPECT_TRUE(e->outside->errors.empty());
        EXPECT_EQ(e->controller->page_state(), VKOEditorPageState::ready);
    }
}

// A page whose editor cannot start is said to be so, once, and the
// controller never takes it for a started one.
TEST_F(EditorGuiTest, AnEditorThatCannotStartIsReported) {
    auto e = make_editor("broken", composer_type::reply);
    auto* view = WEBKIT_WEB_VIEW(e->controller->composer_wk_web_view().widget()->gobj());
    // Runs in the editor's world before its script: the editor is not found.
    auto* breaker = webkit_user_script_new_for_world(
        "Object.defineProperty(Document.prototype, 'body', {get: function () { return null; },"
        " configurable: true});",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        platform::web::script_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), breaker);
    webkit_user_script_unref(breaker);
    e->message->html = "<p>kept</p>";
    ASSERT_TRUE(e->controller->load_editor_page());
    EXPECT_EQ(e->controller->page_state(), VKOEditorPageState::loading);
    ASSERT_TRUE(kova_test::run_until([&] { return !e->outside->errors.empty(); }));
    EXPECT_EQ(e->controller->page_state(), VKOEditorPageState::failed);
    EXPECT_EQ(e->outside->errors.front().localized_description(),
              editor_page_failed_error().localized_description());
    pause(300);
    EXPECT_EQ(e->outside->errors.size(), 1u);
    EXPECT_EQ(e->message->html, "<p>kept</p>");
}

// The HTML that goes out for a reply to a mail whose boxes are moved over
// the text above them, drawn in a plain web view with none of the editor's
// containment: the reply's line is uncovered and takes the pointer.
TEST_F(EditorGuiTest, TheSentReplyShowsTheUsersLineUncoveredByAMovedQuote) {
    // Each box is tall enough to lie over the line wherever the move takes it.
    const char* moves[] = {
        "position: relative; top: -400px; z-index: 9",
        "translate: 0 -900px",
        "transform: translateY(-900px)",
        "margin-top: -2000px",
        "position: absolute; top: 0; left: 0; width: 100%",
    };
    for (const char* move : moves) {
        SCOPED_TRACE(move);
        const std::string hostile = "<html><body><div style=\"" + std::string(move) +
                                    "; height: 3000px; background: red\">moved</div></body></html>";
        const auto quote = VKODraftHtmlUtility::prepare_quote(std::nullopt, hostile).quote;
        platform::web::WebView plain({});
        bool loaded = false;
        plain.on_load_finished([&](bool) { loaded = true; });
        Gtk::Window window;
        window.set_default_size(700, 500);
        window.set_child(*Glib::wrap(plain.widget()));
        window.present();
        plain.load_html(
            "<html><body><p id=\"mine\" style=\"margin: 300px 0 0\">typed "
            "words</p>" +
                quote + "</body></html>",
            "sent");
        ASSERT_TRUE(kova_test::run_until([&] { return loaded; }));
        std::optional<platform::web::ScriptResult> answer;
        plain.evaluate(
            "(() => { const mine = document.getElementById('mine'); const r ="
            " mine.getBoundingClientRect(); const hits = [0.05, 0.5, 0.95].map(f => {"
            " const at = document.elementFromPoint(r.left + r.width * f, r.top + r.height / 2);"
            " return at === mine || mine.contains(at) ? 'mine' : (at ? at.textContent.slice(0, 12)"
            " : 'none'); }); const covering = Array.from(document.querySelectorAll("
            "'blockquote *')).filter(b => { const q = b.getBoundingClientRect();"
            " return q.bottom > r.top && q.top < r.bottom && q.right > r.left &&"
            " q.left < r.right; }).map(b => b.textContent.slice(0, 12));"
            " return hits.concat(covering); })()",
            [&](platform::web::ScriptResult r) { answer = std::move(r); });
        ASSERT_TRUE(kova_test::run_until([&] { return answer.has_value(); }));
        ASSERT_TRUE(answer->ok) << answer->error;
        EXPECT_EQ(answer->value, nlohmann::json::array({"mine", "mine", "mine"}));
    }
}

TEST_F(EditorGuiTest, DroppedAndPastedFilesBecomeInlineImagesOrAttachments) {
    auto e = make_editor("drops", composer_type::new_);
    load(*e, "<p>files</p>");
    const auto source = root_ / "source";
    write(source / "photo.jpg", image_bytes("jpeg"));
    write(source / "doc.pdf", "%PDF-1.4 not an image");
    write(source / "art.psd", image_bytes("png"));
    write(source / "scan.tif", image_bytes("tiff"));
    const auto tiff_before = platform::read_file(source / "scan.tif");
    write(source / "a\" onerror=\"x.png", image_bytes("png"));

    e->controller->composer_wk_web_view().receive_files({source / "photo.jpg", source / "doc.pdf",
                                                         source / "art.psd", source / "scan.tif",
                                                         source / "a\" onerror=\"x.png"});
    ASSERT_TRUE(kova_test::run_until([&] {
        return eval(*e, "document.querySelectorAll('#vko_editor img').length").value == 3;
    }));
    EXPECT_EQ(e->outside->attached,
              (std::vector<fs::path>{source / "doc.pdf", source / "art.psd"}));
    ASSERT_EQ(e->outside->inlined.size(), 3u);
    EXPECT_EQ(e->outside->inlined[0], source / "photo.jpg");
    // The TIFF's PNG went into Drops; the user's folder holds only its own.
    EXPECT_EQ(e->outside->inlined[1].parent_path(), VKOComposerWKWebView::drops_folder());
    EXPECT_EQ(e->outside->inlined[1].extension(), ".png");
    EXPECT_FALSE(fs::exists(source / "scan.png"));
    EXPECT_EQ(platform::read_file(source / "scan.tif"), tiff_before);
    EXPECT_EQ(fs::status(VKOComposerWKWebView::drops_folder()).permissions() & fs::perms::all,
              fs::perms::owner_all);

    // Every image has exactly its two attributes, whatever the file was named.
    const auto attributes =
        eval(*e,
             "Array.from(document.querySelectorAll('#vko_editor img')).map(function (i) {"
             " return Array.from(i.attributes).map(function (a) { return a.name; }).join(','); })");
    EXPECT_EQ(attributes.value, nlohmann::json::array({"class,src", "class,src", "class,src"}));
    EXPECT_EQ(eval(*e, "document.querySelectorAll('#vko_editor img')[2].getAttribute('src')").value,
              "copy_a%22%20onerror%3D%22x.png");
    ASSERT_TRUE(kova_test::run_until([&] {
        return eval(*e, "document.querySelectorAll('#vko_editor img')[0].naturalWidth").value == 4;
    }));

    // A clipboard of two files adds both and pastes no text.
    const auto text_before = eval(*e, "document.getElementById('vko_editor').innerText").value;
    auto first = Gio::File::create_for_path((source / "doc.pdf").string());
    auto second = Gio::File::create_for_path((source / "photo.jpg").string());
    GSList* list = g_slist_append(nullptr, first->gobj());
    list = g_slist_append(list, second->gobj());
    GdkFileList* files = gdk_file_list_new_from_list(list);
    g_slist_free(list);
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GDK_TYPE_FILE_LIST);
    g_value_take_boxed(&value, files);
    auto clipboard = e->controller->composer_wk_web_view().widget()->get_clipboard();
    gdk_clipboard_set_value(clipboard->gobj(), &value);
    g_value_unset(&value);
    ASSERT_TRUE(e->controller->composer_wk_web_view().paste_files());
    ASSERT_TRUE(kova_test::run_until([&] { return e->outside->attached.size() == 3; }));
    ASSERT_TRUE(kova_test::run_until([&] { return e->outside->inlined.size() == 4; }));
    EXPECT_EQ(e->outside->attached.back(), source / "doc.pdf");
    EXPECT_EQ(eval(*e, "document.getElementById('vko_editor').innerText").value, text_before);

    EXPECT_EQ(e->controller->composer_wk_web_view().context_menu_titles(),
              std::vector<std::string>{"Show Composer Render"});
}

// Image bytes on the clipboard with no file of their own (a screenshot)
// become a file in Drops and an inline image; text that also comes as a
// picture of itself stays the engine's paste.
TEST_F(EditorGuiTest, APastedImageThatIsNotAFileBecomesAnInlineImage) {
    auto e = make_editor("pasted", composer_type::new_);
    load(*e, "<p>pictures</p>");
    auto& view = e->controller->composer_wk_web_view();
    auto clipboard = view.widget()->get_clipboard();
    auto bytes_of = [](const std::string& mime, const std::string& bytes) {
        GBytes* data = g_bytes_new(bytes.data(), bytes.size());
        GdkContentProvider* provider = gdk_content_provider_new_for_bytes(mime.c_str(), data);
        g_bytes_unref(data);
        return provider;
    };
    const struct {
        const char* name;
        std::function<GdkContentProvider*()> content;
        bool taken;
    } cases[] = {
        {"png bytes", [&] { return bytes_of("image/png", image_bytes("png")); }, true},
        {"jpeg bytes", [&] { return bytes_of("image/jpeg", image_bytes("jpeg")); }, true},
        {"a texture",
         [&] {
             const auto data = image_bytes("png");
             GBytes* bytes = g_bytes_new(data.data(), data.size());
             GdkTexture* texture = gdk_texture_new_from_bytes(bytes, nullptr);
             g_bytes_unref(bytes);
             GdkContentProvider* provider =
                 gdk_content_provider_new_typed(GDK_TYPE_TEXTURE, texture);
             g_object_unref(texture);
             return provider;
         },
         true},
        {"text with its picture",
         [&] {
             GdkContentProvider* both[2] = {bytes_of("text/plain;charset=utf-8", "words"),
                                            bytes_of("image/png", image_bytes("png"))};
             return gdk_content_provider_new_union(both, 2);
         },
         false},
    };
    std::size_t images = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GdkContentProvider* provider = c.content();
        gdk_clipboard_set_content(clipboard->gobj(), provider);
        g_object_unref(provider);
        ASSERT_EQ(view.paste_files(), c.taken);
        if (!c.taken) continue;
        ++images;
        ASSERT_TRUE(kova_test::run_until([&] {
            return eval(*e, "document.querySelectorAll('#vko_editor img').length").value == images;
        }));
        ASSERT_EQ(e->outside->inlined.size(), images);
        EXPECT_EQ(e->outside->inlined.back().parent_path(), VKOComposerWKWebView::drops_folder());
        const auto shown = "document.querySelectorAll('#vko_editor img')[" +
                           std::to_string(images - 1) + "].naturalWidth";
        EXPECT_TRUE(kova_test::run_until([&] { return eval(*e, shown).value == 4; }));
    }
    EXPECT_TRUE(e->outside->attached.empty());
    EXPECT_TRUE(e->outside->errors.empty());
}

// Clicks into the editor and types through XTest, so the keys reach GTK and
// the engine as a user's do.
TEST_F(EditorGuiTest, TypingWithControlBOnTheDisplayTogglesBoldOnceAndAFlushKeepsTheLastKey) {
    auto e = make_editor("typing", composer_type::new_);
    load(*e, "<p>x</p>");
    kova_test::display_input input(*e->window);
    ASSERT_TRUE(input.ready()) << "no X11 display";
    ASSERT_TRUE(input.focus());
    input.click(*e->controller->composer_wk_web_view().widget(), 300, 200);
    ASSERT_TRUE(kova_test::run_until([&] { return !e->outside->focus.empty(); }));
    EXPECT_TRUE(e->outside->focus.back());
    // The page itself has the focus before the first key.
    ASSERT_TRUE(kova_test::run_until([&] {
        return eval(*e, "document.hasFocus() && document.activeElement.id").value == "vko_editor";
    }));
    pause(300);
    input.type("a");
    ASSERT_TRUE(kova_test::run_until([&] {
        return eval(*e, "document.getElementById('vko_editor').innerText.indexOf('a') >= 0")
                   .value == true;
    }));
    input.key(XK_b, {XK_Control_L});
    pause(300);
    input.type("cd");
    ASSERT_TRUE(kova_test::run_until([&] {
        return eval(*e, "document.getElementById('vko_editor').innerText.indexOf('acd') >= 0")
                   .value == true;
    })) << eval(*e, "document.getElementById('vko_editor').innerHTML").value.value_or(nullptr);
    bool flushed = false;
    e->controller->flush_html([&] { flushed = true; });
    ASSERT_TRUE(kova_test::run_until([&] { return flushed; }));
    EXPECT_NE(e->message->html.find("a<b>cd</b>"), std::string::npos) << e->message->html;
}

// The page keeps the text of what did not change between reads; whatever
// changed, a read gives exactly the engine's own serialisation.
TEST_F(EditorGuiTest, EveryReadOfTheBodyIsThePagesOwnSerialisationWhateverChanged) {
    auto e = make_editor("reads", composer_type::reply);
    load(*e, "<p>top</p>" + quoted_thread(64 * 1024) + "<p>after</p>");
    const std::string quote = "var q = document.querySelector('#vko_editor > blockquote'); ";
    struct Step {
        const char* what;
        std::string script;
    };
    const std::vector<Step> steps = {
        {"nothing yet", "true"},
        {"text typed at the top",
         "var r = document.createRange(); r.setStart(document.querySelector('#vko_editor > "
         "p').firstChild, 3); getSelection().removeAllRanges(); getSelection().addRange(r);"
         "document.execCommand('insertText', false, ' a & b < c > d\u00a0e'); true"},
        {"characters of two, three and four bytes in every piece",
         quote + "document.execCommand('insertText', false, '\u00e9\u20ac\U0001F600');"
                 "q.children[3].firstChild.data += '\U0001F600\u20ac\u00e9';"
                 "q.nextElementSibling.firstChild.data += '\U0001F600'; true"},
        {"text typed deep in the quote",
         quote + "var r = document.createRange(); r.setStart(q.children[100]"
                 ".querySelector('b').firstChild, 2); getSelection().removeAllRanges();"
                 "getSelection().addRange(r); document.execCommand('insertText', false, 'x');"
                 "true"},
        {"a link's address in the quote",
         quote + "q.querySelectorAll('a')[50].setAttribute('href', 'https://e.org/\"q\"&a'); true"},
        {"a text changed in place", quote + "q.children[7].firstChild.data = 'changed'; true"},
        {"a paragraph deleted", quote +
                                    "var r = document.createRange(); r.selectNode(q.children[10]);"
                                    "getSelection().removeAllRanges(); getSelection().addRange(r);"
                                    "document.execCommand('delete'); true"},
        {"the deletion undone", "document.execCommand('undo'); true"},
        {"a paragraph changed while out of the page",
         quote + "var p = q.children[5]; var next = p.nextSibling; p.remove();"
                 "p.firstChild.data = 'while out'; q.insertBefore(p, next); true"},
        {"elements written as a whole",
         quote + "q.insertAdjacentHTML('beforeend', '<pre>\\n\\nlead &amp; x</pre>"
                 "<style>p > b { color: red }</style><svg><foreignObject></foreignObject>"
                 "</svg><!-- a note -->'); true"},
        {"the whole quote removed", quote + "q.remove(); true"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(eval(*e, step.script).value, true);
        const auto same = eval(*e,
                               "var a = vko_html(), b = document.getElementById('vko_editor')"
                               ".innerHTML; var i = 0; while (i < a.length && a[i] === b[i]) ++i;"
                               "a === b ? 'same' : 'differs at ' + i + ': ' + a.substr(i, 60) +"
                               "' | ' + b.substr(i, 60)");
        EXPECT_EQ(same.value, "same");
        // The message, kept from the pieces the page sent since the last
        // read, holds the same.
        bool flushed = false;
        e->controller->flush_html([&] { flushed = true; });
        ASSERT_TRUE(kova_test::run_until([&] { return flushed; }));
        const auto page = eval(*e, "document.getElementById('vko_editor').innerHTML").value;
        ASSERT_TRUE(page && page->is_string());
        const auto& html = e->message->html;
        const auto& expected = page->get_ref<const std::string&>();
        const auto differs =
            std::mismatch(html.begin(), html.end(), expected.begin(), expected.end()).first -
            html.begin();
        EXPECT_EQ(html.size(), expected.size());
        EXPECT_EQ(html, expected) << "differs at " << differs << ": " << html.substr(differs, 60)
                                  << " | " << expected.substr(differs, 60);
    }
}

// After the page has loaded, a read brings only what changed since: the
// long quote crosses to the program once, with the first read, and never
// again while the user writes above it, nor with a flush.
TEST_F(EditorGuiTest, AfterTheLoadAReadBringsOnlyWhatChanged) {
    auto e = make_editor("once", composer_type::reply);
    load(*e, "<p>top</p>" + quoted_thread(64 * 1024));
    // Every answer of the page to the program's reads, recorded as the
    // length of what it carried.
    ASSERT_EQ(eval(*e,
                   "var read = vko_html_since; window.kova_carried = [];"
                   "vko_html_since = function (version) { var update = read(version);"
                   "kova_carried.push(update.pieces.join('').length); return update; }; true")
                  .value,
              true);
    const std::vector<std::string> edits = {
        "var r = document.createRange(); r.setStart(document.querySelector('#vko_editor > "
        "p').firstChild, 3); getSelection().removeAllRanges(); getSelection().addRange(r);"
        "document.execCommand('insertText', false, ' one'); true",
        "document.execCommand('insertText', false, ' two'); true",
    };
    for (const auto& edit : edits) {
        ASSERT_EQ(eval(*e, edit).value, true);
        bool flushed = false;
        e->controller->flush_html([&] { flushed = true; });
        ASSERT_TRUE(kova_test::run_until([&] { return flushed; }));
    }
    const auto carried = eval(*e, "kova_carried").value;
    ASSERT_TRUE(carried && carried->is_array() && !carried->empty());
    for (const auto& length : *carried) EXPECT_LT(length.get<std::size_t>(), 100u);
    const auto page = eval(*e, "document.getElementById('vko_editor').innerHTML").value;
    ASSERT_TRUE(page && page->is_string());
    EXPECT_EQ(e->message->html, page->get<std::string>());
    EXPECT_TRUE(e->message->html.starts_with("<p>top one two</p>"));
    EXPECT_GE(e->counter->told, 1);
}

// Two long texts the same; where they are not, the place where they part.
::testing::AssertionResult same_text(const std::string& a, const std::string& b) {
    if (a == b) return ::testing::AssertionSuccess();
    const auto at = static_cast<std::size_t>(
        std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
    const auto from = at < 80 ? 0 : at - 80;
    return ::testing::AssertionFailure()
           << "sizes " << a.size() << " and " << b.size() << ", parting at " << at << ":\n  "
           << a.substr(from, 200) << "\n  " << b.substr(from, 200);
}

// A long body is shown part by part after the parse. Until the last part is
// in, a read still gives the whole body, typing above the quote keeps the
// rest, and a part the user removed takes its unshown rest with it. The
// page's timers are held, so the test sees the page between two parts.
TEST_F(EditorGuiTest, ALongBodyShownInPartsIsWholeInEveryRead) {
    const std::string body = "<p>top</p>" + quoted_thread(256 * 1024) + "<p>after</p>";
    const std::string quote = "document.querySelector('#vko_editor > blockquote')";
    struct Case {
        const char* what;
        std::string edit;
        std::string starts_with;
        bool quote_kept;
        bool as_loaded;
    };
    const std::vector<Case> cases = {
        {"nothing edited", "true", "<p>top</p><blockquote", true, true},
        {"text typed at the top",
         "var r = document.createRange(); r.setStart(document.querySelector('#vko_editor > "
         "p').firstChild, 3); getSelection().removeAllRanges(); getSelection().addRange(r);"
         "document.execCommand('insertText', false, ' one'); true",
         "<p>top one</p><blockquote", true, false},
        {"the quote removed", quote + ".remove(); true", "<p>top</p><p>after</p>", false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto e = make_editor("parts" + std::to_string(++n), composer_type::reply);
        hold_timers(*e);
        load(*e, body, std::chrono::seconds(60));
        const std::string whole = e->message->html;
        // Only a first part is in the page.
        const auto shown = eval(*e, "document.getElementById('vko_editor').innerHTML").value;
        ASSERT_TRUE(shown && shown->is_string());
        ASSERT_LT(shown->get_ref<const std::string&>().size(), whole.size() / 2);
        ASSERT_EQ(eval(*e, c.edit).value, true);
        bool flushed = false;
        e->controller->flush_html([&] { flushed = true; });
        ASSERT_TRUE(kova_test::run_until([&] { return flushed; }));
        const std::string read = e->message->html;
        EXPECT_TRUE(read.starts_with(c.starts_with)) << read.substr(0, 120);
        EXPECT_EQ(read.find("line 1999 of a") != std::string::npos, c.quote_kept);
        EXPECT_TRUE(read.ends_with("<p>after</p><br>")) << read.substr(read.size() - 60);
        // The held parts go in; the page then holds what was read: read
        // again, it is the same, and its text is the read's.
        ASSERT_EQ(eval(*e, "while (kova_held.length) kova_held.shift()(); true").value, true);
        bool again = false;
        e->controller->flush_html([&] { again = true; });
        ASSERT_TRUE(kova_test::run_until([&] { return again; }));
        EXPECT_TRUE(same_text(e->message->html, read));
        const auto texts = eval(*e,
                                "var t = document.createElement('template'); t.innerHTML = "
                                "vko_html(); [document.getElementById('vko_editor').textContent,"
                                " t.content.textContent]")
                               .value;
        ASSERT_TRUE(texts && texts->is_array() && texts->size() == 2u);
        EXPECT_TRUE(same_text((*texts)[0].get<std::string>(), (*texts)[1].get<std::string>()));
        EXPECT_EQ(read == whole, c.as_loaded);
    }
}

// A long quote goes into the page in parts, a long run of its lines or
// of its paragraphs in blocks of the page's own: a read never shows those
// blocks, the quote looks as the same body laid out whole (where blocks
// would change a layout, as in a flexible box, there are none), and text
// typed or deleted across the lines reads as in the body loaded whole.
TEST_F(EditorGuiTest, ALongQuoteShownInPartsReadsAndLooksAsTheBodyLaidOutWhole) {
    std::string plain;
    for (int i = 0; i < 6000; ++i)
        plain += "> line " + std::to_string(i) + " of a long plain thread\r\n" +
                 (i % 50 == 0 ? "\r\n" : "");
    std::string boxes = "<blockquote><div style=\"display:flex;flex-wrap:wrap\">";
    for (int i = 0; i < 3000; ++i)
        boxes += "<span style=\"width:90px\">box " + std::to_string(i) + "</span>";
    boxes += "</div></blockquote>";
    struct Case {
        const char* what;
        std::string quote;
        // Typed after the first text; deleted from the end of the second to
        // the end of the third (none: nothing deleted).
        std::string typed_after, deleted_from, deleted_to;
    };
    const std::vector<Case> cases = {
        {"a plain-text message quoted",
         VKODraftHtmlUtility::prepare_quote(plain, std::nullopt).quote, "line 3000", "line 1000",
         "line 2500"},
        {"a thread of paragraphs", quoted_thread(256 * 1024), "line 1500 of", "line 100 of",
         "line 900 of"},
        {"boxes laid out side by side", boxes, "box 2000", "", ""},
    };
    // The quote's height as shown, and as the body read back is laid out
    // whole in an element like the editor.
    const std::string heights =
        "(function () { var ed = document.getElementById('vko_editor');"
        "  var copy = document.createElement('div'); copy.className = ed.className;"
        "  copy.style.width = ed.getBoundingClientRect().width + 'px';"
        "  copy.innerHTML = vko_html(); document.body.appendChild(copy);"
        "  var h = [ed.querySelector('blockquote').getBoundingClientRect().height,"
        "           copy.querySelector('blockquote').getBoundingClientRect().height];"
        "  copy.remove(); return h; })()";
    // Places the caret (or selects to) after `text` in the editor.
    auto after = [](const std::string& text, bool extend) {
        return "(function () { var w = document.createTreeWalker("
               "document.getElementById('vko_editor'), NodeFilter.SHOW_TEXT); var n;"
               "  while ((n = w.nextNode())) { var at = n.data.indexOf('" +
               text +
               "');  if (at < 0) continue;"
               "    var s = getSelection(); if (" +
               (extend ? "true" : "false") + ") s.extend(n, at + " + std::to_string(text.size()) +
               "); else s.collapse(n, at + " + std::to_string(text.size()) +
               "); return true; } return false; })()";
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto e = make_editor("runs" + std::to_string(++n), composer_type::reply);
        hold_timers(*e);
        load(*e, "<p>top</p>" + c.quote, std::chrono::seconds(60));
        const std::string whole = e->message->html;
        ASSERT_EQ(eval(*e, "while (kova_held.length) kova_held.shift()(); true").value, true);
        auto read = [&] {
            bool flushed = false;
            e->controller->flush_html([&] { flushed = true; });
            EXPECT_TRUE(kova_test::run_until([&] { return flushed; }));
            return e->message->html;
        };
        auto looks_whole = [&] {
            const auto h = eval(*e, heights).value;
            ASSERT_TRUE(h && h->is_array() && h->size() == 2u);
            EXPECT_GT((*h)[0].get<double>(), 1000);
            EXPECT_EQ((*h)[0].get<double>(), (*h)[1].get<double>());
        };
        EXPECT_TRUE(same_text(read(), whole));
        looks_whole();

        ASSERT_EQ(eval(*e, after(c.typed_after, false)).value, true);
        ASSERT_EQ(eval(*e, "document.execCommand('insertText', false, 'X')").value, true);
        std::string typed = whole;
        typed.insert(typed.find(c.typed_after) + c.typed_after.size(), "X");
        EXPECT_TRUE(same_text(read(), typed));
        if (!c.deleted_from.empty()) {
            ASSERT_EQ(eval(*e, after(c.deleted_from, false)).value, true);
            ASSERT_EQ(eval(*e, after(c.deleted_to, true)).value, true);
            ASSERT_EQ(eval(*e, "document.execCommand('delete')").value, true);
            const auto from = typed.find(c.deleted_from) + c.deleted_from.size();
            const auto to = typed.find(c.deleted_to) + c.deleted_to.size();
            EXPECT_TRUE(same_text(read(), typed.substr(0, from) + typed.substr(to)));
            looks_whole();
            // Undone, the lines come back; blocks the deletion took whole
            // may come back as the engine's copies, its own blocks from then
            // on, each where a line starts (the looks tell).
            ASSERT_EQ(eval(*e, "document.execCommand('undo')").value, true);
            auto without_blocks = [](std::string html) {
                for (const char* tag : {"<div>", "</div>"})
                    for (auto at = html.find(tag); at != std::string::npos; at = html.find(tag, at))
                        html.erase(at, std::strlen(tag));
                return html;
            };
            EXPECT_TRUE(same_text(without_blocks(read()), without_blocks(typed)));
        }
        looks_whole();
    }
}

// The body's scroll bar is drawn as the desktop's scrolled windows draw
// theirs: while the user moves the pointer over the body or scrolls it, and
// not while a long quote goes in after the reply is drawn, nor after (the
// window then stays as it is).
TEST_F(EditorGuiTest, TheScrollBarShowsForTheUsersMovesNotForTheQuoteGoingIn) {
    auto e = make_editor("scrollbar", composer_type::reply);
    auto& view = *e->controller->composer_wk_web_view().widget();
    kova_test::display_input input(*e->window);
    ASSERT_TRUE(kova_test::run_until([&] { return input.ready() && view.get_width() > 100; }));
    const int width = view.get_width(), height = view.get_height();
    // The pointer well away from the window.
    input.move_to(view, width + 200, height + 200);
    load(*e, "<p><br></p>" + quoted_thread(256 * 1024), std::chrono::seconds(60));
    ASSERT_EQ(view.get_width(), width);
    ASSERT_TRUE(kova_test::run_until(
        [&] {
            return eval(*e, "performance.getEntriesByName('kova_filled').length > 0").value == true;
        },
        std::chrono::seconds(60)));
    // The bar is drawn at the body's right edge: there the body shows
    // nothing else, so the edge is one colour without it.
    auto bar_drawn = [&] {
        const auto pixels = input.pixels(view);
        if (pixels.size() != std::size_t(width) * std::size_t(height)) return true;
        const auto ground = pixels[std::size_t(width) - 1];
        for (int y = 0; y < height; ++y)
            for (int x = width - 12; x < width; ++x)
                if (pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)] != ground)
                    return true;
        return false;
    };
    for (int look = 0; look < 10; ++look) {
        EXPECT_FALSE(bar_drawn()) << "look " << look;
        pause(50);
    }
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    const std::vector<Case> cases = {
        {"the pointer moved over the body",
         [&] {
             input.move_to(view, width / 2.0, height / 2.0);
             input.move_to(view, width / 2.0 + 20, height / 2.0 + 20);
         }},
        // Where the pointer already is: no move.
        {"the body scrolled with the wheel",
         [&] { input.click(view, width / 2.0 + 20, height / 2.0 + 20, 5); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The bar stays a second after the last move: on a loaded machine the
        // frame that shows it can come later than that, so the user goes on
        // moving until it shows, as a user does.
        bool shown = false;
        for (int move = 0; move < 8 && !shown; ++move) {
            c.act();
            shown = kova_test::run_until(bar_drawn, std::chrono::milliseconds(700));
        }
        EXPECT_TRUE(shown);
        // Left alone, it goes again.
        EXPECT_TRUE(kova_test::run_until([&] { return !bar_drawn(); }, std::chrono::seconds(5)));
    }
}

// Keys typed above a long quoted thread while the page is busy all reach
// the body, and a flush right after the last key keeps them: the engine
// holds keys back while the page works, and a read must not overtake them.
TEST_F(EditorGuiTest, EveryKeyTypedAboveALongQuoteReachesTheBodyAndAFlushRightAfterKeepsThem) {
    auto e = make_editor("long", composer_type::reply);
    // A long page takes long to load on a busy machine.
    load(*e, "<p>start</p>" + quoted_thread(1024 * 1024), std::chrono::seconds(90));
    kova_test::display_input input(*e->window);
    ASSERT_TRUE(input.ready()) << "no X11 display";
    ASSERT_TRUE(input.focus());
    click_seen_by_page(*e, input, 300, 30);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kova_test::run_until([&] { return eval(*e, k_keyboard_in_editor).value == true; }));
    // The caret at the end of the first paragraph, above the quote.
    ASSERT_EQ(eval(*e,
                   "var p = document.querySelector('#vko_editor p'); var r = "
                   "document.createRange(); r.setStart(p.firstChild, 5);"
                   "getSelection().removeAllRanges(); getSelection().addRange(r); true")
                  .value,
              true);
    const std::string typed = " every key arrives";
    input.type(typed);
    bool flushed = false;
    e->controller->flush_html([&] { flushed = true; });
    ASSERT_TRUE(kova_test::run_until([&] { return flushed; }, std::chrono::seconds(60)));
    const auto& html = e->message->html;
    const auto at = html.find("<p>start" + typed + "</p>");
    EXPECT_NE(at, std::string::npos) << html.substr(0, 200);
    EXPECT_LT(at, html.find("<blockquote"));
}

// Keys typed above a quoted thread go into an editing host that holds only
// the reply, so a key's cost does not grow with the quote. Every read is as
// it would be with the editor as the one host, and the quote stays within
// reach of the pointer and the keys.
TEST_F(EditorGuiTest, TypingAboveAQuoteLeavesTheQuoteOutOfTheHostAndReadsAsBefore) {
    const std::string top = "<p>start</p>";
    const std::string body = top + quoted_thread(16 * 1024);
    const std::string in_host =
        "(function () { var q = document.querySelector('#vko_editor > blockquote');"
        "  return document.activeElement.contains(q); })()";
    struct Case {
        const char* what;
        std::function<void(Editor&, kova_test::display_input&)> act;
        // The read expected, from the read at the load.
        std::function<std::string(const std::string&)> expected;
    };
    auto replace_top = [top](const std::string& with) {
        return [top, with](const std::string& loaded) { return with + loaded.substr(top.size()); };
    };
    const std::vector<Case> cases = {
        {"typed above",
         [&](Editor& e, kova_test::display_input& input) {
             input.type(" abc");
             // The host is made at the first key, before its text is in.
             ASSERT_TRUE(kova_test::run_until([&] {
                 return eval(e,
                             "document.getElementById('vko_editor').textContent"
                             ".indexOf('start abc') === 0")
                            .value == true;
             }));
             EXPECT_EQ(eval(e, in_host).value, false);
         },
         replace_top("<p>start abc</p>")},
        {"a new paragraph above",
         [](Editor&, kova_test::display_input& input) {
             input.type(" a");
             input.key(XK_Return);
             input.type("b");
         },
         replace_top("<p>start a</p><p>b</p>")},
        {"typed above, then undone",
         [&](Editor& e, kova_test::display_input& input) {
             input.type("xy");
             ASSERT_TRUE(kova_test::run_until([&] {
                 return eval(e,
                             "document.getElementById('vko_editor').textContent"
                             ".indexOf('startxy') === 0")
                            .value == true;
             }));
             EXPECT_EQ(eval(e, "document.execCommand('undo')").value, true);
         },
         [](const std::string& loaded) { return loaded; }},
        {"typed above, then in the quote after a click in it",
         [&](Editor& e, kova_test::display_input& input) {
             input.type("x");
             const auto at = eval(e,
                                  "var b = document.querySelector('#vko_editor > blockquote > "
                                  "p:nth-child(3)').getBoundingClientRect();"
                                  "[b.left + 2, b.top + b.height / 2]")
                                 .value;
             ASSERT_TRUE(at && at->is_array());
             click_seen_by_page(e, input, (*at)[0].get<double>(), (*at)[1].get<double>());
             if (HasFatalFailure()) return;
             input.type("Q");
             ASSERT_TRUE(kova_test::run_until([&] {
                 return eval(e,
                             "document.querySelector('#vko_editor > blockquote')"
                             ".textContent.indexOf('Q') >= 0")
                            .value == true;
             }));
             EXPECT_EQ(eval(e, in_host).value, true);
         },
         [top](const std::string& loaded) {
             auto read = "<p>startx</p>" + loaded.substr(top.size());
             auto at = read.find("<blockquote");
             for (int i = 0; i < 3; ++i) at = read.find("<p>", at + 1);
             return read.insert(at + 3, "Q");
         }},
        {"everything selected and deleted",
         [](Editor&, kova_test::display_input& input) {
             input.type("x");
             input.key(XK_a, {XK_Control_L});
             input.key(XK_Delete);
         },
         // The engine's own empty body: nothing of the reply or the quote.
         [](const std::string&) { return std::string("<p><br></p>"); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto e = make_editor("host" + std::to_string(++n), composer_type::reply);
        load(*e, body);
        const std::string loaded = e->message->html;
        kova_test::display_input input(*e->window);
        ASSERT_TRUE(input.ready()) << "no X11 display";
        ASSERT_TRUE(input.focus());
        click_seen_by_page(*e, input, 300, 30);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(
            kova_test::run_until([&] { return eval(*e, k_keyboard_in_editor).value == true; }));
        // The caret at the end of the first paragraph, above the quote.
        ASSERT_EQ(eval(*e,
                       "var p = document.querySelector('#vko_editor p'); var r = "
                       "document.createRange(); r.setStart(p.firstChild, 5);"
                       "getSelection().removeAllRanges(); getSelection().addRange(r); true")
                      .value,
                  true);
        c.act(*e, input);
        if (HasFatalFailure()) return;
        const std::string expected = c.expected(loaded);
        bool flushed = false;
        // The keys may still be on their way to the page.
        kova_test::run_until([&] {
            flushed = false;
            e->controller->flush_html([&] { flushed = true; });
            kova_test::run_until([&] { return flushed; });
            return e->message->html == expected;
        });
        const auto& html = e->message->html;
        const auto differs =
            std::mismatch(html.begin(), html.end(), expected.begin(), expected.end()).first -
            html.begin();
        EXPECT_EQ(html, expected) << "differs at " << differs << ": " << html.substr(differs, 80)
                                  << " | " << expected.substr(differs, 80);
    }
}

}  // namespace
