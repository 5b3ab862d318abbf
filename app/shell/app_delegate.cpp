#include "app/shell/app_delegate.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "Core/config/bundle_info.h"
#include "Core/config/config.h"
#include "Core/lifecycle/app_activity.h"
#include "Core/logging/log.h"
#include "Core/logging/logger.h"
#include "Core/preferences/preference_data.h"
#include "actions/action_manager.h"
#include "app/shell/desktop_notifications.h"
#include "app/shell/print_operation.h"
#include "app/shell/welcome_screen.h"
#include "app/startup/account_setup.h"
#include "app/startup/boot.h"
#include "app/startup/composer_bags.h"
#include "app/startup/frame_memory.h"
#include "app/startup/renderer_choice.h"
#include "composer/commands/ui/desktop_compose_environment.h"
#include "composer/drafts/draft_operations.h"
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
#include "mainwindow/presenters/gtk_presenter_backend.h"
#include "mainwindow/thread_list/row_icon_source.h"
#include "mainwindow/window/gtk_window_registry.h"
#include "people/contact_system_operations.h"
#include "people/icon_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/entity/main_context.h"
#include "platform/entity/stack.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/notification_center.h"
#include "platform/secrets/credential_store.h"
#include "platform/system/gio_defaults.h"
#include "platform/system/workspace.h"
#include "platform/ui/alert.h"
#include "platform/ui/desktop_settings.h"
#include "platform/ui/layer_widget.h"
#include "platform/web/engine.h"

namespace {

constexpr const char* kComposerKey = "kova-composer";
constexpr int kKeyringProbeMs = 5000;
// How long a terminate signal waits for the open drafts to be written.
constexpr auto kSignalGrace = std::chrono::seconds(5);
// The actions a launch may hand to the running instance with --action.
constexpr std::array<const char*, 3> kLaunchActions = {"get-new-mail", "compose",
                                                       "show-main-window"};

using platform::localized;

std::string application_id() {
    auto id = main_bundle_value("CFBundleIdentifier");
    std::string value = id && !id->empty() ? *id : "org.kova.Mail";
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value;
}

// The main window's part of the launch.
class window_interface_service final : public VKOInterfaceLaunchService {
  public:
    explicit window_interface_service(std::weak_ptr<AppDelegate> delegate)
        : delegate_(std::move(delegate)) {}
    void limit_font_cache(int entries) override {
        VKOFontManager::shared().set_count_limit(static_cast<std::size_t>(entries));
    }
    void index_inbox_images() override {
        auto& images = VKOInboxKovaImageManager::shared();
        images.load_image_index();
        images.create_image_cache_path();
    }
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
    std::weak_ptr<AppDelegate> delegate_;
};

void engine_after_paint(GdkFrameClock* clock, gpointer) {
    g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(&engine_after_paint),
                                         nullptr);
    platform::web::load_engine_in_background();
}

