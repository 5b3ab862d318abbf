// Small encoders and parsers the services share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_google {

// Gmail writes base64url with padding; readers accept it with or without
// padding and in the standard alphabet too. Throws std::invalid_argument.
std::string base64url_encode(std::string_view bytes);
std::string base64url_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

std::string url_decode(std::string_view text);
std::string url_encode(std::string_view text);
// key=value&key=value, percent- and plus-decoded, in order.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);

std::string to_lower(std::string_view text);
// White space as a regular expression's \s reads it in ASCII text.
bool is_space(char c);
std::string trim(std::string_view text);

std::string md5_hex(std::string_view bytes);
std::string sha256(std::string_view bytes);
std::string random_token(std::size_t bytes);

// Gmail's ids are hexadecimal unsigned 64-bit numbers without leading zeros.
std::string hex_id(std::uint64_t value);
std::uint64_t parse_hex_id(std::string_view text);  // throws std::invalid_argument

}  // namespace fake_google
