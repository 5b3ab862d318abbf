// The reader of Date header texts: fixed patterns under the "en_US_POSIX"
// locale in GMT, tried in order, the last pattern that worked first.
#pragma once

#include <unicode/smpdtfmt.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/entity/model.h"

class RFC822DateFormatter {
  public:
    RFC822DateFormatter();
    ~RFC822DateFormatter();
    RFC822DateFormatter(const RFC822DateFormatter&) = delete;
    RFC822DateFormatter& operator=(const RFC822DateFormatter&) = delete;

    // The one instance message import uses, made on first use.
    static RFC822DateFormatter& shared();

    // The date the text names, or none. Month and weekday names match in any
    // letter case; a pattern without zone reads the time as GMT.
    std::optional<platform::entity::date> parse_date(std::string_view text);

    const std::optional<std::string>& last_used_date_format() const {
        return lastUsedDateFormatString;
    }

  private:
    std::optional<platform::entity::date> parse_with(const std::string& pattern,
                                                     const std::string& text);

    std::unique_ptr<icu::SimpleDateFormat> dateFormatter;
    std::vector<std::string> dateFormatsWithComma;
    std::vector<std::string> dateFormatsWithoutComma;
    std::optional<std::string> lastUsedDateFormatString;
    std::string current_pattern_;
    // Import runs on one writer queue, but every store has its own; the
    // formatter keeps state between calls, so calls never overlap.
    std::mutex mutex_;
};
