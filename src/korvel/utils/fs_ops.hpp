#pragma once
// File operations whose every failure is reported.
//
// Every file Ostraval writes (lists, summaries, maps, indexes, shadow
// manifests, reports, records) goes through one writer: the bytes go to a new
// temporary file beside the target, are flushed and synced, and only then does
// the file take its name, after which its folder is synced. A failure at any
// point removes the temporary file and leaves whatever stood under the name
// before untouched, so a full disk or a crash never leaves half a file, and a
// link planted at an output name is replaced, never written through. The
// temporary file is registered while it exists (pending_files.hpp), so that
// quitting the program or a SIGINT or SIGTERM removes it. Copies of evidence files keep their own
// way (file_copy.hpp).

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/utils/error.hpp"
#include "korvel/utils/held_folder.hpp"
#include "korvel/utils/pending_files.hpp"
#include "korvel/utils/run_roots.hpp"
#include "korvel/utils/unique_fd.hpp"

namespace ostraval {

namespace fs = std::filesystem;

enum class WriteMode {
    Replace,    // takes the name, replacing whatever stood there (a link included)
    CreateNew,  // a taken name fails with "File exists (os error 17)" and stays as it was
};

// Writes every byte to the descriptor, retrying interrupted and short writes.
Status write_all(int fd, const char* data, size_t size);

// One read of up to `size` bytes into `data` (a positioned read at `at` when
// `at` is not negative), made again for as long as a signal interrupts it:
// the bytes read, 0 at the end, or -1 with errno set. Readers read through
// it rather than each handle an interrupted read of its own.
ssize_t read_some(int fd, char* data, size_t size, off_t at = -1);

// For tests, to make a read interrupted by a signal happen: called with the
// descriptor before each read read_some makes; when it answers true, that
// read is not made and counts as interrupted (EINTR), as a signal arriving
// during it would make it. Null: nothing is called.
void set_read_interruption_hook(bool (*interrupt)(int fd));

// Reads the descriptor to its end through `buffer`, handing each piece read
// to `take`, whose failure ends the reading; an interrupted read is tried
// again. `size_at_open` is the size of a regular file when it was opened (-1
// for any other file): a short read that reaches it met the end, and the
// read that would return nothing is spared (most files take a single read).
Status read_to_end(int fd, std::span<char> buffer, off_t size_at_open,
                   const std::function<Status(std::string_view)>& take);

// Creates the parent folders of a file path (nothing when it has none).
Status create_parent_dirs(const fs::path& file);

// A folder looked at before anything is written, as it will be reached
// (run_roots.hpp): a link on the way to it, or at it, is "Output folder is a
// link (fail closed): {}" (for a folder read: "Symlink detected (fail
// closed): {}"); a folder still missing passes, to be made later.
Status refuse_link_on_the_way(const fs::path& dir, Reach why = Reach::Write);
// A tool that refuses before it writes anything: the output folders of
// `rel` below its root that stand already are looked at beneath the root,
// and a link among them is "Output folder is a link (fail closed): {}".
// (Whatever is put there later is met as the folders are made and used.)
Status refuse_linked_output_dirs(const fs::path& root, const fs::path& rel);
// Output folders that a tool makes below a root it was given: the root is
// made as it was named (links followed), the folders of `rel` beneath it, one
// name at a time: a link at any of them is "Output folder is a link (fail
// closed): {}". Returns root / rel.
Result<fs::path> create_output_dir(const fs::path& root, const fs::path& rel);

// The one file writer (see above). Nothing appears under the path before
// close() succeeds; a writer destroyed without close() removes its temporary
// file and changes nothing under the name.
class FileWriter {
public:
    // Creates the temporary file beside `path` (the parent folder must exist).
    // With CreateNew a name already taken fails here, before anything is
    // written, and again at close() should it be taken meanwhile.
    static Result<FileWriter> open(const fs::path& path, WriteMode mode);
    FileWriter(FileWriter&& other) noexcept;
    FileWriter& operator=(FileWriter&& other) noexcept;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    ~FileWriter();

