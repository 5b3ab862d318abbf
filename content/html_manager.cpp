/*
 * Loads web templates, styles and scripts from the bundle folder and copies the files a page needs
 * into an asset folder. Texts pass through a cache shared between threads, while copies go
 * straight from file to file and leave existing entries alone. The three load methods prepare a
 * folder for rendering, the composer or signatures; they log a missing folder or a failed copy
 * instead of passing it on. The lookups beneath them give none or throw when a resource is
 * missing.
 */
#include "content/html_manager.h"

#include <array>
#include <utility>

#include "Core/config/appearance.h"
#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"

namespace {

// Indexed by the numeric value of body_template, so the order here must follow that enum; a value
// past the end makes at() throw.
constexpr std::array<std::string_view, 16> k_template_names = {
    "BodyTemplateNoMessageSelected",
    "BodyTemplateMessage",
    "BodyTemplateTable",
    "BodyTemplateTableLabel",
    "BodyTemplateMultiMessage",
    "BodyTemplateInboxKova",
    "BodyTemplateMessageAttachment",
    "BodyTemplateMessageAddress",
    "BodyTemplateMessageHeaderAddress",
    "BodyTemplateMessageImageAttachment",
    "BodyTemplateTableExpand",
    "BodyTemplateCollection",
    "BodyTemplatePrintMessage",
    "BodyTemplatePrintTable",
    "ComposerMac",
    "ComposeriOs",
};

// Bundle resource, then the file name in the asset folder.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> k_render_assets = {{
    {"reply_menubtn@2x.png", "reply.png"},
    {"inbox@2x.png", "menu.png"},
    {"jquery-ui.min.js", "jquery-ui.min.js"},
    {"jquery-3.3.1.min.js", "jquery-3.3.1.min.js"},
    {"f_trash@2x.png", "f_trash@2x.png"},
    {"cancel.png", "cancel.png"},
    {"icons8-answers.svg", "icons8-answers.svg"},
    {"icons8-download.svg", "icons8-download.svg"},
    {"icons8-forward-arrow-filled.svg", "icons8-forward-arrow-filled.svg"},
    {"icons8-forward.svg", "icons8-forward.svg"},
    {"icons8-left-2.svg", "icons8-left-2.svg"},
    {"icons8-more.svg", "icons8-more.svg"},
    {"icons8-reply-all-arrow-filled.svg", "icons8-reply-all-arrow-filled.svg"},
    {"icons8-reply-all-arrow.svg", "icons8-reply-all-arrow.svg"},
    {"icons8-reply-arrow-2.svg", "icons8-reply-arrow-2.svg"},
    {"icons8-reply-arrow-filled.svg", "icons8-reply-arrow-filled.svg"},
    {"icons8-reply-arrow.svg", "icons8-reply-arrow.svg"},
    {"icons8-star.svg", "icons8-star.svg"},
    {"icons8-star-selected.svg", "icons8-star-selected.svg"},
    {"BodyTemplateTableJs.js", "BodyTemplateTable.js"},
    {"spinner.gif", "spinner.gif"},
    {"empty.png", "empty.png"},
    {"inbox_kova_screen.jpg", "inbox_kova_screen.jpg"},
    {"Autolinker.min.js", "Autolinker.min.js"},
}};

constexpr std::array<std::string_view, 5> k_composer_scripts = {
    "jquery-ui.min.js", "jquery-3.3.1.min.js", "ComposerMac.js", "ComposerMac.css",
    "Autolinker.min.js"};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, since an empty one is found
    // at every position and the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool is_file(const std::filesystem::path& file) {
    // The error-code form reports a file that cannot be examined as absent instead of throwing.
    std::error_code error;
    return std::filesystem::is_regular_file(file, error);
}

bool exists_entry(const std::filesystem::path& file) {
    std::error_code error;
    // Looks at the entry itself without following links, so a dangling link counts as present and
    // nothing is copied over it. An entry whose status cannot be read counts as present as well.
    return std::filesystem::symlink_status(file, error).type() !=
           std::filesystem::file_type::not_found;
}

}  // namespace

VKOHtmlManager& VKOHtmlManager::shared() {
    static VKOHtmlManager manager(default_bundle_folder());
    return manager;
}

VKOHtmlManager::path VKOHtmlManager::default_bundle_folder() {
    return platform::bundle_resource_folder() / "web";
}

VKOHtmlManager::VKOHtmlManager(path bundle_folder) : bundle_(std::move(bundle_folder)) {}

std::string_view VKOHtmlManager::template_name(body_template which) {
    return k_template_names.at(static_cast<std::size_t>(which));
}

std::optional<VKOHtmlManager::path> VKOHtmlManager::bundle_path(std::string_view name) const {
    // Resource names are ours, but a name is only ever one file of the folder.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return std::nullopt;
    auto file = bundle_ / std::string(name);
    if (!is_file(file)) return std::nullopt;
    return file;
}

