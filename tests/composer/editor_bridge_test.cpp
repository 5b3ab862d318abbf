/*
 * Checks the bridge that turns editor commands into scripts for the composer page, using a fake
 * page that records scripts and answers from a table. A call is queued and reaches the page once
 * the main loop runs, so tests wait for a condition, or let the loop run briefly when nothing
 * should happen. A command travels as two scripts, first the focus and then the command itself,
 * and a failed focus stops it there. Answers come back through the completion, the page's error
 * list or the shared log, depending on the kind of result.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/error/errors.h"
#include "Core/preferences/preference_data.h"
#include "composer/editor/editor_command.h"
#include "composer/editor/editor_javascript_manager.h"
#include "tests/support/main_loop.h"
#include "tests/support/shared_log.h"

namespace {

using bridge_t = VKOComposerMacEditorJavascriptManager;

// Decodes "name('<base64>')" into the JSON it carries.
nlohmann::json argument_of(const std::string& script, const std::string& name) {
    // A script of another form gives JSON null, so a comparison fails cleanly. For "vko_command"
    // the head has 13 characters, and the encoded part is what remains after taking off those and
    // the closing two.
    const std::string head = name + "('";
    if (!script.starts_with(head) || !script.ends_with("')")) return nullptr;
    const auto encoded = script.substr(head.size(), script.size() - head.size() - 2);
    gsize size = 0;
    // The decoded buffer is allocated by GLib and must be released with g_free. It is read by its
    // length, not as a terminated string.
    std::unique_ptr<guchar, decltype(&g_free)> bytes(g_base64_decode(encoded.c_str(), &size),
                                                     g_free);
    return nlohmann::json::parse(std::string(reinterpret_cast<char*>(bytes.get()), size));
}

// The page as the bridge sees it: every script is recorded; answers come
// from a table by the script's function name.
class FakePage : public VKOEditorScriptHost, public VKOComposerMacEditorJavascriptManagerProtocol {
  public:
    std::vector<std::string> scripts;
    // Keyed by the text before the first parenthesis, so "vko_focus()" is looked up as
    // "vko_focus". A name without an entry is answered with true and no error.
    std::map<std::string, platform::script_answer> answers;
    std::vector<VKOError> errors;
    bool focused = false;
    int focus_grabs = 0;
    std::function<void(const std::string&)> on_evaluate;

    void evaluate(const std::string& script,
                  std::function<void(platform::script_answer)> done) override {
        // The script is recorded first, then the hook runs, then the answer is given, all before
        // this call returns. A hook can therefore look at the state as it was before the bridge
        // went on.
        scripts.push_back(script);
        if (on_evaluate) on_evaluate(script);
        const auto name = script.substr(0, script.find('('));
        auto found = answers.find(name);
        done(found == answers.end() ? platform::script_answer{nlohmann::json(true), {}}
                                    : found->second);
    }
    bool is_first_responder() const override { return focused; }
    void make_first_responder() override {
        focused = true;
        ++focus_grabs;
    }
    VKOEditorScriptHost* editor_script_host() override { return this; }
    void present_error(const VKOError& error) override { errors.push_back(error); }
};

class EditorBridgeTest : public ::testing::Test {
  protected:
    // The log is shared by the whole suite, so a test that counts lines has to search for text
    // that no other test here logs.
    static void SetUpTestSuite() { kova_test::setup_shared_log(); }

    void SetUp() override {
        page = std::make_shared<FakePage>();
        bridge = std::make_shared<bridge_t>(page);
    }

    // Runs the main loop until the page has seen `count` scripts and the
    // queue behind them has drained.
    void settle() {
        // A timer of 50 ms sets the flag, and the loop runs queued work until then. This suits
        // tests that expect a call not to happen and so have no condition to wait for.
        bool drained = false;
        g_timeout_add(
            50,
            [](gpointer data) {
                *static_cast<bool*>(data) = true;
                // The timer must fire just once: it writes to a local variable that is gone after
                // settle returns.
                return G_SOURCE_REMOVE;
            },
            &drained);
        kova_test::run_until([&] { return drained; });
    }

    std::shared_ptr<FakePage> page;
    std::shared_ptr<bridge_t> bridge;
};

TEST(EditorCommand, RawValuesMatchExactly) {
    EXPECT_EQ(editor_command_from_raw("justifyLeft"), editor_command::justify_left);
    EXPECT_EQ(editor_command_from_raw("style_with_css"), editor_command::style_with_css);
    EXPECT_EQ(editor_command_from_raw("vko_command"), editor_command::command);
    // Matching is exact: a different case, a trailing space and empty text are all refused.
    for (const char* unknown : {"JustifyLeft", "bold ", "", "fontname"})
        EXPECT_EQ(editor_command_from_raw(unknown), std::nullopt) << unknown;
    // Walks the enum by number from 0, so it relies on values without gaps and on style_with_css
    // being the last one. A command added after it would not be covered.
    for (int i = 0; i <= static_cast<int>(editor_command::style_with_css); ++i) {
        const auto command = static_cast<editor_command>(i);
        EXPECT_EQ(editor_command_from_raw(raw_value(command)), command);
    }
}

TEST_F(EditorBridgeTest, CallsAreWrittenAsNamedAndEncodedScripts) {
    bool initialized = false;
    bridge->initialize_composer({{"focus", 0}}, [&](std::optional<VKOError> error) {
        EXPECT_FALSE(error);
        initialized = true;
    });
    bridge->evaluate_javascript("vko_html()", nullptr);
    // Waits for the completion as well as the scripts, since both calls are merely queued at this
    // point.
    ASSERT_TRUE(kova_test::run_until([&] { return initialized && page->scripts.size() == 2; }));
    // No semicolon after the encoded form; the plain script goes unchanged.
    EXPECT_EQ(page->scripts[0], "vko_initialize('eyJmb2N1cyI6MH0=')");
    EXPECT_EQ(page->scripts[1], "vko_html()");
    // Called without an argument, the helper itself does add a semicolon, unlike the plain script
    // above, which is passed on as given.
    EXPECT_EQ(platform::encoded_js_call("vko_html", std::nullopt), "vko_html();");
}

TEST_F(EditorBridgeTest, CommandFocusesThenSendsItsRawValueInPlaceOfTheCallersKey) {
    struct Case {
        editor_command command;
        nlohmann::json values;
        nlohmann::json sent;
    };
    // In the second case the caller's own "command" entry is replaced while "html" is kept. The
    // third shows that the raw value is sent, "justifyCenter", and not the enumerator's spelling.
    const std::vector<Case> cases = {
        {editor_command::bold, nlohmann::json::object(), {{"command", "bold"}}},
        {editor_command::insert_html,
         {{"command", "evil"}, {"html", "<b>'\"</b>"}},
         {{"command", "insert_html"}, {"html", "<b>'\"</b>"}}},
        {editor_command::justify_center, {{"x", 1}}, {{"command", "justifyCenter"}, {"x", 1}}},
    };
    for (const auto& c : cases) {
        page->scripts.clear();
        std::optional<nlohmann::json> result;
        bridge->execute_command(c.command, c.values,
                                [&](std::optional<nlohmann::json> r, std::optional<VKOError> e) {
                                    EXPECT_FALSE(e);
                                    // A missing result becomes JSON null, so has_value tells that
                                    // the completion ran, whatever it was given.
                                    result = r.value_or(nullptr);
                                });
        ASSERT_TRUE(kova_test::run_until([&] { return result.has_value(); }));
        ASSERT_EQ(page->scripts.size(), 2u);
        EXPECT_EQ(page->scripts[0], "vko_focus()");
        EXPECT_EQ(argument_of(page->scripts[1], "vko_command"), c.sent);
        // The exact form: compact JSON in Base64.
        EXPECT_EQ(page->scripts[1], platform::encoded_js_call("vko_command", c.sent));
    }
    EXPECT_TRUE(page->focused);
    // Three commands ran but the page was made first responder once, because it reported having
    // the focus from then on. The focus script is still sent before each command.
    EXPECT_EQ(page->focus_grabs, 1);
}

TEST_F(EditorBridgeTest, AFailingFocusDropsTheCommand) {
    // No value and an error text stand for a script that failed to evaluate.
    page->answers["vko_focus"] = {std::nullopt, std::string("TypeError: no editor")};
    bool completed = false;
    bridge->execute_command(editor_command::bold, nlohmann::json::object(),
                            [&](auto, auto) { completed = true; });
    settle();
    EXPECT_EQ(page->scripts, std::vector<std::string>{"vko_focus()"});
    // The completion is not called in this case, so a caller must not depend on it for cleanup.
    // The failure shows up in the log and not as an error to the user.
    EXPECT_FALSE(completed);
    EXPECT_TRUE(page->errors.empty());
    EXPECT_EQ(kova_test::shared_log_lines_starting(
                  "evaluateJavaScript vko_focus() error TypeError: no editor")
                  .size(),
              1u);
}

TEST_F(EditorBridgeTest, AnErrorTextFailsAndAnyOtherResultSucceeds) {
    struct Case {
        std::string name;
        platform::script_answer answer;
        bool completes;
        std::optional<VKOError> shown;
    };
    // A result counts as a failure when its "error" entry is text: {"error": "x"} shows
    // invalid_action, while {"error": 5} is passed on as an ordinary result. A script that fails
    // to evaluate shows generic_error.
    const std::vector<Case> cases = {
        {"error text",
         {nlohmann::json{{"error", "x"}}, {}},
         false,
         VKOError(js_error::invalid_action)},
        {"error number", {nlohmann::json{{"error", 5}}, {}}, true, std::nullopt},
        {"plain number", {nlohmann::json(1), {}}, true, std::nullopt},
        {"evaluation fails",
         {std::nullopt, std::string("SyntaxError")},
         false,
         VKOError(data_error::generic_error)},
    };
    for (const auto& c : cases) {
        page->errors.clear();
        page->answers["vko_command"] = c.answer;
        std::optional<nlohmann::json> result;
        bridge->execute_command(editor_command::italic, nlohmann::json::object(),
                                [&](auto r, auto) { result = r.value_or(nullptr); });
        // Two of the four cases never complete, so waiting for a result would not end; the loop is
        // given a fixed time instead.
        settle();
        EXPECT_EQ(result.has_value(), c.completes) << c.name;
        if (c.completes) {
            EXPECT_EQ(*result, *c.answer.value) << c.name;
        }
        if (c.shown) {
            ASSERT_EQ(page->errors.size(), 1u) << c.name;
            EXPECT_EQ(page->errors[0], *c.shown) << c.name;
        } else {
            EXPECT_TRUE(page->errors.empty()) << c.name;
        }
    }
    // The page's own error text is logged once, by the first case. The user is shown the general
    // error instead of this text.
    EXPECT_EQ(
        kova_test::shared_log_lines_starting("internal evaluateJavaScriptEncoded {} -> x").size(),
        1u);
}

TEST_F(EditorBridgeTest, AGoneControllerMakesQueuedCallsDoNothing) {
    bool completed = false;
    bridge->execute_command(editor_command::bold, nlohmann::json::object(),
                            [&](auto, auto) { completed = true; });
    bridge->initialize_composer({{"focus", 1}}, [&](auto) { completed = true; });
    bridge->evaluate_javascript("vko_html()", [&](auto, auto) { completed = true; });
    // Keeps the page alive for a moment so that a weak pointer can be taken; dropping this last
    // owner happens before the loop has run any of the three calls.
    auto recorder = page;
    page.reset();
    // The bridge holds its controller weakly: gone before the queue runs.
    std::weak_ptr<FakePage> weak = recorder;
    recorder.reset();
    settle();
    // Shows that neither the bridge nor the queued calls own the page. None of the completions may
    // run once it is gone.
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(completed);
}

TEST_F(EditorBridgeTest, AFontChoiceIsStoredBeforeThePageGetsTheCommand) {
    auto& preferences = VKOPreferenceData::shared();
    struct Case {
        nlohmann::json values;
        std::optional<std::string> font;
        std::int64_t size;
    };
    const std::vector<Case> cases = {
        {{{"font", "Helvetica"}, {"size", 14}}, "Helvetica", 14},
        {{{"color", "rgba(255,0,0,1.00)"}}, std::nullopt, 0},
        {nlohmann::json::object(), std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // The preferences are shared and outlast a round, so both are reset. A number stored under
        // the font name reads back as no string, which is what the cases without a font expect.
        preferences.set("pref_composer_font_name", std::int64_t{0});
        preferences.set("pref_composer_font_size", std::int64_t{0});
        page->scripts.clear();
        std::optional<std::string> font_at_focus;
        // Starts at -1 so that a hook that never ran cannot be mistaken for a stored size of 0.
        std::int64_t size_at_focus = -1;
        page->on_evaluate = [&](const std::string& script) {
            // Reads the preferences at the focus script, which precedes the command. Values found
            // here were stored before the page could receive the command.
            if (script != "vko_focus()") return;
            font_at_focus = preferences.get_string("pref_composer_font_name");
            size_at_focus = preferences.get_int("pref_composer_font_size");
        };
        run_editor_command(*bridge, editor_command::style_with_css, c.values, nullptr);
        ASSERT_TRUE(kova_test::run_until([&] { return page->scripts.size() == 2; }));
        EXPECT_EQ(font_at_focus, c.font);
        EXPECT_EQ(size_at_focus, c.size);
        // The font and size are stored and also still sent: the page gets all the caller's values
        // plus the command name.
        auto sent = c.values;
        sent["command"] = "style_with_css";
        EXPECT_EQ(argument_of(page->scripts[1], "vko_command"), sent);
    }
    // The hook refers to variables of the loop body that no longer exist, so it must not stay on
    // the page.
    page->on_evaluate = nullptr;
}

}  // namespace
