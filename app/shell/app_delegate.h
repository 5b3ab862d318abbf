// The root of the running client: the launch in its fixed order, the answers
// to the desktop while running (activation, files and URLs, the launcher's
// actions, sleep and wake) and the quit with its confirmations. The launch
// and the answers are in app_delegate.cpp, the windows and the menus' window
// commands in app_windows.cpp, the quit in app_quit.cpp, and the process with
// the hand-over of a second launch in kova_process.cpp.
//
// One process per user: GApplication hands a second launch's files, URLs and
// actions to the running instance over the session bus and ends it. A lock
// in the user's runtime folder catches an instance that cannot be reached
// that way (another session bus); that launch only shows an alert and ends.
#pragma once

#include <array>

#include <gtkmm.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/config/environment.h"
#include "Core/lifecycle/app_life_cycle.h"
#include "Core/lifecycle/reachability.h"
#include "Core/utilities/repeater.h"
#include "actions/action_manager.h"
#include "actions/ui/action_window.h"
#include "app/shell/main_window.h"
#include "app/startup/launch_services.h"
#include "app/startup/start_app_operation.h"
#include "content/message_file_kind.h"
#include "google/account_manager.h"
#include "mainwindow/window/keyboard_events.h"
#include "people/ui/contact_window.h"
#include "platform/dispatch/heap_release.h"
#include "platform/entity/subscription.h"
#include "platform/foundation/notification_center.h"
#include "platform/operation/operation_queue.h"
#include "platform/ui/window_state.h"
#include "preferences/ui/preference_window.h"

// Refills the Messages menu whenever the selection changes.
class menu_input_listener final : public VKOAccountManagerEventProtocol {
  public:
    explicit menu_input_listener(VKOMainWindow& window) : window_(window) {}
    void account_event(const std::shared_ptr<VKOAccount>&, const std::shared_ptr<VKOFolder>&,
                       const std::vector<std::shared_ptr<VKOThread>>&, account_event_type,
                       bool) override {
        window_.menu_bar().request_rebuild();
    }

  private:
    VKOMainWindow& window_;
};

enum class signed_out_reason;

