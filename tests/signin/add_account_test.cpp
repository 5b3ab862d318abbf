// Adding an account end to end against the fake of Google: the browser step
// answered by the demo's $BROWSER program, the redirect handed back the way
// the application's URL handler does it, and the completing steps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "app/startup/account_setup.h"
#include "google/account_manager.h"
#include "google/account_operations.h"
#include "google/account_startup.h"
#include "google/add_account_operation.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "store/query/fetch_clauses.h"
#include "tests/google/accounts_fixture.h"

using namespace kova_test;
using platform::entity::key;

namespace {

// The add flow's windows without a display: records what was shown and
// answers the welcome screen at once with `answer`.
class fake_screens final : public VKOAddAccountCreateViewControllerProtocol {
  public:
    VKOAccountPushNewsletterChoose answer;
    std::function<void()> cancel;
    int waits_shown = 0;
    int waits_closed = 0;
    int screens_shown = 0;

    std::function<void()> show_sign_in_wait(std::function<void()> c) override {
        EXPECT_TRUE(platform::is_main_thread());
        ++waits_shown;
        cancel = std::move(c);
        return [this] { ++waits_closed; };
    }
    std::shared_ptr<VKOAddAccountViewControllerProtocol> create_view_controller(
        std::shared_ptr<VKOAccountShadow> shadow,
        std::weak_ptr<VKOAddAccountResultViewControllerProtocol> delegate) override {
        auto screen = std::make_shared<VKOAddAccountViewControllerProtocol>();
        screen->account_shadow = std::move(shadow);
        screen->add_account_result_delgatex = std::move(delegate);
        return screen;
    }
    void present_controller(
        const std::shared_ptr<VKOAddAccountViewControllerProtocol>& screen) override {
        EXPECT_TRUE(platform::is_main_thread());
        ++screens_shown;
        if (auto delegate = screen->add_account_result_delgatex.lock())
            delegate->add_account_answered(answer);
    }
};

class AddAccountTest : public AccountsTest {
  protected:
    void SetUp() override {
        AccountsTest::SetUp();
        handed_to_kova = root / "redirect.url";
        // Stands in for `kova <address>`: writes down the address it was
        // given, whole, under its name at once (the test waits for the name).
        const auto kova = root / "kova-open";
        std::ofstream(kova) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << handed_to_kova.string()
                            << ".part' && mv '" << handed_to_kova.string() << ".part' '"
                            << handed_to_kova.string() << "'\n";
        ::chmod(kova.c_str(), 0700);
        setenv("BROWSER", KOVA_SOURCE_DIR "/scripts/demo-browser", 1);
        setenv("KOVA_DEMO_PROGRAM", kova.c_str(), 1);
        install_account_services(holder);
    }

    void TearDown() override {
        VKOAccountServices::set_list_folders_factory({});
        platform::set_clock(nullptr);
        AccountsTest::TearDown();
    }

    // Queues an add on the shared manager's account queue.
    void start_add() {
        VKOAccountManager::shared()->add_account(std::nullopt, screens,
                                                 [this](std::optional<VKOError> error) {
                                                     outcome = std::move(error);
                                                     done = true;
                                                 });
    }

