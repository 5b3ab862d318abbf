// The print page: one part per message, oldest first, quotes split off.
#include <gtest/gtest.h>

#include "content/print_data_operation.h"
#include "store/model/model.h"
#include "tests/content/render_fixture.h"

namespace kova_test {
namespace {

class PrintPageTest : public RenderTest {
  protected:
    std::shared_ptr<VKOPrintDataOperation> print(std::shared_ptr<VKOThread> thread,
                                                 std::shared_ptr<VKOMessage> message) {
        auto op = std::make_shared<VKOPrintDataOperation>();
        op->thread = std::move(thread);
        op->message = std::move(message);
        run_operation(op);
        return op;
    }
};

TEST_F(PrintPageTest, OnePartPerMessageOldestFirstWithoutQuotes) {
    std::shared_ptr<VKOThread> thread;
    std::shared_ptr<VKOMessage> second;
    write([&](transaction& tx) {
        for (int i = 0; i < 3; ++i) {
            auto m = message(tx, "p", i, "subject " + std::to_string(i),
                             "<p>reply " + std::to_string(i) +
                                 "</p><div class=gmail_quote>quoted history</div>");
            if (i == 1) second = m;
            thread = m->thread();
        }
    });
    auto op = print(thread, nullptr);
    ASSERT_FALSE(op->error());
    auto file = op->typed_result().value_or(std::nullopt);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, render_ / *thread->zguid() / "body_print.html");
    const auto page = with_mail_bodies(read(*file), file->parent_path());
    const auto a = page.find("reply 0"), b = page.find("reply 1"), c = page.find("reply 2");
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(page.find("quoted history"), std::string::npos);
    EXPECT_EQ(page.find("#TABLE_CONTENTX_END#"), std::string::npos);

    auto alone = print(nullptr, second);
    const auto alone_page = *alone->typed_result().value_or(std::nullopt);
    const auto one = with_mail_bodies(read(alone_page), alone_page.parent_path());
    EXPECT_NE(one.find("reply 1"), std::string::npos);
    EXPECT_EQ(one.find("reply 0"), std::string::npos);
}

TEST_F(PrintPageTest, NothingToPrintAndAMessageWithoutThread) {
    auto nothing = print(nullptr, nullptr);
    EXPECT_FALSE(nothing->error());
    EXPECT_EQ(nothing->typed_result().value_or(std::filesystem::path("x")), std::nullopt);

    std::shared_ptr<VKOMessage> orphan;
    write([&](transaction& tx) {
        orphan = tx.insert<VKOMessage>();
        orphan->set_account(account(tx));
    });
    auto failed = print(nullptr, orphan);
    ASSERT_TRUE(failed->error());
    EXPECT_TRUE(failed->error()->is(data_error::missing_thread));
}

}  // namespace
}  // namespace kova_test
