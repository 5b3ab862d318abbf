/*
 * Writes contacts as vCard and tasks and appointments as iCalendar text, and supplies the lookups,
 * string cutting, size text and RTF decoding that this needs. A nested item builds its whole text
 * in its constructor through SaveVCard, SaveVCalendar or SaveVTask. These look values up by
 * property id, convert them to UTF-8, escape them and pass finished lines to put, which folds
 * them. An optional property that is missing usually just leaves its line out. Lookups return
 * pointers into the parsed message, and items keep a pointer to it for their names, so it must
 * stay alive.
 */
#include "content/tnef/libytnef_nested.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/text/legacy_encoding.h"
#include "platform/text/rtf_text.h"

// C linkage makes this declaration match the name under which the C library defines the function.
extern "C" int IsCompressedRTF(variableLength* p);

namespace {

using platform::text::windows1252_to_utf8;

constexpr unsigned type_short = 0x0002;
constexpr unsigned type_long = 0x0003;
constexpr unsigned type_boolean = 0x000B;
constexpr unsigned type_string8 = 0x001E;
constexpr unsigned type_unicode = 0x001F;
constexpr unsigned type_systime = 0x0040;
constexpr unsigned type_binary = 0x0102;

constexpr unsigned property_tag(unsigned id, unsigned type) {
    return (id << 16) | type;
}

// Longest line of the written texts, in bytes, before folding.
constexpr std::size_t fold_width = 75;

// Looks only at the first value of a property. Null data and negative sizes give null, so callers
// may cast the size to unsigned; a size of 0 passes, and callers that read bytes must check for
// it.
const variableLength* value_of(const MAPIProperty& property) {
    if (property.count < 1 || !property.data) return nullptr;
    const variableLength* value = &property.data[0];
    return value->data && value->size >= 0 ? value : nullptr;
}

const variableLength* find_user(const MAPIProps& props, unsigned id, unsigned type) {
    return libytnef_find_user(props, id, type);
}

std::string utf8_value(const variableLength& value) {
    return platform::text::sanitize_utf8(libytnef_c_string(value));
}

// An 8-bit value wins whenever it is present, even if empty; the Unicode one is read only when
// there is no 8-bit value.
std::optional<std::string> string_property(const variableLength* s8, const variableLength* uni) {
    if (s8) return windows1252_to_utf8(libytnef_c_string(*s8));
    if (uni) return utf8_value(*uni);
    return std::nullopt;
}

// A parameter value or an address goes between quotes or after "MAILTO:":
// CR, LF and quotes would end it early.
std::string parameter_value(std::string_view text) {
    // The characters are dropped, not escaped: Ann "A" Lee becomes Ann A Lee.
    std::string out;
    for (char c : text)
        if (c != '\r' && c != '\n' && c != '"') out.push_back(c);
    return out;
}

// Folds at fold_width bytes without splitting a UTF-8 sequence or an "=XX"
// escape. Quoted-printable values use soft line breaks ("=" at the end of
// the line); the others a line feed followed by a blank.
std::string fold(std::string_view line, bool quoted_printable) {
    if (line.size() <= fold_width) return std::string(line);
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (start < line.size()) {
        // Continuation lines lose one byte to the leading blank, and quoted-printable lines leave
        // one for the closing "=". A plain line of 160 bytes is cut into pieces of 75, 74 and 11.
        std::size_t width =
            quoted_printable ? fold_width - 1 : (first ? fold_width : fold_width - 1);
        std::size_t end = std::min(line.size(), start + width);
        // Moves the cut back to the start of a UTF-8 sequence: a two-byte letter at offsets 74 and
        // 75 moves it from 75 to 74. Stopping at start + 1 keeps the loop advancing even when the
        // bytes are all continuation bytes.
        if (end < line.size()) {
            while (end > start + 1 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
            // An escape takes three bytes, so a cut can fall one or two bytes behind its "=". With
            // "=3D" at offset 73 and the cut at 74 or 75, the cut moves to 73 and the escape goes
            // to the next line whole.
            if (quoted_printable) {
                if (end >= 1 && line[end - 1] == '=')
                    end -= 1;
                else if (end >= 2 && line[end - 2] == '=')
                    end -= 2;
            }
        }
        if (!first) out += quoted_printable ? "=\n" : "\n ";
        out.append(line.substr(start, end - start));
        start = end;
        first = false;
    }
    return out;
}

// Appends one property line, folded; `line` carries no line feed.
void put(std::string& text, std::string_view line, bool quoted_printable = false) {
    text += fold(line, quoted_printable);
    text += '\n';
}

// Gives "2024-03-05" for a date alone and "20240305T140000Z" otherwise, the Z marking UTC. A null
// or short value gives nothing, so callers can pass a lookup's result directly and skip the line.
std::optional<std::string> time_text(const variableLength* value, bool date_only) {
    // MAPISysTimetoDTR reads eight bytes.
    if (!value || value->size < 8) return std::nullopt;
    dtr date{};
    MAPISysTimetoDTR(value->data, &date);
    char buffer[64];
    if (date_only)
        std::snprintf(buffer, sizeof buffer, "%i-%02i-%02i", date.wYear, date.wMonth, date.wDay);
    else
        std::snprintf(buffer, sizeof buffer, "%04i%02i%02iT%02i%02i%02iZ", date.wYear, date.wMonth,
                      date.wDay, date.wHour, date.wMinute, date.wSecond);
    return std::string(buffer);
}

// Reads a little-endian number by shifting in the highest byte first. Width 2 is sign-extended, so
// FF FF gives -1 and 01 00 gives 1. A value with fewer bytes than width counts as missing.
std::optional<std::int32_t> int_value(const variableLength* value, int width) {
    if (!value || value->size < width) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | value->data[i];
    return width == 2 ? static_cast<std::int16_t>(v) : static_cast<std::int32_t>(v);
}

// Entries of an attendee list: split at ";", leading blanks skipped.
std::vector<std::string> attendee_entries(const variableLength& value) {
    std::vector<std::string> entries;
    std::string_view text = libytnef_c_string(value);
    std::size_t start = 0;
    // The last entry has no ";" behind it: end becomes the text's size and start then passes it,
    // which ends the loop. Empty entries are dropped, so "a; b;;" gives "a" and "b".
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        auto entry = text.substr(start, end - start);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        if (!entry.empty()) entries.push_back(windows1252_to_utf8(entry));
        start = end + 1;
    }
    return entries;
}

// Only a stored 1 makes the item private; a missing property, a value under two bytes or another
// number gives PUBLIC.
std::string classification(const MAPIProps& props) {
    auto value = int_value(find_user(props, 0x8506, type_boolean), 2);
    return value && *value == 1 ? "CLASS:PRIVATE" : "CLASS:PUBLIC";
}

// Bit 0 is Sunday and bit 6 Saturday: 0x0A has bits 1 and 3 set and gives "MO,WE". No bits give an
// empty text.
std::string day_names(unsigned char bits) {
    static const char* const names[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    std::string text;
    for (int bit = 0; bit < 7; ++bit) {
        if (!(bits & (1u << bit))) continue;
        if (!text.empty()) text += ',';
        text += names[bit];
    }
    return text;
}

// The result is the matching row's position counted from 1, or 0 when no row has both bytes, so
// the order of the rows matters.
int month_number(unsigned char a, unsigned char b) {
    static constexpr unsigned char months[12][2] = {
        {0x00, 0x00}, {0x60, 0xAE}, {0xE0, 0x4B}, {0x40, 0xFA}, {0x00, 0xA3}, {0x60, 0x51},
        {0x20, 0xFA}, {0x80, 0xA8}, {0xE0, 0x56}, {0xA0, 0xFF}, {0x00, 0xAE}, {0xC0, 0x56}};
    for (int i = 0; i < 12; ++i)
        if (months[i][0] == a && months[i][1] == b) return i + 1;
    return 0;
}

}  // namespace

// When a property occurs more than once the longest usable value wins, and the first of equally
// long ones stays. The pointer returned leads into props.
const variableLength* libytnef_find(const MAPIProps& props, unsigned id, unsigned type) {
    const variableLength* best = nullptr;
    for (unsigned i = 0; i < props.count && props.properties; ++i) {
        if (props.properties[i].id != property_tag(id, type)) continue;
        auto value = value_of(props.properties[i]);
        if (value && (!best || value->size > best->size)) best = value;
    }
    return best;
}

// Considers only properties marked custom, and the first match decides: if its value is unusable
// the result is null, with no search for a later one.
const variableLength* libytnef_find_user(const MAPIProps& props, unsigned id, unsigned type) {
    for (unsigned i = 0; i < props.count && props.properties; ++i)
        if (props.properties[i].custom == 1 && props.properties[i].id == property_tag(id, type))
            return value_of(props.properties[i]);
    return nullptr;
}

// The view points into the value and copies nothing. It ends at the first NUL, or at the size when
// there is none, so the bytes need not be terminated.
std::string_view libytnef_c_string(const variableLength& value) {
    if (!value.data || value.size <= 0) return {};
    std::string_view text(reinterpret_cast<const char*>(value.data),
                          static_cast<std::size_t>(value.size));
    auto nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

std::string libytnef_size_text(std::int64_t n) {
    char buffer[64];
    // The limits sit just below 1024 so that rounding never shows "1024.0" of a unit: 1023 bytes
    // already print as "1.0 KB".
    if (n <= 1022) {
        std::snprintf(buffer, sizeof buffer, "%lli bytes", static_cast<long long>(n));
        return buffer;
    }
    // For example, 3565158 bytes are about 3481.6 KB, which is past the limit, so a second
    // division gives "3.4 MB".
    float k = static_cast<float>(n) / 1024.0f;
    if (k < 1023.0f)
        std::snprintf(buffer, sizeof buffer, "%1.1f KB", k);
    else if (k / 1024.0f < 1023.0f)
        std::snprintf(buffer, sizeof buffer, "%1.1f MB", k / 1024.0f);
    else
        std::snprintf(buffer, sizeof buffer, "%1.1f GB", k / 1024.0f / 1024.0f);
    return buffer;
}

LibytnefNestedItem::LibytnefNestedItem(const TNEFStruct* message, std::string text,
                                       std::string_view extension)
    : nestedMessage(message), dataString(std::move(text)), extension_(extension) {}

// The name is worked out at each call from the message's subject, so "Budget" gives "Budget.ics"
// for an appointment. Without a message or a subject it is "Untitled" with the extension.
std::string LibytnefNestedItem::fileName() const {
    std::string_view subject = nestedMessage ? libytnef_c_string(nestedMessage->subject) : "";
    if (nestedMessage && nestedMessage->subject.size >= 1)
        return windows1252_to_utf8(subject) + extension_;
    return "Untitled" + extension_;
}

// The text is written while the base is being constructed, so message must not be null here,
// although fileName copes with null.
LibytnefNestedAppointmentItem::LibytnefNestedAppointmentItem(const TNEFStruct* message)
    : LibytnefNestedItem(message, LibytnefNestedHelper::SaveVCalendar(*message), ".ics") {}

LibytnefNestedContactItem::LibytnefNestedContactItem(const TNEFStruct* message)
    : LibytnefNestedItem(message, LibytnefNestedHelper::SaveVCard(*message), ".vcf") {}

LibytnefNestedTaskItem::LibytnefNestedTaskItem(const TNEFStruct* message)
    : LibytnefNestedItem(message, LibytnefNestedHelper::SaveVTask(*message), ".ics") {}

std::optional<std::string> LibytnefNestedHelper::stringFromMapiProp(const MAPIProps& props,
                                                                    unsigned id) {
    return string_property(libytnef_find(props, id, type_string8),
                           libytnef_find(props, id, type_unicode));
}

std::optional<std::string> LibytnefNestedHelper::stringFromMapiUserProp(const MAPIProps& props,
                                                                        unsigned id) {
    return string_property(find_user(props, id, type_string8), find_user(props, id, type_unicode));
}

// The output holds no raw CR or LF, which put relies on to get one line. "Rome; Oslo" becomes
// "Rome\; Oslo", so a ";" inside a value is not taken for a field separator.
std::string LibytnefNestedHelper::escapeString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case ';':
                out += "\\;";
                break;
            case ',':
                out += "\\,";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string LibytnefNestedHelper::variableLengthToString(const variableLength& value) {
    return windows1252_to_utf8(libytnef_c_string(value));
}

// "a=b" becomes "a=3Db" and a line feed "=0A"; dropping CR makes a CR LF pair a single "=0A".
// Bytes above 0x7F pass unchanged, which is why fold has to look out for UTF-8 sequences.
void LibytnefNestedHelper::appendQuoted(std::string& text, std::string_view value) {
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : value) {
        if (c == '\r') continue;
        if (c == '\n' || c == '=' || (c < 0x20 && c != '\t') || c == 0x7F) {
            text += '=';
            text += hex[c >> 4];
            text += hex[c & 0xF];
        } else {
            text.push_back(static_cast<char>(c));
        }
    }
}

void LibytnefNestedHelper::appendQuoted(std::string& text, const variableLength& value) {
    // The last byte is the value's terminating NUL.
    if (!value.data || value.size < 2) return;
    std::string_view bytes(reinterpret_cast<const char*>(value.data),
                           static_cast<std::size_t>(value.size - 1));
    appendQuoted(text, windows1252_to_utf8(bytes));
}

// Keeps only text directly inside the outermost group; deeper groups and control words are
// dropped. A control word runs from its backslash to the next blank or closing brace, so {\b Hi;}
// gives Hi\; and a line feed.
std::string LibytnefNestedHelper::PrintRTF(const variableLength& value) {
    if (!value.data || value.size <= 0) return "\n";
    std::string out;
    int depth = 0;
    bool in_control = false;
    for (int i = 0; i < value.size; ++i) {
        unsigned char c = value.data[i];
        if (c == '{') {
            ++depth;
            continue;
        }
        if (c == '}') {
            --depth;
            in_control = false;
            continue;
        }
        if (c == '\\') {
            in_control = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in_control) {
                in_control = false;
                continue;
            }
        }
        if (depth != 1 || in_control) continue;
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            continue;
        else if (c == ',')
            out += "\\,";
        else if (c == ';')
            out += "\\;";
        else
            out.push_back(static_cast<char>(c));
    }
    out = windows1252_to_utf8(out);
    out += '\n';
    return out;
}

