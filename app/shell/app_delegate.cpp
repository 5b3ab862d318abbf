/*
 * Turns GApplication's signals into the launch of the mail client and its answers while running.
 * The startup signal configures the program, builds the main window and begins opening the store;
 * the result returns on the main queue, starts the start-up operation, and that operation calls
 * back to finish the interface. Two flags mark the progress: launched_ once the configuration
 * succeeded, post_loaded_ once the interface is complete, and handlers that come too early return
 * or leave their work for later. Work that finishes later mostly holds the delegate weakly and
 * locks it before use. The delegate must therefore be owned by a std::shared_ptr before attach()
 * is called and the application runs.
 */
#include "app/shell/app_delegate.h"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "Core/config/bundle_info.h"
#include "Core/config/config.h"
#include "Core/error/user_cancel.h"
#include "Core/lifecycle/app_activity.h"
#include "Core/logging/log.h"
#include "Core/logging/logger.h"
#include "Core/preferences/preference_data.h"
#include "actions/action_manager.h"
#include "app/shell/desktop_notifications.h"
#include "app/shell/welcome_screen.h"
#include "app/startup/account_setup.h"
#include "app/startup/boot.h"
#include "app/startup/composer_bags.h"
#include "composer/editor/ui/composer_wk_web_view.h"
#include "composer/window/composer_manager.h"
#include "google/account_manager.h"
#include "google/account_services.h"
#include "google/gmail_utility.h"
#include "mainwindow/appearance/dark_mode.h"
#include "mainwindow/appearance/font_manager.h"
#include "mainwindow/detail/message_file_window.h"
#include "mainwindow/inbox/inbox_image_manager.h"
#include "mainwindow/interface/interface.h"
#include "mainwindow/presenters/presenter_utility.h"
#include "mainwindow/window/menu_bar.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/notification_center.h"
#include "platform/secrets/credential_store.h"
#include "platform/ui/alert.h"
#include "platform/ui/desktop_settings.h"
#include "platform/ui/layer_widget.h"
#include "platform/web/engine.h"

namespace {

constexpr int kKeyringProbeMs = 5000;

using platform::localized;

// The main window's part of the launch.
class window_interface_service final : public VKOInterfaceLaunchService {
  public:
    explicit window_interface_service(std::weak_ptr<AppDelegate> delegate)
        : delegate_(std::move(delegate)) {}
    // Entries must not be negative: the cast to std::size_t would turn -1 into the largest
    // possible limit.
    void limit_font_cache(int entries) override {
        VKOFontManager::shared().set_count_limit(static_cast<std::size_t>(entries));
    }
    void index_inbox_images() override {
        auto& images = VKOInboxKovaImageManager::shared();
        images.load_image_index();
        images.create_image_cache_path();
    }
    // Does nothing when the delegate is gone or its window is not built yet, so a late call
    // through the launch services does no harm.
    void post_load_interface() override {
        auto self = delegate_.lock();
        if (!self || !self->window()) return;
        auto& window = *self->window();
        window.main_controller().post_load_interface(window.toolbar().search_field_controller());
    }
    void start_key_monitor() override {
        if (auto self = delegate_.lock(); self && self->window())
            self->keyboard_events.start(*self->window());
    }

  private:
    // Weak because the shared launch services hold this object: an owning pointer would keep the
    // delegate alive for as long as they do.
    std::weak_ptr<AppDelegate> delegate_;
};

// Runs once. The frame clock emits "after-paint" for each frame, so the handler first removes
// itself. The removal matches function and data together, so the nullptr here must stay equal to
// the data given to g_signal_connect() below.
void engine_after_paint(GdkFrameClock* clock, gpointer) {
    g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(&engine_after_paint),
                                         nullptr);
    platform::web::load_engine_in_background();
}

// The web engine opens once the main window has drawn its first frame:
// nothing in that frame shows a page, and opening the engine's libraries
// would hold the frame back. A page wanted before then opens it at once.
void load_engine_after_first_frame(Gtk::Window& window) {
    // The connection lives behind a shared pointer because the lambda needs it before connect()
    // has returned it: a copy captured by value would still be empty, and its disconnect() would
    // do nothing.
    auto mapped = std::make_shared<sigc::connection>();
    *mapped = window.signal_map().connect([&window, mapped] {
        mapped->disconnect();
        // A widget has a frame clock only once it is realized, which is why the clock is fetched
        // in the map handler and not when the window is built.
        g_signal_connect(window.get_frame_clock()->gobj(), "after-paint",
                         G_CALLBACK(&engine_after_paint), nullptr);
    });
}

