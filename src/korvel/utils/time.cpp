#include "korvel/utils/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace ostraval {
namespace {

std::string format_utc(SystemTime t, const char* pattern) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buffer[64];
    const size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
    return std::string(buffer, n);
}

}  // namespace

std::string format_utc_iso(SystemTime t) { return format_utc(t, "%Y-%m-%dT%H:%M:%SZ"); }
std::string format_utc_compact(SystemTime t) { return format_utc(t, "%Y%m%dT%H%M%SZ"); }
std::string utc_now_iso() { return format_utc_iso(std::chrono::system_clock::now()); }
std::string utc_now_compact() { return format_utc_compact(std::chrono::system_clock::now()); }

std::string format_hhmmss(long long total_seconds) {
    if (total_seconds < 0) total_seconds = 0;
    return fmt::format("{:02}:{:02}:{:02}", total_seconds / 3600, (total_seconds / 60) % 60,
                       total_seconds % 60);
}

}  // namespace ostraval
