/*
 * Parses a TNEF file through libytnef and copies its texts out as UTF-8, while attachment bytes
 * stay in the library's structures until an item is asked for them. initWithFile creates the
 * reader and runs parse once, which fills the message fields first and then walks the attachment
 * list. An attachment with data becomes a file item; one without is tried as an embedded message.
 * Contacts, tasks and appointments, whether embedded or the file's own message, become nested
 * items. The state struct owns each parsed structure, so the items must be gone before it is.
 */
#include "content/tnef/libytnef_helper.h"

#include <cstring>
#include <ctime>

#include "Core/logging/log.h"
#include "Core/utilities/file_name.h"
#include "content/tnef/libytnef_nested.h"
#include "platform/text/legacy_encoding.h"

namespace {

using platform::text::windows1252_to_utf8;

constexpr unsigned pt_string8 = 0x001E;
constexpr unsigned pt_unicode = 0x001F;
constexpr unsigned pt_object = 0x000D;
constexpr unsigned pt_binary = 0x0102;
// A property tag holds the id in its high 16 bits and the type in the low 16: id 0x3701 with type
// 0x000D gives 0x3701000D.
constexpr unsigned tag(unsigned id, unsigned type) {
    return (id << 16) | type;
}

// Names are read through a 256-byte buffer.
constexpr std::size_t max_name_bytes = 255;

const variableLength* find(const MAPIProps& props, unsigned id, unsigned type) {
    return libytnef_find(props, id, type);
}

// strnlen stops at the array's size, so a class that fills the array without a NUL is still read
// within bounds.
std::string_view class_of(const TNEFStruct& tnef) {
    return {tnef.messageClass, strnlen(tnef.messageClass, sizeof tnef.messageClass)};
}

bool is_appointment(std::string_view message_class) {
    return message_class == "IPM.Appointment" || message_class == "IPM.Microsoft Schedule.MtgReq";
}

// Matches the class exactly and returns null for others, so callers add nothing. The item keeps
// the pointer to tnef, which must outlive it.
std::unique_ptr<LibytnefItem> nested_item(const TNEFStruct& tnef) {
    auto message_class = class_of(tnef);
    if (message_class == "IPM.Contact") return std::make_unique<LibytnefNestedContactItem>(&tnef);
    if (message_class == "IPM.Task") return std::make_unique<LibytnefNestedTaskItem>(&tnef);
    if (is_appointment(message_class))
        return std::make_unique<LibytnefNestedAppointmentItem>(&tnef);
    return nullptr;
}

void log_class(std::string_view message_class) {
    log_info("messageClass = " + std::string(message_class));
}

// The sender attribute is a one-off recipient triple: a 8-byte header with
// the lengths of the display name and the address ("SMTP:a@b"), then both.
std::optional<std::string> sender_from_triple(const variableLength& value) {
    auto size = static_cast<std::size_t>(value.size);
    const unsigned char* data = value.data;
    if (size >= 8) {
        // Both lengths are little-endian 16-bit numbers: bytes 0x0C 0x00 read as 12.
        std::size_t name_length = data[4] | (data[5] << 8);
        std::size_t address_length = data[6] | (data[7] << 8);
        // With size 40, name length 12 and address length 20 the check just passes (8 + 12 + 20 =
        // 40) and the address starts at offset 20.
        if (8 + name_length + address_length <= size && address_length > 0) {
            variableLength address{const_cast<unsigned char*>(data + 8 + name_length),
                                   static_cast<int>(address_length)};
            std::string text = windows1252_to_utf8(libytnef_c_string(address));
            if (auto colon = text.find(':'); colon != std::string::npos) text.erase(0, colon + 1);
            if (!text.empty()) return text;
        }
    }
    // Reached when the triple gives no address: the whole value is read as one string and accepted
    // only if an "@" remains after the prefix is cut.
    std::string text = windows1252_to_utf8(libytnef_c_string(value));
    if (auto colon = text.find(':'); colon != std::string::npos) text.erase(0, colon + 1);
    if (text.find('@') == std::string::npos) return std::nullopt;
    return text;
}

std::string name_text(const variableLength& value, bool utf8) {
    auto text = libytnef_c_string(value);
    // Cut between characters, never between a letter and its accent, and
    // keeping the extension that tells what the file is.
    return fit_file_name(utf8 ? platform::text::sanitize_utf8(text) : windows1252_to_utf8(text),
                         max_name_bytes);
}

}  // namespace

struct LibytnefHelper::state {
    TNEFStruct tnef{};
    // Embedded messages, parsed from their attachments' data objects.
    std::vector<std::unique_ptr<TNEFStruct>> embedded;

    state() { TNEFInitialize(&tnef); }
    ~state() {
        for (auto& message : embedded) TNEFFree(message.get());
        TNEFFree(&tnef);
    }
};

LibytnefFileItem::LibytnefFileItem(const void* record, std::string file_name, std::int32_t size)
    : numBytes(size), name(std::move(file_name)), attachment(record) {}

// Reads the record's current size rather than numBytes, and reports a missing record or a negative
// size as 0.
std::int64_t LibytnefFileItem::fileSize() const {
    auto record = static_cast<const Attachment*>(attachment);
    return record && record->FileData.size > 0 ? record->FileData.size : 0;
}

std::string LibytnefFileItem::fileSizeAsString() const {
    return libytnef_size_text(numBytes);
}

