// The paging roller with scripted pages: where it stops, what it gathers,
// and how a failing page ends it.
#include <gtest/gtest.h>

#include <optional>

#include "sync/list_roller_operation.h"
#include "tests/operations/operation_fixture.h"

namespace kova_test {
namespace {

// One scripted page: its listing answer (a token and a count of threads),
// its elements, or its failure.
struct page_script {
    std::optional<std::string> next;
    int threads = 1;
    std::vector<int> elements;
    bool fails = false;
};

// The three hooks the roller leaves open are filled from the script: one builds a page, the other
// two read the token and the thread count out of a listing answer with the same threads_list
// helpers that take a real answer, so the stopping rules are tried without any request being sent.
class ScriptedRoller : public VKOListRollerOperation<int> {
  public:
    std::vector<page_script> pages;
    // Tokens in the order they were asked for, the first being nullopt because no page precedes
    // it. Its size is the number of pages requested, which is how the tests see where the roller
    // stopped.
    std::vector<std::optional<std::string>> asked;

    std::shared_ptr<VKOBaseOperation> make_page_operation(
        const std::optional<std::string>& token) override {
        asked.push_back(token);
        // Rounds count from 1, so round 1 reads pages[0]. A roller that runs past its script gets
        // an error here instead of an index beyond the vector, and the test then fails on that
        // error.
        if (round > pages.size()) throw VKOError(data_error::missing_thread);
        auto script = pages[round - 1];
        auto page = std::make_shared<VKOBaseOperation>();
        // The script is captured by value because the block runs after this method has returned
        // and its local is gone.
        page->set_execute_block([script](const std::shared_ptr<VKOBaseOperation>& self) {
            nlohmann::json listed = {{"threads", nlohmann::json::array()}};
            // Only the number of threads matters to the roller, so they all carry the same id.
            for (int i = 0; i < script.threads; ++i) listed["threads"].push_back({{"id", "t"}});
            // Without a next token the key is left out altogether, rather than set to null.
            if (script.next) listed["nextPageToken"] = *script.next;
            auto list = std::make_shared<VKOBaseOperation>();
            auto answer =
                std::make_shared<platform::rest_object>("gmail.users.threads.list", listed);
            list->set_execute_block([answer](const std::shared_ptr<VKOBaseOperation>& step) {
                step->finish(platform::rest_object_ptr(answer), nullptr);
            });
            auto last = std::make_shared<VKOBaseOperation>();
            // A failing script breaks here, after its listing has succeeded, so the error comes
            // from a page whose token and count could already be read.
            last->set_execute_block([script](const std::shared_ptr<VKOBaseOperation>& step) {
                if (script.fails)
                    step->finish({}, std::make_exception_ptr(VKOError(data_error::missing_folder)));
                else
                    step->finish(script.elements, nullptr);
            });
            // The listing runs before the elements. The elements child stands last because the
            // gathered result the tests expect is made of its vector and not of the listing
            // answer.
            self->run_children({list, last}, VKOBaseOperation::chain_mode::op_last);
        });
        return page;
    }
    std::optional<std::string> next_page_token(const std::any& result) override {
        return threads_list_next_page_token(result);
    }
    std::optional<std::uint64_t> page_count(const std::any& result) override {
        return threads_list_page_count(result);
    }
};

class ListRollerTest : public OperationTest {
  protected:
    // Runs a roller to its end on a queue of its own. The true makes add_operations wait, so
    // callers can read the error, the tokens and the result straight after the call.
    std::shared_ptr<ScriptedRoller> roll(std::vector<page_script> pages, std::uint64_t budget) {
        auto roller = std::make_shared<ScriptedRoller>();
        roller->pages = std::move(pages);
        roller->max_results = budget;
        platform::operation_queue queue;
        queue.add_operations({roller}, true);
        return roller;
    }
};

TEST_F(ListRollerTest, StopsAtTheEndAnEmptyPageTheBudgetOrARepeatedToken) {
    struct row {
        const char* name;
        std::vector<page_script> pages;
        std::uint64_t budget;
        std::size_t pages_run;
        std::vector<int> result;
    };
    // The budget counts threads, not elements: after page one 30 is below 50, after page two 60
    // has reached it, and page two is kept whole. The empty page stops the roll although it names
    // token "b", yet its element 2 is still gathered. In the last row the third page names "a",
    // which was asked for already, so following it would loop.
    const row rows[] = {
        {"no next token", {{std::nullopt, 3, {1}}, {"b", 3, {2}}}, 100, 1, {1}},
        {"empty page", {{"a", 3, {1}}, {"b", 0, {2}}, {"c", 3, {3}}}, 100, 2, {1, 2}},
        {"budget of whole pages", {{"a", 30, {1}}, {"b", 30, {2}}, {"c", 30, {3}}}, 50, 2, {1, 2}},
        {"repeated token", {{"a", 3, {1}}, {"b", 3, {2}}, {"a", 3, {3}}}, 100, 3, {1, 2, 3}},
    };
    for (const auto& r : rows) {
        auto roller = roll(r.pages, r.budget);
        EXPECT_FALSE(roller->error()) << r.name;
        EXPECT_EQ(roller->asked.size(), r.pages_run) << r.name;
        EXPECT_EQ(roller->typed_result(), r.result) << r.name;
        EXPECT_EQ(roller->asked.front(), std::nullopt) << r.name;
    }
}

TEST_F(ListRollerTest, AFailingPageEndsItWithThatErrorAndNoResult) {
    // The third page, asked for with "b", fails. Its token "c" is never followed, and the elements
    // 1 and 2 gathered before it are dropped rather than returned as a partial result.
    auto roller = roll({{"a", 3, {1}}, {"b", 3, {2}}, {"c", 3, {3}, true}, {"d", 3, {4}}}, 100);
    ASSERT_TRUE(roller->error());
    EXPECT_EQ(*roller->error(), VKOError(data_error::missing_folder));
    EXPECT_EQ(roller->typed_result(), std::nullopt);
    EXPECT_EQ(roller->asked, (std::vector<std::optional<std::string>>{std::nullopt, "a", "b"}));
}

}  // namespace
}  // namespace kova_test
