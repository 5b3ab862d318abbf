/*
 * Parses hexadecimal numbers, computes MD5 digests through OpenSSL and strips tags from HTML with
 * ICU regular expressions. The functions share no state. Both tag removals only build a pattern
 * and leave matching, conversion from and to UTF-8 and the fallback on failure to remove_matches.
 */
#include "Core/utilities/string_utilities.h"

#include <openssl/evp.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <stdexcept>

#include "Core/logging/log.h"

std::uint64_t parse_hex_int(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return 0;
        }
        // Tested before the shift, because a value above 2^60 - 1 already uses the top four bits
        // and the next digit would push them out. Sixteen f digits pass and a seventeenth gives 0,
        // while leading zeros do not count against the limit.
        if (value > (UINT64_MAX >> 4)) return 0;
        value = (value << 4) | digit;
    }
    // "-0" is zero; any other negative value cannot be unsigned.
    return negative ? 0 : value;
}

md5_bytes md5_digest(std::string_view text) {
    md5_bytes digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr) != 1 ||
        size != digest.size()) {
        throw std::runtime_error("md5 digest unavailable");
    }
    return digest;
}

namespace {

// Both tag removals: ICU's engine gives the documented flags (case-insensitive,
// dot matches line ends) and lazy quantifiers without recursing per character,
// so long message bodies are safe.
std::string remove_matches(std::string_view log_tag, const std::string& pattern,
                           std::string_view html) {
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8(pattern),
                              UREGEX_CASE_INSENSITIVE | UREGEX_DOTALL, status);
    const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(html.data(), html.size()));
    icu::UnicodeString cleaned;
    if (U_SUCCESS(status)) {
        // The matcher refers to the text instead of copying it, so text has to outlive the
        // replacement.
        matcher.reset(text);
        cleaned = matcher.replaceAll(icu::UnicodeString(), status);
    }
    if (U_FAILURE(status)) {
        log_error(std::string(log_tag) + u_errorName(status));
        return std::string(html);
    }
    std::string out;
    cleaned.toUTF8String(out);
    return out;
}

}  // namespace

std::string clean_tag(std::string_view tag, std::string_view html) {
    const std::string t(tag);
    return remove_matches("clean_tag ", "<" + t + "[^>]*>", html);
}

std::string clean_tag_till_closure(std::string_view tag, std::string_view html) {
    const std::string t(tag);
    // The lazy .+? stops at the nearest closing tag: with tag b, "<b>x</b>y<b>z</b>" leaves "y",
    // where a greedy match would take the y as well.
    return remove_matches("clean_tag_till_closure ", "<" + t + "[^>]*>.+?</" + t + ">", html);
}
