#include "platform/text/base64url.h"

#include <stdexcept>

namespace platform {

namespace {
constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-' || c == '+') return 62;
    if (c == '_' || c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    base64url_encode_append(bytes, out);
    return out;
}

void base64url_encode_append(std::string_view bytes, std::string& out) {
    const std::size_t whole = bytes.size() / 3 * 3;
    const std::size_t rest = bytes.size() - whole;
    std::size_t at = out.size();
    out.resize(at + whole / 3 * 4 + (rest ? rest + 1 : 0));
    char* o = out.data();
    auto byte = [&](std::size_t k) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[k]));
    };
    for (std::size_t i = 0; i < whole; i += 3) {
        const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        o[at++] = alphabet[(v >> 18) & 63];
        o[at++] = alphabet[(v >> 12) & 63];
        o[at++] = alphabet[(v >> 6) & 63];
        o[at++] = alphabet[v & 63];
    }
    if (rest) {
        const unsigned v = (byte(whole) << 16) | (rest == 2 ? byte(whole + 1) << 8 : 0u);
        o[at++] = alphabet[(v >> 18) & 63];
        o[at++] = alphabet[(v >> 12) & 63];
        if (rest == 2) o[at++] = alphabet[(v >> 6) & 63];
    }
}

std::string base64url_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n') continue;
        int v = sextet(c);
        if (v < 0) throw std::invalid_argument("not base64url text");
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace platform
