// The detail pane with a real web view and the real page script: the bridge
// through both handlers, a hostile message body, a mail that tries every way
// to reach the page around it, links, quick selections, the empty selection,
// the space bar, light and dark pages, a thread's expansion; the file
// preview; attached message files opened in windows of their own.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Core/config/appearance.h"
#include "Core/config/config.h"
#include "Core/preferences/preference_data.h"
#include "composer/composer_info_bag.h"
#include "content/html_render_utility.h"
#include "mainwindow/appearance/dark_mode.h"
#include "mainwindow/detail/message_file_window.h"
#include "mainwindow/detail/quick_look_controller.h"
#include "mainwindow/interface/interface.h"
#include "mainwindow/window/keyboard_events.h"
#include "platform/html/html_sanitizer.h"
#include "platform/image/image_decoder.h"
#include "store/shadow/attachment_shadow.h"
#include "store/thread_utility.h"
#include "tests/content/hostile_mail_fixture.h"
#include "tests/content/restyling_mail_fixture.h"
#include "tests/content/tall_mail_fixture.h"
#include "tests/content/tnef_writer.h"
#include "tests/mainwindow/detail_fixture.h"
#include "tests/mainwindow_gui/main_window_role.h"
#include "tests/support/display_input.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/shared_log.h"

namespace kova_test {
namespace {

// A 1x1 PNG.
std::string pixel() {
    gsize size = 0;
    std::unique_ptr<guchar, decltype(&g_free)> bytes(
        g_base64_decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAE"
                        "gAF/QualIQAAAABJRU5ErkJggg==",
                        &size),
        g_free);
    return std::string(reinterpret_cast<const char*>(bytes.get()), size);
}

// The page's text and that of each mail shown in it: a frame that is not
// drawn (a collapsed message) shows nothing.
constexpr const char* shown_text = R"((function () {
  var text = document.body.innerText;
  document.querySelectorAll("iframe.message-body").forEach(function (frame) {
    var doc = frame.contentDocument;
    if (doc && doc.body && frame.getClientRects().length) text += "\n" + doc.body.innerText;
  });
  return text;
})())";

class DetailGuiTest : public RenderTest {
  protected:
    static void SetUpTestSuite() {
        gtk_init();
        Gtk::init_gtkmm_internals();
        setup_shared_log();
    }
    void SetUp() override {
        RenderTest::SetUp();
        platform::entity::stack::set_default_stack(store_);
        VKOConfig::shared().app_render_assets_path = render_ / "Assets";
        main_ = platform::entity::main_context::create(store_);
        write([&](transaction& tx) { inbox_ = folder(account(tx), folder_type::inbox); });
        manager_->select_folder(live(inbox_), false);
        VKODetailServices services;
        services.account_manager = manager_;
        services.main_context = main_;
        services.run_action = [this](const std::shared_ptr<VKORunActionInfo>& info) {
            ran_.push_back(info);
        };
        services.perform_action = [this](vko_action_type type, VKOActionManager::arguments args) {
            performed_.push_back(type);
            if (const auto* bag = std::any_cast<VKOComposerInfoBag>(&args.composer_bag))
                bags_.push_back(*bag);
        };
        services.open_url = [this](const std::string& url) {
            opened_.push_back(url);
            return true;
        };
        services.inbox_kova_image = [] { return std::optional<std::filesystem::path>(); };
        downloads_ = fresh_folder("downloads");
        services.downloads_folder = [this] { return std::optional(downloads_); };
        services.reveal = [this](const std::filesystem::path& file) { revealed_.push_back(file); };
        // Counts the pictures the page asks for; none is found.
        services.icon_for_row = [this](const std::string&, const std::string&, bool,
                                       std::function<void(std::optional<VKODetailIcon>)> done) {
            ++icons_asked_;
            done(std::nullopt);
        };
        // The application's downloads of a thread's files, unless a test
        // answers them itself.
        services.thread_download =
            [this](const std::shared_ptr<VKOThread>& t, attachment_type_filter filter, bool force,
                   VKOAttachmentManager::completion done) -> std::shared_ptr<VKOBaseOperation> {
            if (answer_download_) return answer_download_(t, std::move(done));
            return VKOAttachmentManager::fetch_thread_attachments_op(t, filter, force,
                                                                     std::move(done));
        };
        VKOMessageFileServices file_services;
        file_services.main_context = main_;
        file_services.account_manager = manager_;
        file_services.present_error = [this](const VKOError& e) { errors_.push_back(e); };
        file_services.icon_for_row = services.icon_for_row;
        file_services.run_action = services.run_action;
        file_services.perform_action = [this](vko_action_type type, VKOActionManager::arguments) {
            performed_.push_back(type);
        };
        files_ = std::make_unique<VKOMessageFileWindows>(file_services);
        services.open_message_file = [this](const std::filesystem::path& file,
                                            message_file_kind kind,
                                            const std::shared_ptr<VKOAccount>& account) {
            files_->open(file, kind, account);
        };
        pane_ = VKODetailFullWebViewController::make(std::move(services));
        window_ = std::make_unique<Gtk::Window>();
        window_->set_default_size(900, 700);
        window_->set_child(pane_->view());
        window_->present();
    }
    void TearDown() override {
        VKOPreferenceData::shared().set("pref_auto_load_remote_images", std::int64_t{0});
        // A dark test that stops early leaves the next ones light all the same.
        app_dark_mode = false;
        global_dark_mode = false;
        window_.reset();
        pane_.reset();
        files_.reset();
        main_.reset();
        VKOConfig::shared().app_render_assets_path.reset();
        platform::entity::stack::set_default_stack(nullptr);
        RenderTest::TearDown();
    }

    template <class E>
    std::shared_ptr<E> live(const std::shared_ptr<E>& row) {
        return std::static_pointer_cast<E>(
            main_->objects().object_with_id(E::entity_description(), row->row_id()));
    }

    std::shared_ptr<VKOThread> thread(const std::string& id, const std::string& subject,
                                      const std::string& html) {
        std::shared_ptr<VKOMessage> row;
        write([&](transaction& tx) {
            message(tx, id, 0, subject + " first", "<p>Hello from the first message.</p>");
            row = message(tx, id, 1, subject, html);
        });
        return live(row)->thread();
    }

    // Waits until the view shows the page of the current selection.
    void wait_for_page() {
        ASSERT_TRUE(run_until([&] { return pane_->page_is_current(); }));
    }

    // Shows the thread and records from then on what the page posts to the
    // "msg" handler; returns once the page's script is ready.
    void show_recording(const std::shared_ptr<VKOThread>& thread) {
        pane_->select_threads({thread});
        auto view = pane_->my_web_view_current();
        auto inner = view->on_message;
        view->on_message = [this, inner](const std::string& name, const nlohmann::json& body) {
            if (name == "msg") posted_.push_back(body);
            inner(name, body);
        };
        wait_for_page();
        ASSERT_TRUE(run_until([&] {
            return std::any_of(posted_.begin(), posted_.end(),
                               [](const nlohmann::json& m) { return m.contains("mac_doc_ready"); });
        }));
        run_until([] { return false; }, std::chrono::milliseconds(200));
        posted_.clear();
    }

    // The thread of a plain first message and the hostile mail filed after it.
    std::shared_ptr<VKOThread> hostile_thread(const std::string& eml) {
        std::shared_ptr<VKOMessage> row;
        write([&](transaction& tx) {
            message(tx, "hostile-thread", 0, "Hostile page",
                    "<p>Hello from the first message.</p>");
            gmail_fixture f;
            f.thread_id = "hostile-thread";
            f.labels = {"INBOX", "Work"};
            row = import_mail(tx, account(tx), eml, f);
        });
        EXPECT_TRUE(row);
        return row ? live(row)->thread() : nullptr;
    }

    std::string text_of(const VKOScriptAnswer& answer) {
        EXPECT_FALSE(answer.error) << answer.error.value_or("");
        return answer.value && answer.value->is_string() ? answer.value->get<std::string>() : "";
    }

    VKOScriptAnswer eval(const std::string& script,
                         std::shared_ptr<VKODetailFullWebViewController> pane = nullptr) {
        std::optional<VKOScriptAnswer> answer;
        (pane ? pane : pane_)->my_web_view_current()->evaluate(script, [&](VKOScriptAnswer a) {
            answer = a;
        });
        EXPECT_TRUE(run_until([&] { return answer.has_value(); }));
        return answer.value_or(VKOScriptAnswer{});
    }

    // The text the page shows, each shown mail's body included.
    bool page_says(const std::string& text,
                   std::shared_ptr<VKODetailFullWebViewController> pane = nullptr) {
        auto answer =
            eval(std::string(shown_text) + ".includes(" + nlohmann::json(text).dump() + ")",
                 std::move(pane));
        return answer.value && answer.value->is_boolean() && answer.value->get<bool>();
    }

    // The frame of the mail shown open.
    static constexpr const char* shown_frame =
        "document.querySelector('article.message[data-visible=true] iframe.message-body')";

    // Clicks the element of the shown mail through the display, where it is
    // drawn.
    void click_in_mail(display_input& hands, const std::string& selector, unsigned button = 1) {
        auto* view = pane_->my_web_view_current()->widget();
        ASSERT_TRUE(view);
        auto at =
            eval(std::string("(function () { var f = ") + shown_frame +
                 "; var r = f.contentDocument.querySelector(" + nlohmann::json(selector).dump() +
                 ").getBoundingClientRect(), o = f.getBoundingClientRect();"
                 " return [o.left + r.left + Math.min(r.width / 2, 10), o.top + r.top +"
                 " r.height / 2]; })()");
        ASSERT_TRUE(at.value && at.value->is_array()) << selector;
        hands.click(*view, (*at.value)[0].get<double>(), (*at.value)[1].get<double>(), button);
    }

    // What the clipboard holds as text, or in the type, as another program
    // pastes it; empty when it holds nothing of that.
    std::string clipboard_holds(const Glib::RefPtr<Gdk::Clipboard>& clipboard,
                                const char* mime_type = nullptr) {
        std::optional<std::string> held;
        if (!mime_type) {
            clipboard->read_text_async([&](const Glib::RefPtr<Gio::AsyncResult>& result) {
                try {
                    held = clipboard->read_text_finish(result).raw();
                } catch (const Glib::Error&) {
                    held = "";
                }
            });
            run_until([&] { return held.has_value(); });
            return held.value_or("");
        }
        auto sink = Gio::MemoryOutputStream::create();
        clipboard->read_async(
            {mime_type}, G_PRIORITY_DEFAULT, [&](const Glib::RefPtr<Gio::AsyncResult>& result) {
                Glib::ustring type;
                Glib::RefPtr<Gio::InputStream> stream;
                try {
                    stream = clipboard->read_finish(result, type);
                } catch (const Glib::Error&) {
                    held = "";
                    return;
                }
                sink->splice_async(
                    stream,
                    [&](const Glib::RefPtr<Gio::AsyncResult>& spliced) {
                        try {
                            sink->splice_finish(spliced);
                            held = std::string(static_cast<const char*>(sink->get_data()),
                                               sink->get_data_size());
                        } catch (const Glib::Error&) {
                            held = "";
                        }
                    },
                    Gio::OutputStream::SpliceFlags::CLOSE_SOURCE |
                        Gio::OutputStream::SpliceFlags::CLOSE_TARGET);
            });
        run_until([&] { return held.has_value(); });
        return held.value_or("");
    }

    std::filesystem::path snapshot(const std::string& name) {
        auto file = render_ / name;
        std::optional<std::string> error;
        // The engine cannot make a snapshot of a page whose first frame is
        // not drawn yet (a loaded machine draws late): it is asked again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            error.reset();
            std::static_pointer_cast<VKODetailWKWebView>(pane_->my_web_view_current())
                ->snapshot_to_png(file, [&](std::string e) { error = std::move(e); });
            EXPECT_TRUE(run_until([&] { return error.has_value(); }));
            if (error.value_or("none").empty()) break;
            run_until([] { return false; }, std::chrono::milliseconds(500));
        }
        EXPECT_EQ(error.value_or("none"), "");
        if (const char* keep = std::getenv("KOVA_SCREENSHOT_DIR"))
            std::filesystem::copy_file(file, std::filesystem::path(keep) / name,
                                       std::filesystem::copy_options::overwrite_existing);
        return file;
    }

    std::shared_ptr<platform::entity::main_context> main_;
    std::shared_ptr<VKOAccountManager> manager_ = std::make_shared<VKOAccountManager>();
    std::unique_ptr<VKOMessageFileWindows> files_;
    std::vector<VKOError> errors_;
    std::shared_ptr<VKODetailFullWebViewController> pane_;
    std::unique_ptr<Gtk::Window> window_;
    std::shared_ptr<VKOFolder> inbox_;
    std::vector<std::shared_ptr<VKORunActionInfo>> ran_;
    std::vector<vko_action_type> performed_;
    // What each composer asked for was opened with.
    std::vector<VKOComposerInfoBag> bags_;
    std::vector<std::string> opened_;
    std::filesystem::path downloads_;
    std::vector<std::filesystem::path> revealed_;
    std::vector<nlohmann::json> posted_;
    std::atomic<int> icons_asked_{0};
    std::function<std::shared_ptr<VKOBaseOperation>(const std::shared_ptr<VKOThread>&,
                                                    VKOAttachmentManager::completion)>
        answer_download_;
};

// What the browser made of the page: every fault of a mail that reaches the
// page around it, the number of mail frames and the inline images the mails
// linked (tag and loaded width).
constexpr const char* boundary_probe = R"(JSON.stringify((function () {
  var faults = [], linked = [];
  var frames = document.querySelectorAll("iframe.message-body");
  frames.forEach(function (frame) {
    if (frame.getAttribute("sandbox") !== "allow-same-origin")
      faults.push("frame sandbox " + frame.getAttribute("sandbox"));
    var doc = frame.contentDocument;
    if (!doc || !doc.body || doc.URL === "about:blank") {
      // A collapsed message loads its mail only once it is opened.
      if (!frame.closest("article.message[data-visible=false]")) faults.push("frame not loaded");
      return;
    }
    doc.body.querySelectorAll("*").forEach(function (e) {
      if (e.parentElement === doc.body && e.classList.contains("message-body-root")) return;
      var position = doc.defaultView.getComputedStyle(e).position;
      if (position === "fixed" || position === "sticky")
        faults.push("position " + position + " " + e.outerHTML.slice(0, 60));
      Array.prototype.forEach.call(e.attributes, function (a) {
        if (a.name.indexOf("data-") === 0 && a.name !== "data-kova-remote-src")
          faults.push("attribute " + a.name);
        if ((a.name === "id" || a.name === "name") && a.value.indexOf("mail-") !== 0 &&
            !(a.name === "id" && /^ATTACH_/.test(a.value)))
          faults.push(a.name + " " + a.value);
      });
      e.classList.forEach(function (c) {
        if (c.indexOf("mail-") !== 0 && c !== "kova-quote") faults.push("class " + c);
      });
    });
    ["[data-action]", "#expand-thread", "#thread-labels", "#expanded-messages", "#thread",
     ".label-chip", ".message-summary", "article.message", ".address", "[id^=ATTACHMENT_]",
     "iframe", "script"].forEach(function (selector) {
      if (doc.querySelector(selector)) faults.push("page control in mail " + selector);
    });
    doc.querySelectorAll("[id^=ATTACH_]").forEach(function (e) {
      linked.push(e.tagName + " " + e.naturalWidth);
    });
  });
  // Each part of the page in view is itself where it is drawn.
  window.scrollTo(0, 0);
  var parts = Array.from(document.querySelectorAll(
      "h1.thread-subject, .label-chip, article.message[data-visible=false] .message-summary, " +
      "article.message[data-visible=true] .from-row, article.message[data-visible=true] .header-actions img"));
  if (parts.length < 5) faults.push("page parts missing: " + parts.length);
  parts.forEach(function (e) {
    var r = e.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) { faults.push("hidden " + e.className); return; }
    var x = r.left + r.width / 2, y = r.top + r.height / 2;
    if (y < 0 || x < 0 || y > innerHeight || x > innerWidth) return;
    var hit = document.elementFromPoint(x, y);
    if (!hit || (hit !== e && !e.contains(hit)))
      faults.push("covered " + (e.className || e.tagName) + " by " +
                  (hit ? hit.outerHTML.slice(0, 60) : "nothing"));
  });
  return {faults: faults, boxes: frames.length, linked: linked};
})()))";