    // The redirect the $BROWSER program handed to Kova.
    std::string redirect() {
        EXPECT_TRUE(run_until([&] { return std::filesystem::exists(handed_to_kova); },
                              std::chrono::seconds(60)));
        std::ifstream in(handed_to_kova);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::size_t account_rows() {
        std::size_t n = 0;
        write([&](transaction& tx) {
            n = tx.fetch<VKOAccount>(key("accountType") != raw_value(account_type::all)).size();
        });
        return n;
    }

    // Another operation queued on the account queue still runs.
    void expect_queue_free() {
        auto probe = std::make_shared<VKOBaseOperation>();
        probe->set_execute_block(
            [](const std::shared_ptr<VKOBaseOperation>& op) { op->finish({}, nullptr); });
        VKOAccountManager::shared()->account_queue.add_operation(probe);
        EXPECT_TRUE(run_until([&] { return probe->is_finished(); }));
    }

    std::shared_ptr<VKOGmailAuthFlowSlot> holder = std::make_shared<VKOGmailAuthFlowSlot>();
    std::shared_ptr<fake_screens> screens = std::make_shared<fake_screens>();
    std::filesystem::path handed_to_kova;
    std::optional<VKOError> outcome;
    std::atomic<bool> done{false};
};

TEST_F(AddAccountTest, TheBrowserRedirectAddsTheAccountReadyForUse) {
    std::shared_ptr<VKOAccount> carol;
    write([&](transaction& tx) { carol = add_account(tx, "carol@example.net", 7); });
    screens->answer.push = true;

    start_add();
    auto url = redirect();
    ASSERT_TRUE(holder->my_gmail_oauth_flow());
    EXPECT_EQ(screens->waits_shown, 1);

    // Only this flow's redirect with this flow's state resumes it.
    auto state_at = url.find("state=");
    ASSERT_NE(state_at, std::string::npos);
    auto forged = url;
    forged.replace(state_at + 6, 4, "XXXX");
    EXPECT_FALSE(resume_gmail_oauth_flow(*holder, forged));
    EXPECT_TRUE(holder->my_gmail_oauth_flow());
    EXPECT_TRUE(resume_gmail_oauth_flow(*holder, url));
    EXPECT_FALSE(holder->my_gmail_oauth_flow());
    EXPECT_FALSE(resume_gmail_oauth_flow(*holder, url));

    ASSERT_TRUE(run_until([&] { return done.load(); }, std::chrono::seconds(60)));
    ASSERT_FALSE(outcome) << outcome->localized_description();
    EXPECT_EQ(screens->waits_closed, 1);
    EXPECT_EQ(screens->screens_shown, 1);

    std::string zguid;
    write([&](transaction& tx) {
        auto ann = tx.fetch_one<VKOAccount>(key("mail") == std::string("ann@example.com"));
        ASSERT_TRUE(ann);
        zguid = ann->zguid().value_or("");
        // The welcome screen's answer.
        EXPECT_EQ(ann->pushState(), raw_value(push_condition::p_add));
        EXPECT_EQ(ann->newsletterState(), raw_value(newsletter_condition::none));
        // Renumbered by the present order: ann (0 when made), then carol (7).
        EXPECT_EQ(ann->order(), 0);
        EXPECT_EQ(account_in(tx, carol)->order(), 1);
        // Labels listed into folders; send-as addresses merged into aliases.
        auto inbox = tx.fetch_one<VKOFolder>(key("account") == ann &&
                                             key("folderType") == raw_value(folder_type::inbox));
        EXPECT_TRUE(inbox);
        auto alias = tx.fetch_one<VKOAlias>(key("mail") == std::string("ann@work.example.net"));
        ASSERT_TRUE(alias);
        // Two enabled accounts now: the all-accounts entry is shown.
        auto entry = VKOAccountQueryUtility::fetch_account_of_type(tx);
        if (entry) {
            EXPECT_EQ(entry->accountState(), raw_value(account_state::enabled));
        }
    });
    // The session lives in the credential store, with the identity that the
    // authorised profile answer gave.
    auto item = credentials->read(zguid);
    ASSERT_TRUE(item);
    auto session = platform::google::unarchive_authorization(item->token_data);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->user_email, "ann@example.com");
    EXPECT_FALSE(session->refresh_token.empty());

    auto selected = VKOAccountManager::shared()->my_selected_account();
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->mail(), "ann@example.com");
    EXPECT_EQ(platform::user_defaults::shared().string("last_email"), "ann@example.com");
}

