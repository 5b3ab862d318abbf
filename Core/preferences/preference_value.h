// Values of the preference store and their property-list form.
//
// The store keeps every value in one canonical C++ type per property-list
// type, so that a value reads back the same whether it was just set or came
// from the file at the next start:
//   integer -> std::int64_t      real  -> double        boolean -> bool
//   string  -> std::string       data  -> preference_data_bytes
//   array   -> preference_array  dict  -> preference_dict
// A value of a type preferences never use (a date, a UID), as a hand-edited
// file may hold, is kept as it was read (preference_kept_node), so that the
// next save writes it back unchanged.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using preference_data_bytes = std::vector<std::uint8_t>;
using preference_array = std::vector<std::any>;
using preference_dict = std::map<std::string, std::any>;

// Owns one libplist node tree.
struct plist_node_deleter {
    void operator()(void* node) const;
};
using plist_node = std::unique_ptr<void, plist_node_deleter>;

// A node of a type the preferences do not read, owned as read; never changed.
struct preference_kept_node {
    std::shared_ptr<const void> node;
};

// Whether the text can stand in an XML property list unchanged: valid UTF-8
// with no character XML forbids (control characters other than tab and line
// ends, U+FFFE, U+FFFF). libplist silently drops or passes such characters,
// which would change the value or spoil the file.
bool is_plist_text(std::string_view text);

// `value` in its canonical type (any integer type, float, const char* and
// std::string_view are accepted and converted), or nothing when it has no
// faithful property-list form: another type, an unsigned value above the
// signed 64-bit range, text that fails is_plist_text, or an array or
// dictionary holding such a value.
std::optional<std::any> canonical_preference_value(const std::any& value);

// The property-list node of a canonical value.
plist_node to_plist(const std::any& canonical);

// The canonical value of a node; a date or a UID as a preference_kept_node.
std::optional<std::any> from_plist(const void* node);

// The dictionary as an XML property list.
std::string to_plist_xml(const preference_dict& dict);

// The dictionary a property-list document (XML or binary) holds; nothing when
// the data is not a property list with a dictionary at its root.
std::optional<preference_dict> dict_from_plist_data(std::string_view data);