// The web engine opens once the main window has drawn its first frame:
// nothing in that frame shows a page, and opening the engine's libraries
// would hold the frame back. A page wanted before then opens it at once.
void load_engine_after_first_frame(Gtk::Window& window) {
    auto mapped = std::make_shared<sigc::connection>();
    *mapped = window.signal_map().connect([&window, mapped] {
        mapped->disconnect();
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
    if (!domain || std::string_view(domain) != "kova" || !message) {
        return g_log_writer_default(level, fields, n_fields, data);
    }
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

gboolean on_terminate_signal(gpointer data) {
    static_cast<AppDelegate*>(data)->terminate_on_signal();
    return G_SOURCE_CONTINUE;
}

}  // namespace

void mark_composer_window(Gtk::Window& window) {
    window.set_data(kComposerKey, GINT_TO_POINTER(1));
}

bool is_composer_window(const Gtk::Window& window) {
    return const_cast<Gtk::Window&>(window).get_data(kComposerKey) != nullptr;
}

AppDelegate::AppDelegate(Glib::RefPtr<Gtk::Application> application, options opts)
    : application_(std::move(application)), options_(std::move(opts)) {}

AppDelegate::~AppDelegate() {
    for (auto& c : connections_) c.disconnect();
    frames_painted_.disconnect();
    for (auto source : signal_sources_)
        if (source) g_source_remove(source);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void AppDelegate::attach() {
    connections_.push_back(
        application_->signal_startup().connect([this] { application_did_finish_launching(); }));
    connections_.push_back(application_->signal_activate().connect([this] {
        if (launched_) show_main_window();
    }));
    connections_.push_back(application_->signal_open().connect(
        [this](const Gio::Application::type_vec_files& files, const Glib::ustring&) {
            if (!launched_) return;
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
    }));
    signal_sources_ = {g_unix_signal_add(SIGTERM, &on_terminate_signal, this),
                       g_unix_signal_add(SIGINT, &on_terminate_signal, this)};
}

bool AppDelegate::another_instance_unreachable() {
    const std::filesystem::path lock =
        std::filesystem::path(g_get_user_runtime_dir()) / (application_id() + ".lock");
    lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return false;
    return ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

void AppDelegate::application_did_finish_launching() {
    set_app_name("Kova Mail");
    if (another_instance_unreachable()) {
        const std::string text = "Another instance of " + app_name() + " already running";
        g_printerr("%s\n", text.c_str());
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
    follow_appearance();
    VKOLaunchServices::shared().interface =
        std::make_shared<window_interface_service>(weak_from_this());
    if (auto failure = VKOBoot::configure(app_env, "KovaOSX7", VKODarkMode::shared())) {
        fail_start(*failure);
        return;
    }
    launched_ = true;
    g_log_set_writer_func(&log_writer, nullptr, nullptr);
    if (!options_.renderer_line.empty()) log_info(options_.renderer_line);

    install_actions();
    install_menus();
    main_controller_ = std::make_unique<VKOMainWindow>(application_, app_env, VKOAppMenu::shared());
    load_engine_after_first_frame(*main_controller_);
    release_heap_after_frames(*main_controller_);
    install_window_services();
    // The main window's own keys, not the application's: a text widget or a
    // composer's editor keeps Control+Z for its editing.
    install_undo_keys(*main_controller_, window_commands_undo());
    const auto frame = VKOWindowState::restore_frame(std::string("main_window"), 800, 600);
    main_controller_->set_default_size(static_cast<int>(frame.width),
                                       static_cast<int>(frame.height));
    window_state = std::make_unique<VKOWindowState>(*main_controller_, "main_window");
    window_state->start();
    connections_.push_back(main_controller_->signal_close_request().connect(
        [this] {
            request_termination();
            return true;
        },
        true));

    VKOGmailUtility::apply_gmail_defaults();
    install_account_services();
    VKOLaunchServices::shared().interface->index_inbox_images();
    if (options_.probe_keyring) check_keyring();

    std::weak_ptr<AppDelegate> weak = weak_from_this();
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
        frames_painted_.disconnect();
        frames_painted_ = window.get_frame_clock()->signal_paint().connect(
            [this] { heap_release_.note_activity(); });
    }));
}

void AppDelegate::install_actions() {
    auto perform = [](vko_action_type type) {
        return [type] { VKOLaunchServices::shared().actions->perform_action(type, std::nullopt); };
    };
    application_->add_action("quit", [this] { request_termination(); });
    application_->add_action("get-new-mail", perform(vko_action_type::refresh_inbox_action));
    application_->add_action("compose", perform(vko_action_type::compose));
    application_->add_action("print", perform(vko_action_type::print));
    application_->add_action("show-main-window", [this] { show_main_window(); });
    application_->add_action("contacts", [this] { show_contacts(); });
    application_->add_action("actions", [this] { show_actions(); });
    preference_opener->install(application_);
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

// In a composer the focused body (or field) undoes its own editing; the
// mail commands are the main window's.
void AppDelegate::undo_in_active_window(bool redo) {
    for (Gtk::Window* w : application_->get_windows())
        if (w->is_active() && w != main_controller_.get()) return undo_in_window(*w, redo, {});
    if (main_controller_) undo_in_window(*main_controller_, redo, window_commands_undo());
}

window_undo AppDelegate::window_commands_undo() {
    return [this](bool redo) {
        if (!main_controller_) return;
        if (redo)
            main_controller_->undo_manager->redo();
        else
            main_controller_->undo_manager->undo();
    };
}

void AppDelegate::show_contacts() {
    if (!my_contact_controller) {
        auto context = platform::entity::main_context::shared();
        if (!context) {
            log_error("show_contacts without a store");
            return;
        }
        my_contact_controller =
            std::make_unique<VKOContactWindowController>(context, VKOContactManager::shared());
        my_contact_controller->on_closed = [this] { my_contact_controller.reset(); };
        application_->add_window(my_contact_controller->window());
    }
    my_contact_controller->window().present();
}

void AppDelegate::show_contact(const std::string& mail) {
    show_contacts();
    if (my_contact_controller) my_contact_controller->table().select_mail(mail);
}

void AppDelegate::show_actions() {
    if (!my_action_controller && !platform::entity::main_context::shared()) {
        log_error("show_actions without a store");
        return;
    }
    if (show_action_window(my_action_controller, shared_from_this()))
        application_->add_window(*my_action_controller->window());
}

void AppDelegate::window_controller_closed(VKOGenericWindowController& controller) {
    if (my_action_controller.get() == &controller) my_action_controller.reset();
}

void AppDelegate::check_keyring() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    platform::probe_secret_service(kKeyringProbeMs, [weak](std::string failure) {
        if (failure.empty()) return;
        log_error("keyring " + failure);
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

void AppDelegate::show_signed_out(const std::string& mail) {
    if (!main_controller_) return;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    platform::ui::show_alert(
        main_controller_.get(),
        {localized("Signed out of ") + mail,
         localized("The desktop keyring no longer holds the sign-in of this account, so its mail "
                   "cannot be fetched or sent. Sign in again to go on using it."),
         {localized("Sign In…"), localized("Later")}},
        [weak, mail](int answer) {
            auto self = weak.lock();
            if (answer != 0 || !self) return;
            VKOAccountManager::shared()->add_account(
                mail, std::make_shared<VKOAddAccountCreateViewController>(self->application_),
                [](std::optional<VKOError> error) {
                    if (error && !error->is(gmail_error::user_canceled))
                        VKOErrorUtility::present_error(*error);
                });
        });
}

void AppDelegate::store_opened(bool opened, const std::string& failure) {
    if (opened) {
        start_app_operation();
        return;
    }
    fail_start(failure);
}

void AppDelegate::fail_start(const std::string& failure) {
    exit_status_ = EXIT_FAILURE;
    const std::string title = localized("Kova Mail cannot open its mail store");
    g_printerr("%s: %s\n", title.c_str(), failure.c_str());
    // The alert is the only thing keeping the application alive when the
    // failure came before the main window was built.
    application_->hold();
    platform::ui::show_alert(main_controller_.get(), {title, failure, {localized("Quit")}},
                             [this](int) {
                                 application_->release();
                                 terminate_now();
                             });
}

void AppDelegate::start_app_operation() {
    auto op = std::make_shared<VKOStartAppOperation>();
    op->add_account_create_view_controller =
        std::make_shared<VKOAddAccountCreateViewController>(application_);
    op->startup_delegate = weak_from_this();
    start_up_queue.add_operation(op);
}

void AppDelegate::load_interface() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    platform::main_queue().async([weak] {
        if (auto self = weak.lock()) self->app_post_load_interface();
    });
}

void AppDelegate::app_post_load_interface() {
    log_verbose("app_post_load_interface");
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
    VKOReachability::shared().multi_delegate.add(shared_from_this());
    VKOReachability::shared().start_listening();
    VKOAppLifeCycle::shared().start();
    VKOAppLifeCycle::shared().life_cycle_multi_delegatex.add(shared_from_this());
    // A composer opens on a body editor whose web process already runs.
    VKOComposerWKWebView::keep_one_started();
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
            if (auto self = weak.lock()) self->activity_changed();
        });
    }));
}

