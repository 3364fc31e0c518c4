#pragma once
// The GTK and WebKitGTK side of the window host (app/window_host.hpp).
//
// In the window layer's test build only (OSTRAVAL_WINDOW_TESTING), a test can
// watch the page load and stand in for the system's URL handler and file
// manager. The shipped program is compiled without it: there, no code can run
// a script in the page except the page itself.

#include "app/window_host.hpp"

#ifdef OSTRAVAL_WINDOW_TESTING
#include <functional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ostraval {

struct WindowTestHooks {
    // After each load of the application's page in the main frame.
    std::function<void(GtkWindow*, WebKitWebView*)> page_loaded;
    // In place of the system's URL handler and file manager.
    std::function<void(const std::string& url)> open_url;
    std::function<void(const std::string& path)> reveal;
    // Called inside the barrier of some toolkit entries ("bridge message",
    // "page request", "navigation decision") with what the entry is about (a
    // command name, a request path, an address); may throw to show that the
    // barrier holds.
    std::function<void(std::string_view entry, std::string_view detail)> fault;
};

void set_window_test_hooks(Application& app, WindowTestHooks hooks);

// The bridge's key, so that a test can play a script that stole it.
const std::string& window_test_bridge_key(const Application& app);

}  // namespace ostraval
#endif
