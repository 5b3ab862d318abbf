// Which files hold a whole message that Kova opens as a message of its own:
// message files (.eml, message/rfc822) and TNEF files (winmail.dat).
#pragma once

#include <filesystem>
#include <string_view>

enum class message_file_kind { none, eml, tnef };

// By a file's name and its MIME type (either may be empty): message/rfc822
// or a name ending in ".eml"; application/ms-tnef, application/vnd.ms-tnef
// or the name "winmail.dat". Case does not matter.
message_file_kind message_file_kind_of(std::string_view name, std::string_view mime);

// The same for a file on disk, its MIME type guessed from its name and its
// first bytes (a TNEF stream is known by its signature whatever its name).
message_file_kind message_file_kind_of(const std::filesystem::path& file);
