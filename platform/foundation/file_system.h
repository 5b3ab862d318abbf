// File-system helpers shared by the configuration, the user defaults and the
// logs: the XDG base folders, folder creation and removal, atomic writes and
// private (0700) folders. Failures throw std::filesystem::filesystem_error
// carrying the system's error unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The name of Kova's own folder below each XDG base folder.
inline constexpr std::string_view application_folder = "KovaOSX7";

// The user's home folder: $HOME, else the password database entry.
std::filesystem::path home_folder();

// The XDG base folders; a variable that is unset, empty or relative is
// ignored, as the XDG base-directory rules ask.
std::filesystem::path xdg_data_home();    // ~/.local/share
std::filesystem::path xdg_config_home();  // ~/.config
std::filesystem::path xdg_cache_home();   // ~/.cache
std::filesystem::path xdg_state_home();   // ~/.local/state

// Creates the folder and any missing parents; succeeds when it already
// exists as a folder.
void ensure_directory(const std::filesystem::path& folder);

// Removes the entry and everything below it; symbolic links are removed,
// never followed. A missing entry is not an error.
void remove_recursively(const std::filesystem::path& entry);

// Replaces the file's contents all at once: a reader sees the old or the new
// contents, never a mix, even after a crash. The parent folder must exist.
void write_file_atomically(const std::filesystem::path& file, std::string_view contents,
                           std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);

// Creates a new file holding the data (mode 0600). Refuses, with a
// filesystem_error, when anything is at that path already, a symbolic link
// included, so a link planted there is never written through.
void write_new_file(const std::filesystem::path& file, std::string_view contents);
// The same with the bytes of `source`; a copy that fails half-way is removed.
// Without `follow_source_link` a source that is a symbolic link is refused,
// for files in our own folders, which nothing but us should link elsewhere.
void copy_to_new_file(const std::filesystem::path& source, const std::filesystem::path& file,
                      bool follow_source_link = true);

// The "file://" URL of a local path, empty when it has none; and the local
// path of a "file:" URL, none for anything else.
std::string file_url(const std::filesystem::path& path);
std::optional<std::filesystem::path> path_of_file_url(const std::string& url);

// Reads a whole file; throws when it cannot be read.
std::string read_file(const std::filesystem::path& file);

// Creates a folder only this user may enter (mode 0700), parents as needed.
// An existing folder is accepted only when it is a real folder (not a
// symbolic link) owned by this user; its mode is then narrowed to 0700.
void ensure_private_directory(const std::filesystem::path& folder);

}  // namespace platform
