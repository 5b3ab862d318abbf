// Message-ID texts for drafts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class VKOMessage;

class VKOMessageIdUtility {
  public:
    // "etPan.<time>.<random>.<pid>@<domain>" in lower-case hexadecimal,
    // without angle brackets. The domain is the sender's (its first 30
    // characters, a non-ASCII one in its ASCII form), or this machine's host
    // name when the address has none. Only characters a Gmail search for
    // the id can carry are written (is_id_character). Never fails; any
    // thread.
    static std::string generateMessageId(std::string_view mail);

    // The characters of a dot-atom, less the braces a search reads as
    // grouping.
    static bool is_id_character(unsigned char c);

    // The four inputs of an id; tests replace them.
    struct sources {
        std::function<long()> seconds_since_1970;
        std::function<long()> random_value;
        std::function<unsigned()> process_id;
        std::function<std::string()> host_name;
        // The process's clock, random(), pid and host name.
        static const sources& system();
    };
    static std::string generateMessageId(std::string_view mail, const sources& inputs);

    // Message-IDs in their order as one text (blank-separated, without
    // brackets), as a message keeps its References, and read back.
    static std::string join_ids(const std::vector<std::string>& ids);
    static std::vector<std::string> split_ids(std::string_view text);
    // The References of a reply to `parent` (RFC 5322 section 3.6.4): the
    // parent's References in their order, then the parent's Message-ID;
    // empty when the parent's order is not known. Call where the parent's
    // rows may be read.
    static std::string reply_references(const VKOMessage& parent);
};
