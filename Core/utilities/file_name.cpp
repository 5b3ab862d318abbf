/*
 * Turns outside text into file names in two ways. The readable way filters characters, takes a
 * fallback where needed and shortens by user-perceived characters, keeping a short extension. The
 * other way escapes bytes so that different texts get different names, and hashes results that
 * grow too long. Cutting relies on ICU boundaries, with code points as the substitute when ICU
 * cannot be set up or the text is too long for its offsets.
 */
#include "Core/utilities/file_name.h"

#include <openssl/sha.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>

namespace {

// An extension longer than this is not worth keeping when a name is cut.
constexpr std::size_t kMaxKeptExtensionBytes = 32;

// Controls, and the format characters that reorder or hide the text around
// them.
bool is_forbidden(UChar32 c) {
    // After the controls come the Arabic letter mark, the left-to-right and right-to-left marks,
    // the embeddings and overrides, and the isolates.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

bool is_separator(UChar32 c) {
    return c == '/' || c == '\\';
}

// `name` as valid UTF-8 without forbidden characters; separators are kept
// unless `drop_separators`.
std::string without_forbidden(std::string_view name, bool drop_separators) {
    std::string out;
    out.reserve(name.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    // U8_NEXT is given 32-bit offsets here, so bytes past that range are left out of the result.
    const auto length = static_cast<std::int32_t>(
        std::min<std::size_t>(name.size(), std::numeric_limits<std::int32_t>::max()));
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            // The UTF-8 bytes of U+FFFD. One invalid byte can become three, so the result may be
            // longer than the input.
            out += "\xEF\xBF\xBD";
            continue;
        }
        if (is_forbidden(c) || (drop_separators && is_separator(c))) continue;
        out.append(
            name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

// The boundaries between user-perceived characters of UTF-8 text, as byte
// offsets. ICU reads the text in place; it must outlive the walk.
class grapheme_walk {
  public:
    explicit grapheme_walk(std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        text_ =
            utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
        breaks_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // ICU calls do nothing once status holds a failure, so a single check at the end covers
        // all the steps.
        if (U_SUCCESS(status)) breaks_->setText(text_, status);
        if (U_FAILURE(status)) breaks_.reset();
    }
    ~grapheme_walk() {
        // The iterator reads through text_, so it has to go before text_ is closed; member
        // destructors would run only after this body.
        breaks_.reset();
        utext_close(text_);
    }
    grapheme_walk(const grapheme_walk&) = delete;
    grapheme_walk& operator=(const grapheme_walk&) = delete;

    // Null when ICU could not be set up; callers then count code points.
    icu::BreakIterator* get() const { return breaks_.get(); }

  private:
    UText* text_ = nullptr;
    std::unique_ptr<icu::BreakIterator> breaks_;
};

// Break iterators count in 32-bit offsets.
bool fits_break_iterator(std::string_view text) {
    return text.size() < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

// Code points stand in for characters where ICU cannot walk the text.
std::string_view first_code_points(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return text.substr(0, end);
}

std::size_t code_point_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

std::size_t grapheme_count(std::string_view text) {
    if (!fits_break_iterator(text)) return code_point_count(text);
    grapheme_walk walk(text);
    auto* breaks = walk.get();
    if (!breaks) return code_point_count(text);
    std::size_t n = 0;
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE) ++n;
    return n;
}

std::string_view first_graphemes(std::string_view text, std::size_t count) {
    if (!fits_break_iterator(text)) return first_code_points(text, count);
    grapheme_walk walk(text);
    auto* breaks = walk.get();
    if (!breaks) return first_code_points(text, count);
    std::int32_t end = breaks->first();
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t next = breaks->next();
        // Text with fewer characters than asked for is returned whole.
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view grapheme_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    const std::string_view by_code_point = truncate_utf8(text, max_bytes);
    if (!fits_break_iterator(text)) return by_code_point;
    grapheme_walk walk(text);
    auto* breaks = walk.get();
    if (!breaks) return by_code_point;
    // ICU moves an offset inside a code point back to its start first.
    const auto limit = static_cast<std::int32_t>(by_code_point.size());
    // Example: "a", "e" and a combining acute accent take 4 bytes. With max_bytes 3 the code point
    // cut leaves "ae", but offset 2 lies between the e and its accent, so the cut moves back to 1
    // and gives "a".
    const std::int32_t end = breaks->isBoundary(limit) ? limit : breaks->preceding(limit);
    // No boundary above 0 means that the first character alone exceeds the limit.
    if (end <= 0) return by_code_point;
    return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view kept_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    // The length compared includes the dot, and a dot at position 0 marks a hidden file, not an
    // extension.
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxKeptExtensionBytes)
        return {};
    return name.substr(dot);
}

std::string fit_file_name(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    std::string_view ext = kept_extension(name);
    // An extension that fills the whole limit would leave no room for the stem, so it is cut like
    // the rest of the name.
    if (ext.size() >= max_bytes) ext = {};
    const std::string_view stem = name.substr(0, name.size() - ext.size());
    // "report.pdf" in 8 bytes: the extension takes 4, the stem is cut to "repo", and the result is
    // "repo.pdf".
    std::string out(grapheme_prefix(stem, max_bytes - ext.size()));
    out.append(ext);
    return out;
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string clean_display_name(std::string_view name) {
    std::string out = without_forbidden(name, false);
    // The separators were kept until now so that the last one can be found: "dir/a.txt" gives
    // "a.txt", and a name ending in a separator gives nothing.
    if (auto cut = out.find_last_of("/\\"); cut != std::string::npos) out.erase(0, cut + 1);
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos || out.find_first_not_of('.') == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

std::string safe_path_component(std::string_view name, std::string_view fallback,
                                std::size_t max_bytes) {
    // Unlike clean_display_name this joins the parts: "a/b" becomes "ab".
    std::string out = without_forbidden(name, true);
    if (out.empty() || out == "." || out == "..")
        return safe_path_component(fallback, "untitled", max_bytes);
    return fit_file_name(out, max_bytes);
}

std::string encoded_file_name(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    static constexpr std::size_t max_bytes = 200;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up give valid indexes into hex.
        const auto c = static_cast<unsigned char>(text[i]);
        // Capitals are escaped too, "A" as "%41", so names differ by more than case. "%" itself
        // becomes "%25", which keeps escapes distinct from literal text.
        const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '@' || c == '+' || c == '-' || (c == '.' && i > 0);
        if (kept) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    // The empty text would name the folder itself.
    if (out.empty()) return "%";
    if (out.size() <= max_bytes) return out;
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    // "h" is not a hexadecimal digit, so no escaped name can start this way. The hashed name is
    // always 66 bytes.
    std::string hashed = "%h";
    for (unsigned char b : digest) {
        // Setting bit 0x20 lowers A to F and leaves the digits unchanged, as they already have it.
        hashed.push_back(hex[b >> 4] | 0x20);
        hashed.push_back(hex[b & 15] | 0x20);
    }
    return hashed;
}

std::string encoded_file_name(std::string_view text, bool grey_variant) {
    static constexpr std::string_view variant = ".bw";
    std::string name = encoded_file_name(text);
    if (name.size() > variant.size() && name.ends_with(variant))
        name.replace(name.size() - variant.size(), 1, "%2E");
    if (grey_variant) name += variant;
    return name;
}
