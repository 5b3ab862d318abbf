/*
 * Picks the short text for a moment by comparing calendar days, not elapsed hours. The constructor
 * prepares one calendar and three formatters in the same zone and locale; the text method reads
 * the day fields of both moments through that calendar and then chooses a formatter. The static
 * entry point keeps a single instance and supplies the current time.
 */
#include "mainwindow/thread_list/date_utility.h"

#include "platform/foundation/localization.h"
#include "store/day_formatter.h"

namespace {

// ICU counts milliseconds since 1970 in a double, so finer parts of the time point are dropped.
UDate udate(std::chrono::system_clock::time_point t) {
    return static_cast<UDate>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// Gives null when ICU rejects the pattern or locale; text then returns an empty string where it
// would have used this formatter.
std::unique_ptr<icu::SimpleDateFormat> pattern_formatter(const char16_t* pattern,
                                                         const icu::TimeZone& zone,
                                                         const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    auto f = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern), locale, status);
    if (U_FAILURE(status)) return nullptr;
    f->setTimeZone(zone);
    return f;
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

VKOListDateFormatter::VKOListDateFormatter(const icu::TimeZone& zone, const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    calendar_.reset(icu::Calendar::createInstance(zone, locale, status));
    if (U_FAILURE(status)) calendar_.reset();
    time_formatter_.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
    if (time_formatter_) time_formatter_->setTimeZone(zone);
    month_day_formatter_ = pattern_formatter(u"MMM d", zone, locale);
    month_day_year_formatter_ = pattern_formatter(u"MMM d, yyyy", zone, locale);
}

// Although const, this moves the shared calendar_ to other times, so two calls must not overlap.
std::string VKOListDateFormatter::text(time_point date, time_point now) const {
    if (!calendar_) return {};
    UErrorCode status = U_ZERO_ERROR;
    // ICU calls do nothing once status holds a failure, so the single check further down covers
    // all these reads.
    auto fields = [&](UDate at) {
        calendar_->setTime(at, status);
        struct {
            int era, year, day;
        } f{calendar_->get(UCAL_ERA, status), calendar_->get(UCAL_EXTENDED_YEAR, status),
            calendar_->get(UCAL_DAY_OF_YEAR, status)};
        return f;
    };
    const auto d = fields(udate(date));
    const auto n = fields(udate(now));
    // Yesterday is the calendar day before today, which may lie in the
    // previous year.
    calendar_->setTime(udate(now), status);
    // From 1 January 2024 this gives day 365 of 2023, where subtracting one from the day number
    // would give 0.
    calendar_->add(UCAL_DATE, -1, status);
    const int y_year = calendar_->get(UCAL_EXTENDED_YEAR, status);
    const int y_day = calendar_->get(UCAL_DAY_OF_YEAR, status);
    if (U_FAILURE(status)) return {};

    const bool same_year = d.era == n.era && d.year == n.year;
    icu::UnicodeString out;
    if (same_year && d.day == n.day) {
        if (time_formatter_) time_formatter_->format(udate(date), out);
        return utf8(out);
    }
    if (d.year == y_year && d.day == y_day) return platform::localized("Yesterday");
    // Later days land here too: tomorrow shows as month and day, with the year added if it falls
    // in the next one.
    const auto& f = same_year ? month_day_formatter_ : month_day_year_formatter_;
    if (f) f->format(udate(date), out);
    return utf8(out);
}

std::string VKODateUtility::list_date_text(std::chrono::system_clock::time_point date) {
    static const VKOListDateFormatter formatter = [] {
        // The caller owns the detected zone. The calendar and formatters keep their own copies, so
        // it may end with this lambda.
        std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
        return VKOListDateFormatter(*zone, icu::Locale::getDefault());
    }();
    return formatter.text(date, std::chrono::system_clock::now());
}

icu::SimpleDateFormat* VKODateUtility::day_formatter() {
    return thread_day_formatter();
}
