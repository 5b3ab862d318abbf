// Page function calls and the thread expansion: the call texts, the order
// and turn of evaluation, moving between the page's messages, the header
// toggle, and the hidden messages handed to the page in chunks on the
// render queue.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>

#include "Core/preferences/preference_data.h"
#include "mainwindow/detail/js_execute_operation.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/file_system.h"
#include "tests/mainwindow/detail_fixture.h"

namespace kova_test {
namespace {

// Drives the detail pane the way its page and its callers do and reads back the scripts that
// FakeWebView recorded. Calls built by js_function_text carry base64, which call_parameter turns
// back into JSON for comparison, while the selection and toggle calls carry the message's page id
// as plain text. Calls through call_js_function are evaluated in a later turn of the main loop, so
// those tests wait with run_until or drain before they look. The expansion tests also put a manual
// clock in place, so the pause between two chunks passes only when a test advances it.
TEST(JsFunctionCall, TextsCarryTheParameterAsBase64OfCompactJson) {
    EXPECT_EQ(VKOPageWebView::js_function_text("f", std::nullopt), "f();");
    // The compact text "{}" is two bytes, so its base64 "e30=" needs one padding sign; "[1]" is
    // three bytes and "WzFd" needs none. A call with a parameter has no closing semicolon, unlike
    // the one without.
    EXPECT_EQ(VKOPageWebView::js_function_text("f", nlohmann::json::object()), "f('e30=')");
    EXPECT_EQ(VKOPageWebView::js_function_text("f", nlohmann::json::array({1})), "f('WzFd')");

    // Quotes, backslash, line breaks, U+2028 and a closing script tag could each end or break a
    // string literal in a page script. The base64 alphabet contains none of them, so the argument
    // needs no escaping.
    const nlohmann::json tricky = {{"html", "it's \"quoted\" \\ back\nslash</script>\u2028é"}};
    const auto text = VKOPageWebView::js_function_text("vko_set_attachment", tricky);
    // The only single quotes left are the two around the argument.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\''), 2);
    for (char c : {'"', '\\', '\n', '\r', '<'}) EXPECT_EQ(text.find(c), std::string::npos) << c;
    EXPECT_EQ(text.rfind("vko_set_attachment('", 0), 0u);
    EXPECT_EQ(call_parameter(text), tricky);

    // Only an object or an array is accepted. JSON null is refused too, unlike std::nullopt, which
    // stands for a call without argument.
    for (const auto& bad : {nlohmann::json("text"), nlohmann::json(5), nlohmann::json(nullptr)})
        EXPECT_THROW(VKOPageWebView::js_function_text("f", bad), VKOError);
    // Text that is not UTF-8 cannot be written as JSON.
    EXPECT_THROW(VKOPageWebView::js_function_text("f", nlohmann::json{{"x", "\xff\xfe"}}),
                 VKOError);
}

TEST(JsFunctionCall, CallsRunInOrderAfterTheCurrentTurnAndARefusedOneSchedulesNothing) {
    auto view = std::make_shared<FakeWebView>();
    std::vector<std::string> completed;
    // The page echoes the script it was given, so a completion can prove which call its result
    // belongs to.
    view->answer = [](const std::string& s) { return VKOScriptAnswer{nlohmann::json(s), {}}; };
    view->call_js_function("first", std::nullopt, [&](auto result, auto error) {
        EXPECT_FALSE(error);
        completed.push_back(result->template get<std::string>());
    });
    view->call_js_function("second", nlohmann::json{{"a", 1}},
                           [&](auto, auto) { completed.push_back("second"); });
    EXPECT_TRUE(view->scripts.empty()) << "evaluated inside the calling turn";
    // The parameter is checked in the call itself, so the exception reaches the caller and nothing
    // is queued. That is why the wait below ends at two completions and "third" appears in neither
    // list.
    EXPECT_THROW(view->call_js_function("third", nlohmann::json(3),
                                        [&](auto, auto) { completed.push_back("third"); }),
                 VKOError);
    ASSERT_TRUE(run_until([&] { return completed.size() == 2; }));
    // {"a":1} is seven bytes, which makes twelve base64 characters, the last two of them padding.
    EXPECT_EQ(view->scripts, (std::vector<std::string>{"first();", "second('eyJhIjoxfQ==')"}));
    EXPECT_EQ(completed, (std::vector<std::string>{"first();", "second"}));
}

class DetailCallsTest : public DetailTest {
  protected:
    // Shows a thread of `count` messages with `selected` chosen in the page.
    std::vector<std::shared_ptr<VKOMessage>> shown_thread(int count, int selected) {
        // The counter gives each call its own thread id, since one test shows many threads from
        // the same store.
        auto messages = thread_of(count, "thread" + std::to_string(++threads_));
        show(messages.front()->thread());
        // The selection arrives through the handler for the page's own messages, so it must use
        // the page's form of the id.
        pane_->handle_js_message({{"vko_select_message", page_id(messages[selected])}});
        return messages;
    }
    // The index in `messages` of the message the script selects, -1 for none.
    int target(const std::vector<std::shared_ptr<VKOMessage>>& messages, int offset) {
        // The search compares pointers. It works because thread_of returns the main context's
        // objects, which the pane is expected to hand back as well; a null result is found nowhere
        // and gives -1.
        auto m = pane_->neighbour_message(offset);
        auto it = std::find(messages.begin(), messages.end(), m);
        return it == messages.end() ? -1 : static_cast<int>(it - messages.begin());
    }
    int threads_ = 0;
};

TEST_F(DetailCallsTest, NeighbourMessagesFollowWhatThePageShows) {
    struct Case {
        int count, selected;
        bool expanded;
        // Expected indexes into the thread. Six collapsed messages leave the list 0, 4, 5: from 5
        // the previous one is 4, and the next wraps round to 0.
        int previous, next;
    } cases[] = {
        {1, 0, false, -1, -1},  // one message: nowhere to go
        {3, 0, false, 2, 1},    // wraps inside the whole thread
        {3, 2, false, 1, 0},
        {4, 0, false, 3, 2},    // collapsed: first, third, fourth; the second is never a target
        {4, 1, false, -1, -1},  // a hidden message is not in the list
        {4, 1, true, 0, 2},     // expanded: the whole thread
        {6, 5, false, 4, 0},    // first, fifth, sixth
        {6, 0, false, 5, 4},
        {6, 2, true, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " messages, selected " << c.selected
                                        << (c.expanded ? ", expanded" : ""));
        auto messages = shown_thread(c.count, c.selected);
        // Set directly, so no hidden messages are rendered or injected here. It has to follow
        // shown_thread, because showing a page collapses the thread again.
        pane_->is_expanded = c.expanded;
        EXPECT_EQ(target(messages, -1), c.previous);
        EXPECT_EQ(target(messages, +1), c.next);
        view_->scripts.clear();
        pane_->select_message_in_page(+1);
        if (c.next < 0) {
            EXPECT_TRUE(view_->scripts.empty());
        } else {
            // The script is expected at once, without a turn of the main loop, and with the bare
            // id instead of base64.
            EXPECT_EQ(view_->scripts, std::vector<std::string>{"vko_select_message('" +
                                                               page_id(messages[c.next]) + "')"});
        }
    }
}

TEST_F(DetailCallsTest, HeaderAndQuoteTogglesNameTheSelectedMessage) {
    auto messages = shown_thread(3, 2);
    view_->scripts.clear();
    pane_->toggle_header();
    pane_->toggle_quote();
    pane_->handle_js_message({{"vko_select_message", page_id(messages[0])}});
    pane_->toggle_header();
    // The selection moves from the third message to the first between the two header calls, so the
    // ids show that a toggle reads the selection when it is called. The flag differs as well:
    // false for the third message, true for the first.
    EXPECT_EQ(view_->scripts,
              (std::vector<std::string>{"vko_toggle_header('" + page_id(messages[2]) + "',false)",
                                        "vko_show_quote('" + page_id(messages[2]) + "')",
                                        "vko_toggle_header('" + page_id(messages[0]) + "',true)"}));
    // A message the page does not hold clears the selection: nothing to toggle.
    pane_->handle_js_message({{"vko_select_message", "no_such_message"}});
    EXPECT_FALSE(pane_->selected_messagex());
    view_->scripts.clear();
    pane_->toggle_header();
    pane_->toggle_quote();
    pane_->select_message_in_page(1);
    EXPECT_TRUE(view_->scripts.empty());
}

TEST_F(DetailCallsTest, AFailedCallIsLoggedAndItsCompletionNeverRuns) {
    shown_thread(2, 0);
    // The second field of the answer carries the error; the first, the result, stays empty.
    view_->answer = [](const std::string&) { return VKOScriptAnswer{{}, "ReferenceError"}; };
    bool completed = false;
    pane_->call_page_function("vko_set_icon", nlohmann::json::object(),
                              [&](auto) { completed = true; });
    // A number is no valid parameter. Here the refusal does not reach the caller as an exception;
    // the call just leaves no script, so one evaluation is counted below, not two.
    pane_->call_page_function("vko_set_icon", nlohmann::json(1), [&](auto) { completed = true; });
    // The accepted call is evaluated in a later turn. Without this wait the completion check would
    // pass before anything had run.
    drain();
    EXPECT_EQ(view_->calls_of("vko_set_icon").size(), 1u);
    EXPECT_FALSE(completed);
}

class ExpansionTest : public DetailTest {
  protected:
    void SetUp() override {
        DetailTest::SetUp();
        // Installed after the base fixture is up and before a test can expand a thread, so the
        // pauses between chunks are measured on this clock.
        platform::set_clock(clock_);
    }
    void TearDown() override {
        // The clock is set for the whole process, not for one pane, so it must be taken out again
        // or later tests would run on a clock that stands still.
        platform::set_clock(nullptr);
        DetailTest::TearDown();
    }
    // The injected chunks so far, by the number of message blocks each held.
    std::vector<int> chunks() {
        // Counts from the recorded scripts, so clearing view_->scripts also resets this list.
        // Searching on from one past each match finds the next block, and a call whose html has no
        // block adds a 0.
        std::vector<int> out;
        for (const auto& call : view_->calls_of("vko_inject_expand_thread")) {
            const auto html = call_parameter(call)["html"].get<std::string>();
            int blocks = 0;
            for (auto at = html.find("<article"); at != std::string::npos;
                 at = html.find("<article", at + 1))
                ++blocks;
            out.push_back(blocks);
        }
        return out;
    }
    std::shared_ptr<platform::manual_clock> clock_ = std::make_shared<platform::manual_clock>();
};

TEST_F(ExpansionTest, HiddenMessagesGoToThePageInChunksOfTenThreeHundredMillisecondsApart) {
    // Of 25 messages the page shows the first and the last two, which leaves 22 hidden: chunks of
    // 10, 10 and 2.
    auto messages = thread_of(25);
    show(messages.front()->thread());
    view_->scripts.clear();
    pane_->expand_thread(true);
    EXPECT_TRUE(pane_->is_expanded);
    ASSERT_FALSE(view_->scripts.empty());
    // The expander is hidden right away, before a chunk has been rendered.
    EXPECT_EQ(view_->scripts.front(), "vko_hide_thread_expander()");
    ASSERT_TRUE(run_until([&] { return chunks().size() == 1; }));
    // The 100 milliseconds are real time for the main loop to run, while the manual clock stands
    // still. The first chunk needed no advance; the second must not come without one.
    EXPECT_FALSE(run_until([&] { return chunks().size() == 2; }, std::chrono::milliseconds(100)));
    // Stops one millisecond short of the pause, so the single millisecond added next proves the
    // limit is exactly 300.
    clock_->advance(std::chrono::milliseconds(299));
    EXPECT_FALSE(run_until([&] { return chunks().size() == 2; }, std::chrono::milliseconds(100)));
    clock_->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(run_until([&] { return chunks().size() == 2; }));
    clock_->advance(std::chrono::milliseconds(300));
    ASSERT_TRUE(run_until([&] { return chunks().size() == 3; }));
    EXPECT_EQ(chunks(), (std::vector<int>{10, 10, 2}));
    // The first chunk starts with the second message: the first stays on the page.
    const auto first = call_parameter(view_->calls_of("vko_inject_expand_thread")[0]);
    EXPECT_NE(first["html"].get<std::string>().find(page_id(messages[1])), std::string::npos);
    EXPECT_EQ(first["html"].get<std::string>().find(page_id(messages[0])), std::string::npos);
    // The page is told the same pause in milliseconds that separates the chunks.
    EXPECT_EQ(first["wait"], 300);
}

TEST_F(ExpansionTest, TheHiddenMessagesAreRenderedOffTheWindowsThread) {
    auto messages = thread_of(25);
    show(messages.front()->thread());
    // Message bodies are written as documents beside the page, so new names in this folder show
    // that rendering has taken place.
    const auto folder = pane_->last_render()->url->parent_path();
    const auto files = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.insert(entry.path().filename());
        return names;
    };
    const auto before = files();
    // While the store's queue is held, an expansion that renders there has
    // written no body's document when the click's handler returns; one that
    // rendered on the window's thread would have written them all.
    std::promise<void> release;
    // A shared future can be copied into the write block, which keeps its own handle to wait on.
    auto held = release.get_future().share();
    // The block waits on the store's queue, not on this thread, or the code below could never
    // release it.
    store_->perform_write([held](transaction&) { held.wait(); });
    pane_->expand_thread(true);
    EXPECT_EQ(files(), before);
    EXPECT_TRUE(pane_->is_expanded);
    // The render is queued behind the held block, so no chunk can arrive before this.
    release.set_value();
    ASSERT_TRUE(run_until([&] { return chunks().size() == 1; }));
    // The clock has not moved, so the second chunk is still waiting and only the first one's ten
    // bodies have been added.
    EXPECT_EQ(files().size(), before.size() + 10);
}

TEST_F(ExpansionTest, ShortThreadsHideNothingAndFourMessagesGiveOneBlock) {
    auto three = thread_of(3, "three");
    show(three.front()->thread());
    // The first message and the last two are already the whole thread, so the request changes
    // nothing and the thread does not count as expanded.
    pane_->expand_thread(true);
    EXPECT_FALSE(pane_->is_expanded);
    drain();
    EXPECT_TRUE(view_->scripts.empty());

    auto four = thread_of(4, "four");
    show(four.front()->thread());
    // Only the second of four messages is hidden, hence one chunk with one block. Passing false
    // leaves out the call that hides the expander.
    pane_->expand_thread(false);
    ASSERT_TRUE(run_until([&] { return chunks().size() == 1; }));
    EXPECT_EQ(chunks(), std::vector<int>{1});
    EXPECT_TRUE(view_->calls_of("vko_hide_thread_expander").empty());
    // A new page shows its hidden messages collapsed again.
    show(four.front()->thread());
    EXPECT_FALSE(pane_->is_expanded);
}

TEST_F(ExpansionTest, ANewSelectionDropsThePendingChunks) {
    auto long_thread = thread_of(25, "long");
    auto other = thread_of(1, "other");
    show(long_thread.front()->thread());
    pane_->expand_thread(false);
    ASSERT_TRUE(run_until([&] { return chunks().size() == 1; }));
    show(other.front()->thread());
    // Far beyond the 300 milliseconds at which the second chunk was due, so a chunk that was
    // merely delayed would show up now.
    clock_->advance(std::chrono::seconds(5));
    drain();
    // The scripts were not cleared, so the long thread's first chunk still counts as one; anything
    // above that would be a leftover.
    EXPECT_FALSE(run_until([&] { return chunks().size() > 1; }, std::chrono::milliseconds(200)));
}

TEST_F(ExpansionTest, PagesAndHiddenMessagesLoadRemoteImagesOnlyWithTheSettingOutsideSpam) {
    std::vector<std::shared_ptr<VKOMessage>> rows;
    write([&](transaction& tx) {
        for (int i = 0; i < 4; ++i)
            rows.push_back(
                message(tx, "t", i, "m", "<p>x<img src=\"https://images.example.com/p.png\"></p>"));
    });
    VKOPreferenceData::shared().set("pref_auto_load_remote_images", std::int64_t{1});
    std::shared_ptr<VKOFolder> spam, inbox;
    write([&](transaction& tx) {
        spam = folder(account(tx), folder_type::spam);
        inbox = folder(account(tx), folder_type::inbox);
    });
    const auto html = [&](const std::shared_ptr<VKOFolder>& f) {
        // The folder must be chosen before the operations are made, because the spam rule depends
        // on the selected folder.
        manager_->select_folder(live(f), false);
        // One message makes one chunk, and its first operation is the render. Only that one is
        // queued, so the test reads the rendered html without a call to the page.
        const auto render = pane_->make_expand_operations(
            {live(rows[1])}, "#TABLE_CONTENTX_HIDDEN#", render_, 300)[0];
        platform::operation_queue queue;
        queue.add_operation(render);
        EXPECT_TRUE(run_until([&] { return render->is_finished(); }));
        // The body is the document the message's frame shows, written beside
        // the page.
        const auto html = render->result_as<nlohmann::json>()
                              .value_or(nlohmann::json())["html"]
                              .get<std::string>();
        // The name starts after the five characters src=" and ends before the next quote. With src
        // at 20 and the closing quote at 31, the length is 31 - 20 - 5 = 6, as in "mail-1".
        // Without such a frame the html itself is returned.
        const auto src = html.find("src=\"mail-");
        if (src == std::string::npos) return html;
        const auto name = html.substr(src + 5, html.find('"', src + 5) - src - 5);
        return platform::read_file(render_ / name);
    };
    EXPECT_NE(html(inbox).find("<img src=\"https://images.example.com"), std::string::npos);
    EXPECT_EQ(html(spam).find("<img src=\"https://images.example.com"), std::string::npos);

    // Each page is loaded as it was rendered.
    const auto page_loads_remote = [&](const std::shared_ptr<VKOFolder>& f) {
        manager_->select_folder(live(f), false);
        show(live(rows[0])->thread());
        // show returns once a further load has been recorded, so the last entry belongs to this
        // page.
        return view_->remote_loads.back();
    };
    // Going from the inbox to spam and back shows that the permission is worked out for each page
    // and does not stick.
    EXPECT_TRUE(page_loads_remote(inbox));
    EXPECT_FALSE(page_loads_remote(spam));
    EXPECT_TRUE(page_loads_remote(inbox));
    VKOPreferenceData::shared().set("pref_auto_load_remote_images", std::int64_t{0});
    EXPECT_FALSE(page_loads_remote(inbox));
}

TEST_F(ExpansionTest, AnOperationWithoutWebViewFailsAndCallsNothing) {
    auto op = std::make_shared<VKOJsExecuteOperation>();
    op->method = "vko_inject_expand_thread";
    op->parameter = nlohmann::json::object();
    platform::operation_queue queue;
    // The error is read on the next line without running the main loop, so the call has to wait
    // for the operation to end.
    queue.add_operations({op}, true);
    ASSERT_TRUE(op->error());
    EXPECT_TRUE(op->error()->is(data_error::generic_error));

    // With a view and no pause it ends inside the page's answer, with it.
    auto quick = std::make_shared<VKOJsExecuteOperation>();
    quick->method = "f";
    quick->parameter = nlohmann::json::object();
    // The operation is given the fixture's view, whose answer becomes its result; queue and view
    // are the only parts needed, with no pane call involved.
    quick->web_view = view_;
    view_->answer = [](const std::string&) { return VKOScriptAnswer{nlohmann::json(true), {}}; };
    queue.add_operation(quick);
    ASSERT_TRUE(run_until([&] { return quick->is_finished(); }));
    EXPECT_EQ(quick->result_as<nlohmann::json>(), nlohmann::json(true));
}

}  // namespace
}  // namespace kova_test
