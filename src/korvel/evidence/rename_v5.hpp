#pragma once
// The anonymised rename: copies a paired packet into a new tree in which no
// evidence file keeps its name.
//
// Every pair "hash_KORVELv5_{:04}" / "2ha_KORVELv5_{:04}" becomes the same pair
// of folders in the output root, and every evidence file in them is named
// "{id}__FILE_{:06}" plus its suffix. The only record of the old names is the
// rename map "korvel_rename_map_v5___{}.json", kept in "Maps_Provenance" beside
// the enclosing "ZC" folder so that neither "ZC" nor its archive holds them.
// The sources are only read, unless `delete_source` removes them at the end.

#include <cstddef>
#include <filesystem>

#include "korvel/utils/error.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

namespace fs = std::filesystem;

struct RenameV5Options {
    fs::path packet_root;  // the paired packet; must be a folder
    fs::path out_root;     // the new tree; must not exist
    // A file in a bucket that is not evidence of the bucket's kind (nor a
    // ".hash.ots" companion, nor a name beginning with ".") stops the tool.
    bool strict = false;
    // Record the packet root and output root in the map; null otherwise.
    bool include_paths = false;
    // After the copy and the map: delete the packet, the run's
    // "02_AUDIT_HASHES" and the run folder when left empty.
    bool delete_source = false;
    WallClock clock = {};  // stamps the outputs; unset: the operating system's clock
    // The lines name the paths in a folder built under a temporary name by
    // the name it takes (the export); unset: paths as they are.
    ShownFolder shown_folder = {};
};

struct RenameV5Summary {
    fs::path packet_root;  // canonical
    fs::path out_root;     // absolute, without "." or ".." parts
    size_t pairs = 0;
    size_t rows = 0;
    fs::path map_path;
    bool run_root_removed = false;
};

Result<RenameV5Summary> rename_v5(const RenameV5Options& options);

// The output root as the tool uses it: absolute, links in its existing part
// resolved, "." and ".." parts gone, no trailing separator.
fs::path resolve_out_root(const fs::path& out_root);

// The tool's refusal of an output root that stands already (anything at its
// name, even a link): "out-root already exists (must not exist): {}". For a
// workflow whose later step this is, to refuse before it writes anything.
Status refuse_existing_out_root(const fs::path& out_root);

}  // namespace ostraval
