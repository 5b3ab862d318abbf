// The shell in this process: a real application on a private session bus,
// driven by a script of steps that each wait for a condition on the main
// loop.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Core/config/config.h"
#include "Core/lifecycle/app_life_cycle.h"
#include "Core/preferences/preference_data.h"
#include "app/shell/app_delegate.h"
#include "platform/secrets/credential_store.h"
#include "tests/support/fresh_folder.h"
#include "tests/support/keyring_session.h"
#include "tests/support/shared_log.h"

namespace {

using namespace std::chrono_literals;

struct fake_actions final : VKOActionsLaunchService {
    int acting_count = 0;
    std::size_t sending = 0;
    bool retries_stopped = false;
    void perform_action(vko_action_type, std::optional<VKOComposerInfoBag>) override {}
    void reset_pending_actions(int) override {}
    void set_undo_manager(std::shared_ptr<platform::undo_manager>) override {}
    std::size_t sending_count() const override { return sending; }
    int acting() const override { return acting_count; }
    void stop_retrying() override { retries_stopped = true; }
    void resume_retrying() override { retries_stopped = false; }
};

// These tests are about the shell: the start-up finds its account without a
// sign-in, so no sign-in error alert joins the ones under test.
struct fake_accounts final : VKOAccountsLaunchService {
    static std::shared_ptr<VKOBaseOperation> done() {
        auto op = std::make_shared<VKOBaseOperation>();
        op->set_execute_block(
            [](const std::shared_ptr<VKOBaseOperation>& self) { self->finish({}, nullptr); });
        return op;
    }
    std::shared_ptr<VKOBaseOperation> make_create_account_manager_operation(
        std::shared_ptr<VKOAddAccountCreateViewControllerProtocol>) override {
        return done();
    }
    std::shared_ptr<VKOBaseOperation> make_all_aliases_list_operation() override { return done(); }
};

// The visible alert whose message is `message`, or none.
Gtk::MessageDialog* alert(const std::string& message) {
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
        auto* dialog = dynamic_cast<Gtk::MessageDialog*>(w);
        if (dialog && dialog->get_visible() &&
            dialog->property_text().get_value().raw() == message) {
            return dialog;
        }
    }
    return nullptr;
}

int visible_alerts() {
    int n = 0;
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
        if (dynamic_cast<Gtk::MessageDialog*>(w) && w->get_visible()) ++n;
    }
    return n;
}

struct step {
    const char* what;
    std::function<bool()> ready;
    std::function<void()> act;
};

// One application with its delegate; run() plays the steps in order, each
// once its condition holds, and returns when the application has ended.
struct shell {
    kova_test::keyring_session bus{false};
    std::shared_ptr<fake_actions> actions = std::make_shared<fake_actions>();
    Glib::RefPtr<Gtk::Application> app;
    std::shared_ptr<AppDelegate> delegate;
    std::vector<step> steps;
    std::size_t next = 0;
    std::string timed_out;

    explicit shell(bool probe_keyring = false) {
        // Software GL under Xvfb takes seconds to start; drawing is not tested here.
        setenv("GSK_RENDERER", "cairo", 1);
        if (!probe_keyring)
            platform::set_current_credential_store(platform::make_memory_credential_store());
        VKOLaunchServices::shared().actions = actions;
        VKOLaunchServices::shared().accounts = std::make_shared<fake_accounts>();
        app = Gtk::Application::create("org.kova.ShellTest");
        AppDelegate::options opts;
        opts.probe_keyring = probe_keyring;
        delegate = std::make_shared<AppDelegate>(app, opts);
        delegate->attach();
    }

    void run() {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        auto poll = Glib::signal_timeout().connect(
            [this, deadline] {
                while (next < steps.size() && steps[next].ready()) steps[next++].act();
                if (std::chrono::steady_clock::now() > deadline) {
                    timed_out = next < steps.size() ? steps[next].what : "the end";
                    app->quit();
                }
                return true;
            },
            10);
        char name[] = "kova";
        char* argv[] = {name, nullptr};
        app->run(1, argv);
        poll.disconnect();
    }

    bool loaded() const { return delegate->interface_loaded(); }
};

}  // namespace