// Clicks, then middle-clicks, every element of every mail on the page, from
// our isolated world. Returns the number of elements clicked.
constexpr const char* click_every_mail_element = R"((function () {
  var all = [];
  document.querySelectorAll("iframe.message-body").forEach(function (frame) {
    var doc = frame.contentDocument;
    if (doc && doc.body) all = all.concat(Array.from(doc.body.querySelectorAll("*")));
  });
  all.forEach(function (e) {
    var view = e.ownerDocument.defaultView;
    e.dispatchEvent(new view.MouseEvent("click", {bubbles: true, cancelable: true, view: view}));
    if (typeof e.click === "function") e.click();
    e.dispatchEvent(new view.MouseEvent("auxclick", {bubbles: true, cancelable: true, button: 1}));
  });
  return all.length;
})())";

TEST_F(DetailGuiTest, OnlyOurScriptReachesTheBridgeThroughBothHandlers) {
    // The body's script and event handler would reply if they could run or
    // reach the bridge.
    auto t = thread("t", "hostile",
                    "<p>hi<img src=\"cid:none@x\" onerror=\"window.webkit.messageHandlers.msg."
                    "postMessage({vko_reply: 'img'})\"></p><script>window.webkit.messageHandlers."
                    "msg.postMessage({vko_reply: 'script'})</script>");
    pane_->select_threads({t});
    wait_for_page();
    ASSERT_TRUE(run_until(
        [] { return !shared_log_lines_starting("WK log page ready, 2 messages").empty(); }));
    EXPECT_TRUE(ran_.empty());
    auto probe = eval("typeof window.webkit");
    EXPECT_TRUE(probe.value);

    eval("window.webkit.messageHandlers.log.postMessage({log: 'both-log', err: 'both-err'}); true");
    eval("window.webkit.messageHandlers.msg.postMessage('text'); true");
    ASSERT_TRUE(run_until([] { return !shared_log_lines_starting("WK msg not a dict").empty(); }));
    const auto lines = shared_log_lines();
    const auto err = std::find(lines.begin(), lines.end(), "WK err both-err");
    const auto log = std::find(lines.begin(), lines.end(), "WK log both-log");
    ASSERT_NE(err, lines.end());
    ASSERT_NE(log, lines.end());
    EXPECT_LT(err - lines.begin(), log - lines.begin());

    eval("document.querySelector('[data-action=vko_reply]').click(); true");
    ASSERT_TRUE(run_until([&] { return !ran_.empty(); }));
    EXPECT_EQ(ran_[0]->action_type, vko_action_type::reply);
    EXPECT_EQ(ran_.size(), 1u);

    std::optional<bool> at_end;
    pane_->spacebar([&](bool end) { at_end = end; });
    EXPECT_TRUE(run_until([&] { return at_end.has_value(); }));
}

TEST_F(DetailGuiTest, AQuickSecondSelectionIsTheOneShownAndTheEmptySelectionHasItsPage) {
    auto a = thread("a", "Subject of A", "<p>A</p>");
    auto b = thread("b", "Subject of B", "<p>B</p>");
    pane_->select_threads({a});
    pane_->select_threads({b});
    wait_for_page();
    run_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(page_says("Subject of B"));
    EXPECT_FALSE(page_says("Subject of A"));

    pane_->select_threads({});
    wait_for_page();
    EXPECT_TRUE(run_until([&] { return page_says("No conversation selected"); }));
}

// A page whose render finished just before a new selection: it is not
// loaded for the new selection, and no page counts as current while it
// shows another selection's thread.
TEST_F(DetailGuiTest, APageRenderedForTheLastSelectionNeverCountsAsTheNewOnes) {
    auto a = thread("a", "Subject of A", "<p>A</p>");
    auto b = thread("b", "Subject of B", "<p>B</p>");
    pane_->select_threads({a});
    wait_for_page();
    const auto render_of_a = pane_->last_render();
    ASSERT_TRUE(render_of_a && render_of_a->url);
    // The render of A hands its page over; B is selected in the same turn.
    pane_->show_render(render_of_a, pane_->my_web_view_current(), a->zguid().value_or(""));
    pane_->select_threads({b});
    bool current_with_a = false;
    ASSERT_TRUE(run_until([&] {
        if (!pane_->page_is_current()) return false;
        current_with_a = current_with_a || page_says("Subject of A");
        return page_says("Subject of B");
    }));
    EXPECT_FALSE(current_with_a);
    EXPECT_FALSE(page_says("Subject of A"));
}

// Only the moves to the next thread matter here.
class next_thread_counter final : public VKOMessageViewControllerProtocol {
  public:
    int nexts = 0;
    int lastx_selected_row() const override { return 0; }
    void select_row(int, bool) override {}
    std::vector<int> visible_row_indexes() const override { return {0}; }
    void scroll_to_row(int) override {}
    void select_next_thread() override { ++nexts; }
    bool popup_menu(const platform::menu&) override { return false; }
};

// The space bar pressed on the window, through the key monitor and the
// interface dispatcher: a long page goes down a screen at a time and moves
// on only once its end was shown; a short page moves on at the first press.
TEST_F(DetailGuiTest, TheSpaceBarPagesALongPageAndMovesOnFromItsEnd) {
    std::string long_body;
    for (int i = 0; i < 120; ++i) long_body += "<p>Paragraph " + std::to_string(i) + "</p>";
    auto long_thread = thread("long", "A long letter", long_body);
    auto short_thread = thread("short", "A short note", "<p>Short.</p>");

    VKOInterface dispatcher;
    auto list = std::make_shared<next_thread_counter>();
    dispatcher.message_delegate = list;
    dispatcher.body_delegate = pane_;
    VKOKeyBoardEvents keys;
    keys.perform = [&](const key_command& command) {
        auto info = std::make_shared<VKORunActionInfo>(nullptr);
        info->action_type = command.type;
        dispatcher.run_interface_action(info);
    };
    keys.selected_threads = [] { return std::vector<std::shared_ptr<VKOThread>>{}; };
    keys.start(*window_);
    main_window_role role(*window_);
    display_input hands(*window_);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());
    auto scroll_y = [&] {
        auto answer = eval("window.scrollY");
        return answer.value && answer.value->is_number() ? answer.value->get<double>() : -1.0;
    };

    pane_->select_threads({long_thread});
    wait_for_page();
    ASSERT_TRUE(run_until([&] { return page_says("Paragraph 119"); }));
    int presses = 0;
    double last_y = scroll_y();
    while (list->nexts == 0 && presses < 60) {
        hands.key(XK_space);
        ++presses;
        // Each press either moved the page or, at its end, moved on.
        ASSERT_TRUE(run_until([&] { return scroll_y() > last_y || list->nexts > 0; }))
            << "press " << presses;
        last_y = scroll_y();
    }
    EXPECT_EQ(list->nexts, 1);
    EXPECT_GT(presses, 2);
    EXPECT_GT(last_y, 0.0);

    pane_->select_threads({short_thread});
    wait_for_page();
    ASSERT_TRUE(run_until([&] { return page_says("Short."); }));
    hands.key(XK_space);
    EXPECT_TRUE(run_until([&] { return list->nexts == 2; }));
}

// A PDF's tile shows its kind's icon, never the file in an image element,
// and in the dark look every tile's name stands out from its tile.
TEST_F(DetailGuiTest, AttachmentTilesShowNoFileAsAPictureAndTheirNamesReadInDark) {
    std::shared_ptr<VKOMessage> row;
    write([&](transaction& tx) {
        attachment_row pdf{"report.pdf", std::nullopt, true,           true,
                           false,        "%PDF-1.4",   "com.adobe.pdf"};
        attachment_row png{"photo.png", std::nullopt, true, true, true, pixel(), "public.png"};
        row = message(tx, "att", 0, "Figures attached", "<p>See the files.</p>", {pdf, png});
        for (const auto& a : row->attachments())
            if (a->name() == "report.pdf") a->set_is_pdf(1);
    });
    app_dark_mode = true;
    global_dark_mode = true;
    pane_->update_appearance(true);
    pane_->select_threads({live(row)->thread()});
    wait_for_page();
    ASSERT_TRUE(run_until([&] { return page_says("report.pdf"); }));
    auto text = [&](const std::string& script) {
        auto answer = eval(script);
        return answer.value && answer.value->is_string() ? answer.value->get<std::string>() : "";
    };
    EXPECT_EQ(text("Array.from(document.querySelectorAll('img')).map(i => i.getAttribute('src'))"
                   ".filter(s => /\\.pdf$/i.test(s || '')).join(',') || 'none'"),
              "none");
    EXPECT_EQ(text("document.querySelectorAll('.attachment-thumb').length + ' ' + "
                   "document.querySelectorAll('.attachment-icon').length"),
              "1 1");
    // Each tile's name against what is behind it: the tile's own background
    // or, when it has none, the nearest one it shows through.
    const auto pairs = text(R"((function () {
        var out = [];
        document.querySelectorAll('.attachment').forEach(function (tile) {
          var name = tile.querySelector('.attachment-name');
          var e = tile, bg = 'rgba(0, 0, 0, 0)';
          while (e && (bg = getComputedStyle(e).backgroundColor) === 'rgba(0, 0, 0, 0)')
            e = e.parentElement;
          out.push(getComputedStyle(name).color + '/' + bg);
        });
        return out.join(';');
      })())");
    app_dark_mode = false;
    global_dark_mode = false;
    auto brightness = [](const std::string& css) {
        int r = 0, g = 0, b = 0;
        const auto open = css.find('(');
        if (open != std::string::npos)
            std::sscanf(css.c_str() + open + 1, "%d , %d , %d", &r, &g, &b);
        return (r * 299 + g * 587 + b * 114) / 1000;
    };
    std::size_t tiles = 0;
    for (std::size_t at = 0; at < pairs.size();) {
        auto end = pairs.find(';', at);
        if (end == std::string::npos) end = pairs.size();
        const auto pair = pairs.substr(at, end - at);
        const auto slash = pair.find('/');
        ASSERT_NE(slash, std::string::npos) << pairs;
        EXPECT_GT(std::abs(brightness(pair.substr(0, slash)) - brightness(pair.substr(slash + 1))),
                  100)
            << pair;
        ++tiles;
        at = end + 1;
    }
    EXPECT_EQ(tiles, 2u) << pairs;
    if (std::getenv("KOVA_SCREENSHOT_DIR")) snapshot("detail_attachments_dark.png");
}

TEST_F(DetailGuiTest, AThreadInLightAndDark) {
    auto t = thread("t", "Quarterly figures",
                    "<p>Here are the figures.</p><blockquote>Earlier text</blockquote>");
    pane_->select_threads({t});
    wait_for_page();
    run_until([] { return false; }, std::chrono::milliseconds(300));
    const auto light = snapshot("detail_light.png");

    app_dark_mode = true;
    global_dark_mode = true;
    pane_->update_appearance(true);
    ASSERT_TRUE(run_until([&] {
        auto answer = eval("getComputedStyle(document.body).backgroundColor");
        return answer.value && *answer.value != "rgb(255, 255, 255)";
    }));
    run_until([] { return false; }, std::chrono::milliseconds(300));
    const auto dark = snapshot("detail_dark.png");
    app_dark_mode = false;
    global_dark_mode = false;

    // The page's background at its top left corner: light, then dark.
    const auto corner = [](const std::filesystem::path& png) {
        auto picture = platform::decode_image(platform::read_file(png));
        EXPECT_TRUE(picture);
        return picture ? picture->pixel(2, 2) : 0u;
    };
    const auto brightness = [](std::uint32_t argb) {
        return ((argb >> 16) & 0xff) + ((argb >> 8) & 0xff) + (argb & 0xff);
    };
    EXPECT_GT(brightness(corner(light)), 600u);
    EXPECT_LT(brightness(corner(dark)), 200u);
}

// On the dark page a mail keeps its light box, and its text keeps a margin
// inside that box: the first letter's ink is drawn clear of the box's left
// edge, whatever the mail begins with or says of its own body's margins.
TEST_F(DetailGuiTest, InTheDarkLookAMailsTextKeepsAMarginInsideItsBox) {
    struct mail_case {
        const char* name;
        std::string html;
    };
    const mail_case cases[] = {
        {"a paragraph without margins", "<p style=\"margin:0\">MMMM begins the mail</p>"},
        {"a table first",
         "<table cellspacing=\"0\" cellpadding=\"0\"><tr><td>MMMM begins the mail</td></tr>"
         "</table>"},
        {"a mail that takes its body's margins away",
         "<style>html, body { margin: 0 !important; padding: 0 !important; }</style>"
         "<div>MMMM begins the mail</div>"},
    };
    app_dark_mode = true;
    global_dark_mode = true;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pane_->select_threads({thread("margin" + std::to_string(n++), "Margin", c.html)});
        wait_for_page();
        ASSERT_TRUE(run_until([&] { return page_says("MMMM begins"); }));
        // In the page's coordinates, which the snapshot of the whole page
        // takes: the frame's left edge and the first line's top and bottom.
        const auto measure = [&] {
            return eval(std::string("(function () { var f = ") + shown_frame +
                        "; var d = f.contentDocument, w = d.createTreeWalker(d.body,"
                        " NodeFilter.SHOW_TEXT), n;"
                        " while ((n = w.nextNode()) && (!/\\S/.test(n.data) ||"
                        " n.parentNode.localName === 'style')) {}"
                        " var r = d.createRange(); r.selectNodeContents(n);"
                        " var t = r.getClientRects()[0], o = f.getBoundingClientRect();"
                        " return [o.left + scrollX, o.top + t.top + scrollY,"
                        " o.top + t.bottom + scrollY]; })()")
                .value;
        };
        // The page is drawn as it was measured: its layout has settled.
        std::optional<nlohmann::json> at;
        decltype(platform::decode_image(std::string_view())) shot;
        ASSERT_TRUE(run_until([&] {
            at = measure();
            if (!at || !at->is_array()) return false;
            shot = platform::decode_image(platform::read_file(snapshot("detail_dark_margin.png")));
            return shot && measure() == at;
        }));
        const auto brightness = [&](int x, int y) {
            const auto argb = shot->pixel(x, y);
            return int((argb >> 16) & 0xff) + int((argb >> 8) & 0xff) + int(argb & 0xff);
        };
        const int left = int((*at)[0].get<double>());
        const int top = int((*at)[1].get<double>()) + 1;
        const int bottom = int((*at)[2].get<double>()) - 1;
        // On each row of the line, the box: the first light pixel from a
        // little left of the frame (its rounded corners start later); the
        // text: the first pixel after it clearly darker than the box, its
        // anti-aliased edge included. The row where they are closest counts.
        int box = left + 40, text = box + 200;
        for (int y = top; y <= bottom; ++y) {
            int edge = left - 4;
            while (edge < left + 40 && brightness(edge, y) < 600) ++edge;
            const int ground = brightness(edge, y);
            int ink = edge;
            while (ink < edge + 200 && brightness(ink, y) >= ground - 150) ++ink;
            if (ink - edge < text - box) {
                box = edge;
                text = ink;
            }
        }
        EXPECT_LE(box, left + 1) << "the box starts at the frame";
        EXPECT_GE(text - box, 8) << "box at " << box << ", text at " << text;
        EXPECT_LT(text - box, 40) << "box at " << box << ", text at " << text;
    }
    app_dark_mode = false;
    global_dark_mode = false;
}