// Builds the rule from fixed offsets in the pattern bytes. Null or under 31 bytes gives nothing,
// and the caller then writes no rule; 31 bytes cover the offsets up to 30.
std::optional<std::string> LibytnefNestedHelper::PrintRrule(const unsigned char* data, int size,
                                                            const TNEFStruct& tnef) {
    if (!data || size < 31) return std::nullopt;
    // Offset 34 can lie past the end of a pattern that passed the size check, so reads beyond the
    // end give 0.
    auto byte = [&](int offset) -> int { return offset < size ? data[offset] : 0; };
    auto signed_byte = [&](int offset) -> int {
        return offset < size ? static_cast<signed char>(data[offset]) : 0;
    };
    // Position 5 stands for the last match in the month, which BYSETPOS writes as -1.
    auto set_position = [&](int offset) {
        int value = signed_byte(offset);
        return value == 5 ? -1 : value;
    };
    // The count lies four bytes behind the end marker in each branch: 22 and 26, 26 and 30, or 30
    // and 34. Changing one offset means changing its partner.
    auto ends_by_count = [&](int offset) { return byte(offset) == 0x21 || byte(offset) == 0x22; };
    auto count = [&](int offset) { return ";COUNT=" + std::to_string(byte(offset)); };

    std::string line = "RRULE:FREQ=";
    switch (byte(4)) {
        case 0x0A:
            line += "DAILY";
            if (byte(22) == 0x21 || byte(22) == 0x22 || byte(22) == 0x23) {
                // The daily interval comes from a property of the message, not from the pattern.
                // With 0x21 at offset 22, an interval of 2 and 10 at offset 26 the line reads
                // "RRULE:FREQ=DAILY;INTERVAL=2;COUNT=10"; 0x23 gets the interval but no count.
                auto interval = find_user(tnef.MapiProperties, 0x0011, type_short);
                if (interval && interval->size >= 1)
                    line += ";INTERVAL=" + std::to_string(interval->data[0]);
                if (byte(22) == 0x21 || byte(22) == 0x22) line += count(26);
            } else if (byte(22) == 0x3E) {
                // 0x3E has bits 1 to 5 set, which day_names would also read as Monday to Friday.
                // Since offset 22 holds the days here, the end marker moves to 26.
                line += ";BYDAY=MO,TU,WE,TH,FR";
                if (ends_by_count(26)) line += count(30);
            }
            break;
        case 0x0B:
            // With 2 at offset 14, 0x0A at 22, 0x22 at 26 and 6 at 30 this gives
            // "WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=6".
            line += "WEEKLY;INTERVAL=" + std::to_string(signed_byte(14)) +
                    ";BYDAY=" + day_names(static_cast<unsigned char>(byte(22)));
            if (ends_by_count(26)) line += count(30);
            break;
        case 0x0C:
            line += "MONTHLY";
            // Byte 6 tells the two monthly forms apart: 2 is a day of the month, 3 a weekday with
            // its position. The position takes offset 26, which pushes the end marker to 30. Days
            // 0x04 with position 5 give "BYDAY=TU;BYSETPOS=-1", the last Tuesday.
            if (byte(6) == 2) {
                line += ";INTERVAL=" + std::to_string(signed_byte(14)) +
                        ";BYMONTHDAY=" + std::to_string(signed_byte(22));
                if (ends_by_count(26)) line += count(30);
            } else if (byte(6) == 3) {
                line += ";BYDAY=" + day_names(static_cast<unsigned char>(byte(22))) +
                        ";BYSETPOS=" + std::to_string(set_position(26)) +
                        ";INTERVAL=" + std::to_string(signed_byte(14));
                if (ends_by_count(30)) line += count(34);
            }
            break;
        case 0x0D:
            line += "YEARLY;BYMONTH=" +
                    std::to_string(month_number(static_cast<unsigned char>(byte(10)),
                                                static_cast<unsigned char>(byte(11))));
            if (byte(6) == 2) {
                line += ";BYMONTHDAY=" + std::to_string(signed_byte(22));
                if (ends_by_count(26)) line += count(30);
            } else if (byte(6) == 3) {
                line += ";BYDAY=" + day_names(static_cast<unsigned char>(byte(22))) +
                        ";BYSETPOS=" + std::to_string(set_position(26));
                if (ends_by_count(30)) line += count(34);
            } else if (ends_by_count(30)) {
                line += count(34);
            }
            break;
        default:
            break;
    }
    // The line brings its own line feed, so the caller appends it directly; put would add a second
    // one.
    return line + "\n";
}

