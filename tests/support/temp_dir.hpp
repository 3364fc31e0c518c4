#pragma once
// Temporary folders and small fixture builders for tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace ostraval::testing {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& rel) const { return path_ / rel; }

    // Writes a file below the folder, creating its parents; returns its path.
    fs::path write(const fs::path& rel, std::string_view content) const;
    fs::path mkdir(const fs::path& rel) const;

private:
    fs::path path_;
};

// Writes a file (parents created). Aborts the test on failure.
void write_text(const fs::path& path, std::string_view content);
std::string read_text(const fs::path& path);

}  // namespace ostraval::testing
