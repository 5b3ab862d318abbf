// The Organize pane's label changes against the fake of Google: the name a
// new label gets, what a rename and a colour send, and the show box.
#include <gtest/gtest.h>

#include <tuple>

#include <nlohmann/json.hpp>

#include "google/gmail_palette.h"
#include "platform/entity/main_context.h"
#include "preferences/model/organize_model.h"
#include "preferences/model/pref_rows.h"
#include "sync/folder_utility.h"
#include "tests/sync/sync_fixture.h"

namespace kova_test {
namespace {

// Runs the pane's model on Ann's account after one listing of her folders from the fake. account_
// and work are objects of the main context. Inside a transaction the tests go through existing_in
// to get that transaction's own object.
class OrganizeModelTest : public SyncTest {
  protected:
    void SetUp() override {
        SyncTest::SetUp();
        list_folders(ann, false);
        // The listing in SetUp makes requests too. Clearing them lets the tests count just what
        // the model sends.
        fake.journal().clear();
        context_ = platform::entity::main_context::create(store_);
        for (auto& a : pref_accounts(context_, VKOPrefChooseAccountModel().account_list_clauses()))
            if (a->mail() == "ann@example.com") account_ = a;
        ASSERT_TRUE(account_);
        work = folder_with_path("Work");
        ASSERT_TRUE(work);
    }

    void TearDown() override {
        context_.reset();
        SyncTest::TearDown();
    }

    // The folder as the pane has it: an object of the main context.
    std::shared_ptr<VKOFolder> folder_with_path(const std::string& path) {
        // The list is built anew at each call, so a folder created or renamed since the last one
        // can be found. The result is null when no folder has that path, which the tests use to
        // wait for a change.
        platform::entity::list_monitor folders(
            context_, VKOPrefOrganizeModel::folder_list_clauses(account_).request);
        for (auto& o : folders.objects()) {
            auto f = std::dynamic_pointer_cast<VKOFolder>(o);
            if (f && f->path() == path) return f;
        }
        return nullptr;
    }

    // Runs what the model queued to its end; the completion's error.
    std::optional<VKOError> finish(VKOPrefOrganizeModel& model) {
        // error_ keeps what the last completion left, and a completion without an error empties it
        // again. It is read after the wait, when the queued work is done.
        model.op_queue.wait_until_all_operations_finished();
        return error_;
    }
    VKOPrefOrganizeModel::completion keep_error() {
        return [this](std::optional<VKOError> e) { error_ = e; };
    }

    // The bodies of the PUT requests to a label since the journal was last cleared, in the order
    // the journal gives them.
    std::vector<nlohmann::json> label_updates() {
        std::vector<nlohmann::json> out;
        for (auto& e : requests("PUT", "/labels/")) out.push_back(nlohmann::json::parse(e.body));
        return out;
    }

