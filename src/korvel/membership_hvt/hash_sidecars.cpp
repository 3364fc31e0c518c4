#include "korvel/membership_hvt/hash_sidecars.hpp"

#include <cerrno>

#include "korvel/utils/digest.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/path_text.hpp"

namespace ostraval {

namespace {

// Writes the sidecars of `file` for its SHA-256 digest.
Result<HashSidecars> write_sidecars(const fs::path& file, std::string sha256, SidecarMode mode) {
    HashSidecars out;
    out.sha256 = std::move(sha256);
    out.ripemd160 = TRY(ripemd160_of_sha256_hex(out.sha256));
    // The sidecar names are the file's own name bytes with the suffix added,
    // so they always stand beside the file they describe.
    out.hash_path = fs::path(file.native() + ".hash");
    out.twoha_path = fs::path(file.native() + ".2ha");
    auto write = [mode](const fs::path& path, const std::string& digest) -> Status {
        const std::string line = digest + "\n";
        auto created = write_file(path, line, WriteMode::CreateNew);
        if (created) return created;
        if (!created.error().is_os(EEXIST)) return created;
        if (mode == SidecarMode::KeepIdentical) {
            // Sealing the same bytes again is no change.
            auto existing = read_file_bytes(path);
            if (existing && *existing == line) return {};
        }
        return fail(record_exists_error(path));
    };
    TRY(write(out.hash_path, out.sha256));
    TRY(write(out.twoha_path, out.ripemd160));
    return out;
}

}  // namespace

Result<HashSidecars> write_hash_sidecars(const fs::path& file, SidecarMode mode) {
    // The record is sealed as the regular file at its name: callers give a
    // resolved path, so a link there has been swapped in since, and is
    // refused rather than its target sealed.
    return write_sidecars(file, TRY(sha256_file_hex(file)), mode);
}

Result<HashSidecars> write_hash_sidecars_of(const fs::path& file, std::string_view bytes, SidecarMode mode) {
    return write_sidecars(file, sha256_hex(bytes), mode);
}

Result<Json> hash_artifact(const fs::path& file) {
    const std::string sha = TRY(sha256_file_hex(file));
    const std::string r160 = TRY(ripemd160_of_sha256_hex(sha));
    Json out = Json::object();
    out["path"] = path_display(file);
    out["sha256"] = sha;
    out["ripemd160"] = r160;
    return out;
}

}  // namespace ostraval
