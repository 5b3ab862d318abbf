// The account manager's selection and lists, and the account steps of every
// start, with the main loop turning.
#include <gtest/gtest.h>

#include <atomic>

#include "google/account_manager.h"
#include "google/account_operations.h"
#include "google/account_startup.h"
#include "google/all_accounts.h"
#include "platform/entity/main_context.h"
#include "tests/google/accounts_fixture.h"

using namespace kova_test;
using platform::entity::key;

namespace {

// Notes the manager's calls as plain values, so a test can compare whole sequences. Only the
// number of threads is kept, not which ones.
struct recorder : VKOAccountManagerEventProtocol {
    struct call {
        std::string account, folder;
        std::size_t threads;
        account_event_type event;
        bool flag;
        bool operator==(const call&) const = default;
    };
    std::vector<call> calls;
    void account_event(const std::shared_ptr<VKOAccount>& account,
                       const std::shared_ptr<VKOFolder>& folder,
                       const std::vector<std::shared_ptr<VKOThread>>& threads,
                       account_event_type event, bool flag) override {
        // A missing account or folder is written as "-", while one that exists without an address
        // or path gives an empty string, so the two cases stay apart in a failed comparison.
        calls.push_back({account ? account->mail().value_or("") : "-",
                         folder ? folder->path().value_or("") : "-", threads.size(), event, flag});
    }
};

using ev = account_event_type;

class AccountManagerTest : public AccountsTest {
  protected:
    // The "All" entry is created in the store before the manager exists, and the listener joins
    // last, so the recorded calls begin with what the test itself does.
    void SetUp() override {
        AccountsTest::SetUp();
        run(std::make_shared<VKOAllAccountCreateOperation>());
        manager = std::make_shared<VKOAccountManager>();
        listener = std::make_shared<recorder>();
        manager->multi_delegate.add(listener);
    }

    // An account with an inbox and one label, unless told otherwise.
    void add(const std::string& mail, std::int16_t order, bool enabled = true,
             bool with_inbox = true) {
        // Without an inbox the account gets no folder at all: the early return skips "Work" too.
        write([&](transaction& tx) {
            auto a = add_account(tx, mail, order, enabled);
            if (!with_inbox) return;
            for (auto [type, path] : {std::pair{folder_type::inbox, "INBOX"},
                                      std::pair{folder_type::generic, "Work"}}) {
                auto f = tx.insert<VKOFolder>();
                f->set_account(a);
                f->set_folderType(raw_value(type));
                f->set_path(std::string(path));
            }
        });
        // The main context sees the commit once the loop has turned.
        run_until([&] { return live(mail) != nullptr; });
    }

    // Fetches from the main context, which the manager's selection is compared against. The tests
    // compare these pointers directly, so they count on getting the same object for the same row,
    // and on null for an unknown address.
    std::shared_ptr<VKOAccount> live(const std::string& mail) {
        return std::static_pointer_cast<VKOAccount>(
            platform::entity::main_context::shared()->fetch_one(
                {VKOAccount::entity_name, key("mail") == mail}));
    }
    std::shared_ptr<VKOFolder> live_folder(const std::string& mail, const std::string& path) {
        return std::static_pointer_cast<VKOFolder>(
            platform::entity::main_context::shared()->fetch_one(
                {VKOFolder::entity_name, key("account.mail") == mail && key("path") == path}));
    }
    // Returns the threads found in the main context, not only the n new ones, so it gives exactly
    // n only while the store had none before. It waits for the commit to reach the main context
    // before fetching.
    std::vector<std::shared_ptr<VKOThread>> threads(int n) {
        std::vector<std::shared_ptr<VKOThread>> out;
        write([&](transaction& tx) {
            for (int i = 0; i < n; ++i) tx.insert<VKOThread>();
        });
        run_until([&] {
            return platform::entity::main_context::shared()->count({VKOThread::entity_name}) >= n;
        });
        for (auto& o : platform::entity::main_context::shared()->fetch({VKOThread::entity_name}))
            out.push_back(std::static_pointer_cast<VKOThread>(o));
        return out;
    }
    // Hands over the recorded calls and empties the list, so an expectation covers only what
    // happened since the previous take().
    std::vector<recorder::call> take() { return std::exchange(listener->calls, {}); }

