/*
 * Holds the process-wide configuration and lays out its folder tree on disk. setup() stores the
 * environment, runs create_paths() and then reads the machine and build facts. In create_paths() a
 * folder is made before its path is put in the matching member, so a throw part-way leaves the
 * later members without a value. The display name and the notification token each have their own
 * mutex; the path and fact fields have none, so setup() must finish before other threads read
 * them.
 */
#include "Core/config/config.h"

#include "Core/config/bundle_info.h"
#include "Core/logging/log.h"
#include "platform/foundation/file_system.h"
#include "platform/system/machine_info.h"

namespace fs = std::filesystem;

namespace {
std::mutex g_app_name_mutex;
std::string g_app_name = "APP";
}  // namespace

// Returns a copy made under the lock; a reference would still be in use after the unlock, while
// set_app_name could be replacing the string.
std::string app_name() {
    std::lock_guard lock(g_app_name_mutex);
    return g_app_name;
}

void set_app_name(std::string name) {
    std::lock_guard lock(g_app_name_mutex);
    g_app_name = std::move(name);
}

VKOConfig& VKOConfig::shared() {
    // The language makes the construction of a local static thread-safe; later access to its
    // members gets no protection from this.
    static VKOConfig instance;
    return instance;
}

VKOConfig::VKOConfig()
    : VKOConfig(platform::xdg_data_home(),
                platform::xdg_cache_home() / std::string(platform::application_folder)) {}

VKOConfig::VKOConfig(path application_support, path system_temp)
    : app_system_temp_path(std::move(system_temp)),
      application_support_(std::move(application_support)) {}

std::optional<std::string> VKOConfig::apn_token() const {
    std::lock_guard lock(apn_mutex_);
    return apn_token_;
}

void VKOConfig::set_apn_token(std::string token) {
    std::lock_guard lock(apn_mutex_);
    apn_token_ = std::move(token);
}

void VKOConfig::setup(VKOEnvironment env, const std::optional<std::string>& folder_name) {
    environment = env;
    // Logged ahead of create_paths, so the log names the environment even when a folder cannot be
    // made and setup throws.
    log_info(app_name() + " " + std::string(case_name(env)));
    create_paths(folder_name);
    device_type = DeviceType::mac;
    device_model = platform::device_model();
    serial_number = platform::platform_uuid();
    host_name = platform::host_name();
    os_version = platform::os_version();
    os_system = platform::os_system();
    app_version = main_bundle_value("CFBundleVersion");
    app_short_version = main_bundle_value("CFBundleShortVersionString");
    app_id = main_bundle_value("CFBundleIdentifier");

    auto text = [](const std::optional<std::string>& v) { return v.value_or(""); };
    log_verbose(std::string(raw_value(env)) + " - " + text(app_id) + ":" + text(app_version) + " " +
                text(os_system) + ":" + text(os_version) + " " + text(serial_number) + " " +
                text(device_model) + " " + text(host_name));
}

void VKOConfig::create_paths(const std::optional<std::string>& folder_name) {
    using platform::ensure_directory;
    const path app = application_support_ / folder_name.value_or(app_name());
    log_info("path " + app.string());

    // Mail lives here: no other user may read it.
    platform::ensure_private_directory(app);
    app_path = app;
    ensure_directory(app / "Database");
    app_data_path = app / "Database";
    ensure_directory(app / "Files");
    app_file_path = app / "Files";
    ensure_directory(app / "Preferences");
    pref_path = app / "Preferences";
    ensure_directory(app / "Icons");
    app_icons_path = app / "Icons";

    // Rebuilt at every start: whatever the last run left is dropped.
    auto rebuild = [&](const char* name) {
        // Removes the named folder with every version subfolder in it, so files made for an
        // earlier version number go too. The returned path no longer exists on disk: the caller
        // has to create it again.
        platform::remove_recursively(app / name);
        return app / name;
    };

    // With html_render_version "1" this is Render/1 below the application folder; Icons and Assets
    // go inside it.
    const path render = rebuild("Render") / html_render_version;
    ensure_directory(render);
    app_render_path = render;
    ensure_directory(render / "Icons");
    app_render_icon_path = render / "Icons";
    ensure_directory(render / "Assets");
    app_render_assets_path = render / "Assets";

    const path composer = rebuild("RenderComposer") / html_composer_version;
    ensure_directory(composer);
    app_html_composer_path = composer;
    ensure_directory(composer / "Assets");
    app_composer_assets_path = composer / "Assets";

    const path signature = rebuild("RenderSignature") / html_signature_version;
    ensure_directory(signature);
    app_html_signature_path = signature;
    ensure_directory(signature / "Assets");
    app_signature_assets_path = signature / "Assets";

    // The root is made private before anything is created inside it.
    platform::ensure_private_directory(app_system_temp_path);
    platform::ensure_private_directory(app_system_temp_path / "AttachCache");
    // Drops is removed but not made again here, so code that writes to drops_path() must create it
    // first. A failure is logged inside the call and does not stop the start, unlike one from the
    // folder calls around it.
    empty_drops();
    app_attach_cache_path = app_system_temp_path / "AttachCache";

    const path tmp = rebuild("Tmp");
    ensure_directory(tmp);
    app_custom_temp_path = tmp;
}

void VKOConfig::empty_drops() const {
    try {
        platform::remove_recursively(drops_path());
    } catch (const std::exception& e) {
        log_error(std::string("empty_drops ") + e.what());
    }
}
