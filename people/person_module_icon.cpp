/*
 * Makes the initials picture of a person, a white capital on a coloured square. person_image is
 * the way in: it builds a key from the name or address, tries the memory cache, then the PNG in
 * the folder, and draws and writes a new one only when both miss. File name, colour and letter all
 * derive from the key, so a change to its form leaves stored files unused and alters colours. The
 * folder has to be set before a picture that is not in memory can be served. One lock guards the
 * folder, another the fonts that all instances share.
 */
#include "people/person_module_icon.h"

#include <pango/pangocairo.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Core/logging/log.h"
#include "Core/utilities/color_utilities.h"
#include "Core/utilities/file_name.h"
#include "platform/foundation/file_system.h"
#include "platform/image/image_decoder.h"
#include "platform/layer/text.h"

namespace {

// Drawn for screens of either density.
constexpr double icon_pixels_per_point = 2.0;
// Both in points; the context's scale of two turns them into 50 and 10 pixels.
constexpr double letter_points = 25.0;
constexpr double letter_top = 5.0;

// Hue, saturation, brightness. Repeated rows are part of the table: the row
// a key picks depends on the row count.
constexpr std::array<std::array<double, 3>, 58> color_table{{
    {0.53, 0.82, 1.00}, {0.56, 0.89, 0.64}, {0.55, 0.59, 0.49}, {0.50, 0.77, 0.71},
    {0.54, 0.80, 0.98}, {0.56, 0.48, 0.40}, {0.55, 0.59, 0.49}, {0.56, 0.85, 0.42},
    {0.50, 0.51, 0.53}, {0.42, 0.32, 0.74}, {0.33, 0.21, 0.87}, {0.49, 0.81, 0.47},
    {0.54, 0.80, 0.98}, {0.50, 0.77, 0.71}, {0.44, 0.29, 0.89}, {0.56, 0.48, 0.40},
    {0.51, 0.45, 0.80}, {0.53, 0.72, 1.00}, {0.56, 0.79, 0.64}, {0.55, 0.49, 0.49},
    {0.50, 0.67, 0.71}, {0.54, 0.70, 0.98}, {0.56, 0.38, 0.40}, {0.58, 0.86, 0.39},
    {0.55, 0.49, 0.49}, {0.56, 0.75, 0.42}, {0.50, 0.41, 0.53}, {0.42, 0.22, 0.74},
    {0.33, 0.11, 0.87}, {0.49, 0.71, 0.47}, {0.54, 0.60, 0.98}, {0.50, 0.67, 0.71},
    {0.44, 0.19, 0.89}, {0.56, 0.38, 0.40}, {0.01, 0.80, 0.74}, {0.04, 0.80, 0.84},
    {0.08, 0.76, 0.93}, {0.05, 0.81, 0.93}, {0.10, 0.71, 0.92}, {0.13, 0.66, 0.92},
    {0.13, 0.66, 0.92}, {0.16, 0.54, 0.48}, {0.39, 0.73, 0.45}, {0.89, 0.33, 0.84},
    {0.62, 0.77, 0.59}, {0.27, 0.47, 0.35}, {0.07, 0.71, 0.64}, {0.00, 0.76, 0.66},
    {0.96, 0.77, 0.51}, {0.75, 0.42, 0.64}, {0.69, 0.27, 0.76}, {0.07, 0.76, 0.96},
    {0.85, 0.60, 0.45}, {0.97, 0.40, 0.95}, {0.45, 0.56, 0.74}, {0.97, 0.65, 0.38},
    {0.89, 0.69, 0.51}, {0.12, 0.51, 0.34},
}};

// Tests the Unicode general category, so symbols such as "+" or "$" do not count as punctuation.
bool is_punctuation(UChar32 c) {
    return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0;
}

// `text` without punctuation characters at either end.
std::string trim_punctuation(std::string_view text) {
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    std::int32_t end = length;
    // Steps by whole UTF-8 characters, and `start` moves only past punctuation. Malformed bytes
    // give a negative `c` and end the trimming. "(Ann B.)" becomes "Ann B"; marks inside the text
    // stay.
    while (start < end) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(text.data(), next, end, c);
        if (c < 0 || !is_punctuation(c)) break;
        start = next;
    }
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(text.data(), start, previous, c);
        if (c < 0 || !is_punctuation(c)) break;
        end = previous;
    }
    return std::string(text.substr(std::size_t(start), std::size_t(end - start)));
}

// The first user-perceived character of the text.
icu::UnicodeString first_grapheme(std::string_view text) {
    auto whole = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator the first code point serves; moveIndex32 keeps a surrogate pair
    // whole.
    if (U_FAILURE(status) || !breaks) return icu::UnicodeString(whole, 0, whole.moveIndex32(0, 1));
    breaks->setText(whole);
    breaks->first();
    const int32_t end = breaks->next();
    // Empty text has no next boundary, so DONE yields an empty string. A letter followed by a
    // combining accent stays one character.
    return icu::UnicodeString(whole, 0, end == icu::BreakIterator::DONE ? whole.length() : end);
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The one Pango font map of the initials pictures, and the lock every use
// of it holds: a font map is not safe to use from two threads at once, and
// one map per worker thread would load the fonts again on each of them.
struct letter_fonts {
    std::mutex mutex;
    PangoFontMap* map = nullptr;
    letter_fonts() {
        map = pango_cairo_font_map_new();
        // At 72 dots per inch one point is one drawing unit, so font size and picture side share a
        // unit.
        pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map), 72.0);
    }
};

