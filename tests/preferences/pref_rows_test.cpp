// The preference rows' logic: what the pop-ups list and select, what the
// check rows and choosers store, read back from the file and the defaults.
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "Core/preferences/preference_data.h"
#include "platform/entity/main_context.h"
#include "preferences/model/pref_rows.h"
#include "tests/support/fresh_folder.h"
#include "tests/support/mail_fixture.h"

namespace kova_test {
namespace {

// Runs each test over a preferences folder of its own and five accounts that differ in what the
// lists filter on: ann and bob are enabled, off is disabled, the fourth has the alias flag, and
// the fifth is of type all with order -1. The lists the tests expect follow from these values, so
// changing one here changes several tests.
class PrefRowsTest : public MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        // The shared preference store outlives each fixture object, so a new folder name for every
        // test (prefs_1, prefs_2 and so on) keeps values saved by one test from being loaded by
        // the next.
        prefs_folder_ = fresh_folder("prefs_" + std::to_string(++count_));
        VKOPreferenceData::shared().load(prefs_folder_);
        defaults_ = std::make_unique<platform::user_defaults>(prefs_folder_ / "defaults.json");
        write([&](transaction& tx) {
            ann = account(tx, "ann@example.com", 0, account_state::enabled);
            off = account(tx, "off@example.com", 1, account_state::disabled);
            bob = account(tx, "bob@example.com", 2, account_state::enabled);
            auto alias = account(tx, "alias@example.com", 3, account_state::enabled);
            alias->set_alias(1);
            auto all = account(tx, "all@example.com", -1, account_state::enabled);
            // This account is enabled, yet it appears in none of the expected lists; it is here so
            // that a list that lets it through fails.
            all->set_accountType(raw_value(account_type::all));
        });
        context_ = platform::entity::main_context::create(store_);
    }

    void TearDown() override {
        // Queued saves left at the end of the program would run while it
        // tears its statics down.
        VKOPreferenceData::shared().finish_pending();
        // The context was made from the store, so it is let go before the base fixture's own
        // teardown.
        context_.reset();
        MailStoreTest::TearDown();
    }

    static std::shared_ptr<VKOAccount> account(transaction& tx, const std::string& mail, int order,
                                               account_state state) {
        auto a = tx.insert<VKOAccount>();
        a->set_mail(mail);
        a->set_order(static_cast<std::int16_t>(order));
        a->set_accountType(raw_value(account_type::gmail));
        a->set_accountState(raw_value(state));
        a->set_alias(0);
        return a;
    }

    // What a second store reads from preference.plist once the saves ran.
    std::any stored_in_file(const std::string& key) {
        VKOPreferenceData::shared().get(key);
        // The empty block waits behind the saves already queued, so sync returns after they have
        // run. Without it the second store could load the file before the new value is in it.
        VKOPreferenceData::shared().queue_save.sync([] {});
        // A separate instance loaded from the folder knows only what the file holds, so a value
        // that stayed in the shared store's memory cannot pass for a saved one.
        VKOPreferenceData reread;
        reread.load(prefs_folder_);
        return reread.get(key);
    }

    static std::vector<std::string> titles(const std::vector<VKOPrefMenuItem>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i.title);
        return out;
    }

    // Both the sender menu and the reply menu are built from this one list, fetched with the
    // sender model's clauses.
    std::vector<std::shared_ptr<VKOAccount>> sender_accounts() {
        return pref_accounts(context_, VKOPrefChooseSenderModel::account_list_clauses());
    }

    std::filesystem::path prefs_folder_;
    std::unique_ptr<platform::user_defaults> defaults_;
    std::shared_ptr<platform::entity::main_context> context_;
    std::shared_ptr<VKOAccount> ann, off, bob;
    static inline int count_ = 0;
};

TEST_F(PrefRowsTest, SenderMenusListTheirFixedItemsASeparatorAndEveryAddressInOrder) {
    // The disabled account and the alias are listed too. The sequence is that of the order field,
    // 0 to 3, not the alphabet, which would put alias first.
    const std::vector<std::string> addresses = {"ann@example.com", "off@example.com",
                                                "bob@example.com", "alias@example.com"};
    auto sender = VKOPrefChooseSenderModel().make_menu(sender_accounts());
    ASSERT_EQ(sender.sections.size(), 2u) << "one separator between the sections";
    EXPECT_EQ(titles(sender.sections[0]),
              (std::vector<std::string>{"Selected Account", "Last Used", "Ask"}));
    EXPECT_EQ(titles(sender.sections[1]), addresses);

    auto reply = VKOPrefChooseGlobalReplyModel().make_menu(sender_accounts());
    ASSERT_EQ(reply.sections.size(), 2u);
    EXPECT_EQ(titles(reply.sections[0]), (std::vector<std::string>{"Selected Account"}));
    EXPECT_EQ(titles(reply.sections[1]), addresses);
}

