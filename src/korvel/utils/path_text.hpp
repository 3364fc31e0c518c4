#pragma once
// Path text: paths on disk keep their raw bytes; the lossy UTF-8 text of a path
// (U+FFFD for invalid bytes) is only for display, messages and JSON.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/utils/error.hpp"
#include "korvel/utils/fs_ops.hpp"

namespace ostraval {

namespace fs = std::filesystem;

class HeldFolder;

// The display form of a path: UTF-8, one U+FFFD per maximal invalid subpart.
std::string path_display(const fs::path& path);

// The path as UTF-8 text for an error message, with every control character
// and every byte that is not valid UTF-8 shown as an escape ("\x0A"), so that
// the message stays one line and still identifies the file.
std::string path_display_escaped(const fs::path& path);

// A folder that is built under a temporary name and takes its own name only
// once complete (the export): the lines name the paths in it by the name it
// takes. The temporary name is one component that appears in no other path.
struct ShownFolder {
    std::string building;  // the temporary name; empty: paths are shown as they are
    std::string shown;     // the name the folder takes
};

// path_display with every component named `folder.building` shown as
// `folder.shown`.
std::string path_display(const fs::path& path, const ShownFolder& folder);

// True when every byte of the path's name is valid UTF-8.
bool path_is_utf8(const fs::path& path);

// The absolute, resolved path (links followed); the path must exist. Below a
// root the run holds no link is followed: a link on the way is "Symlink
// detected (fail closed): {}" (run_roots.hpp). On Windows the
// extended-length prefix is removed from the result.
Result<fs::path> canonical_path(const fs::path& path);
// canonical_path with the path around its error: a tool wraps its own context
// around that, so its log names the path that could not be resolved.
Result<fs::path> canonical_path_named(const fs::path& path);

// The Windows extended-length prefix rules on a path text: "\\?\UNC\s\x"
// becomes "\\s\x", "\\?\C:\x" becomes "C:\x", anything else is unchanged.
std::string strip_extended_prefix(std::string_view text);

// The path relative to base when base is a leading part of it (by components;
// "." components and separator kinds do not matter), else the whole path.
// The base itself yields "".
std::string rel_display(const fs::path& path, const fs::path& base);

// The last component as a path's file name is meant: trailing separators and
// "." components do not count. Nothing for an empty path, a root, a lone "."
// or a path that ends in "..". The bytes as they stand (not checked as UTF-8).
std::optional<std::string> last_component(const fs::path& path);

// A small file's text, Unicode white space trimmed at both ends. Errors:
// "open {}" and "read {}" (with "stream did not contain valid UTF-8" for a file
// that is not UTF-8) around the cause. A byte-order mark stays.
Result<std::string> read_text_trimmed(const fs::path& path);
// The same, read into `buffer`, which the caller keeps from one file to the
// next so that hundreds of thousands of small files cost no allocation each.
// The text is a view into `buffer`, valid until its next use.
Result<std::string_view> read_text_trimmed_into(const fs::path& path, std::string& buffer);
// The same for the file `name` of a held folder, `path` being that folder
// joined with `name`: the path the errors name, and the one opened where the
// folder gives no way to the name (see HeldFolder::at). The same text and the
// same errors as read_text_trimmed_into(path, …), with fewer system calls: on
// a local file system a file that is neither a link nor a mount point is
// read with positioned reads, up to the first read that returns fewer bytes
// than asked, instead of up to a read that returns nothing.
Result<std::string_view> read_text_trimmed_into(const HeldFolder& folder, const fs::path& path, const char* name,
                                                std::string& buffer);
// The same for bytes already read from the file at `path` (named in errors).
Result<std::string> text_trimmed(std::string bytes, const fs::path& path);

// A whole file's bytes. Passes the system's error on without context, the file
// named innermost (for the log; see about_file). Only a regular file is read
// and its open never waits ("Not a regular file (fail closed): {}"
// otherwise). A path below a root the run holds is read only as the regular
// file at its name ("Symlink detected (fail closed): {}" otherwise); a path
// its caller named is followed (open_regular_file).
Result<std::string> read_file_bytes(const fs::path& path);
// read_file_bytes of a text: bytes that are not UTF-8 fail with the decoder's
// "stream did not contain valid UTF-8", the file named innermost.
Result<std::string> read_utf8_file(const fs::path& path);

// `error` with the file it is about added innermost (Error::about), unless a
// message of its chain already ends with that file's name ("open {}",
// "Symlink detected (fail closed): {}"): the reply keeps the system's text and
// the log line names the file, once.
Error about_file(Error error, const fs::path& path);

template <class T>
Result<T> about_file(Result<T>&& result, const fs::path& path) {
    if (result) return std::move(result);
    return std::unexpected<Error>(about_file(std::move(result).error(), path));
}

// The UTF-8 decoder's refusal of the bytes of the file at `path`: its own
// message, the file innermost.
Error not_utf8_error(const fs::path& path);

}  // namespace ostraval