// Lines that our own GTK-side code logs through GLib (domain "kova") go to
// the log files with the rest; other domains keep GLib's default output.
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                            gpointer data) {
    const char* domain = nullptr;
    const char* message = nullptr;
    for (gsize i = 0; i < n_fields; ++i) {
        if (std::string_view(fields[i].key) == "GLIB_DOMAIN") {
            domain = static_cast<const char*>(fields[i].value);
        } else if (std::string_view(fields[i].key) == "MESSAGE") {
            message = static_cast<const char*>(fields[i].value);
        }
    }
    // A record without a domain or a message also goes to GLib's default writer. The null tests
    // come first because a std::string_view must not be built from a null pointer.
    if (!domain || std::string_view(domain) != "kova" || !message) {
        return g_log_writer_default(level, fields, n_fields, data);
    }
    // The level is a set of bits that may also carry GLib's fatal or recursion flag, so each test
    // masks it instead of comparing. An error marked fatal still matches here, while a debug line
    // matches none of the tests and ends as verbose.
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
        log_error(message);
    } else if (level & G_LOG_LEVEL_WARNING) {
        log_warn(message);
    } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
        log_info(message);
    } else {
        log_verbose(message);
    }
    return G_LOG_WRITER_HANDLED;
}

// GLib calls this from the main loop, not from inside the signal handler, so ordinary code may run
// here. The source is kept because terminate_on_signal() ends the process at once on a second
// signal, and because the destructor removes the source by its id.
gboolean on_terminate_signal(gpointer data) {
    static_cast<AppDelegate*>(data)->terminate_on_signal();
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Only stores its arguments. Connecting waits for attach(), since weak_from_this() gives an empty
// pointer until a std::shared_ptr owns the object.
AppDelegate::AppDelegate(Glib::RefPtr<Gtk::Application> application, options opts)
    : application_(std::move(application)), options_(std::move(opts)) {}

// The handlers capture a bare this, and the application is reference counted and may outlive the
// delegate, so they are cut here, before the members they use are destroyed. frames_painted_ is
// cut on its own because it is replaced at each mapping and is not in the list.
AppDelegate::~AppDelegate() {
    for (auto& c : connections_) c.disconnect();
    frames_painted_.disconnect();
    // GLib never gives out source id 0, and the array starts zeroed, so a delegate that was never
    // attached removes nothing.
    for (auto source : signal_sources_)
        if (source) g_source_remove(source);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Has to come before the application runs: startup is emitted only once, and a handler connected
// after it would never launch anything.
void AppDelegate::attach() {
    connections_.push_back(
        application_->signal_startup().connect([this] { application_did_finish_launching(); }));
    connections_.push_back(application_->signal_activate().connect([this] {
        // GApplication emits activate after startup on a plain launch as well. launched_ is still
        // false there if the launch stopped at the lock or at a failed configuration, and then
        // there is no main window to show.
        if (launched_) show_main_window();
    }));
    connections_.push_back(application_->signal_open().connect(
        [this](const Gio::Application::type_vec_files& files, const Glib::ustring&) {
            if (!launched_) return;
            // While a quit waits for its sends the windows are hidden on purpose, and terminating
            // keeps an opened file from bringing the main window back. The window pointer needs no
            // test, since the startup handler that sets launched_ also builds the window before it
            // returns.
            if (!main_controller_->get_visible() && !VKOAppLifeCycle::shared().terminating) {
                show_main_window();
            }
            std::vector<std::string> urls;
            for (const auto& file : files) urls.push_back(file->get_uri());
            open_urls(urls);
        }));
    connections_.push_back(application_->signal_window_added().connect([this](Gtk::Window* window) {
        follow_activity(*window);
        follow_edit_target(*window);
        // The main window's menu bar carries the File menu's keys; every
        // other window that File > Close can close closes by its key too.
        if (!GTK_IS_APPLICATION_WINDOW(window->gobj())) VKOMenuBar::install_close_key(*window);
    }));
    signal_sources_ = {g_unix_signal_add(SIGTERM, &on_terminate_signal, this),
                       g_unix_signal_add(SIGINT, &on_terminate_signal, this)};
}

// Both early returns leave launched_ false, so later activations and files are ignored and
// request_termination() quits without asking. Past the second one, the window and its services are
// set up in this same call, and only the store opens in the background.
void AppDelegate::application_did_finish_launching() {
    set_app_name("Kova Mail");
    if (another_instance_unreachable()) {
        const std::string text = "Another instance of " + app_name() + " already running";
        g_printerr("%s\n", text.c_str());
        // No window exists yet, so this hold keeps the main loop running until the alert is
        // answered. The answer releases it exactly once.
        application_->hold();
        platform::ui::show_alert(nullptr, {app_name(), localized(text), {localized("OK")}},
                                 [this](int) {
                                     application_->release();
                                     application_->quit();
                                 });
        return;
    }
    Gtk::Window::set_default_icon_name("kova");
    app_env = main_bundle_value("CFBundleIdentifier") ? VKOEnvironment::prd : VKOEnvironment::pub;
    // Done before the window is built, so that its widgets start out with the right dark or light
    // preference.
    follow_appearance();
    // Installed this early because index_inbox_images() below and app_post_load_interface() later
    // reach the window through it.
    VKOLaunchServices::shared().interface =
        std::make_shared<window_interface_service>(weak_from_this());
    // A value returned here is the failure text. The main window is not built at this point, so
    // fail_start() shows its alert without a parent.
    if (auto failure = VKOBoot::configure(app_env, "KovaOSX7", VKODarkMode::shared())) {
        fail_start(*failure);
        return;
    }
    launched_ = true;
    // GLib allows one writer function for the whole process, so this must not run a second time.
    g_log_set_writer_func(&log_writer, nullptr, nullptr);
    if (!options_.renderer_line.empty()) log_info(options_.renderer_line);

    install_actions();
    install_menus();
    main_controller_ = std::make_unique<VKOMainWindow>(application_, app_env, VKOAppMenu::shared());
    // This call and the next both connect to the window's map signal, so they have to run before
    // the window is first shown.
    load_engine_after_first_frame(*main_controller_);
    release_heap_after_frames(*main_controller_);
    install_window_services();
    // The main window's own keys, not the application's: a text widget or a
    // composer's editor keeps Control+Z for its editing.
    install_undo_keys(*main_controller_, window_commands_undo());
    const auto frame = VKOWindowState::restore_frame(std::string("main_window"), 800, 600);
    main_controller_->set_default_size(static_cast<int>(frame.width),
                                       static_cast<int>(frame.height));
    // Uses the same "main_window" key as the restore above, so that the frame terminate_now()
    // saves is the one the next launch reads.
    window_state = std::make_unique<VKOWindowState>(*main_controller_, "main_window");
    window_state->start();
    // Fires both when the window gains and when it loses the focus; tell_signed_out_held() sorts
    // the two out itself.
    connections_.push_back(main_controller_->property_is_active().signal_changed().connect(
        [this] { tell_signed_out_held(); }));
    connections_.push_back(main_controller_->signal_close_request().connect(
        [this] {
            // Returning true stops GTK from closing the window. It stays until the quit's
            // questions are answered, and a quit called off leaves it usable.
            request_termination();
            return true;
        },
        true));

    VKOGmailUtility::apply_gmail_defaults();
    install_account_services();
    VKOLaunchServices::shared().interface->index_inbox_images();
    if (options_.probe_keyring) check_keyring();

    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The callback does nothing but post to the main queue, and the delegate is locked there, so
    // its members and GTK are not touched on whatever thread reports the result. The failure text
    // is a reference parameter and is captured by copy, because the posted block may run after the
    // caller's string has gone.
    VKOBoot::start(options_.store_name, [weak](bool opened, const std::string& failure) {
        platform::main_queue().async([weak, opened, failure] {
            if (auto self = weak.lock()) self->store_opened(opened, failure);
        });
    });
}

void AppDelegate::release_idle_memory() {
    platform::entity::release_store_memory([] { platform::release_free_heap(); });
}

void AppDelegate::release_heap_after_frames(Gtk::Window& window) {
    // A window mapped again may paint on another frame clock.
    connections_.push_back(window.signal_map().connect([this, &window] {
        // Without this, mapping the window again on the same clock would leave two handlers, each
        // noting the same frame. On the first mapping the connection is still empty and the call
        // does nothing.
        frames_painted_.disconnect();
        frames_painted_ = window.get_frame_clock()->signal_paint().connect(
            [this] { heap_release_.note_activity(); });
    }));
}

void AppDelegate::install_actions() {
    // The actions object is looked up when the command runs, not when it is installed, so these
    // entries can be added before that object is set.
    auto perform = [](vko_action_type type) {
        return [type] { VKOLaunchServices::shared().actions->perform_action(type, std::nullopt); };
    };
    // Control+Q, which is bound to this action below, and the main window's close button both lead
    // to request_termination(), so they ask the same questions.
    application_->add_action("quit", [this] { request_termination(); });
    application_->add_action("get-new-mail", perform(vko_action_type::refresh_inbox_action));
    application_->add_action("compose", perform(vko_action_type::compose));
    application_->add_action("print", perform(vko_action_type::print));
    application_->add_action("show-main-window", [this] { show_main_window(); });
    application_->add_action("contacts", [this] { show_contacts(); });
    application_->add_action("actions", [this] { show_actions(); });
    preference_opener->install(application_);
    // No address is passed, which asks for a new account; show_signed_out() passes one to sign in
    // again to an account that exists.
    VKOPreferenceServices::shared().add_account = [this](VKOPreferenceServices::completion done) {
        VKOAccountManager::shared()->add_account(
            std::nullopt, std::make_shared<VKOAddAccountCreateViewController>(application_),
            std::move(done));
    };
    VKOPreferenceServices::shared().open_messages = [](const std::shared_ptr<VKOAccount>& account) {
        std::vector<VKOPreferenceServices::open_message> open;
        for (auto& composer : VKOComposerMacManager::shared()->composers_of(account))
            open.push_back({std::move(composer.title), std::move(composer.bring_forward)});
        return open;
    };
    application_->add_action("send-logs", [] { build_send_logs_info(VKOLogger::shared()); });
    application_->add_action("undo", [this] { undo_in_active_window(false); });
    application_->add_action("redo", [this] { undo_in_active_window(true); });
    // A click on a new-mail notification; only ids this process posted act.
    application_->add_action_with_parameter(
        VKODesktopNotificationSink::open_action, Glib::VARIANT_TYPE_STRING,
        [](const Glib::VariantBase& id) {
            // cast_dynamic() throws std::bad_cast for a variant of another type, so the type is
            // tested before the cast.
            if (!id.is_of_type(Glib::VARIANT_TYPE_STRING)) return;
            VKONotificationCenterUtility::activated(
                Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(id).get());
        });
    VKONotificationCenterUtility::set_message_opener([](const std::string& zguid) {
        VKOActionManager::arguments args;
        args.zguid_message = zguid;
        VKOActionManager::shared()->perform_action(vko_action_type::show_select_message,
                                                   std::move(args));
    });
    VKONotificationCenterUtility::set_sink(
        std::make_shared<VKODesktopNotificationSink>(application_, application_id()));
    application_->set_accel_for_action("app.quit", "<Control>q");
    application_->set_accel_for_action("app.print", "<Control>p");
}

void AppDelegate::check_keyring() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    platform::probe_secret_service(kKeyringProbeMs, [weak](std::string failure) {
        // An empty string is the good answer: the current credential store is left as it is.
        if (failure.empty()) return;
        log_error("keyring " + failure);
        // Replaced before the delegate is looked up, so that the switch happens even when there is
        // no delegate or window left to show the alert.
        platform::set_current_credential_store(
            platform::make_unavailable_credential_store(failure));
        auto self = weak.lock();
        if (!self || !self->main_controller_) return;
        platform::ui::show_alert(
            self->main_controller_.get(),
            {localized("Keyring unavailable"),
             localized("Kova Mail keeps account sign-ins in the desktop keyring, which is not "
                       "answering. Mail already on this computer can be read, but nothing can be "
                       "fetched or sent until the keyring runs and Kova Mail is started again."),
             {localized("OK")}},
            [](int) {});
    });
}

// An alert raised while a composer has the keyboard takes the keys typed
// into it, and a space presses "Sign In…" before the alert is read. The
// account's header in the main window already shows the sign-in refused, so
// the alert waits until the main window is the one in use again.
void AppDelegate::show_signed_out(const std::string& mail, signed_out_reason reason) {
    if (!main_controller_) return;
    const auto composers = open_composers();
    if (std::any_of(composers.begin(), composers.end(),
                    [](Gtk::Window* w) { return w->is_active(); })) {
        // One entry is held for each address, and the first reason stays. If Gmail refuses an
        // account's sign-in and the keyring then loses it too, still with a composer in use, one
        // alert follows later and it tells of the refusal.
        if (std::none_of(signed_out_held_.begin(), signed_out_held_.end(),
                         [&](const auto& held) { return held.first == mail; }))
            signed_out_held_.emplace_back(mail, reason);
        log_info("sign-out of " + mail + " told once no composer has the keyboard");
        return;
    }
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Picks both the title and the text: any reason other than grant_refused gets the words about
    // the keyring.
    const bool refused = reason == signed_out_reason::grant_refused;
    platform::ui::show_alert(
        main_controller_.get(),
        {localized(refused ? "Gmail no longer accepts the sign-in of " : "Signed out of ") + mail,
         refused
             ? localized("Its changes wait on this computer and nothing new arrives until you "
                         "sign in again. The account, its mail and its waiting changes stay.")
             : localized("The desktop keyring no longer holds the sign-in of this account, so "
                         "its mail cannot be fetched or sent. Sign in again to go on using it."),
         {localized("Sign In…"), localized("Later")}},
        [weak, mail](int answer) {
            auto self = weak.lock();
            // The answer is the index of the button: 0 is "Sign In…" and 1 is "Later".
            if (answer != 0 || !self) return;
            VKOAccountManager::shared()->add_account(
                mail, std::make_shared<VKOAddAccountCreateViewController>(self->application_),
                [](std::optional<VKOError> error) {
                    // Giving up the sign-in is the user's own choice, so it brings no error alert.
                    if (error && !is_user_cancel(*error)) VKOErrorUtility::present_error(*error);
                });
        });
}

void AppDelegate::tell_signed_out_held() {
    if (!main_controller_ || !main_controller_->is_active()) return;
    // The list is emptied before the loop because show_signed_out() may append to it again if a
    // composer turns out to be active. Walking the member itself would then run over a vector that
    // is growing.
    for (const auto& [mail, reason] : std::exchange(signed_out_held_, {}))
        show_signed_out(mail, reason);
}

void AppDelegate::store_opened(bool opened, const std::string& failure) {
    if (opened) {
        start_app_operation();
        return;
    }
    fail_start(failure);
}

void AppDelegate::fail_start(const std::string& failure) {
    // Set before the alert is shown, so the process reports failure however it ends from here on.
    exit_status_ = EXIT_FAILURE;
    const std::string title = localized("Kova Mail cannot open its mail store");
    g_printerr("%s: %s\n", title.c_str(), failure.c_str());
    // The alert is the only thing keeping the application alive when the
    // failure came before the main window was built.
    application_->hold();
    platform::ui::show_alert(main_controller_.get(), {title, failure, {localized("Quit")}},
                             [this](int) {
                                 application_->release();
                                 // Ends directly instead of through request_termination(): the
                                 // quit's questions about drafts and sends have no place when the
                                 // store did not open.
                                 terminate_now();
                             });
}

void AppDelegate::start_app_operation() {
    auto op = std::make_shared<VKOStartAppOperation>();
    op->add_account_create_view_controller =
        std::make_shared<VKOAddAccountCreateViewController>(application_);
    // The operation reaches the delegate through this pointer, and load_interface() is the
    // callback that carries the launch on.
    op->startup_delegate = weak_from_this();
    start_up_queue.add_operation(op);
}

// Only posts to the main queue, so it may be called from the start-up queue's thread; the widgets
// are touched in app_post_load_interface().
void AppDelegate::load_interface() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    platform::main_queue().async([weak] {
        if (auto self = weak.lock()) self->app_post_load_interface();
    });
}