    std::shared_ptr<VKOAccountManager> manager;
    std::shared_ptr<recorder> listener;
};

TEST_F(AccountManagerTest, SelectionCallsTheListenersOncePerChange) {
    add("ann@example.com", 0);
    add("carol@example.net", 1, true, false);
    auto ann = live("ann@example.com");
    std::vector<std::string> refreshed;
    bool cycle = false;
    // The first function is read at the time of a selection, so changing cycle later switches the
    // refreshing on. The second one records the folders that were asked to refresh.
    VKOAccountServices::set_app_cycle(
        [&] { return cycle; },
        [&](const std::shared_ptr<VKOFolder>& f) { refreshed.push_back(*f->path()); });

    // Choosing an account also chooses its inbox. The listeners hear this as one folder_changed
    // call whose flag is false although true was passed, and the address is remembered under
    // last_email.
    manager->select_account(ann, true);
    EXPECT_EQ(
        take(),
        (std::vector<recorder::call>{{"ann@example.com", "INBOX", 0, ev::folder_changed, false}}));
    EXPECT_EQ(platform::user_defaults::shared().string("last_email"), "ann@example.com");

    manager->select_account(ann, true);
    EXPECT_TRUE(take().empty()) << "the current account again";

    auto two = threads(2);
    // The same threads with another flag count as a change. The third call keeps the flag and only
    // swaps the order of the two threads, and that is no change, so two calls are recorded for
    // three selections.
    manager->select_threads(two, true);
    manager->select_threads(two, false);
    manager->select_threads({two[1], two[0]}, false);
    EXPECT_EQ(take(), (std::vector<recorder::call>{
                          {"ann@example.com", "INBOX", 2, ev::threads_changed, true},
                          {"ann@example.com", "INBOX", 2, ev::threads_changed, false}}));

    // From here folder selections refresh. The inbox chosen earlier is absent from the list
    // because cycle was still false, and the repeated selection of "Work" adds neither a call nor
    // a refresh.
    cycle = true;
    manager->select_folder(live_folder("ann@example.com", "Work"), true);
    manager->select_folder(live_folder("ann@example.com", "Work"), true);
    EXPECT_EQ(
        take(),
        (std::vector<recorder::call>{{"ann@example.com", "Work", 0, ev::folder_changed, true}}));
    EXPECT_EQ(refreshed, std::vector<std::string>{"Work"});

    // No inbox yet: the account is current, the old folder stays.
    manager->select_account(live("carol@example.net"), true);
    EXPECT_EQ(
        take(),
        (std::vector<recorder::call>{{"carol@example.net", "Work", 0, ev::account_changed, true}}));

    // Puts two threads into the selection and throws the resulting call away, so the clearing
    // below starts from a selection that is not empty.
    manager->select_threads(two, false);
    take();
    manager->select_account(nullptr, true);
    // Clearing the account reports the folder first and the account second. Both calls still name
    // the outgoing account, and the thread count of 0 shows that the selected threads went too.
    EXPECT_EQ(take(), (std::vector<recorder::call>{
                          {"carol@example.net", "-", 0, ev::folder_changed, false},
                          {"carol@example.net", "-", 0, ev::account_changed, true}}));
    EXPECT_EQ(refreshed.size(), 1u);
}

TEST_F(AccountManagerTest, ListsAndLookUps) {
    add("ann@example.com", 0);
    add("carol@example.net", 1, false);
    write([&](transaction& tx) {
        add_alias(tx, tx.fetch_one<VKOAccount>(key("mail") == "ann@example.com"), "al@example.com");
    });
    // The look-ups below read the main context, which sees the alias only after the loop has
    // turned.
    run_until([&] { return live("al@example.com") != nullptr; });
    auto mails = [](const std::vector<std::shared_ptr<VKOAccount>>& rows) {
        std::vector<std::string> out;
        for (auto& r : rows) out.push_back(r->mail().value_or(""));
        return out;
    };
    using list = std::vector<std::string>;
    // The argument true leaves out the "All" entry. The alias appears in none of the lists, and
    // the disabled account is missing only from enabled_accounts.
    EXPECT_EQ(mails(manager->real_accounts(false)),
              (list{"All", "ann@example.com", "carol@example.net"}));
    EXPECT_EQ(mails(manager->real_accounts(true)), (list{"ann@example.com", "carol@example.net"}));
    EXPECT_EQ(mails(manager->enabled_accounts(true)), (list{"ann@example.com"}));
    EXPECT_EQ(manager->account_with_mail(" Ann@Example.com"), live("ann@example.com"));
    EXPECT_EQ(manager->account_with_mail("al@example.com"), nullptr);
    EXPECT_EQ(manager->account_with_mail("All"), live("All"));

    // The answer depends on the current selection: null with no folder selected, the account's own
    // inbox when the inbox of "All" is selected, and otherwise the selected folder itself, even
    // when it belongs to another account.
    EXPECT_EQ(manager->selected_folder_for_account(live("ann@example.com")), nullptr);
    manager->select_folder(live_folder("All", "Inbox"), false);
    EXPECT_EQ(manager->selected_folder_for_account(live("ann@example.com")),
              live_folder("ann@example.com", "INBOX"));
    manager->select_folder(live_folder("ann@example.com", "Work"), false);
    EXPECT_EQ(manager->selected_folder_for_account(live("carol@example.net")),
              live_folder("ann@example.com", "Work"));
}

TEST_F(AccountManagerTest, RemovingOrDisablingTheCurrentAccountSelectsAnother) {
    add("ann@example.com", 0);
    add("bob@example.org", 1);
    add("carol@example.net", 2);
    manager->select_account(live("bob@example.org"), false);
    // The selection step finishes on the main thread: turn the loop meanwhile.
    std::atomic<int> done = 0;
    // done goes from 0 to 1 on success or 2 on an error, so the wait ends in both cases and the
    // check after it tells them apart.
    manager->set_account_state(live("bob@example.org"), account_state::disabled,
                               [&](std::optional<VKOError> e) { done = e ? 2 : 1; });
    ASSERT_TRUE(run_until([&] { return done != 0; }));
    EXPECT_EQ(done, 1);
    // Two enabled accounts remain: the entry is shown and chosen.
    ASSERT_TRUE(run_until([&] { return manager->my_selected_account() == live("All"); }));

    manager->select_account(live("ann@example.com"), false);
    auto remove = std::make_shared<VKORemoveAccountOperation>();
    // Bob was disabled above, so once ann is removed only carol is left enabled.
    remove->account = live("ann@example.com");
    remove->xaccount_protocol = manager;
    run(remove);
    EXPECT_FALSE(remove->error());
    // One enabled account remains: the entry is hidden, carol is chosen.
    ASSERT_TRUE(
        run_until([&] { return manager->my_selected_account() == live("carol@example.net"); }));
    // The replacement comes with its inbox selected, not with the folder of the removed account.
    EXPECT_EQ(manager->my_selected_folder(), live_folder("carol@example.net", "INBOX"));
}

class StartUpTest : public AccountManagerTest {
  protected:
    // Runs the start-up step with a sign-in that ends with `sign_in_error`.
    std::shared_ptr<VKOBaseOperation> start(std::optional<VKOError> sign_in_error = std::nullopt) {
        // Stands in for the real sign-in with a step that counts its run and then fails or
        // succeeds as told. The error is captured by value because the factory stays installed
        // after start() has returned.
        VKOAccountServices::set_add_account_factory(
            [this, sign_in_error](const std::optional<std::string>&, const auto&) {
                auto op = std::make_shared<VKODataOperation<std::monostate>>();
                op->data_block = [this, sign_in_error](transaction&) -> std::monostate {
                    ++sign_ins;
                    // An error thrown in the data block becomes the error of the operation, and
                    // the test expects the start-up step to end with an error as well.
                    if (sign_in_error) throw *sign_in_error;
                    return {};
                };
                return op;
            });
        VKOAccountServices::set_error_presenter(
            [this](const VKOError& e) { presented.push_back(e); });
        auto op = VKOCreateAccountManagerOperation::make(manager, nullptr);
        run(op);
        return op;
    }
    // Gives "-" when no account is current, so the tests can compare plain text.
    std::string selected() {
        auto a = manager->my_selected_account();
        return a ? a->mail().value_or("") : "-";
    }