    std::shared_ptr<platform::entity::main_context> context_;
    std::shared_ptr<VKOAccount> account_;
    std::shared_ptr<VKOFolder> work;
    std::optional<VKOError> error_;
};

TEST_F(OrganizeModelTest, ANewLabelTakesTheFirstFreeNameAndIsCreatedAtGmail) {
    struct row {
        const char* name;
        std::vector<std::string> taken;
        std::optional<std::string> expected;
    };
    // The plain name and the suffixes 1 to 999 make up the 1000 names that can be tried; with all
    // of them taken there is no name to give.
    std::vector<std::string> all;
    all.push_back("new label");
    for (int n = 1; n <= 999; ++n) all.push_back("new label_" + std::to_string(n));
    const row rows[] = {
        {"none taken", {}, "new label"},
        {"the base taken", {"new label"}, "new label_1"},
        {"a gap", {"new label", "new label_1", "new label_3"}, "new label_2"},
        {"only a number taken", {"new label_1"}, "new label"},
        {"all 1000 taken", all, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row first removes what the row before left behind. Searching with rfind from
        // position 0 can match only at the start, so it tests for the prefix "new label".
        write([&](transaction& tx) {
            auto account = existing_in(tx, ann);
            for (auto& f : account->folders())
                if (f->path()->rfind("new label", 0) == 0) tx.remove(f);
            for (const auto& path : r.taken) make_folder(tx, account, folder_type::generic, path);
        });
        // Asked in a transaction of its own, after the one that set up the row. The plain name
        // comes first even when a numbered one is taken, and a gap is filled: with 1 and 3 in use
        // the answer is 2.
        std::optional<std::string> name;
        write([&](transaction& tx) {
            name = VKOPrefOrganizeModel::free_label_name(*existing_in(tx, ann));
        });
        EXPECT_EQ(name, r.expected);
    }

    // The last row left all 1000 names taken, so without this add_label would find none free.
    write([&](transaction& tx) {
        for (auto& f : existing_in(tx, ann)->folders())
            if (f->path()->rfind("new label", 0) == 0) tx.remove(f);
    });
    VKOPrefOrganizeModel model;
    std::optional<std::string> id;
    // The return value tells at once whether the work was accepted. The new label's id arrives
    // later, through the completion.
    ASSERT_TRUE(
        model.add_label(account_, [&](std::optional<VKOError> e, std::optional<std::string> i) {
            error_ = e;
            id = i;
        }));
    EXPECT_FALSE(finish(model));
    ASSERT_TRUE(id);
    // The condition is never met, so this waits out the 50 ms before the new folder is looked up
    // through the main context.
    run_until([] { return false; }, std::chrono::milliseconds(50));
    auto created = folder_with_path("new label");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->gmailLabelId(), id);
}

TEST_F(OrganizeModelTest, ARenameIsSentAsTypedOnlyWhenTheTrimmedNameDiffers) {
    struct row {
        const char* typed;
        bool sent;
    };
    // Trimming matters only for the comparison: " Work " is the same name as "Work". What is sent
    // keeps its blanks, so "Work2 " arrives at Gmail with the one at its end.
    const row rows[] = {{" Work ", false}, {"\tWork", false}, {"Work", false}, {"Work2 ", true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.typed);
        EXPECT_EQ(VKOPrefOrganizeModel::rename_changes(work, r.typed), r.sent);
    }
    VKOPrefOrganizeModel model;
    ASSERT_TRUE(model.rename_label(work, "Work2 ", keep_error()));
    EXPECT_FALSE(finish(model));
    auto updates = label_updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["name"], "Work2 ");
}

TEST_F(OrganizeModelTest, ARenameKeepsTheLabelsColour) {
    auto color = VKOGmailPalette::shared().my_gmail_label_colors().at(5);
    VKOPrefOrganizeModel model;
    ASSERT_TRUE(model.change_label_color(work, color, keep_error()));
    EXPECT_FALSE(finish(model));
    std::shared_ptr<VKOFolder> coloured;
    // The stored colour reaches the main context a little after the queue is done, so the folder
    // is looked up again until it shows. The rename below is given this object, the one that
    // already carries the colour.
    ASSERT_TRUE(run_until([&] {
        coloured = folder_with_path("Work");
        return coloured && coloured->folder_bg_color() == color->hex;
    }));

    ASSERT_TRUE(model.rename_label(coloured, "Projects", keep_error()));
    EXPECT_FALSE(finish(model));
    // An update replaces the whole label, so a rename that left the colour out would lose it at
    // Gmail. The label is turned into text inside the callback, so no pointer into the fake's
    // state gets out, and a missing label or colour reads clearly in the failure.
    const auto colours_at_gmail = fake.with_state([&](fake_google::fake_state& state) {
        const auto* label = state.account("ann@example.com").find_label_by_name("Projects");
        if (!label) return std::string("no label");
        return label->color ? label->color->text_color + " on " + label->color->background_color
                            : std::string("no colour");
    });
    EXPECT_EQ(colours_at_gmail, "#ffffff on " + color->hex);
    std::shared_ptr<VKOFolder> renamed;
    // The assignment inside the condition keeps the folder that ended the wait.
    ASSERT_TRUE(run_until([&] { return (renamed = folder_with_path("Projects")) != nullptr; }));
    EXPECT_EQ(renamed->folder_bg_color(), color->hex);
    // The stored colours have to lead back to the same palette entry that was picked.
    EXPECT_EQ(VKOFolderUtility::folder_label_color(renamed), color);
}

TEST_F(OrganizeModelTest, AColourIsSentOnlyForAUserLabelAsItsBackground) {
    auto color = VKOGmailPalette::shared().my_gmail_label_colors().at(3);
    VKOPrefOrganizeModel model;
    // Refused straight away for a system folder: false is returned and, as the count of updates
    // below shows, no request goes out.
    EXPECT_FALSE(model.change_label_color(folder_with_path("STARRED"), color, keep_error()));
    ASSERT_TRUE(model.change_label_color(work, color, keep_error()));
    EXPECT_FALSE(finish(model));
    auto updates = label_updates();
    ASSERT_EQ(updates.size(), 1u) << "nothing sent for the system folder";
    EXPECT_EQ(updates[0]["color"]["backgroundColor"], color->hex);
    EXPECT_EQ(updates[0]["color"]["textColor"], "#ffffff");
    EXPECT_EQ(updates[0]["name"], "Work") << "the whole label is replaced";
    write([&](transaction& tx) {
        // The two fields are easy to mix up: folder_bg_color holds the label's background and
        // folder_color the colour of its text.
        EXPECT_EQ(existing_in(tx, work)->folder_bg_color(), color->hex);
        EXPECT_EQ(existing_in(tx, work)->folder_color(), "#ffffff");
    });
    // The sidebar tints a folder with the palette entry of its stored colours.
    std::shared_ptr<VKOFolder> shown;
    ASSERT_TRUE(run_until([&] {
        shown = folder_with_path("Work");
        return shown && shown->folder_bg_color() == color->hex;
    }));
    EXPECT_EQ(VKOFolderUtility::folder_label_color(shown), color);
    const auto tint = VKOFolderUtility::folder_color(shown);
    EXPECT_EQ(std::tie(tint.red, tint.green, tint.blue),
              std::tie(color->color().red, color->color().green, color->color().blue));
}

TEST_F(OrganizeModelTest, GmailsSystemLabelsAreSystemFoldersThatSendNoRenameOrColour) {
    struct row {
        const char* path;
        // The one expectation for three answers: is_user_label and the return values of
        // rename_label and change_label_color.
        bool user_label;
    };
    // CHAT has no folder type of its own; Gmail marks it a system label.
    const row rows[] = {{"CHAT", false}, {"STARRED", false}, {"Work", true}};
    auto color = VKOGmailPalette::shared().my_gmail_label_colors().at(3);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        auto folder = folder_with_path(r.path);
        ASSERT_TRUE(folder);
        EXPECT_EQ(VKOPrefOrganizeModel::is_user_label(*folder), r.user_label);
        VKOPrefOrganizeModel model;
        EXPECT_EQ(model.rename_label(folder, std::string(r.path) + "2", keep_error()),
                  r.user_label);
        EXPECT_EQ(model.change_label_color(folder, color, keep_error()), r.user_label);
        EXPECT_FALSE(finish(model));
        // For Work the rename and the colour are one request each, which makes 2. For a system
        // label both calls are turned down, so there is nothing to count.
        EXPECT_EQ(label_updates().size(), r.user_label ? 2u : 0u);
        // The next row counts from zero again.
        fake.journal().clear();
    }
}

