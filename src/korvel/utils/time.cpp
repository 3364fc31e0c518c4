/*
 * Turns clock readings and file times into UtcInstant values of whole seconds plus nanoseconds,
 * counts whole seconds between two of them, and writes an instant's second as a four-digit-year
 * UTC text. Both text forms share fields_of, which splits a second into calendar date and time of
 * day. Formatting assumes fits_time_text holds for the instant.
 */
#include "korvel/utils/time.hpp"

#include <fmt/format.h>

namespace ostraval {

namespace chr = std::chrono;

namespace {

// The second at 0000-01-01T00:00:00Z and, below, the last second of 9999-12-31; outside these a
// year needs more than four digits or a sign.
constexpr chr::sys_seconds kFirstTextSecond = chr::sys_days{chr::year{0} / chr::January / 1};
constexpr chr::sys_seconds kLastTextSecond =
    chr::sys_days{chr::year{9999} / chr::December / 31} + chr::hours{23} + chr::minutes{59} + chr::seconds{59};

struct Fields {
    int year;
    unsigned month, day;
    long hour, minute, second;
};

Fields fields_of(chr::sys_seconds t) {
    // Floor, not truncation, so a second before 1970 lands on its own day: -1 s gives 1969-12-31
    // and a time of day of 23:59:59.
    const chr::sys_days day = chr::floor<chr::days>(t);
    const chr::year_month_day date{day};
    const chr::hh_mm_ss<chr::seconds> time{t - day};
    return Fields{static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()),    time.hours().count(),
                  time.minutes().count(), time.seconds().count()};
}

}  // namespace

SystemTime read_clock(const WallClock& clock) { return clock ? clock() : chr::system_clock::now(); }

UtcInstant utc_instant(SystemTime t) {
    // Floor keeps the nanoseconds from being negative: -0.25 s becomes second -1 with 750,000,000
    // nanoseconds.
    const auto seconds = chr::floor<chr::seconds>(t);
    return UtcInstant{chr::sys_seconds{seconds.time_since_epoch()},
                      static_cast<uint32_t>(chr::duration_cast<chr::nanoseconds>(t - seconds).count())};
}

UtcInstant utc_instant(const struct timespec& t) {
    return UtcInstant{chr::sys_seconds{chr::seconds{t.tv_sec}}, static_cast<uint32_t>(t.tv_nsec)};
}

int64_t whole_seconds_between(UtcInstant from, UtcInstant to) {
    int64_t seconds = (to.seconds - from.seconds).count();
    int64_t nanos = static_cast<int64_t>(to.nanos) - static_cast<int64_t>(from.nanos);
    // Borrow a second: from 1.9 s to 3.1 s gives 2 and -800,000,000, which becomes 1 and
    // 200,000,000.
    if (nanos < 0) {
        --seconds;
        nanos += 1'000'000'000;
    }
    // seconds + nanos/1e9 with 0 <= nanos < 1e9: toward zero, a negative
    // span with a fraction loses one second less.
    if (seconds < 0 && nanos > 0) ++seconds;
    return seconds;
}

bool fits_time_text(UtcInstant t) { return t.seconds >= kFirstTextSecond && t.seconds <= kLastTextSecond; }

std::string format_utc_iso(UtcInstant t) {
    // Only the second is written; the nanoseconds are dropped, not rounded.
    const Fields f = fields_of(t.seconds);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

std::string format_utc_compact(UtcInstant t) {
    const Fields f = fields_of(t.seconds);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

std::string format_utc_iso(SystemTime t) { return format_utc_iso(utc_instant(t)); }
std::string format_utc_compact(SystemTime t) { return format_utc_compact(utc_instant(t)); }

}  // namespace ostraval