TEST(Shell, QuitWithNothingPendingEndsAtOnceWithoutAnAlert) {
    shell s;
    bool asked = false;
    s.steps = {
        {"the interface", [&] { return s.loaded(); }, [&] { s.app->activate_action("quit"); }},
    };
    s.app->signal_shutdown().connect([&] { asked = visible_alerts() > 0; });
    s.run();
    EXPECT_EQ(s.timed_out, "");
    EXPECT_FALSE(asked);
    EXPECT_EQ(s.delegate->exit_status(), 0);
    // The windows and their widgets go with the delegate, without a
    // complaint of the toolkit about a widget already gone.
    int criticals = 0;
    const guint handler = g_log_set_handler(
        "Gtk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer count) {
            ++*static_cast<int*>(count);
        },
        &criticals);
    s.delegate.reset();
    g_log_remove_handler("Gtk", handler);
    EXPECT_EQ(criticals, 0);
}

TEST(Shell, PendingActionsAskAndCompleteAndQuitEndsOnceTheyHaveEnded) {
    shell s;
    bool ended_after_actions = false;
    s.app->signal_shutdown().connect([&] { ended_after_actions = s.actions->acting_count == 0; });
    const std::string pending = "Pending Operations";
    s.steps = {
        {"the interface", [&] { return s.loaded(); },
         [&] {
             s.actions->acting_count = 1;
             s.app->activate_action("quit");
         }},
        {"the pending alert", [&] { return alert(pending) != nullptr; },
         [&] {
             EXPECT_EQ(alert(pending)->property_secondary_text().get_value(),
                       "Kova Mail has pending operations");
             alert(pending)->response(0);  // Wait
         }},
        {"the wait answered", [&] { return !alert(pending); },
         [&] {
             EXPECT_TRUE(s.delegate->window()->get_visible());
             EXPECT_FALSE(VKOAppLifeCycle::shared().terminating);
             s.app->activate_action("quit");
         }},
        {"the pending alert again", [&] { return alert(pending) != nullptr; },
         [&] { alert(pending)->response(1); }},  // Complete and Quit
        {"every window hidden", [&] { return !s.delegate->window()->get_visible(); },
         [&] {
             EXPECT_TRUE(VKOAppLifeCycle::shared().terminating);
             EXPECT_TRUE(s.actions->retries_stopped);
             EXPECT_TRUE(s.delegate->app_close_timer().is_running());
             s.actions->acting_count = 0;
         }},
    };
    s.run();
    EXPECT_EQ(s.timed_out, "");
    EXPECT_TRUE(ended_after_actions);
}

TEST(Shell, QuitInTheSendingAlertHandsOverToThePendingAlert) {
    shell s;
    const std::string sending = "Sending Messages";
    const std::string pending = "Pending Operations";
    bool ended_with_work_left = false;
    s.app->signal_shutdown().connect([&] { ended_with_work_left = s.actions->acting_count == 1; });
    s.steps = {
        {"the interface", [&] { return s.loaded(); },
         [&] {
             s.actions->sending = 1;
             s.actions->acting_count = 1;
             s.app->activate_action("quit");
         }},
        {"the sending alert", [&] { return alert(sending) != nullptr; },
         [&] {
             EXPECT_EQ(alert(sending)->property_secondary_text().get_value(),
                       "Kova Mail is currently sending a message");
             alert(sending)->response(2);  // Quit
         }},
        {"the pending alert", [&] { return alert(pending) != nullptr; },
         [&] { alert(pending)->response(2); }},  // Quit
    };
    s.run();
    EXPECT_EQ(s.timed_out, "");
    EXPECT_TRUE(ended_with_work_left);
    EXPECT_FALSE(VKOAppLifeCycle::shared().terminating);
}

// SIGTERM (the session ending) finds nobody to answer a question: the
// process ends without one, and what is still to send or do is left queued
// for the next start.
TEST(Shell, ATerminateSignalEndsWithoutAQuestionAndLeavesTheWorkQueued) {
    shell s;
    int alerts_at_the_end = -1;
    bool ended_with_work_left = false;
    s.app->signal_shutdown().connect([&] {
        alerts_at_the_end = visible_alerts();
        ended_with_work_left = s.actions->sending == 1 && s.actions->acting_count == 1;
    });
    s.steps = {
        {"the interface", [&] { return s.loaded(); },
         [&] {
             s.actions->sending = 1;
             s.actions->acting_count = 1;
             std::raise(SIGTERM);
         }},
    };
    s.run();
    EXPECT_EQ(s.timed_out, "");
    EXPECT_EQ(alerts_at_the_end, 0);
    EXPECT_TRUE(ended_with_work_left);
    EXPECT_TRUE(s.actions->retries_stopped);
    EXPECT_FALSE(kova_test::shared_log_lines_starting("terminate signal").empty());
}

