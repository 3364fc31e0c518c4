/*
 * Checks the digest helpers against fixed expected values: SHA-256 of strings and of files,
 * RIPEMD-160 of a decoded SHA-256 hex string, HMAC-SHA-256, and lowercase hex validation. File
 * hashing is checked for agreement with hashing the same bytes in memory, and for the error text
 * it gives when a file is missing. Special paths (links, pipes, folders) are checked with and
 * without a held run root, since holding one changes whether a link is followed. Decode failures
 * are expected as one outer message with the specific cause second in the error chain.
 */
#include "korvel/utils/digest.hpp"

#include <gtest/gtest.h>

#include "korvel/utils/run_roots.hpp"

#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

TEST(Digest, Sha256PublishedVectors) {
    struct Case {
        std::string input, hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    // Each input is streamed into the failure message, so a failing vector names itself.
    for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input;
}

TEST(Digest, FileHashMatchesBytesAtBufferEdges) {
    TempDir dir;
    // Sizes 0, 1048576 and 1048577 are the edges the test name refers to; the empty file must hash
    // like an empty string.
    for (size_t size : {size_t{0}, size_t{1} << 20, (size_t{1} << 20) + 1}) {
        std::string data(size, '\0');
        // The bytes follow a non-repeating pattern that wraps within a char, e.g. i=1 gives 38, so
        // a dropped or doubled chunk changes the hash.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + 7);
        const auto path = dir.write("f" + std::to_string(size), data);
        auto got = sha256_file_hex(path);
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_EQ(*got, sha256_hex(data)) << size;
    }
}

TEST(Digest, FileHashOfMissingFileSaysOpen) {
    TempDir dir;
    auto got = sha256_file_hex(dir / "missing");
    ASSERT_FALSE(got);
    // The outer message is "open " plus the path, and the OS text sits second in the chain.
    EXPECT_EQ(got.error().message(), "open " + (dir / "missing").string());
    EXPECT_EQ(got.error().chain().at(1), "No such file or directory (os error 2)");
}

// In place of the file a reader expects: a link to an outside file, or a
// pipe that no writer ever opens. A file below a root the run holds is read
// only as the regular file at its name; a path the user named may be a link,
// but only a regular file is read behind it; and neither ever waits.
TEST(Digest, FileHashReadsOnlyARegularFileAndNeverWaits) {
    TempDir dir;
    const auto [link, pipe, link_to_pipe] = testing::odd_files(dir.path(), dir.write("outside.txt", "a private file"));
    const fs::path folder = dir.mkdir("folder");
    struct Case {
        const char* what;
        fs::path path;
        bool beneath;
        std::string outcome;
    };
    const Case cases[] = {
        {"a listed link", link, true, "Symlink detected (fail closed): " + link.string()},
        {"a listed pipe", pipe, true, "Not a regular file (fail closed): " + pipe.string()},
        {"a named pipe", pipe, false, "Not a regular file (fail closed): " + pipe.string()},
        {"a named link to a pipe", link_to_pipe, false,
         "Not a regular file (fail closed): " + link_to_pipe.string()},
        {"a named link", link, false, "<success>"},
        {"a named folder", folder, false, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(testing::outcome_in_child([&]() -> Status {
                      std::optional<RootHold> held;
                      // Only the beneath cases hold the temp root, which makes the path count as
                      // below a held root, so a link there is refused rather than followed.
                      if (c.beneath) held = TRY(hold_root(dir.path(), Reach::Read));
                      TRY(sha256_file_hex(c.path));
                      return {};
                  }),
                  c.outcome);
    }
    // With no root held, the link is followed to its regular target and hashed.
    const auto followed = sha256_file_hex(link);
    ASSERT_TRUE(followed) << followed.error().full();
    EXPECT_EQ(*followed, sha256_hex("a private file"));
}

TEST(Digest, RipemdOfSha256BytesNotText) {
    // RIPEMD-160 of the 32 bytes of SHA-256("abc"), checked with
    // `printf ba78... | xxd -r -p | openssl dgst -rmd160`.
    const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    auto lower = ripemd160_of_sha256_hex(sha);
    ASSERT_TRUE(lower);
    EXPECT_EQ(*lower, "bb1be98c142444d7a56aa3981c3942a978e4dc33");
    std::string upper = sha;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // Decoding accepts uppercase hex, so both cases must give the same digest.
    EXPECT_EQ(ripemd160_of_sha256_hex(upper), lower);
    // The published RIPEMD-160 of no bytes and of "abc".
    EXPECT_EQ(ripemd160_of_sha256_hex(""), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
    const std::string abc = "abc";
    // ripemd160_bytes hashes raw bytes directly, here the three bytes of "abc" with no hex
    // decoding.
    EXPECT_EQ(hex_encode(ripemd160_bytes({reinterpret_cast<const uint8_t*>(abc.data()), 3})),
              "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
}

TEST(Digest, RipemdDecodeErrors) {
    struct Case {
        std::string input, cause;
    };
    const Case cases[] = {
        {"abc", "Odd number of digits"},
        {"zz", "Invalid character z at position 0"},
        {"0g", "Invalid character g at position 1"},
    };
    for (const auto& c : cases) {
        auto got = ripemd160_of_sha256_hex(c.input);
        ASSERT_FALSE(got) << c.input;
        EXPECT_EQ(got.error().message(), "decode sha256 hex");
        // Positions are zero-based: "zz" fails at 0, "0g" at 1.
        EXPECT_EQ(got.error().chain().at(1), c.cause);
    }
}

TEST(Digest, HmacSha256Rfc4231Case2) {
    const std::string key = "Jefe";
    const auto mac = hmac_sha256({reinterpret_cast<const uint8_t*>(key.data()), key.size()},
                                 "what do ya want for nothing?");
    EXPECT_EQ(hex_encode(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Digest, LowerHexValidation) {
    EXPECT_TRUE(is_ripemd160_hex(std::string(40, 'a')));
    // Validation accepts only lowercase, unlike the case-insensitive decoding checked above.
    EXPECT_FALSE(is_ripemd160_hex(std::string(40, 'A')));
    EXPECT_FALSE(is_ripemd160_hex(std::string(39, 'a')));
    // 64 characters pass the length check, so the trailing 'g' alone must cause the rejection.
    EXPECT_FALSE(is_sha256_hex(std::string(63, '0') + "g"));
}

}  // namespace
}  // namespace ostraval