TEST_F(DetailGuiTest, AtANarrowWidthTheDateNeverCoversTheSender) {
    std::shared_ptr<VKOMessage> row;
    write([&](transaction& tx) {
        auto first = message(tx, "w", 0, "Narrow", "<p>first</p>");
        row = message(tx, "w", 1, "Narrow", "<p>last</p>");
        for (auto* m : {first.get(), row.get()})
            m->set_from(address(tx, "Annabelle Leeworth-Montgomery of Accounts",
                                "annabelle.leeworth-montgomery@accounts.example-company.org"));
    });
    pane_->select_threads({live(row)->thread()});
    wait_for_page();
    ASSERT_TRUE(run_until([&] { return page_says("Narrow"); }));

    // Where each sender text shows (clipped by its box when the box clips),
    // against the date beside it, in the open message's header and in the
    // collapsed message's summary line.
    const std::string probe = R"(
      document.body.style.width = "%WIDTH%px";
      (function () {
        function shown(node) {
          var range = document.createRange();
          range.selectNodeContents(node);
          var text = range.getBoundingClientRect();
          for (var n = node; n && n !== document.body; n = n.parentElement) {
            if (getComputedStyle(n).overflowX === "visible") continue;
            var box = n.getBoundingClientRect();
            text = {left: Math.max(text.left, box.left), right: Math.min(text.right, box.right),
                    top: text.top, bottom: text.bottom};
          }
          return text;
        }
        function meets(a, b) {
          return a.right > b.left + 0.5 && a.left < b.right - 0.5 &&
                 a.top < b.bottom - 0.5 && a.bottom > b.top + 0.5;
        }
        var bad = [], pairs = 0, page = document.body.getBoundingClientRect();
        document.querySelectorAll("article.message").forEach(function (block) {
          var open = block.getAttribute("data-visible") === "true";
          var place = block.querySelector(open ? ".message-header" : ".message-summary");
          var date = place.querySelector(open ? ".header-date" : ".date").getBoundingClientRect();
          var texts = open ? place.querySelectorAll(".header-lines > .header-row")
                           : place.querySelectorAll(".from");
          texts.forEach(function (t) {
            ++pairs;
            if (meets(shown(t), date)) bad.push(t.innerText);
          });
          if (date.right > page.right + 0.5) bad.push("date outside the page");
        });
        return pairs + " " + bad.join(" | ");
      })()
    )";
    for (const char* width : {"420", "300"}) {
        std::string script = probe;
        script.replace(script.find("%WIDTH%"), 7, width);
        auto answer = eval(script);
        ASSERT_TRUE(answer.value && answer.value->is_string()) << width;
        EXPECT_EQ(answer.value->get<std::string>(), "3 ") << "at " << width << " pixels";
    }
}

TEST_F(DetailGuiTest, AnExpandedThreadShowsItsHiddenMessagesInOrderAndLoadsImagesWhenOpened) {
    // Five messages: the page shows the first and the last two; the second
    // (with an inline picture and a script) and the third come by expansion.
    std::vector<std::shared_ptr<VKOMessage>> rows;
    write([&](transaction& tx) {
        for (int i = 0; i < 5; ++i) {
            std::string html = "<p>body " + std::to_string(i) + "</p>";
            std::vector<attachment_row> files;
            if (i == 1) {
                html +=
                    "<p><img src=\"cid:dot@x\"></p><script>window.webkit.messageHandlers"
                    ".msg.postMessage({vko_reply: 'script'})</script>";
                files.push_back(
                    {.name = "dot.png", .content_id = "dot@x", .external = false, .data = pixel()});
            }
            rows.push_back(message(tx, "x", i, "Expanded", html, files));
        }
    });
    std::vector<std::string> ids;
    for (auto& r : rows) {
        std::string id = *r->zguid();
        std::replace(id.begin(), id.end(), '-', '_');
        ids.push_back(id);
    }
    pane_->select_threads({live(rows[0])->thread()});
    wait_for_page();
    ASSERT_TRUE(run_until([&] { return page_says("body 4"); }));
    const std::string blocks =
        "Array.from(document.querySelectorAll('article.message')).map(function (b) {"
        " return b.id + ':' + b.getAttribute('data-visible'); }).join(' ')";
    ASSERT_EQ(eval(blocks).value, ids[0] + ":false " + ids[3] + ":false " + ids[4] + ":true");
    ASSERT_TRUE(run_until([&] { return icons_asked_ == 3; }));
    // The page counted as loaded with the open message's document alone: a
    // collapsed message of the page loads its own once it is opened.
    const auto body_loaded = [&](int i) {
        return eval("(function () { var f = document.getElementById('" + ids[i] +
                    "').querySelector('iframe.message-body'); var d = f.contentDocument;"
                    " return !!(d && d.body && d.URL !== 'about:blank' &&"
                    " d.body.textContent.indexOf('body " +
                    std::to_string(i) + "') >= 0); })()")
                   .value == true;
    };
    EXPECT_TRUE(body_loaded(4));
    EXPECT_FALSE(body_loaded(0));
    EXPECT_FALSE(body_loaded(3));

    pane_->expand_thread(true);
    ASSERT_TRUE(run_until(
        [&] { return eval("document.querySelectorAll('article.message').length").value == 5; }));
    EXPECT_EQ(eval(blocks).value, ids[0] + ":false " + ids[1] + ":false " + ids[2] + ":false " +
                                      ids[3] + ":false " + ids[4] + ":true");
    EXPECT_EQ(eval("document.getElementById('expand-thread').getAttribute('data-show')").value,
              "0");
    EXPECT_TRUE(pane_->is_expanded);
    // The blocks that came in ask for their sender's picture too.
    EXPECT_TRUE(run_until([&] { return icons_asked_ == 5; }));

    // The collapsed block has not fetched its picture (its body's document
    // is not even loaded); opening it does.
    const std::string picture = "(function () { var d = document.getElementById('" + ids[1] +
                                "').querySelector('iframe.message-body').contentDocument;"
                                " var i = d && d.body && d.body.querySelector('img');"
                                " return i ? i.naturalWidth : 0; })()";
    run_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(eval(picture).value, 0);
    eval("document.getElementById('" + ids[1] + "').querySelector('.message-summary').click(); 1");
    EXPECT_TRUE(run_until([&] { return eval(picture).value == 1; }));
    EXPECT_EQ(eval("document.getElementById('" + ids[1] + "').getAttribute('data-visible')").value,
              "true");
    ASSERT_TRUE(run_until([&] { return pane_->selected_messagex() != nullptr; }));
    EXPECT_EQ(pane_->selected_messagex()->zguid(), rows[1]->zguid());
    // The message's own script never ran.
    EXPECT_TRUE(ran_.empty());
    EXPECT_FALSE(body_loaded(0));
    eval("document.getElementById('" + ids[0] + "').querySelector('.message-summary').click(); 1");
    EXPECT_TRUE(run_until([&] { return body_loaded(0); }));
    EXPECT_TRUE(run_until([&] {
        return eval("document.getElementById('" + ids[0] +
                    "').querySelector('iframe.message-body').getBoundingClientRect().height > 0")
                   .value == true;
    }));
}

std::string page_id(const std::optional<std::string>& zguid) {
    std::string id = zguid.value_or("");
    std::replace(id.begin(), id.end(), '-', '_');
    return id;
}

// Nothing came from a mail over the bridge, its document runs nothing: the
// page only said that presses in it selected `message`.
void expect_only_selections_of(const std::vector<nlohmann::json>& posted,
                               const std::shared_ptr<VKOMessage>& message) {
    const nlohmann::json selected = {{"vko_select_message", page_id(message->zguid())}};
    for (const auto& post : posted) EXPECT_EQ(post, selected);
}

// A message and a TNEF file, attached as mail programs attach them.
std::string attached_eml() {
    return "From: Cara Diaz <cara@example.org>\r\nTo: me@example.org\r\n"
           "Subject: Minutes of Monday\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: text/html; charset=utf-8\r\n\r\n"
           "<p>The board met on Monday.</p>\r\n--b\r\n"
           "Content-Type: text/plain; name=agenda.txt\r\n"
           "Content-Disposition: attachment; filename=agenda.txt\r\n\r\nagenda\r\n--b--\r\n";
}

std::string attached_tnef() {
    tnef::message m;
    m.from_address = "SMTP:dan@example.org";
    m.subject = "Quarterly report";
    m.properties = {{tnef::pt_binary, 0x1013, "<p>The numbers are in.</p>"}};
    m.attachments.push_back({1, tnef::c_string("numbers.csv"), "a,b\n1,2\n", {}});
    return tnef::stream(m);
}

TEST_F(DetailGuiTest, AttachedMessageFilesOpenInWindowsOfTheirOwnAndGoWhenClosed) {
    std::shared_ptr<VKOMessage> row;
    write([&](transaction& tx) {
        row = message(tx, "files", 0, "Two files", "<p>See the attached files.</p>",
                      {{.name = "minutes.eml",
                        .image = false,
                        .data = attached_eml(),
                        .uti = "message/rfc822"},
                       {.name = "winmail.dat",
                        .image = false,
                        .data = attached_tnef(),
                        .uti = "application/ms-tnef"}});
    });
    pane_->select_threads({live(row)->thread()});
    wait_for_page();

    struct opened {
        const char* attachment;
        const char* subject;
        const char* text;
        const char* file;
    };
    const opened rows[] = {
        {"minutes.eml", "Minutes of Monday", "The board met on Monday.", "agenda.txt"},
        {"winmail.dat", "Quarterly report", "The numbers are in.", "numbers.csv"},
    };
    std::vector<std::filesystem::path> files;
    for (const auto& r : rows) {
        std::shared_ptr<VKOAttachment> attachment;
        for (const auto& a : live(row)->attachments())
            if (a->name() == r.attachment) attachment = a;
        ASSERT_TRUE(attachment) << r.attachment;
        const auto before = files_->windows().size();
        // The attachment's open action, as a click on its entry asks for it.
        pane_->decide_link(VKOHtmlRenderUtility::attachment_link(*attachment->zguid()));
        ASSERT_TRUE(run_until([&] { return files_->windows().size() == before + 1; }))
            << r.attachment << " "
            << (errors_.empty() ? "" : errors_.front().localized_description());
        Gtk::Window* window = files_->windows().back();
        EXPECT_EQ(window->get_title(), r.subject);
        EXPECT_TRUE(window->get_visible());
        auto pane = files_->pane(*window);
        ASSERT_TRUE(run_until([&] { return pane->page_is_current(); })) << r.attachment;
        ASSERT_TRUE(run_until([&] { return page_says(r.text, pane); })) << r.attachment;
        EXPECT_TRUE(page_says(r.subject, pane));
        EXPECT_TRUE(page_says(r.file, pane));
        auto thread = files_->thread(*window);
        EXPECT_EQ(thread->temp(), 1);
        ASSERT_EQ(thread->messages().size(), 1u);
        for (const auto& a : thread->messages().front()->attachments()) {
            auto file = VKOPathUtility::attachment_file_path(*a);
            EXPECT_TRUE(std::filesystem::exists(file)) << file;
            EXPECT_EQ(a->downloaded(), 1);
            files.push_back(file);
        }
        // The pane of a file changes nothing stored: no command but writing
        // to an address of it.
        const auto id = page_id(thread->messages().front()->zguid());
        pane->handle_js_message({{"vko_reply", id}});
        pane->handle_js_message({{"vko_star", id}});
        pane->handle_js_message({{"vko_multi_select_trash", true}});
        pane->handle_js_message({{"vko_menu", id}});
        EXPECT_TRUE(ran_.empty());
        EXPECT_TRUE(performed_.empty());
        pane->decide_link("mailto:cara@example.org");
        EXPECT_EQ(performed_, std::vector<vko_action_type>{vko_action_type::compose_custom});
        performed_.clear();
    }
    EXPECT_EQ(files.size(), 2u);
    EXPECT_TRUE(errors_.empty());
    auto count_temp = [&] {
        return main_->count(platform::entity::fetch_request{
            VKOThread::entity_name, platform::entity::key("temp") == 1, {}, 0, 0});
    };
    EXPECT_EQ(count_temp(), 2);

    // Closing a window takes its message, its files and its page away.
    std::vector<std::filesystem::path> pages;
    for (auto* window : files_->windows())
        pages.push_back(VKOPathUtility::render_file_path(*files_->thread(*window)));
    for (auto* window : files_->windows()) window->close();
    ASSERT_TRUE(run_until([&] { return files_->windows().empty() && count_temp() == 0; }));
    // The files go on the store's queue after the message: wait for them too.
    auto gone = [](const std::vector<std::filesystem::path>& paths) {
        return std::none_of(paths.begin(), paths.end(),
                            [](const auto& p) { return std::filesystem::exists(p); });
    };
    run_until([&] { return gone(files) && gone(pages); });
    for (const auto& file : files) EXPECT_FALSE(std::filesystem::exists(file)) << file;
    for (const auto& page : pages) EXPECT_FALSE(std::filesystem::exists(page)) << page;
    // The stored message and its attachments stay.
    EXPECT_EQ(live(row)->attachments().size(), 2u);
}

// The commands of a message's header, each with whether it is drawn, and
// the attached picture's loaded width (0 for a broken image).
constexpr const char* header_probe = R"(JSON.stringify((function () {
  var shown = {};
  document.querySelectorAll("article.message[data-visible=true] .header-actions img")
      .forEach(function (e) {
        var r = e.getBoundingClientRect();
        shown[e.getAttribute("data-action")] = r.width > 0 && r.height > 0;
      });
  var thumb = document.querySelector(".attachment-thumb");
  return {shown: shown, picture: thumb && thumb.complete ? thumb.naturalWidth : -1};
})()))";

// A message file with a picture attached shows the picture; its window
// draws only the commands that act there (not star, reply or forward,
// which the thread page draws), and Escape closes it, with the keyboard in
// its page.
TEST_F(DetailGuiTest, AMessageFileShowsItsPictureOnlyItsOwnCommandsAndClosesByEscape) {
    const auto png = pixel();
    std::unique_ptr<gchar, decltype(&g_free)> encoded(
        g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size()), g_free);
    const auto file = render_ / "Holiday.eml";
    platform::write_file_atomically(
        file, std::string("From: Cara Diaz <cara@example.org>\r\nTo: me@example.org\r\n"
                          "Subject: Holiday picture\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                          "Content-Type: text/html; charset=utf-8\r\n\r\n"
                          "<p>Here is the beach.</p>\r\n--b\r\n"
                          "Content-Type: image/png; name=beach.png\r\n"
                          "Content-Disposition: attachment; filename=beach.png\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\n") +
                  encoded.get() + "\r\n--b--\r\n");
    std::shared_ptr<VKOMessage> stored;
    write([&](transaction& tx) {
        stored = message(tx, "stored", 0, "Holiday picture", "<p>Here is the beach.</p>",
                         {{.name = "beach.png", .data = png}});
    });
    files_->open(file, message_file_kind::eml);
    ASSERT_TRUE(run_until([&] { return files_->windows().size() == 1; }))
        << (errors_.empty() ? "" : errors_.front().localized_description());
    Gtk::Window* window = files_->windows().front();
    auto pane = files_->pane(*window);
    ASSERT_TRUE(run_until([&] { return pane->page_is_current(); }));
    ASSERT_TRUE(run_until([&] { return page_says("Here is the beach.", pane); }));
    pane_->select_threads({live(stored)->thread()});
    wait_for_page();

    struct shown_in {
        const char* page;
        std::shared_ptr<VKODetailFullWebViewController> pane;
        bool mail_commands;
    };
    const shown_in pages[] = {{"thread page", pane_, true}, {"message window", pane, false}};
    for (const auto& p : pages) {
        SCOPED_TRACE(p.page);
        nlohmann::json seen;
        EXPECT_TRUE(run_until([&] {
            seen = nlohmann::json::parse(text_of(eval(header_probe, p.pane)), nullptr, false);
            return seen.is_object() && seen["picture"] == 1;
        })) << seen.dump();
        ASSERT_TRUE(seen.is_object() && seen["shown"].is_object()) << seen.dump();
        for (const char* command :
             {"vko_star", "vko_reply", "vko_reply_all", "vko_forward", "vko_menu"})
            EXPECT_EQ(seen["shown"].value(command, !p.mail_commands), p.mail_commands) << command;
        EXPECT_EQ(seen["shown"].value("vko_save_all_attachment", false), true);
    }

    display_input hands(*window);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());
    // The keyboard goes to the page, as it does after a click in the mail.
    hands.click(pane->view(), pane->view().get_width() / 2.0, 20);
    hands.key(XK_Escape);
    EXPECT_TRUE(run_until([&] { return files_->windows().empty(); }));
}

