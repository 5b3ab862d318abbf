// The ten colours Gmail labels can carry here, held once for the process,
// and the colour menu the label pane offers: one item per colour, each with
// the folder image tinted in its colour.
#pragma once

#include <cairo.h>

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/color.h"

class VKOGmailLabelColor {
  public:
    VKOGmailLabelColor(std::string name, std::string hex)
        : name(std::move(name)), hex(std::move(hex)) {}

    // The English name, shown as the menu title.
    const std::string name;
    // "#" and six lower-case hexadecimal digits; the key of the palette map.
    const std::string hex;

    // Made from `hex` on first use (light grey when it does not parse) and
    // kept: every call returns the same object.
    const platform::color& color() const;

  private:
    mutable std::once_flag made_;
    mutable platform::color color_;
};

using VKOGmailLabelColorPtr = std::shared_ptr<const VKOGmailLabelColor>;

// An image of a menu item: an ARGB Cairo surface. A template image is drawn
// by the toolkit in the text colour; a tinted one keeps its colours.
struct VKOMenuImage {
    std::shared_ptr<cairo_surface_t> surface;
    bool is_template = true;

    int width() const;
    int height() const;
};

// One item of a menu built here, for the interface to show as it is.
struct VKOMenuItem {
    std::string title;
    std::string action;
    std::string key_equivalent;
    std::optional<VKOMenuImage> image;
    // The caller's context object paired with the entry the item stands for.
    std::any context;
    VKOGmailLabelColorPtr entry;
    std::any target;
};

class VKOGmailPalette {
  public:
    // The one palette; empty until load_palette runs.
    static VKOGmailPalette& shared();

    // The platform's light grey: what a folder without a palette colour shows.
    static const platform::color light_gray;

    // The palette in menu order, and the same entries by `hex`.
    std::optional<std::vector<VKOGmailLabelColorPtr>> my_gmail_label_colors() const;
    std::optional<std::map<std::string, VKOGmailLabelColorPtr>> my_gmail_label_colors_map() const;

    // Fills both fields with the ten colours. Any thread; the palette is the
    // same on every call.
    void load_palette();

    // The entry whose `hex` equals the folder colour text exactly (case
    // counts), loading the palette when it is empty; none without a text or
    // a match.
    VKOGmailLabelColorPtr entry_for_color(const std::optional<std::string>& folder_color);
    // That entry's colour, else light grey.
    platform::color color_for(const std::optional<std::string>& folder_color);

    // One item per colour, in palette order, titled with its name, with the
    // given action and target, an empty key equivalent and the pair (context,
    // entry). The image is `image` tinted in the entry's colour (its opaque
    // pixels only); an image of empty size is shown unchanged, and without an
    // image the items have none.
    std::vector<VKOMenuItem> color_menu(
        const std::any& context, const std::string& action, const std::any& target,
        const std::optional<VKOMenuImage>& image = folder_full_image());

    // The application's "folder_full" image: a filled folder, 32 × 32 pixels,
    // a template image.
    static VKOMenuImage folder_full_image();

  private:
    VKOGmailPalette() = default;

    mutable std::mutex mutex_;
    std::optional<std::vector<VKOGmailLabelColorPtr>> colors_;
    std::optional<std::map<std::string, VKOGmailLabelColorPtr>> colors_map_;
};