void AppDelegate::activity_changed() {
    const auto windows = application_->get_windows();
    const bool any =
        std::any_of(windows.begin(), windows.end(), [](Gtk::Window* w) { return w->is_active(); });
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
    platform::main_queue().async([] { VKOLaunchServices::shared().sync->clear_dock_badge(); });
}

void AppDelegate::application_did_resign_active() {
    log_verbose("applicationDidResignActive");
    platform::notification_center::default_center().post(app_will_resign_active_noty);
    VKOLaunchServices::shared().sync->clean_folderless_messages([](std::optional<VKOError> error) {
        if (error) log_error("clean_messages " + error->localized_description());
    });
}

void AppDelegate::bring_windows_forward() {
    const auto windows = application_->get_windows();
    const bool none_visible = std::none_of(windows.begin(), windows.end(),
                                           [](Gtk::Window* w) { return w->get_visible(); });
    if (none_visible && main_controller_) main_controller_->present();
    for (Gtk::Window* w : open_composers()) w->present();
}

void AppDelegate::show_main_window() {
    bring_windows_forward();
}

void AppDelegate::open_urls(const std::vector<std::string>& urls) {
    std::vector<std::filesystem::path> attach;
    for (auto& path : ::open_urls(VKOLaunchServices::shared().sync->auth_flow_holder(), urls)) {
        const auto kind = message_file_kind_of(path);
        if (kind == message_file_kind::none)
            attach.push_back(std::move(path));
        else if (post_loaded_)
            VKOMessageFileWindows::shared().open(path, kind);
        else
            pending_message_files_.emplace_back(std::move(path), kind);
    }
    if (attach.empty()) return;
    VKOLaunchServices::shared().actions->perform_action(vko_action_type::compose_custom,
                                                        files_bag(attach));
}

