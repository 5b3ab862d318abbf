// The short date texts of the thread list, and the per-thread day formatter
// that the thread-list index files its rows under.
//
// A date of today shows its time in the locale's short form, yesterday the
// localised "Yesterday", a date of this year "MMM d", an older one
// "MMM d, yyyy". The formatters are made once, in the time zone and locale
// current then; a later change of either is not followed.
#pragma once

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <chrono>
#include <memory>
#include <string>

// One zone and locale's list texts. Not thread safe: the list uses its one
// instance on the main thread.
class VKOListDateFormatter {
  public:
    using time_point = std::chrono::system_clock::time_point;

    VKOListDateFormatter(const icu::TimeZone& zone, const icu::Locale& locale);

    // The text of `date` as seen at `now`.
    std::string text(time_point date, time_point now) const;

  private:
    std::unique_ptr<icu::Calendar> calendar_;
    std::unique_ptr<icu::DateFormat> time_formatter_;
    std::unique_ptr<icu::SimpleDateFormat> month_day_formatter_;
    std::unique_ptr<icu::SimpleDateFormat> month_day_year_formatter_;
};

class VKODateUtility {
  public:
    // The list text of `date` now, in the zone and locale of the process at
    // its first call. Main thread.
    static std::string list_date_text(std::chrono::system_clock::time_point date);
    // The calling thread's "yyyyMMdd" formatter (Gregorian, Latin digits);
    // the same one the thread-list index numbers its days with.
    static icu::SimpleDateFormat* day_formatter();
};
