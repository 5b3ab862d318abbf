// The composer window on the display: opened by the manager for a stored
// draft, its size, closing an untouched composer, and the Send action.
// The composer's neighbours (action engine, network) are the test's own.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

#include "Core/config/appearance.h"
#include "Core/preferences/preference_data.h"
#include "actions/action_vocabulary.h"
#include "composer/editor/ui/toolbar_controls.h"
#include "composer/window/composer_manager.h"
#include "composer/window/ui/composer_window.h"
#include "content/html_manager.h"
#include "mainwindow/window/keyboard_events.h"
#include "platform/foundation/user_defaults.h"
#include "platform/layer/appearance.h"
#include "platform/net/reachability_monitor.h"
#include "platform/ui/token_field.h"
#include "store/in_transaction.h"
#include "tests/composer/composer_fixture.h"
#include "tests/support/shared_log.h"

// X11 last: its macros clash with names in the headers above.
#include "tests/support/display_input.h"

namespace kova_test {
namespace {

class offline_network final : public platform::reachability_monitor {
  public:
    platform::reachability_status status() const override {
        return {platform::reachability_status::state::not_reachable, ""};
    }
    void start(report) override {}
    void stop() override {}
};

class ComposerWindowTest : public ComposerTest {
  protected:
    void SetUp() override {
        gtk_init();
        Gtk::init_gtkmm_internals();
        ComposerTest::SetUp();
        setup_shared_log();
        std::filesystem::create_directories(root_ / "RenderComposer" / "Assets");
        VKOHtmlManager::shared().copy_composer_scripts(root_ / "RenderComposer" / "Assets");
        write([&](transaction& tx) {
            auto ann = make_account(tx, "ann@kova.test");
            auto d = add_message<VKOLocalMessage>(tx, ann, "local", at(), {folder_type::draft});
            d->set_sender(ann);
            d->set_subject("Plans");
            d->add_to(address(tx, "bob@out.test", "Bob"));
            d->set_html("<p>Hello</p>");
            d->set_zguid("WINDOW-DRAFT");
            d->set_composerType(raw_value(composer_type::new_));
            draft_ = d;
        });
        reachability_ = std::make_unique<VKOReachability>(std::make_unique<offline_network>());
        manager_ = VKOComposerMacManager::shared();
        VKOComposerServices services;
        services.reachability = reachability_.get();
        services.perform_action = [this](vko_action_type type, VKOActionManager::arguments args) {
            performed_.push_back(std::string(action_case_name(type)));
            if (args.draft_info) infos_.push_back(*args.draft_info);
        };
        services.present_app_error = [this](const VKOError& e) { errors_.push_back(e); };
        services.default_sender = [this] { return default_sender_; };
        manager_->composer_services = services;
    }
    void TearDown() override {
        for (auto& c : std::vector(manager_->composers())) c->close_now();
        run_until([&] { return manager_->composer_count() == 0; });
        // A closed composer lets its window go in a later turn of the main
        // queue and leaves the network's listeners then: the network below
        // must outlive it.
        EXPECT_TRUE(run_until([&] {
            return std::all_of(opened_.begin(), opened_.end(),
                               [](const auto& c) { return c.expired(); });
        })) << "a closed composer stays alive";
        manager_->composer_services = {};
        ComposerTest::TearDown();
    }

    std::shared_ptr<VKOComposerWindowController> open() {
        manager_->show_composer_window(on_main(draft_));
        EXPECT_EQ(manager_->composer_count(), 1u);
        auto controller = manager_->composers().back();
        opened_.push_back(controller);
        EXPECT_TRUE(run_until([&] { return controller->window()->get_visible(); }));
        return controller;
    }

    // The answer of a script in the composer's page.
    static platform::script_answer eval(VKOComposerWindowController& controller,
                                        const std::string& script) {
        std::optional<platform::script_answer> answer;
        controller.composer()
            ->editor_view_controller()
            ->web_view_controller()
            ->composer_wk_web_view()
            .evaluate(script, [&](platform::script_answer a) { answer = std::move(a); });
        EXPECT_TRUE(run_until([&] { return answer.has_value(); }));
        return answer.value_or(platform::script_answer{});
    }

