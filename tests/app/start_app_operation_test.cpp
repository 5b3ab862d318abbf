/*
 * Drives the start-up operation against fake services and checks which calls it makes, in which
 * order, and which errors reach the user. The fakes write into one shared journal, either directly
 * or when an operation they handed out is executed. The fixture wires them into a service set,
 * queues the operation and blocks until the queue is empty, so a test can read the journal, the
 * presented errors and the shared log as soon as run() returns. The configuration paths are
 * process-wide, so each fixture sets them again.
 */
#include "app/startup/start_app_operation.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Core/config/config.h"
#include "tests/support/shared_log.h"

namespace {

// Every service call the chain makes, in order, from whichever thread.
struct journal {
    // Guards calls: a step may record from a queue thread while the test reads from its own, so
    // add() and snapshot() both take it.
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so the caller can compare it at leisure without seeing
    // later additions.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Makes an operation that journals its name when it is executed, not when it is made, so the
// journal shows the order of execution. The block holds the journal by reference, which must
// therefore outlive the operation; name and failure are copied in.
std::shared_ptr<VKOBaseOperation> step(journal& j, std::string name,
                                       std::optional<VKOError> failure = std::nullopt) {
    auto op = std::make_shared<VKOBaseOperation>();
    op->set_execute_block([&j, name, failure](const std::shared_ptr<VKOBaseOperation>& self) {
        j.add(name);
        // The throw comes after the name is recorded and instead of finish(). A failing step
        // therefore still shows in the journal, which is why the failing sign-in rows below expect
        // all eight calls.
        if (failure) throw *failure;
        self->finish({}, nullptr);
    });
    return op;
}

struct accounts final : VKOAccountsLaunchService {
    journal& j;
    // Read when the chain asks for the account operation, so a test has to set it before run().
    std::optional<VKOError> failure;
    explicit accounts(journal& j) : j(j) {}
    std::shared_ptr<VKOBaseOperation> make_create_account_manager_operation(
        std::shared_ptr<VKOAddAccountCreateViewControllerProtocol> factory) override {
        EXPECT_TRUE(factory);
        return step(j, "accounts", failure);
    }
    std::shared_ptr<VKOBaseOperation> make_all_aliases_list_operation() override {
        return step(j, "aliases");
    }
};

// Journals only the two calls that the chain is expected to make. It also plays the holder of the
// sign-in flow itself, so the reference it returns is valid for as long as the service is.
struct sync final : VKOSyncLaunchService, GmailAuthFlowProtocol {
    journal& j;
    explicit sync(journal& j) : j(j) {}
    void start_cycle() override { j.add("start_cycle"); }
    void idle_start() override { j.add("idle_start"); }
    void clean_folderless_messages(std::function<void(std::optional<VKOError>)>) override {}
    GmailAuthFlowProtocol& auth_flow_holder() override { return *this; }
    void clear_dock_badge() override {}
    std::shared_ptr<platform::oauth_flow_session> my_gmail_oauth_flow() const override {
        return {};
    }
    void set_my_gmail_oauth_flow(std::shared_ptr<platform::oauth_flow_session>) override {}
};

struct content final : VKOContentLaunchService {
    journal& j;
    explicit content(journal& j) : j(j) {}
    void ensure_attachment_manager() override { j.add("attachments"); }
    void load_render_html(const std::optional<std::filesystem::path>&) override {}
    void load_composer_html(const std::optional<std::filesystem::path>&) override {}
    void load_signature_html(const std::optional<std::filesystem::path>&) override {}
};

struct people final : VKOPeopleLaunchService {
    journal& j;
    explicit people(journal& j) : j(j) {}
    void prepare_icon_paths(const std::filesystem::path&) override { j.add("icons"); }
    std::shared_ptr<VKOBaseOperation> make_contact_import_operation() override {
        return step(j, "contacts");
    }
};

struct interface_delegate final : VKOStartAppOperationProtocol {
    journal& j;
    explicit interface_delegate(journal& j) : j(j) {}
    void load_interface() override { j.add("load_interface"); }
};

// The chain only hands the maker on; it never shows a window here.
struct factory final : VKOAddAccountCreateViewControllerProtocol {
    std::function<void()> show_sign_in_wait(std::function<void()>) override { return {}; }
    std::shared_ptr<VKOAddAccountViewControllerProtocol> create_view_controller(
        std::shared_ptr<VKOAccountShadow>,
        std::weak_ptr<VKOAddAccountResultViewControllerProtocol>) override {
        return nullptr;
    }
    void present_controller(const std::shared_ptr<VKOAddAccountViewControllerProtocol>&) override {}
};

// The fakes keep references to j, and present_error captures this, so a fixture must stay where it
// was built. Members are destroyed in reverse order: j is declared first so that it goes last,
// after the queue and the services that may still write to it.
struct fixture {
    journal j;
    std::shared_ptr<accounts> account_service = std::make_shared<accounts>(j);
    VKOLaunchServices services;
    std::shared_ptr<interface_delegate> delegate = std::make_shared<interface_delegate>(j);
    std::vector<std::string> presented;
    platform::operation_queue queue{"start_up_queue", 1};

