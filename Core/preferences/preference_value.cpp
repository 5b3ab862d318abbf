/*
 * Converts preference values between std::any and libplist nodes. canonical_preference_value
 * brings accepted types down to one per kind and refuses what cannot be written; to_plist builds
 * nodes from the result, and to_plist_xml prints them. In the other direction dict_from_plist_data
 * parses a document and from_plist rebuilds the values. to_plist does not check text or convert
 * types, so its input must already be canonical.
 */
#include "Core/preferences/preference_value.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <type_traits>

void plist_node_deleter::operator()(void* node) const {
    // Frees the node together with its children, so a node given to a parent has to be released
    // from its plist_node first.
    plist_free(static_cast<plist_t>(node));
}

// Decodes one UTF-8 sequence per turn: the lead byte gives the length and the top bits, and each
// following byte adds six more. The bytes E2 82 AC give 0x2, then 0x82, then 0x20AC, which passes.
// Empty text passes too.
bool is_plist_text(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t cp;
        std::size_t extra;
        if (lead < 0x80) {
            cp = lead;
            extra = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            cp = lead & 0x1F;
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            cp = lead & 0x0F;
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            cp = lead & 0x07;
            extra = 3;
        } else {
            // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
            return false;
        }
        // Keeps the loop below inside the text: a three-byte lead at index 0 of a two-byte text
        // gives 0 + 2 >= 2 and is refused.
        if (i + extra >= text.size()) return false;  // sequence cut short
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr std::uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
        // For example C0 AF decodes to 0x2F with one extra byte, below the minimum of 0x80, so
        // this longer spelling of a slash is refused.
        if (cp < kMinForLength[extra] || cp > 0x10FFFF) return false;  // overlong or out of range
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;                // surrogate
        // This also refuses a zero byte, at which the c_str() calls in to_plist would cut the text
        // short.
        if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return false;
        if (cp == 0x7F || cp == 0xFFFE || cp == 0xFFFF) return false;
        i += extra + 1;
    }
    return true;
}

namespace {

template <typename T>
bool holds(const std::any& v) {
    return v.type() == typeid(T);
}

// std::any matches exact types only, so each integer type has to be listed, even where two have
// the same size. The result stays empty when none matches.
template <typename... Ints>
std::optional<std::int64_t> as_signed(const std::any& v) {
    std::optional<std::int64_t> out;
    auto try_one = [&](auto tag) {
        using T = decltype(tag);
        if (out || !holds<T>(v)) return;
        const T x = std::any_cast<T>(v);
        if constexpr (std::is_unsigned_v<T>) {
            // 9223372036854775807 still fits. One more returns without a result, and the caller
            // then finds no other matching type and refuses the value.
            if (static_cast<std::uint64_t>(x) >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return;
            }
        }
        out = static_cast<std::int64_t>(x);
    };
    (try_one(Ints{}), ...);
    return out;
}

}  // namespace

std::optional<std::any> canonical_preference_value(const std::any& value) {
    // bool is not in the integer list below, so true stays a boolean and does not become 1.
    if (holds<bool>(value)) return value;
    if (auto i = as_signed<signed char, short, int, long, long long, unsigned char, unsigned short,
                           unsigned int, unsigned long, unsigned long long>(value)) {
        return std::any(*i);
    }
    if (holds<double>(value)) return value;
    if (holds<float>(value)) return std::any(static_cast<double>(std::any_cast<float>(value)));

    std::optional<std::string_view> text;
    if (holds<std::string>(value)) text = std::any_cast<const std::string&>(value);
    if (holds<std::string_view>(value)) text = std::any_cast<std::string_view>(value);
    // A null pointer sets no text and so ends at the final refusal instead of being read.
    if (holds<const char*>(value) && std::any_cast<const char*>(value)) {
        text = std::any_cast<const char*>(value);
    }
    if (text) {
        if (!is_plist_text(*text)) return std::nullopt;
        return std::any(std::string(*text));
    }

    if (holds<preference_data_bytes>(value)) return value;
    // An empty kept node is refused here because to_plist would have nothing to copy.
    if (holds<preference_kept_node>(value))
        return std::any_cast<const preference_kept_node&>(value).node ? std::optional(value)
                                                                      : std::nullopt;
    // One refused item refuses the whole array, at any depth, so a value is not stored with parts
    // missing.
    if (holds<preference_array>(value)) {
        preference_array out;
        for (const auto& item : std::any_cast<const preference_array&>(value)) {
            auto c = canonical_preference_value(item);
            if (!c) return std::nullopt;
            out.push_back(std::move(*c));
        }
        return std::any(std::move(out));
    }
    if (holds<preference_dict>(value)) {
        preference_dict out;
        for (const auto& [key, item] : std::any_cast<const preference_dict&>(value)) {
            auto c = canonical_preference_value(item);
            if (!c || !is_plist_text(key)) return std::nullopt;
            out.emplace(key, std::move(*c));
        }
        return std::any(std::move(out));
    }
    return std::nullopt;
}

