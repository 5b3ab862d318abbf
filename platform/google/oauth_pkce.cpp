#include "platform/google/oauth_pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>
#include <vector>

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

std::string random_base64url(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1)
        throw std::runtime_error("the random generator failed");
    return base64url_encode(
        std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
}

std::string make_code_verifier() {
    return random_base64url(32);
}

std::string code_challenge_s256(std::string_view verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64url_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string make_oauth_state() {
    return random_base64url(32);
}

}  // namespace platform
