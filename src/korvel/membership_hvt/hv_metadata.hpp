#pragma once
// HV metadata: closes a human verification on the record side.
//
// Given the FINAL HV artifact it fixes the artifact's digests in sidecar files,
// works out when the verification started and ended, digests the compare
// folder's machine artifacts by hash only and writes everything as one JSON
// document, "HV_METADATA_KORVELv5___{folder}___{time}.json", in the compare
// folder.

#include <filesystem>
#include <optional>
#include <string>

#include "korvel/membership_hvt/hash_sidecars.hpp"
#include "korvel/membership_hvt/hv_artifact_names.hpp"
#include "korvel/membership_hvt/rfc3339.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

namespace fs = std::filesystem;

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
