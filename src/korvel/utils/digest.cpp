#include "korvel/utils/digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "korvel/utils/path_text.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/unique_fd.hpp"

namespace ostraval {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";


// Value of each byte as a hex digit (either case), 0xFF for every other byte:
// one table look-up per character on lists of millions of rows.
constexpr std::array<uint8_t, 256> kHexValues = [] {
    std::array<uint8_t, 256> table{};
    table.fill(0xFF);
    for (size_t c = 0; c < 10; ++c) table['0' + c] = static_cast<uint8_t>(c);
    for (size_t c = 0; c < 6; ++c) {
        table['a' + c] = static_cast<uint8_t>(10 + c);
        table['A' + c] = static_cast<uint8_t>(10 + c);
    }
    return table;
}();

// The two digits of every byte value, side by side: one copy per byte when
// millions of pairs are written out as text.
constexpr std::array<char, 512> kHexPairs = [] {
    std::array<char, 512> table{};
    for (size_t b = 0; b < 256; ++b) {
        table[2 * b] = kHexDigits[b >> 4];
        table[2 * b + 1] = kHexDigits[b & 0x0F];
    }
    return table;
}();

// Eight bytes at a time, each byte a lane of a 64-bit word: lists of millions
// of rows spend much of their time turning hex text into bytes and back. The
// lanes are laid out as the bytes stand in memory, so these run only where
// the lowest byte of a word comes first.
constexpr bool kLanesInMemoryOrder = std::endian::native == std::endian::little;
constexpr uint64_t kEachLane = 0x0101010101010101ull;
constexpr uint64_t kLaneTops = 0x8080808080808080ull;

// Bit 7 of each lane set where lo <= lane <= hi; every lane below 0x80, so no
// sum carries into the next lane.
constexpr uint64_t lanes_in_range(uint64_t lanes, uint8_t lo, uint8_t hi) {
    return (lanes + kEachLane * (0x80 - lo)) & ~(lanes + kEachLane * (0x7F - hi)) & kLaneTops;
}

// Eight hex digits of either case into four bytes; false when any is none.
bool decode_eight(const char* text, uint8_t* out) {
    uint64_t lanes;
    std::memcpy(&lanes, text, 8);
    if (lanes & kLaneTops) return false;
    const uint64_t digit = lanes_in_range(lanes, '0', '9');
    // Setting bit 5 makes "A"-"F" into "a"-"f" and nothing else into them.
    const uint64_t letter = lanes_in_range(lanes | (kEachLane * 0x20), 'a', 'f');
    if ((digit | letter) != kLaneTops) return false;
    const uint64_t nibbles = (lanes & (kEachLane * 0x0F)) + (letter >> 7) * 9;
    // Each pair of lanes (high digit first in memory) into one byte, then the
    // four bytes side by side.
    uint64_t bytes = ((nibbles << 4) | (nibbles >> 8)) & 0x00FF00FF00FF00FFull;
    bytes = (bytes | (bytes >> 8)) & 0x0000FFFF0000FFFFull;
    bytes = (bytes | (bytes >> 16)) & 0x00000000FFFFFFFFull;
    const auto four = static_cast<uint32_t>(bytes);
    std::memcpy(out, &four, 4);
    return true;
}

// Four bytes into eight lowercase hex digits.
void encode_four(const uint8_t* bytes, char* out) {
    uint32_t four;
    std::memcpy(&four, bytes, 4);
    uint64_t lanes = four;
    lanes = (lanes | (lanes << 16)) & 0x0000FFFF0000FFFFull;
    lanes = (lanes | (lanes << 8)) & 0x00FF00FF00FF00FFull;
    // Each byte's high digit in the lane before its low digit.
    uint64_t nibbles = ((lanes >> 4) & 0x000F000F000F000Full) | ((lanes & 0x000F000F000F000Full) << 8);
    const uint64_t letters = ((nibbles + kEachLane * 6) >> 4) & kEachLane;  // digit >= 10
    nibbles += kEachLane * '0' + letters * ('a' - '0' - 10);
    std::memcpy(out, &nibbles, 8);
}

#if defined(__SSE2__)
// Sixteen digits at a time in one vector register, where every x86-64
// processor has them.
constexpr bool kSixteenLanes = true;

// Sixteen hex digits of either case into eight bytes; false when any is none.
// A byte of 0x80 or above compares below every digit and letter.
bool decode_sixteen(const char* text, uint8_t* out) {
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(chars, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(chars, _mm_set1_epi8('9' + 1)));
    // Setting bit 5 makes "A"-"F" into "a"-"f" and nothing else into them.
    const __m128i folded = _mm_or_si128(chars, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xFFFF) return false;
    const __m128i nibbles =
        _mm_add_epi8(_mm_and_si128(chars, _mm_set1_epi8(0x0F)), _mm_and_si128(letter, _mm_set1_epi8(9)));
    // Each pair of digits, the high one first in memory, into one byte.
    const __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibbles, _mm_set1_epi16(0x00FF)), 4),
                                       _mm_srli_epi16(nibbles, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairs, pairs));
    return true;
}

