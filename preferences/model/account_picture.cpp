#include "preferences/model/account_picture.h"

#include <cairo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Core/logging/log.h"
#include "platform/foundation/localization.h"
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

platform::image_limits VKOAccountPicture::limits() {
    platform::image_limits bounds;
    // A long side beyond the usual one is fine while the area stays within it.
    bounds.max_side = 16384;
    // Up to a 64-megapixel photo. Its JPEG is read at an eighth when its
    // shorter side allows (a progressive one then from its first scan
    // only), else at a quarter or a half, which bounds what it costs.
    bounds.max_bytes = 64ull << 20;
    bounds.max_scaled_side = 16384;
    bounds.max_scaled_pixels = 64'000'000;
    return bounds;
}

namespace {

// Which bound a declared size passes, if any: a JPEG is read scaled down, so
// its bounds are the scaled source's.
std::optional<account_picture_refusal> beyond_bounds(const platform::image_probe& probe,
                                                     const platform::image_limits& bounds) {
    const bool jpeg = probe.format == platform::image_format::jpeg;
    const std::int64_t width = probe.width, height = probe.height;
    const std::int64_t longest = jpeg ? bounds.max_scaled_side : bounds.max_side;
    const std::int64_t most = jpeg ? bounds.max_scaled_pixels : bounds.max_pixels;
    if (width > longest || height > longest) return account_picture_refusal::side_too_long;
    if (width * height > most) return account_picture_refusal::too_many_pixels;
    return std::nullopt;
}

}  // namespace

std::variant<std::vector<std::uint8_t>, account_picture_refusal>
VKOAccountPicture::png_from_file_bytes(std::string_view bytes) {
    const auto bounds = limits();
    if (bytes.size() > bounds.max_bytes) return account_picture_refusal::file_too_large;
    const auto probe = platform::probe_image(bytes);
    if (!probe) return account_picture_refusal::not_a_picture;
    if (const auto beyond = beyond_bounds(*probe, bounds)) return *beyond;
    auto decoded = platform::decode_image(bytes, 1.0, bounds, side);
    // A header that promises a picture the data does not hold.
    if (!decoded) return account_picture_refusal::not_a_picture;
    auto squared = square(*decoded);
    auto png = squared ? platform::encode_png(*squared) : std::nullopt;
    if (!png) return account_picture_refusal::not_a_picture;
    return std::move(*png);
}

std::variant<std::string, account_picture_refusal> VKOAccountPicture::read_picture_file(
    const std::filesystem::path& file) {
    const auto limit = limits().max_bytes;
    // Not blocking: opening a pipe would wait for a writer. The checks are
    // made on what was opened, not on the name.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        log_warn("account picture unreadable " + file.string() + " " + std::strerror(error));
        return error == ENOENT || error == ENOTDIR ? account_picture_refusal::gone
                                                   : account_picture_refusal::unreadable;
    }
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } closing{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        log_warn("account picture not a file " + file.string());
        return account_picture_refusal::not_a_picture;
    }
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        log_warn("account picture too large " + file.string());
        return account_picture_refusal::file_too_large;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log_warn("account picture unreadable " + file.string() + " " + std::strerror(errno));
            return account_picture_refusal::unreadable;
        }
        if (n == 0) break;
        // A file that grows while it is read still stops at the limit.
        if (bytes.size() + static_cast<std::size_t>(n) > limit) {
            log_warn("account picture too large " + file.string());
            return account_picture_refusal::file_too_large;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::variant<std::vector<std::uint8_t>, account_picture_refusal> VKOAccountPicture::png_from_file(
    const std::filesystem::path& file) {
    auto bytes = read_picture_file(file);
    if (const auto* why = std::get_if<account_picture_refusal>(&bytes)) return *why;
    auto png = png_from_file_bytes(std::get<std::string>(bytes));
    if (std::holds_alternative<account_picture_refusal>(png))
        log_warn("account picture refused " + file.string());
    return png;
}

std::string VKOAccountPicture::refusal_text(account_picture_refusal why,
                                            const std::string& file_name) {
    using platform::localized;
    const std::string quoted = "\u201c" + file_name + "\u201d";
    switch (why) {
        case account_picture_refusal::file_too_large:
            return quoted + localized(" is too large for a picture file: at most 64 MB.");
        case account_picture_refusal::too_many_pixels:
            return quoted + localized(
                                " is too large for a picture: at most 64 megapixels for a "
                                "JPEG photo, 16 for other pictures.");
        case account_picture_refusal::side_too_long:
            return quoted + localized(
                                " is too wide or too tall for a picture: at most 16384 pixels "
                                "on a side.");
        case account_picture_refusal::not_a_picture:
            return quoted + localized(" is not a PNG, JPEG, GIF or BMP picture.");
        case account_picture_refusal::unreadable:
            return quoted + localized(" could not be read.");
        case account_picture_refusal::gone:
            return quoted + localized(" is no longer there.");
    }
    return quoted;
}