std::vector<Gtk::Window*> AppDelegate::open_composers() const {
    std::vector<Gtk::Window*> composers;
    for (Gtk::Window* w : application_->get_windows()) {
        if (w->get_visible() && is_composer_window(*w)) composers.push_back(w);
    }
    return composers;
}

void AppDelegate::request_termination() {
    if (!launched_) {
        application_->quit();
        return;
    }
    if (VKOAppLifeCycle::shared().terminating) {
        terminate_now();
        return;
    }
    // One confirmation at a time: a second request while one is open waits
    // for its answer.
    if (asking_) return;
    asking_ = true;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // A signature's edits not stored are asked about as closing the
    // preferences would.
    preference_opener->before_quit([weak](bool may_quit) {
        auto self = weak.lock();
        if (!self) return;
        if (!may_quit) {
            self->asking_ = false;
            return;
        }
        self->confirm_quit_work();
    });
}

void AppDelegate::confirm_quit_work() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    confirm_quit_composing([weak](bool cancel) {
        auto self = weak.lock();
        if (!self) return;
        if (cancel) {
            self->asking_ = false;
            return;
        }
        self->confirm_quit_sending([weak](bool cancel) {
            auto self = weak.lock();
            if (!self) return;
            if (cancel) {
                self->asking_ = false;
                return;
            }
            self->confirm_quit_pending([weak](bool cancel) {
                auto self = weak.lock();
                if (!self) return;
                self->asking_ = false;
                if (!cancel) self->terminate_now();
            });
        });
    });
}

// The session is ending or the user interrupted the program: a question
// would hold it until it is killed and what was typed is lost. Each open
// composer saves its draft as the quit's Quit answer does, what is still to
// send or do stays queued for the next start, and the process ends once the
// drafts are written, or after a grace period if a save hangs. A second
// signal ends it at once.
void AppDelegate::terminate_on_signal() {
    if (!launched_) {
        application_->quit();
        return;
    }
    if (signalled_) {
        log_warn("terminate signal again, ending now");
        terminate_now();
        return;
    }
    signalled_ = true;
    log_info("terminate signal");
    VKOAppLifeCycle::shared().terminating = true;
    VKOLaunchServices::shared().actions->stop_retrying();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto ended = std::make_shared<bool>(false);
    auto end = [weak, ended](const char* failure) {
        if (*ended) return;
        *ended = true;
        if (failure) log_error(std::string("terminate signal: ") + failure);
        if (auto self = weak.lock()) self->terminate_now();
    };
    platform::main_queue().after(
        std::chrono::duration_cast<platform::clock::duration>(kSignalGrace),
        [end] { end("the drafts' saves did not end in time"); });
    VKOComposerMacManager::shared()->force_close_all(
        [end](bool all_saved) { end(all_saved ? nullptr : "a draft could not be saved"); });
}

void AppDelegate::confirm_quit_composing(answer next) {
    if (open_composers().empty()) {
        next(false);
        return;
    }
    platform::ui::show_alert(
        main_controller_.get(),
        {localized("Editing Draft"),
         localized("Are you sure you want to quit?\u00a0Email still being composed"),
         {localized("Cancel"), localized("Quit")}},
        [this, next = std::move(next)](int choice) {
            if (choice == 1) {
                // Each composer saves and uploads its draft without asking,
                // and the deferred quit ends the process once they are done.
                // A composer whose save fails comes back with its error and
                // holds the quit while it is open.
                VKOComposerMacManager::shared()->force_close_all(nullptr);
                hide_visible_windows();
            }
            next(true);
        });
}

