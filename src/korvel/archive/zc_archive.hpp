#pragma once
// The ZC archive writer: one folder, with everything below it, as a ZIP
// archive ("ZC.zip" beside "ZC").
//
// Entries come in the order of the walk (the folder itself first, every
// folder before its contents, names in ascending byte order), each named by
// its path below the folder's parent with "/" separators, so every name
// begins with the folder's own name. Folders are Stored entries with Unix
// mode 040755, files Deflate entries (level 6) with mode 0100644; all carry
// one UTC time stamp taken when the archive is begun. Links below the folder
// are never followed and, like pipes, sockets and devices, are refused: only
// folders and regular files go into the archive.
//
// The archive is written under a temporary name beside its final path and
// renamed into place only when it is whole, so a failed call leaves whatever
// stood there before (or nothing), never a partial archive.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "korvel/utils/error.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

namespace fs = std::filesystem;

// One file's content may hold at most this many bytes: entries carry 32-bit
// sizes. Archives with more than 65,535 entries or past 4 GiB get the ZIP64
// end records (and ZIP64 offsets in the central directory where needed).
inline constexpr uint64_t kZipMaxFileBytes = 0xFFFFFFFFull;
inline constexpr std::string_view kZipLargeFileError = "Large file option has not been set";

struct ZipFolderOptions {
    // The largest content of one file; tests lower it.
    uint64_t max_file_bytes = kZipMaxFileBytes;
    // The clock read once for the archive's time stamp; unset: the operating system's.
    WallClock clock;
};

// Writes `source_dir` into a new archive at `archive_path`, replacing an
// existing one only on success. Prints "[INFO] Zipping... files={}, bytes={} MB"
// at every 1000th file and whenever the bytes pass a further 256 MiB.
Status zip_folder(const fs::path& source_dir, const fs::path& archive_path, const ZipFolderOptions& options = {});

// The MS-DOS date and time fields of a UTC instant (two-second resolution, an
// odd second stored as the even one below it); 1980-01-01 00:00:00 for a year
// outside 1980 to 2107.
struct DosDateTime {
    uint16_t date = 0;
    uint16_t time = 0;
};
DosDateTime dos_date_time(SystemTime t);

// The progress counters of one call: files and bytes saturate, and the next
// mark moves in 256 MiB steps past the byte total after each printed line.
struct ZipProgress {
    static constexpr uint64_t kMarkStep = 268435456;  // 256 MiB
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t next_mark = kMarkStep;
    // Counts one finished file of `size` bytes; true when a line is due
    // (which has then moved the mark).
    bool add_file(uint64_t size);
};

}  // namespace ostraval
