// Attachment rows from the parts of a Gmail message, their kind codes and
// classification, and their files: written when data arrives, filled for
// files attached in the composer, copied under their own names, deleted.
// Every name from mail that reaches a path is made one safe path component;
// file errors are logged and reported as false or none, never thrown.
#pragma once

#include <libical/ical.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::entity {
class transaction;
}

class VKOAttachment;
class VKOMessage;

// An event read from a calendar attachment; frees its component.
using VKOCalendarEvent = std::shared_ptr<icalcomponent>;

class VKOAttachmentUtility {
  public:
    using path = std::filesystem::path;

    // The kind code of a MIME type and a file extension (0 when unknown).
    static std::int16_t mime_kind(std::string_view mime_type, std::string_view extension);
    static bool has_any_suffix(std::initializer_list<std::string_view> suffixes, std::string_view a,
                               std::string_view b);
    static bool looks_like_pdf(const VKOAttachment& attachment);
    static bool looks_like_calendar(const VKOAttachment& attachment);
    // is_pdf, is_calendar, or is_image with the picture's size, from the row
    // and its file's bytes.
    static void apply_kind(VKOAttachment& attachment, std::string_view data);
    // A new row for a part that Gmail gave an attachment id; none otherwise.
    static std::shared_ptr<VKOAttachment> create_attachment_from_part(
        const std::shared_ptr<VKOMessage>& message, const nlohmann::json& part,
        platform::entity::transaction& tx);
    static std::optional<path> named_copy_path(const VKOAttachment& attachment,
                                               const std::optional<path>& folder);
    // The first event of a downloaded calendar attachment, or none.
    static VKOCalendarEvent calendar_event(const VKOAttachment& attachment);
};

// Decodes web-safe base64 into the attachment's file and classifies it.
bool write_attachment_to_disk(VKOAttachment& attachment, std::string_view base64url);
// Fills a row for a file the user attached in the composer and copies the
// file into place.
void populate_local_attachment(VKOAttachment& attachment, bool internal,
                               const std::optional<std::string>& content_id, std::int64_t size,
                               const std::string& name, const std::filesystem::path& source);
// A new copy of the file in the folder under the name (made unique), for a
// received attachment: a calendar's ".vcs" becomes ".ics", a spreadsheet's
// name keeps 230 characters, and any name is cut to what the folder's file
// system takes; the folder itself is never shortened. None without a folder,
// a source, or when the copy fails.
std::optional<std::filesystem::path> create_attachment_path(
    const std::filesystem::path& source, const std::optional<std::string>& name,
    const std::optional<std::filesystem::path>& folder);
void delete_attachment_file(const VKOAttachment& attachment);
// Attachment names as an alert shows them, in one line: “a.pdf”, “b.txt”
// and “c.zip”. A name from a received mail loses its control characters and
// the direction marks that would make it read as another name ("gnp.exe"
// shown as "exe.png").
std::string quoted_attachment_names(const std::vector<std::string>& names);
