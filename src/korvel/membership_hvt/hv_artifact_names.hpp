#pragma once
// The names of the human-verification artifacts: a file's extension and the
// check that an artifact is a Markdown or PDF document.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/utils/error.hpp"

namespace ostraval {

namespace fs = std::filesystem;

// The text after the last "." of the path's last component, as its bytes
// stand; nothing for "..", for a name without ".", or when the only "." is the
// first character.
std::optional<std::string> file_extension(const fs::path& path);

// Succeeds when the extension, fully lower-cased, is "md" or "pdf"; otherwise
// "Expected a .md or .pdf file for {label}, got: {path}".
Status check_hv_artifact_ext(const fs::path& path, std::string_view label);

}  // namespace ostraval
