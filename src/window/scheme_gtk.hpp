#pragma once
// The application's own scheme: serves the embedded front end to the web
// view from the asset table.

#include <webkit2/webkit2.h>

#include "app/window_host.hpp"

namespace ostraval {

// The handler registered for the scheme; `data` is the Application.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

}  // namespace ostraval
