/*
 * Makes the random and hashed strings of an authorization request: random_base64url supplies both
 * verifier and state, and code_challenge_s256 derives the challenge from the verifier.
 */
#include "platform/google/oauth_pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace platform {

std::string random_base64url(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    // The count is passed as an int, so bytes must fit in one.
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
    // The hash covers the verifier's encoded text, not the random bytes behind it, and the raw
    // digest is encoded, not its hex form.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64url_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string make_oauth_state() {
    return random_base64url(32);
}

}  // namespace platform
