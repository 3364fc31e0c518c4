#pragma once
// Reading the date-time texts a user types or a record holds.

#include <string_view>

#include "korvel/utils/error.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

// A strict RFC 3339 date-time reader: "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)",
// "T" and "Z" in either case, a leap second 60 taken as the last instant of
// its minute. Yields the UTC instant, which must itself lie in the years
// 0000-9999. Errors: "premature end of input", "input contains invalid
// characters", "trailing input", "input is out of range".
Result<UtcInstant> parse_rfc3339(std::string_view text);

}  // namespace ostraval