std::string LibytnefFileItem::fileData() const {
    auto record = static_cast<const Attachment*>(attachment);
    if (!record || !record->FileData.data || record->FileData.size <= 0) return {};
    return std::string(reinterpret_cast<const char*>(record->FileData.data),
                       static_cast<std::size_t>(record->FileData.size));
}

LibytnefHelper::LibytnefHelper() : state_(std::make_unique<state>()) {
    // The library's trace goes to standard output; keep it quiet.
    state_->tnef.Debug = 0;
    fileItems.reserve(3);
}

// Members are destroyed in reverse order of declaration, so without this clear state_ would go
// before fileItems.
LibytnefHelper::~LibytnefHelper() {
    // Items point into the parsed structures: let them go first.
    fileItems.clear();
}

std::unique_ptr<LibytnefHelper> LibytnefHelper::initWithFile(const std::filesystem::path& file) {
    std::unique_ptr<LibytnefHelper> reader(new LibytnefHelper());
    reader->cStringPath = file.string();
    reader->parse();
    return reader;
}

void LibytnefHelper::parse() {
    TNEFStruct& tnef = state_->tnef;
    parseResult = TNEFParseFile(cStringPath.data(), &tnef);
    // After a failed parse the optional fields stay unset and fileItems stays empty.
    if (parseResult < 0) return;

    if (tnef.from.size >= 1)
        from = sender_from_triple(tnef.from);
    else if (auto sender = find(tnef.MapiProperties, 0x0C1F, pt_unicode))
        from = platform::text::sanitize_utf8(libytnef_c_string(*sender));
    if (tnef.subject.size >= 1) subject = windows1252_to_utf8(libytnef_c_string(tnef.subject));

    const dtr& sent = tnef.dateSent;
    if (sent.wYear != 0) {
        std::tm parts{};
        // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
        parts.tm_year = sent.wYear - 1900;
        parts.tm_mon = sent.wMonth - 1;
        parts.tm_mday = sent.wDay;
        parts.tm_hour = sent.wHour;
        parts.tm_min = sent.wMinute;
        parts.tm_sec = sent.wSecond;
        // A negative value lets mktime work out whether daylight saving time applies.
        parts.tm_isdst = -1;
        // mktime takes the parts as local time and returns -1 when it can't represent them; date
        // then stays unset.
        std::time_t when = std::mktime(&parts);
        if (when != static_cast<std::time_t>(-1))
            date = std::chrono::system_clock::from_time_t(when);
    }

    // RTF wins over HTML: the HTML property is looked up only when there is no RTF property, even
    // if the RTF then yields no text.
    if (auto rtf = find(tnef.MapiProperties, 0x1009, pt_binary)) {
        body = libytnef_rtf_text(*rtf);
    } else if (auto html = find(tnef.MapiProperties, 0x1013, pt_binary)) {
        bodyIsHTML = true;
        bodyHTML = platform::text::latin1_to_utf8(std::string_view(
            reinterpret_cast<const char*>(html->data), static_cast<std::size_t>(html->size)));
    }

    // starting_attach is only the head of the list, so the walk begins at its next.
    for (Attachment* record = tnef.starting_attach.next; record; record = record->next) {
        if (record->RenderData.atyp != 1) continue;
        if (record->FileData.size < 1) {
            for (unsigned i = 0; i < record->MAPI.count; ++i) {
                MAPIProperty& property = record->MAPI.properties[i];
                if (property.id != tag(0x3701, pt_object) || property.count < 1 || !property.data)
                    continue;
                const variableLength& object = property.data[0];
                // The data object starts with the 16-byte interface id.
                if (!object.data || object.size <= 16) continue;
                auto message = std::make_unique<TNEFStruct>();
                TNEFInitialize(message.get());
                message->Debug = 0;
                // Parsing starts behind the interface id: a 500-byte object hands over 484 bytes.
                int result = TNEFParseMemory(object.data + 16, object.size - 16, message.get());
                // Stored before the result is checked, so that the state destructor also frees a
                // message that failed to parse. The pointer keeps the structure's address fixed
                // when the vector grows.
                state_->embedded.push_back(std::move(message));
                const TNEFStruct& embedded = *state_->embedded.back();
                if (result < 0 || class_of(embedded).empty()) continue;
                if (auto item = nested_item(embedded)) fileItems.push_back(std::move(item));
                if (!is_appointment(class_of(embedded))) log_class(class_of(embedded));
            }
            continue;
        }
        // The 8-bit name comes from 0x3707, then 0x3001, then the attachment's title. A Unicode
        // name found below replaces it unless it turns out empty.
        const variableLength* title = find(record->MAPI, 0x3707, pt_string8);
        if (!title) title = find(record->MAPI, 0x3001, pt_string8);
        if (!title) title = &record->Title;
        std::string name = title->data && title->size >= 1 ? name_text(*title, false) : "";
        if (name.empty()) name = "Untitled Attachment";
        const variableLength* unicode = find(record->MAPI, 0x3707, pt_unicode);
        if (!unicode) unicode = find(record->MAPI, 0x3001, pt_unicode);
        if (unicode && unicode->size >= 1) {
            auto text = name_text(*unicode, true);
            if (!text.empty()) name = std::move(text);
        }
        fileItems.push_back(
            std::make_unique<LibytnefFileItem>(record, std::move(name), record->FileData.size));
    }

    // The file's own message is tried last, so its item follows those of the attachments.
    if (auto item = nested_item(tnef))
        fileItems.push_back(std::move(item));
    else
        log_class(class_of(tnef));
}
