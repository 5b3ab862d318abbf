// New-mail notifications: what one shows, when it is silent, the badge set
// by every notification and cleared on activation, and clicks that act only
// on notifications this process posted.
#include <gtest/gtest.h>

#include <mutex>

#include "Core/preferences/preference_data.h"
#include "store/model/enums.h"
#include "sync/new_mail_notifications.h"
#include "tests/support/main_loop.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;

// Stands in for the desktop and keeps the calls in the order they arrive. Withdrawals and badge
// changes have lists of their own, so a test can tell that one happened without the other.
class recording_sink final : public VKONotificationSink {
  public:
    void deliver(const VKOUserNotification& n) override { delivered.push_back(n); }
    void withdraw(const std::string& id) override { withdrawn.push_back(id); }
    void set_badge(const std::optional<std::string>& label) override { badges.push_back(label); }

    std::vector<VKOUserNotification> delivered;
    std::vector<std::string> withdrawn;
    std::vector<std::optional<std::string>> badges;
};

// The zguid is built from the subject, so subject "one" gives "z-one", the value the click test
// expects at the opener. Push counts as registered unless a row says otherwise.
VKONewMessageInfo info(std::string sender, std::string subject, std::string snippet,
                       push_condition push = push_condition::p_done) {
    return {.zguid = "z-" + subject,
            .sender = std::move(sender),
            .subject = std::move(subject),
            .snippet = std::move(snippet),
            .account_mail = "ann@example.com",
            .push_state = raw_value(push)};
}

TEST(NewMailNotificationTest, TitleAndTextFromTheMessage) {
    struct row {
        const char* name;
        VKONewMessageInfo message;
        // An empty value means that no notification may be made at all, which differs from one
        // with an empty text.
        std::optional<std::pair<std::string, std::string>> want;  // title, text
    };
    // The text is subject, blank, snippet, with blanks and tabs cut at both ends. With both empty
    // only the joining blank is left and is cut too, giving "". In the third row the cut from the
    // right stops at the line break, so "\t Hi" and "there\n \t" give "Hi there\n". The title is
    // not trimmed.
    const std::vector<row> table = {
        {"plain", info("Ann Lee", "Lunch", "at noon?"), {{"Ann Lee", "Lunch at noon?"}}},
        {"no subject nor snippet", info("ann@example.com", "", ""), {{"ann@example.com", ""}}},
        {"blanks and tabs trimmed, line breaks kept",
         info(" Ann ", "\t Hi", "there\n \t"),
         {{" Ann ", "Hi there\n"}}},
        {"registration requested still notifies",
         info("Bo", "S", "", push_condition::p_add),
         {{"Bo", "S"}}},
        {"push turned off", info("Bo", "S", "x", push_condition::p_none), std::nullopt},
    };
    for (const auto& [name, message, want] : table) {
        auto n = VKONotificationCenterUtility::make_notification(message, false);
        ASSERT_EQ(n.has_value(), want.has_value()) << name;
        if (!n) continue;
        EXPECT_EQ(n->title, want->first) << name;
        EXPECT_EQ(n->body, want->second) << name;
        EXPECT_EQ(n->message_zguid, message.zguid) << name;
    }
}

// The sink, the opener and the sound preference are shared by the whole process, so the fixture
// sets them up before a test and puts them back after it. Otherwise one test's settings would
// reach the next.
class NewMailCenterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VKONotificationCenterUtility::set_sink(sink);
        VKONotificationCenterUtility::set_message_opener(
            [this](const std::string& zguid) { opened.push_back(zguid); });
    }
    void TearDown() override {
        VKONotificationCenterUtility::set_sink(nullptr);
        // The opener holds a pointer to this fixture, so it must be taken out before the fixture
        // is destroyed.
        VKONotificationCenterUtility::set_message_opener({});
        VKOPreferenceData::shared().set(VKONotificationCenterUtility::sound_preference,
                                        std::int64_t{1});
    }
    // The number is the total delivered so far, not the increase. If that total is already reached
    // the wait ends at once, so it can't show by itself that a message stayed silent.
    void notify_and_wait(const VKONewMessageInfo& message, std::size_t delivered) {
        VKONotificationCenterUtility::notify_new_message(message);
        ASSERT_TRUE(run_until([&] { return sink->delivered.size() == delivered; }));
    }

    std::shared_ptr<recording_sink> sink = std::make_shared<recording_sink>();
    std::vector<std::string> opened;
};

TEST_F(NewMailCenterTest, EveryNotificationSetsTheBadgeAndActivationClearsIt) {
    auto& prefs = VKOPreferenceData::shared();
    prefs.set(VKONotificationCenterUtility::sound_preference, std::int64_t{1});
    notify_and_wait(info("A", "one", ""), 1);
    prefs.set(VKONotificationCenterUtility::sound_preference, std::int64_t{0});
    notify_and_wait(info("B", "two", ""), 2);
    // The total stays at 2, so this call returns immediately. The following line does the real
    // check by giving a wrong third delivery 50 ms to turn up.
    notify_and_wait(info("C", "three", "", push_condition::p_none), 2);
    EXPECT_FALSE(run_until([&] { return sink->delivered.size() > 2; }, 50ms));
    notify_and_wait(info("D", "four", ""), 3);

    // The preference was 1 for the first message and 0 for the second, so it is looked at for each
    // notification and not once at the start.
    EXPECT_FALSE(sink->delivered[0].silent);
    EXPECT_TRUE(sink->delivered[1].silent) << "the sound preference holds 0";
    // Three labels for four messages: the one with push turned off sets no badge, while the silent
    // one still does.
    EXPECT_EQ(sink->badges, std::vector<std::optional<std::string>>(3, std::string(".")));

    VKONotificationCenterUtility::clear_dock_badge();
    ASSERT_TRUE(run_until([&] { return sink->badges.size() == 4; }));
    // Clearing reaches the sink as an empty value, not as an empty label.
    EXPECT_EQ(sink->badges.back(), std::nullopt);
}

TEST_F(NewMailCenterTest, AClickOpensOnlyANotificationThisProcessPostedAndOnce) {
    notify_and_wait(info("A", "one", ""), 1);
    auto id = sink->delivered[0].id;
    // An id that was never delivered must open nothing. The check at the end also shows that it is
    // not withdrawn.
    VKONotificationCenterUtility::activated("new-mail-forged");
    EXPECT_TRUE(opened.empty());
    VKONotificationCenterUtility::activated(id);
    // The first click uses up the id, so the second finds nothing to open. The lists below hold
    // one entry each for the two calls.
    VKONotificationCenterUtility::activated(id);
    EXPECT_EQ(opened, std::vector<std::string>{"z-one"});
    EXPECT_EQ(sink->withdrawn, std::vector<std::string>{id});
}

}  // namespace
}  // namespace kova_test
