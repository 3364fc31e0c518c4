/*
 * Creates a uniquely named folder with mkdtemp and resolves relative paths beneath it for writing
 * files and making folders. On destruction it restores owner access on every real folder, then
 * removes the tree, passing error codes so nothing throws. write_text and read_text move whole
 * files byte for byte and throw runtime_error on failure.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostraval::testing {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ostraval-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a mutable buffer.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Links are skipped so that folders outside the tree keep their permissions.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& rel, std::string_view content) const {
    const fs::path p = path_ / rel;
    write_text(p, content);
    return p;
}

fs::path TempDir::mkdir(const fs::path& rel) const {
    const fs::path p = path_ / rel;
    fs::create_directories(p);
    return p;
}

void write_text(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open leaves the stream bad and the write skipped, so this one check reports both.
    if (!out) throw std::runtime_error("write failed: " + path.string());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("read failed: " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace ostraval::testing
