#pragma once
// File operations whose every failure is reported: writes and closes are
// checked, renames never replace, copies keep the modification time.

#include <filesystem>
#include <string>
#include <string_view>

#include "korvel/utils/error.hpp"

namespace ostraval {

namespace fs = std::filesystem;

enum class WriteMode {
    Replace,    // create, or cut an existing file to zero length
    CreateNew,  // fail with "File exists (os error 17)" when the name is taken
};

// Creates the folder and every missing folder above it.
Status create_dir_all(const fs::path& dir);
// Creates the parent folders of a file path (nothing when it has none).
Status create_parent_dirs(const fs::path& file);

// A buffered file writer whose writes and close are checked. Destroying an
// unclosed writer closes the file and ignores errors: call close().
class FileWriter {
public:
    static Result<FileWriter> open(const fs::path& path, WriteMode mode);
    FileWriter(FileWriter&& other) noexcept;
    FileWriter& operator=(FileWriter&& other) noexcept;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    ~FileWriter();

    Status write(std::string_view data);
    Status close();

private:
    explicit FileWriter(int fd) : fd_(fd) {}
    Status flush();
    int fd_ = -1;
    std::string buffer_;
};

// Writes the whole text to the file; no parent folders are created.
Status write_file(const fs::path& path, std::string_view data, WriteMode mode);

// Copies a regular file's bytes and stamps the copy with the source's access
// and modification times. A failed copy leaves no partial file behind when the
// mode is CreateNew. When `copied` is given it receives the bytes copied, for
// a caller that would otherwise open the source a second time to read them.
Status copy_file_keep_mtime(const fs::path& from, const fs::path& to,
                            WriteMode mode = WriteMode::CreateNew, std::string* copied = nullptr);

// Renames without ever replacing: a taken destination is "File exists (os error 17)".
Status rename_no_replace(const fs::path& from, const fs::path& to);

// True when something (even a dangling link) stands at the path.
bool exists_no_follow(const fs::path& path);

}  // namespace ostraval
