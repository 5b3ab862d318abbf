/*
 * Supplies the encoding, hashing and text helpers the fake's handlers share. Both base64 encoders
 * run through encode and differ only in alphabet, while the one decoder accepts either alphabet
 * through digit. The hashes run through digest, which returns raw bytes: md5_hex turns them into
 * hex, but sha256 hands them on as they are. The base64 and hex decoders throw
 * std::invalid_argument on bad input, whereas url_decode passes malformed escapes through.
 */
#include "tests/fake_google/fake/util.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace fake_google {

namespace {
constexpr char k_std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits them as four 6-bit digits, padding the last group with
// '='. The single byte "M" (77) gives digits 19 and 16 and then two pads: "TQ==".
std::string encode(std::string_view bytes, bool url) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char matters: a negative char would be sign-extended and spoil the
        // upper bits.
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        const std::size_t rem = bytes.size() - i;
        for (std::size_t k = 0; k < 4; ++k) {
            // With rem bytes left, rem + 1 digits carry data: one byte gives two digits, two bytes
            // give three.
            if (k >= 2 && rem < k) {
                out += '=';
            } else {
                char c = k_std[(n >> (18 - 6 * k)) & 63];
                if (url && c == '+') c = '-';
                if (url && c == '/') c = '_';
                out += c;
            }
        }
    }
    return out;
}

int digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

std::string digest(const EVP_MD* md, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1)
        throw std::runtime_error("digest failed");
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string to_hex(std::string_view bytes) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += k_hex[c >> 4];
        out += k_hex[c & 15];
    }
    return out;
}
}  // namespace

std::string base64url_encode(std::string_view bytes) {
    return encode(bytes, true);
}
std::string base64_encode(std::string_view bytes) {
    return encode(bytes, false);
}

// Collects 6 bits per character and emits a byte as soon as 8 are there. For "TQ==" the digits 19
// and 16 make 1232; shifted right by the 4 spare bits that is 77, "M". Leftover bits are dropped,
// and padding is optional.
std::string base64url_decode(std::string_view text) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=' || c == '\r' || c == '\n') continue;
        int d = digit(c);
        if (d < 0) throw std::invalid_argument("not base64");
        // Old bits run off the top of acc, which is harmless: at most 12 low bits are still
        // needed.
        acc = (acc << 6) | static_cast<std::uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

std::string url_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            // A plus sign means a space in form encoding; a literal plus has to arrive as %2B.
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            // A '%' without two hex digits after it also ends up here and is kept as it stands.
            out += c;
        }
    }
    return out;
}

// Escapes each byte outside the unreserved set, so a space becomes %20 and not '+', and UTF-8 text
// is escaped byte by byte.
std::string url_encode(std::string_view text) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += k_hex[c >> 4];
            out += k_hex[c & 15];
        }
    }
    return out;
}

// Splits first and decodes afterwards, so an escaped '&' or '=' stays inside its value:
// "a=1&b&&c=x%3Dy" gives a=1, b with an empty value, and c="x=y". Order and repeated keys are
// kept.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        auto amp = text.find('&');
        auto item = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(url_decode(item), "");
        else
            out.emplace_back(url_decode(item.substr(0, eq)), url_decode(item.substr(eq + 1)));
    }
    return out;
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    // Taking unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
    // which would be undefined behavior.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Also counts form feed and vertical tab, which trim leaves in place.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trim(std::string_view text) {
    auto b = text.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(b, e - b + 1));
}

std::string md5_hex(std::string_view bytes) {
    return to_hex(digest(EVP_md5(), bytes));
}
std::string sha256(std::string_view bytes) {
    return digest(EVP_sha256(), bytes);
}

// The argument counts random bytes, not characters: 16 bytes give a 22-character token that needs
// no escaping in a URL.
std::string random_token(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
        throw std::runtime_error("no random bytes");
    auto text = base64url_encode(raw);
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return text;
}

std::string hex_id(std::uint64_t value) {
    static constexpr char k_hex[] = "0123456789abcdef";
    // The loop below would give an empty string for zero.
    if (value == 0) return "0";
    std::string out;
    for (; value; value >>= 4) out.insert(out.begin(), k_hex[value & 15]);
    return out;
}

std::uint64_t parse_hex_id(std::string_view text) {
    // Sixteen hex digits fill 64 bits exactly, so this limit keeps the shift below from losing
    // digits.
    if (text.empty() || text.size() > 16) throw std::invalid_argument("not a hex id");
    std::uint64_t value = 0;
    for (char c : text) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                            : -1;
        if (d < 0) throw std::invalid_argument("not a hex id");
        value = (value << 4) | static_cast<std::uint64_t>(d);
    }
    return value;
}

}  // namespace fake_google