    Status write(std::string_view data);
    // The file takes these access and modification times, set after the last
    // write.
    void keep_times(const struct timespec& accessed, const struct timespec& modified);
    // Flushes, syncs and gives the file its name. When `written` is given it
    // receives the file's status as the writer left it, taken from its own
    // descriptor before the file took its name: the times of the bytes this
    // writer wrote, whatever stands at the name afterwards.
    Status close(struct stat* written = nullptr);

private:
    FileWriter(int fd, UniqueFd dir, fs::path path, std::string name, std::string temp, PendingFile pending,
               WriteMode mode);
    Status flush();
    void discard();
    UniqueFd fd_;
    UniqueFd dir_;       // the folder that holds the file, held while it is written
    fs::path path_;      // for messages
    std::string name_;   // the file's name in dir_
    std::string temp_;   // the temporary file's name in dir_
    PendingFile pending_;
    WriteMode mode_ = WriteMode::Replace;
    std::string buffer_;
    std::optional<std::pair<struct timespec, struct timespec>> times_;
};

// Syncs the folder that holds `path`, so that a name just given to a file
// there survives a power cut. A file system that cannot sync folders, or a
// folder that cannot be opened for reading, is left as it is.
Status sync_folder_of(const fs::path& path);

// Writes the whole text through the writer; no parent folders are created.
Status write_file(const fs::path& path, std::string_view data, WriteMode mode);

// A record that must never replace another one, written through the writer.
// A taken name is "refusing to replace an existing record: {path}" around the
// system's "File exists" error; other failures are the system's error.
// `written`, when given, receives the record's status as FileWriter::close
// gives it.
Status create_record_file(const fs::path& path, std::string_view data, struct stat* written = nullptr);
// The same for a record that takes the access and modification times of
// `times` (a copy of a record whose bytes the caller holds).
Status create_record_file_keep_times(const fs::path& path, std::string_view data, const struct stat& times);
// The error for a record name that is already taken.
Error record_exists_error(const fs::path& path);

// A copy reads only the regular file its caller saw: the source is opened
// without following a link and without waiting (a pipe would wait for a
// writer for ever), and it must be a regular file before a byte of it is
// read. Anything else at the source's name (a link swapped in since the
// caller listed the folder, a pipe, a device) is refused. A copy's target
// never waits either: a pipe or any other file that is not a regular one at
// the target's name is "Copy target is not a regular file (refused): {}",
// left as it stands.
enum class RefusedSource { Link, NotRegular };
// The caller's error for a refused source, naming its path. Unset: "Symlink
// detected (fail closed): {}" or "Not a regular file (fail closed): {}" with
// the source's path.
using SourceRefusal = std::function<Error(RefusedSource)>;
// The refusal of a copy's source as the tools word it: "Symlink detected
// (fail closed): {}" or "Not a regular file (fail closed): {}", with the path
// as the caller shows it.
Error source_refusal(RefusedSource kind, std::string_view shown_path);

// Every reader of a run's inputs opens its file on the copies' road: never
// waiting (a pipe opens at once), and only a regular file, checked on the
// open descriptor, is given back; anything else is refused as a copy's
// source is. A name in a held folder, and a path below a root the run holds
// (run_roots.hpp), is read only as the regular file at its name, no link
// followed at any level; a path below no root is one its caller named,
// resolved as the system resolves it, links followed, and a folder named so
// keeps the system's "Is a directory" that its reading gave.
Result<UniqueFd> open_regular_file(HeldFolder::File from, struct stat& st, const SourceRefusal& refuse = {});
// The same for a path; its status is not kept.
Result<UniqueFd> open_regular_file(const fs::path& path, const SourceRefusal& refuse = {});

// Renames without ever replacing: a taken destination is "File exists (os error 17)".
Status rename_no_replace(const fs::path& from, const fs::path& to);

// rename_no_replace with each name relative to a folder descriptor (AT_FDCWD
// for a path): the same calls, the same errors.
Status rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace ostraval