    // Whether the body's text, as the page holds it, comes to start with
    // `text`; what it starts with otherwise is reported.
    static ::testing::AssertionResult body_starts_with(VKOComposerWindowController& controller,
                                                       const std::string& text) {
        const std::string script = "document.getElementById('vko_editor').textContent.slice(0, " +
                                   std::to_string(text.size()) + ")";
        std::optional<nlohmann::json> top;
        if (run_until([&] { return (top = eval(controller, script).value) == text; },
                      std::chrono::seconds(30)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the body starts " << top.value_or(nullptr);
    }

    // The composer on the screen with the keyboard, and the caret at the end
    // of the body's first paragraph once the page has taken it. The click
    // lands above a quote, where the page may give the reply an editing
    // host of its own inside the editor: the keyboard is in the editor.
    static void caret_in_body(VKOComposerWindowController& controller, display_input& input,
                              const std::string& at = "#vko_editor p") {
        ASSERT_TRUE(input.ready()) << "no X11 display";
        ASSERT_TRUE(input.focus());
        ASSERT_TRUE(run_until(
            [&] { return eval(controller, "typeof vko_keys === 'function'").value == true; },
            std::chrono::seconds(60)));
        auto& page = *controller.composer()
                          ->editor_view_controller()
                          ->web_view_controller()
                          ->composer_wk_web_view()
                          .widget();
        // The page may have its caret before the click: the click's own end
        // tells that the caret set below will not be moved by it.
        ASSERT_EQ(eval(controller,
                       "window.kova_clicked = false; addEventListener('mouseup', function () "
                       "{ window.kova_clicked = true; }, { once: true, capture: true }); true")
                      .value,
                  true);
        input.click(page, 300, 20);
        ASSERT_TRUE(run_until([&] {
            return eval(controller,
                        "window.kova_clicked && document.hasFocus() && "
                        "document.getElementById('vko_editor').contains(document.activeElement)")
                       .value == true;
        }));
        ASSERT_EQ(eval(controller,
                       "var p = document.querySelector('" + at +
                           "'); var r = "
                           "document.createRange(); r.selectNodeContents(p); r.collapse(false);"
                           "getSelection().removeAllRanges(); getSelection().addRange(r); true")
                      .value,
                  true);
    }

    // A body whose page takes a while to load: `above` a long quote.
    void store_long_body(const std::string& above = "<p>Hello</p>", std::size_t size = 2'000'000) {
        std::string body = above + "<blockquote>";
        for (int i = 0; body.size() < size; ++i)
            body += "Line " + std::to_string(i) + " of a long message quoted below.<br>";
        body += "</blockquote>";
        write([&](transaction& tx) { in_transaction(tx, draft_)->set_html(body); });
        ASSERT_TRUE(run_until([&] { return on_main(draft_)->html() == body; }));
    }

    // A reply whose page takes a while to load, opened.
    std::shared_ptr<VKOComposerWindowController> open_long_reply(std::size_t size = 2'000'000) {
        write([&](transaction& tx) {
            in_transaction(tx, draft_)->set_composerType(raw_value(composer_type::reply));
        });
        store_long_body("<p>Hello</p>", size);
        return open();
    }

    std::string stored_html() {
        return read<std::string>(
            [&](transaction& tx) { return in_transaction(tx, draft_)->html().value_or(""); });
    }

    std::shared_ptr<VKOLocalMessage> draft_;
    std::vector<std::weak_ptr<VKOComposerWindowController>> opened_;
    std::unique_ptr<VKOReachability> reachability_;
    std::shared_ptr<VKOComposerMacManager> manager_;
    std::vector<std::string> performed_;
    std::vector<VKOLocalMessageInfo> infos_;
    std::vector<VKOError> errors_;
    // The default-sender preference the composers read.
    std::optional<std::string> default_sender_;
};

TEST_F(ComposerWindowTest, OpensAt800By800NeverSmallerThan800By600AndTitledBySubject) {
    auto controller = open();
    auto* window = controller->window();
    int width = 0, height = 0;
    window->get_default_size(width, height);
    EXPECT_EQ(std::pair(width, height), std::pair(800, 800));
    window->get_size_request(width, height);
    EXPECT_EQ(std::pair(width, height), std::pair(800, 600));
    EXPECT_EQ(std::string(window->get_title()), "Plans");
    ASSERT_EQ(manager_->visible_composers().size(), 1u);
    EXPECT_EQ(manager_->visible_composers()[0].draft, on_main(draft_));
    EXPECT_TRUE(manager_->bring_composer_forward("WINDOW-DRAFT"));
    // The application menus' Send Message and Save Draft reach it.
    EXPECT_EQ(std::dynamic_pointer_cast<VKOComposerViewController>(
                  VKOLookups::controller_for(window->gobj())),
              controller->composer());
    EXPECT_FALSE(manager_->bring_composer_forward("ANOTHER"));
    // The account whose message it writes finds it, by its title; another
    // account does not.
    using accounts = std::pair<std::shared_ptr<VKOAccount>, std::shared_ptr<VKOAccount>>;
    auto [ann, other] = read<accounts>([&](transaction& tx) {
        return accounts(in_transaction(tx, draft_)->account(), make_account(tx, "other@kova.test"));
    });
    const auto of_ann = manager_->composers_of(on_main(ann));
    ASSERT_EQ(of_ann.size(), 1u);
    EXPECT_EQ(of_ann[0].title, "Plans");
    EXPECT_EQ(of_ann[0].draft, on_main(draft_));
    EXPECT_TRUE(manager_->composers_of(on_main(other)).empty());
}

TEST_F(ComposerWindowTest, TheRecipientsTakeNoSpareHeightAndTheEditorTakesTheRest) {
    auto controller = open();
    auto composer = controller->composer();
    auto& recipients = composer->recipient_view_controller()->view();
    auto& page = composer->editor_view_controller()->view();
    ASSERT_TRUE(run_until([&] { return recipients.get_height() > 0 && page.get_height() > 0; }));
    // The rows report their measured heights once laid out, and the window
    // lays out again after that: on a busy machine the second pass comes late.
    int natural = 0;
    auto wanted = [&] {
        int minimum = 0, min_base = 0, nat_base = 0;
        recipients.measure(Gtk::Orientation::VERTICAL, recipients.get_width(), minimum, natural,
                           min_base, nat_base);
        natural -= recipients.get_margin_top() + recipients.get_margin_bottom();
        return std::max(natural, static_cast<int>(composer->recipients_height()));
    };
    run_until([&] { return recipients.get_height() == wanted(); }, std::chrono::seconds(10));
    EXPECT_EQ(recipients.get_height(), wanted()) << "the recipients take no spare height";
    EXPECT_GT(page.get_height(), 800 - recipients.get_height() - 200)
        << "the editor takes the window's spare height";
}

// The body's text starts where the header's fields do.
TEST_F(ComposerWindowTest, TheBodyTextLinesUpWithTheHeaderFields) {
    auto controller = open();
    auto composer = controller->composer();
    auto& recipients = composer->recipient_view_controller()->view();
    auto& page =
        *composer->editor_view_controller()->web_view_controller()->composer_wk_web_view().widget();
    // Measured once the page has loaded, its style sheet with it: until then
    // the engine lays the page out without the sheet but draws none of it.
    ASSERT_TRUE(run_until(
        [&] {
            return eval(*controller,
                        "typeof vko_keys === 'function' && document.readyState === 'complete'")
                       .value == true;
        },
        std::chrono::seconds(60)));
    auto left_in_window = [&](Gtk::Widget& widget) {
        graphene_point_t in = GRAPHENE_POINT_INIT(0, 0), out;
        EXPECT_TRUE(gtk_widget_compute_point(widget.gobj(),
                                             GTK_WIDGET(controller->window()->gobj()), &in, &out));
        return static_cast<double>(out.x);
    };
    const auto text_left = eval(*controller,
                                "document.querySelector('#vko_editor > p')"
                                ".getBoundingClientRect().left")
                               .value;
    ASSERT_TRUE(text_left && text_left->is_number());
    EXPECT_EQ(left_in_window(page) + text_left->get<double>(), left_in_window(recipients));
}

TEST_F(ComposerWindowTest, ClosingAnUntouchedNewComposerDiscardsItWithoutAQuestion) {
    auto controller = open();
    // Untouched: its page has started and nothing was typed.
    ASSERT_TRUE(run_until(
        [&] { return controller->composer()->editor_state() == VKOEditorPageState::ready; },
        std::chrono::seconds(60)));
    controller->window()->close();
    ASSERT_TRUE(run_until([&] { return manager_->composer_count() == 0; }));
    ASSERT_TRUE(run_until([&] { return !performed_.empty(); }));
    EXPECT_EQ(performed_, std::vector<std::string>{"delete_draft"});
    ASSERT_EQ(infos_.size(), 1u);
    EXPECT_EQ(infos_[0].delete_local, 1);
}

// A click above a reply's quote puts the caret there and changes nothing:
// the body reads as loaded, there is nothing to undo, and the reply closed
// untyped is discarded without a question.
TEST_F(ComposerWindowTest, AReplyClickedAboveItsQuoteButNotTypedInClosesWithoutAQuestion) {
    write([&](transaction& tx) {
        auto d = in_transaction(tx, draft_);
        d->set_composerType(raw_value(composer_type::reply));
        d->set_html(
            "<p>Hello</p><blockquote class=\"gmail_quote\"><p>Quoted words</p>"
            "<p>More</p></blockquote>");
    });
    auto controller = open();
    ASSERT_TRUE(run_until(
        [&] { return controller->composer()->editor_state() == VKOEditorPageState::ready; },
        std::chrono::seconds(60)));
    const auto loaded = eval(*controller, "vko_html()").value;
    display_input input(*controller->window());
    caret_in_body(*controller, input);
    if (HasFatalFailure()) return;
    EXPECT_EQ(eval(*controller, "vko_html()").value, loaded);
    EXPECT_EQ(eval(*controller, "document.queryCommandEnabled('undo')").value, false);
    controller->window()->close();
    ASSERT_TRUE(run_until([&] { return manager_->composer_count() == 0; }));
    ASSERT_TRUE(run_until([&] { return !performed_.empty(); }));
    EXPECT_EQ(performed_, std::vector<std::string>{"delete_draft"});
}

// Control+W, the Close key of the File menu, closes a composer as its close
// button does: an untouched new one is discarded without a question.
TEST_F(ComposerWindowTest, ControlWClosesTheComposerAsItsCloseButtonDoes) {
    auto controller = open();
    ASSERT_TRUE(run_until(
        [&] { return controller->composer()->editor_state() == VKOEditorPageState::ready; },
        std::chrono::seconds(60)));
    GtkWidget* window = GTK_WIDGET(controller->window()->gobj());
    GtkShortcut* close = nullptr;
    GListModel* controllers = gtk_widget_observe_controllers(window);
    for (guint i = 0; i < g_list_model_get_n_items(controllers) && !close; ++i) {
        auto* item = static_cast<GtkEventController*>(g_list_model_get_item(controllers, i));
        if (GTK_IS_SHORTCUT_CONTROLLER(item)) {
            auto* shortcuts = G_LIST_MODEL(item);
            for (guint k = 0; k < g_list_model_get_n_items(shortcuts) && !close; ++k) {
                auto* shortcut = static_cast<GtkShortcut*>(g_list_model_get_item(shortcuts, k));
                gchar* trigger = gtk_shortcut_trigger_to_string(gtk_shortcut_get_trigger(shortcut));
                if (std::string(trigger) == "<Control>w")
                    close = GTK_SHORTCUT(g_object_ref(shortcut));
                g_free(trigger);
                g_object_unref(shortcut);
            }
        }
        g_object_unref(item);
    }
    g_object_unref(controllers);
    ASSERT_TRUE(close) << "no Control+W on the composer window";
    EXPECT_TRUE(gtk_shortcut_action_activate(gtk_shortcut_get_action(close),
                                             GTK_SHORTCUT_ACTION_EXCLUSIVE, window, nullptr));
    g_object_unref(close);
    ASSERT_TRUE(run_until([&] { return manager_->composer_count() == 0; }));
    ASSERT_TRUE(run_until([&] { return !performed_.empty(); }));
    EXPECT_EQ(performed_, std::vector<std::string>{"delete_draft"});
}

TEST_F(ComposerWindowTest, TheSendActionSavesHandsOverAndClosesTheWindow) {
    auto controller = open();
    const void* root = controller->window()->gobj();
    controller->window()->activate_action("composer.send");
    ASSERT_TRUE(run_until([&] { return manager_->composer_count() == 0; }));
    EXPECT_FALSE(VKOLookups::controller_for(root)) << "a closed composer takes no menu command";
    EXPECT_EQ(performed_, std::vector<std::string>{"send_draft"});
    ASSERT_EQ(infos_.size(), 1u);
    EXPECT_EQ(std::tuple(infos_[0].include_attachments, infos_[0].delete_local,
                         infos_[0].send_archive, infos_[0].end_editing),
              std::tuple(1, 1, 0, 1));
    EXPECT_TRUE(errors_.empty());
}

// The last keys typed reach the sent draft however quickly the user ends
// with the send key, and the send does not wait for keys that are not text:
// the Control and Shift held for the shortcut or a capital, nor for a key
// the page leaves to the window, which the engine hands back to the toolkit
// once more.
TEST_F(ComposerWindowTest, TheLastKeysTypedBeforeTheSendKeyAreInTheSentDraft) {
    struct send_key {
        std::string typed;
        std::vector<KeySym> held;
        std::optional<KeySym> left_to_window;
    };
    const std::vector<send_key> sends = {
        {" Thanks, See You Then.", {XK_Control_L}, {}},
        {" Yes, At Ten.", {XK_Control_L, XK_Shift_L}, {}},
        {" Noted.", {XK_Control_L}, XK_F9},
    };
    const std::string warning = "flush_html read before the page took every key";
    for (const auto& send : sends) {
        SCOPED_TRACE(send.typed);
        performed_.clear();
        const auto warned_before = shared_log_lines_starting(warning).size();
        auto controller = open();
        display_input input(*controller->window());
        caret_in_body(*controller, input);
        if (send.left_to_window) input.key(*send.left_to_window);
        input.type(send.typed);
        input.key(XK_Return, send.held);
        ASSERT_TRUE(
            run_until([&] { return manager_->composer_count() == 0; }, std::chrono::seconds(30)));
        EXPECT_EQ(performed_, std::vector<std::string>{"send_draft"});
        EXPECT_NE(stored_html().find(send.typed + "</p>"), std::string::npos) << stored_html();
        EXPECT_EQ(shared_log_lines_starting(warning).size(), warned_before)
            << "the send waited for keys the page never gets";
    }
}

// A composer that opens with the keyboard in the body (a draft reopened from
// Drafts, a new message with a recipient) takes the keys typed before any
// click: the page has its caret at the start of the body.
TEST_F(ComposerWindowTest, KeysTypedBeforeAnyClickReachTheBody) {
    for (const auto type : {composer_type::editor, composer_type::new_}) {
        SCOPED_TRACE(type == composer_type::editor ? "reopened draft" : "new message");
        write([&](transaction& tx) {
            auto d = in_transaction(tx, draft_);
            d->set_composerType(raw_value(type));
            d->set_html("<p>Hello</p>");
        });
        ASSERT_TRUE(run_until([&] { return on_main(draft_)->html() == "<p>Hello</p>"; }));
        performed_.clear();
        const auto ready = shared_log_lines_starting("WK composer_ready").size();
        auto controller = open();
        display_input input(*controller->window());
        ASSERT_TRUE(input.ready()) << "no X11 display";
        ASSERT_TRUE(input.focus());
        ASSERT_TRUE(
            run_until([&] { return shared_log_lines_starting("WK composer_ready").size() > ready; },
                      std::chrono::seconds(60)));
        input.type("Typed first");
        controller->window()->activate_action("composer.send");
        ASSERT_TRUE(
            run_until([&] { return manager_->composer_count() == 0; }, std::chrono::seconds(30)));
        EXPECT_EQ(std::count(performed_.begin(), performed_.end(), "send_draft"), 1);
        EXPECT_NE(stored_html().find("Typed first"), std::string::npos) << stored_html();
        EXPECT_LT(stored_html().find("Typed first"), stored_html().find("Hello"))
            << "the caret starts above the body";
    }
}

// Keys typed right after a click go where the click put the caret, also when
// the page is slow to take the pointer's moves: the engine hands the page the
// click only after those, and keys at once.
TEST_F(ComposerWindowTest, KeysTypedRightAfterAClickGoWhereTheClickPutTheCaret) {
    auto controller = open();
    display_input input(*controller->window());
    ASSERT_TRUE(input.ready()) << "no X11 display";
    ASSERT_TRUE(input.focus());
    // Started, and laid out with its style sheet.
    ASSERT_TRUE(run_until(
        [&] {
            return controller->composer()->editor_state() == VKOEditorPageState::ready &&
                   eval(*controller, "document.readyState").value == "complete";
        },
        std::chrono::seconds(60)));
    auto& page = *controller->composer()
                      ->editor_view_controller()
                      ->web_view_controller()
                      ->composer_wk_web_view()
                      .widget();
    // The page busy with the pointer's first move onto the body.
    ASSERT_EQ(eval(*controller,
                   "addEventListener('mousemove', function () { var end = Date.now() + 300; "
                   "while (Date.now() < end) {} }, { capture: true, once: true }); true")
                  .value,
              true);
    const auto line = eval(*controller,
                           "var r = document.querySelector('#vko_editor > p')"
                           ".getBoundingClientRect(); (r.top + r.bottom) / 2")
                          .value;
    ASSERT_TRUE(line && line->is_number());
    // Right of the body's first line: the caret goes to its end.
    input.click(page, 300, line->get<double>());
    input.type("Bye");
    const auto body_text = [&] {
        return eval(*controller, "document.querySelector('#vko_editor > p').textContent").value;
    };
    EXPECT_TRUE(run_until([&] { return body_text() == "HelloBye"; }, std::chrono::seconds(30)))
        << body_text().value_or(nullptr);
}

// The window shows while its page loads, and a long body takes a while: a
// click in the body and keys typed at once wait for the page, and the keys
// reach the body, none lost. The click fell on a body that was not ready:
// the keys start where the page puts the caret, the body's start, not at
// whatever the page laid out later under the point.
TEST_F(ComposerWindowTest, AClickAndKeysBeforeThePageHasLoadedReachTheBodyInTheirOrder) {
    store_long_body();
    auto controller = open();
    display_input input(*controller->window());
    ASSERT_TRUE(input.ready()) << "no X11 display";
    ASSERT_TRUE(input.focus());
    ASSERT_NE(controller->composer()->editor_state(), VKOEditorPageState::ready)
        << "the page took the keyboard before the keys were typed";
    auto& page = *controller->composer()
                      ->editor_view_controller()
                      ->web_view_controller()
                      ->composer_wk_web_view()
                      .widget();
    // Right of where the body's first line will be.
    input.click(page, 300, 32);
    ASSERT_NE(controller->composer()->editor_state(), VKOEditorPageState::ready)
        << "the page was ready before the click";
    input.type("Hi");
    ASSERT_TRUE(run_until(
        [&] { return controller->composer()->editor_state() == VKOEditorPageState::ready; },
        std::chrono::seconds(60)));
    EXPECT_TRUE(body_starts_with(*controller, "HiHelloL"));
}

// Clicks and keys while a reply's page loads, from the body into the
// subject and back: each key lands in the field it was typed in, and the
// keys typed into the body before it was ready start the reply's own line,
// above the signature, wherever the clicks fell.
TEST_F(ComposerWindowTest, KeysAndClicksAcrossTheFieldsBeforeThePageHasLoadedLandWhereTyped) {
    write([&](transaction& tx) {
        in_transaction(tx, draft_)->set_composerType(raw_value(composer_type::reply));
    });
    store_long_body(
        "<br><div class=\"gmail_signature\">Ann Example</div><br/>"
        "<p class=\"kova_reply_on_div\">On Monday, Bob wrote</p>");
    auto controller = open();
    display_input input(*controller->window());
    ASSERT_TRUE(input.ready()) << "no X11 display";
    ASSERT_TRUE(input.focus());
    auto composer = controller->composer();
    auto& page =
        *composer->editor_view_controller()->web_view_controller()->composer_wk_web_view().widget();
    auto& subject = composer->recipient_view_controller()->subject_recipients->field_subject();
    // Where the signature's line will be, once the page shows.
    input.click(page, 20, 36);
    ASSERT_NE(controller->composer()->editor_state(), VKOEditorPageState::ready)
        << "the page was ready before the click";
    input.type("abc");
    input.click_middle(subject);
    input.type("SS");
    // Right of the body's first line.
    input.click(page, 300, 18);
    input.type("gh");
    ASSERT_TRUE(run_until([&] { return composer->editor_state() == VKOEditorPageState::ready; },
                          std::chrono::seconds(60)));
    const auto lines = [&] {
        return eval(*controller,
                    "document.getElementById('vko_editor').innerText.split('\\n').slice(0, 2)")
            .value.value_or(nullptr);
    };
    EXPECT_TRUE(run_until(
        [&] {
            return lines() == nlohmann::json({"abcgh", "Ann Example"});
        },
        std::chrono::seconds(30)))
        << lines();
    EXPECT_EQ(composer->composer_message->subject, "PlansSS");
}

// Keys typed into a reply while its long quote loads wait for the page, and
// the page takes them before it puts in the rest of the quote: they land in
// their order on the reply's line above the quote, the draft counts as
// changed, a read while the quote is still going in is the read of the body
// once it is all in, and the quote ends whole on the page, its last line
// drawn.
TEST_F(ComposerWindowTest, KeysTypedWhileALongQuoteLoadsLandAboveItAndTheQuoteEndsWhole) {
    auto controller = open_long_reply();
    display_input input(*controller->window());
    ASSERT_TRUE(input.ready()) << "no X11 display";
    ASSERT_TRUE(input.focus());
    auto composer = controller->composer();
    ASSERT_NE(composer->editor_state(), VKOEditorPageState::ready)
        << "the page took the keyboard before the keys were typed";
    input.type("Quick note");
    ASSERT_TRUE(run_until([&] { return composer->editor_state() == VKOEditorPageState::ready; },
                          std::chrono::seconds(60)));
    ASSERT_TRUE(body_starts_with(*controller, "Quick noteHello"));
    auto web = composer->editor_view_controller()->web_view_controller();
    const auto read = [&] {
        bool flushed = false;
        web->flush_html([&] { flushed = true; });
        EXPECT_TRUE(run_until([&] { return flushed; }, std::chrono::seconds(30)));
        return composer->composer_message->html;
    };
    const std::string early = read();
    EXPECT_TRUE(early.starts_with("<p>Quick noteHello</p><blockquote>")) << early.substr(0, 80);
    // The keys changed the draft, whichever read brought them first.
    EXPECT_TRUE(run_until([&] { return composer->composer_message->is_ever_modified(); }));
    // The quote's last line, as the page shows it once all of it is in.
    const std::string body = stored_html();
    const auto last = body.rfind("Line ");
    ASSERT_NE(last, std::string::npos);
    const std::string last_line = body.substr(last, body.find("<br>", last) - last);
    const std::string drawn =
        "(function () { var ed = document.getElementById('vko_editor');"
        "  var walker = document.createTreeWalker(ed, NodeFilter.SHOW_TEXT), node, text = null;"
        "  while ((node = walker.nextNode())) if (/\\S/.test(node.data)) text = node;"
        "  if (!text || text.data !== " +
        nlohmann::json(last_line).dump() +
        ") return false;"
        "  var range = document.createRange(); range.selectNodeContents(text);"
        "  var box = range.getBoundingClientRect();"
        "  return box.height > 0; })()";
    EXPECT_TRUE(
        run_until([&] { return eval(*controller, drawn).value == true; }, std::chrono::seconds(60)))
        << "the quote's last line is not drawn";
    EXPECT_EQ(read(), early);
}

// The close question, in whichever window shows it: the window, and the
// button labelled `answer` once it is on the screen, its label drawn.
struct shown_question {
    Gtk::Window* window = nullptr;
    Gtk::Button* button = nullptr;
};

Gtk::Widget* find_mapped(Gtk::Widget& root, const std::function<bool(Gtk::Widget&)>& match) {
    if (!root.get_mapped()) return nullptr;
    if (match(root)) return &root;
    for (auto* child = root.get_first_child(); child; child = child->get_next_sibling())
        if (auto* found = find_mapped(*child, match)) return found;
    return nullptr;
}

shown_question close_question_on_screen(
    display_input& input, const std::string& answer,
    const std::string& title = "Do you want to save your draft?") {
    shown_question shown;
    EXPECT_TRUE(run_until(
        [&] {
            for (auto* window : Gtk::Window::list_toplevels()) {
                const bool asks = find_mapped(*window, [&](Gtk::Widget& w) {
                    auto* label = dynamic_cast<Gtk::Label*>(&w);
                    return label && label->get_text().raw() == title;
                });
                auto* button = dynamic_cast<Gtk::Button*>(
                    asks ? find_mapped(*window,
                                       [&](Gtk::Widget& w) {
                                           auto* b = dynamic_cast<Gtk::Button*>(&w);
                                           return b && std::string(b->get_label()) == answer;
                                       })
                         : nullptr);
                if (!button) continue;
                // Drawn: the label's dark strokes on the button's face.
                const auto pixels = input.pixels(*button);
                const bool drawn = std::any_of(pixels.begin(), pixels.end(), [](auto p) {
                    return ((p >> 16) & 0xff) < 0x60 && ((p >> 8) & 0xff) < 0x60 &&
                           (p & 0xff) < 0x60;
                });
                if (drawn) shown = {window, button};
            }
            return shown.button != nullptr;
        },
        std::chrono::seconds(30)))
        << "no question \"" << title << "\" with " << answer << " on the screen";
    return shown;
}

// Control+W asks inside the composer's own window, drawn with it, and the
// first click on Discard answers, however busy the page is: still loading
// its long body with keys held for it, or running a script that never ends.
// A window of its own would wait for a surface of its own and its first
// frame (a second and more of the main loop on a software renderer).
TEST_F(ComposerWindowTest,
       ControlWAsksInTheComposerAndDiscardAnswersTheFirstClickHoweverBusyThePage) {
    for (const bool loading : {true, false}) {
        SCOPED_TRACE(loading ? "page loading" : "page running a script");
        performed_.clear();
        auto controller = open_long_reply();
        display_input input(*controller->window());
        ASSERT_TRUE(input.ready()) << "no X11 display";
        ASSERT_TRUE(input.focus());
        std::optional<platform::script_answer> busy;
        if (!loading) {
            ASSERT_TRUE(run_until(
                [&] { return controller->composer()->editor_state() == VKOEditorPageState::ready; },
                std::chrono::seconds(60)));
            controller->composer()
                ->editor_view_controller()
                ->web_view_controller()
                ->composer_wk_web_view()
                .evaluate("for (;;) {}", [&](platform::script_answer a) { busy = std::move(a); });
        }
        input.type("Hi");
        input.key(XK_w, {XK_Control_L});
        if (loading)
            ASSERT_NE(controller->composer()->editor_state(), VKOEditorPageState::ready)
                << "the page was ready before the close";
        const auto question = close_question_on_screen(input, "Discard");
        ASSERT_TRUE(question.button);
        EXPECT_EQ(question.window, controller->window()) << "asked in a window of its own";
        input.click_middle(*question.button);
        EXPECT_TRUE(run_until([&] { return manager_->composer_count() == 0; }))
            << "the first click on Discard went unanswered";
        EXPECT_FALSE(busy.has_value()) << "the page's script ended";
        // The draft goes once the saves before it have ended.
        EXPECT_TRUE(run_until([&] { return !performed_.empty(); }));
        EXPECT_EQ(performed_, std::vector<std::string>{"delete_draft"});
        controller.reset();
        ASSERT_TRUE(run_until([&] {
            return std::all_of(opened_.begin(), opened_.end(),
                               [](const auto& c) { return c.expired(); });
        }));
    }
}

// Keys typed into a reply while its page loads, then Control+W: the question
// answered Cancel, the composer stays open and the keys held meanwhile
// reach the body, in their order, none taken by the question.
TEST_F(ComposerWindowTest, KeysHeldWhenTheCloseQuestionIsCancelledReachTheBodyInTheirOrder) {
    // Long enough to be still loading after the keys below.
    auto controller = open_long_reply(6'000'000);
    display_input input(*controller->window());
    ASSERT_TRUE(input.ready()) << "no X11 display";
    ASSERT_TRUE(input.focus());
    input.type("Hi there");
    input.key(XK_w, {XK_Control_L});
    ASSERT_NE(controller->composer()->editor_state(), VKOEditorPageState::ready)
        << "the page was ready before the close";
    const auto question = close_question_on_screen(input, "Cancel");
    ASSERT_TRUE(question.button);
    // The page gets ready while the question is shown.
    ASSERT_TRUE(run_until(
        [&] { return controller->composer()->editor_state() == VKOEditorPageState::ready; },
        std::chrono::seconds(60)));
    input.click_middle(*question.button);
    const auto top = [&] {
        return eval(*controller, "document.getElementById('vko_editor').textContent.slice(0, 13)")
            .value;
    };
    EXPECT_TRUE(run_until([&] { return top() == "Hi thereHello"; }, std::chrono::seconds(30)))
        << top().value_or(nullptr);
    EXPECT_EQ(manager_->composer_count(), 1u);
    EXPECT_TRUE(performed_.empty());
}

// Words typed into a reply while its long quote loads, and at once a
// command of the window: the command waits its turn behind the words, so
// that what it sends or saves holds them.
TEST_F(ComposerWindowTest, ACommandTypedBeforeThePageIsReadyActsOnTheWordsTypedBeforeIt) {
    struct command {
        const char* name;
        std::function<void(display_input&)> give;
        std::string performed;
        bool closes;
    };
    const std::vector<command> commands = {
        {"Control+Return", [](display_input& in) { in.key(XK_Return, {XK_Control_L}); },
         "send_draft", true},
        {"Control+S", [](display_input& in) { in.key(XK_s, {XK_Control_L}); }, "", false},
        {"Control+W, Save",
         [](display_input& in) {
             in.key(XK_w, {XK_Control_L});
             const auto question = close_question_on_screen(in, "Save");
             ASSERT_TRUE(question.button);
             in.click_middle(*question.button);
         },
         "", true},
    };
    const std::string words = "Looks fine";
    for (const auto& command : commands) {
        SCOPED_TRACE(command.name);
        performed_.clear();
        auto controller = open_long_reply(6'000'000);
        display_input input(*controller->window());
        ASSERT_TRUE(input.ready()) << "no X11 display";
        ASSERT_TRUE(input.focus());
        auto composer = controller->composer();
        input.type(words);
        ASSERT_NE(composer->editor_state(), VKOEditorPageState::ready)
            << "the page was ready before the command";
        command.give(input);
        // The 6 MB quote takes over a minute to load on a loaded two-core
        // machine under the sanitizers, and the command waits for it.
        if (command.closes) {
            ASSERT_TRUE(run_until([&] { return manager_->composer_count() == 0; },
                                  std::chrono::seconds(120)));
        }
        EXPECT_TRUE(run_until(
            [&] { return stored_html().find("<p>" + words + "Hello") != std::string::npos; },
            std::chrono::seconds(120)))
            << stored_html().substr(0, 300);
        if (!command.performed.empty()) {
            EXPECT_EQ(performed_, std::vector<std::string>{command.performed});
        }
        for (auto& c : std::vector(manager_->composers())) c->close_now();
        ASSERT_TRUE(run_until([&] { return manager_->composer_count() == 0; }));
        controller.reset();
        composer.reset();
        ASSERT_TRUE(run_until([&] {
            return std::all_of(opened_.begin(), opened_.end(),
                               [](const auto& c) { return c.expired(); });
        }));
        write([&](transaction& tx) { in_transaction(tx, draft_)->set_html("<p>Hello</p>"); });
    }
}

// A picture pasted (Control+V with an image on the clipboard) while a
// reply's long quote loads, between words typed before and after it: each
// lands in its turn, the picture between the words, in the body and in the
// draft Save Draft writes.
TEST_F(ComposerWindowTest, APicturePastedBeforeThePageIsReadyLandsBetweenTheWordsAroundIt) {
    auto controller = open_long_reply(6'000'000);
    display_input input(*controller->window());
    ASSERT_TRUE(input.ready()) << "no X11 display";
    ASSERT_TRUE(input.focus());
    auto composer = controller->composer();
    auto& page =
        *composer->editor_view_controller()->web_view_controller()->composer_wk_web_view().widget();
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    gchar* buffer = nullptr;
    gsize size = 0;
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
    g_object_unref(pixbuf);
    GBytes* bytes = g_bytes_new_take(buffer, size);
    GdkContentProvider* provider = gdk_content_provider_new_for_bytes("image/png", bytes);
    g_bytes_unref(bytes);
    gdk_clipboard_set_content(page.get_clipboard()->gobj(), provider);
    g_object_unref(provider);
    input.type("Before");
    input.key(XK_v, {XK_Control_L});
    input.type("After");
    ASSERT_NE(composer->editor_state(), VKOEditorPageState::ready)
        << "the page was ready before the paste";
    input.key(XK_s, {XK_Control_L});
    const auto in_order = [](const std::string& html) {
        const auto before = html.find("Before"), picture = html.find("vko_inline_image"),
                   after = html.find("After"), quote = html.find("Hello");
        return before != std::string::npos && picture != std::string::npos &&
               after != std::string::npos && before < picture && picture < after &&
               after < quote;
    };
    const auto body = [&] {
        const auto v =
            eval(*controller, "document.getElementById('vko_editor').innerHTML.slice(0, 300)")
                .value;
        return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    EXPECT_TRUE(run_until([&] { return in_order(body()); }, std::chrono::seconds(60))) << body();
    EXPECT_TRUE(run_until([&] { return in_order(stored_html()); }, std::chrono::seconds(60)))
        << stored_html().substr(0, 300);
}

// Control+W while a question of the send waits for its answer: the send has
// not happened, so the close asks as it would without the question, and the
// words typed are kept by its Save. Asked again while the close question
// itself shows, it goes on waiting for that answer.
TEST_F(ComposerWindowTest, ControlWWhileAQuestionWaitsAsksToSaveAndNeverClosesSilently) {
    struct question {
        const char* title;
        std::function<void(transaction&, const std::shared_ptr<VKOLocalMessage>&)> draft;
        bool attached = false;
        // The key that asks, and the question's answer that keeps the
        // composer open.
        std::vector<KeySym> asked_with = {XK_Return, XK_Control_L};
        const char* stay = "Dismiss";
        std::optional<std::string> default_sender = {};
    };
    const std::vector<question> questions = {
        {"No recipients",
         [](transaction&, const std::shared_ptr<VKOLocalMessage>& d) {
             for (auto& to : d->to()) d->remove_to(to);
         }},
        {"Invalid Recipient",
         [this](transaction& tx, const std::shared_ptr<VKOLocalMessage>& d) {
             d->add_to(address(tx, "carol.example.org", "Carol"));
         }},
        {"Empty Subject",
         [](transaction&, const std::shared_ptr<VKOLocalMessage>& d) { d->set_subject(""); }},
        {"Attachments size", {}, true},
        {"Confirm Sender", {}, false, {XK_Return, XK_Control_L}, "Cancel", "pref_ask"},
        {"Do you want to save your draft?", {}, false, {XK_w, XK_Control_L}, "Cancel"},
    };
    for (const auto& asked : questions) {
        SCOPED_TRACE(asked.title);
        performed_.clear();
        default_sender_ = asked.default_sender;
        write([&](transaction& tx) {
            auto d = in_transaction(tx, draft_);
            d->set_html("<p>Hello</p>");
            d->set_subject("Plans");
            for (auto& to : d->to()) d->remove_to(to);
            d->add_to(address(tx, "bob@out.test", "Bob"));
            if (asked.draft) asked.draft(tx, d);
        });
        ASSERT_TRUE(run_until([&] { return on_main(draft_)->html() == "<p>Hello</p>"; }));
        auto controller = open();
        auto composer = controller->composer();
        if (asked.attached) {
            const auto film = root_ / "film.mov";
            std::ofstream(film).close();
            std::filesystem::resize_file(film, VKOComposerSession::attachment_limit + 1);
            composer->composer_message->attachments.push_back(
                {.name = "film.mov",
                 .size = VKOComposerSession::attachment_limit + 1,
                 .local_url = Glib::filename_to_uri(film.string())});
        }
        display_input input(*controller->window());
        caret_in_body(*controller, input);
        input.type(" and more");
        input.key(asked.asked_with[0], {asked.asked_with[1]});
        ASSERT_TRUE(close_question_on_screen(input, asked.stay, asked.title).button);
        input.key(XK_w, {XK_Control_L});
        const auto save = close_question_on_screen(input, "Save");
        ASSERT_TRUE(save.button);
        EXPECT_EQ(manager_->composer_count(), 1u) << "closed without asking";
        EXPECT_EQ(save.window, controller->window());
        input.click_middle(*save.button);
        ASSERT_TRUE(run_until([&] { return manager_->composer_count() == 0; }));
        EXPECT_TRUE(run_until([&] {
            return stored_html().find("Hello and more</p>") != std::string::npos;
        })) << stored_html();
        EXPECT_EQ(std::count(performed_.begin(), performed_.end(), "send_draft"), 0);
        controller.reset();
        composer.reset();
        ASSERT_TRUE(run_until([&] {
            return std::all_of(opened_.begin(), opened_.end(),
                               [](const auto& c) { return c.expired(); });
        }));
    }
}

// A reply discarded while its page loads: the page's answer that comes
// after the window has gone (its load failing with the view) tells
// nothing, and the composer it keeps alive refers to no window.
TEST_F(ComposerWindowTest, APageFailingAfterItsReplyWasDiscardedTellsNothing) {
    auto controller = open_long_reply();
    display_input input(*controller->window());
    ASSERT_TRUE(input.ready()) << "no X11 display";
    ASSERT_TRUE(input.focus());
    input.type("Hi");
    input.key(XK_w, {XK_Control_L});
    const auto question = close_question_on_screen(input, "Discard");
    ASSERT_TRUE(question.button);
    auto composer = controller->composer();
    input.click_middle(*question.button);
    ASSERT_TRUE(run_until([&] { return manager_->composer_count() == 0; }));
    controller.reset();
    ASSERT_TRUE(run_until([&] {
        return std::all_of(opened_.begin(), opened_.end(),
                           [](const auto& c) { return c.expired(); });
    })) << "the window stays";
    EXPECT_EQ(composer->window, nullptr);
    auto web = composer->editor_view_controller()->web_view_controller();
    ASSERT_TRUE(web->on_page_failed);
    web->on_page_failed();
    run_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(errors_.empty()) << errors_.front().localized_description();
    for (auto* window : Gtk::Window::list_toplevels())
        EXPECT_FALSE(window->get_visible()) << "shown: " << window->get_title();
}

// Format keys typed while the page loads take their turn with the letters:
// each applies from the letter typed after it, as the page draws them.
TEST_F(ComposerWindowTest, FormatKeysBeforeThePageHasLoadedTakeTheirTurnWithTheLetters) {
    store_long_body();
    auto controller = open();
    display_input input(*controller->window());
    ASSERT_TRUE(input.ready()) << "no X11 display";
    ASSERT_TRUE(input.focus());
    ASSERT_NE(controller->composer()->editor_state(), VKOEditorPageState::ready)
        << "the page took the keyboard before the keys were typed";
    const std::vector<KeySym> control = {XK_Control_L};
    input.type("ab");
    input.key(XK_b, control);
    input.type("cd");
    input.key(XK_b, control);
    input.key(XK_i, control);
    input.type("ef");
    input.key(XK_i, control);
    input.key(XK_plus, control);
    input.type("gh");
    input.key(XK_minus, control);
    input.type("jk");
    ASSERT_TRUE(run_until(
        [&] { return controller->composer()->editor_state() == VKOEditorPageState::ready; },
        std::chrono::seconds(60)));
    // The body's first ten letters as drawn: weight, slant and size of each.
    const std::string drawn =
        "(function () { var out = [], node, walker = document.createTreeWalker("
        "document.getElementById('vko_editor'), NodeFilter.SHOW_TEXT);"
        "while ((node = walker.nextNode()) && out.length < 10) {"
        "  var s = getComputedStyle(node.parentElement);"
        "  for (var i = 0; i < node.data.length && out.length < 10; ++i)"
        "    out.push({ c: node.data[i], bold: parseInt(s.fontWeight, 10) >= 600,"
        "               italic: s.fontStyle === 'italic', px: parseFloat(s.fontSize) }); }"
        "return out; })()";
    nlohmann::json letters;
    const auto typed = [&] {
        letters = eval(*controller, drawn).value.value_or(nullptr);
        std::string text;
        if (letters.is_array())
            for (const auto& l : letters) text += l["c"].get<std::string>();
        return text == "abcdefghjk";
    };
    ASSERT_TRUE(run_until(typed, std::chrono::seconds(30))) << letters.dump();
    const auto of = [&](char c) {
        for (const auto& l : letters)
            if (l["c"] == std::string(1, c)) return l;
        return nlohmann::json();
    };
    for (char c : std::string("abefghjk")) EXPECT_EQ(of(c)["bold"], false) << c;
    for (char c : std::string("cd")) EXPECT_EQ(of(c)["bold"], true) << c;
    for (char c : std::string("abcdghjk")) EXPECT_EQ(of(c)["italic"], false) << c;
    for (char c : std::string("ef")) EXPECT_EQ(of(c)["italic"], true) << c;
    EXPECT_EQ(of('a')["px"], of('f')["px"]);
    EXPECT_GT(of('g')["px"].get<double>(), of('f')["px"].get<double>());
    EXPECT_EQ(of('g')["px"], of('h')["px"]);
    EXPECT_LT(of('j')["px"].get<double>(), of('h')["px"].get<double>());
}

// A draft written elsewhere whose markup is not balanced keeps all its text:
// a stray end tag cannot close the editor early and leave the rest outside
// what is saved.
TEST_F(ComposerWindowTest, AnUnbalancedDraftKeepsAllItsTextInTheEditor) {
    const struct {
        const char* html;
        const char* kept;
    } cases[] = {
        {"<div>First.</div></div></div><p>SECOND</p>", "SECOND"},
        {"<p>One</p></body></html><p>AFTER THE END</p>", "AFTER THE END"},
        {"<html><head><style>p { color: teal; }</style></head><body><p>Styled</p></body></html>",
         "color: teal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        write([&](transaction& tx) {
            auto d = in_transaction(tx, draft_);
            d->set_composerType(raw_value(composer_type::editor));
            d->set_html(c.html);
        });
        ASSERT_TRUE(run_until([&] { return on_main(draft_)->html() == c.html; }));
        auto controller = open();
        ASSERT_TRUE(run_until(
            [&] { return eval(*controller, "typeof vko_keys === 'function'").value == true; },
            std::chrono::seconds(60)));
        EXPECT_TRUE(eval(*controller, "document.body.children.length").value == 1)
            << "something of the draft stands beside the editor";
        controller->window()->activate_action("composer.send");
        ASSERT_TRUE(
            run_until([&] { return manager_->composer_count() == 0; }, std::chrono::seconds(30)));
        EXPECT_NE(stored_html().find(c.kept), std::string::npos) << stored_html();
    }
}

// An image put into the body is shown from its copy, whose name the page
// gets escaped once, whatever characters the name holds.
TEST_F(ComposerWindowTest, AnInlineImageNamesItsCopy) {
    auto controller = open();
    const auto picked = fresh_folder("window_picked");
    for (const std::string name :
         {"My Photo.png", "Caf\xC3\xA9.png", "a\" onerror=\"x.png", "100%25.png"}) {
        std::ofstream(picked / name) << "PNG";
        auto copy = controller->composer()->add_inline_image(picked / name);
        ASSERT_TRUE(copy) << name;
        EXPECT_EQ(copy->filename().string(), name);
        EXPECT_TRUE(std::filesystem::exists(*copy)) << *copy;
    }
}

// On a dark desktop the body, its quote and its signature are drawn dark, as
// is the formatting bar above them, and the mail is the same as on a light
// desktop: edits that copy text about in the body (a merged line, a word
// copied and pasted) carry no colour of the look into it.
// The share of the widget's pixels on the screen that are light, as the eye
// sees it; -1 when it is not on the screen.
double light_share_of(display_input& input, Gtk::Widget& widget) {
    const auto pixels = input.pixels(widget);
    if (pixels.empty()) return -1.0;
    const auto light = std::count_if(pixels.begin(), pixels.end(), [](unsigned long p) {
        return ((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff) > 3 * 160;
    });
    return double(light) / double(pixels.size());
}

// Whether the widget comes to be drawn in the look: mostly dark, or mostly
// light.
::testing::AssertionResult drawn_in_look(display_input& input, Gtk::Widget& widget, bool dark) {
    double share = -1;
    if (run_until(
            [&] {
                share = light_share_of(input, widget);
                return dark ? share >= 0 && share < 0.1 : share > 0.6;
            },
            std::chrono::seconds(10)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << share * 100 << "% of it is light";
}

TEST_F(ComposerWindowTest, OnADarkDesktopTheBodyIsDrawnDarkAndTheMailIsTheSameAsInLight) {
    const std::string html =
        "<p>Hello</p><div class=\"gmail_signature\"><p>-- Ann</p></div>"
        "<blockquote class=\"gmail_quote\"><p>Quoted words</p></blockquote>";
    auto settings = Gtk::Settings::get_default();
    ASSERT_TRUE(settings);
    std::map<bool, std::string> mail;
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        settings->property_gtk_application_prefer_dark_theme() = dark;
        global_dark_mode = dark;
        platform::set_appearance_override(dark ? platform::appearance::dark
                                               : platform::appearance::light);
        write([&](transaction& tx) {
            auto d = in_transaction(tx, draft_);
            d->set_composerType(raw_value(composer_type::new_));
            d->set_html(html);
        });
        ASSERT_TRUE(run_until([&] { return on_main(draft_)->html() == html; }));
        const auto ready = shared_log_lines_starting("WK composer_ready").size();
        auto controller = open();
        display_input input(*controller->window());
        ASSERT_TRUE(input.ready()) << "no X11 display";
        ASSERT_TRUE(input.focus());
        // A new message to Bob opens with the caret at the start of its body.
        ASSERT_TRUE(
            run_until([&] { return shared_log_lines_starting("WK composer_ready").size() > ready; },
                      std::chrono::seconds(60)));
        input.type("Dear Bob");
        input.key(XK_Return);
        input.type("Next");
        input.key(XK_Home);
        input.key(XK_BackSpace);
        input.key(XK_End, {XK_Shift_L});
        input.key(XK_c, {XK_Control_L});
        input.key(XK_End);
        input.key(XK_v, {XK_Control_L});
        const auto text = [&] {
            const auto v =
                eval(*controller, "document.querySelector('#vko_editor p').textContent").value;
            return v && v->is_string() ? v->get<std::string>() : std::string();
        };
        EXPECT_TRUE(run_until([&] { return text() == "Dear BobNextHelloNextHello"; },
                              std::chrono::seconds(10)))
            << text();
        // What the eye sees of the formatting bar and the page: the share of
        // their pixels that are light.
        EXPECT_TRUE(
            drawn_in_look(input, controller->composer()->editor_view_controller()->view(), dark));
        controller->window()->activate_action("composer.send");
        ASSERT_TRUE(
            run_until([&] { return manager_->composer_count() == 0; }, std::chrono::seconds(30)));
        mail[dark] = stored_html();
    }
    settings->property_gtk_application_prefer_dark_theme() = false;
    global_dark_mode = false;
    platform::clear_appearance_override();
    EXPECT_NE(mail[false].find("Dear BobNextHelloNextHello"), std::string::npos) << mail[false];
    EXPECT_EQ(mail[true], mail[false]);
}

// The first shown label of the text under `root`, popovers included.
Gtk::Label* label_with_text(Gtk::Widget& root, const std::string& text) {
    if (auto* label = dynamic_cast<Gtk::Label*>(&root);
        label && label->get_text().raw() == text && label->get_mapped())
        return label;
    for (auto* c = root.get_first_child(); c; c = c->get_next_sibling())
        if (auto* found = label_with_text(*c, text)) return found;
    return nullptr;
}

// An open composer follows the desktop when it switches between light and
// dark, its body too, and the mail it sends carries no colour of either.
TEST_F(ComposerWindowTest, AnOpenComposerFollowsTheDesktopBetweenLightAndDark) {
    auto settings = Gtk::Settings::get_default();
    ASSERT_TRUE(settings);
    const auto look = [&](bool dark) {
        settings->property_gtk_application_prefer_dark_theme() = dark;
        global_dark_mode = dark;
        platform::set_appearance_override(dark ? platform::appearance::dark
                                               : platform::appearance::light);
    };
    look(false);
    auto controller = open();
    display_input input(*controller->window());
    caret_in_body(*controller, input);
    auto& page = *controller->composer()
                      ->editor_view_controller()
                      ->web_view_controller()
                      ->composer_wk_web_view()
                      .widget();
    ASSERT_TRUE(drawn_in_look(input, page, false));
    for (const bool dark : {true, false, true}) {
        SCOPED_TRACE(dark ? "to dark" : "to light");
        look(dark);
        EXPECT_TRUE(drawn_in_look(input, page, dark));
        input.type(dark ? " dark" : " light");
    }
    EXPECT_TRUE(body_starts_with(*controller, "Hello dark light dark"));
    controller->window()->activate_action("composer.send");
    ASSERT_TRUE(
        run_until([&] { return manager_->composer_count() == 0; }, std::chrono::seconds(30)));
    settings->property_gtk_application_prefer_dark_theme() = false;
    global_dark_mode = false;
    platform::clear_appearance_override();
    const auto mail = stored_html();
    EXPECT_NE(mail.find("Hello dark light dark"), std::string::npos) << mail;
    for (const char* theme : {"#242424", "#e6e6e6", "rgb(230, 230, 230)", "36, 36, 36"})
        EXPECT_EQ(mail.find(theme), std::string::npos) << theme << " in " << mail;
}

// An address still being typed when the user sends is checked with the
// others and goes out with them: a mistyped one is asked about, a good one
// is sent, neither dropped nor sent unchecked.
TEST_F(ComposerWindowTest, AnAddressStillBeingTypedIsCheckedAndSent) {
    struct row {
        std::string typed;
        bool asked;
    };
    for (const auto& [typed, asked] :
         {row{"carol.example.org", true}, row{"carol@out.test", false}}) {
        SCOPED_TRACE(typed);
        performed_.clear();
        auto controller = open();
        auto message = controller->composer()->composer_message;
        ASSERT_TRUE(message);
        display_input input(*controller->window());
        // The page ready, then a click back into the To row.
        caret_in_body(*controller, input);
        auto& field =
            controller->composer()->recipient_view_controller()->to_recipients->field_token();
        input.click(field, field.get_width() - 5, field.get_height() / 2.0);
        ASSERT_TRUE(run_until([&] { return field.has_focus(); }));
        input.key(XK_End);
        input.type(typed);
        input.key(XK_Return, {XK_Control_L});
        if (asked) {
            auto* window = controller->window();
            EXPECT_TRUE(run_until([&] {
                return find_mapped(*window, [](Gtk::Widget& w) {
                           auto* label = dynamic_cast<Gtk::Label*>(&w);
                           return label && label->get_text() == "Invalid Recipient";
                       }) != nullptr;
            })) << "no question about the typed address";
            EXPECT_TRUE(performed_.empty());
            EXPECT_EQ(manager_->composer_count(), 1u);
            controller->close_now();
            ASSERT_TRUE(run_until([&] { return manager_->composer_count() == 0; }));
        } else {
            ASSERT_TRUE(run_until([&] { return manager_->composer_count() == 0; },
                                  std::chrono::seconds(30)));
            EXPECT_EQ(performed_, std::vector<std::string>{"send_draft"});
        }
        std::vector<std::string> to;
        for (const auto& a : message->get_recipients(recipient_type::to)) to.push_back(a.mail);
        EXPECT_EQ(to, (std::vector<std::string>{"bob@out.test", typed}));
    }
}

// The pop-ups and the colour well of the formatting bar, used with the
// pointer as a user does: each click opens its menu over the body, the
// choice applies to the words selected in the body and the font and size
// are kept for later composers.
TEST_F(ComposerWindowTest, FontSizeAndColourAreChosenFromTheToolbarWithClicks) {
    platform::user_defaults::shared().set_integer(
        VKOComposerEditorToolbarViewController::toolbar_expanded_key, 1);
    auto& preferences = VKOPreferenceData::shared();
    preferences.reset("pref_composer_font_name");
    preferences.reset("pref_composer_font_size");
    auto controller = open();
    display_input input(*controller->window());
    caret_in_body(*controller, input);
    auto toolbar = controller->composer()->editor_view_controller()->toolbar_controller();
    const auto pop_up = [&](editor_command command) {
        return std::dynamic_pointer_cast<VKOComposerEditorToolbarPopUpButton>(
            toolbar->button_for_command(command));
    };
    auto sizes = pop_up(editor_command::font_size);
    auto families = pop_up(editor_command::font_name);
    auto well = std::dynamic_pointer_cast<VKOToolbarColorWell>(
        toolbar->button_for_command(editor_command::fore_color));
    ASSERT_TRUE(sizes && families && well);
    ASSERT_FALSE(families->titles().empty());
    const auto family = families->titles().front();
    const auto hello = [&] {
        const auto v = eval(*controller,
                            "(function () { var t = document.querySelector('#vko_editor "
                            "p').firstChild; while (t && t.nodeType !== 3) t = t.firstChild;"
                            "var e = t.parentElement, s = getComputedStyle(e);"
                            "return [t.textContent, s.fontSize, s.fontFamily, s.color]; })()")
                           .value;
        return v && v->is_array() && v->size() == 4 ? *v : nlohmann::json();
    };
    // Each pop-up shows what the body is drawn with at the caret: the
    // desktop's font, which the page names only by a keyword, and its size.
    const auto shown = [](VKOComposerEditorToolbarPopUpButton& pop_up) {
        return pop_up.selected() ? pop_up.titles()[*pop_up.selected()] : std::string();
    };
    EXPECT_TRUE(run_until([&] { return !shown(*families).empty() && shown(*sizes) == "14"; }))
        << shown(*families) << " " << shown(*sizes);
    input.key(XK_Home, {XK_Shift_L});

    // The size menu: opens on a click, and its "24" makes the words 24 points.
    input.click_middle(sizes->widget());
    auto* size_menu = static_cast<Gtk::MenuButton&>(sizes->widget()).get_popover();
    ASSERT_TRUE(size_menu);
    ASSERT_TRUE(run_until([&] { return size_menu->get_mapped(); }))
        << "a click on the size pop-up opens its menu";
    EXPECT_TRUE(sizes->widget().get_sensitive()) << "the bar stays usable while its menu is open";
    Gtk::Label* item = nullptr;
    ASSERT_TRUE(run_until([&] { return (item = label_with_text(*size_menu, "24")) != nullptr; }));
    input.click_middle(*item);
    EXPECT_TRUE(run_until([&] {
        const auto h = hello();
        return h.is_array() && h[0] == "Hello" && h[1] == "24px";
    })) << hello();
    EXPECT_EQ(preferences.get_int("pref_composer_font_size"), 24);
    EXPECT_FALSE(size_menu->get_mapped());
    // The pop-up shows the size of the words as the page reports it.
    EXPECT_TRUE(run_until([&] { return shown(*sizes) == "24"; })) << shown(*sizes);

    // The family menu, on the same words.
    input.click_middle(families->widget());
    auto* family_menu = static_cast<Gtk::MenuButton&>(families->widget()).get_popover();
    ASSERT_TRUE(family_menu);
    ASSERT_TRUE(run_until([&] { return family_menu->get_mapped(); }))
        << "a click on the font pop-up opens its menu";
    ASSERT_TRUE(
        run_until([&] { return (item = label_with_text(*family_menu, family)) != nullptr; }));
    input.click_middle(*item);
    EXPECT_TRUE(run_until([&] {
        const auto h = hello();
        // The family first, quoted or not, where the body's own list begins
        // with the desktop's font.
        return h.is_array() && h[0] == "Hello" && h[1] == "24px" && h[2].is_string() &&
               h[2].get<std::string>().find(family) <= 1;
    })) << hello();
    EXPECT_EQ(preferences.get_string("pref_composer_font_name"), family);
    EXPECT_TRUE(run_until([&] { return shown(*families) == family; })) << shown(*families);

    // The colour menu draws each colour's swatch beside its name.
    input.click(well->widget(), 5, 5);
    ASSERT_TRUE(run_until([&] { return well->colors_menu() && well->colors_menu()->get_mapped(); }))
        << "a click on the colour well opens its menu";
    ASSERT_TRUE(run_until(
        [&] { return (item = label_with_text(*well->colors_menu(), "Red")) != nullptr; }));
    auto* swatch = item->get_prev_sibling();
    ASSERT_TRUE(swatch);
    const auto reds = [&] {
        const auto pixels = input.pixels(*swatch);
        return std::count_if(pixels.begin(), pixels.end(), [](unsigned long p) {
            return ((p >> 16) & 0xff) > 200 && ((p >> 8) & 0xff) < 60 && (p & 0xff) < 60;
        });
    };
    EXPECT_TRUE(run_until([&] { return reds() > 20; })) << reds() << " red pixels in the swatch";
    input.click_middle(*item);
    EXPECT_TRUE(run_until([&] {
        const auto h = hello();
        return h.is_array() && h[0] == "Hello" && h[3] == "rgb(255, 0, 0)";
    })) << hello();
    // The body has the keyboard again: the next key replaces the words.
    EXPECT_TRUE(run_until([&] {
        return eval(*controller,
                    "document.hasFocus() && "
                    "document.getElementById('vko_editor').contains("
                    "document.activeElement)")
                   .value == true;
    }));
    input.type("Bye");
    EXPECT_TRUE(body_starts_with(*controller, "Bye"));
    platform::user_defaults::shared().remove(
        VKOComposerEditorToolbarViewController::toolbar_expanded_key);
}

// Tab from the subject goes to the body, where the next keys land (not on
// the formatting bar, whose button a blank would press); Shift+Tab from the
// body goes back to the subject.
TEST_F(ComposerWindowTest, TabFromTheSubjectGoesToTheBodyAndShiftTabComesBack) {
    auto controller = open();
    display_input input(*controller->window());
    ASSERT_TRUE(input.ready()) << "no X11 display";
    ASSERT_TRUE(input.focus());
    ASSERT_TRUE(
        run_until([&] { return eval(*controller, "typeof vko_keys === 'function'").value == true; },
                  std::chrono::seconds(60)));
    auto composer = controller->composer();
    auto& subject = composer->recipient_view_controller()->subject_recipients->field_subject();
    input.click_middle(subject);
    ASSERT_TRUE(run_until([&] { return subject.has_focus(); }));
    input.key(XK_End, {XK_Control_L});
    input.type(" soon");
    input.key(XK_Tab);
    input.type("Dear Bob ");
    auto body_text = [&] {
        const auto v = eval(*controller, "document.querySelector('#vko_editor').textContent").value;
        return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    EXPECT_TRUE(run_until([&] { return body_text().find("Dear Bob ") != std::string::npos; },
                          std::chrono::seconds(10)))
        << body_text();
    EXPECT_EQ(composer->composer_message->subject, "Plans soon");
    EXPECT_TRUE(composer->editor_view_controller()
                    ->web_view_controller()
                    ->composer_wk_web_view()
                    .is_first_responder())
        << "the keyboard is not in the body";
    input.key(XK_Tab, {XK_Shift_L});
    input.type("!");
    EXPECT_TRUE(run_until([&] { return composer->composer_message->subject == "Plans soon!"; }))
        << composer->composer_message->subject;
    EXPECT_EQ(body_text().find('!'), std::string::npos);
}

// Control+Z undoes what the user did in the body, step by step, and no
// further: what the composer put there (the body it opened with, the quote)
// stays. Control+Shift+Z (or Control+Y) redoes it all.
TEST_F(ComposerWindowTest, ControlZUndoesTheUsersEditsAndNothingElseAndShiftRedoes) {
    std::string long_quote = "<blockquote class=\"gmail_quote\">";
    for (int i = 0; long_quote.size() < 100000; ++i)
        long_quote += "<p>Line " + std::to_string(i) + " of a long thread.</p>";
    long_quote += "</blockquote>";
    const std::string quote =
        "<blockquote class=\"gmail_quote\"><p>Quoted words</p><p>More</p></blockquote>";
    const auto picture = [] {
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
        gdk_pixbuf_fill(pixbuf, 0x00ff00ff);
        gchar* buffer = nullptr;
        gsize size = 0;
        gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
        GBytes* bytes = g_bytes_new_take(buffer, size);
        g_object_unref(pixbuf);
        return bytes;
    };
    const struct {
        const char* name;
        composer_type type;
        std::string html;
        // Where the caret goes before the keys: the end of this element.
        const char* caret_at;
        std::function<void(display_input&, Gtk::Widget& page)> edit;
        // Control+Z comes right after the last key, as a quick hand's does,
        // before the page has shown what was typed.
        bool at_once = false;
        // Undo and Redo come from the Edit menu instead of the keys.
        bool by_menu = false;
        // Control+Y redoes, in place of Control+Shift+Z.
        bool redo_by_y = false;
    } cases[] = {
        {"typing and Return in a new message with a signature", composer_type::new_,
         "<p>Hello</p><div class=\"gmail_signature\"><p>-- Ann</p></div>", "#vko_editor p",
         [](display_input& in, Gtk::Widget&) {
             in.type(" one");
             in.key(XK_Return);
             in.type("two");
         }},
        {"bold and deleting in a reopened draft", composer_type::editor, "<p>Hello there</p>",
         "#vko_editor p",
         [](display_input& in, Gtk::Widget&) {
             in.key(XK_BackSpace);
             in.key(XK_BackSpace);
             in.key(XK_b, {XK_Control_L});
             in.type("bold");
         }},
        {"a pasted text and a pasted picture", composer_type::new_, "<p>Hello</p>", "#vko_editor p",
         [&](display_input& in, Gtk::Widget& page) {
             page.get_clipboard()->set_text(" pasted words");
             in.key(XK_v, {XK_Control_L});
             GBytes* bytes = picture();
             GdkContentProvider* provider = gdk_content_provider_new_for_bytes("image/png", bytes);
             g_bytes_unref(bytes);
             gdk_clipboard_set_content(page.get_clipboard()->gobj(), provider);
             g_object_unref(provider);
             in.key(XK_v, {XK_Control_L});
         }},
        {"inside the quote", composer_type::new_, "<p>Hello</p>" + quote,
         "#vko_editor blockquote p",
         [](display_input& in, Gtk::Widget&) {
             in.type(" and mine");
             in.key(XK_Return);
         }},
        {"above a long quote", composer_type::new_, "<p>Hello</p>" + long_quote, "#vko_editor p",
         [](display_input& in, Gtk::Widget&) {
             in.type(" above");
             in.key(XK_Return);
             in.type("the quote");
         }},
        {"at once after typing above a long quote", composer_type::new_,
         "<p>Hello</p>" + long_quote, "#vko_editor p",
         [](display_input& in, Gtk::Widget&) {
             in.type(" typed quickly");
             in.key(XK_Return);
             in.type("and undone");
         },
         true},
        {"the Edit menu's Undo and Redo", composer_type::reply, "<p>Hello</p>" + quote,
         "#vko_editor p",
         [](display_input& in, Gtk::Widget&) {
             in.type(" menu");
             in.key(XK_Return);
             in.type("words");
         },
         false, true},
        {"Control+Y redoes as Control+Shift+Z does", composer_type::reply, "<p>Hello</p>" + quote,
         "#vko_editor p",
         [](display_input& in, Gtk::Widget&) {
             in.type(" why");
             in.key(XK_Return);
             in.type("not");
         },
         false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write([&](transaction& tx) {
            auto d = in_transaction(tx, draft_);
            d->set_composerType(raw_value(c.type));
            d->set_html(c.html);
        });
        ASSERT_TRUE(run_until([&] { return on_main(draft_)->html() == c.html; }));
        auto controller = open();
        display_input input(*controller->window());
        caret_in_body(*controller, input, c.caret_at);
        auto body = [&] {
            const auto v = eval(*controller, "vko_html()").value;
            return v && v->is_string() ? v->get<std::string>() : std::string();
        };
        // The page shows a long body in parts: all of it first.
        ASSERT_TRUE(run_until(
            [&] {
                return eval(*controller, "performance.getEntriesByName('kova_filled').length > 0")
                           .value == true;
            },
            std::chrono::seconds(30)));
        const auto before = body();
        c.edit(input, *controller->composer()
                           ->editor_view_controller()
                           ->web_view_controller()
                           ->composer_wk_web_view()
                           .widget());
        std::string edited;
        auto& view = controller->composer()
                         ->editor_view_controller()
                         ->web_view_controller()
                         ->composer_wk_web_view();
        if (c.at_once) {
            for (int i = 0; i < 8; ++i) input.key(XK_z, {XK_Control_L});
            // Every key has reached the page: nothing typed can land later.
            ASSERT_TRUE(run_until(
                [&] { return eval(*controller, "vko_keys()").value == view.keys_passed_on(); },
                std::chrono::seconds(30)));
            EXPECT_EQ(body(), before);
            controller->close_now();
            ASSERT_TRUE(run_until([&] { return manager_->composer_count() == 0; }));
            continue;
        }
        // The last key has landed once the page has every key the window
        // passed on, nothing is held for it (a paste's turn), and the body
        // holds still: on a loaded machine keys still on their way leave it
        // still for a moment too.
        ASSERT_TRUE(run_until(
            [&] {
                if (view.holds_input() ||
                    eval(*controller, "vko_keys()").value != view.keys_passed_on())
                    return false;
                auto now = body();
                if (now == before) return false;
                edited = now;
                return body() == now;
            },
            std::chrono::seconds(30)));
        // The menu acts on the window as the application's Undo and Redo
        // do; the window's mail commands must not be reached.
        const auto step = [&](bool redo) {
            if (redo && c.redo_by_y) return input.key(XK_y, {XK_Control_L});
            if (!c.by_menu)
                return input.key(XK_z, redo ? std::vector<KeySym>{XK_Control_L, XK_Shift_L}
                                            : std::vector<KeySym>{XK_Control_L});
            undo_in_window(*controller->window(), redo,
                           [](bool) { ADD_FAILURE() << "the mail commands were undone"; });
        };
        for (int i = 0; i < 8; ++i) step(false);
        EXPECT_TRUE(run_until([&] { return body() == before; }, std::chrono::seconds(10)))
            << "undone: " << body().substr(0, 300) << "\nbefore: " << before.substr(0, 300);
        for (int i = 0; i < 8; ++i) step(true);
        EXPECT_TRUE(run_until([&] { return body() == edited; }, std::chrono::seconds(10)))
            << "redone: " << body().substr(0, 300) << "\nedited: " << edited.substr(0, 300);
        controller->close_now();
        ASSERT_TRUE(run_until([&] { return manager_->composer_count() == 0; }));
    }
}

}  // namespace
}  // namespace kova_test