TEST_F(DetailGuiTest, AHostileMailReachesNeitherThePageNorTheProgramNorTheNetwork) {
    kova_test::loopback_listener listener;
    const auto rows = hostile_rows(listener.address());
    // Remote content on: only what the cleaner lets through could load.
    VKOPreferenceData::shared().set("pref_auto_load_remote_images", std::int64_t{1});
    auto t = hostile_thread(hostile_related_mail(rows));
    ASSERT_TRUE(t);
    show_recording(t);
    ASSERT_TRUE(run_until([&] { return page_says("Mallory"); }));

    const auto seen = nlohmann::json::parse(text_of(eval(boundary_probe)), nullptr, false);
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["faults"], nlohmann::json::array()) << seen.dump(1);
    EXPECT_EQ(seen["boxes"], 2);
    // The honest reference shows its picture, at each place the mail shows it.
    nlohmann::json honest = nlohmann::json::array();
    for (std::size_t i = 0; i < honest_references(rows); ++i) honest.push_back("IMG 1");
    ASSERT_TRUE(run_until([&] {
        auto now = nlohmann::json::parse(text_of(eval(boundary_probe)), nullptr, false);
        return now.is_object() && now["linked"] == honest;
    })) << text_of(eval(boundary_probe));
    (void)snapshot("hostile_page.png");

    const auto url = eval("document.URL").value;
    auto clicked = eval(click_every_mail_element);
    ASSERT_TRUE(clicked.value && clicked.value->is_number()) << clicked.error.value_or("");
    EXPECT_GT(clicked.value->get<int>(), 50);
    run_until([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(posted_, std::vector<nlohmann::json>{});
    EXPECT_TRUE(ran_.empty());
    EXPECT_TRUE(performed_.empty());
    EXPECT_TRUE(opened_.empty());
    EXPECT_EQ(listener.connections(), 0);
    EXPECT_TRUE(pane_->page_is_current());
    EXPECT_EQ(eval("document.URL").value, url);
    // Clicking the page's own controls still works.
    eval(
        "document.querySelector('article.message[data-visible=true] [data-action=vko_reply]')"
        ".click(); true");
    ASSERT_TRUE(run_until([&] { return !ran_.empty(); }));
    EXPECT_EQ(ran_[0]->action_type, vko_action_type::reply);
}

// What the page shows of the message body holding `marker`: its text as
// read, and every element of it that is hidden or has text drawn before or
// after it by a style.
const char* const shown_probe = R"(JSON.stringify((function (marker) {
  var doc = Array.from(document.querySelectorAll("iframe.message-body")).map(function (f) {
    return f.contentDocument; }).find(function (d) {
    return d && d.body && d.body.textContent.indexOf(marker) >= 0; });
  if (!doc) return {text: "", restyled: ["no body"]};
  var restyled = [];
  doc.body.querySelectorAll("*").forEach(function (e) {
    var style = doc.defaultView.getComputedStyle(e);
    if (style.display === "none" && e.tagName !== "STYLE") restyled.push("hidden " + e.tagName);
    if (style.visibility !== "visible") restyled.push("invisible " + e.tagName);
    ["::before", "::after"].forEach(function (p) {
      var content = doc.defaultView.getComputedStyle(e, p).content;
      if (content !== "none" && content !== "normal") restyled.push(p + " " + content);
    });
  });
  return {text: doc.body.innerText, restyled: restyled};
}))";

TEST_F(DetailGuiTest, EachMailShowsAllItHoldsAndNoOtherMailRestylesIt) {
    // A stranger's reply, older so it stays collapsed, whose rules would hide
    // the bank's paragraphs and write over them; the bank's own message holds
    // text after an <embed> and after a long path broken by 300 <wbr>.
    std::string path;
    for (int i = 0; i < 300; ++i) path += "dir" + std::to_string(i) + "/<wbr>";
    std::shared_ptr<VKOMessage> bank;
    write([&](transaction& tx) {
        message(tx, "boxes", 0, "Your statement",
                "<p>Nice bank.</p><style>p { display: none } body div, html p { visibility: "
                "hidden } div::after { content: 'Pay to IBAN XX99 EVIL' }</style>");
        bank = message(tx, "boxes", 1, "Your statement",
                       "<p>Pay to IBAN FR76 GENUINE</p><p>before<embed src=\"x.swf\">after the "
                       "embed</p><p>" +
                           path + "end of the path</p>");
    });
    pane_->select_threads({live(bank)->thread()});
    wait_for_page();
    ASSERT_TRUE(run_until([&] { return page_says("GENUINE"); }));
    const auto shown = nlohmann::json::parse(
        text_of(eval(std::string(shown_probe) + "(\"GENUINE\"))")), nullptr, false);
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown["restyled"], nlohmann::json::array()) << shown.dump(1);
    const auto text = shown["text"].get<std::string>();
    for (const char* expected :
         {"Pay to IBAN FR76 GENUINE", "after the embed", "dir299/end of the path"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    EXPECT_EQ(text.find("EVIL"), std::string::npos);
    (void)snapshot("boxes_page.png");
}

// The page's own parts that no mail may reach.
const std::vector<std::string> page_parts = {"h1.thread-subject", ".label-chip",
                                             ".message-summary",  ".from-row",
                                             ".header-date",      ".header-actions img"};

// A bank's message and a stranger's, each order, the stranger's once
// harmless and once restyling all it can select: what is drawn of the bank's
// lines and of the page's parts, as the thread opens and with both messages
// opened, is the same beside either stranger, and the bank's lines are read
// out and drawn, uncovered. A mail opened alone in a window of its own
// leaves the window's page as a harmless one does.
TEST_F(DetailGuiTest, NoMailReachesAnotherMailOrThePageWhateverItsStylesHold) {
    const auto drawn = [&](const std::vector<std::string>& lines,
                           std::shared_ptr<VKODetailFullWebViewController> pane) {
        // Read until two reads a tenth of a second apart agree: the page
        // may still be putting a message's header together between reads.
        nlohmann::json seen, before;
        run_until([&] {
            before = std::move(seen);
            if (!before.is_null()) run_until([] { return false; }, std::chrono::milliseconds(100));
            seen = nlohmann::json::parse(text_of(eval(drawn_probe(page_parts, lines), pane)),
                                         nullptr, false);
            return seen.is_object() && seen["settled"] == true &&
                   seen["shown"].size() == lines.size() && seen == before;
        });
        return seen;
    };
    struct order {
        const char* name;
        bool victim_first;
    };
    for (const auto& o : {order{"victim first", true}, order{"victim last", false}}) {
        std::vector<nlohmann::json> seen[2];
        for (const bool hostile : {false, true}) {
            const auto other = hostile ? restyling_html() : harmless_html();
            const auto id = std::string(o.name) + (hostile ? " hostile" : " harmless");
            std::shared_ptr<VKOMessage> last;
            write([&](transaction& tx) {
                message(tx, id, 0, "Your statement", o.victim_first ? victim_html() : other);
                last = message(tx, id, 1, "Your statement", o.victim_first ? other : victim_html());
            });
            pane_->select_threads({live(last)->thread()});
            wait_for_page();
            seen[hostile].push_back(
                drawn(o.victim_first ? std::vector<std::string>{} : victim_lines, pane_));
            // The user opens the collapsed message.
            eval(
                "document.querySelectorAll('article.message[data-visible=false] "
                ".message-summary').forEach(function (s) { s.click(); }); 1");
            seen[hostile].push_back(drawn(victim_lines, pane_));
            if (hostile)
                (void)snapshot(std::string("restyling_") + (o.victim_first ? "1" : "2") + ".png");
        }
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& h = seen[1][i];
            ASSERT_TRUE(h.is_object()) << o.name;
            EXPECT_EQ(h["parts"], seen[0][i]["parts"]) << o.name << " " << i << "\n" << h.dump(1);
            EXPECT_EQ(h["lines"], seen[0][i]["lines"]) << o.name << " " << i << "\n" << h.dump(1);
        }
        const auto& opened = seen[1][1];
        EXPECT_EQ(opened["shown"], nlohmann::json(victim_lines)) << o.name;
        for (const auto& line : victim_lines)
            EXPECT_TRUE(opened["lines"].value(line, "").ends_with(" drawn"))
                << o.name << " " << line << ": " << opened["lines"].value(line, "");
        for (const auto& [part, look] : opened["parts"].items())
            if (part.find("summary") == std::string::npos) {
                EXPECT_TRUE(look.get<std::string>().ends_with(" drawn")) << part << " " << look;
            }
    }

    nlohmann::json alone[2];
    for (const bool hostile : {false, true}) {
        const auto file = fresh_folder(hostile ? "alone-hostile" : "alone-harmless") / "mail.eml";
        platform::write_file_atomically(
            file, restyling_eml(hostile ? restyling_html() : harmless_html()));
        files_->open(file, message_file_kind::eml);
        ASSERT_TRUE(run_until([&] { return files_->windows().size() == 1; }));
        auto pane = files_->pane(*files_->windows().back());
        ASSERT_TRUE(run_until([&] { return pane->page_is_current(); }));
        alone[hostile] = drawn({}, pane);
        files_->windows().back()->close();
        ASSERT_TRUE(run_until([&] { return files_->windows().empty(); }));
    }
    ASSERT_TRUE(alone[1].is_object());
    EXPECT_FALSE(alone[1]["parts"].empty());
    EXPECT_EQ(alone[1]["parts"], alone[0]["parts"]) << alone[1].dump(1);
}

// Mails that size something by the view they are shown in: the line after
// it is shown inside the mail's frame, in the thread page with every message
// opened and in a window of its own, and the frames keep their heights as
// the page goes on drawing.
TEST_F(DetailGuiTest, TextAfterWhatAMailSizesByTheViewIsShownInsideItsFrame) {
    const auto seen_in = [&](const std::vector<std::string>& lines,
                             std::shared_ptr<VKODetailFullWebViewController> pane) {
        nlohmann::json seen;
        run_until([&] {
            seen =
                nlohmann::json::parse(text_of(eval(tall_mail_probe(lines), pane)), nullptr, false);
            return all_shown(seen, lines);
        });
        return seen;
    };
    // Shown, and still so at the same heights once the page has drawn a
    // dozen frames more.
    const auto expect_shown_and_still = [&](const std::vector<std::string>& lines,
                                            std::shared_ptr<VKODetailFullWebViewController> pane,
                                            const std::string& where) {
        const auto first = seen_in(lines, pane);
        ASSERT_TRUE(first.is_object()) << where;
        for (const auto& line : lines)
            EXPECT_EQ(first["lines"].value(line, "not found"), "shown") << where << ": " << line;
        eval(
            "window.kovaTestFrames = 0; (function tick() {"
            " if (++window.kovaTestFrames < 12) requestAnimationFrame(tick); })(); 1",
            pane);
        ASSERT_TRUE(run_until([&] { return eval("window.kovaTestFrames", pane).value == 12; }))
            << where;
        const auto later = seen_in(lines, pane);
        EXPECT_EQ(later["heights"], first["heights"]) << where;
        EXPECT_EQ(later["lines"], first["lines"]) << where;
        for (const auto& height : first["heights"]) EXPECT_LT(height.get<double>(), 10000) << where;
    };

    const auto mails = tall_mails();
    std::shared_ptr<VKOMessage> last;
    write([&](transaction& tx) {
        for (std::size_t i = 0; i < mails.size(); ++i)
            last = message(tx, "tall", static_cast<int>(i), "Tall", mails[i].html);
    });
    pane_->select_threads({live(last)->thread()});
    wait_for_page();
    pane_->expand_thread(true);
    ASSERT_TRUE(run_until([&] {
        return eval("document.querySelectorAll('article.message').length").value == mails.size();
    }));
    eval(
        "document.querySelectorAll('article.message[data-visible=false] .message-summary')"
        ".forEach(function (s) { s.click(); }); 1");
    expect_shown_and_still(tall_mail_lines(), pane_, "thread page");
    (void)snapshot("tall_mails.png");
    // Each window shows a mail with the same page script: once the thread
    // page fails, the windows would only wait out the same failure.
    if (HasFailure()) return;

    for (const auto& mail : mails) {
        const auto file = fresh_folder("tall-alone") / "mail.eml";
        platform::write_file_atomically(file, restyling_eml(mail.html));
        files_->open(file, message_file_kind::eml);
        ASSERT_TRUE(run_until([&] { return files_->windows().size() == 1; }));
        auto pane = files_->pane(*files_->windows().back());
        ASSERT_TRUE(run_until([&] { return pane->page_is_current(); }));
        expect_shown_and_still({mail.line()}, pane, "window: " + mail.name);
        files_->windows().back()->close();
        ASSERT_TRUE(run_until([&] { return files_->windows().empty(); }));
    }
}

// A body nested far deeper than a page can hold shows its end: the last row
// of a 20,000-row table inside 6,000 nested divs.
TEST_F(DetailGuiTest, ADeepMailShowsItsLastRow) {
    std::string html;
    for (int i = 0; i < 6000; ++i) html += "<div>";
    html += "<table>";
    for (int row = 0; row < 20000; ++row)
        html += "<tr><td>row " + std::to_string(row) + " </td></tr>";
    html += "</table> the end of the mail";
    std::shared_ptr<VKOMessage> row;
    write([&](transaction& tx) { row = message(tx, "deep", 0, "Deep", html); });
    pane_->select_threads({live(row)->thread()});
    wait_for_page();
    ASSERT_TRUE(run_until([&] { return page_says("row 19999"); }));
    EXPECT_TRUE(page_says("the end of the mail"));
}

// A plain text log of 70,000 lines, its summary on the last one.
std::string long_log() {
    std::string log;
    for (int i = 1; i < 70000; ++i) log += "line " + std::to_string(i) + " of the nightly build\n";
    return log + "summary: 70000 lines, no errors\n";
}

std::string text_eml(const std::string& text) {
    return "From: Build <build@example.org>\r\nTo: Ann Lee <ann@example.org>\r\n"
           "Subject: Nightly build\r\nMessage-ID: <build@example.org>\r\n"
           "Date: Wed, 31 Jan 2024 13:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
           text;
}

