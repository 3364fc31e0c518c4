#pragma once
// The question asked when the window is closed while a task command runs:
// keep running, or quit and lose what the run has not written yet.

#include <gtk/gtk.h>

#include "app/window_host.hpp"

namespace ostraval {

// The window's "delete-event" handler; `data` is the Application. True keeps
// the window open.
gboolean on_delete_event(GtkWidget* window, GdkEvent* event, gpointer data);

}  // namespace ostraval
