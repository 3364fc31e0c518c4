#pragma once
// UTC time texts as the system writes them: whole seconds, fraction cut off.

#include <chrono>
#include <string>

namespace ostraval {

using SystemTime = std::chrono::system_clock::time_point;

// "%Y-%m-%dT%H:%M:%SZ": values inside JSON and reports.
std::string format_utc_iso(SystemTime t);
// "%Y%m%dT%H%M%SZ": inside file and folder names.
std::string format_utc_compact(SystemTime t);

std::string utc_now_iso();
std::string utc_now_compact();

// Whole seconds as "{:02}:{:02}:{:02}" hours, minutes, seconds; hours grow
// past two digits when they must.
std::string format_hhmmss(long long total_seconds);

}  // namespace ostraval
