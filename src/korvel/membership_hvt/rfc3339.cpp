/*
 * Parses one RFC 3339 date-time with a single cursor that each helper advances. It fails with one
 * of four fixed messages at the first byte that breaks the layout. The whole syntax is read before
 * the calendar and clock ranges are checked, so a malformed text reports its syntax error even
 * when its numbers are also out of range. Only the zone offset's hours and minutes are
 * range-checked as soon as they are read.
 */
#include "korvel/membership_hvt/rfc3339.hpp"

#include <chrono>
#include <cstdint>

namespace ostraval {

namespace chr = std::chrono;

namespace {

class Rfc3339Reader {
public:
    explicit Rfc3339Reader(std::string_view text) : text_(text) {}

    Result<UtcInstant> read() {
        // Each part has a fixed digit count, so a four-digit year limits the written date to
        // 0000-9999. 2024-1-05 fails at the '-' where a second month digit is due.
        const int year = TRY(number(4));
        TRY(literal("-"));
        const int month = TRY(number(2));
        TRY(literal("-"));
        const int day = TRY(number(2));
        TRY(literal("Tt"));
        const int hour = TRY(number(2));
        TRY(literal(":"));
        const int minute = TRY(number(2));
        TRY(literal(":"));
        int second = TRY(number(2));
        int64_t nanos = 0;
        if (peek() == '.') {
            ++pos_;
            nanos = TRY(fraction());
        }
        int offset_minutes = 0;
        // A text that stops after the seconds or the fraction ends here with "premature end of
        // input".
        const char zone = TRY(next());
        if (zone == 'Z' || zone == 'z') {
            // UTC
        } else if (zone == '+' || zone == '-') {
            const int oh = TRY(number(2));
            TRY(literal(":"));
            const int om = TRY(number(2));
            if (oh > 23 || om > 59) return fail("input is out of range");
            // The offset is subtracted from the local time: 12:00+05:30 gives 330 offset minutes
            // and 06:30 UTC.
            offset_minutes = (zone == '-' ? -1 : 1) * (oh * 60 + om);
        } else {
            return fail("input contains invalid characters");
        }
        if (pos_ < text_.size()) return fail("trailing input");

        const chr::year_month_day date{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                       chr::day{static_cast<unsigned>(day)}};
        // year_month_day::ok rejects days that do not exist, such as 2023-02-29 but not
        // 2024-02-29. Second 60 passes here so it can be handled as a leap second.
        if (!date.ok() || hour > 23 || minute > 59 || second > 60) return fail("input is out of range");
        if (second == 60) {
            // A leap second has no place on this clock: it counts as the last
            // instant of its minute.
            second = 59;
            nanos = 999'999'999;
        }
        // For example, 0000-01-01T00:30:00+01:00 lands 30 minutes before year 0000.
        const UtcInstant instant{chr::sys_days{date} + chr::hours{hour} + chr::minutes{minute} +
                                     chr::seconds{second} - chr::minutes{offset_minutes},
                                 static_cast<uint32_t>(nanos)};
        // An offset can carry the first or last hours of the range past its
        // ends, where no time text could name the instant again.
        if (!fits_time_text(instant)) return fail("input is out of range");
        return instant;
    }

private:
    // Reading through unsigned char keeps high bytes non-negative, so they never read as the -1
    // end marker.
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }

    Result<char> next() {
        if (pos_ >= text_.size()) return fail("premature end of input");
        return text_[pos_++];
    }

    Status literal(std::string_view allowed) {
        const char c = TRY(next());
        if (allowed.find(c) == std::string_view::npos) return fail("input contains invalid characters");
        return {};
    }

    Result<int> number(int digits) {
        int value = 0;
        for (int i = 0; i < digits; ++i) {
            const char c = TRY(next());
            if (c < '0' || c > '9') return fail("input contains invalid characters");
            value = value * 10 + (c - '0');
        }
        return value;
    }

    // One or more digits; the first nine count, the rest are cut off.
    Result<int64_t> fraction() {
        int64_t nanos = 0;
        int taken = 0;
        // A '.' at the very end gives "premature end of input". A '.' followed by a non-digit
        // gives "input contains invalid characters".
        if (pos_ >= text_.size()) return fail("premature end of input");
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            if (taken < 9) {
                nanos = nanos * 10 + (text_[pos_] - '0');
                ++taken;
            }
            ++pos_;
        }
        if (taken == 0) return fail("input contains invalid characters");
        // Pads the value out to nanoseconds: .5 gives 500000000. Digits past the ninth are
        // dropped, not rounded, so .1234567899 gives 123456789.
        for (; taken < 9; ++taken) nanos *= 10;
        return nanos;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

Result<UtcInstant> parse_rfc3339(std::string_view text) { return Rfc3339Reader(text).read(); }

}  // namespace ostraval
