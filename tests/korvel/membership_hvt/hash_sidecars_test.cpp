/*
 * Checks that write_hash_sidecars writes NAME.hash with the hex SHA-256 and NAME.2ha with the
 * RIPEMD-160 of the raw SHA-256, each followed by a newline. Sealing unchanged bytes again
 * succeeds. SidecarMode::CreateNew refuses any sidecar that already exists, and changed bytes are
 * refused with the old digest left in place. hash_artifact reads the current bytes and does not
 * use the sidecars.
 */
#include "korvel/membership_hvt/hash_sidecars.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvel/membership_hvt/hv_fixtures.hpp"
#include "korvel/utils/json.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::independent_digests;
using testing::read_text;
using testing::TempDir;

TEST(HashSidecars, DigestsOfTheBytesBesideTheFile) {
    TempDir dir;
    const std::string content = "FINAL envelope\n";
    const auto file = dir.write("HV_FINAL.md", content);
    auto got = write_hash_sidecars(file);
    ASSERT_TRUE(got) << got.error().full();
    // The expected digests come straight from OpenSSL, not from the code under test.
    const auto want = independent_digests(content);
    EXPECT_EQ(got->sha256, want.sha256);
    EXPECT_EQ(got->ripemd160, want.ripemd160);
    EXPECT_EQ(got->hash_path, dir / "HV_FINAL.md.hash");
    EXPECT_EQ(got->twoha_path, dir / "HV_FINAL.md.2ha");
    EXPECT_EQ(read_text(got->hash_path), want.sha256 + "\n");
    EXPECT_EQ(read_text(got->twoha_path), want.ripemd160 + "\n");

    // Sealing the same bytes again keeps the sidecars; a new record must not
    // find them there.
    EXPECT_TRUE(write_hash_sidecars(file));
    // CreateNew refuses even when the digests would be identical.
    auto exclusive = write_hash_sidecars(file, SidecarMode::CreateNew);
    ASSERT_FALSE(exclusive);
    EXPECT_EQ(exclusive.error().message(), "refusing to replace an existing record: " + got->hash_path.string());

    // Changed bytes never overwrite the digest that was fixed for them.
    testing::write_text(file, "edited after sealing\n");
    // Default mode refuses when the existing .hash no longer matches the file's bytes, and the
    // error names that .hash path.
    auto changed = write_hash_sidecars(file);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "refusing to replace an existing record: " + got->hash_path.string());
    EXPECT_EQ(read_text(got->hash_path), want.sha256 + "\n");

    // hash_artifact gives the current bytes' digests, so after the edit it differs from the kept
    // sidecar.
    auto artifact = hash_artifact(file);
    ASSERT_TRUE(artifact);
    const auto edited = independent_digests("edited after sealing\n");
    EXPECT_EQ(json_compact(*artifact), fmt::format(R"({{"path":"{}","sha256":"{}","ripemd160":"{}"}})",
                                                   file.string(), edited.sha256, edited.ripemd160));
    // A missing file gives an error rather than an empty record.
    EXPECT_FALSE(hash_artifact(dir / "absent"));
}

}  // namespace
}  // namespace ostraval
