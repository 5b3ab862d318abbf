#include "content/thread_page_operation.h"

#include <algorithm>

#include "Core/config/config.h"
#include "Core/logging/log.h"
#include "Core/preferences/preference_data.h"
#include "content/html_manager.h"
#include "content/html_render_utility.h"
#include "google/account_manager.h"
#include "platform/foundation/scratch_file.h"
#include "platform/html/html_sanitizer.h"
#include "store/in_transaction.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/pending_actions.h"
#include "store/thread_utility.h"
#include "sync/folder_utility.h"

namespace {

namespace fs = std::filesystem;
using platform::html::escape_html;

// Only a plain "#RRGGBB" colour reaches the page; anything else is dropped.
std::string page_color(const std::optional<std::string>& color) {
    if (!color || color->size() != 7 || (*color)[0] != '#') return {};
    const bool hex = std::all_of(color->begin() + 1, color->end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    return hex ? *color : std::string();
}

// A Gmail label's colour is its background; the text colour goes with it.
// A label stored with a text colour alone keeps showing that one.
std::string chip_color(const VKOFolder& folder) {
    auto background = page_color(folder.folder_bg_color());
    return background.empty() ? page_color(folder.folder_color()) : background;
}

VKORenderResult write_fixed_page(const std::string& html, const fs::path& file) {
    platform::write_scratch_file(file, html);
    return VKORenderResult(file, false);
}

VKORenderResult void_render_failure(const std::exception& e) {
    log_error(std::string("error in void_render ") + e.what());
    if (const auto* error = dynamic_cast<const VKOError*>(&e))
        return VKORenderResult::failure(*error);
    return VKORenderResult::failure(VKOError("exception", 0, e.what()));
}

VKORenderResult creating_failure(const std::exception& e) {
    log_error(std::string("error in creating html ") + e.what());
    if (const auto* error = dynamic_cast<const VKOError*>(&e))
        return VKORenderResult::failure(*error);
    return VKORenderResult::failure(VKOError("exception", 0, e.what()));
}

}  // namespace

std::int64_t load_remote_images_setting(const std::shared_ptr<VKOFolder>& selected_folder) {
    if (selected_folder && selected_folder->folderType() == raw_value(folder_type::spam)) return 0;
    return VKOPreferenceData::shared().get_int("pref_auto_load_remote_images");
}

std::int64_t load_remote_images_setting() {
    return load_remote_images_setting(VKOAccountManager::shared()->my_selected_folder());
}

VKORenderResult VKOThreadMacWebDetailDataOperation::data(platform::entity::transaction& tx) {
    return render(threads, tx);
}

VKORenderResult VKOThreadMacWebDetailDataOperation::render(
    const std::vector<std::shared_ptr<VKOThread>>& selected, platform::entity::transaction& tx) {
    try {
        const auto render_path = VKOConfig::shared().app_render_path;
        if (!render_path) throw VKOError(render_error::missing_render_path);
        if (inbox_kova) return inbox_empty_page(*render_path, inbox_kova_image_path);
        if (selected.empty()) return no_selection_page(*render_path);
        if (selected.size() >= 2) return multiple_selection_page(*render_path, selected.size());
        auto thread = in_transaction(tx, selected.front());
        if (!thread || thread->messages().empty()) return no_selection_page(*render_path);
        auto folder = in_transaction(tx, current_folder);
        auto messages = VKOThreadUtility::messages_for_folder(*thread, folder);
        if (messages.empty()) return no_selection_page(*render_path);
        const auto render_folder = VKOPathUtility::render_file_path(*thread);
        fs::create_directories(render_folder);
        auto [first, has_more, tail] = render_messages(messages, render_folder);
        return write_page(thread_table_html(first, has_more, tail, messages, *thread, folder),
                          render_folder);
    } catch (const std::exception& e) {
        return creating_failure(e);
    }
}

std::tuple<std::string, bool, std::string> VKOThreadMacWebDetailDataOperation::render_messages(
    const std::vector<std::shared_ptr<VKOMessage>>& messages, const fs::path& render_folder) {
    const auto n = messages.size();
    const auto block = [&](std::size_t index, bool last) {
        return VKOHtmlRenderUtility::render_message(*messages[index], render_folder, last, !last,
                                                    last, load_remote_images);
    };
    std::string first;
    std::string tail;
    bool has_more = false;
    if (n >= 2) first = block(0, false);
    if (n >= 3) {
        tail = block(n - 2, false);
        has_more = n > 3;
    }
    tail += block(n - 1, true);
    return {first, has_more, tail};
}

std::string VKOThreadMacWebDetailDataOperation::thread_table_html(
    const std::string& first, bool has_more, const std::string& tail,
    const std::vector<std::shared_ptr<VKOMessage>>& messages, VKOThread& thread,
    const std::shared_ptr<VKOFolder>& folder) {
    const auto html = VKOHtmlManager::shared().load_template(body_template::table, false);
    auto values = VKOHtmlRenderUtility::message_header_values(
        messages.empty() ? nullptr : messages.front().get(), true, true);
    const auto n = messages.size();
    values.insert(values.end(), {
                                    {"#LABELSX#", labels_html(thread, folder)},
                                    {"#TABLE_CONTENTX_START#", first},
                                    {"#BUTTON_EXPAND_THREAD_SHOW#", has_more ? "1" : "0"},
                                    {"#EXPAND_N_MESSAGES#", n >= 4 ? std::to_string(n - 3) : ""},
                                    {"#COUNT_MESSAGES#", std::to_string(n)},
                                    {"#TABLE_CONTENTX_END#", tail},
                                });
    return fill_placeholders(html, values);
}

std::string VKOThreadMacWebDetailDataOperation::labels_html(
    VKOThread& thread, const std::shared_ptr<VKOFolder>& folder) {
    // Held, not just pointed at: the store's identity map keeps an object
    // only while someone does.
    std::set<std::shared_ptr<VKOFolder>> removed;
    for (const auto& action : retryable_pending_actions(thread))
        for (const auto& f : action->action_folders_remove()) removed.insert(f);
    const auto html = VKOHtmlManager::shared().load_template(body_template::table_label, false);
    std::string chips;
    for (const auto& f : chip_folders(VKOThreadUtility::sorted_folders(thread), folder, removed))
        chips +=
            fill_placeholders(html, {{"#LABELX#", escape_html(VKOFolderUtility::display_name(f))},
                                     {"#FOLDERIDX#", escape_html(f->zguid().value_or(""))},
                                     {"#BGCOLOR#", chip_color(*f)}});
    return chips;
}

std::vector<std::shared_ptr<VKOFolder>> VKOThreadMacWebDetailDataOperation::chip_folders(
    const std::vector<std::shared_ptr<VKOFolder>>& folders,
    const std::shared_ptr<VKOFolder>& current,
    const std::set<std::shared_ptr<VKOFolder>>& removed) {
    static constexpr folder_type chip_types[] = {folder_type::inbox,    folder_type::draft,
                                                 folder_type::spam,     folder_type::trash,
                                                 folder_type::all_mail, folder_type::generic};
    const auto current_zguid = current ? current->zguid() : std::nullopt;
    std::vector<std::shared_ptr<VKOFolder>> out;
    for (const auto& f : folders) {
        if (!f || f->zguid() == current_zguid) continue;
        if (current && f->folderType() == current->folderType()) continue;
        if (removed.count(f)) continue;
        const auto type = folder_type_from_raw(f->folderType());
        if (!type ||
            std::find(std::begin(chip_types), std::end(chip_types), *type) == std::end(chip_types))
            continue;
        out.push_back(f);
    }
    return out;
}

VKORenderResult VKOThreadMacWebDetailDataOperation::write_page(const std::string& html,
                                                               const fs::path& render_folder) {
    return write_fixed_page(html, render_folder / "body.html");
}

VKORenderResult VKOThreadMacWebDetailDataOperation::inbox_empty_page(
    const fs::path& render_path, const std::optional<fs::path>& image_path) {
    try {
        auto html = VKOHtmlManager::shared().load_template(body_template::inbox_kova, false);
        if (image_path) {
            try {
                auto& manager = VKOHtmlManager::shared();
                const auto target = manager.copy_asset(manager.render_assets_path, *image_path);
                html = fill_placeholders(
                    html, {{"inbox_kova_screen.jpg", escape_html(target.filename().string())}});
            } catch (const std::exception&) {
                // The page keeps its default picture.
            }
        }
        return write_fixed_page(html, render_path / "kova.html");
    } catch (const std::exception& e) {
        return void_render_failure(e);
    }
}

VKORenderResult VKOThreadMacWebDetailDataOperation::no_selection_page(const fs::path& render_path) {
    try {
        return write_fixed_page(
            VKOHtmlManager::shared().load_template(body_template::no_message_selected, false),
            render_path / "void.html");
    } catch (const std::exception& e) {
        return void_render_failure(e);
    }
}

VKORenderResult VKOThreadMacWebDetailDataOperation::multiple_selection_page(
    const fs::path& render_path, std::size_t count) {
    try {
        const auto html =
            VKOHtmlManager::shared().load_template(body_template::multi_message, false);
        return write_fixed_page(
            fill_placeholders(html, {{"#MULTIPLE_COUNT_MESSAGES#", std::to_string(count)}}),
            render_path / "multiple.html");
    } catch (const std::exception& e) {
        return void_render_failure(e);
    }
}

VKORenderResult VKOSingleMessageiOsDetailOperation::data(platform::entity::transaction& tx) {
    return render(tx);
}

VKORenderResult VKOSingleMessageiOsDetailOperation::no_message_page(const fs::path& render_path) {
    return VKOThreadMacWebDetailDataOperation::no_selection_page(render_path);
}

VKORenderResult VKOSingleMessageiOsDetailOperation::render(platform::entity::transaction& tx) {
    try {
        const auto render_path = VKOConfig::shared().app_render_path;
        if (!render_path) throw VKOError(render_error::missing_render_path);
        auto row = in_transaction(tx, message);
        if (!row) return no_message_page(*render_path);
        const auto render_folder = VKOPathUtility::render_file_path(*row);
        fs::create_directories(render_folder);
        const auto remote = load_remote_images_setting();
        const auto html =
            VKOHtmlManager::shared().load_template(body_template::collection, force_white);
        auto body = VKOHtmlRenderUtility::message_body_html(*row, render_folder, show_only_quote,
                                                            true, remote == 1);
        auto page = fill_placeholders(html, {{"#MESSAGE_HIDE_IMAGESX#", std::to_string(remote)},
                                             {"#MESSAGE_CONTENTX#", body.html}});
        const auto file = render_folder / "body.html";
        platform::write_scratch_file(file, page);
        return VKORenderResult(file, body.has_quote);
    } catch (const std::exception& e) {
        return creating_failure(e);
    }
}