std::string LibytnefNestedHelper::SaveVCard(const TNEFStruct& tnef) {
    const MAPIProps& props = tnef.MapiProperties;
    auto str = [&](unsigned id) { return stringFromMapiProp(props, id); };
    // A missing property becomes an empty text here, for fields whose place has to be kept.
    auto esc = [&](unsigned id) { return escapeString(str(id).value_or("")); };
    std::string text = "BEGIN:VCARD\nVERSION:2.1\n";
    // Skips the line when the property is missing; a property that is present but empty still gets
    // its prefix written.
    auto line = [&](std::string_view prefix, unsigned id) {
        if (auto value = str(id)) put(text, std::string(prefix) + escapeString(*value));
    };

    auto name = str(0x3001);
    // A contact without a display name is listed under its company. With neither, both FN and N
    // are left out.
    if (!name || name->empty()) name = str(0x3A16);
    if (name) {
        put(text, "FN:" + escapeString(*name));
        // The separators are written even around missing parts, because readers tell the five
        // parts by position: "Lee;Ann;;;" has only the first two.
        put(text, "N:" + esc(0x3A11) + ";" + esc(0x3A06) + ";" + esc(0x3A44) + ";" + esc(0x3A45) +
                      ";" + esc(0x3A05));
    }
    line("NICKNAME:", 0x3A4F);
    line("MAILER:Microsoft Outlook ", 0x8554);
    line("X-EVOLUTION-SPOUSE:", 0x3A48);
    line("X-EVOLUTION-MANAGER:", 0x3A4E);
    line("X-EVOLUTION-ASSISTANT:", 0x3A30);
    // The department is added only behind a company. Both are escaped, so the bare ";" between
    // them is the one separator.
    if (auto company = str(0x3A16); company && !company->empty()) {
        std::string org = "ORG:" + escapeString(*company);
        if (auto department = str(0x3A18); department && !department->empty())
            org += ";" + escapeString(*department);
        put(text, org);
    }
    line("X-EVOLUTION-OFFICE:", 0x3A19);
    line("TITLE:", 0x3A17);
    line("ROLE:", 0x3A46);
    line("NOTE:", 0x1000);
    if (tnef.body.size >= 1) {
        std::string note = "NOTE;QUOTED-PRINTABLE:";
        appendQuoted(note, tnef.body);
        put(text, note, true);
    }
    // ADR has seven fields but six ids are passed: the second field, the extended address, has no
    // source, so ";;" leaves it empty. Parts a to f come out as "a;;b;c;d;e;f".
    auto address = [&](std::string_view kind, const unsigned(&ids)[6]) {
        std::optional<std::string> parts[6];
        bool any = false;
        // The |= doesn't short-circuit, so all six parts are read even after one was found; ||
        // would leave the later ones empty.
        for (int i = 0; i < 6; ++i) any |= (parts[i] = str(ids[i])).has_value();
        if (!any) return;
        std::string out = "ADR;QUOTED-PRINTABLE;" + std::string(kind) + ":";
        for (int i = 0; i < 6; ++i) {
            if (i == 1)
                out += ";;";
            else if (i > 1)
                out += ";";
            // A ";" inside a part would shift the parts after it.
            appendQuoted(out, escapeString(parts[i].value_or("")));
        }
        put(text, out, true);
    };
    address("WORK", {0x3A2B, 0x3A29, 0x3A27, 0x3A28, 0x3A2A, 0x3A26});
    address("HOME", {0x3A5E, 0x3A5D, 0x3A59, 0x3A5C, 0x3A5B, 0x3A5A});
    address("OTHER", {0x3A64, 0x3A63, 0x3A5F, 0x3A62, 0x3A61, 0x3A60});
    static const std::pair<const char*, unsigned> phones[] = {
        {"TEL;X-EVOLUTION-CALLBACK:", 0x3A02},
        {"TEL;PREF:", 0x3A1A},
        {"TEL;CELL:", 0x3A1C},
        {"TEL;X-EVOLUTION-RADIO:", 0x3A1D},
        {"TEL;CAR:", 0x3A1E},
        {"TEL;VOICE:", 0x3A1F},
        {"TEL;PAGER:", 0x3A21},
        {"TEL;X-EVOLUTION-TELEX:", 0x3A2C},
        {"TEL;ISDN:", 0x3A2D},
        {"TEL;HOME:", 0x3A2F},
        {"TEL;X-EVOLUTION-TTYTDD:", 0x3A4B},
        {"TEL;HOME;VOICE:", 0x3A09},
        {"TEL;X-EVOLUTION-ASSISTANT:", 0x3A2E},
        {"TEL;WORK:", 0x3A57},
        {"TEL;WORK:", 0x3A08},
        {"TEL;WORK;VOICE:", 0x3A1B},
        {"TEL;PREF;FAX:", 0x3A23},
        {"TEL;WORK;FAX:", 0x3A24},
        {"TEL;HOME;FAX:", 0x3A25}};
    // Lines follow the order of the table. Two ids share the prefix "TEL;WORK:", so a contact can
    // have two such lines.
    for (auto& [prefix, id] : phones) line(prefix, id);
    static const std::pair<unsigned, unsigned> mails[] = {
        {0x8083, 0x8084}, {0x8093, 0x8094}, {0x80A3, 0x80A4}};
    for (auto [first, second] : mails) {
        // The second id is read only when the first is missing; a first value that is present but
        // empty gives no EMAIL line.
        auto mail = str(first);
        if (!mail) mail = str(second);
        if (mail && !mail->empty()) put(text, "EMAIL:" + escapeString(*mail));
    }
    line("URL:", 0x3A51);
    line("FBURL:", 0x80D8);
    if (auto day = time_text(libytnef_find(props, 0x3A42, type_systime), true))
        put(text, "BDAY:" + *day);
    if (auto day = time_text(libytnef_find(props, 0x3A41, type_systime), true))
        put(text, "X-EVOLUTION-ANNIVERSARY:" + *day);
    if (auto notes = str(0x3FD9)) {
        std::string out = "NOTES:";
        appendQuoted(out, *notes);
        put(text, out, true);
    }
    line("IMPP:", 0x8062);
    text += "END:VCARD\n";
    return text;
}

