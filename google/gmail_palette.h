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

    // The platform's light grey: what a folder without a palette colour shows.
    static constexpr platform::color light_gray{2.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0, 1.0};

  private:
    mutable std::once_flag made_;
    mutable platform::color color_;
};

using VKOGmailLabelColorPtr = std::shared_ptr<VKOGmailLabelColor>;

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
    // The one palette, filled on first use by whichever thread asks first
    // (the folder list on the main thread, the folder synchronisation on a
    // background queue); only read afterwards.
    static VKOGmailPalette& shared();

    // The ten colours in menu order, and the same entries by `hex`.
    const std::vector<VKOGmailLabelColorPtr>& my_gmail_label_colors();
    const std::map<std::string, VKOGmailLabelColorPtr>& my_gmail_label_colors_map();

    // The entry whose `hex` equals the colour text exactly (case counts);
    // none without a text or a match.
    VKOGmailLabelColorPtr entry(const std::optional<std::string>& hex);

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
    void load_palette();

    std::once_flag loaded_;
    std::vector<VKOGmailLabelColorPtr> colors_;
    std::map<std::string, VKOGmailLabelColorPtr> colors_map_;
};
