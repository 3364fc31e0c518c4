#pragma once
// HV metadata: closes a human verification on the record side.
//
// Given the FINAL HV artifact it fixes the artifact's digests in sidecar files,
// works out when the verification started and ended, digests the compare
// folder's machine artifacts by hash only and writes everything as one JSON
// document, "HV_METADATA_KORVELv5___{folder}___{time}.json", in the compare
// folder. The digest sidecars and the artifact-type check live here and are
// shared with the START envelope.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/utils/error.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

namespace fs = std::filesystem;

// ---- digest sidecars ------------------------------------------------------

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
Result<HashSidecars> write_hash_sidecars(const fs::path& file, SidecarMode mode = SidecarMode::KeepIdentical);

// {"path", "sha256", "ripemd160"} of a file, by hash only.
Result<Json> hash_artifact(const fs::path& file);

// ---- artifact names --------------------------------------------------------

// The text after the last "." of the path's last component, as its bytes
// stand; nothing for "..", for a name without ".", or when the only "." is the
// first character.
std::optional<std::string> file_extension(const fs::path& path);

// Succeeds when the extension, fully lower-cased, is "md" or "pdf"; otherwise
// "Expected a .md or .pdf file for {label}, got: {path}".
Status check_hv_artifact_ext(const fs::path& path, std::string_view label);

// ---- time texts ------------------------------------------------------------

// A strict RFC 3339 date-time reader: "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)",
// "T" and "Z" in either case, a leap second 60 taken as the last instant of
// its minute. Yields the UTC instant, which must itself lie in the years
// 0000-9999. Errors: "premature end of input", "input contains invalid
// characters", "trailing input", "input is out of range".
Result<UtcInstant> parse_rfc3339(std::string_view text);

// ---- the step --------------------------------------------------------------

struct HvMetadataOptions {
    // The FINAL HV artifact (.md or .pdf). Required: the step never asks for
    // it on standard input; an absent one fails like an empty path ("hv-final").
    std::optional<fs::path> hv_final;
    // START envelope or working copy whose modification time may give the start.
    std::optional<fs::path> hv_start_artifact;
    // The start time as the user typed it (RFC 3339, zero offset or none).
    std::optional<std::string> hv_start_utc;
    std::string validator_name;  // recorded unchanged
    std::optional<fs::path> derived_pdf;
    // Absent: the folder that holds the FINAL artifact.
    std::optional<fs::path> compare_dir;
    WallClock clock;
};

// Writes the FINAL artifact's sidecars (and an accepted derived PDF's) and the
// metadata file, which is created new: a file of that name already there (two
// runs within one second) is an error and stays untouched. Sidecars that
// already hold the artifact's digests stay; ones holding other digests (the
// artifact changed after it was sealed) stop the step before the metadata.
Status write_hv_metadata(const HvMetadataOptions& options);

// The newest "HV_METADATA_KORVELv5___*.json" entry of a folder by its own
// modification time (equal times: the first in name order); nothing when there
// is none or the folder cannot be listed.
std::optional<fs::path> find_latest_hv_metadata(const fs::path& dir);

}  // namespace ostraval
