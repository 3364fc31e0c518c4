#pragma once
// Digest sidecars: a record's digests fixed beside it ("F.hash" holding the
// SHA-256 of the file's bytes, "F.2ha" the RIPEMD-160 of those 32 bytes), and
// a file's digests as a record names them, by hash only.

#include <filesystem>
#include <string>
#include <string_view>

#include "korvel/utils/error.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {

namespace fs = std::filesystem;

struct HashSidecars {
    std::string sha256;     // lowercase hex SHA-256 of the file's bytes
    std::string ripemd160;  // lowercase hex RIPEMD-160 of those 32 bytes
    fs::path hash_path;     // the file's path text + ".hash"
    fs::path twoha_path;    // the file's path text + ".2ha"
};

// A sidecar fixes a record's digest; an existing one is never overwritten.
enum class SidecarMode {
    CreateNew,      // a sidecar name already taken is an error
    KeepIdentical,  // one already holding the same digest stays; another digest is an error
};

// Hashes the file as it is on disk and writes "{sha256}\n" to F.hash and
// "{ripemd160}\n" to F.2ha. A sidecar that may not be written is
// "refusing to replace an existing record: {path}" and keeps its content.
// Only the regular file at the name is hashed, never a link's target:
// "Symlink detected (fail closed): {}" or "Not a regular file (fail closed):
// {}" otherwise, and no sidecar is written.
Result<HashSidecars> write_hash_sidecars(const fs::path& file, SidecarMode mode = SidecarMode::KeepIdentical);
// The same sidecars for a record whose bytes the caller has just written
// itself: the digests are those of `bytes`, never read back from the file's
// name, so that nothing that stands there since (another file renamed over
// it, say) is ever sealed.
Result<HashSidecars> write_hash_sidecars_of(const fs::path& file, std::string_view bytes,
                                            SidecarMode mode = SidecarMode::KeepIdentical);

// {"path", "sha256", "ripemd160"} of a file, by hash only.
Result<Json> hash_artifact(const fs::path& file);

}  // namespace ostraval
