/*
 * Checks the texts that describe a stored action: its title, the description of what it acts on,
 * and the line of details. Each test builds rows inside one write transaction and reads the texts
 * from them there, before the transaction ends. Most of the rows differ from a plain one in a few
 * attributes, so an expected text shows which attribute produced which part. Missing, unknown and
 * recent values are covered as well, since the texts must cope with rows that are only partly
 * filled in.
 */
#include <gtest/gtest.h>

#include "actions/action_row_texts.h"
#include "platform/entity/main_context.h"
#include "tests/support/mail_fixture.h"

namespace {

using T = vko_action_type;
using kova_test::at;
using kova_test::transaction;

class ActionRowTextsTest : public kova_test::MailStoreTest {
  protected:
    // Sets nothing but the type, stored as its raw string, so every other part of a text comes
    // from a default or from the test.
    static std::shared_ptr<VKOAction> row(transaction& tx, T type) {
        auto action = tx.insert<VKOAction>();
        action->set_action_type(std::string(action_type_raw_value(type)));
        return action;
    }
};

TEST_F(ActionRowTextsTest, TitlesDescriptionsAndDetailsOfStoredRows) {
    write([&](transaction& tx) {
        auto a = make_account(tx, "a@example.com");
        auto first = add_message(tx, a, "t1", at(), {folder_type::inbox});
        first->set_subject(std::string("Quarterly report"));
        auto second = add_message(tx, a, "t2", at(1), {folder_type::inbox});

        auto archive = row(tx, T::archive);
        archive->add_action_threads(first->thread());
        archive->add_action_threads(second->thread());
        archive->add_action_folders_remove(folder(a, folder_type::inbox));
        archive->set_action_retry(1);
        archive->set_action_is_retryable(1);
        archive->set_action_run_state(static_cast<std::int16_t>(vko_action_run_state::failed));
        archive->set_action_error(std::string("The network connection was lost."));
        const auto archive_title = action_title_text(*archive);
        const auto archive_details = action_details_text(*archive);
        EXPECT_EQ(archive_title, "Archive - Error: The network connection was lost.");
        // Compared up to the date, whose text depends on the day of the run.
        EXPECT_TRUE(archive_details.starts_with(
            " Remove: Inbox, Retry: 1 Threads: 2 State: failed, Retryable: true, Run: true, "
            "Date: "))
            << archive_details;
        EXPECT_GT(archive_details.size(), std::string(" Remove: Inbox, … Date: ").size());

        auto undo = row(tx, T::mark_as_read);
        undo->set_action_is_undo(1);
        // Shown the other way round in the details: a no-run flag of 1 reads as "Run: false".
        undo->set_action_no_run(1);
        undo->add_action_folders_add(folder(a, folder_type::starred));
        // A generic folder appears under its own name, here Work.
        undo->add_action_folders_add(folder(a, folder_type::generic));
        undo->add_action_messages(first);
        EXPECT_EQ(action_title_text(*undo), "Mark as Read (Undo)");
        EXPECT_TRUE(action_details_text(*undo).starts_with(
            "Add: Starred,  Work, State: created, Retryable: false, Run: false,"))
            << action_details_text(*undo);
        EXPECT_EQ(action_description_text(*undo), "Quarterly report, Type: Message");

        auto send = row(tx, T::send_draft);
        auto draft = add_message<VKOLocalMessage>(tx, a, "t3", at(2), {folder_type::draft});
        draft->set_subject(std::string("Lunch?"));
        send->set_draft(draft);
        EXPECT_EQ(action_description_text(*send), "Lunch?, Type: Draft");

        // A failed group names its members; an error is shown only when failed.
        auto group = row(tx, T::act_group);
        auto member = row(tx, T::trash);
        group->add_sub_actions(member);
        // The row is not in the failed state, so this text must stay out of the title.
        group->set_action_error(std::string("kept"));
        EXPECT_EQ(action_title_text(*group), "Group Trash");

        auto bare = tx.insert<VKOAction>();
        // Without a date the details end after the run flag and have no "Date:" part.
        bare->set_date(std::nullopt);
        // A number that matches no run state; the details fall back to "created".
        bare->set_action_run_state(42);
        EXPECT_EQ(action_title_text(*bare), "none");
        EXPECT_EQ(action_details_text(*bare), " State: created, Retryable: false, Run: true,");
        // A thread whose message has no subject gives no description.
        bare->add_action_threads(second->thread());
        EXPECT_EQ(action_description_text(*bare), "");
    });
}

TEST_F(ActionRowTextsTest, RecentDatesSayTodayAndYesterdayCapitalised) {
    write([&](transaction& tx) {
        const auto now = std::chrono::system_clock::now();
        // Both dates are derived from the same `now`, one of them 24 hours earlier. The searched
        // text includes the label and the comma, so the capital letter and the place in the line
        // are checked together.
        for (const auto& [when, word] :
             {std::pair{now, std::string(" Date: Today, ")},
              std::pair{now - std::chrono::hours(24), std::string(" Date: Yesterday, ")}}) {
            auto action = row(tx, T::archive);
            action->set_date(when);
            const auto details = action_details_text(*action);
            EXPECT_NE(details.find(word), std::string::npos) << details;
        }
    });
}

}  // namespace