void AppDelegate::app_post_load_interface() {
    log_verbose("app_post_load_interface");
    // The start-up operation is queued after the window is built, so this is not expected.
    // Returning here leaves post_loaded_ false.
    if (!main_controller_) {
        log_error("Nil my_main_controller");
        return;
    }
    VKOLaunchServices& services = VKOLaunchServices::shared();
    services.interface->post_load_interface();
    services.actions->set_undo_manager(main_controller_->undo_manager);
    services.actions->reset_pending_actions(100);
    services.interface->start_key_monitor();
    follow_menu_inputs();
    // Added as a listener before listening starts, so that no report can fall in between.
    VKOReachability::shared().multi_delegate.add(shared_from_this());
    VKOReachability::shared().start_listening();
    VKOAppLifeCycle::shared().start();
    VKOAppLifeCycle::shared().life_cycle_multi_delegatex.add(shared_from_this());
    // A composer opens on a body editor whose web process already runs.
    VKOComposerWKWebView::keep_one_started();
    // Set before the waiting files are opened. The exchange empties the list first, so a file is
    // opened once even if more are handed over during the loop.
    post_loaded_ = true;
    for (const auto& [path, kind] : std::exchange(pending_message_files_, {}))
        VKOMessageFileWindows::shared().open(path, kind);
}

