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
// way (copy_file_keep_mtime): a failed copy is removed, and no copy is synced.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/utils/error.hpp"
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

// Creates the folder and every missing folder above it.
Status create_dir_all(const fs::path& dir);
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

// A folder held open by a tool that copies many files of one folder after
// another: each file is then reached with one name lookup in the held folder
// instead of a walk over every component of its (long) path.
class HeldFolder {
public:
    HeldFolder() = default;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();

    // Holds `dir` unless it is the folder held already. A folder that cannot
    // be opened is not held: its files are then named by their whole paths,
    // which fail with the error those paths give.
    void hold(std::string_view dir);
    // Lets the folder go (the next hold opens it again).
    void release();
    // Holds the folder of `path` (all before its last separator) and gives
    // the file's name in it; for a path without a folder part, holds none and
    // gives the whole path. at(path, name) then names the file.
    const char* hold_folder_of(const std::string& path);

    // A file as the *at system calls take it.
    struct File {
        int dir;           // the held folder, or AT_FDCWD
        const char* name;  // the name in it, or the whole path
    };
    // `path` is the held folder joined with `name` (its last component). The
    // whole path is used where no folder is held, and where the path is too
    // long for the system, so that it fails as before.
    File at(const std::string& path, const char* name) const;

    // True when the held folder lies on a local file system (ext4, tmpfs,
    // xfs, btrfs) where a read of a regular file that returns fewer bytes
    // than asked has met the file's end. Not so on every file system (FUSE
    // with direct I/O, network file systems, procfs): there, and where no
    // folder is held, a file is read until a read returns nothing. Asked of
    // the system once per folder held.
    bool short_read_ends_file() const;

private:
    UniqueFd fd_;
    std::string dir_;
    mutable int short_read_ends_ = -1;  // -1: not asked yet for this folder
};

// The whole path of the entry `name` in the folder open as `dir` (AT_FDCWD:
// the name as it is), the folder's path as the system has it now: for a
// message that must name an entry reached through a descriptor.
std::string shown_path_at(int dir, const char* name);

// copy_file_keep_mtime for files named through held folders, with the same
// steps, flags and errors. `sink`, when set, is given every byte copied, in
// order, as the copy reads them.
using CopySink = std::function<void(std::string_view)>;
Status copy_file_keep_mtime_at(HeldFolder::File from, HeldFolder::File to, WriteMode mode,
                               const CopySink& sink = {}, const SourceRefusal& refuse = {});

// Opens a copy's source as the copies do (see above) and gives its status in
// `st`: for a caller that opens the source itself before it copies it
// (copy_open_file_keep_mtime_at).
Result<UniqueFd> open_copy_source(HeldFolder::File from, struct stat& st, const SourceRefusal& refuse = {});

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

// Copies a record (not evidence) through the writer: the copy appears whole
// under its name or not at all, with the source's access and modification
// times. The source is opened as a copy's source is.
Status copy_record_keep_mtime(const fs::path& from, const fs::path& to, WriteMode mode = WriteMode::CreateNew,
                              const SourceRefusal& refuse = {});

// Renames without ever replacing: a taken destination is "File exists (os error 17)".
Status rename_no_replace(const fs::path& from, const fs::path& to);

// True when something (even a dangling link) stands at the path. Below a
// held root a link on the way counts too: reading there then names it.
bool exists_no_follow(const fs::path& path);
// A file of a tree is present when anything but a folder stands at its name
// (exists_no_follow): a link or a pipe there is then read, and so refused by
// its path, never taken for a missing file nor followed.
bool file_stands_at(const fs::path& path);
// A folder at the path as the readers reach it (stat_at_path).
bool is_folder_at(const fs::path& path);
// Anything at the path as the readers reach it (stat_at_path): below no
// held root a link is followed, so a dangling one is nothing.
bool found_at(const fs::path& path);

// stat(2) of a path as the readers reach it: below a held root the entry's
// own status, no link followed at any level (a link on the way is -1 with
// ELOOP); below no root, links followed.
int stat_at_path(const fs::path& path, struct stat& st);

// ---------------------------------------------------------------------------
// Copies between folders held open: a tool that copies many files between the
// same few folders names each file relative to its folder's descriptor, so the
// system does not resolve the whole path again for every file.

// copy_file_keep_mtime(from, to, WriteMode::CreateNew) of a source the caller
// has already opened with open_copy_source (and closes), to the name `to`
// relative to the folder descriptor `to_dir` (AT_FDCWD for a path): the same
// calls after the source's open, the same errors, and a failed copy is
// removed.
Status copy_open_file_keep_mtime_at(int in, int to_dir, const char* to);

// rename_no_replace with each name relative to a folder descriptor (AT_FDCWD
// for a path): the same calls, the same errors.
Status rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace ostraval