// The lock is not held while the file is read, so a slow read does not hold up other threads. Two
// threads may then read the same file; emplace keeps the first text and both return it. A missing
// resource throws and is not cached, so the next call looks for it again.
std::string VKOHtmlManager::load_resource(const std::string& name) {
    {
        std::lock_guard lock(cache_mutex_);
        if (auto it = render_file_cache_.find(name); it != render_file_cache_.end())
            return it->second;
    }
    auto file = bundle_path(name);
    if (!file) throw VKOError(render_error::missing_html_template);
    auto text = platform::read_file(*file);
    std::lock_guard lock(cache_mutex_);
    return render_file_cache_.emplace(name, std::move(text)).first->second;
}

std::string VKOHtmlManager::load_template(body_template which, bool force_light) {
    const std::string base(template_name(which));
    auto html = load_resource(base + ".html");
    std::string replacement;
    // The dark style is loaded only for a template that has the placeholder, because load_resource
    // throws when the file is missing. BodyTemplateMessage, for example, draws on
    // BodyTemplateMessage.html and BodyTemplateMessageDark.css. In light mode the placeholder is
    // replaced by nothing.
    if (!force_light && global_dark_mode.load() &&
        html.find(css_dark_mode_replace) != std::string::npos)
        replacement = load_resource(base + "Dark.css");
    return replace_all(std::move(html), css_dark_mode_replace, replacement);
}

std::string VKOHtmlManager::load_inline_css() {
    auto css = load_resource(inline_message_css + ".css");
    auto dark = global_dark_mode.load() ? load_resource(inline_message_css + "Dark.css") : "";
    // The dark rules come in a second block, so they win over light rules of equal weight. In
    // light mode that block is empty.
    return "<style>" + css + "</style><style>" + dark + "</style>";
}

VKOHtmlManager::path VKOHtmlManager::copy_asset(const path& folder, const path& source_path) {
    auto target = folder / source_path.filename();
    // An existing entry is kept, even if its content differs from the source; a failed copy
    // throws.
    if (!exists_entry(target)) std::filesystem::copy_file(source_path, target);
    return target;
}

std::optional<VKOHtmlManager::path> VKOHtmlManager::copy_resource(const path& folder,
                                                                  const std::string& resource,
                                                                  const std::string& file_name) {
    auto target = folder / file_name;
    // Tested before the bundle is searched, so a folder that was filled earlier needs no resource
    // lookups and keeps its files.
    if (exists_entry(target)) return target;
    auto source = bundle_path(resource);
    // A resource missing from the bundle is logged and skipped, and the loops over the asset lists
    // go on with the next one. A failed copy throws instead and ends the loop.
    if (!source) {
        log_error("copy_resource missing " + resource);
        return std::nullopt;
    }
    std::filesystem::copy_file(*source, target);
    return target;
}

void VKOHtmlManager::copy_render_assets(const path& folder) {
    for (const auto& [resource, file_name] : k_render_assets)
        copy_resource(folder, std::string(resource), std::string(file_name));
}

void VKOHtmlManager::copy_composer_scripts(const path& folder) {
    for (auto name : k_composer_scripts)
        copy_resource(folder, std::string(name), std::string(name));
}

VKOHtmlManager::path VKOHtmlManager::jquery_path() const {
    auto file = bundle_path("jquery-3.3.1.min.js");
    if (!file) throw VKOError(html_manager_error::invalid_resource);
    return *file;
}

VKOHtmlManager::path VKOHtmlManager::composer_script_path() const {
    auto file = bundle_path("composer.js");
    if (!file) throw VKOError(html_manager_error::invalid_resource);
    return *file;
}

void VKOHtmlManager::load_render_html(const std::optional<path>& assets_path) {
    if (!assets_path) {
        log_warn("load_render_html no assests_path");
        return;
    }
    // Set before the copying, so the path stays recorded even when some assets could not be
    // copied.
    render_assets_path = *assets_path;
    try {
        copy_render_assets(*assets_path);
    } catch (const std::exception& e) {
        log_error(std::string("mac_copy_resources ") + e.what());
    }
}

// The steps run in order, and a caught failure is logged and ends the load, while paths set by
// earlier steps stay. js_composer_internal_path is therefore set only after the scripts were
// copied.
void VKOHtmlManager::load_composer_html(const std::optional<path>& assets_path) {
    if (!assets_path) {
        log_warn("load_composer_html no assests_path");
        return;
    }
    try {
        jquery_internal_path = jquery_path();
    } catch (const std::exception& e) {
        log_error(std::string("jquery_internal_path ") + e.what());
        return;
    }
    try {
        copy_composer_scripts(*assets_path);
    } catch (const std::exception& e) {
        log_error(std::string("copy_mac_composer_resources ") + e.what());
        return;
    }
    try {
        js_composer_internal_path = composer_script_path();
    } catch (const std::exception& e) {
        log_error(std::string("js_composer_internal_path ") + e.what());
        return;
    }
    jquery_internal_path = jquery_path();
}

// Needs the same scripts as the composer but records no internal paths. In a folder the composer
// has already filled, the copies are skipped.
void VKOHtmlManager::load_signature_html(const std::optional<path>& assets_path) {
    if (!assets_path) {
        log_warn("load_signature_html no assests_path");
        return;
    }
    try {
        copy_composer_scripts(*assets_path);
    } catch (const std::exception& e) {
        log_error(std::string("copy_mac_composer_resources ") + e.what());
    }
}