TEST_F(AddAccountTest, AFailedLabelListingIsReportedYetTheAccountIsSelectedWithItsAliases) {
    fake.failures().add(
        {.method = "GET", .path_pattern = "/gmail/v1/users/[^/]+/labels", .status = 403});
    start_add();
    ASSERT_TRUE(resume_gmail_oauth_flow(*holder, redirect()));
    ASSERT_TRUE(run_until([&] { return done.load(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->is(gmail_error::user_canceled)) << outcome->localized_description();

    write([&](transaction& tx) {
        auto ann = tx.fetch_one<VKOAccount>(key("mail") == std::string("ann@example.com"));
        ASSERT_TRUE(ann) << outcome->localized_description();
        EXPECT_FALSE(tx.fetch_one<VKOFolder>(key("account") == ann &&
                                             key("folderType") == raw_value(folder_type::inbox)));
        EXPECT_TRUE(tx.fetch_one<VKOAlias>(key("mail") == std::string("ann@work.example.net")));
    });
    auto selected = VKOAccountManager::shared()->my_selected_account();
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->mail(), "ann@example.com");
}

TEST_F(AddAccountTest, ACancelledSignInStoresNothingAndFreesTheQueue) {
    // A browser that never answers.
    setenv("BROWSER", "true", 1);
    start_add();
    ASSERT_TRUE(run_until([&] { return screens->cancel != nullptr; }));
    auto flow = holder->my_gmail_oauth_flow();
    ASSERT_TRUE(flow);

    screens->cancel();
    ASSERT_TRUE(run_until([&] { return done.load(); }));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->is(gmail_error::user_canceled));
    EXPECT_EQ(account_rows(), 0u);
    EXPECT_TRUE(run_until([&] { return screens->waits_closed == 1; }));
    EXPECT_EQ(screens->screens_shown, 0);
    // A late redirect of the cancelled flow is refused.
    EXPECT_FALSE(
        flow->resume(flow->request().redirect_uri + "?code=x&state=" + flow->request().state));
    EXPECT_FALSE(holder->my_gmail_oauth_flow());
    expect_queue_free();
}

// A keyring that answers reads as empty and refuses to keep anything, as a
// locked collection whose unlock prompt was dismissed.
class refusing_store final : public platform::credential_store {
  public:
    explicit refusing_store(std::string reason) : reason_(std::move(reason)) {}
    std::optional<platform::account_credentials> read(std::string_view) override {
        return std::nullopt;
    }
    void write(std::string_view, const platform::account_credentials&) override {
        throw platform::credential_store_error(reason_);
    }
    void remove(std::string_view) override { throw platform::credential_store_error(reason_); }

  private:
    std::string reason_;
};

TEST_F(AddAccountTest, AGrantTheKeyringDoesNotKeepFailsTheAddAndLeavesNoAccount) {
    const struct {
        const char* keyring;
        std::shared_ptr<platform::credential_store> store;
        const char* reason;
    } cases[] = {
        {"no Secret Service",
         platform::make_unavailable_credential_store(
             "Secret Service unavailable: no owner of org.freedesktop.secrets"),
         "no owner of org.freedesktop.secrets"},
        {"a locked collection",
         std::make_shared<refusing_store>(
             "Secret Service: cannot write the account item: the keyring is locked"),
         "the keyring is locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyring);
        platform::set_current_credential_store(c.store);
        std::filesystem::remove(handed_to_kova);
        done = false;
        outcome.reset();
        start_add();
        ASSERT_TRUE(resume_gmail_oauth_flow(*holder, redirect()));
        ASSERT_TRUE(run_until([&] { return done.load(); }, std::chrono::seconds(60)));
        ASSERT_TRUE(outcome) << "an add whose grant was not kept reported success";
        EXPECT_EQ(outcome->domain(), "credential_store");
        const auto& text = outcome->localized_description();
        EXPECT_NE(text.find("keyring"), std::string::npos) << text;
        EXPECT_NE(text.find("ann@example.com"), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_EQ(account_rows(), 0u);
        EXPECT_EQ(screens->screens_shown, 0);
        // No account folder was left behind either.
        std::size_t folders = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator(root / "Files"))
            ++folders;
        EXPECT_EQ(folders, 0u);
        expect_queue_free();
    }
}

TEST_F(AddAccountTest, AnAccountWhoseGrantIsGoneIsSignedOutAndSigningInAgainGivesItANewOne) {
    std::string ann, bob;
    write([&](transaction& tx) {
        ann = add_account(tx, "ann@example.com")->zguid().value();
        bob = add_account(tx, "bob@example.net", 1)->zguid().value();
    });
    // A later start: the keyring no longer holds ann's grant; bob's is there.
    credentials->remove(ann);
    auto next_start = [] { install_store_hooks([](std::function<void()> work) { work(); }); };
    next_start();
    std::mutex mutex;
    std::vector<std::string> shown;
    VKOAccountServices::set_signed_out_presenter([&](const std::string& mail, signed_out_reason) {
        std::lock_guard lock(mutex);
        shown.push_back(mail);
    });
    auto signed_out = [&] {
        run(std::make_shared<VKOAccountCheckSignedOutOperation>());
        std::lock_guard lock(mutex);
        return std::exchange(shown, {});
    };
    // A keyring that cannot be asked proves nothing: no account is signed out.
    platform::set_current_credential_store(
        platform::make_unavailable_credential_store("Secret Service unavailable: not running"));
    EXPECT_EQ(signed_out(), std::vector<std::string>{});
    platform::set_current_credential_store(credentials);
    next_start();
    EXPECT_EQ(signed_out(), std::vector<std::string>{"ann@example.com"});

    int push_state = -1;
    write([&](transaction& tx) {
        auto row = tx.fetch<VKOAccount>(key("mail") == std::string("ann@example.com")).front();
        row->set_pushState(raw_value(push_condition::p_done));
    });
    // The welcome screen's answer would turn push off again.
    screens->answer.push = false;
    start_add();
    ASSERT_TRUE(resume_gmail_oauth_flow(*holder, redirect()));
    ASSERT_TRUE(run_until([&] { return done.load(); }, std::chrono::seconds(60)));
    ASSERT_FALSE(outcome) << outcome->localized_description();
    write([&](transaction& tx) {
        auto rows = tx.fetch<VKOAccount>(key("mail") == std::string("ann@example.com"));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]->zguid(), ann);
        push_state = rows[0]->pushState();
    });
    // The account was kept: it is not welcomed as a new one, and keeps
    // what the user chose for it.
    EXPECT_EQ(screens->screens_shown, 0);
    EXPECT_EQ(push_state, raw_value(push_condition::p_done));
    auto item = credentials->read(ann);
    ASSERT_TRUE(item);
    auto session = platform::google::unarchive_authorization(item->token_data);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->user_email, "ann@example.com");
    next_start();
    EXPECT_EQ(signed_out(), std::vector<std::string>{});
    ASSERT_TRUE(credentials->read(bob));
}

TEST_F(AddAccountTest, ASignInWithoutRedirectIsAbandonedAfterTenMinutes) {
    auto clock = std::make_shared<platform::manual_clock>();
    platform::set_clock(clock);
    setenv("BROWSER", "true", 1);
    start_add();
    ASSERT_TRUE(run_until([&] { return screens->cancel != nullptr; }));

    clock->advance(VKOStartAddAccountMacOperation::abandon_after - std::chrono::seconds(1));
    EXPECT_FALSE(run_until([&] { return done.load(); }, std::chrono::milliseconds(200)));

    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(run_until([&] { return done.load(); }));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->is(gmail_error::user_canceled));
    EXPECT_EQ(account_rows(), 0u);
    EXPECT_EQ(screens->screens_shown, 0);
    expect_queue_free();
}

}  // namespace
