/*
 * Checks the date texts of list rows and the per-thread day formatter. The table and time zone
 * tests build fixed UTC instants and pass in both the date and the current time, so they depend on
 * neither the clock nor the process zone. One test reads the real clock and relies on the
 * environment set for the run. The last test changes the ICU default locale of the whole process
 * and puts it back at its end.
 */
#include "mainwindow/thread_list/date_utility.h"

#include <gtest/gtest.h>

#include <thread>

#include "store/sort_thread_utility.h"

namespace {

using namespace std::chrono;
using time_point = system_clock::time_point;

// The default hour is noon, so a call with only a date lands far from both midnights.
time_point utc(int y, unsigned m, unsigned d, int h = 12, int min = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

std::string text_in(const char* zone, time_point date, time_point now) {
    std::unique_ptr<icu::TimeZone> z(icu::TimeZone::createTimeZone(zone));
    return VKOListDateFormatter(*z, icu::Locale("en_US")).text(date, now);
}

TEST(ListDateText, ChoosesTimeYesterdayMonthDayOrFullDate) {
    struct row {
        const char* name;
        time_point date, now;
        std::string expected;  // a prefix for time texts
        bool is_time;
    } rows[] = {
        {"earlier today", utc(2024, 3, 15, 8, 5), utc(2024, 3, 15), "8:05", true},
        {"later today", utc(2024, 3, 15, 23, 0), utc(2024, 3, 15), "11:00", true},
        {"yesterday", utc(2024, 3, 14, 1), utc(2024, 3, 15), "Yesterday", false},
        {"tomorrow", utc(2024, 3, 16), utc(2024, 3, 15), "Mar 16", false},
        {"same year", utc(2024, 1, 2), utc(2024, 3, 15), "Jan 2", false},
        {"yesterday across new year", utc(2023, 12, 31), utc(2024, 1, 1), "Yesterday", false},
        {"last year", utc(2023, 12, 31), utc(2024, 1, 2), "Dec 31, 2023", false},
        {"years ago", utc(2019, 7, 4), utc(2024, 1, 2), "Jul 4, 2019", false},
    };
    for (const auto& r : rows) {
        auto got = text_in("UTC", r.date, r.now);
        if (r.is_time) {
            // A search from position 0 backwards can match only at the very start, so 8:05 passes
            // whatever follows it.
            EXPECT_EQ(got.rfind(r.expected, 0), 0u) << r.name << ": " << got;
            EXPECT_EQ(got.find("Mar"), std::string::npos) << r.name;
        } else {
            EXPECT_EQ(got, r.expected) << r.name;
        }
    }
}

TEST(ListDateText, DaysFollowTheGivenTimeZone) {
    // 02:00 UTC on the 15th is still the evening of the 14th in New York.
    EXPECT_EQ(text_in("America/New_York", utc(2024, 3, 15, 2), utc(2024, 3, 15, 16)), "Yesterday");
    // In Tokyo, nine hours ahead, these are 05:00 and 10:00 on the 15th, so a time is shown.
    EXPECT_EQ(text_in("Asia/Tokyo", utc(2024, 3, 14, 20), utc(2024, 3, 15, 1)).rfind("5:00", 0),
              0u);
}

TEST(ListDateText, TheSharedTextsUseTheProcessZone) {
    // Tests run with TZ=UTC and an English locale.
    auto now = system_clock::now();
    // 400 days back is in an earlier year, so a year follows; a month and day alone take at most 6
    // characters.
    EXPECT_EQ(VKODateUtility::list_date_text(now - hours{24 * 400}).size() > 6, true);
    // Midnight minus 12 hours is noon of the day before, whenever the test runs.
    EXPECT_EQ(VKODateUtility::list_date_text(floor<days>(now) - hours{12}), "Yesterday");
}

TEST(DayFormatter, OnePerThread) {
    auto* mine = VKODateUtility::day_formatter();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(VKODateUtility::day_formatter(), mine);
    icu::SimpleDateFormat* other = nullptr;
    std::thread([&] { other = VKODateUtility::day_formatter(); }).join();
    EXPECT_NE(other, mine);
}

TEST(DayFormatter, GregorianLatinDigitsWhateverTheUserCalendar) {
    const icu::Locale saved = icu::Locale::getDefault();
    for (const char* name :
         {"th_TH", "th_TH@numbers=thai", "fa_IR", "ar_EG", "ja_JP@calendar=japanese"}) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
        std::int32_t day = 0;
        // A new thread makes its formatter in the locale now current.
        std::thread([&] { day = VKOSortThreadUtility::day_number(utc(2024, 1, 31)); }).join();
        // 2024 * 10000 + 1 * 100 + 31 = 20240131; a Buddhist year would start it with 2567.
        EXPECT_EQ(day, 20240131) << name;
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(saved, status);
}

}  // namespace
