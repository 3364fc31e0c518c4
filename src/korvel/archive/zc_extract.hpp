#pragma once
// Extraction of a ZIP archive into a folder: how an auditor who received only
// the zero-custody archive gets its "ZC" tree back.
//
// Every entry name is checked before anything is created for it, so nothing
// lands outside the target folder: a name with a drive or network prefix, a
// root or a ".." part stops the extraction. Below the target folder every
// folder is opened relative to its parent without following links, so a link
// that already stands there (planted beside the archive, or left by an earlier
// extraction) is refused rather than written through, and no entry may replace
// the archive being read. An archive cannot be turned against the disk either:
// what it declares must fit in the free space, no entry may write more than it
// declares, and however deep its folders, only a few descriptors are held.
//
// Reads Stored, Deflate and bzip2 entries through libzip and Zstandard entries
// as raw bytes decoded with libzstd; every entry's CRC-32 is checked. Entry
// data is streamed in pieces of at most 8192 bytes, never held whole.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "korvel/utils/error.hpp"

namespace ostraval {

namespace fs = std::filesystem;

inline constexpr size_t kZipReadChunk = 8192;

// The path below the target folder that an entry name extracts to. The slash
// and the backslash both separate parts, and runs of them count as one; "."
// parts are dropped. Empty when nothing is left (the entry is skipped). A name
// that begins with a drive ("C:") or a separator (a root, or two for a network
// path), or that holds a ".." part, is the error
// "Invalid zip entry path (unsafe components): {name}".
Result<fs::path> zip_entry_relative_path(std::string_view name);

// What the extraction checks the archive against besides its own content.
struct ZipExtractOptions {
    // The free bytes of the target's file system; the operating system is
    // asked when unset. For tests, which cannot fill a disk to see the refusal.
    std::optional<uint64_t> free_space;
};

// Extracts every entry of `archive`, in the order of its central directory,
// into `dest` (an existing folder). A name ending in a separator makes a
// folder; any other makes a file. Each file is a new one: a file already
// under its name is replaced, never written into, so its other names (hard
// links) keep their content. Folders missing above a target are created.
// Times and modes stored in the archive are not applied. Before anything is
// written, the sizes that the file entries declare are added up and must fit
// in the free space; each entry is then held to its declared size. The first
// failure stops the extraction; entries already extracted stay, but the
// failing entry leaves nothing under its name (a name it would have replaced
// keeps what it held). Errors:
// - the archive or a target cannot be opened, created or written: the
//   system's error text;
// - "Not a regular file (fail closed): {archive}" when the archive, a link
//   at its name followed, is not a regular file (a pipe is never waited on);
// - "invalid Zip archive: {reason}" / "unsupported Zip archive: {reason}"
//   from the reader, with "Password required to decrypt file" for an
//   encrypted entry and "Compression method not supported" for a method
//   other than Stored, Deflate, bzip2 and Zstandard;
// - "Invalid checksum" when an entry's data fails its CRC-32;
// - the unsafe-name error above;
// - "Zip entry would be written through a link: {name}" when a part of the
//   target below `dest` is a symbolic link;
// - "Zip entry would overwrite the archive being read: {name}" when the
//   target is the archive itself (or another name of the same file);
// - "Not enough free space to extract zip ({declared} bytes declared, {free}
//   free): {archive}" when the declared sizes do not fit;
// - "Zip entry holds more than its declared {size} bytes: {name}" when an
//   entry decodes to more than it declares.
Status extract_zip_archive(const fs::path& archive, const fs::path& dest, const ZipExtractOptions& options = {});

}  // namespace ostraval