void AppDelegate::follow_activity(Gtk::Window& window) {
    connections_.push_back(window.property_is_active().signal_changed().connect([this] {
        if (main_controller_) main_controller_->menu_bar().request_rebuild();
        // Focus moving between two of our windows passes through "none
        // active": decide on an idle turn, once the move has settled.
        Glib::signal_idle().connect_once([weak = weak_from_this()] {
            // The delegate may be gone by the time the idle turn comes, hence the weak pointer.
            if (auto self = weak.lock()) self->activity_changed();
        });
    }));
}

void AppDelegate::activity_changed() {
    const auto windows = application_->get_windows();
    const bool any =
        std::any_of(windows.begin(), windows.end(), [](Gtk::Window* w) { return w->is_active(); });
    // Turns the focus changes of single windows into one state for the program. When the focus
    // moves from a composer to the main window, both changes schedule a check; once the move has
    // settled, each check finds an active window, any equals active_, and nothing is posted. Only
    // when the focus goes to another program does any become false and the resign step run.
    if (any == active_) return;
    active_ = any;
    if (any) {
        application_did_become_active();
    } else {
        application_did_resign_active();
    }
}

void AppDelegate::application_did_become_active() {
    log_verbose("applicationDidBecomeActive");
    platform::notification_center::default_center().post(app_did_become_active_noty);
    bring_windows_forward();
    // Queued, so the badge is cleared on a later turn, after the windows have been brought
    // forward.
    platform::main_queue().async([] { VKOLaunchServices::shared().sync->clear_dock_badge(); });
}

