// The process: the GTK application and its delegate made and run, the
// hand-over of a second launch's files, URLs and actions to the running
// instance, and the last steps before the process ends.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "Core/config/bundle_info.h"
#include "Core/logging/log.h"
#include "Core/logging/logger.h"
#include "Core/preferences/preference_data.h"
#include "app/shell/app_delegate.h"
#include "app/startup/composer_bags.h"
#include "app/startup/frame_memory.h"
#include "app/startup/renderer_choice.h"
#include "mainwindow/detail/message_file_window.h"
#include "platform/entity/main_context.h"
#include "platform/entity/stack.h"
#include "platform/system/gio_defaults.h"
#include "platform/ui/layer_widget.h"
#include "platform/web/engine.h"

namespace {

// The actions a launch may hand to the running instance with --action.
constexpr std::array<const char*, 3> kLaunchActions = {"get-new-mail", "compose",
                                                       "show-main-window"};

}  // namespace

std::string application_id() {
    auto id = main_bundle_value("CFBundleIdentifier");
    std::string value = id && !id->empty() ? *id : "org.kova.Mail";
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value;
}

bool AppDelegate::another_instance_unreachable() {
    const std::filesystem::path lock =
        std::filesystem::path(g_get_user_runtime_dir()) / (application_id() + ".lock");
    lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return false;
    return ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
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

int run_kova(int argc, char** argv) {
    // Before the engine allocates anything, and before any other thread runs.
    platform::web::choose_system_allocator_for_this_process();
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
