// The one reader of the web assets that pages are made of: HTML templates,
// style sheets, scripts and images, kept as files of the bundle's "web"
// folder (resources/web, with Debian's jQuery, jQuery UI and Autolinker).
// Templates load by case with the dark style sheet put in at their marker
// while the application looks dark; texts are cached by name for the life
// of the process. At start-up the
// static files that pages refer to are copied into the three asset folders
// (thread viewer, composer, signature editor).
//
// Our own page scripts carry no <script> element in any template: pages that
// hold mail run with page script markup off, so the web view injects these
// files as user scripts into its isolated world.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

enum class body_template {
    no_message_selected,
    message,
    table,
    table_label,
    multi_message,
    inbox_kova,
    message_attachment,
    message_address,
    message_header_address,
    message_image_attachment,
    table_expand,
    collection,
    print_message,
    print_table,
    composer_mac,
    composer_ios,
};

class VKOHtmlManager {
  public:
    using path = std::filesystem::path;

    // The manager of the process on the application's resource folder.
    static VKOHtmlManager& shared();
    // The bundle's web folder.
    static path default_bundle_folder();

    // A manager on another resource folder (tests).
    explicit VKOHtmlManager(path bundle_folder);
    VKOHtmlManager(const VKOHtmlManager&) = delete;
    VKOHtmlManager& operator=(const VKOHtmlManager&) = delete;

    // Set by the start-up preparations on the main thread before any page is
    // rendered; only read afterwards.
    path jquery_internal_path;
    path js_composer_internal_path;
    path render_assets_path;
    const std::string css_dark_mode_replace = "#CSSDARKMODE#";
    const std::string inline_message_css = "BodyInlineMessage";

    static std::string_view template_name(body_template which);

    // The template with its dark marker resolved. Throws what load_resource
    // throws.
    std::string load_template(body_template which, bool force_light);
    // "<style>" + inline sheet + "</style><style>" + dark sheet (dark mode
    // only) + "</style>".
    std::string load_inline_css();
    // The text of the resource with exactly this file name.
    // render_error::missing_html_template when the folder lacks it; a read
    // error is thrown as std::filesystem::filesystem_error.
    std::string load_resource(const std::string& name);
    // The file of the resource, or none.
    std::optional<path> bundle_path(std::string_view name) const;

    // Copies the file into the folder under its own name unless a file of
    // that name is there; returns the target. Throws the copy error.
    path copy_asset(const path& folder, const path& source_path);
    // Copies the resource into the folder as file_name unless that file is
    // there; none (logged) when the resource is missing. Throws the copy error.
    std::optional<path> copy_resource(const path& folder, const std::string& resource,
                                      const std::string& file_name);
    // The fixed lists; the first copy error stops the list and is thrown.
    void copy_render_assets(const path& folder);
    void copy_composer_scripts(const path& folder);
    // html_manager_error::invalid_resource when the script is missing.
    path jquery_path() const;
    path composer_script_path() const;

    // The start-up preparations; they log every failure and never throw.
    void load_render_html(const std::optional<path>& assets_path);
    void load_composer_html(const std::optional<path>& assets_path);
    void load_signature_html(const std::optional<path>& assets_path);

  private:
    path bundle_;
    std::mutex cache_mutex_;
    std::unordered_map<std::string, std::string> render_file_cache_;
};
