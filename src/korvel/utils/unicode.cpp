/*
 * Decodes UTF-8 one sequence at a time and builds validation, lossy repair, White_Space trimming,
 * lowercasing and control-character checks on that step. decode_utf8_step narrows the range
 * allowed for the second byte, so overlong forms, surrogates and code points above U+10FFFF fail
 * at the first byte that cannot continue. This is how each maximal ill-formed run becomes one
 * U+FFFD. ASCII is handled without ICU, which is called only for non-ASCII white space and
 * lowercasing.
 */
#include "korvel/utils/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostraval {

Utf8Step decode_utf8_step(std::string_view text, size_t pos) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(pos);
    if (lead < 0x80) return {lead, 1};

    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    int32_t cp;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, so they reach the -1 branch along
    // with 0x80 to 0xBF and 0xF5 up.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        // After E0 the next byte must be A0 or above, ruling out overlong three-byte forms; after
        // ED it must be 9F or below, ruling out the surrogates D800 to DFFF.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        // After F0, a next byte below 90 would be overlong; after F4, one above 8F would be beyond
        // U+10FFFF.
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {-1, 1};
    }
    size_t i = pos + 1;
    for (size_t k = 0; k < need; ++k, ++i) {
        // The length returned is the bytes accepted so far: E2 82 followed by 'A' gives -1 over
        // two bytes, so 'A' is decoded next.
        if (i >= text.size()) return {-1, i - pos};
        const uint8_t b = byte(i);
        const uint8_t min = k == 0 ? lo : 0x80;
        const uint8_t max = k == 0 ? hi : 0xBF;
        if (b < min || b > max) return {-1, i - pos};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1};
}

bool is_valid_utf8(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        // Lists of millions of rows are plain ASCII: 32 or eight bytes at a time.
#if defined(__SSE2__)
        while (pos + 32 <= text.size()) {
            const auto* at = reinterpret_cast<const __m128i*>(text.data() + pos);
            // Any of the 32 bytes with its high bit set makes the mask non-zero; the loops below
            // then find it.
            if (_mm_movemask_epi8(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1))) != 0) break;
            pos += 32;
        }
#endif
        while (pos + 8 <= text.size()) {
            uint64_t word;
            std::memcpy(&word, text.data() + pos, 8);
            if (word & 0x8080808080808080ull) break;
            pos += 8;
        }
        if (pos >= text.size()) break;
        if (static_cast<uint8_t>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Utf8Step step = decode_utf8_step(text, pos);
        if (step.code_point < 0) return false;
        pos += step.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    // Valid input is copied whole, with no second decoding pass.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    size_t pos = 0;
    while (pos < bytes.size()) {
        const Utf8Step step = decode_utf8_step(bytes, pos);
        if (step.code_point < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(pos, step.length));
        pos += step.length;
    }
    return out;
}

bool is_unicode_white_space(int32_t code_point) {
    // In ASCII the property holds for TAB, LF, VT, FF, CR and the space only;
    // answering those here keeps the character database out of hot loops.
    if (code_point >= 0 && code_point < 0x80) return code_point == ' ' || (code_point >= 0x09 && code_point <= 0x0D);
    // A negative value, as an ill-formed byte decodes to, is never white space.
    return code_point >= 0 && u_isUWhiteSpace(code_point);
}

std::string_view trim_unicode_ws(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Step step = decode_utf8_step(text, begin);
        if (!is_unicode_white_space(step.code_point)) break;
        begin += step.length;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        size_t start = end - 1;
        // Goes back over at most three continuation bytes; if these do not decode to exactly the
        // bytes up to `end`, trimming stops.
        while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        const Utf8Step step = decode_utf8_step(text, start);
        if (step.length != end - start || !is_unicode_white_space(step.code_point)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string to_lower_full(std::string_view text) {
    bool ascii = true;
    for (char c : text) {
        if (static_cast<uint8_t>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Root locale: no language-specific rules, such as Turkish dotless i, are applied.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// C0 is 0x00 to 0x1F; DEL 0x7F and C1 0x80 to 0x9F form one range.
bool is_control_code_point(int32_t cp) { return (cp >= 0 && cp < 0x20) || (cp >= 0x7F && cp < 0xA0); }

bool has_control_char(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Step step = decode_utf8_step(text, pos);
        // -1 from an ill-formed byte is not a control character, so the scan steps past it.
        if (is_control_code_point(step.code_point)) return true;
        pos += step.length;
    }
    return false;
}

}  // namespace ostraval
