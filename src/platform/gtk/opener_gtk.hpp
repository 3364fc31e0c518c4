#pragma once
// Hands addresses and paths to the desktop: a URL to the system's default
// handler, a file or folder to the file manager. The callers check what is
// allowed; these only carry it out.

#include <string>

#include <gtk/gtk.h>

#include "korvel/utils/error.hpp"

namespace ostraval {

Status open_url_with_system(GtkWindow* parent, const std::string& url);

// Shows the item selected in its folder where the file manager offers that
// (the desktop's FileManager1 service), else opens the folder that holds it.
Status reveal_with_system(GtkWindow* parent, const std::string& path);

}  // namespace ostraval
