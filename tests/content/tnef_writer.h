// Builds TNEF (winmail.dat) streams for tests: message and attachment
// attributes, MAPI property lists with plain and named properties, embedded
// messages and compressed RTF, byte for byte as mail programs write them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kova_test::tnef {

inline constexpr std::uint16_t pt_short = 0x0002, pt_long = 0x0003, pt_boolean = 0x000B,
                               pt_object = 0x000D, pt_string8 = 0x001E, pt_unicode = 0x001F,
                               pt_systime = 0x0040, pt_binary = 0x0102;

class bytes {
  public:
    bytes& u8(std::uint8_t v) {
        data_.push_back(static_cast<char>(v));
        return *this;
    }
    bytes& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    bytes& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    bytes& raw(std::string_view v) {
        data_.append(v);
        return *this;
    }
    bytes& pad4() {
        while (data_.size() % 4) data_.push_back('\0');
        return *this;
    }
    const std::string& str() const { return data_; }

  private:
    std::string data_;
};

// A string property value: 8-bit text with its NUL.
inline std::string c_string(std::string_view text) {
    return std::string(text) + '\0';
}

// UTF-16LE with its NUL, from ASCII or UTF-8 text (BMP only).
inline std::string utf16(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        std::uint32_t cp = c;
        int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
        if (length == 2) cp = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
        if (length == 3)
            cp = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
        out.push_back(static_cast<char>(cp & 0xFF));
        out.push_back(static_cast<char>(cp >> 8));
        i += length;
    }
    return out + std::string(2, '\0');
}

inline std::string int32(std::int32_t v) {
    return bytes().u32(static_cast<std::uint32_t>(v)).str();
}

// A FILETIME (100 ns ticks since 1601) of a UTC calendar time.
inline std::string systime(int year, int month, int day, int hour = 0, int minute = 0,
                           int second = 0) {
    auto days_from_civil = [](int y, unsigned m, unsigned d) {
        y -= m <= 2;
        const int era = (y >= 0 ? y : y - 399) / 400;
        const unsigned yoe = static_cast<unsigned>(y - era * 400);
        const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
    };
    std::int64_t unix_seconds =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    std::uint64_t ticks = static_cast<std::uint64_t>(unix_seconds + 11644473600LL) * 10000000ULL;
    return bytes()
        .u32(static_cast<std::uint32_t>(ticks))
        .u32(static_cast<std::uint32_t>(ticks >> 32))
        .str();
}

// RTF in the compressed form, written with literal runs only.
inline std::string compressed_rtf(std::string_view rtf) {
    bytes body;
    for (std::size_t i = 0; i < rtf.size(); i += 8) body.u8(0).raw(rtf.substr(i, 8));
    return bytes()
        .u32(static_cast<std::uint32_t>(body.str().size() + 12))
        .u32(static_cast<std::uint32_t>(rtf.size()))
        .u32(0x75465A4C)
        .u32(0)
        .raw(body.str())
        .str();
}

struct property {
    std::uint16_t type;
    std::uint16_t id;
    std::string value;
    // Named properties carry a GUID and their own numeric id.
    bool named = false;
    std::uint32_t name_id = 0;
};

inline std::string property_list(const std::vector<property>& properties) {
    bytes out;
    out.u32(static_cast<std::uint32_t>(properties.size()));
    std::uint16_t next_named = 0x8000;
    for (auto& p : properties) {
        out.u16(p.type).u16(p.named ? next_named++ : p.id);
        if (p.named) {
            for (int i = 0; i < 16; ++i) out.u8(static_cast<std::uint8_t>(i));
            out.u32(0).u32(p.name_id);
        }
        bool variable = p.type == pt_string8 || p.type == pt_unicode || p.type == pt_binary ||
                        p.type == pt_object;
        if (variable) out.u32(1).u32(static_cast<std::uint32_t>(p.value.size()));
        out.raw(p.value).pad4();
    }
    return out.str();
}

struct attachment {
    std::uint16_t kind = 1;  // 1: a file
    std::string title;       // with its NUL, or empty for none
    std::string data;
    std::vector<property> properties;
};

struct message {
    std::string message_class = "IPM.Microsoft Mail.Note";
    std::string from_name;
    std::string from_address;  // "SMTP:a@b"; empty for no sender attribute
    std::string subject;       // empty for none
    std::string body;          // the 8-bit body attribute, empty for none
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::vector<property> properties;
    std::vector<attachment> attachments;
};

inline void attribute(bytes& out, std::uint8_t level, std::uint32_t id, std::string_view data) {
    out.u8(level).u32(id).u32(static_cast<std::uint32_t>(data.size())).raw(data);
    std::uint16_t sum = 0;
    for (unsigned char c : data) sum = static_cast<std::uint16_t>(sum + c);
    out.u16(sum);
}

inline std::string stream(const message& m) {
    bytes out;
    out.u32(0x223E9F78).u16(0x0001);
    attribute(out, 1, 0x00089006, bytes().u32(0x00010000).str());
    attribute(out, 1, 0x00078008, c_string(m.message_class));
    if (!m.from_address.empty()) {
        std::string name = c_string(m.from_name), address = c_string(m.from_address);
        bytes triple;
        triple.u16(4)
            .u16(static_cast<std::uint16_t>(16 + name.size() + address.size()))
            .u16(static_cast<std::uint16_t>(name.size()))
            .u16(static_cast<std::uint16_t>(address.size()))
            .raw(name)
            .raw(address)
            .u32(0)
            .u32(0);
        attribute(out, 1, 0x00008000, triple.str());
    }
    if (!m.subject.empty()) attribute(out, 1, 0x00018004, c_string(m.subject));
    if (m.year)
        attribute(out, 1, 0x00038005,
                  bytes()
                      .u16(m.year)
                      .u16(m.month)
                      .u16(m.day)
                      .u16(m.hour)
                      .u16(m.minute)
                      .u16(m.second)
                      .u16(0)
                      .str());
    if (!m.body.empty()) attribute(out, 1, 0x0002800C, m.body);
    if (!m.properties.empty()) attribute(out, 1, 0x00069003, property_list(m.properties));
    for (auto& a : m.attachments) {
        attribute(out, 2, 0x00069002, bytes().u16(a.kind).u32(0).u16(0).u16(0).u32(0).str());
        if (!a.title.empty()) attribute(out, 2, 0x00018010, a.title);
        if (!a.data.empty()) attribute(out, 2, 0x0006800F, a.data);
        if (!a.properties.empty()) attribute(out, 2, 0x00069005, property_list(a.properties));
    }
    return out.str();
}

// An attachment that carries a whole message, as the data object property.
inline attachment embedded(const message& m) {
    return {1, "", "", {{pt_object, 0x3701, std::string(16, '\x01') + stream(m)}}};
}

}  // namespace kova_test::tnef
