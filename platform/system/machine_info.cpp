#include "platform/system/machine_info.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/foundation/file_system.h"

namespace platform {
namespace {

// Namespaces the machine id hash to this application; not a secret.
constexpr std::string_view kPlatformIdKey = "kova-platform-uuid-7c1f3a52";

std::optional<std::string> first_line_of(const char* path) {
    try {
        std::string text = read_file(path);
        text = text.substr(0, text.find('\n'));
        while (!text.empty() &&
               (text.back() == '\0' || std::isspace(static_cast<unsigned char>(text.back())))) {
            text.pop_back();
        }
        if (text.empty()) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::map<std::string, std::string> os_release() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        try {
            return parse_os_release(read_file(path));
        } catch (const std::exception&) {
        }
    }
    return {};
}

utsname kernel() {
    utsname u{};
    ::uname(&u);
    return u;
}

}  // namespace

std::optional<std::string> device_model() {
    return first_line_of("/sys/class/dmi/id/product_name");
}

std::optional<std::string> platform_uuid_from_machine_id(std::string_view machine_id) {
    if (machine_id.size() != 32) return std::nullopt;
    for (char c : machine_id) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), machine_id.data(), static_cast<int>(machine_id.size()),
              reinterpret_cast<const unsigned char*>(kPlatformIdKey.data()), kPlatformIdKey.size(),
              digest.data(), &length)) {
        return std::nullopt;
    }
    // Marked as a random (version 4) UUID, as it has no other structure.
    digest[6] = (digest[6] & 0x0f) | 0x40;
    digest[8] = (digest[8] & 0x3f) | 0x80;
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", digest[i]);
        text += hex;
    }
    return text;
}

std::optional<std::string> platform_uuid() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        if (auto id = first_line_of(path)) return platform_uuid_from_machine_id(*id);
    }
    return std::nullopt;
}

std::optional<std::string> host_name() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name.data());
}

std::string os_version_from(std::string_view version_id, std::string_view kernel_release) {
    // The leading dotted numbers of a text: "12" -> {12}, "6.1.0-18" -> {6, 1, 0}.
    auto numbers = [](std::string_view text) {
        std::vector<std::string> parts;
        std::string current;
        for (char c : text) {
            if (std::isdigit(static_cast<unsigned char>(c))) {
                current += c;
            } else if (c == '.' && !current.empty() && parts.size() < 2) {
                parts.push_back(std::exchange(current, {}));
            } else {
                break;
            }
        }
        if (!current.empty()) parts.push_back(current);
        for (auto& part : parts) {
            part.erase(0, std::min(part.find_first_not_of('0'), part.size() - 1));
        }
        return parts;
    };
    auto parts = numbers(version_id);
    if (parts.empty()) parts = numbers(kernel_release);
    while (parts.size() < 3) parts.push_back("0");
    return parts[0] + "." + parts[1] + "." + parts[2];
}

std::string os_version() {
    auto release = os_release();
    return os_version_from(release["VERSION_ID"], kernel().release);
}

std::string os_system() {
    auto release = os_release();
    utsname u = kernel();
    std::string name = release.count("PRETTY_NAME") ? release["PRETTY_NAME"] : release["NAME"];
    std::string kernel_text = std::string(u.sysname) + " " + u.release;
    return name.empty() ? kernel_text : name + " (" + kernel_text + ")";
}

std::map<std::string, std::string> parse_os_release(std::string_view text) {
    std::map<std::string, std::string> values;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        auto eq = line.find('=');
        if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
        std::string key(line.substr(0, eq));
        std::string_view raw = line.substr(eq + 1);
        std::string value;
        char quote =
            (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) ? raw.front() : 0;
        if (quote) raw.remove_prefix(1);
        for (size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (quote && c == quote) break;
            if (quote != '\'' && c == '\\' && i + 1 < raw.size()) c = raw[++i];
            value += c;
        }
        values[key] = value;
    }
    return values;
}

}  // namespace platform