// Builds the tree recursively. Whatever matches no earlier test is taken as a dictionary, so a
// type that is not canonical throws std::bad_any_cast at the end.
plist_node to_plist(const std::any& v) {
    if (holds<bool>(v)) return plist_node(plist_new_bool(std::any_cast<bool>(v) ? 1 : 0));
    if (holds<std::int64_t>(v)) {
        // libplist keeps integers as 64 bits and writes them signed.
        return plist_node(
            plist_new_uint(static_cast<std::uint64_t>(std::any_cast<std::int64_t>(v))));
    }
    if (holds<double>(v)) return plist_node(plist_new_real(std::any_cast<double>(v)));
    if (holds<std::string>(v)) {
        return plist_node(plist_new_string(std::any_cast<const std::string&>(v).c_str()));
    }
    if (holds<preference_data_bytes>(v)) {
        const auto& bytes = std::any_cast<const preference_data_bytes&>(v);
        return plist_node(
            plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    if (holds<preference_kept_node>(v)) {
        const auto& kept = std::any_cast<const preference_kept_node&>(v);
        // The new tree frees its nodes, while the kept node stays shared by copies of the value,
        // so the tree gets its own copy.
        return plist_node(plist_copy(const_cast<void*>(kept.node.get())));
    }
    if (holds<preference_array>(v)) {
        plist_node array(plist_new_array());
        for (const auto& item : std::any_cast<const preference_array&>(v)) {
            // The array takes ownership of the item, hence the release; otherwise the item would
            // be freed twice.
            plist_array_append_item(array.get(), to_plist(item).release());
        }
        return array;
    }
    plist_node dict(plist_new_dict());
    for (const auto& [key, item] : std::any_cast<const preference_dict&>(v)) {
        plist_dict_set_item(dict.get(), key.c_str(), to_plist(item).release());
    }
    return dict;
}

std::optional<std::any> from_plist(const void* node_in) {
    auto node = const_cast<plist_t>(node_in);
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return std::any(b != 0);
        }
        case PLIST_UINT: {
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // Undoes the cast in to_plist: -1 went in as 18446744073709551615 and comes out as -1
            // again.
            return std::any(static_cast<std::int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return std::any(d);
        }
        case PLIST_STRING: {
            char* s = nullptr;
            plist_get_string_val(node, &s);
            std::string text = s ? s : "";
            // libplist hands out an allocated copy of the text, which the caller has to free.
            std::free(s);
            return std::any(std::move(text));
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            std::uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            preference_data_bytes data(bytes, bytes + length);
            std::free(bytes);
            return std::any(std::move(data));
        }
        case PLIST_ARRAY: {
            preference_array out;
            const auto n = plist_array_get_size(node);
            for (std::uint32_t i = 0; i < n; ++i) {
                // An item of a type this switch does not handle is left out, and later items move
                // up.
                if (auto item = from_plist(plist_array_get_item(node, i))) out.push_back(*item);
            }
            return std::any(std::move(out));
        }
        case PLIST_DICT: {
            preference_dict out;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                // No item means the end of the dictionary. The key is a fresh copy on each turn,
                // so both paths free it.
                if (!item) {
                    std::free(key);
                    break;
                }
                if (auto value = from_plist(item)) out.insert_or_assign(key, std::move(*value));
                std::free(key);
            }
            std::free(it);
            return std::any(std::move(out));
        }
        case PLIST_DATE:
        case PLIST_UID:
            // Copied because the tree being read is freed when dict_from_plist_data returns, while
            // this value lives on.
            return std::any(preference_kept_node{
                std::shared_ptr<const void>(plist_copy(node), plist_node_deleter{})});
        default:
            return std::nullopt;
    }
}

std::string to_plist_xml(const preference_dict& dict) {
    const plist_node root = to_plist(std::any(dict));
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    std::string out(xml, length);
    plist_to_xml_free(xml);
    return out;
}

std::optional<preference_dict> dict_from_plist_data(std::string_view data) {
    // plist_from_memory takes a 32-bit length, so a larger size would be cut by the cast below.
    if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &raw);
    const plist_node root(raw);
    if (!root || plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;
    // The root is known to be a dictionary, so from_plist returns a preference_dict and neither
    // the dereference nor the cast can fail.
    return std::any_cast<preference_dict>(*from_plist(raw));
}
