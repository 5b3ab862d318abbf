// Message-ID texts for drafts.
#pragma once

#include <string>
#include <string_view>

class VKOMessageIdUtility {
  public:
    // "etPan.<time>.<random>.<pid>@<domain>" in lower-case hexadecimal,
    // without angle brackets. The domain is the sender's (its first 30
    // characters), or this machine's host name when the address has none.
    // Never fails; any thread.
    static std::string generateMessageId(std::string_view mail);
};
