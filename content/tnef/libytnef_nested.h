// The contacts, tasks and appointments a TNEF file carries, as file items
// whose data is vCard 2.1 or iCalendar 2.0 text. Values from the file are
// escaped for the format, parameter values lose CR, LF and quotes, and long
// lines are folded, so nothing in a file can start a property of its own.
//
// Internal to the TNEF reader: includes libytnef's headers, whose macros
// (BYTE, WORD, DWORD…) must not leak into other code.
#pragma once

// libytnef's headers use these without including them.
#include <cstddef>
#include <cstdio>

extern "C" {
#include <ytnef.h>
}

#undef BYTE
#undef WORD
#undef DWORD
#undef DDWORD
#undef ULONG

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "content/tnef/libytnef_item.h"

class LibytnefNestedItem : public LibytnefItem {
  public:
    std::string fileName() const override;
    std::int64_t fileSize() const override { return static_cast<std::int64_t>(dataString.size()); }
    std::string fileSizeAsString() const override { return libytnef_size_text(fileSize()); }
    std::string fileData() const override { return dataString; }

    const TNEFStruct* nestedMessage = nullptr;
    std::string dataString;

  protected:
    LibytnefNestedItem(const TNEFStruct* message, std::string text, std::string_view extension);

  private:
    std::string extension_;
};

class LibytnefNestedAppointmentItem : public LibytnefNestedItem {
  public:
    explicit LibytnefNestedAppointmentItem(const TNEFStruct* message);
};

class LibytnefNestedContactItem : public LibytnefNestedItem {
  public:
    explicit LibytnefNestedContactItem(const TNEFStruct* message);
};

class LibytnefNestedTaskItem : public LibytnefNestedItem {
  public:
    explicit LibytnefNestedTaskItem(const TNEFStruct* message);
};

class LibytnefNestedHelper {
  public:
    static std::string SaveVCard(const TNEFStruct& tnef);
    static std::string SaveVCalendar(const TNEFStruct& tnef);
    static std::string SaveVTask(const TNEFStruct& tnef);
    // One "RRULE:…\n" line from a recurrence pattern, or none.
    static std::optional<std::string> PrintRrule(const unsigned char* data, int size,
                                                 const TNEFStruct& tnef);

    // id/0x001E as Windows-1252, else id/0x001F as UTF-8, else none.
    static std::optional<std::string> stringFromMapiProp(const MAPIProps& props, unsigned id);
    static std::optional<std::string> stringFromMapiUserProp(const MAPIProps& props, unsigned id);

    // Text value escaping: backslash, line feed, carriage return, ";" and ",".
    static std::string escapeString(std::string_view text);
    // At most `size` bytes, up to the first NUL, as Windows-1252.
    static std::string variableLengthToString(const variableLength& value);
    // The quoted-printable form of a value; "=" itself is encoded, so the
    // text reads back exactly.
    static void appendQuoted(std::string& text, std::string_view value);
    static void appendQuoted(std::string& text, const variableLength& value);
    // A simple RTF walk: the text at brace depth 1 outside control words.
    static std::string PrintRTF(const variableLength& value);
};

// The value of a property by its tag (id << 16 | type), or none. A plain
// look-up matches named and unnamed properties alike and takes the first of
// the longest values; a user look-up takes the first named property.
const variableLength* libytnef_find(const MAPIProps& props, unsigned id, unsigned type);
const variableLength* libytnef_find_user(const MAPIProps& props, unsigned id, unsigned type);

// Text of a byte string up to its first NUL, never beyond its size.
std::string_view libytnef_c_string(const variableLength& value);
// The plain text of a compressed RTF value, or none when it is not one or
// cannot be read.
std::optional<std::string> libytnef_rtf_text(const variableLength& compressed);