// Sixteen bytes into thirty-two lowercase hex digits.
void encode_sixteen(const uint8_t* bytes, char* out) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i low_four = _mm_set1_epi8(0x0F);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(in, 4), low_four);
    const __m128i low = _mm_and_si128(in, low_four);
    auto text_of = [](__m128i nibbles) {
        const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
        return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text_of(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), text_of(_mm_unpackhi_epi8(high, low)));
}
#else
constexpr bool kSixteenLanes = false;
bool decode_sixteen(const char*, uint8_t*) { return false; }
void encode_sixteen(const uint8_t*, char*) {}
#endif


int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each algorithm is fetched from the provider once: fetching it again for
// every 32-byte input, as the built-in handles do, costs more than hashing.
const EVP_MD* fetched_or(const char* name, const EVP_MD* built_in) {
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    return md ? md : built_in;
}

const EVP_MD* sha256_md() {
    static const EVP_MD* const md = fetched_or("SHA256", EVP_sha256());
    return md;
}

const EVP_MD* ripemd160_md() {
    static const EVP_MD* const md = fetched_or("RIPEMD160", EVP_ripemd160());
    return md;
}

template <size_t N>
std::array<uint8_t, N> one_shot(const EVP_MD* md, const void* data, size_t size) {
    // One context per thread, reused for every digest of millions.
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                   EVP_MD_CTX_free);
    std::array<uint8_t, N> out{};
    unsigned int len = 0;
    if (ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 && EVP_DigestUpdate(ctx.get(), data, size) == 1 &&
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1)
        return out;
    EVP_Digest(data, size, out.data(), &len, md, nullptr);
    return out;
}

}  // namespace

char* write_hex(std::span<const uint8_t> bytes, char* p) {
    size_t i = 0;
    if constexpr (kSixteenLanes) {
        for (; i + 16 <= bytes.size(); i += 16, p += 32) encode_sixteen(bytes.data() + i, p);
    }
    if constexpr (kLanesInMemoryOrder) {
        for (; i + 4 <= bytes.size(); i += 4, p += 8) encode_four(bytes.data() + i, p);
    }
    for (; i < bytes.size(); ++i, p += 2) std::memcpy(p, kHexPairs.data() + 2 * bytes[i], 2);
    return p;
}

void append_hex(std::string& out, std::span<const uint8_t> bytes) {
    // Every new character is written here: no need to fill them first. (The
    // size handed to the writer may be the whole capacity: not relied on.)
    const size_t start = out.size();
    out.resize_and_overwrite(start + 2 * bytes.size(),
                             [&](char* data, size_t) { return static_cast<size_t>(write_hex(bytes, data + start) - data); });
}

