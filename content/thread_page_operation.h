// The page of the detail pane: the selected thread with its first,
// second-to-last and last messages, its label chips and counters, or the
// inbox-empty, nothing-selected or several-selected page; written as a file
// of the render folder for the web view to load.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Core/error/errors.h"
#include "Core/operations/data_operation.h"

class VKOAttachment;
class VKOFolder;
class VKOMessage;
class VKOThread;

// The outcome of a page render.
class VKORenderResult {
  public:
    VKORenderResult() = default;
    VKORenderResult(std::filesystem::path url, bool has_quote)
        : url(std::move(url)), has_quote(has_quote) {}
    static VKORenderResult failure(VKOError error) {
        VKORenderResult result;
        result.error = std::move(error);
        return result;
    }

    std::optional<std::filesystem::path> url;
    std::optional<std::vector<std::shared_ptr<VKOAttachment>>> attachments;
    std::optional<VKOError> error;
    bool has_quote = false;
};

// The remote-image policy of the detail view: 0 in a spam folder, else the
// integer of "pref_auto_load_remote_images" (0 when it holds none). Only 1
// lets a page load remote images.
std::int64_t load_remote_images_setting();
std::int64_t load_remote_images_setting(const std::shared_ptr<VKOFolder>& selected_folder);

// Needs the threads (and folder) of the selection, read in any context; they
// are taken into the transaction. Produces a VKORenderResult: the written
// page, or the error that stopped it (the operation itself never fails).
// Writes no row; running it twice writes the page again.
class VKOThreadMacWebDetailDataOperation : public VKODataOperation<VKORenderResult> {
  public:
    std::vector<std::shared_ptr<VKOThread>> threads;
    bool show_only_quote = false;
    bool inbox_kova = false;
    std::shared_ptr<VKOFolder> current_folder;
    std::optional<std::filesystem::path> inbox_kova_image_path;
    std::int64_t load_remote_images = 0;

    VKORenderResult data(platform::entity::transaction& tx) override;

    virtual VKORenderResult render(const std::vector<std::shared_ptr<VKOThread>>& threads,
                                   platform::entity::transaction& tx);
    // The first block, whether messages are left out, and the closing blocks.
    virtual std::tuple<std::string, bool, std::string> render_messages(
        const std::vector<std::shared_ptr<VKOMessage>>& messages,
        const std::filesystem::path& render_folder);

    static std::string thread_table_html(const std::string& first, bool has_more,
                                         const std::string& tail,
                                         const std::vector<std::shared_ptr<VKOMessage>>& messages,
                                         VKOThread& thread,
                                         const std::shared_ptr<VKOFolder>& folder);
    static std::string labels_html(VKOThread& thread, const std::shared_ptr<VKOFolder>& folder);
    static std::vector<std::shared_ptr<VKOFolder>> chip_folders(
        const std::vector<std::shared_ptr<VKOFolder>>& folders,
        const std::shared_ptr<VKOFolder>& current,
        const std::set<std::shared_ptr<VKOFolder>>& removed);
    static VKORenderResult write_page(const std::string& html,
                                      const std::filesystem::path& render_folder);
    VKORenderResult inbox_empty_page(const std::filesystem::path& render_path,
                                     const std::optional<std::filesystem::path>& image_path);
    static VKORenderResult no_selection_page(const std::filesystem::path& render_path);
    static VKORenderResult multiple_selection_page(const std::filesystem::path& render_path,
                                                   std::size_t count);
};

// A page of one message's body alone, from the `collection` template.
class VKOSingleMessageiOsDetailOperation : public VKODataOperation<VKORenderResult> {
  public:
    std::shared_ptr<VKOMessage> message;
    bool show_only_quote = false;
    bool force_white = false;

    VKORenderResult data(platform::entity::transaction& tx) override;
    VKORenderResult render(platform::entity::transaction& tx);
    static VKORenderResult no_message_page(const std::filesystem::path& render_path);
};
