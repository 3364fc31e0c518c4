#pragma once
// The page's native dialogs: choosing files or a folder to open, a file to
// save, a message and a confirmation, each shown over the application's
// window without blocking the event loop.

#include <functional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "korvel/utils/json.hpp"

namespace ostraval {

// Called once, on the main thread, when the dialog closes: the JSON text of
// the answer (a path, a list of paths, null, true or false), or a failure.
using DialogAnswer = std::function<void(bool ok, std::string json_text)>;

// `operation`: "open", "save", "message" or "confirm"; `options` as the page
// passed them (title, defaultPath, filters, directory, multiple; message and
// kind for the last two).
void run_dialog(GtkWindow* parent, std::string_view operation, const Json& options, DialogAnswer answer);

}  // namespace ostraval
