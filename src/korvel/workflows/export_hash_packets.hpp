#pragma once
// The hash-packet export: one evidence source tree turned into a new,
// time-stamped export folder "KORVELv5_HASHES_{time}" under the output root,
// holding the zero-custody copy of its hash packets ("ZC/02_AUDIT_HASHES"),
// its zero-custody manifests when it has any ("ZC/ZC_MANIFESTS"), the rename
// map beside "ZC" ("Maps_Provenance/02_AUDIT_HASHES") and, on request,
// "ZC.zip". The harvest and the packet are worked in a temporary
// "EXPORT_RUN" folder inside the export, removed once everything succeeded.
// The export folder itself is built under a temporary name beside its own
// and renamed only when complete; the lines printed meanwhile and the error
// of a failed export name it by the name it takes.
//
// The compare-packets workflow takes two such exports as its inputs.

#include <filesystem>

#include "korvel/workflows/requests.hpp"
#include "korvel/utils/time.hpp"
#include "korvel/run/run_result.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/path_text.hpp"

namespace ostraval {

namespace fs = std::filesystem;

inline constexpr std::string_view kExportRunDirName = "EXPORT_RUN";
inline constexpr std::string_view kExportPacketDefault = "PACKET_KORVELv5_EXPORT";

// The blocking body of cmd_export_hash_packets: "Export hash-packets
// completed." with `zc_dir` (and `zc_zip` when the archive was asked for), or
// the outermost message of the failed step. Refused before anything is
// written: a source root that holds "REGULATORY-RUN" folders, and an export
// folder of the same name already standing (also when another export of the
// same second finishes first). A failed run removes its unfinished folder, so
// nothing of it stays under either name.
Result<RunResult> cmd_export_hash_packets_task(ExportHashPacketsInput input);

// The same with the clock that names the export folder (unset: the wall clock).
Result<RunResult> run_export_hash_packets_task(ExportHashPacketsInput input, const WallClock& clock);

// Removes the temporary folder with everything in it, links as links (never
// followed). Nothing there: nothing printed. Never fails: a failure is a
// warning line. The lines name the folder as `shown` shows it.
void remove_export_run_dir(const fs::path& dir, const ShownFolder& shown = {});

}  // namespace ostraval