TEST_F(PrefRowsTest, TheStoredSenderValueSelectsItsItem) {
    struct row {
        const char* name;
        std::any stored;
        std::string selected_title;
    };
    // The last two rows are the fallback: text that matches no item and a value that is not text
    // both select the first item.
    const row rows[] = {
        {"ask", std::string("pref_ask"), "Ask"},
        {"last used", std::string("pref_last_used"), "Last Used"},
        {"selected account", std::string("pref_selected_accont"), "Selected Account"},
        {"a listed address", std::string("bob@example.com"), "bob@example.com"},
        {"an alias", std::string("alias@example.com"), "alias@example.com"},
        {"an unknown address", std::string("gone@example.com"), "Selected Account"},
        {"a number", std::int64_t{2}, "Selected Account"},
    };
    VKOPrefChooseSenderModel model;
    // One menu serves all rows, because select_current reads the stored value at each call. Its
    // result counts through the items of all sections: bob is third in the address section, but
    // index 2 of the whole list is Ask.
    const auto menu = model.make_menu(sender_accounts());
    const auto items = menu.items();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        VKOPreferenceData::shared().set(model.pref_key, r.stored);
        EXPECT_EQ(items.at(model.select_current(menu)).title, r.selected_title);
    }
    // The unknown address stays stored until the user chooses again.
    VKOPreferenceData::shared().set(model.pref_key, std::string("gone@example.com"));
    // The result is dropped because the call matters only for what it must not do, which is to
    // write the fallback over the stored text.
    model.select_current(menu);
    EXPECT_EQ(VKOPreferenceData::shared().get_string(model.pref_key), "gone@example.com");
}

TEST_F(PrefRowsTest, ChoosingASenderStoresTheAddressOrTheSettingText) {
    VKOPrefChooseGlobalReplyModel model;
    const auto items = model.make_menu(sender_accounts()).items();
    model.store_choice(items.back());
    // any_cast throws when the file holds nothing under the key or a value of another type, so
    // these checks cover the stored type as well as the text.
    EXPECT_EQ(std::any_cast<std::string>(stored_in_file("pref_global_reply")), "alias@example.com");
    // The front item is a fixed one, so what it stores is its setting text and not the title the
    // user sees.
    model.store_choice(items.front());
    EXPECT_EQ(std::any_cast<std::string>(stored_in_file("pref_global_reply")),
              "pref_selected_accont");
}

TEST_F(PrefRowsTest, CheckRowsStoreOneAndZeroAndShowWhatIsStored) {
    VKOPrefLabelCheckBoxModel row{"pref_always_reply_all"};
    row.store_state(true);
    // The check asks for an integer in the file: a value read back as a bool would make the cast
    // throw.
    EXPECT_EQ(std::any_cast<std::int64_t>(stored_in_file("pref_always_reply_all")), 1);
    EXPECT_TRUE(row.stored_state());
    row.store_state(false);
    EXPECT_EQ(std::any_cast<std::int64_t>(stored_in_file("pref_always_reply_all")), 0);
    EXPECT_FALSE(row.stored_state());

    // Text under a check key shows the box off; an empty key stores nothing.
    VKOPreferenceData::shared().set("pref_send_and_archive", std::string("yes"));
    EXPECT_FALSE(VKOPrefLabelCheckBoxModel{"pref_send_and_archive"}.stored_state());
    VKOPrefLabelCheckBoxModel{""}.store_state(true);
    EXPECT_FALSE(stored_in_file("").has_value());
}

