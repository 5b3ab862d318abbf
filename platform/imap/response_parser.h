// Server responses of IMAP read from a byte stream that may arrive in any
// split: a response is handed out only once its last line, with every
// literal inside it, is complete. The server is not trusted: a line, a
// literal and a whole response each have a size cap, and anything that is
// not a response breaks the stream for good (parse_error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::imap {

class parse_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct response {
    enum class kind { untagged, tagged, continuation };

    kind type = kind::untagged;
    // Tagged responses only.
    std::string tag;
    // OK, NO, BAD, BYE or PREAUTH, upper case; empty for data responses.
    std::string status;
    // The number of "* 3 EXISTS".
    std::optional<std::uint32_t> number;
    // The data name, upper case: EXISTS, EXPUNGE, CAPABILITY, FLAGS...
    std::string keyword;
    // The rest of the response; each literal stands there as its {N} marker.
    std::string text;
    std::vector<std::string> literals;

    bool operator==(const response&) const = default;
};

class response_parser {
  public:
    struct limits {
        std::size_t max_line = 64 * 1024;
        std::size_t max_literal = 1024 * 1024;
        std::size_t max_response = 4 * 1024 * 1024;
    };

    response_parser() = default;
    explicit response_parser(limits caps) : caps_(caps) {}

    // Throws parse_error; after one, every feed throws again.
    void feed(std::string_view bytes);
    std::optional<response> next();

  private:
    void take_lines();
    void finish_response();
    [[noreturn]] void fail(const std::string& why);

    limits caps_;
    std::string pending_;
    std::string text_;
    std::vector<std::string> literals_;
    std::size_t literal_left_ = 0;
    std::size_t size_ = 0;
    bool in_literal_ = false;
    std::optional<std::string> broken_;
    std::deque<response> ready_;
};

// A line-oriented response parsed on its own (tests, diagnostics).
response parse_response_text(std::string_view line);

}  // namespace platform::imap