TEST(Shell, WithoutAKeyringDaemonStartUpCompletesAndOneAlertSaysSo) {
    shell s(true);
    const std::string keyring = "Keyring unavailable";
    s.steps = {
        {"the keyring alert and the interface",
         [&] { return alert(keyring) != nullptr && s.loaded(); },
         [&] {
             EXPECT_EQ(visible_alerts(), 1);
             // Requests that need tokens fail at once with the store's clear error.
             EXPECT_THROW(platform::current_credential_store()->read("zguid"),
                          platform::credential_store_error);
             alert(keyring)->response(0);
             s.app->activate_action("quit");
         }},
    };
    s.run();
    EXPECT_EQ(s.timed_out, "");
    EXPECT_FALSE(
        kova_test::shared_log_lines_starting("keyring Secret Service unavailable").empty());
}

TEST(Shell, AStoreThatCannotOpenIsShownAndEndsTheProcessWithAFailure) {
    // A folder where the store file belongs cannot be opened as a store.
    const auto data = std::filesystem::path(g_get_user_data_dir()) / "KovaOSX7/Database";
    std::filesystem::create_directories(data / "KovaOSX.sqlite");
    shell s;
    const std::string failed = "Kova Mail cannot open its mail store";
    s.steps = {
        {"the store alert", [&] { return alert(failed) != nullptr; },
         [&] { alert(failed)->response(0); }},
    };
    s.run();
    EXPECT_EQ(s.timed_out, "");
    EXPECT_EQ(s.delegate->exit_status(), EXIT_FAILURE);
    EXPECT_FALSE(s.loaded());
    EXPECT_TRUE(kova_test::shared_log_lines_starting("start_app_operation step").empty());
}

TEST(Shell, AConfigurationThatFailsGetsTheStoreAlertAndEndsTheProcessWithAFailure) {
    // A file where the store's folder belongs stops the configuration.
    const auto app = std::filesystem::path(g_get_user_data_dir()) / "KovaOSX7";
    std::filesystem::create_directories(app);
    std::ofstream(app / "Database") << "x";
    shell s;
    const std::string failed = "Kova Mail cannot open its mail store";
    s.steps = {
        {"the store alert", [&] { return alert(failed) != nullptr; },
         [&] {
             const std::string text = alert(failed)->property_secondary_text().get_value();
             EXPECT_NE(text.find("Database"), std::string::npos) << text;
             alert(failed)->response(0);
         }},
    };
    s.run();
    EXPECT_EQ(s.timed_out, "");
    EXPECT_EQ(s.delegate->exit_status(), EXIT_FAILURE);
    EXPECT_FALSE(s.loaded());
    EXPECT_FALSE(kova_test::shared_log_lines_starting("Failed VKOConfig: ").empty());
}

TEST(ShellDeathTest, ASettingChangedJustBeforeTheProcessEndsIsSaved) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child re-runs this test with a test root of its own: the folder is
    // handed down through the environment.
    if (!std::getenv("KOVA_LATE_SETTING_FOLDER")) {
        setenv("KOVA_LATE_SETTING_FOLDER", kova_test::fresh_folder("late_setting").c_str(), 1);
    }
    const std::filesystem::path folder = std::getenv("KOVA_LATE_SETTING_FOLDER");
    EXPECT_EXIT(
        {
            auto& prefs = VKOPreferenceData::shared();
            prefs.load(folder);
            // The save queue is still busy with an earlier change when the
            // last one is made.
            prefs.queue_save.async([] { std::this_thread::sleep_for(300ms); });
            prefs.set("pref_open_link_in_bg", std::int64_t{1});
            finish_kova_process();
            // What is not done by now never happens: the process is over.
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    VKOPreferenceData stored;
    stored.load(folder);
    EXPECT_EQ(stored.get_int("pref_open_link_in_bg"), 1);
}