letter_fonts& shared_letter_fonts() {
    // Kept to the end of the process: a drawing may still run at exit.
    static letter_fonts& fonts = *new letter_fonts();
    return fonts;
}

}  // namespace

VKOPersonModuleIcon::VKOPersonModuleIcon() {
    fill_person_colors();
}

void VKOPersonModuleIcon::fill_person_colors() {
    for (const auto& [hue, saturation, brightness] : color_table)
        person_colors_.push_back(color_from_hsb(hue, saturation, brightness, 1.0));
}

void VKOPersonModuleIcon::set_path(std::optional<std::string> folder) {
    std::lock_guard lock(mutex_);
    path_ = std::move(folder);
}

std::optional<std::string> VKOPersonModuleIcon::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

// The name "(Ann Lee)" with `bw` gives "Ann Lee_p_a_bw". The address is used, untrimmed, only when
// the name is empty; a name of punctuation alone gives no key. People with the same trimmed name
// share one picture.
std::optional<std::string> VKOPersonModuleIcon::person_key(std::string_view mail,
                                                           std::string_view user_name, bool bw) {
    const std::string source = user_name.empty() ? std::string(mail) : trim_punctuation(user_name);
    if (source.empty()) return std::nullopt;
    auto letter = first_grapheme(source);
    letter.toLower(icu::Locale::getRoot());
    return source + "_p_" + utf8(letter) + (bw ? "_bw" : "");
}

std::optional<std::string> VKOPersonModuleIcon::person_file_path(const std::string& key) const {
    auto folder = path();
    if (!folder) return std::nullopt;
    return (std::filesystem::path(*folder) / (encoded_file_name(key) + ".png")).string();
}

std::optional<platform::color> VKOPersonModuleIcon::person_color(std::string_view key) const {
    if (key.empty() || person_colors_.empty()) return std::nullopt;
    long sum = 0;
    // Bytes above 127 count as negative on every platform, whatever the sign of plain char, so a
    // key keeps its colour; hence also the absolute value below. "a@b_p_a" sums to 658, and 658
    // modulo 58 picks row 20, counted from zero.
    for (char c : key) sum += static_cast<signed char>(c);
    return person_colors_[std::size_t(std::labs(sum)) % person_colors_.size()];
}

std::shared_ptr<const VKOImage> VKOPersonModuleIcon::draw_person_image(
    const std::string& key) const {
    const platform::color background =
        person_color(key).value_or(platform::color{1.0, 1.0, 0.0, 1.0});
    const int side = int(image_side * icon_pixels_per_point);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, icon_pixels_per_point, icon_pixels_per_point);
    cairo_set_source_rgba(cr, background.red, background.green, background.blue, 1.0);
    cairo_paint(cr);

    // The key starts with the name or address, so its first character is the person's letter.
    // Upper-casing can lengthen it: "ß" becomes "SS".
    auto letter = first_grapheme(key);
    letter.toUpper(icu::Locale::getRoot());
    const std::string text = utf8(letter);

    letter_fonts& fonts = shared_letter_fonts();
    // Held until the function returns, since the context and layout made below use the shared font
    // map up to their release.
    std::lock_guard font_lock(fonts.mutex);
    PangoContext* context = pango_font_map_create_context(fonts.map);
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font =
        platform::make_font_description(platform::font::system(letter_points));
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, text.data(), int(text.size()));
    // Centring needs a width to centre in, given in Pango units rather than points.
    pango_layout_set_width(layout, int(image_side * PANGO_SCALE));
    pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_cairo_update_context(cr, context);
    // The layout was made before the context took over the scale of `cr`, so it must be told to
    // drop measurements based on the old state.
    pango_layout_context_changed(layout);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_move_to(cr, 0, letter_top);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
    g_object_unref(context);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return VKOImage::adopt(surface, icon_pixels_per_point);
}

// Failure is only logged: the caller still caches and returns the picture, which merely has no
// stored copy.
void VKOPersonModuleIcon::write_person_png(const std::string& path, const VKOImage& image) {
    auto png = png_data(image);
    if (!png) {
        log_error("cannot convert person icon to png");
        return;
    }
    try {
        platform::write_file_atomically(
            path, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    } catch (const std::exception& e) {
        log_error(std::string("cannot write person icon ") + e.what());
    }
}

std::optional<VKOImagePath> VKOPersonModuleIcon::person_image(const std::string& mail,
                                                              const std::string& user_name,
                                                              bool bw) {
    auto key = person_key(mail, user_name, bw);
    if (!key) return std::nullopt;
    // Answered without looking at the folder or the disk, so the path in the entry is the one it
    // was made with.
    if (auto cached = image_cache.get(*key)) return cached;
    auto file = person_file_path(*key);
    if (!file) return std::nullopt;

    std::error_code ec;
    // With the error code an unreachable path counts as no file instead of throwing.
    if (std::filesystem::is_regular_file(*file, ec)) {
        std::ifstream in(*file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that does not decode falls through to the drawing below and is written anew.
        if (auto image = platform::decode_image(bytes, icon_pixels_per_point)) {
            VKOImagePath found{image, *file};
            image_cache.set(*key, found);
            return found;
        }
    }
    auto image = draw_person_image(*key);
    if (!image) return std::nullopt;
    // Done before writing, so the stored file is already grey and needs no conversion when read
    // back; the "_bw" in the key keeps it apart from the coloured one.
    if (bw) image = monochrome_image(image);
    write_person_png(*file, *image);
    VKOImagePath drawn{image, *file};
    image_cache.set(*key, drawn);
    return drawn;
}
