/*
 * Finds the user's base folders, makes and removes folders, writes, copies and reads files, and
 * turns paths into file URLs and back. Writing takes one of two ways: replacing goes through a
 * temporary file and a rename, while creating opens the final name directly and refuses one that
 * is taken. Descriptors sit in a guard that closes them on the way out, and a failed write or copy
 * ends in an exception carrying the errno.
 */
#include "platform/foundation/file_system.h"

#include "platform/foundation/scratch_file.h"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace platform {
namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Owns one descriptor; -1 means it owns none, so the result of a failed open can go in as well.
// Code that must see the result of close() calls release() first, which keeps the destructor from
// closing the same number again.
class fd_guard {
  public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0) ::close(fd_);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// `fallback` must be relative, since joining an absolute path would discard the home folder. With
// HOME=/home/u and XDG_CACHE_HOME=tmp, the relative value is passed over and the result is
// /home/u/.cache.
fs::path xdg_folder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && *value && fs::path(value).is_absolute()) return value;
    return home_folder() / fallback;
}

}  // namespace

fs::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry also gives 0, with `found` left null, so both are tested. `pw_dir`
    // points into `buffer`; the returned path copies it before the buffer goes.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
        return found->pw_dir;
    }
    return fs::path("/");
}

fs::path xdg_data_home() {
    return xdg_folder("XDG_DATA_HOME", ".local/share");
}
fs::path xdg_config_home() {
    return xdg_folder("XDG_CONFIG_HOME", ".config");
}
fs::path xdg_cache_home() {
    return xdg_folder("XDG_CACHE_HOME", ".cache");
}
fs::path xdg_state_home() {
    return xdg_folder("XDG_STATE_HOME", ".local/state");
}

void ensure_directory(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw fs::filesystem_error("cannot create directory", folder, ec);
    // create_directories is silent when the name is taken by a file.
    if (!fs::is_directory(folder, ec)) fail("cannot create directory", folder, ENOTDIR);
}

void remove_recursively(const fs::path& entry) {
    std::error_code ec;
    fs::remove_all(entry, ec);
    if (ec) throw fs::filesystem_error("cannot remove", entry, ec);
}

namespace {

// The contents go to a temporary file beside `file`, which then takes its
// name: a reader sees the old or the new contents, never a mix. Only a synced
// file is sure to survive a crash with its new contents.
void replace_file(const fs::path& file, std::string_view contents, fs::perms mode, bool sync) {
    // mkstemp fills in the six X's in place, so `temp` holds the real name from then on. Staying
    // in the same folder keeps both names on one file system, which rename needs.
    std::string temp = file.string() + ".XXXXXX";
    fd_guard fd(::mkstemp(temp.data()));
    if (fd.get() < 0) fail("cannot create temporary file", temp, errno);
    auto discard = [&](const char* what) {
        // Saved first, because unlink may overwrite errno.
        int err = errno;
        ::unlink(temp.c_str());
        fail(what, file, err);
    };
    // mkstemp creates the file with mode 0600 and fchmod ignores the umask, so the file has the
    // requested mode before it takes its final name.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) discard("cannot set file mode");
    const char* data = contents.data();
    size_t left = contents.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            discard("cannot write file");
        }
        // A write may take only a part: of 10000 bytes with 4096 taken, the next round starts 4096
        // further on with 5904 left.
        data += n;
        left -= static_cast<size_t>(n);
    }
    // Must come before the rename, or a crash could leave the final name on data that never
    // reached the disk.
    if (sync && ::fsync(fd.get()) != 0) discard("cannot write file");
    // close can report a write error that came late, so it is checked before the old contents are
    // given up.
    if (::close(fd.release()) != 0) discard("cannot write file");
    if (::rename(temp.c_str(), file.c_str()) != 0) discard("cannot replace file");
}

}  // namespace

void write_file_atomically(const fs::path& file, std::string_view contents, fs::perms mode) {
    replace_file(file, contents, mode, true);
}

void write_scratch_file(const fs::path& file, std::string_view contents) {
    replace_file(file, contents, fs::perms::owner_read | fs::perms::owner_write, false);
}

namespace {

void write_all(int fd, const char* data, size_t left, const fs::path& file) {
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write file", file, errno);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void write_new_file(const fs::path& file, std::string_view contents) {
    fd_guard fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("cannot create file", file, errno);
    write_all(fd.get(), contents.data(), contents.size(), file);
    if (::close(fd.release()) != 0) fail("cannot write file", file, errno);
}

void copy_to_new_file(const fs::path& source, const fs::path& file, bool follow_source_link) {
    fd_guard in(
        ::open(source.c_str(), O_RDONLY | O_CLOEXEC | (follow_source_link ? 0 : O_NOFOLLOW)));
    if (in.get() < 0) fail("cannot read file", source, errno);
    fd_guard out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) fail("cannot create file", file, errno);
    // Starts only once this call has created `file`, so the cleanup below never deletes an entry
    // that was there before.
    try {
        char buffer[65536];
        while (true) {
            ssize_t n = ::read(in.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot read file", source, errno);
            }
            if (n == 0) break;
            write_all(out.get(), buffer, static_cast<size_t>(n), file);
        }
        if (::close(out.release()) != 0) fail("cannot write file", file, errno);
    } catch (...) {
        // A half copy would pass for the file later.
        ::unlink(file.c_str());
        throw;
    }
}

std::string file_url(const fs::path& path) {
    // g_filename_to_uri takes absolute paths only and escapes what a URL cannot hold, a space
    // becoming %20; for a relative path it gives null, which turns into the empty string.
    std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr),
                                                  &g_free);
    return uri ? std::string(uri.get()) : std::string();
}

std::optional<fs::path> path_of_file_url(const std::string& url) {
    if (!g_str_has_prefix(url.c_str(), "file:")) return std::nullopt;
    std::unique_ptr<gchar, decltype(&g_free)> file(
        g_filename_from_uri(url.c_str(), nullptr, nullptr), &g_free);
    if (!file) return std::nullopt;
    return fs::path(file.get());
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) fail("cannot read file", file, errno ? errno : ENOENT);
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) fail("cannot read file", file, EIO);
    return std::move(out).str();
}

void ensure_private_directory(const fs::path& folder) {
    if (folder.has_parent_path()) ensure_directory(folder.parent_path());
    // EEXIST does not settle the matter, as the name may belong to a file or a link; the open
    // below decides that.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        fail("cannot create directory", folder, errno);
    }
    // Check the folder we actually opened, so that a folder swapped for a
    // link between the two calls is caught as well.
    fd_guard fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) fail("not a private directory", folder, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("cannot inspect directory", folder, errno);
    if (st.st_uid != ::geteuid()) fail("directory belongs to another user", folder, EPERM);
    // The mask covers the set-id and sticky bits too: 0755 and 02700 both differ from 0700 and are
    // reset, while a folder already at 0700 is left alone.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        fail("cannot make directory private", folder, errno);
    }
}

}  // namespace platform
