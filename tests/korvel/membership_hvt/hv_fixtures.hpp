#pragma once
// Small helpers shared by the human-verification tests: a fixed clock, file
// times, and digests computed straight from OpenSSL (not through the code
// under test) to check sidecars against.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <openssl/evp.h>

#include "korvel/utils/time.hpp"
#include "support/temp_dir.hpp"

namespace ostraval::testing {

inline SystemTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

inline std::function<SystemTime()> fixed_clock(SystemTime t) {
    return [t] { return t; };
}

inline void set_mtime(const fs::path& path, SystemTime t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat failed: " + path.string());
}

// A file time given as whole seconds since 1970, for times that one count of
// nanoseconds cannot hold.
inline void set_mtime_seconds(const fs::path& path, int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat failed: " + path.string());
}

inline std::string raw_digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

inline std::string to_hex(const std::string& bytes) {
    std::string out;
    char buf[3];
    for (const char byte : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(byte));
        out += buf;
    }
    return out;
}

struct IndependentDigests {
    std::string sha256;
    std::string ripemd160;
};

// SHA-256 of the bytes, and RIPEMD-160 of the 32 raw bytes of that digest.
inline IndependentDigests independent_digests(const std::string& data) {
    const std::string sha = raw_digest(EVP_sha256(), data);
    return {to_hex(sha), to_hex(raw_digest(EVP_ripemd160(), sha))};
}

}  // namespace ostraval::testing
