// The "yyyyMMdd" formatter behind the `day` number of the thread-list index,
// one per thread. The thread list draws its day sections from the same
// numbers, so both read the date through this one formatter.
#pragma once

#include <unicode/smpdtfmt.h>

// The calling thread's formatter, made on its first call in the time zone
// current then; null only when ICU cannot build it. Its calendar is always
// Gregorian and its digits Latin: the text is read back as one decimal
// number, and a day must mean the same date whatever calendar the user reads.
icu::SimpleDateFormat* thread_day_formatter();
