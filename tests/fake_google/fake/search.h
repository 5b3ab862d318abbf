// Gmail's search text (the q parameter) in the forms clients use: free text,
// before:, after:, older_than-free date bounds in seconds or yyyy/mm/dd,
// in:, label:, is:, category:, from:, to:, subject:, rfc822msgid:, negation with '-'.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake_google {

class mailbox;
struct fake_message;

class search_query {
  public:
    // Unknown operators and label names match nothing, as Gmail does.
    search_query(const std::string& q, const mailbox& box);

    bool matches(const fake_message& m) const;
    // Whether the text itself asks for spam or trash (in:trash, in:anywhere...).
    bool reaches_spam_trash() const { return reaches_spam_trash_; }

  private:
    struct term {
        std::string op;  // empty for free text
        std::string value;
        bool negated = false;
        std::int64_t ms = 0;                 // for before/after
        std::vector<std::string> any_label;  // for in/label/is
        bool impossible = false;
    };
    bool term_matches(const term& t, const fake_message& m) const;

    std::vector<term> terms_;
    bool reaches_spam_trash_ = false;
};

}  // namespace fake_google