TEST_F(OrganizeModelTest, TheShowBoxStoresOneForAHiddenFolderAndZeroForAShownOne) {
    struct row {
        std::int16_t stored;
        std::int16_t after;
    };
    // A stored -1 counts as hidden, just as 0 does, so toggling either gives 1. From then on the
    // value moves between 1 and 0 and -1 doesn't come back.
    const row rows[] = {{-1, 1}, {0, 1}, {1, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.stored);
        write([&](transaction& tx) { existing_in(tx, work)->set_folder_visible(r.stored); });
        // The toggle takes two steps: toggled_visibility works out the new value without storing
        // it, and change_visibility below stores it through the queue.
        std::int16_t value = 0;
        write([&](transaction& tx) {
            value = VKOPrefOrganizeModel::toggled_visibility(*existing_in(tx, work));
        });
        VKOPrefOrganizeModel model;
        model.change_visibility(work, value);
        // No completion is passed here, so the queue is waited for directly and not through
        // finish.
        model.op_queue.wait_until_all_operations_finished();
        write(
            [&](transaction& tx) { EXPECT_EQ(existing_in(tx, work)->folder_visible(), r.after); });
    }
    EXPECT_TRUE(fake.journal().entries().empty()) << "visibility is local";
}

TEST_F(OrganizeModelTest, AFailedRemovalComesBackAsTheCompletionsError) {
    // Makes the fake answer 400 to the removal of any label.
    fake.failures().add(fake_google::failure_rule{
        .method = "DELETE", .path_pattern = ".*/labels/.*", .status = 400});
    VKOPrefOrganizeModel model;
    ASSERT_TRUE(model.remove_label(work, keep_error()));
    EXPECT_TRUE(finish(model));
    // Gmail still has the label, so the folder must stay in the store as well.
    EXPECT_TRUE(folder_with_path("Work"));
}

TEST_F(OrganizeModelTest, ARefusedRemovalTellsTheUserWhyInASentence) {
    struct row {
        const char* path;
        const char* shown;
        const char* says;
    };
    // Gmail refuses STARRED as the fake does; Work is refused here.
    const row rows[] = {{"STARRED", "Starred", "one of Gmail's own labels"},
                        {"Work", "Work", "Try again later"}};
    // The pattern names Work's own label id, so this rule leaves STARRED alone and that one gets
    // the fake's own refusal.
    fake.failures().add(fake_google::failure_rule{
        .method = "DELETE",
        .path_pattern = ".*/labels/" + work->gmailLabelId().value_or("none"),
        .status = 400});
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        VKOPrefOrganizeModel model;
        ASSERT_TRUE(model.remove_label(folder_with_path(r.path), keep_error()));
        auto error = finish(model);
        ASSERT_TRUE(error);
        const auto& text = error->localized_description();
        // The name stands in curly quotes and in the form shown to the user, "Starred" and not the
        // path "STARRED".
        EXPECT_NE(text.find(std::string("\u201c") + r.shown + "\u201d"), std::string::npos) << text;
        EXPECT_NE(text.find(r.says), std::string::npos) << text;
        // Words from the transport and the fake's address have no place in a sentence meant for
        // the user.
        for (const char* detail : {"http", "HTTP", "status", "127.0.0.1"})
            EXPECT_EQ(text.find(detail), std::string::npos) << text;
        EXPECT_TRUE(folder_with_path(r.path));
        // The space after the name ends the match, so a label whose name merely begins with the
        // same letters isn't counted. The entry is expected once per failed removal.
        EXPECT_EQ(logged_count(std::string("remove_label ") + r.shown + " "), 1u)
            << "the details stay in the log";
    }
}

}  // namespace
}  // namespace kova_test