class AppDelegate : public VKOStartAppOperationProtocol,
                    public VKOReachabilityProtocol,
                    public VKOAppLifeCycleProtocol,
                    public VKOManageWindowControllerProtocol,
                    public std::enable_shared_from_this<AppDelegate> {
  public:
    struct options {
        std::string store_name = "KovaOSX";
        // Whether the launch asks the session's Secret Service if it answers
        // (tests that install another credential store skip it).
        bool probe_keyring = true;
        // Which renderer GTK draws with and why, logged once the log is open.
        std::string renderer_line;
    };

    explicit AppDelegate(Glib::RefPtr<Gtk::Application> application, options opts);
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;
    ~AppDelegate() override;

    // Connects the application's signals; call once before run().
    void attach();
    // The exit status the process should end with.
    int exit_status() const { return exit_status_; }

    VKOMainWindow* window() const { return main_controller_.get(); }
    // Whether the start-up chain has completed the main interface.
    bool interface_loaded() const { return post_loaded_; }
    VKOEnvironment app_env = VKOEnvironment::pub;
    platform::operation_queue start_up_queue{"start_up_queue", 1};
    std::unique_ptr<VKOWindowState> window_state;
    VKOKeyBoardEvents keyboard_events;

    // The launch, the start-up chain's callbacks.
    void application_did_finish_launching();
    void start_app_operation();
    void load_interface() override;
    void app_post_load_interface();

    // Running.
    void application_did_become_active();
    void application_did_resign_active();
    void show_main_window();
    // The menu's "Contacts": brings the one contacts window forward, making it
    // when there is none.
    void show_contacts();
    // Undo and redo of the main window's commands.
    window_undo window_commands_undo();
    void undo_in_active_window(bool redo);
    // The contacts window with the row of that address selected.
    void show_contact(const std::string& mail);
    std::unique_ptr<VKOContactWindowController> my_contact_controller;
    // The menu's "Actions": brings the one Actions window forward, opening
    // it when there is none.
    void show_actions();
    std::shared_ptr<VKOActionWindowController> my_action_controller;
    // The one preference window, behind the "preferences" action.
    std::shared_ptr<VKOPreferenceWindowOpener> preference_opener =
        std::make_shared<VKOPreferenceWindowOpener>();
    void window_controller_closed(VKOGenericWindowController& controller) override;
    // Message files (.eml, winmail.dat) open as messages of their own, once
    // the main interface is there; other files start a composer with them
    // attached.
    void open_urls(const std::vector<std::string>& urls);

    // Quitting. request_termination() asks first when work is pending and
    // ends the process once the user's answer allows it.
    void request_termination();
    // SIGTERM or SIGINT: nobody is there to answer a question.
    void terminate_on_signal();
    void hide_visible_windows();
    // A send or draft upload Gmail refused while the quit waited for it.
    void hold_quit_for(const VKOActionManager::refusal& told);
    // Undoes the quit that was waiting: the windows and retries come back.
    void stay_running();
    bool can_quit_now() const;
    static std::size_t sends_in_progress();
    VKORepeater& app_close_timer();

    // Listeners.
    void reachability_changed(bool) override {}
    void app_will_power_off() override;
    void app_will_sleep() override;
    void app_did_wake() override;

  private:
    using answer = std::function<void(bool cancel)>;
    bool another_instance_unreachable();
    void install_actions();
    void install_menus();
    void install_window_services();
    void follow_appearance();
    void follow_menu_inputs();
    void follow_activity(Gtk::Window& window);
    // Each frame the window paints is activity: the allocator's free pages
    // go back to the system once frames have stopped for a while.
    void release_heap_after_frames(Gtk::Window& window);
    void activity_changed();
    void bring_windows_forward();
    void check_keyring();
    // Tells that the account of `mail` is signed out and offers to sign in
    // to it again. Main thread.
    void show_signed_out(const std::string& mail, signed_out_reason reason);
    // The sign-outs not told yet because a composer had the keyboard.
    void tell_signed_out_held();
    void store_opened(bool opened, const std::string& failure);
    // Tells the user why the start cannot go on; the answer ends the process
    // with a failure status.
    void fail_start(const std::string& failure);
    // The questions about open drafts, sends and pending actions, in turn.
    void confirm_quit_work();
    void confirm_quit_composing(answer next);
    void confirm_quit_sending(answer next);
    void confirm_quit_pending(answer next);
    void terminate_now();
    std::vector<Gtk::Window*> open_composers() const;

    Glib::RefPtr<Gtk::Application> application_;
    options options_;
    std::unique_ptr<VKOMainWindow> main_controller_;
    std::unique_ptr<VKORepeater> app_close_timer_;
    bool active_ = false;
    bool launched_ = false;
    bool post_loaded_ = false;
    bool asking_ = false;
    int refusals_unanswered_ = 0;
    bool signalled_ = false;
    std::array<unsigned, 2> signal_sources_{};
    int exit_status_ = 0;
    int lock_fd_ = -1;
    std::vector<sigc::connection> connections_;
    // Sign-outs waiting until no composer has the keyboard, by account.
    std::vector<std::pair<std::string, signed_out_reason>> signed_out_held_;
    // Once the window has been quiet: the store's page caches, then the
    // allocator's free pages.
    static void release_idle_memory();
    platform::heap_release heap_release_{std::chrono::seconds(2), release_idle_memory};
    sigc::connection frames_painted_;
    platform::observer_token appearance_observer_;
    std::shared_ptr<menu_input_listener> selection_listener_;
    platform::entity::subscription store_subscription_;
    // Message files handed over before the main interface was there.
    std::vector<std::pair<std::filesystem::path, message_file_kind>> pending_message_files_;
};

// Marks a window as a composer: activation brings it forward and quitting
// asks first while it is open.
void mark_composer_window(Gtk::Window& window);
bool is_composer_window(const Gtk::Window& window);

// The application's id on the session bus: the bundle's identifier in lower
// case, or Kova's own.
std::string application_id();

// The program: builds the application and its delegate and runs them.
int run_kova(int argc, char** argv);
// The last steps before the process ends: queued settings saved, the store
// closed, the log written out.
void finish_kova_process();