TEST_F(PrefRowsTest, MarkAsReadTagsSelectAndStoreTheirItem) {
    struct row {
        std::int64_t tag;
        std::int64_t stored;
        std::string title;
    };
    // Tags 0 to 4 are stored as they are. A tag outside that range is stored as 0 and not moved to
    // the nearest valid one, so 5 gives 0 and not 4.
    const row rows[] = {
        {0, 0, "On Click"},
        {1, 1, "Mark on Click Delay 0.5s"},
        {2, 2, "Mark on Click Delay 1s"},
        {3, 3, "Mark on Click Delay 3s"},
        {4, 4, "Manually Mark as Read"},
        {5, 0, "On Click"},
        {-1, 0, "On Click"},
    };
    // Made once, before anything is stored: selected_index has to read the preference at each call
    // to follow the loop below.
    VKOPrefLabelPopUpModel pop_up{VKOPrefGeneralModel::mark_as_read_key,
                                  VKOPrefGeneralModel::make_mark_as_read_menu()};
    ASSERT_EQ(pop_up.pref_menu.sections.size(), 1u);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.tag);
        VKOPrefGeneralModel::store_mark_as_read(r.tag);
        EXPECT_EQ(std::any_cast<std::int64_t>(stored_in_file("pref_mark_as_read")), r.stored);
        EXPECT_EQ(pop_up.pref_menu.items().at(pop_up.selected_index()).title, r.title);
    }
    // A value stored elsewhere outside the tags shows the first item.
    VKOPreferenceData::shared().set("pref_mark_as_read", std::int64_t{9});
    EXPECT_EQ(pop_up.selected_index(), 0u);
}

TEST_F(PrefRowsTest, AccountChoosersListTheirAccountsAndRememberUnderTheirOwnKey) {
    VKOPrefChooseAccountModel organize("pref_organize_account_key", defaults_.get());
    VKOPrefSignatureChooseAccountModel signature(defaults_.get());
    // The organize list leaves out the disabled account and the alias, while the signature list
    // below keeps both.
    EXPECT_EQ(titles(organize.make_menu(context_).items()),
              (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
    EXPECT_EQ(titles(signature.make_menu(context_).items()),
              (std::vector<std::string>{"ann@example.com", "off@example.com", "bob@example.com",
                                        "alias@example.com"}));
    // Nothing remembered: the first account.
    EXPECT_EQ(organize.selected_account()->mail(), ann->mail());

    std::vector<std::shared_ptr<VKOAccount>> told;
    organize.account_chosen = [&](const std::shared_ptr<VKOAccount>& a) { told.push_back(a); };
    organize.store_choice(1);
    // Checked without running a main loop, so the callback has to be called before store_choice
    // returns.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]->mail(), bob->mail());
    EXPECT_EQ(organize.selected_account()->mail(), bob->mail());

    // The index counts in the chooser's own list. Index 1 was bob for the organize chooser, which
    // lists ann and bob, but it is off here, where the disabled account comes second.
    signature.store_choice(1);
    // A second reader opens the file right after the choices, with no wait in between, so
    // store_choice must have written it by the time it returns.
    platform::user_defaults reread(prefs_folder_ / "defaults.json");
    EXPECT_EQ(reread.text("pref_organize_account_key"), "bob@example.com");
    EXPECT_EQ(reread.text("pref_signature_account_key"), "off@example.com");

    // Each chooser selects its own remembered account when made again.
    VKOPrefChooseAccountModel organize_again("pref_organize_account_key", defaults_.get());
    organize_again.make_menu(context_);
    EXPECT_EQ(organize_again.selected_account()->mail(), bob->mail());
    VKOPrefSignatureChooseAccountModel signature_again(defaults_.get());
    signature_again.make_menu(context_);
    EXPECT_EQ(signature_again.selected_account()->mail(), off->mail());
}

TEST_F(PrefRowsTest, WithoutAccountsTheChooserIsEmptyAndSelectsNothing) {
    write([&](transaction& tx) {
        for (auto& a : tx.fetch<VKOAccount>()) tx.remove(a);
    });
    // A new context is made after the removal, so the result does not depend on how the one from
    // SetUp follows deleted accounts.
    context_ = platform::entity::main_context::create(store_);
    VKOPrefChooseAccountModel chooser("pref_organize_account_key", defaults_.get());
    EXPECT_TRUE(chooser.make_menu(context_).items().empty());
    EXPECT_FALSE(chooser.selected_account());
    // Index 0 is already out of range in an empty list; the call must return without writing the
    // key.
    chooser.store_choice(0);
    EXPECT_FALSE(defaults_->text("pref_organize_account_key"));
}

}  // namespace
}  // namespace kova_test