std::string LibytnefNestedHelper::SaveVCalendar(const TNEFStruct& tnef) {
    const MAPIProps& props = tnef.MapiProperties;
    std::string text = "BEGIN:VCALENDAR\n";
    std::string_view message_class(tnef.messageClass,
                                   strnlen(tnef.messageClass, sizeof tnef.messageClass));
    // The suffix keeps its dot: "IPM.Microsoft Schedule.MtgReq" gives ".MtgReq" and so
    // METHOD:REQUEST.
    auto dot = message_class.rfind('.');
    auto suffix = dot == std::string_view::npos ? message_class : message_class.substr(dot);
    text += suffix == ".MtgCncl" ? "METHOD:CANCEL\n" : "METHOD:REQUEST\n";
    text += "PRODID:-//Ardenvale//Ardenvale//EN\nVERSION:2.0\nBEGIN:VEVENT\n";

    auto uid = find_user(props, 0x0003, type_binary);
    if (!uid) uid = find_user(props, 0x0023, type_binary);
    if (uid) {
        static const char hex[] = "0123456789ABCDEF";
        std::string line = "UID:";
        // Two hex digits per byte turn the binary id into plain text that needs no escaping: bytes
        // 04 00 82 become "040082".
        for (int i = 0; i < uid->size; ++i) {
            line += hex[uid->data[i] >> 4];
            line += hex[uid->data[i] & 0xF];
        }
        put(text, line);
    }
    if (auto sequence = int_value(find_user(props, 0x8201, type_long), 4))
        put(text, "SEQUENCE:" + std::to_string(*sequence));

    // The sources are tried in this order and the first one present is used. Only the last holds
    // UTF-8, so the flag must be set there and nowhere else; the other two are read as
    // Windows-1252.
    const variableLength* organizer = libytnef_find(props, 0x0C1D, type_binary);
    bool organizer_utf8 = false;
    if (!organizer) organizer = libytnef_find(props, 0x0C1F, type_string8);
    if (!organizer) {
        organizer = libytnef_find(props, 0x0C1F, type_unicode);
        organizer_utf8 = organizer != nullptr;
    }
    if (organizer) {
        // Cuts the address type off, so "SMTP:a@b" leaves "a@b", which serves both as the name and
        // as the address.
        std::string_view raw = libytnef_c_string(*organizer);
        if (auto colon = raw.find(':'); colon != std::string_view::npos)
            raw = raw.substr(colon + 1);
        std::string who = parameter_value(organizer_utf8 ? platform::text::sanitize_utf8(raw)
                                                         : windows1252_to_utf8(raw));
        put(text, "ORGANIZER;CN=\"" + who + "\":MAILTO:" + who);
    }
    // A list under two bytes has room for little more than its terminator and is skipped. The role
    // text must end in ";" because CN follows it directly.
    auto attendees = [&](const variableLength* list, const char* role) {
        if (!list || list->size < 2) return;
        for (auto& entry : attendee_entries(*list)) {
            std::string who = parameter_value(entry);
            put(text, std::string("ATTENDEE;PARTSTAT=NEEDS-ACTION;") + role + "CN=\"" + who +
                          "\":MAILTO:" + who);
        }
    };
    // With 0x823B present, required and optional attendees come from separate lists; otherwise
    // those in 0x8238 are all written as required.
    if (auto required = find_user(props, 0x823B, type_string8)) {
        attendees(required, "ROLE=REQ-PARTICIPANT;RSVP=TRUE;");
        attendees(find_user(props, 0x823C, type_string8), "ROLE=OPT-PARTICIPANT;RSVP=TRUE;");
    } else {
        attendees(find_user(props, 0x8238, type_string8), "ROLE=REQ-PARTICIPANT;RSVP=TRUE;");
    }
    if (auto topic = stringFromMapiProp(props, 0x0070))
        put(text, "SUMMARY:" + escapeString(*topic));

    // At most one DESCRIPTION is written, from the RTF, the body or 0x3FD9, in that order. RTF
    // that can't be decoded leaves description unset, so the body gets its turn.
    std::optional<std::string> description;
    if (auto rtf = libytnef_find(props, 0x1009, type_binary)) description = libytnef_rtf_text(*rtf);
    if (description) {
        std::string line = "DESCRIPTION;QUOTED-PRINTABLE:";
        appendQuoted(line, *description);
        put(text, line, true);
    } else if (tnef.body.size >= 1) {
        put(text, "DESCRIPTION:" + escapeString(variableLengthToString(tnef.body)));
    } else if (auto notes = stringFromMapiProp(props, 0x3FD9)) {
        put(text, "DESCRIPTION:" + escapeString(*notes));
    }
    auto location = stringFromMapiProp(props, 0x0002);
    if (!location) location = stringFromMapiProp(props, 0x8208);
    if (location) put(text, "LOCATION: " + escapeString(*location));

    // A fallback of 0 means there is no second id to try. time_text accepts null, so a time that
    // isn't found simply writes no line.
    auto time_line = [&](std::string_view prefix, unsigned id, unsigned fallback) {
        auto value = find_user(props, id, type_systime);
        if (!value && fallback) value = find_user(props, fallback, type_systime);
        if (auto stamp = time_text(value, false)) put(text, std::string(prefix) + *stamp);
    };
    time_line("DTSTART:", 0x820D, 0x8516);
    time_line("DTEND:", 0x820E, 0x8517);
    time_line("CREATED:", 0x8202, 0);
    put(text, classification(props));
    if (auto pattern = find_user(props, 0x8216, type_binary))
        if (auto rule = PrintRrule(pattern->data, pattern->size, tnef)) text += *rule;
    text += "END:VEVENT\nEND:VCALENDAR\n";
    return text;
}