void AppDelegate::application_did_resign_active() {
    log_verbose("applicationDidResignActive");
    platform::notification_center::default_center().post(app_will_resign_active_noty);
    VKOLaunchServices::shared().sync->clean_folderless_messages([](std::optional<VKOError> error) {
        // A failure is only logged, since the next time the program loses the focus the cleaning
        // is asked for again.
        if (error) log_error("clean_messages " + error->localized_description());
    });
}

// Has no counterpart that starts listening again. terminate_now() stops listening too, so a
// shutdown may call it twice.
void AppDelegate::app_will_power_off() {
    VKOReachability::shared().stop_listening();
}

void AppDelegate::app_will_sleep() {
    VKOReachability::shared().stop_listening();
}

// Takes back what app_will_sleep() did, then asks for the inbox at once so that mail which came
// during the sleep does not wait for the next refresh.
void AppDelegate::app_did_wake() {
    VKOReachability::shared().start_listening();
    VKOLaunchServices::shared().actions->perform_action(vko_action_type::refresh_inbox_action,
                                                        std::nullopt);
}

void AppDelegate::follow_appearance() {
    platform::start_desktop_settings();
    auto dark = VKODarkMode::shared();
    // Started before the first prefer_dark() call below, which reads app_dark_mode straight away.
    dark->start();
    // GTK's own widgets draw in the look the program follows.
    auto prefer_dark = [] {
        // There are no default settings without a display, so the pointer is tested.
        if (auto settings = Gtk::Settings::get_default())
            settings->property_gtk_application_prefer_dark_theme() = app_dark_mode.load();
    };
    // Applies the present look once; the observer below covers the later changes. The lambda
    // captures nothing, so the observer's copy does not depend on the delegate.
    prefer_dark();
    appearance_observer_ = platform::notification_center::default_center().add_observer(
        "dark_mode_changed_noty", nullptr,
        [prefer_dark](const platform::notification&) { prefer_dark(); });
}
