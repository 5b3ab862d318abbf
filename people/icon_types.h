// The values the avatar service passes around: where a picture came from, a
// request and an answer of the look-up, one source's answer, and what the
// fetch stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Core/error/errors.h"
#include "google/image.h"

class VKOPersonModuleIcon;
class VKOIcon;

// The source of a picture; its raw value also names the source's folder.
enum class icon_module_type : std::int16_t {
    icon_contacts,
    icon_gravatar,
    icon_gmail,
    icon_storage
};

// "Contact", "Gravatar", "Gmail", "Storage".
std::string_view raw_value(icon_module_type type);
std::optional<icon_module_type> icon_module_type_from_raw(std::string_view raw);

// A picture with the file it was read from or written to.
struct VKOImagePath {
    std::shared_ptr<const VKOImage> image;
    std::string path;
};

// One look-up request of the icon manager.
struct VKOGetIconInfo {
    std::optional<std::string> mail;
    std::optional<std::string> user_name;
    double icon_size = 32.0;
    std::optional<std::string> icon_path;
    std::optional<std::string> icon_extension;
    std::shared_ptr<VKOPersonModuleIcon> person_module;
    std::optional<std::string> gmail_path;
    bool bw = false;
};

// The answer of one look-up. `ir_person`: no source picture is recorded for
// the address, so the picture is (or was to be) the initials one.
struct VKOGetIconResult {
    std::string ir_mail;
    std::optional<VKOError> ir_error;
    std::shared_ptr<const VKOImage> ir_image;
    bool ir_person = false;
    std::optional<std::string> ir_path;
};

// One source's answer for an address, and the look-up's decision of which
// source's file to read.
struct VKOIconFetch {
    std::optional<std::string> mail;
    std::optional<std::string> name;
    std::shared_ptr<const VKOImage> image;
    icon_module_type icon_type = icon_module_type::icon_contacts;
    // The account whose Google photo served (a folder under "Gmail").
    std::optional<std::string> gmail_mail;
    // The domain an icon-service picture belongs to (its file name).
    std::optional<std::string> domain;
    bool valid = false;
};
using VKOIconFetchPtr = std::shared_ptr<VKOIconFetch>;

// The row one fetch works on, carried from the selection to the record step.
struct VKOIconShadow {
    std::string mail;
    std::shared_ptr<VKOIcon> icon;
};
using VKOIconShadowPtr = std::shared_ptr<VKOIconShadow>;

// Which sources' pictures one fetch wrote (1) or not (0).
struct VKOSaveIcon {
    std::optional<std::string> mail;
    std::int16_t contact = 0;
    std::int16_t gmail = 0;
    std::int16_t gravatar = 0;
    std::int16_t storage = 0;
};

// What one fetch ended with: whether any picture was written.
struct VKOSaveIconData {
    std::string mail;
    bool saved = false;
};

// Pictures travel between operations as this type.
using VKOImagePtr = std::shared_ptr<const VKOImage>;
