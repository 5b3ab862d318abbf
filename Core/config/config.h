// The process configuration: run environment, machine and application facts,
// and the path of every folder Kova keeps. Subsystems read their folders from
// here and never build a support-folder path of their own.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "Core/config/environment.h"

// The application's display name: "APP" until the main interface has loaded.
std::string app_name();
void set_app_name(std::string name);

class VKOConfig {
  public:
    using path = std::filesystem::path;

    // The process's configuration, created on first use.
    static VKOConfig& shared();

    // Support folders go below $XDG_DATA_HOME; temporary ones below a private
    // folder of ours in $XDG_CACHE_HOME. Nothing is touched until setup().
    VKOConfig();
    // The same with the two roots given (tests).
    VKOConfig(path application_support, path system_temp);

    VKOConfig(const VKOConfig&) = delete;
    VKOConfig& operator=(const VKOConfig&) = delete;

    // Stores the environment, creates the folder tree (emptying the folders
    // rebuilt at every start) and reads the machine and application facts.
    // Throws std::filesystem::filesystem_error when a folder cannot be made.
    // Called once, by the boot, before anything asks for a path.
    void setup(VKOEnvironment environment, const std::optional<std::string>& folder_name);

    // The folder tree under application_support/folder_name (app_name() when
    // no name is given). Called only by setup().
    void create_paths(const std::optional<std::string>& folder_name);

    // Written by the remote-notification registration, read anywhere.
    std::optional<std::string> apn_token() const;
    void set_apn_token(std::string token);

    std::atomic<bool> notification_user_permission_enabled{false};
    std::optional<VKOEnvironment> environment;
    std::optional<DeviceType> device_type;
    std::optional<std::string> serial_number;  // a platform UUID, not a serial number
    std::optional<std::string> app_version;
    std::optional<std::string> app_short_version;
    std::optional<std::string> app_id;  // the build's identifier, not the folder name
    std::optional<std::string> host_name;
    std::optional<std::string> os_version;
    std::optional<std::string> os_system;
    std::optional<std::string> device_model;
    std::optional<path> app_path;
    std::optional<path> pref_path;
    std::optional<path> app_data_path;
    std::optional<path> app_file_path;
    std::optional<path> app_icons_path;
    std::optional<path> app_attach_cache_path;
    // A folder only this user may enter; never the shared /tmp.
    path app_system_temp_path;
    std::optional<path> app_custom_temp_path;
    // Files that came into the editor without a folder of their own (image
    // bytes, converted pictures): "Drops" in the private temporary folder.
    path drops_path() const { return app_system_temp_path / "Drops"; }
    // Removes Drops and what it holds; run at start and at quit. Failures
    // are logged.
    void empty_drops() const;
    std::optional<path> app_html_composer_path;
    std::string html_composer_version = "1";
    std::optional<path> app_composer_assets_path;
    std::optional<path> app_html_signature_path;
    std::string html_signature_version = "1";
    std::optional<path> app_signature_assets_path;
    std::optional<path> app_render_path;
    std::string html_render_version = "1";
    std::optional<path> app_render_icon_path;
    std::optional<path> app_render_assets_path;

  private:
    path application_support_;
    mutable std::mutex apn_mutex_;
    std::optional<std::string> apn_token_;
};
