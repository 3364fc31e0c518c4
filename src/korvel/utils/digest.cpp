#include "korvel/utils/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "korvel/utils/path_text.hpp"
#include "korvel/utils/unicode.hpp"

namespace ostraval {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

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

std::string hex_encode(std::span<const uint8_t> bytes) {
    std::string out(bytes.size() * 2, '0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
    }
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
    if (text.size() != out.size() * 2) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return true;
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::last_os().context(fmt::format("open {}", path_display(path))));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    constexpr size_t kBufferSize = 1 << 20;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBufferSize]);
    Sha256Stream digest;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), kBufferSize);
        if (n < 0) return fail(Error::last_os());
        if (n == 0) break;
        digest.update(std::string_view(reinterpret_cast<const char*>(buffer.get()), static_cast<size_t>(n)));
    }
    return digest.finish_hex();
}

Result<std::string> ripemd160_of_sha256_hex(std::string_view sha256_text) {
    auto bytes = hex_decode(sha256_text);
    if (!bytes) return fail(std::move(bytes).error().context("decode sha256 hex"));
    return hex_encode(ripemd160_bytes(*bytes));
}

}  // namespace ostraval
