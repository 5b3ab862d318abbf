// The per-request secrets of the OAuth code flow: the PKCE verifier and its
// S256 challenge, and the state that ties a redirect to the request that
// asked for it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text/base64url.h"

namespace platform {

// The given number of bytes from the system's cryptographic generator,
// base64url-encoded. Throws std::runtime_error when the generator fails.
std::string random_base64url(std::size_t bytes);

// A new code verifier: 43 characters of 256 random bits (RFC 7636).
std::string make_code_verifier();

// base64url(SHA-256(verifier)), the S256 code challenge.
std::string code_challenge_s256(std::string_view verifier);

// A new unguessable state value.
std::string make_oauth_state();

}  // namespace platform