std::string LibytnefNestedHelper::SaveVTask(const TNEFStruct& tnef) {
    const MAPIProps& props = tnef.MapiProperties;
    std::string text =
        "BEGIN:VCALENDAR\nPRODID:-//Ardenvale//Ardenvale//EN\nVERSION:2.0\nMETHOD:PUBLISH\n"
        "BEGIN:VTODO\n";
    // The length is bounded by the array's size, so an id that fills messageID without a NUL is
    // not read past its end.
    std::string_view id(tnef.messageID, strnlen(tnef.messageID, sizeof tnef.messageID));
    if (!id.empty()) put(text, "UID:" + escapeString(windows1252_to_utf8(id)));
    if (auto organizer = find_user(props, 0x8122, type_string8))
        put(text, "ORGANIZER:" + parameter_value(variableLengthToString(*organizer)));
    // Only the presence of 0x0E04 matters here: its value is ignored and the names are taken from
    // 0x811F.
    if (libytnef_find(props, 0x0E04, type_string8)) {
        auto list = find_user(props, 0x811F, type_string8);
        if (list && list->size >= 2)
            for (auto& entry : attendee_entries(*list)) {
                std::string who = parameter_value(entry);
                put(text, "ATTENDEE;CN=\"" + who + "\";ROLE=REQ-PARTICIPANT:" + who);
            }
    }
    if (tnef.subject.size >= 1)
        put(text, "SUMMARY:" + escapeString(variableLengthToString(tnef.subject)));
    // The 0x3FD9 text stands in only when there is no body, and only its Unicode form is looked
    // up.
    if (tnef.body.size >= 1) {
        put(text, "DESCRIPTION:" + escapeString(variableLengthToString(tnef.body)));
    } else if (auto notes = libytnef_find(props, 0x3FD9, type_unicode)) {
        put(text, "DESCRIPTION:" + escapeString(utf8_value(*notes)));
    }
    // 0x3007 and 0x3008 are looked up among all properties, but 0x8517 only among the custom ones.
    // A missing or short time leaves its line out.
    if (auto stamp = time_text(libytnef_find(props, 0x3007, type_systime), false))
        put(text, "DTSTAMP:" + *stamp);
    if (auto due = time_text(find_user(props, 0x8517, type_systime), false))
        put(text, "DUE:" + *due);
    if (auto changed = time_text(libytnef_find(props, 0x3008, type_systime), false))
        put(text, "LAST-MODIFIED:" + *changed);
    put(text, classification(props));
    text += "END:VTODO\nEND:VCALENDAR\n";
    return text;
}

// Checks the size, then the format, then decompresses. A failure at one of these steps gives
// nothing rather than an empty text, which lets SaveVCalendar fall back to the plain body.
std::optional<std::string> libytnef_rtf_text(const variableLength& compressed) {
    // The library reads a 16-byte header before it checks anything.
    if (!compressed.data || compressed.size < 16) return std::nullopt;
    // The library's functions take a non-const pointer, hence the cast.
    auto* value = const_cast<variableLength*>(&compressed);
    if (!IsCompressedRTF(value)) return std::nullopt;
    int size = 0;
    // The decompressed buffer belongs to this function and must go back through free, not delete;
    // the deleter does so on each return, also when size is 0. The view below is bounded by size,
    // so no terminator is needed.
    std::unique_ptr<unsigned char, decltype(&std::free)> rtf(DecompressRTF(value, &size),
                                                             &std::free);
    if (!rtf || size <= 0) return std::nullopt;
    return platform::text::rtf_to_plain_text(
        std::string_view(reinterpret_cast<const char*>(rtf.get()), static_cast<std::size_t>(size)));
}
