// The written thread page in the web view that shows it: the page script,
// injected as a user script into the isolated world, reports to the "msg"
// handler and answers the program's page functions; inline images load from
// their copies beside the page.
#include <glib.h>
#include <gtest/gtest.h>

#include <memory>

#include "content/thread_page_operation.h"
#include "platform/web/web_view.h"
#include "tests/content/render_fixture.h"
#include "tests/support/main_loop.h"

namespace kova_test {
namespace {

using platform::web::ScriptResult;
using platform::web::WebView;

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

class ThreadPageViewTest : public RenderTest {
  protected:
    static void SetUpTestSuite() { gtk_init(); }

    ScriptResult eval(WebView& view, const std::string& script) {
        std::optional<ScriptResult> result;
        view.evaluate(script, [&](ScriptResult r) { result = std::move(r); });
        EXPECT_TRUE(run_until([&] { return result.has_value(); }));
        return result.value_or(ScriptResult{});
    }
};

TEST_F(ThreadPageViewTest, ThePageScriptTalksToTheProgramAndImagesLoad) {
    std::shared_ptr<VKOThread> thread;
    std::string last_id;
    write([&](transaction& tx) {
        message(tx, "g", 0, "first", "<p>one</p>");
        message(tx, "g", 1, "second", "<p>two</p>");
        auto m = message(tx, "g", 2, "third",
                         "<p>three <img src=\"cid:dot@x\" onerror=\"window.webkit.messageHandlers."
                         "msg.postMessage({hostile: 1})\"></p><script>"
                         "window.webkit.messageHandlers.msg.postMessage({hostile: 2})</script>",
                         {{"dot.png", "dot@x", false, true, true, pixel()}});
        thread = m->thread();
        last_id = *m->zguid();
        std::replace(last_id.begin(), last_id.end(), '-', '_');
    });
    VKORenderResult page;
    write(
        [&](transaction& tx) { page = VKOThreadMacWebDetailDataOperation().render({thread}, tx); });
    ASSERT_TRUE(page.url);

    WebView view({.folders = {{"render", render_}},
                  .user_scripts = {read(render_ / "Assets" / "BodyTemplateTable.js")},
                  .message_handlers = {"msg"},
                  .frames = true});
    std::vector<nlohmann::json> received;
    view.on_message([&](const std::string& name, const nlohmann::json& body) {
        EXPECT_EQ(name, "msg");
        received.push_back(body);
    });
    view.load("render", page.url->parent_path().filename().string() + "/body.html");
    auto has = [&](const char* key) {
        return std::any_of(received.begin(), received.end(),
                           [&](const nlohmann::json& m) { return m.contains(key); });
    };
    ASSERT_TRUE(run_until([&] { return has("mac_doc_ready"); }));
    EXPECT_EQ(std::count_if(received.begin(), received.end(),
                            [](const nlohmann::json& m) { return m.contains("vko_load_icon"); }),
              3);
    EXPECT_FALSE(has("hostile"));

    // The inline image is in the body's own document, beside the page.
    const std::string image = "(function () { var d = document.getElementById('" + last_id +
                              "').querySelector('iframe.message-body').contentDocument;"
                              " var i = d && d.querySelector('img[id^=ATTACH_]');"
                              " return i ? i.naturalWidth : -1; })()";
    EXPECT_TRUE(run_until([&] { return eval(view, image).value == 1; })) << eval(view, image).value;

    received.clear();
    eval(view, "document.querySelector('article.message .message-summary').click(); true");
    ASSERT_TRUE(run_until([&] { return has("vko_select_message"); }));

    // A page function called the way the program calls it: Base64 of JSON.
    const std::string update = "{\"" + last_id + "\": {\"starred\": 1, \"unread\": 0}}";
    std::unique_ptr<gchar, decltype(&g_free)> encoded(
        g_base64_encode(reinterpret_cast<const guchar*>(update.data()), update.size()), g_free);
    std::optional<ScriptResult> called;
    view.call("vko_updated_thread", {std::string(encoded.get())},
              [&](ScriptResult r) { called = std::move(r); });
    ASSERT_TRUE(run_until([&] { return called.has_value(); }));
    EXPECT_TRUE(called->ok) << called->error;
    auto star =
        eval(view, "document.getElementById('" + last_id + "').querySelector('img.star').src");
    EXPECT_NE(star.value.get<std::string>().find("icons8-star-selected.svg"), std::string::npos);
}

}  // namespace
}  // namespace kova_test
