#pragma once
// The question asked when the window is closed while a task command runs:
// keep running, or quit, which stops the run (its log says so, and what it
// is writing is removed) and leaves its output folder incomplete.

#include <gtk/gtk.h>

#include "app/window_host.hpp"

namespace ostraval {

// The window's "delete-event" handler; `data` is the Application. True keeps
// the window open.
gboolean on_delete_event(GtkWidget* window, GdkEvent* event, gpointer data);

}  // namespace ostraval
