#pragma once
// The page's web process died: the page is loaded again in a new one, and
// the replies its predecessor was waiting for are kept for it.

#include <webkit2/webkit2.h>

#include "app/window_host.hpp"

namespace ostraval {

// The view's "web-process-terminated" handler; `data` is the Application.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);

}  // namespace ostraval