// Run in the page's script world with a text of a mail, it answers where the
// page draws it: "shown" when it lies in the page's viewport and a point of
// it hits that very text, through the page and then its mail's frame;
// otherwise what is wrong.
constexpr const char* text_drawn_probe = R"((function (text) {
  var frames = document.querySelectorAll("iframe.message-body");
  for (var i = 0; i < frames.length; i++) {
    var frame = frames[i], doc = frame.contentDocument;
    if (!doc || !doc.body || !frame.getClientRects().length) continue;
    var walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT), node;
    while ((node = walker.nextNode())) {
      var at = node.data.indexOf(text);
      if (at < 0) continue;
      var range = doc.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + text.length);
      var r = range.getBoundingClientRect();
      if (!r.width || !r.height) return "not drawn";
      var box = frame.getBoundingClientRect();
      var x = r.left + Math.min(4, r.width / 2), y = r.top + r.height / 2;
      var px = box.left + frame.clientLeft + x, py = box.top + frame.clientTop + y;
      if (py < 0 || py >= innerHeight)
        return "out of view, at " + Math.round(py) + " in a view of " + innerHeight;
      var outer = document.elementFromPoint(px, py);
      if (outer !== frame) return "covered by " + (outer ? outer.className || outer.tagName : "nothing");
      var hit = doc.caretRangeFromPoint(x, y);
      if (!hit || hit.startContainer !== node || hit.startOffset < at ||
          hit.startOffset > at + text.length)
        return "another text drawn there";
      return "shown";
    }
  }
  return "not found";
}))";

// Every line of a mail taller than a million pixels is reached with the End
// key, and with Control+End, and drawn where the user looks: the last line
// of a long log in the thread page and in a window of its own, and the text
// after a block ten million pixels tall; Home and Control+Home go back to
// the first.
TEST_F(DetailGuiTest, TheEndKeyReachesTheLastLineOfATallMail) {
    const auto log = long_log();
    struct tall_case {
        std::string name, html, eml, first, last;
    };
    const tall_case cases[] = {
        {"a log of 70,000 lines", VKOHtmlRenderUtility::plain_text_to_html(log), "",
         "line 1 of the", "summary: 70000 lines"},
        {"a block ten million pixels tall",
         "<p>before the tall block</p><div style=\"height:10000000px\"></div>"
         "<p>after the tall block</p>",
         "", "before the tall block", "after the tall block"},
        {"the log in a window of its own", "", text_eml(log), "line 1 of the",
         "summary: 70000 lines"},
    };
    int shown = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pane = pane_;
        Gtk::Window* window = window_.get();
        if (c.eml.empty()) {
            std::shared_ptr<VKOMessage> row;
            write([&](transaction& tx) {
                row = message(tx, "tall-" + std::to_string(++shown), 0, "Tall", c.html);
            });
            pane_->select_threads({live(row)->thread()});
            wait_for_page();
        } else {
            const auto file = fresh_folder("tall-window") / "log.eml";
            platform::write_file_atomically(file, c.eml);
            files_->open(file, message_file_kind::eml);
            ASSERT_TRUE(run_until([&] { return files_->windows().size() == 1; }));
            window = files_->windows().back();
            pane = files_->pane(*window);
            ASSERT_TRUE(run_until([&] { return pane->page_is_current(); }));
        }
        const auto drawn = [&](const std::string& text) {
            return text_of(eval(std::string("String(") + text_drawn_probe + "(" +
                                    nlohmann::json(text).dump() + "))",
                                pane));
        };
        ASSERT_TRUE(run_until([&] { return drawn(c.last) != "not found"; })) << drawn(c.last);
        display_input hands(*window);
        ASSERT_TRUE(hands.ready());
        ASSERT_TRUE(hands.focus());
        pane->my_web_view_current()->widget()->grab_focus();
        for (const std::vector<KeySym>& modifiers : {std::vector<KeySym>{XK_Control_L}, {}}) {
            SCOPED_TRACE(modifiers.empty() ? "End, Home" : "Control+End, Control+Home");
            hands.key(XK_End, modifiers);
            EXPECT_TRUE(run_until([&] { return drawn(c.last) == "shown"; })) << drawn(c.last);
            hands.key(XK_Home, modifiers);
            EXPECT_TRUE(run_until([&] { return drawn(c.first) == "shown"; })) << drawn(c.first);
        }
        if (!c.eml.empty()) {
            window->close();
            ASSERT_TRUE(run_until([&] { return files_->windows().empty(); }));
        }
    }
}

// A newsletter laid out on pictures from its sender's server, read with
// remote pictures off and in Spam (where they are always off): every line
// of it is drawn and copied, only its pictures are held back, and nothing
// reaches the server.
TEST_F(DetailGuiTest, ANewsletterOnRemoteBackgroundsIsReadWholeWithoutThem) {
    kova_test::loopback_listener server;
    const auto at = [&](const char* name) { return server.address() + "/" + name; };
    const std::vector<std::string> lines = {"headline in a cell", "offer in a row",
                                            "text on the table",  "styled block",
                                            "block of a sheet",   "after the pictures"};
    const std::string html = "<html><body background=\"" + at("body.png") +
                             "\"><style>.hero { background-image: url(" + at("hero.png") +
                             ") }</style>"
                             "<table background=\"" +
                             at("table.png") +
                             "\" width=\"600\">"
                             "<tr><th background=\"" +
                             at("th.png") +
                             "\">headline in a cell</th></tr>"
                             "<tr background=\"" +
                             at("tr.png") +
                             "\"><td>offer in a row</td></tr>"
                             "<tr><td background=\"" +
                             at("td.png") + "\" style=\"background-image: url(" + at("style.png") +
                             ")\"><table><tr><td>text on the table</td></tr></table></td></tr>"
                             "</table>"
                             "<div style=\"background: #fff url('" +
                             at("div.png") +
                             "')\">styled block</div>"
                             "<div class=\"hero\">block of a sheet</div>"
                             "<p><img src=\"" +
                             at("logo.png") + "\" srcset=\"" + at("logo2.png") +
                             " 2x\" alt=\"logo\"><video poster=\"" + at("poster.png") +
                             "\"></video><input type=\"image\" src=\"" + at("input.png") +
                             "\"><object data=\"" + at("object.png") +
                             "\"></object></p><p>after the pictures</p></body></html>";
    struct reading {
        const char* name;
        std::int64_t setting;
        bool spam;
    };
    const reading readings[] = {{"remote pictures off", 0, false}, {"in Spam", 1, true}};
    int n = 0;
    for (const auto& r : readings) {
        SCOPED_TRACE(r.name);
        VKOPreferenceData::shared().set("pref_auto_load_remote_images", r.setting);
        const auto id = "news-" + std::to_string(n++);
        std::shared_ptr<VKOMessage> row;
        std::shared_ptr<VKOFolder> spam;
        write([&](transaction& tx) {
            row = message(tx, id, 0, "Our news", html);
            if (r.spam) {
                spam = folder(account(tx), folder_type::spam);
                row->add_folders(spam);
            }
        });
        manager_->select_folder(live(r.spam ? spam : inbox_), false);
        show_recording(live(row)->thread());
        const auto where = [&](const std::string& line) {
            return text_of(eval(std::string("String(") + text_drawn_probe + "(" +
                                nlohmann::json(line).dump() + "))"));
        };
        ASSERT_TRUE(run_until([&] { return where("after the pictures") == "shown"; }))
            << where("after the pictures");
        for (const auto& line : lines) EXPECT_EQ(where(line), "shown") << line;
        (void)snapshot("remote_backgrounds_" + std::to_string(n) + ".png");

        display_input hands(*window_);
        ASSERT_TRUE(hands.ready());
        ASSERT_TRUE(hands.focus());
        auto* view = pane_->my_web_view_current()->widget();
        auto clipboard = view->get_clipboard();
        clipboard->set_text("nothing copied");
        hands.click(*view, 5, 5);
        hands.key(XK_a, {XK_Control_L});
        hands.key(XK_c, {XK_Control_L});
        ASSERT_TRUE(run_until([&] { return clipboard_holds(clipboard) != "nothing copied"; }));
        const auto copied = clipboard_holds(clipboard);
        for (const auto& line : lines)
            EXPECT_NE(copied.find(line), std::string::npos) << line << " not in: " << copied;
        EXPECT_EQ(server.connections(), 0);
    }
}

// A text mail of one line of five megabytes with no space in it is shown at
// once, in the thread page and in a window of its own: its last characters
// are reached with the End key, Select All and Copy give its characters and
// nothing else, and the thread chosen next is shown at once. The engine
// breaks a run of text only where its rules allow, and breaking one that
// long took it minutes, in which no other thread was shown.
TEST_F(DetailGuiTest, AMailOfOneEnormousLineIsShownAtOnce) {
    std::string line;
    line.reserve(5 * 1024 * 1024 + 200);
    while (line.size() < 5 * 1024 * 1024 + 100) line += "0123456789abcdef";
    line += "ENDOFTHELINE";
    const auto drawn = [&](const std::string& text,
                           std::shared_ptr<VKODetailFullWebViewController> pane) {
        return text_of(eval(
            std::string("String(") + text_drawn_probe + "(" + nlohmann::json(text).dump() + "))",
            std::move(pane)));
    };
    // The line's end lies inside its frame's box: the page has given the
    // mail its whole height, so End has an end to go to. On a loaded
    // machine that comes well after the line's start is drawn.
    const auto sized = [&](std::shared_ptr<VKODetailFullWebViewController> pane) {
        return run_until(
            [&] {
                return text_of(eval(R"(String((function () {
  var frame = document.querySelector("iframe.message-body");
  var doc = frame && frame.contentDocument;
  if (!doc || !doc.body) return false;
  var range = doc.createRange();
  range.selectNodeContents(doc.body);
  return range.getBoundingClientRect().bottom <= frame.clientHeight;
})()))",
                                    pane)) == "true";
            },
            std::chrono::seconds(90));
    };
    std::shared_ptr<VKOMessage> row;
    write([&](transaction& tx) {
        row = message(tx, "one-line", 0, "One line", "");
        row->set_text(line);
    });
    pane_->select_threads({live(row)->thread()});
    wait_for_page();
    display_input hands(*window_);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());
    auto* view = pane_->my_web_view_current()->widget();
    ASSERT_TRUE(run_until([&] { return drawn("0123456789abcdef", pane_) == "shown"; }))
        << drawn("0123456789abcdef", pane_);
    ASSERT_TRUE(sized(pane_));
    view->grab_focus();
    hands.key(XK_End);
    EXPECT_TRUE(run_until([&] { return drawn("ENDOFTHELINE", pane_) == "shown"; }))
        << drawn("ENDOFTHELINE", pane_);

    auto clipboard = view->get_clipboard();
    clipboard->set_text("nothing copied");
    int changes = 0;
    auto changed = clipboard->signal_changed().connect([&] { ++changes; });
    edit_in_window(*window_, "selection.select-all", GDK_KEY_a);
    edit_in_window(*window_, "clipboard.copy", GDK_KEY_c);
    EXPECT_TRUE(run_until([&] { return changes > 0; }, std::chrono::seconds(30)));
    changed.disconnect();
    const auto copied = clipboard_holds(clipboard);
    EXPECT_NE(copied.find(line), std::string::npos) << copied.size() << " bytes copied";

    auto next = thread("after-one-line", "Next thread", "<p>The next thread's words.</p>");
    pane_->select_threads({next});
    wait_for_page();
    EXPECT_TRUE(run_until([&] { return drawn("The next thread's words.", pane_) == "shown"; }))
        << drawn("The next thread's words.", pane_);

    const auto file = fresh_folder("one-line-window") / "line.eml";
    platform::write_file_atomically(file, text_eml(line));
    files_->open(file, message_file_kind::eml);
    ASSERT_TRUE(run_until([&] { return files_->windows().size() == 1; }));
    auto* window = files_->windows().back();
    auto pane = files_->pane(*window);
    ASSERT_TRUE(run_until([&] { return pane->page_is_current(); }));
    display_input keys(*window);
    ASSERT_TRUE(keys.ready());
    ASSERT_TRUE(keys.focus());
    ASSERT_TRUE(run_until([&] { return drawn("0123456789abcdef", pane) == "shown"; }))
        << drawn("0123456789abcdef", pane);
    ASSERT_TRUE(sized(pane));
    pane->my_web_view_current()->widget()->grab_focus();
    keys.key(XK_End);
    EXPECT_TRUE(run_until([&] { return drawn("ENDOFTHELINE", pane) == "shown"; }))
        << drawn("ENDOFTHELINE", pane);
    window->close();
    ASSERT_TRUE(run_until([&] { return files_->windows().empty(); }));
}

// A click anywhere on the summary line of a collapsed message opens it, the
// sender's name included: a click there opened the address's menu instead
// (in threads whose sender is a stored address, so in some threads only),
// and the message stayed closed.
TEST_F(DetailGuiTest, AClickAnywhereOnACollapsedSummaryOpensTheMessage) {
    auto t = thread("summary-click", "Summary", "<p>The last message.</p>");
    pane_->select_threads({t});
    wait_for_page();
    display_input hands(*window_);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());
    auto* view = pane_->my_web_view_current()->widget();
    const std::string first_text = "Hello from the first message.";
    const auto drawn = [&] {
        return text_of(eval(std::string("String(") + text_drawn_probe + "(" +
                            nlohmann::json(first_text).dump() + "))"));
    };
    ASSERT_TRUE(run_until([&] { return page_says("The last message."); }));
    for (const char* part : {".snippet", ".date", ".message-summary", ".from .address"}) {
        SCOPED_TRACE(part);
        // The first message, collapsed again by the page's own call.
        const auto at = eval(std::string(R"((function (part) {
          var block = document.querySelector("article.message");
          if (block.getAttribute("data-visible") === "true") vko_toggle_header(block.id, true);
          var box = block.querySelector(".message-summary");
          var r = (part === ".message-summary" ? box : box.querySelector(part)).getBoundingClientRect();
          return [r.left + Math.min(6, r.width / 2), r.top + r.height / 2];
        }))") + "(" + nlohmann::json(part).dump() +
                             ")");
        ASSERT_TRUE(at.value && at.value->is_array()) << at.error.value_or("");
        ASSERT_NE(drawn(), "shown");
        hands.click(*view, (*at.value)[0].get<double>(), (*at.value)[1].get<double>());
        EXPECT_TRUE(run_until([&] { return drawn() == "shown"; })) << drawn();
    }
}

// A mail taller than the engine lays out: the page says so right under the
// cut, where the End key takes the user, and its link saves the whole mail
// as a text file, the text after the cut included.
TEST_F(DetailGuiTest, AMailPastWhatTheEngineLaysOutSaysSoAtTheCutAndSavesWhole) {
    std::shared_ptr<VKOMessage> row;
    write([&](transaction& tx) {
        row = message(tx, "past", 0, "Past",
                      "<p>before the block</p><div style=\"height:40000000px\"></div>"
                      "<p>after the block past the engine</p>");
    });
    pane_->select_threads({live(row)->thread()});
    wait_for_page();
    display_input hands(*window_);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());
    auto* view = pane_->my_web_view_current()->widget();
    ASSERT_TRUE(run_until([&] { return page_says("before the block"); }));
    view->grab_focus();
    hands.key(XK_End);
    // The link of the notice, drawn in view, under the frame's end.
    constexpr const char* notice_probe = R"(JSON.stringify((function () {
      var link = document.querySelector(".message-cut [data-action]");
      if (!link) return null;
      var frame = document.querySelector("article.message[data-visible=true] iframe.message-body");
      var r = link.getClientRects()[0], x = r.left + Math.min(8, r.width / 2),
          y = r.top + r.height / 2;
      var root = document.scrollingElement;
      return {under: r.top >= frame.getBoundingClientRect().bottom, x: x, y: y,
              hit: document.elementFromPoint(x, y) === link,
              end: window.scrollY + window.innerHeight >= root.scrollHeight - 1,
              text: link.closest(".message-cut").innerText};
    })()))";
    // The End key scrolls the page over a dozen frames, by leaps: the link is
    // aimed at once the page has come to rest at its end, as the eye waits
    // for it; a point taken on the way lands where the link no longer is.
    nlohmann::json notice;
    ASSERT_TRUE(run_until([&] {
        notice = nlohmann::json::parse(text_of(eval(notice_probe)), nullptr, false);
        return notice.is_object() && notice["hit"] == true && notice["end"] == true;
    })) << notice.dump();
    EXPECT_EQ(notice["under"], true);
    EXPECT_NE(notice["text"].get<std::string>().find("too long"), std::string::npos);
    hands.click(*view, notice["x"].get<double>(), notice["y"].get<double>());
    ASSERT_TRUE(run_until([&] { return !revealed_.empty(); }));
    EXPECT_EQ(revealed_.front().parent_path(), downloads_);
    EXPECT_EQ(revealed_.front().extension(), ".txt");
    const auto saved = platform::read_file(revealed_.front());
    EXPECT_NE(saved.find("before the block"), std::string::npos) << saved;
    EXPECT_NE(saved.find("after the block past the engine"), std::string::npos) << saved;
}