    std::atomic<int> sign_ins = 0;
    std::vector<VKOError> presented;
};

TEST_F(StartUpTest, NoEnabledAccountOffersTheSignIn) {
    struct row {
        bool with_disabled_account;
        std::optional<VKOError> sign_in_error;
        bool shown;
    };
    // A sign-in cancelled by the user is not presented, but another failure is. The store is kept
    // between rows: the disabled account added for the second row is still there in the third,
    // whose false only means that none is added.
    for (auto [disabled, error, shown] :
         {row{false, VKOError(gmail_error::user_canceled), false},
          row{true, VKOError(gmail_error::user_canceled), false},
          row{false, VKOError(data_error::missing_operation), true}}) {
        if (disabled) add("off@example.com", 0, false);
        // Both records would otherwise carry over from the row before.
        presented.clear();
        sign_ins = 0;
        auto op = start(error);
        EXPECT_EQ(sign_ins, 1);
        ASSERT_TRUE(op->error());
        EXPECT_EQ(presented.size(), shown ? 1u : 0u);
        EXPECT_EQ(selected(), "-");
        write([&](transaction& tx) {
            // With no enabled account the "All" entry has to stay hidden, which is state 0.
            EXPECT_EQ(VKOAccountQueryUtility::fetch_account_of_type(tx)->accountState(), 0);
        });
    }
}

TEST_F(StartUpTest, TheCurrentAccountIsTheRememberedOneElseTheEntryElseTheFirst) {
    add("ann@example.com", 1);
    add("bob@example.org", 0, false);
    auto& defaults = platform::user_defaults::shared();
    struct row {
        std::optional<std::string> remembered;
        bool second_enabled;
        std::string want;
    };
    // Bob has order 0 and ann order 1, yet ann is chosen while bob is disabled, even if bob is
    // remembered. A remembered address is matched without regard to case or outer spaces. An alias
    // does not count as a remembered account, so with two enabled accounts the choice falls to
    // "All".
    for (auto& [remembered, second, want] :
         {row{std::nullopt, false, "ann@example.com"},
          row{std::string("bob@example.org"), false, "ann@example.com"},
          row{std::string("bob@example.org"), true, "bob@example.org"},
          row{std::string(" ANN@example.com"), true, "ann@example.com"},
          row{std::string("al@example.com"), true, "All"}}) {
        SCOPED_TRACE(remembered.value_or("none") + (second ? " two" : " one"));
        write([&](transaction& tx) {
            tx.fetch_one<VKOAccount>(key("mail") == "bob@example.org")
                ->set_accountState(second ? 1 : 0);
            auto ann = tx.fetch_one<VKOAccount>(key("mail") == "ann@example.com");
            // The rows share one store, so the alias is added only the first time.
            if (ann->aliases().empty()) add_alias(tx, ann, "al@example.com");
        });
        // Starts the row with no current account. This comes before last_email is set, because
        // selecting an account writes that setting itself.
        manager->select_account(nullptr, false);
        if (remembered)
            defaults.set_string("last_email", *remembered);
        else
            defaults.remove("last_email");
        auto op = start();
        EXPECT_FALSE(op->error());
        // With an enabled account in the store the sign-in is not offered, whichever account ends
        // up selected.
        EXPECT_EQ(sign_ins, 0);
        EXPECT_EQ(selected(), want);
        write([&](transaction& tx) {
            // The entry follows the number of enabled accounts: shown with two, hidden with one.
            EXPECT_EQ(VKOAccountQueryUtility::fetch_account_of_type(tx)->accountState(),
                      second ? 1 : 0);
        });
    }
}

}  // namespace
