#pragma once
// Copies of evidence files and of the records that travel with them.
//
// A copy reads only the regular file its caller saw, on the readers' road
// (open_regular_file, fs_ops.hpp), and never writes through a link or into
// anything but a regular file at its target's name. Copies keep their own
// way rather than the one writer's: a failed copy is removed, and no copy is
// synced.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "korvel/utils/error.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/held_folder.hpp"

namespace ostraval {

namespace fs = std::filesystem;

// Copies a regular file's bytes and stamps the copy with the source's access
// and modification times. A failed copy leaves no partial file behind, in
// either mode. When `copied` is given it receives the bytes copied, for
// a caller that would otherwise open the source a second time to read them.
// For evidence files: the copy is not synced. A system's failure keeps its
// message and names innermost the file it is about, the source or the target
// (Error::about), so that a run's log says which.
Status copy_file_keep_mtime(const fs::path& from, const fs::path& to,
                            WriteMode mode = WriteMode::CreateNew, std::string* copied = nullptr,
                            const SourceRefusal& refuse = {});

// copy_file_keep_mtime for files named through held folders, with the same
// steps, flags and errors. `sink`, when set, is given every byte copied, in
// order, as the copy reads them.
using CopySink = std::function<void(std::string_view)>;
Status copy_file_keep_mtime_at(HeldFolder::File from, HeldFolder::File to, WriteMode mode,
                               const CopySink& sink = {}, const SourceRefusal& refuse = {});

// ---------------------------------------------------------------------------
// Copies between folders held open: a tool that copies many files between the
// same few folders names each file relative to its folder's descriptor, so the
// system does not resolve the whole path again for every file.

// copy_file_keep_mtime(from, to, WriteMode::CreateNew) of a source the caller
// has already opened with open_regular_file (and closes), to the name `to`
// relative to the folder descriptor `to_dir` (AT_FDCWD for a path): the same
// calls after the source's open, the same errors, and a failed copy is
// removed.
Status copy_open_file_keep_mtime_at(int in, int to_dir, const char* to);

}  // namespace ostraval