// A composer's send counts from the Send itself: its window is gone before
// its last save is written and the send handed over.
std::size_t AppDelegate::sends_in_progress() {
    return VKOLaunchServices::shared().actions->sending_count() +
           VKODraftKeeper::sends_in_progress();
}

void AppDelegate::confirm_quit_sending(answer next) {
    if (sends_in_progress() == 0) {
        next(false);
        return;
    }
    platform::ui::show_alert(
        main_controller_.get(),
        {localized("Sending Messages"),
         localized("Kova Mail is currently sending a message"),
         {localized("Wait"), localized("Complete and Quit"), localized("Quit")}},
        [this, next = std::move(next)](int choice) {
            if (choice == 1) hide_visible_windows();
            next(choice != 2);
        });
}

void AppDelegate::confirm_quit_pending(answer next) {
    if (VKOLaunchServices::shared().actions->acting() <= 0) {
        next(false);
        return;
    }
    platform::ui::show_alert(
        main_controller_.get(),
        {localized("Pending Operations"),
         localized("Kova Mail has pending operations"),
         {localized("Wait"), localized("Complete and Quit"), localized("Quit")}},
        [this, next = std::move(next)](int choice) {
            if (choice == 1) hide_visible_windows();
            next(choice != 2);
        });
}

void AppDelegate::hide_visible_windows() {
    auto& life_cycle = VKOAppLifeCycle::shared();
    if (life_cycle.terminating) return;
    life_cycle.terminating = true;
    for (Gtk::Window* w : application_->get_windows()) {
        if (w->get_visible()) w->hide();
    }
    // A composer still handing its send over closes its window last: that
    // close must not end the application before the send is done. The quit
    // the close timer makes ends it whatever holds it.
    application_->hold();
    VKOLaunchServices::shared().actions->stop_retrying();
    app_close_timer();
}

bool AppDelegate::can_quit_now() const {
    const auto& actions = *VKOLaunchServices::shared().actions;
    return open_composers().empty() && sends_in_progress() == 0 &&
           VKODraftKeeper::closes_in_progress() == 0 && actions.acting() < 1;
}

VKORepeater& AppDelegate::app_close_timer() {
    if (!app_close_timer_) {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        app_close_timer_ =
            std::make_unique<VKORepeater>(1.0, 0.0, platform::main_queue(), [weak](VKORepeater&) {
                auto self = weak.lock();
                if (self && self->can_quit_now()) self->request_termination();
            });
        app_close_timer_->start();
    }
    return *app_close_timer_;
}

void AppDelegate::terminate_now() {
    VKOReachability::shared().stop_listening();
    if (window_state) window_state->save_frame();
    VKOConfig::shared().empty_drops();
    VKOComposerWKWebView::release_started();
    application_->quit();
}

void AppDelegate::app_will_power_off() {
    VKOReachability::shared().stop_listening();
}

void AppDelegate::app_will_sleep() {
    VKOReachability::shared().stop_listening();
}

void AppDelegate::app_did_wake() {
    VKOReachability::shared().start_listening();
    VKOLaunchServices::shared().actions->perform_action(vko_action_type::refresh_inbox_action,
                                                        std::nullopt);
}

void AppDelegate::follow_appearance() {
    platform::start_desktop_settings();
    auto dark = VKODarkMode::shared();
    dark->start();
    // GTK's own widgets draw in the look the program follows.
    auto prefer_dark = [] {
        if (auto settings = Gtk::Settings::get_default())
            settings->property_gtk_application_prefer_dark_theme() = app_dark_mode.load();
    };
    prefer_dark();
    appearance_observer_ = platform::notification_center::default_center().add_observer(
        "dark_mode_changed_noty", nullptr,
        [prefer_dark](const platform::notification&) { prefer_dark(); });
}