std::string hex_encode(std::span<const uint8_t> bytes) {
    std::string out;
    append_hex(out, bytes);
    return out;
}

Result<std::vector<uint8_t>> hex_decode(std::string_view text) {
    // Character errors are found before the length check, as a byte-pair
    // decoder meets them, but an odd length is known up front.
    if (text.size() % 2 != 0) return fail("Odd number of digits");
    std::vector<uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < text.size(); ++i) {
        const int v = hex_value(text[i]);
        if (v < 0) return fail("Invalid character {} at position {}", text[i], i);
        if (i % 2 == 0)
            out[i / 2] = static_cast<uint8_t>(v << 4);
        else
            out[i / 2] |= static_cast<uint8_t>(v);
    }
    return out;
}

bool hex_decode_into(std::string_view text, std::span<uint8_t> out) {
    if (text.size() != 2 * out.size()) return false;
    size_t i = 0;
    if constexpr (kSixteenLanes) {
        for (; i + 8 <= out.size(); i += 8)
            if (!decode_sixteen(text.data() + 2 * i, out.data() + i)) return false;
    }
    if constexpr (kLanesInMemoryOrder) {
        for (; i + 4 <= out.size(); i += 4)
            if (!decode_eight(text.data() + 2 * i, out.data() + i)) return false;
    }
    const auto* chars = reinterpret_cast<const unsigned char*>(text.data());
    uint8_t bad = 0;
    for (; i < out.size(); ++i) {
        const uint8_t hi = kHexValues[chars[2 * i]];
        const uint8_t lo = kHexValues[chars[2 * i + 1]];
        bad |= hi | lo;  // any 0xFF leaves the top bits set
        out[i] = static_cast<uint8_t>((hi << 4) | (lo & 0x0F));
    }
    return (bad & 0xF0) == 0;
}

bool is_lower_hex(std::string_view text, size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Sha256Bytes sha256_bytes(std::string_view data) {
    return one_shot<32>(sha256_md(), data.data(), data.size());
}

Ripemd160Bytes ripemd160_bytes(std::span<const uint8_t> data) {
    return one_shot<20>(ripemd160_md(), data.data(), data.size());
}

Sha256Bytes hmac_sha256(std::span<const uint8_t> key, std::string_view data) {
    Sha256Bytes out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
    return out;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Sha256Bytes Sha256Stream::finish() {
    Sha256Bytes out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
    return out;
}

std::string normalise_digest_text(std::string_view raw) { return to_lower_full(trim_unicode_ws(raw)); }

std::string sha256_hex(std::string_view data) { return hex_encode(sha256_bytes(data)); }

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
    std::optional<Error> refused;
    auto refuse = [&](RefusedSource kind) {
        refused = source_refusal(kind, path_display(path));
        return *refused;
    };
    struct stat st{};
    auto opened = open_regular_file({AT_FDCWD, path.c_str()}, st, refuse);
    if (!opened) {
        if (refused) return fail(std::move(*refused));
        // A folder, which opens: its error is the read's, with no context
        // message; the folder is named innermost, for the log.
        if (opened.error().is_os(EISDIR)) return fail(std::move(opened).error().about(path_display(path)));
        return fail(std::move(opened).error().context(fmt::format("open {}", path_display(path))));
    }

    constexpr size_t kBufferSize = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[kBufferSize]);
    Sha256Stream digest;
    TRY(about_file(read_to_end(opened->get(), {buffer.get(), kBufferSize}, st.st_size,
                               [&](std::string_view piece) -> Status {
                                   digest.update(piece);
                                   return {};
                               }),
                   path));
    return digest.finish_hex();
}

Result<std::string> ripemd160_of_sha256_hex(std::string_view sha256_text) {
    auto bytes = hex_decode(sha256_text);
    if (!bytes) return fail(std::move(bytes).error().context("decode sha256 hex"));
    return hex_encode(ripemd160_bytes(*bytes));
}

}  // namespace ostraval
