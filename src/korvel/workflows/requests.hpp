#pragma once
// The request records of the workflows, as the page sends them in a
// command's "input" argument.
//
// A record carries no defaults and no validation of its own: texts stay
// exactly as the page sent them, and the workflow bodies decide what an empty
// text or a missing folder means.

#include <optional>
#include <string>

#include "korvel/run/run_layout.hpp"

namespace ostraval {

// cmd_compare, cmd_compare_packets, cmd_prepare_zc: RunRequest
// (korvel/run/run_layout.hpp), which the run layout reads too.

// cmd_export_hash_packets.
struct ExportHashPacketsInput {
    std::string source_root;
    std::string out_root;
    bool zip_output = false;
    bool harvest_anywhere = false;
    bool strict = false;
    bool include_manifest_file_hash = false;
    bool emit_csv = false;
};

// cmd_compare_zc. `path`: a ZIP archive of "ZC", or the folder that holds "ZC".
struct CompareZcInput {
    std::string path;
    bool strict = false;
    bool validate_twoha = false;
    bool mismatch_report = false;
    bool fail_on_invalid = false;
    bool clear_existing_zc = false;
};

// cmd_hv_start_preview.
struct HvStartPreviewInput {
    std::string report;
    std::string validator_name;
    std::optional<std::string> validator_initials;
};

// cmd_hv.
struct HvInput {
    std::string report;
    std::string validator_name;
    std::optional<std::string> validator_initials;
    std::string confirmed_initials;
    std::optional<std::string> hv_final;
    std::optional<std::string> hv_start_artifact;
    std::optional<std::string> hv_start_utc;
    std::optional<std::string> derived_pdf;
    std::optional<std::string> compare_dir;
};

// cmd_hv_finalize.
struct HvFinalizeInput {
    std::string confirmed_initials;
    std::string validator_name;
    std::optional<std::string> hv_start_artifact;
    std::optional<std::string> hv_working_copy;
    std::optional<std::string> hv_final;
    std::optional<std::string> hv_start_utc;
    std::optional<std::string> derived_pdf;
    std::optional<std::string> compare_dir;
};

}  // namespace ostraval