void AppDelegate::install_menus() {
    auto& menus = VKOAppMenu::shared();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto with_self = [weak](void (*body)(AppDelegate&)) {
        return [weak, body] {
            if (auto self = weak.lock()) body(*self);
        };
    };
    auto activate = [this](const char* name) {
        return [this, name] { application_->activate_action(name); };
    };
    menus.quit = with_self([](AppDelegate& d) { d.request_termination(); });
    menus.show_main_window = with_self([](AppDelegate& d) { d.show_main_window(); });
    menus.send_logs = activate("send-logs");
    menus.show_contacts = activate("contacts");
    menus.show_actions = activate("actions");
    menus.show_preferences = activate("preferences");
    menus.undo = activate("undo");
    menus.redo = activate("redo");
    // A text field with the focus undoes its own typing; otherwise the
    // window's commands decide.
    auto commands_can = [this](bool redo) {
        if (!main_controller_) return false;
        if (is_text_editor(main_controller_->get_focus())) return true;
        const auto& undo = *main_controller_->undo_manager;
        return redo ? undo.can_redo() : undo.can_undo();
    };
    menus.can_undo = [commands_can] { return commands_can(false); };
    menus.can_redo = [commands_can] { return commands_can(true); };
    menus.close_window = [this] {
        for (Gtk::Window* w : application_->get_windows())
            if (w->is_active()) w->close();
    };
    menus.minimize = [this] {
        if (main_controller_) main_controller_->minimize();
    };
    menus.zoom = [this] {
        if (!main_controller_) return;
        if (main_controller_->is_maximized())
            main_controller_->unmaximize();
        else
            main_controller_->maximize();
    };
    menus.full_screen = [this] {
        if (!main_controller_) return;
        if (main_controller_->is_fullscreen())
            main_controller_->unfullscreen();
        else
            main_controller_->fullscreen();
    };
    menus.show_data_folder = [] {
        const auto& data = VKOConfig::shared().app_data_path;
        auto workspace = platform::workspace::current();
        if (data && workspace) workspace->open_uri(Glib::filename_to_uri(data->string()), true);
    };
    auto clipboard_action = [this](const char* action, guint keyval) {
        return [this, action, keyval] {
            for (Gtk::Window* w : application_->get_windows())
                if (w->is_active()) edit_in_window(*w, action, keyval);
        };
    };
    menus.cut = clipboard_action("clipboard.cut", GDK_KEY_x);
    menus.copy = clipboard_action("clipboard.copy", GDK_KEY_c);
    menus.paste = clipboard_action("clipboard.paste", GDK_KEY_v);
    menus.select_all = clipboard_action("selection.select-all", GDK_KEY_a);
}

void AppDelegate::install_window_services() {
    VKOLookups::set_registry(
        std::make_shared<VKOGtkWindowRegistry>(application_, main_controller_.get()));
    platform::workspace::set_current(platform::make_desktop_workspace(
        [](const std::string& text) {
            if (auto display = Gdk::Display::get_default())
                display->get_clipboard()->set_text(text);
        },
        [] {
            auto display = Gdk::Display::get_default();
            return display
                       ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display->gobj()))
                       : nullptr;
        }));
    VKOPresenterUtility::set_backend(
        std::make_shared<VKOGtkPresenterBackend>(main_controller_.get()));
    VKOLaunchServices::shared().present_error = [](const VKOError& error) {
        VKOErrorUtility::present_error(error);
    };
    VKOAccountServices::set_signed_out_presenter(
        [weak = weak_from_this()](std::shared_ptr<VKOAccountShadow> shadow) {
            if (!shadow) return;
            platform::main_queue().async([weak, mail = shadow->mail] {
                if (auto self = weak.lock()) self->show_signed_out(mail);
            });
        });
    // The rows of the thread list show the pictures of the icon service that
    // the start-up chain starts.
    VKOIconManagerRowSource::install(VKOIconManager::shared());
    auto& interface = VKOInterface::shared();
    interface.present_error = [](const VKOError& error) { VKOErrorUtility::present_error(error); };
    interface.make_print_operation = [](const std::shared_ptr<VKOThread>& thread,
                                        const std::shared_ptr<VKOMessage>& message,
                                        const std::shared_ptr<VKOFolder>& folder) {
        auto op = std::make_shared<VKOPrintOperation>();
        op->thread = thread;
        op->message = message;
        op->current_folder = folder;
        return std::static_pointer_cast<VKOBaseOperation>(op);
    };
    interface.make_contact_add_operation = [](const std::string& mail, const std::string& name) {
        auto op = std::make_shared<VKOContactSystemAddOperation>();
        // No address is the operation's own failure, shown to the user.
        if (!mail.empty()) op->contact_mail = mail;
        op->contact_name = name;
        return std::static_pointer_cast<VKOBaseOperation>(op);
    };
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    interface.show_system_contact = [weak](const std::string& mail) {
        if (auto self = weak.lock()) self->show_contact(mail);
    };
    auto actions = VKOActionManager::shared();
    actions->selected_folder = [] { return VKOAccountManager::shared()->my_selected_folder(); };
    actions->selected_threads = [] { return VKOAccountManager::shared()->my_selected_threads(); };
    actions->interface_dispatcher = [](const std::shared_ptr<VKORunActionInfo>& info) {
        VKOInterface::shared().run_interface_action(info);
    };
    actions->warning_alert = [](const std::string& title, const std::string& text) {
        VKOPresenterUtility::show_alert(title, text);
    };
    auto composers = VKOComposerMacManager::shared();
    composers->window_opened = [weak](Gtk::Window& window) {
        mark_composer_window(window);
        if (auto self = weak.lock()) self->application_->add_window(window);
    };
    auto commands = std::make_shared<VKOComposeCommands>(desktop_compose_environment(
        [composers]() -> platform::operation_queue& { return composers->composer_queue; },
        [composers](const std::shared_ptr<VKODraftCreateDataOperation>& op) {
            composers->launch_composer(op);
        }));
    actions->compose_dispatcher = [commands](const std::shared_ptr<VKORunActionInfo>& info) {
        commands->run_compose_action(info);
    };
    actions->bring_composer_forward = [composers](const std::string& zguid) {
        return composers->bring_composer_forward(zguid);
    };
}