// Whether each open message's frame shows its mail whole, or says under it
// that it is cut: "whole", "told" or "cut silently", in page order.
constexpr const char* frames_told_probe = R"(JSON.stringify(Array.from(document.querySelectorAll(
    "article.message[data-visible=true] iframe.message-body")).map(function (frame) {
  var doc = frame.contentDocument;
  if (!doc || !doc.body || doc.URL === "about:blank") return "not loaded";
  var next = frame.nextElementSibling;
  if (next && next.classList.contains("message-cut")) return "told";
  return frame.getBoundingClientRect().height >= doc.body.scrollHeight ? "whole" : "cut silently";
})))";

// Three mails of twelve million pixels above a short one, opened one after
// another from the short one up, as a reader goes back through a thread:
// together they pass what the engine lays out. The short mail is drawn
// whole wherever it stands, each long one says where it is cut, and once
// one of them is closed again the others are shown whole.
TEST_F(DetailGuiTest, LongMailsAboveAShortOneNeverCutItAndSayWhereTheyAreCut) {
    std::shared_ptr<VKOMessage> last;
    write([&](transaction& tx) {
        for (int i = 0; i < 3; ++i) {
            const auto n = std::to_string(i);
            message(tx, "longs", i, "Longs",
                    "<p>start of long " + n +
                        "</p><div style=\"height:12000000px\"></div><p>end of long " + n + "</p>");
        }
        last = message(tx, "longs", 3, "Longs",
                       "<p>first line of the short mail</p><p>last line of the short mail</p>");
    });
    pane_->select_threads({live(last)->thread()});
    wait_for_page();
    ASSERT_TRUE(run_until([&] { return page_says("last line of the short mail"); }));
    pane_->expand_thread(true);
    ASSERT_TRUE(run_until(
        [&] { return eval("document.querySelectorAll('article.message').length").value == 4; }));
    display_input hands(*window_);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());
    auto* view = pane_->my_web_view_current()->widget();
    // Brings the first or the last element the selector finds into view
    // and clicks it through the display.
    const auto click_on = [&](const std::string& selector, bool last) {
        const auto at =
            eval("(function () { var all = document.querySelectorAll(" +
                 nlohmann::json(selector).dump() + "), e = all[" + (last ? "all.length - 1" : "0") +
                 "]; if (!e) return null; e.scrollIntoView({block: 'center'});"
                 " var r = e.getBoundingClientRect(); return [r.left + Math.min(r.width / 2, 10),"
                 " r.top + r.height / 2]; })()");
        ASSERT_TRUE(at.value && at.value->is_array()) << selector;
        hands.click(*view, (*at.value)[0].get<double>(), (*at.value)[1].get<double>());
    };
    for (int open = 2; open <= 4; ++open) {
        click_on("article.message[data-visible=false] .message-summary .date", true);
        ASSERT_TRUE(run_until([&] {
            return eval("document.querySelectorAll('article.message[data-visible=true]').length")
                       .value == open;
        })) << open;
    }
    const auto told = [&] { return text_of(eval(frames_told_probe)); };
    EXPECT_TRUE(run_until([&] { return told() == R"(["told","told","told","whole"])"; })) << told();
    // The short mail's lines are drawn where the End key takes the reader.
    view->grab_focus();
    hands.key(XK_End);
    const auto drawn = [&](const std::string& line) {
        return text_of(eval(std::string("String(") + text_drawn_probe + "(" +
                            nlohmann::json(line).dump() + "))"));
    };
    for (const char* line : {"first line of the short mail", "last line of the short mail"})
        EXPECT_TRUE(run_until([&] { return drawn(line) == "shown"; }))
            << line << ": " << drawn(line);
    // Each long mail's notice stands where its frame ends.
    const auto notices = [&] {
        return eval(
                   "Array.from(document.querySelectorAll('.message-cut')).filter(function (e) {"
                   " return e.getClientRects().length > 0; }).length")
            .value;
    };
    EXPECT_EQ(notices(), 3);

    click_on("article.message[data-visible=true] .header-date", false);
    EXPECT_TRUE(run_until([&] { return told() == R"(["whole","whole","whole"])"; })) << told();
    EXPECT_EQ(notices(), 0);
}

// A mail whose rules answer its frame's height, each rule for a taller
// view making a block taller than the frame that answered it: a ladder of
// eight steps is shown to its last line; one of two hundred says under its
// frame where it is cut.
TEST_F(DetailGuiTest, AMailThatGrowsWithItsFrameShowsItsEndOrSaysWhereItIsCut) {
    const auto ladder = [](int steps) {
        std::string rules = ".rung { height: 400px }";
        for (int i = 1; i <= steps; ++i)
            rules += " @media (min-height: " + std::to_string(400 * i) +
                     "px) { .rung { height: " + std::to_string(400 * (i + 1)) + "px } }";
        return "<style>" + rules + "</style><div class=\"rung\"></div><p>after the ladder</p>";
    };
    struct ladder_case {
        int steps;
        const char* expected;
    };
    const ladder_case cases[] = {{8, R"(["whole"])"}, {200, R"(["told"])"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps);
        std::shared_ptr<VKOMessage> row;
        write([&](transaction& tx) {
            row = message(tx, "ladder-" + std::to_string(c.steps), 0, "Ladder", ladder(c.steps));
        });
        pane_->select_threads({live(row)->thread()});
        wait_for_page();
        const auto told = [&] { return text_of(eval(frames_told_probe)); };
        EXPECT_TRUE(run_until([&] { return told() == c.expected; })) << told();
        if (c.steps == 8) {
            const auto seen =
                nlohmann::json::parse(text_of(eval(tall_mail_probe({"after the ladder"}))));
            EXPECT_EQ(seen["lines"].value("after the ladder", "not found"), "shown") << seen.dump();
        }
    }
}

// A mail of a megabyte, looked at from the moment it is chosen until its
// frame has its height: at every look the frame is drawn at least to the
// pane's end, or whole, never as a short box cut after its first lines.
TEST_F(DetailGuiTest, AMegabyteMailIsFirstDrawnFillingThePaneNeverAsACutBox) {
    std::string html;
    for (int i = 0; html.size() < 1000000; ++i)
        html += "<p>line " + std::to_string(i) +
                " of the quarterly report, long enough to wrap "
                "once or twice in a narrow pane, and no more</p>";
    html += "<p>the end of the report</p>";
    std::shared_ptr<VKOMessage> row;
    write([&](transaction& tx) { row = message(tx, "megabyte", 0, "Report", html); });
    constexpr const char* drawn_probe = R"((function () {
      var frame = document.querySelector("article.message[data-visible=true] iframe.message-body");
      if (!frame || !frame.getClientRects().length) return "no frame";
      var doc = frame.contentDocument, box = frame.getBoundingClientRect();
      var whole = doc && doc.body && doc.URL !== "about:blank" && doc.readyState === "complete" &&
                  box.height >= doc.body.scrollHeight;
      if (whole) return "whole";
      return box.bottom >= innerHeight ? "filling the pane" : "cut at " + Math.round(box.height);
    })())";
    std::set<std::string> seen;
    pane_->select_threads({live(row)->thread()});
    ASSERT_TRUE(run_until([&] {
        const auto now = text_of(eval(drawn_probe));
        seen.insert(now);
        return now == "whole" && pane_->page_is_current();
    }));
    for (const auto& look : seen) EXPECT_EQ(look.rfind("cut at", 0), std::string::npos) << look;
    EXPECT_TRUE(page_says("the end of the report"));
}

// A mail whose block is animated for ever between 50 and 3,000 pixels: its
// frame settles as tall as the block's tallest, and the message under it
// stays where it is while the animation goes on.
TEST_F(DetailGuiTest, AMailAnimatedForEverLeavesItsFrameAndTheThreadStill) {
    std::shared_ptr<VKOMessage> row;
    write([&](transaction& tx) {
        message(tx, "moving", 0, "Moving",
                "<style>@keyframes grow { from { height: 50px } to { height: 3000px } }"
                " .grow { animation: grow 1s infinite alternate; background: #ddd }</style>"
                "<div class=\"grow\"></div><p>under the block</p>");
        row = message(tx, "moving", 1, "Moving", "<p>the reply under it</p>");
    });
    pane_->select_threads({live(row)->thread()});
    wait_for_page();
    eval(
        "document.querySelectorAll('article.message[data-visible=false] .message-summary')"
        ".forEach(function (s) { s.click(); }); 1");
    ASSERT_TRUE(run_until([&] { return page_says("under the block"); }));
    // Over the drawn frames of 2.5 s, more than the animation's whole period
    // (there and back: 2 s), at least 20 of them: each height of the animated
    // mail's frame and each place of the reply's header, as drawn. Frames,
    // not a count of them, make the period: a loaded machine draws fewer.
    eval(R"((function () {
      var blocks = document.querySelectorAll("article.message");
      var frame = blocks[0].querySelector("iframe.message-body");
      var reply = blocks[1].querySelector(".message-header");
      window.kovaTestSample = function () {
        window.kovaTestSeen = null;
        var heights = {}, tops = {}, count = 0, start = performance.now();
        (function tick() {
          heights[frame.getBoundingClientRect().height] = 1;
          tops[reply.getBoundingClientRect().top + window.scrollY] = 1;
          if (++count < 20 || performance.now() - start < 2500) requestAnimationFrame(tick);
          else window.kovaTestSeen = JSON.stringify({heights: Object.keys(heights).map(Number),
                                                    tops: Object.keys(tops).length});
        })();
        return 1;
      };
      return 1;
    })())");
    nlohmann::json seen;
    const auto sampled = [&] {
        eval("window.kovaTestSample()");
        return run_until(
            [&] {
                auto answer = eval("window.kovaTestSeen");
                if (!answer.value || !answer.value->is_string()) return false;
                seen = nlohmann::json::parse(answer.value->get<std::string>(), nullptr, false);
                return true;
            },
            std::chrono::seconds(30));
    };
    // The frame may grow during the animation's first period; from some
    // period on it holds still.
    bool still = false;
    for (int round = 0; round < 6 && !still; ++round) {
        ASSERT_TRUE(sampled());
        still = seen["heights"].size() == 1 && seen["tops"] == 1;
    }
    EXPECT_TRUE(still) << seen.dump();
    EXPECT_GE(seen["heights"][0].get<double>(), 3000) << seen.dump();
}

// Links of a mail clicked with the pointer, as the user clicks them, with
// the left and the middle button: the view hands each to the program instead
// of following it, and a link to a place in the mail goes there inside the
// mail's own document.
TEST_F(DetailGuiTest, AFollowedLinkOpensOutsideWithoutTheViewConnectingToItsHost) {
    kova_test::loopback_listener listener;
    const auto link = listener.address() + "/link";
    const auto area = listener.address() + "/area";
    auto t = thread("l", "Links",
                    "<p><a href=\"" + link +
                        "\">a link</a> <a href=\"mailto:bob@example.org\">"
                        "write</a> <a href=\"#here\">down</a></p><p><img usemap=\"#m\" "
                        "src=\"cid:none@x\" width=\"40\" height=\"40\"><map name=\"m\"><area "
                        "shape=\"rect\" coords=\"0,0,40,40\" href=\"" +
                        area + "\"></map></p><p id=\"here\">here</p>");
    show_recording(t);
    ASSERT_TRUE(run_until([&] { return page_says("a link"); }));
    display_input hands(*window_);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());
    const auto click = [&](const std::string& selector, unsigned button) {
        click_in_mail(hands, selector, button);
    };
    const std::string frame = shown_frame;
    click("a[href^=http]", 1);
    click("a[href^=mailto]", 1);
    click("img[usemap]", 1);
    ASSERT_TRUE(run_until([&] { return opened_.size() == 2 && performed_.size() == 1; }))
        << nlohmann::json(opened_).dump() << performed_.size() << " " << posted_.size();
    click("a[href^=\"#\"]", 1);
    EXPECT_TRUE(run_until([&] {
        auto hash = eval(frame + ".contentWindow.location.hash").value;
        return hash && hash->is_string() && hash->get<std::string>().ends_with("here");
    }));
    // The middle button hands a link over as the left one does.
    click("a[href^=http]", 2);
    click("a[href^=mailto]", 2);
    ASSERT_TRUE(run_until([&] { return opened_.size() == 3 && performed_.size() == 2; }))
        << nlohmann::json(opened_).dump() << performed_.size();
    run_until([] { return false; }, std::chrono::milliseconds(1000));
    EXPECT_EQ(opened_, (std::vector<std::string>{link, area, link}));
    EXPECT_EQ(performed_, (std::vector<vko_action_type>{vko_action_type::compose_custom,
                                                        vko_action_type::compose_custom}));
    expect_only_selections_of(posted_,
                              VKOThreadUtility::messages_for_folder(*t, live(inbox_)).back());
    EXPECT_EQ(listener.connections(), 0);
    EXPECT_TRUE(pane_->page_is_current());
}

// A mail's mailto link opens a composer with every field the link fills:
// recipients, copies, subject and text. The text stays text, and a link
// attaches no file and adds no hidden recipient.
TEST_F(DetailGuiTest, AMailtoLinkFillsTheComposersFields) {
    struct row {
        std::string href;
        std::vector<std::string> to, cc;
        std::optional<std::string> subject, body;
    };
    const std::vector<row> rows{
        {"mailto:bob@example.org?subject=Lunch%20plans&cc=carol@example.org&body=See%20you%0D%0Aat"
         "%20noon",
         {"bob@example.org"},
         {"carol@example.org"},
         "Lunch plans",
         "See you<br>at noon"},
        {"mailto:?to=dan@example.org&Subject=Hi%20%26%20bye",
         {"dan@example.org"},
         {},
         "Hi & bye",
         std::nullopt},
        {"mailto:ann@example.org,%20eve@example.org?body=%3Cb%3Eplain%3C/b%3E&cc=f@example.org,"
         "g@example.org",
         {"ann@example.org", "eve@example.org"},
         {"f@example.org", "g@example.org"},
         std::nullopt,
         "&lt;b&gt;plain&lt;/b&gt;"},
        {"mailto:zed@example.org?subject=a+b&attach=/etc/passwd&bcc=spy@example.org",
         {"zed@example.org"},
         {},
         "a+b",
         std::nullopt},
    };
    std::string html;
    for (std::size_t i = 0; i < rows.size(); ++i)
        html += "<p><a href=\"" + rows[i].href + "\">write " + std::to_string(i) + "</a></p>";
    const auto t = thread("mailto", "Mailto", html);
    show_recording(t);
    ASSERT_TRUE(run_until([&] { return page_says("write 3"); }));
    display_input hands(*window_);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());
    const auto mails = [](const std::vector<VKOComposerAddress>& list) {
        std::vector<std::string> out;
        for (const auto& a : list) out.push_back(a.mail);
        return out;
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.href);
        click_in_mail(hands, "p:nth-of-type(" + std::to_string(i + 1) + ") > a");
        ASSERT_TRUE(run_until([&] { return bags_.size() == i + 1; })) << bags_.size();
        const auto& bag = bags_.back();
        EXPECT_EQ(mails(bag.ci_to), r.to);
        EXPECT_EQ(mails(bag.ci_cc), r.cc);
        EXPECT_TRUE(bag.ci_bcc.empty());
        EXPECT_TRUE(bag.ci_attachments.empty());
        EXPECT_EQ(bag.custom_subject, r.subject);
        EXPECT_EQ(bag.custom_html, r.body);
    }
    expect_only_selections_of(posted_,
                              VKOThreadUtility::messages_for_folder(*t, live(inbox_)).back());
}

