// The encoding of Gmail's message bodies and of the OAuth code flow's
// secrets.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Base64 with the URL-safe alphabet and no padding (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes);

// Decodes base64url, with or without padding; also accepts the standard
// alphabet. Throws std::invalid_argument on any other character.
std::string base64url_decode(std::string_view text);

}  // namespace platform
