#pragma once
// Hands a URL to the system's default handler, or shows a file or folder in
// the file manager (through the opener of korvel/posix/opener.hpp). The
// caller checks what is allowed; these only carry it out.

#include <string>

#include <gtk/gtk.h>

#include "korvel/utils/error.hpp"

namespace ostraval {

Status open_url_with_system(GtkWindow* parent, const std::string& url);

// Fails with "path not found" when nothing is at `path`.
Status reveal_with_file_manager(const std::string& path);

}  // namespace ostraval