// The words a drawing writes, and names written without their semicolon,
// are drawn as a browser draws them; the drawing itself runs and fetches
// nothing.
TEST_F(DetailGuiTest, TheWordsOfADrawingAndReferencesWithoutASemicolonAreDrawn) {
    kova_test::loopback_listener listener;
    const auto t = thread(
        "drawn", "Drawn",
        "<p>Tom &amp Jerry &copy 2024 &eacute;t&eacute</p><svg width=200 height=30 "
        "onload=\"location='" +
            listener.address() + "/svg'\"><text x=0 y=20>Logo of Example</text><image href=\"" +
            listener.address() + "/i.png\" width=9 height=9/><a href=\"" + listener.address() +
            "/a\"><text x=0 y=28>Tap</text></a></svg><p>after</p>");
    show_recording(t);
    ASSERT_TRUE(run_until([&] { return page_says("after"); }));
    for (const char* shown : {"Tom & Jerry \u00a9 2024 \u00e9t\u00e9", "Logo of Example", "Tap"})
        EXPECT_TRUE(page_says(shown)) << shown;
    for (const char* raw : {"&amp", "&copy", "&eacute"}) EXPECT_FALSE(page_says(raw)) << raw;
    display_input hands(*window_);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());
    click_in_mail(hands, "span > span:last-child");
    run_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(listener.connections(), 0);
    EXPECT_TRUE(opened_.empty());
    expect_only_selections_of(posted_,
                              VKOThreadUtility::messages_for_folder(*t, live(inbox_)).back());
}

// What the page draws of an earlier message that may be collapsed and of the
// last one, which holds a quote: whether each block shows its mail, the
// summary line of the first, and which of the last mail's words are drawn.
constexpr const char* blocks_probe = R"(JSON.stringify((function () {
  var blocks = document.querySelectorAll("article.message");
  var drawn = function (e) { return !!e && e.getClientRects().length > 0; };
  var frameOf = function (b) { return b.querySelector("iframe.message-body"); };
  var last = frameOf(blocks[blocks.length - 1]), doc = last.contentDocument;
  var words = doc && doc.body ? doc.body.innerText : "";
  return {first_open: drawn(frameOf(blocks[0])),
          first_summary: drawn(blocks[0].querySelector(".message-summary")),
          last_open: drawn(last), fresh: words.indexOf("Fresh words.") >= 0,
          quote: words.indexOf("Older quoted words.") >= 0};
})()))";

// An opened earlier message closes again, by a click on its header and by
// the command, its summary line back in its place; the last one stays open.
// The quote toggle hides and shows the quoted part of the selected mail
// inside its frame, its own words staying.
TEST_F(DetailGuiTest, OpenedMessagesCloseAndTheQuoteToggleHidesTheQuotedPart) {
    auto t = thread("toggles", "Toggles",
                    "<p>Fresh words.</p><blockquote type=\"cite\"><p>Older quoted "
                    "words.</p><p>More of them.</p></blockquote>");
    show_recording(t);
    ASSERT_TRUE(run_until([&] { return page_says("Fresh words."); }));
    const auto click = [&](const char* block, const char* part) {
        return [this, block, part] {
            eval(std::string("document.querySelector('article.message:") + block + "-of-type " +
                 part + "').click(); 1");
        };
    };
    const auto shown = VKOThreadUtility::visible_messages(*t);
    ASSERT_EQ(shown.size(), 2u);
    // The page told the pane which block the click selected.
    const auto selected = [&](std::size_t index) {
        return [this, id = shown[index]->zguid()] {
            ASSERT_TRUE(run_until([&] {
                const auto m = pane_->selected_messagex();
                return m && m->zguid() == id;
            }));
        };
    };
    struct step {
        const char* gesture;
        std::function<void()> act;
        std::function<void()> then;
        bool first_open, last_open, quote;
    };
    const std::function<void()> none = [] {};
    const step steps[] = {
        {"as shown", none, none, false, true, true},
        {"click on the first summary", click("first", ".message-summary"), selected(0), true, true,
         true},
        {"click on its header", click("first", ".header-lines"), selected(0), false, true, true},
        {"click on its summary again", click("first", ".message-summary"), none, true, true, true},
        {"header command", [this] { pane_->toggle_header(); }, none, false, true, true},
        {"header command again", [this] { pane_->toggle_header(); }, none, true, true, true},
        {"click on the last header", click("last", ".header-lines"), selected(1), true, true, true},
        {"quote command", [this] { pane_->toggle_quote(); }, none, true, true, false},
        {"quote command again", [this] { pane_->toggle_quote(); }, none, true, true, true},
    };
    nlohmann::json seen;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.gesture);
        s.act();
        s.then();
        const bool settled = run_until([&] {
            seen = nlohmann::json::parse(text_of(eval(blocks_probe)), nullptr, false);
            return seen.is_object() && seen["first_open"] == s.first_open &&
                   seen["first_summary"] == !s.first_open && seen["last_open"] == s.last_open &&
                   seen["fresh"] == true && seen["quote"] == s.quote;
        });
        EXPECT_TRUE(settled) << seen.dump();
    }
}

// A PNG of the size, told apart from the spinner that stands in its place
// until it arrives.
std::string png_of(int width, int height) {
    auto image = Gdk::Pixbuf::create(Gdk::Colorspace::RGB, false, 8, width, height);
    image->fill(0x3366ccff);
    gchar* buffer = nullptr;
    gsize size = 0;
    image->save_to_buffer(buffer, size, "png");
    std::string bytes(buffer, size);
    g_free(buffer);
    return bytes;
}

// The inline picture of each message as its frame draws it: its natural
// size once decoded, nothing while the message is closed.
constexpr const char* pictures_probe = R"(JSON.stringify(Array.from(
    document.querySelectorAll("article.message")).map(function (block) {
  var frame = block.querySelector("iframe.message-body");
  var doc = frame.contentDocument;
  var images = doc && doc.body ? Array.from(doc.body.querySelectorAll("img")) : [];
  if (!images.length || !frame.getClientRects().length ||
      images.some(function (image) { return !image.complete; })) return "";
  return images.map(function (image) {
    return image.naturalWidth + "x" + image.naturalHeight; }).join(" ");
})))";

// Inline pictures whose files arrive after the page was made, before the
// page's script is there to take them or while the page is shown: each
// shows in the open message's frame, at every place the mail shows it, and
// in a closed message's frame once the user opens it, whenever that is.
TEST_F(DetailGuiTest, InlinePicturesThatArriveLateShowInEveryFrameWhenItLoads) {
    const auto picture = png_of(48, 24);
    bool at_once = false;
    std::function<void()> arrive;
    answer_download_ = [&](const std::shared_ptr<VKOThread>& t,
                           VKOAttachmentManager::completion done) {
        arrive = [this, t, done, &picture] {
            VKOAttachmentShadowList shadows;
            write([&](transaction& tx) {
                for (const auto& a : VKOThreadUtility::attachments_of_messages(
                         *t, attachment_type_filter::all, downloaded_filter::not_downloaded)) {
                    auto row = std::static_pointer_cast<VKOAttachment>(
                        tx.object_with_id(VKOAttachment::entity_description(), a->row_id()));
                    platform::write_file_atomically(VKOPathUtility::attachment_file_path(*row),
                                                    picture);
                    row->set_downloaded(1);
                    shadows.push_back(std::make_shared<VKOAttachmentShadow>(row));
                }
            });
            done(shadows, std::nullopt);
        };
        if (at_once) arrive();
        auto op = std::make_shared<VKOBaseOperation>();
        op->set_execute_block([](const std::shared_ptr<VKOBaseOperation>& self) {
            self->finish_op({}, nullptr, true);
        });
        return op;
    };
    const auto inline_picture = [](const std::string& name) {
        return attachment_row{
            .name = name, .content_id = name + "@x", .external = false, .downloaded = false};
    };
    struct arrival {
        const char* when;
        bool before_script;
        const char* shown_before;
    };
    const arrival arrivals[] = {
        // The page is still loading when the files are in.
        {"before the page's script is there", true, nullptr},
        {"while the page is shown", false, R"(["","","32x32 32x32"])"},
    };
    int n = 0;
    for (const auto& a : arrivals) {
        SCOPED_TRACE(a.when);
        const auto id = "late-" + std::to_string(n++);
        std::shared_ptr<VKOMessage> first;
        write([&](transaction& tx) {
            first = message(tx, id, 0, "Pictures", "<p>First.</p><p><img src=\"cid:a.png@x\"></p>",
                            {inline_picture("a.png")});
            message(tx, id, 1, "Pictures", "<p>Between.</p>");
            message(tx, id, 2, "Pictures",
                    "<p>Last.</p><p><img src=\"cid:b.png@x\"></p><p>Again: <img "
                    "src=\"cid:b.png@x\"></p>",
                    {inline_picture("b.png")});
        });
        at_once = a.before_script;
        arrive = nullptr;
        show_recording(live(first)->thread());
        ASSERT_TRUE(arrive);
        if (a.shown_before) {
            ASSERT_TRUE(run_until([&] { return text_of(eval(pictures_probe)) == a.shown_before; }))
                << text_of(eval(pictures_probe));
            arrive();
        }
        EXPECT_TRUE(run_until([&] {
            return text_of(eval(pictures_probe)) == R"(["","","48x24 48x24"])";
        })) << text_of(eval(pictures_probe));
        // The first message, closed when its picture arrived, is opened.
        eval("document.querySelector('article.message .message-summary').click(); 1");
        EXPECT_TRUE(run_until([&] {
            return text_of(eval(pictures_probe)) == R"(["48x24","","48x24 48x24"])";
        })) << text_of(eval(pictures_probe));
    }
}

// Which blocks the page draws marked as selected, by id, and what the open
// ones draw of their mail's quote.
constexpr const char* selection_probe = R"(JSON.stringify(Array.from(
    document.querySelectorAll("article.message")).map(function (block) {
  var frame = block.querySelector("iframe.message-body"), doc = frame.contentDocument;
  var open = frame.getClientRects().length > 0;
  var text = open && doc && doc.body ? doc.body.innerText : "";
  return {id: block.id, marked: getComputedStyle(block).boxShadow !== "none", open: open,
          quote: text.indexOf("quote") >= 0};
})))";

// n and p through a thread, as the page shows it and once expanded: each
// move selects the neighbour of the message the last one selected, the
// selection drawn and counted by the pane alike.
TEST_F(DetailGuiTest, NextAndPreviousMoveOnFromEachMessageTheySelect) {
    std::vector<std::shared_ptr<VKOMessage>> rows;
    write([&](transaction& tx) {
        for (int i = 0; i < 5; ++i)
            rows.push_back(
                message(tx, "moves", i, "Moves", "<p>body " + std::to_string(i) + "</p>"));
    });
    show_recording(live(rows[0])->thread());
    // The message the page marks is the one the pane acts on, from the start.
    const auto selected = [&](int i) {
        const auto blocks = nlohmann::json::parse(text_of(eval(selection_probe)), nullptr, false);
        if (!blocks.is_array()) return false;
        std::vector<std::string> marked;
        for (const auto& b : blocks)
            if (b["marked"] == true) marked.push_back(b["id"].get<std::string>());
        const auto m = pane_->selected_messagex();
        return marked == std::vector<std::string>{page_id(rows[i]->zguid())} && m &&
               m->zguid() == rows[i]->zguid();
    };
    EXPECT_TRUE(run_until([&] { return selected(4); }));
    struct step_to {
        int offset;
        int then;
    };
    // The page shows the first and the last two; all five once expanded.
    const std::vector<step_to> shown = {{-1, 3}, {-1, 0}, {-1, 4}, {1, 0}, {1, 3}};
    const std::vector<step_to> expanded = {{-1, 2}, {-1, 1}, {-1, 0}, {-1, 4},
                                           {1, 0},  {1, 1},  {1, 2}};
    for (const auto* moves : {&shown, &expanded}) {
        if (moves == &expanded) {
            pane_->expand_thread(true);
            ASSERT_TRUE(run_until([&] {
                return eval("document.querySelectorAll('article.message').length").value == 5;
            }));
        }
        for (const auto& m : *moves) {
            SCOPED_TRACE(std::string(moves == &shown ? "as shown" : "expanded") + ", " +
                         (m.offset < 0 ? "p" : "n") + " to " + std::to_string(m.then));
            pane_->select_message_in_page(m.offset);
            EXPECT_TRUE(run_until([&] { return selected(m.then); }))
                << text_of(eval(selection_probe));
        }
    }
}

// A click in a mail's words selects its message, with the pointer as the
// user clicks: the quote and header commands then act on that message.
TEST_F(DetailGuiTest, AClickInAMailsWordsSelectsItsMessageForTheCommands) {
    std::vector<std::shared_ptr<VKOMessage>> rows;
    write([&](transaction& tx) {
        for (const std::string which : {"First", "Last"})
            rows.push_back(message(tx, "words", which == "First" ? 0 : 1, "Words",
                                   "<p>" + which + " words.</p><blockquote type=\"cite\"><p>" +
                                       which + " quote.</p></blockquote>"));
    });
    show_recording(live(rows[0])->thread());
    ASSERT_TRUE(run_until([&] { return page_says("Last words."); }));
    // The first opened, then the last selected again by "next".
    eval("document.querySelector('article.message .message-summary').click(); 1");
    ASSERT_TRUE(run_until([&] { return page_says("First words."); }));
    ASSERT_TRUE(run_until([&] {
        const auto m = pane_->selected_messagex();
        return m && m->zguid() == rows[0]->zguid();
    }));
    pane_->select_message_in_page(1);
    ASSERT_TRUE(run_until([&] {
        const auto m = pane_->selected_messagex();
        return m && m->zguid() == rows[1]->zguid();
    }));
    display_input hands(*window_);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());
    auto* view = pane_->my_web_view_current()->widget();
    ASSERT_TRUE(view);
    const auto click_words = [&](int i) {
        return [&, i] {
            auto at = eval("(function () { var f = document.getElementById('" +
                           page_id(rows[i]->zguid()) +
                           "').querySelector('iframe.message-body'), o = f.getBoundingClientRect(),"
                           " r = f.contentDocument.querySelector('p').getBoundingClientRect();"
                           " return [o.left + r.left + 4, o.top + r.top + r.height / 2]; })()");
            ASSERT_TRUE(at.value && at.value->is_array()) << at.error.value_or("");
            hands.click(*view, (*at.value)[0].get<double>(), (*at.value)[1].get<double>());
        };
    };
    struct step {
        const char* gesture;
        std::function<void()> act;
        int selected;
        bool first_open, first_quote, last_quote;
    };
    const step steps[] = {
        {"a click in the first mail's words", click_words(0), 0, true, true, true},
        {"the quote command", [this] { pane_->toggle_quote(); }, 0, true, false, true},
        {"a click in the last mail's words", click_words(1), 1, true, false, true},
        {"the quote command", [this] { pane_->toggle_quote(); }, 1, true, false, false},
        {"a click in the first mail's words again", click_words(0), 0, true, false, false},
        {"the header command", [this] { pane_->toggle_header(); }, 0, false, false, false},
    };
    nlohmann::json seen;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.gesture);
        s.act();
        const auto expected = nlohmann::json::array({{{"id", page_id(rows[0]->zguid())},
                                                      {"marked", s.selected == 0},
                                                      {"open", s.first_open},
                                                      {"quote", s.first_quote}},
                                                     {{"id", page_id(rows[1]->zguid())},
                                                      {"marked", s.selected == 1},
                                                      {"open", true},
                                                      {"quote", s.last_quote}}});
        EXPECT_TRUE(run_until([&] {
            seen = nlohmann::json::parse(text_of(eval(selection_probe)), nullptr, false);
            const auto m = pane_->selected_messagex();
            return seen == expected && m && m->zguid() == rows[s.selected]->zguid();
        })) << seen.dump();
    }
}

