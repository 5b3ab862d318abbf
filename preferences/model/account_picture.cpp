#include "preferences/model/account_picture.h"

#include <cairo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Core/logging/log.h"
#include "platform/image/image_decoder.h"

std::shared_ptr<const platform::image> VKOAccountPicture::square(const platform::image& picture) {
    const int width = picture.pixel_width();
    const int height = picture.pixel_height();
    if (width <= 0 || height <= 0) return nullptr;
    const int edge = std::min(width, height);
    // Only the square is sampled: its edges never take in the cut-off parts.
    cairo_surface_t* cut = cairo_surface_create_for_rectangle(picture.surface(), (width - edge) / 2,
                                                              (height - edge) / 2, edge, edge);
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
    cairo_t* cr = cairo_create(out);
    const double scale = static_cast<double>(side) / edge;
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, cut, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, edge, edge);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(cut);
    cairo_surface_flush(out);
    return platform::image::adopt(out);
}

std::optional<std::vector<std::uint8_t>> VKOAccountPicture::png_from_file_bytes(
    std::string_view bytes) {
    auto decoded = platform::decode_image(bytes);
    if (!decoded) return std::nullopt;
    auto squared = square(*decoded);
    if (!squared) return std::nullopt;
    return platform::encode_png(*squared);
}

std::optional<std::string> VKOAccountPicture::read_picture_file(const std::filesystem::path& file) {
    const auto limit = platform::image_limits{}.max_bytes;
    // Not blocking: opening a pipe would wait for a writer. The checks are
    // made on what was opened, not on the name.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        log_warn("account picture unreadable " + file.string() + " " + std::strerror(errno));
        return std::nullopt;
    }
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } closing{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        log_warn("account picture not a file " + file.string());
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        log_warn("account picture too large " + file.string());
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log_warn("account picture unreadable " + file.string() + " " + std::strerror(errno));
            return std::nullopt;
        }
        if (n == 0) break;
        // A file that grows while it is read still stops at the limit.
        if (bytes.size() + static_cast<std::size_t>(n) > limit) {
            log_warn("account picture too large " + file.string());
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}