    fixture() {
        kova_test::setup_shared_log();
        // This configuration is shared by the whole process. Setting both paths here also restores
        // the attachment cache path that a row of the failure test clears.
        VKOConfig::shared().app_icons_path = kova_test::test_root() / "icons";
        VKOConfig::shared().app_attach_cache_path = kova_test::test_root() / "attach";
        services.accounts = account_service;
        services.sync = std::make_shared<sync>(j);
        services.content = std::make_shared<content>(j);
        services.people = std::make_shared<people>(j);
        // Only the domain is kept, which is enough to tell a presented error from one that was
        // kept from the user.
        services.present_error = [this](const VKOError& e) { presented.push_back(e.domain()); };
    }

    // Runs one start to its end and returns the finished operation. The operation gets a plain
    // pointer to the fixture's services, so it must not be used to start work after the fixture is
    // gone.
    std::shared_ptr<VKOStartAppOperation> run(bool with_factory = true,
                                              bool import_contacts = true) {
        auto op = std::make_shared<VKOStartAppOperation>();
        op->services = &services;
        op->startup_delegate = delegate;
        op->import_contacts = import_contacts;
        if (with_factory) op->add_account_create_view_controller = std::make_shared<factory>();
        queue.add_operation(op);
        queue.wait_until_all_operations_finished();
        return op;
    }
};

}  // namespace

TEST(StartAppOperation, RunsItsStepsInOrderAndLogsEachAsItStarts) {
    fixture f;
    // Other tests may have written to the same log, so its length is taken first and the search
    // below starts after those lines.
    const auto logged_before = kova_test::shared_log_lines().size();
    auto op = f.run();
    EXPECT_EQ(op->state(), VKOBaseOperation::State::finished);
    EXPECT_FALSE(op->error());
    EXPECT_EQ(f.j.snapshot(),
              (std::vector<std::string>{"accounts", "icons", "attachments", "load_interface",
                                        "start_cycle", "idle_start", "aliases", "contacts"}));
    // Eight journal calls give only four log lines: the icons, attachments, interface and cycle
    // calls have no line of their own.
    EXPECT_EQ(kova_test::shared_log_lines_starting("start_app_operation step ", logged_before),
              (std::vector<std::string>{"start_app_operation step VKOCreateAccountManagerOperation",
                                        "start_app_operation step minimal_startup_done",
                                        "start_app_operation step VKOAllAliasesListOperation",
                                        "start_app_operation step VKOContactImportOperation"}));
}

TEST(StartAppOperation, AFailingStepNeverStopsTheNextNorFailsTheStart) {
    struct row {
        const char* name;
        std::optional<VKOError> account_failure;
        bool attach_cache;
        bool import_contacts;
        std::vector<std::string> calls;
        std::vector<std::string> presented;
    };
    const std::vector<std::string> all{"accounts",    "icons",      "attachments", "load_interface",
                                       "start_cycle", "idle_start", "aliases",     "contacts"};
    const row rows[] = {
        {"sign-in fails", VKOError(login_error::missing_code), true, true, all, {"login_error"}},
        {"sign-in cancelled by the user",
         VKOError(gmail_error::user_canceled),
         true,
         true,
         all,
         {}},
        {"no attachment cache: the interface never completes",
         std::nullopt,
         false,
         true,
         {"accounts", "icons", "attachments", "aliases", "contacts"},
         {}},
        {"no contact import",
         std::nullopt,
         true,
         false,
         {"accounts", "icons", "attachments", "load_interface", "start_cycle", "idle_start",
          "aliases"},
         {}},
    };
    for (const auto& r : rows) {
        fixture f;
        // Must precede run(), because the fake copies the failure into the operation it makes.
        f.account_service->failure = r.account_failure;
        // Has to come after the fixture is built, since its constructor sets this path. Without
        // the path, load_interface, start_cycle and idle_start drop out, yet aliases and contacts
        // still run.
        if (!r.attach_cache) VKOConfig::shared().app_attach_cache_path.reset();
        const auto logged_before = kova_test::shared_log_lines().size();
        auto op = f.run(true, r.import_contacts);
        EXPECT_EQ(op->state(), VKOBaseOperation::State::finished) << r.name;
        EXPECT_FALSE(op->error()) << r.name;
        EXPECT_EQ(f.j.snapshot(), r.calls) << r.name;
        EXPECT_EQ(f.presented, r.presented) << r.name;
        // Both sign-in rows must leave a log line, though only the first presents its error: a
        // cancelled sign-in is kept from the user but not from the log.
        if (r.account_failure) {
            EXPECT_FALSE(
                kova_test::shared_log_lines_starting("VKOCreateAccountManagerOperation ",
                                                     logged_before)
                    .empty())
                << r.name;
        }
        // Whatever failed earlier, the chain gets to its last step, which is the alias list when
        // the contact import is switched off.
        EXPECT_EQ(f.j.snapshot().back(), r.import_contacts ? "contacts" : "aliases") << r.name;
    }
}

TEST(StartAppOperation, WithoutAWelcomeScreenFactoryNothingRuns) {
    fixture f;
    auto op = f.run(false);
    // An assertion rather than an expectation, because the next line dereferences the error. The
    // empty journal then shows that the operation gave up before it asked any service for work.
    ASSERT_TRUE(op->error());
    EXPECT_TRUE(op->error()->is(data_error::missing_add_account_view_controller));
    EXPECT_TRUE(f.j.snapshot().empty());
}
