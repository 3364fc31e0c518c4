#pragma once
// UTC time texts as Ostraval writes them: whole seconds, fraction cut off.

#include <chrono>
#include <compare>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace ostraval {

using SystemTime = std::chrono::system_clock::time_point;

// The clock of the steps that stamp their outputs; unset means the
// operating system's wall clock. Tests set a fixed one, so that they never wait for a second to
// pass and their golden files stay stable.
using WallClock = std::function<SystemTime()>;
SystemTime read_clock(const WallClock& clock);

// An instant as whole seconds since 1970-01-01T00:00:00Z and the nanoseconds
// into that second. One count of nanoseconds covers only about 1678-2261; the
// texts Ostraval reads name any second of the years 0000-9999, and file
// times may lie further out still.
struct UtcInstant {
    std::chrono::sys_seconds seconds{};
    uint32_t nanos = 0;  // 0 to 999,999,999
    friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

UtcInstant utc_instant(SystemTime t);
UtcInstant utc_instant(const struct timespec& t);  // a file time

// Whole seconds from `from` to `to`, truncated toward zero.
int64_t whole_seconds_between(UtcInstant from, UtcInstant to);

// Whether the instant's second can be written in the four-digit-year forms
// below (0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z).
bool fits_time_text(UtcInstant t);

// "%Y-%m-%dT%H:%M:%SZ": values inside JSON and reports.
std::string format_utc_iso(SystemTime t);
// "%Y%m%dT%H%M%SZ": inside file and folder names.
std::string format_utc_compact(SystemTime t);
// The same forms of any instant for which fits_time_text holds.
std::string format_utc_iso(UtcInstant t);
std::string format_utc_compact(UtcInstant t);

}  // namespace ostraval