void AppDelegate::follow_menu_inputs() {
    selection_listener_ = std::make_shared<menu_input_listener>(*main_controller_);
    VKOAccountManager::shared()->multi_delegate.add(selection_listener_);
    if (auto context = platform::entity::main_context::shared())
        store_subscription_ = context->add_observer([this](const platform::entity::change_set&) {
            if (main_controller_ && !VKOAccountManager::shared()->my_selected_threads().empty())
                main_controller_->menu_bar().request_rebuild();
        });
}

int run_kova(int argc, char** argv) {
    // Before any other thread can ask GIO for one of them.
    platform::make_gio_defaults();
    // GTK reads the renderer when each window is realised; set before any is.
    startup::renderer_choice renderer = startup::choose_renderer_for_this_process();
    auto application =
        Gtk::Application::create(application_id(), Gio::Application::Flags::HANDLES_OPEN);
    // GTK has read its debug setting by the time its startup handler ran.
    application->signal_startup().connect([&renderer] {
        startup::forget_gtk_debug_setting(renderer);
        startup::keep_frame_memory(renderer);
        platform::quiet_toolkit_decorations();
    });
    std::string known;
    for (const char* name : kLaunchActions) known += std::string(known.empty() ? "" : ", ") + name;
    application->add_main_option_entry(Gio::Application::OptionType::STRING, "action", '\0',
                                       "Run an action of the running instance (" + known + ")",
                                       "ACTION");
    application->signal_handle_local_options().connect(
        [&application, known](const Glib::RefPtr<Glib::VariantDict>& options) {
            Glib::ustring action;
            if (!options->lookup_value("action", action)) return -1;
            // A mistyped action would otherwise end the launch silently.
            if (std::none_of(kLaunchActions.begin(), kLaunchActions.end(),
                             [&](const char* name) { return action == name; })) {
                g_printerr("Unknown action \"%s\". Known actions: %s\n", action.c_str(),
                           known.c_str());
                return 2;
            }
            if (!application->register_application()) return 1;
            if (application->is_remote()) {
                application->activate_action(action);
                return 0;
            }
            // The first instance runs the action once it has started.
            application->signal_activate().connect(
                [&application, action] { application->activate_action(action); }, true);
            return -1;
        },
        false);
    AppDelegate::options options;
    options.renderer_line = startup::renderer_log_line(renderer);
    auto delegate = std::make_shared<AppDelegate>(application, std::move(options));
    delegate->attach();
    const int status = application->run(argc, argv);
    finish_kova_process();
    return status != 0 ? status : delegate->exit_status();
}

void finish_kova_process() {
    // Settings changed just before the quit are saved now, while the store
    // and the notification centre they are announced on still exist.
    VKOPreferenceData::shared().finish_pending();
    // A write transaction still running commits or rolls back before the
    // process ends, and the journal is folded into the store file. The live
    // lists' reading connection goes first, so that the journal can be
    // switched off; should another reader remain, the write-ahead log stays
    // and is read at the next start.
    platform::entity::main_context::release_shared();
    if (auto stack = platform::entity::stack::default_stack()) {
        try {
            stack->finalize();
        } catch (const std::exception& e) {
            log_warn(std::string("finalize store ") + e.what());
        }
    }
    VKOLogger::shared().flush();
}
