#pragma once
// Hands a URL to the system's default handler. The caller checks what is
// allowed; this only carries it out. (Files and folders are shown through the
// file manager opener of korvel/posix/opener.hpp.)

#include <string>

#include <gtk/gtk.h>

#include "korvel/utils/error.hpp"

namespace ostraval {

Status open_url_with_system(GtkWindow* parent, const std::string& url);

}  // namespace ostraval