// Words the user drags over in a mail's frame reach the clipboard, by the
// Control key and by the Edit menu's Copy; the menu's Select All there takes
// the whole mail, and only the mail.
TEST_F(DetailGuiTest, WordsSelectedInAMailAreCopied) {
    const std::string words = "Copy these words, & <these> too.";
    auto t = thread(
        "copy", "Copying",
        "<p>Above.</p><p id=\"words\">" + platform::html::escape_html(words) + "</p><p>Below.</p>");
    show_recording(t);
    ASSERT_TRUE(run_until([&] { return page_says(words); }));
    display_input hands(*window_);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());
    auto* view = pane_->my_web_view_current()->widget();
    ASSERT_TRUE(view);
    // The line's text, from its start to past its end, and the line below,
    // in the view's own coordinates.
    const auto line = eval(
        "(function () { var f = document.querySelector('article.message[data-visible=true] "
        "iframe.message-body'), d = f.contentDocument, r = d.createRange();"
        " r.selectNodeContents(d.querySelector('[id$=words]'));"
        " var b = r.getBoundingClientRect(), o = f.getBoundingClientRect(),"
        " below = d.querySelector('[id$=words] + p').getBoundingClientRect();"
        " return [o.left + b.left, o.left + b.right, o.top + b.top + b.height / 2,"
        " o.top + below.top + below.height / 2]; })()");
    ASSERT_TRUE(line.value && line.value->is_array()) << line.error.value_or("");
    const double left = (*line.value)[0].get<double>(), right = (*line.value)[1].get<double>(),
                 y = (*line.value)[2].get<double>(), below = (*line.value)[3].get<double>();
    auto clipboard = view->get_clipboard();
    const auto copied = [&] { return clipboard_holds(clipboard); };
    const auto edit = [&](const char* action, unsigned key) {
        edit_in_window(*window_, action, key);
    };
    struct copy_way {
        const char* name;
        std::function<void()> copy;
        std::string expected;
    };
    const copy_way ways[] = {
        {"Control+C", [&] { hands.key(XK_c, {XK_Control_L}); }, words},
        {"Edit menu", [&] { edit("clipboard.copy", GDK_KEY_c); }, words},
        {"Edit menu, the whole mail",
         [&] {
             edit("selection.select-all", GDK_KEY_a);
             edit("clipboard.copy", GDK_KEY_c);
         },
         "Above.\n\n" + words + "\n\nBelow."},
    };
    int changes = 0;
    auto changed = clipboard->signal_changed().connect([&] { ++changes; });
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        clipboard->set_text("nothing copied");
        // A click on another line first: the drag starts on words not yet
        // selected, and is no double click.
        hands.click(*view, left + 1, below);
        hands.press(*view, left + 1, y);
        hands.move_to(*view, (left + right) / 2, y);
        hands.move_to(*view, right + 20, y);
        hands.release();
        const int before = changes;
        way.copy();
        EXPECT_TRUE(run_until([&] { return changes > before; }));
        EXPECT_EQ(copied(), way.expected);
    }
    changed.disconnect();
}

// The first fragment that the text does not hold after the one before it;
// none when it holds them all in this order.
std::optional<std::string> missing_in_order(const std::string& text,
                                            const std::vector<std::string>& fragments) {
    std::size_t at = 0;
    for (const auto& fragment : fragments) {
        const auto found = text.find(fragment, at);
        if (found == std::string::npos) return fragment;
        at = found + fragment.size();
    }
    return std::nullopt;
}

// What is drawn selected over the page is what the clipboard holds, in page
// order and as another program pastes it: Select All takes every shown
// message's header lines and its mail's text, as text and as markup, by the
// keys and by the Edit menu; a drag from the subject into the second message
// takes what it passed over and nothing further. A message in a window of
// its own is copied as the thread page is.
TEST_F(DetailGuiTest, WhatIsSelectedOverThePageIsCopiedInPageOrder) {
    std::shared_ptr<VKOMessage> last;
    write([&](transaction& tx) {
        message(tx, "copy-all", 0, "Copy all", "<p>Words of the <b>first</b> mail.</p>");
        message(tx, "copy-all", 1, "Copy all",
                "<p>Words of the second mail.</p>"
                "<p onclick=\"steal()\"><a href=\"javascript:steal()\">Still words</a></p>");
        last = message(tx, "copy-all", 2, "Copy all", "<p>Words of the third mail.</p>");
        last->add_to(address(tx, "Ann Example", "ann.example@example.org"));
        last->add_to(address(tx, "Bob Okafor", "bob.okafor@example.org"));
    });
    show_recording(live(last)->thread());
    ASSERT_TRUE(run_until([&] { return page_says("Words of the third mail."); }));
    display_input hands(*window_);
    ASSERT_TRUE(hands.ready());
    ASSERT_TRUE(hands.focus());
    auto* view = pane_->my_web_view_current()->widget();
    ASSERT_TRUE(view);
    // Where a part of the page is drawn, in the view's coordinates: its
    // text's left end, right end and middle line.
    const auto where = [&](const std::string& selector) {
        auto box = eval(
            "(function () { var r = document.createRange();"
            " r.selectNodeContents(document.querySelector(" +
            nlohmann::json(selector).dump() +
            ")); var b = r.getBoundingClientRect();"
            " return [b.left, b.right, b.top + b.height / 2]; })()");
        EXPECT_TRUE(box.value && box.value->is_array()) << selector;
        return box.value && box.value->is_array()
                   ? std::array<double, 3>{(*box.value)[0].get<double>(),
                                           (*box.value)[1].get<double>(),
                                           (*box.value)[2].get<double>()}
                   : std::array<double, 3>{};
    };
    // The two older messages are opened as the user opens them.
    for (const char* mail : {"Words of the first mail.", "Words of the second mail."}) {
        const auto summary = where("article.message[data-visible=false] .message-summary .date");
        hands.click(*view, summary[0] + 2, summary[2]);
        ASSERT_TRUE(run_until([&] { return page_says(mail); })) << mail;
    }
    const std::vector<std::string> every_message = {"Copy all",
                                                    "Ann Lee",
                                                    "Words of the first mail.",
                                                    "Ann Lee",
                                                    "Words of the second mail.",
                                                    "Still words",
                                                    "Ann Lee",
                                                    "Bob, Ann Example, Bob Okafor",
                                                    "Words of the third mail."};
    const std::vector<std::string> every_mail_marked = {"<b>first</b>", "Words of the second mail.",
                                                        "Still words", "Words of the third mail."};
    const auto subject = where("h1.thread-subject");
    const auto second_sender = where("article.message:nth-of-type(2) .from-row");

    auto clipboard = view->get_clipboard();
    int changes = 0;
    auto changed = clipboard->signal_changed().connect([&] { ++changes; });
    struct copied {
        std::string text, markup;
    };
    // A click at the point first leaves nothing selected and the page
    // focused; then the gesture copies. The text and the markup.
    const auto copy_over = [&](display_input& by, Gtk::Widget& page, double x, double y,
                               const std::function<void()>& gesture) {
        clipboard->set_text("nothing copied");
        by.click(page, x, y);
        const int before = changes;
        gesture();
        EXPECT_TRUE(run_until([&] { return changes > before; }));
        return copied{clipboard_holds(clipboard), clipboard_holds(clipboard, "text/html")};
    };
    const auto keys_select_all = [&] {
        hands.key(XK_a, {XK_Control_L});
        hands.key(XK_c, {XK_Control_L});
    };
    struct copy_case {
        const char* name;
        std::function<void()> gesture;
        std::vector<std::string> text, markup;
        std::vector<std::string> left_out;
    };
    const copy_case cases[] = {
        {"a drag from the subject to the second sender",
         [&] {
             hands.press(*view, subject[0] + 1, subject[2]);
             hands.move_to(*view, (subject[0] + second_sender[1]) / 2, second_sender[2]);
             hands.move_to(*view, second_sender[1] + 4, second_sender[2]);
             hands.release();
             hands.key(XK_c, {XK_Control_L});
         },
         {"Copy all", "Ann Lee", "Words of the first mail.", "Ann Lee"},
         {"<b>first</b>"},
         {"Words of the second mail.", "Words of the third mail."}},
        {"Control+A, Control+C", keys_select_all, every_message, every_mail_marked, {}},
        {"Edit menu",
         [&] {
             edit_in_window(*window_, "selection.select-all", GDK_KEY_a);
             edit_in_window(*window_, "clipboard.copy", GDK_KEY_c);
         },
         every_message,
         every_mail_marked,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The click lands on the subject's end, far from where a drag starts.
        const auto [text, markup] = copy_over(hands, *view, subject[1] - 2, subject[2], c.gesture);
        EXPECT_EQ(missing_in_order(text, c.text), std::nullopt) << text;
        EXPECT_EQ(missing_in_order(markup, c.markup), std::nullopt) << markup;
        for (const auto& outside : c.left_out) {
            EXPECT_EQ(text.find(outside), std::string::npos) << outside;
            EXPECT_EQ(markup.find(outside), std::string::npos) << outside;
        }
        // The mail's script is copied as nothing that runs.
        EXPECT_EQ(markup.find("steal"), std::string::npos) << markup;
    }

    const auto file = fresh_folder("copy-window") / "mail.eml";
    platform::write_file_atomically(
        file,
        "From: Cara Diaz <cara@example.org>\r\n"
        "To: Ann Example <ann.example@example.org>, Bob Okafor <bob.okafor@example.org>\r\n"
        "Subject: Copied alone\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nWords of a mail alone.\r\n");
    files_->open(file, message_file_kind::eml);
    ASSERT_TRUE(run_until([&] { return files_->windows().size() == 1; }));
    Gtk::Window& alone = *files_->windows().back();
    auto pane = files_->pane(alone);
    ASSERT_TRUE(run_until([&] { return page_says("Words of a mail alone.", pane); }));
    display_input alone_hands(alone);
    ASSERT_TRUE(alone_hands.focus());
    auto* alone_view = pane->my_web_view_current()->widget();
    const auto [text, markup] = copy_over(alone_hands, *alone_view, 30, 30, [&] {
        alone_hands.key(XK_a, {XK_Control_L});
        alone_hands.key(XK_c, {XK_Control_L});
    });
    EXPECT_EQ(missing_in_order(text, {"Copied alone", "Cara Diaz", "Ann Example, Bob Okafor",
                                      "Words of a mail alone."}),
              std::nullopt)
        << text;
    EXPECT_NE(markup.find("Words of a mail alone."), std::string::npos) << markup;
    changed.disconnect();
}

// The expander of a thread's collapsed middle is copied as it reads on the
// page, its count with its words; where it is not drawn nothing of it is.
TEST_F(DetailGuiTest, TheExpanderOfHiddenMessagesIsCopiedAsItReads) {
    struct expander_case {
        int messages;
        std::vector<std::string> text;  // in page order
        bool drawn;
    };
    const expander_case cases[] = {
        {5, {"Expander 5", "2 more messages", "Words of mail 4."}, true},
        {3, {"Expander 3", "Words of mail 2."}, false},
    };
    display_input hands(*window_);
    ASSERT_TRUE(hands.ready());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messages);
        const std::string subject = "Expander " + std::to_string(c.messages);
        std::shared_ptr<VKOMessage> last;
        write([&](transaction& tx) {
            for (int i = 0; i < c.messages; ++i)
                last = message(tx, "expander" + std::to_string(c.messages), i, subject,
                               "<p>Words of mail " + std::to_string(i) + ".</p>");
        });
        pane_->select_threads({live(last)->thread()});
        wait_for_page();
        const std::string last_words = "Words of mail " + std::to_string(c.messages - 1) + ".";
        ASSERT_TRUE(run_until([&] { return page_says(last_words); }));
        ASSERT_TRUE(hands.focus());
        auto* view = pane_->my_web_view_current()->widget();
        ASSERT_TRUE(view);
        auto clipboard = view->get_clipboard();
        clipboard->set_text("nothing copied");
        int changes = 0;
        auto changed = clipboard->signal_changed().connect([&] { ++changes; });
        const auto title = eval(
            "(function () { var r = document.querySelector('h1.thread-subject')"
            ".getBoundingClientRect(); return [r.left + 4, r.top + r.height / 2]; })()");
        ASSERT_TRUE(title.value && title.value->is_array());
        hands.click(*view, (*title.value)[0].get<double>(), (*title.value)[1].get<double>());
        const int before = changes;
        hands.key(XK_a, {XK_Control_L});
        hands.key(XK_c, {XK_Control_L});
        EXPECT_TRUE(run_until([&] { return changes > before; }));
        changed.disconnect();
        const auto text = clipboard_holds(clipboard);
        const auto markup = clipboard_holds(clipboard, "text/html");
        EXPECT_EQ(missing_in_order(text, c.text), std::nullopt) << text;
        // No line of the text is a count standing alone.
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            EXPECT_FALSE(line.find_first_of("0123456789") != std::string::npos &&
                         line.find_first_not_of("0123456789 \t\r") == std::string::npos)
                << text;
        EXPECT_EQ(markup.find("more messages") != std::string::npos, c.drawn) << markup;
        if (!c.drawn) EXPECT_EQ(text.find("more messages"), std::string::npos) << text;
    }
}

class Arrows : public VKOQuickLookControllerProtocol {
  public:
    std::vector<guint> keys;
    bool quick_look_handle_event(guint keyval, Gdk::ModifierType) override {
        keys.push_back(keyval);
        return keyval == GDK_KEY_Left || keyval == GDK_KEY_Right;
    }
};

TEST_F(DetailGuiTest, ThePreviewShowsAFileAndTakesTheNextInPlace) {
    auto folder = fresh_folder("preview");
    std::filesystem::copy_file(render_ / "Assets" / "cancel.png", folder / "dot.png");
    platform::write_file_atomically(folder / "notes.txt", "plain text");
    VKOQuickLookController preview;
    EXPECT_EQ(VKOQuickLookController::number_of_preview_items(), 1);
    preview.show_preview(folder / "dot.png", window_.get());
    ASSERT_TRUE(preview.window());
    EXPECT_TRUE(preview.window()->get_visible());
    EXPECT_EQ(preview.window()->get_transient_for(), window_.get());
    ASSERT_TRUE(run_until([&] { return preview.shown_picture() != nullptr; }));
    // The picture itself (24 × 24), not an icon standing for its type.
    EXPECT_EQ(preview.shown_picture()->get_intrinsic_width(), 24);

    auto* first_window = preview.window();
    preview.show_preview(folder / "notes.txt", window_.get());
    EXPECT_EQ(preview.window(), first_window);
    EXPECT_EQ(preview.shown_name(), "notes.txt");
    EXPECT_EQ(preview.url, folder / "notes.txt");

    // Without a delegate the window keeps the arrows to itself; with one,
    // the delegate hears every key first.
    EXPECT_FALSE(preview.handle_key(GDK_KEY_Right, {}));
    auto arrows = std::make_shared<Arrows>();
    preview.quick_look_delegatex = arrows;
    EXPECT_TRUE(preview.handle_key(GDK_KEY_Right, {}));
    EXPECT_TRUE(preview.handle_key(GDK_KEY_Escape, {}));
    EXPECT_EQ(arrows->keys, (std::vector<guint>{GDK_KEY_Right, GDK_KEY_Escape}));
    EXPECT_FALSE(preview.window()->get_visible());
}

}  // namespace
}  // namespace kova_test
