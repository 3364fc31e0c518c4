#pragma once
// Removal of the folders that moving or pruning evidence leaves empty.
//
// Interim home: this belongs with the hash-packet pruning, which owns it, and
// moves there when both tools meet; keep the signature unchanged.

#include <cstddef>
#include <filesystem>

#include "korvel/utils/error.hpp"

namespace ostraval {

namespace fs = std::filesystem;

// Removes every empty folder below root, never root itself, the longest path
// text first, so that a chain of nested empty folders goes in one pass. In a
// dry run it only prints "[DRY-RUN] RMDIR {}" for each. Returns how many were
// removed (or reported). Links are never followed or removed; entries the walk
// cannot read are passed over, so a missing root yields 0.
Result<size_t> remove_empty_dirs(const fs::path& root, bool dry_run);

}  // namespace ostraval
