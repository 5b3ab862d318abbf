#include "content/rfc822_date_formatter.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>

RFC822DateFormatter::RFC822DateFormatter()
    : dateFormatsWithComma{"EEE, d MMM yyyy HH:mm:ss zzz", "EEE, d MMM yyyy HH:mm zzz",
                           "EEE, d MMM yyyy HH:mm:ss", "EEE, d MMM yyyy HH:mm"},
      dateFormatsWithoutComma{"d MMM yyyy HH:mm:ss zzz", "d MMM yyyy HH:mm zzz",
                              "d MMM yyyy HH:mm:ss", "d MMM yyyy HH:mm"} {
    UErrorCode status = U_ZERO_ERROR;
    dateFormatter = std::make_unique<icu::SimpleDateFormat>(
        icu::UnicodeString::fromUTF8(dateFormatsWithComma.front()), icu::Locale("en_US_POSIX"),
        status);
    if (U_FAILURE(status)) {
        dateFormatter.reset();
        return;
    }
    dateFormatter->adoptTimeZone(icu::TimeZone::createTimeZone("GMT"));
    dateFormatter->setLenient(false);
    current_pattern_ = dateFormatsWithComma.front();
}

RFC822DateFormatter::~RFC822DateFormatter() = default;

RFC822DateFormatter& RFC822DateFormatter::shared() {
    static RFC822DateFormatter formatter;
    return formatter;
}

std::optional<platform::entity::date> RFC822DateFormatter::parse_with(const std::string& pattern,
                                                                      const std::string& text) {
    if (pattern != current_pattern_) {
        dateFormatter->applyPattern(icu::UnicodeString::fromUTF8(pattern));
        current_pattern_ = pattern;
    }
    icu::ParsePosition position(0);
    auto source = icu::UnicodeString::fromUTF8(text);
    UDate millis = dateFormatter->parse(source, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() == 0 || !std::isfinite(millis))
        return std::nullopt;
    // A pattern must read the whole text (a trailing comment such as "(CET)"
    // aside): a shorter pattern that stops before the seconds or the zone
    // would give a date hours off.
    std::string rest;
    source.tempSubString(position.getIndex()).toUTF8String(rest);
    auto next = rest.find_first_not_of(" \t\r\n");
    if (next != std::string::npos && rest[next] != '(') return std::nullopt;
    // "yyyy" reads a two-digit year as it stands (year 24, not 2024); such
    // texts are left to the lenient reader. Years past 9999 would overflow.
    constexpr double year_1000 = -30610224000000.0, year_10000 = 253402300800000.0;
    if (millis < year_1000 || millis >= year_10000) return std::nullopt;
    auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(millis));
    return platform::entity::date(std::chrono::duration_cast<platform::entity::date::duration>(ms));
}

std::optional<platform::entity::date> RFC822DateFormatter::parse_date(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!dateFormatter) return std::nullopt;
    auto upper = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    upper.toUpper(icu::Locale::getRoot());
    std::string value;
    upper.toUTF8String(value);
    if (lastUsedDateFormatString)
        if (auto d = parse_with(current_pattern_, value)) return d;
    const auto& patterns =
        value.find(',') != std::string::npos ? dateFormatsWithComma : dateFormatsWithoutComma;
    for (const auto& pattern : patterns) {
        if (auto d = parse_with(pattern, value)) {
            lastUsedDateFormatString = pattern;
            return d;
        }
    }
    return std::nullopt;
}
