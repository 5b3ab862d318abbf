/*
 * Offers a fixed set of label colours, finds them by hex string and builds a menu of them with
 * tinted icons. The shared palette fills its list and its map together on first use, and both
 * point to the same entries. The menu walks the list and draws one recoloured copy of the given
 * image per entry, using only the image's shape; folder_full_image draws such a shape in plain
 * black.
 */
#include "google/gmail_palette.h"

#include <array>
#include <utility>

#include "Core/utilities/color_utilities.h"

namespace {

struct palette_entry {
    const char* name;
    const char* hex;
};

// The order here is the order of the menu. The hex text is also the look-up key and is compared
// exactly, so "#FB4C2F" would not find Red.
constexpr std::array<palette_entry, 10> palette{{
    {"Black", "#000000"},
    {"Gray", "#999999"},
    {"Red", "#fb4c2f"},
    {"Orange", "#ffad47"},
    {"Yellow", "#fad165"},
    {"Green", "#16a766"},
    {"Lime Green", "#43d692"},
    {"Blue", "#4a86e8"},
    {"Purple", "#a479e2"},
    {"Pink", "#f691b3"},
}};

// Takes over the caller's reference: the surface is destroyed with the last shared_ptr and must
// not be destroyed by hand.
std::shared_ptr<cairo_surface_t> owned(cairo_surface_t* surface) {
    return std::shared_ptr<cairo_surface_t>(surface, cairo_surface_destroy);
}

// A copy of the image with its opaque pixels in `color` (source-atop keeps
// the image's alpha, so the shape stays and only its colour changes).
std::shared_ptr<cairo_surface_t> tinted(cairo_surface_t* image, const platform::color& color) {
    int width = cairo_image_surface_get_width(image);
    int height = cairo_image_surface_get_height(image);
    auto copy = owned(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    cairo_t* cr = cairo_create(copy.get());
    cairo_set_source_surface(cr, image, 0, 0);
    // SOURCE replaces the new surface's pixels with the image's, alpha included. With ATOP and an
    // opaque colour, a black pixel of alpha 0.5 then becomes the tint at alpha 0.5.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_ATOP);
    cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);
    cairo_destroy(cr);
    // Completes pending drawing, so that code reading the pixels directly sees the finished image.
    cairo_surface_flush(copy.get());
    return copy;
}

}  // namespace

const platform::color& VKOGmailLabelColor::color() const {
    // Parsed on first use, and only once even when several threads ask together. Text that is not
    // a colour gives light grey.
    std::call_once(made_,
                   [this] { color_ = color_from_hex_string(hex, 1.0).value_or(light_gray); });
    return color_;
}

int VKOMenuImage::width() const {
    return surface ? cairo_image_surface_get_width(surface.get()) : 0;
}

int VKOMenuImage::height() const {
    return surface ? cairo_image_surface_get_height(surface.get()) : 0;
}

VKOGmailPalette& VKOGmailPalette::shared() {
    static VKOGmailPalette instance;
    return instance;
}

const std::vector<VKOGmailLabelColorPtr>& VKOGmailPalette::my_gmail_label_colors() {
    // Both accessors share this flag, so whichever is called first fills the list and the map, and
    // the other does not load them again.
    std::call_once(loaded_, [this] { load_palette(); });
    return colors_;
}

const std::map<std::string, VKOGmailLabelColorPtr>& VKOGmailPalette::my_gmail_label_colors_map() {
    std::call_once(loaded_, [this] { load_palette(); });
    return colors_map_;
}

void VKOGmailPalette::load_palette() {
    for (const auto& e : palette) {
        auto entry = std::make_shared<VKOGmailLabelColor>(e.name, e.hex);
        // The map entry has to come first, because the move in the next line leaves `entry` null.
        colors_map_[entry->hex] = entry;
        colors_.push_back(std::move(entry));
    }
}

VKOGmailLabelColorPtr VKOGmailPalette::entry(const std::optional<std::string>& hex) {
    // No colour and a colour outside the palette both give null, so callers must check the result.
    if (!hex) return nullptr;
    const auto& map = my_gmail_label_colors_map();
    auto found = map.find(*hex);
    return found == map.end() ? nullptr : found->second;
}

std::vector<VKOMenuItem> VKOGmailPalette::color_menu(const std::any& context,
                                                     const std::string& action,
                                                     const std::any& target,
                                                     const std::optional<VKOMenuImage>& image) {
    std::vector<VKOMenuItem> menu;
    for (const auto& entry : my_gmail_label_colors()) {
        VKOMenuItem item{entry->name, action, "", std::nullopt, context, entry, target};
        if (image && image->surface) {
            // Cairo reports size 0 for a surface that is not an image surface. Such an image
            // cannot be copied at its pixel size, so it is used untinted.
            if (image->width() > 0 && image->height() > 0) {
                item.image = VKOMenuImage{tinted(image->surface.get(), entry->color()), false};
            } else {
                item.image = image;
            }
        }
        menu.push_back(std::move(item));
    }
    return menu;
}

VKOMenuImage VKOGmailPalette::folder_full_image() {
    constexpr int side = 32;
    auto surface = owned(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side));
    cairo_t* cr = cairo_create(surface.get());
    // Opaque black on a transparent ground: tinting keeps the alpha, so only the shape matters
    // there.
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    // The tab, then the body with rounded corners.
    cairo_move_to(cr, 3, 8);
    cairo_line_to(cr, 3, 6);
    cairo_curve_to(cr, 3, 5, 4, 4, 5, 4);
    cairo_line_to(cr, 12, 4);
    cairo_line_to(cr, 15, 7);
    cairo_line_to(cr, 27, 7);
    cairo_curve_to(cr, 28, 7, 29, 8, 29, 9);
    cairo_line_to(cr, 29, 10);
    // The tab ends at y 10 and the body starts at y 11, which leaves a clear line one unit high
    // between them.
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_move_to(cr, 5, 11);
    cairo_line_to(cr, 27, 11);
    cairo_curve_to(cr, 28, 11, 29, 12, 29, 13);
    cairo_line_to(cr, 29, 26);
    cairo_curve_to(cr, 29, 27, 28, 28, 27, 28);
    cairo_line_to(cr, 5, 28);
    cairo_curve_to(cr, 4, 28, 3, 27, 3, 26);
    cairo_line_to(cr, 3, 13);
    cairo_curve_to(cr, 3, 12, 4, 11, 5, 11);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface.get());
    return {std::move(surface), true};
}
