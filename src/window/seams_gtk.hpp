#pragma once
// The points where the window layer meets the world outside the program or
// lets a test watch it: the system's URL handler and file manager, the load
// of the application's page, a fault planted in a toolkit entry, word of
// what the window refused, the script that hands a reply to the page and the
// moment it has left. The window layer always calls through the
// application's record of them, which holds the real behaviour from the
// start.
//
// The program never replaces them; the window test host does, in one call,
// to watch the page load and the refusals, stand in for the URL handler and
// the file manager, make an entry throw and end the page's web process at a
// chosen moment. Nothing in the program calls this header's functions, so
// their object is left out of the program when it is linked: there, no code
// can run a script in the page except the page itself.

#include <functional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/window_host.hpp"
#include "korvel/utils/error.hpp"
#include "window/opener_gtk.hpp"

namespace ostraval {

struct WindowSeams {
    // After each load of the application's page in the main frame.
    std::function<void(GtkWindow*, WebKitWebView*)> page_loaded = [](GtkWindow*, WebKitWebView*) {};
    // The system's URL handler and file manager.
    std::function<Status(GtkWindow* parent, const std::string& url)> open_url = open_url_with_system;
    std::function<Status(const std::string& path)> reveal = reveal_with_file_manager;
    // Called inside the barrier of some toolkit entries ("bridge message",
    // "page request", "navigation decision", "creating the window") with what
    // the entry is about (a command name, a request path, an address); may
    // throw to show that the barrier holds.
    std::function<void(std::string_view entry, std::string_view detail)> fault = [](std::string_view,
                                                                                     std::string_view) {};
    // Told of each refusal once its warning is said: of a bridge message
    // ("bridge message", the refusal's text) or of a navigation ("navigation
    // decision", the address), so that a test waits for the refusal itself.
    std::function<void(std::string_view entry, std::string_view detail)> refused = [](std::string_view,
                                                                                       std::string_view) {};
    // The script that hands a call's reply to the page, on its way there; a
    // test may put another in its place, to play a page that does not take
    // the reply.
    std::function<std::string(std::string_view command, std::string script)> reply_script =
        [](std::string_view, std::string script) { return script; };
    // Once a reply's script has left for the page, before the page has said
    // whether it took the reply; a test may end the page's web process there.
    std::function<void(std::string_view command)> reply_sent = [](std::string_view) {};
};

// Replaces the application's seams; a member left as it was constructed keeps
// the real behaviour.
void set_window_seams(Application& app, WindowSeams seams);

// The bridge's key, so that a test can play a script that stole it.
const std::string& window_test_bridge_key(const Application& app);

}  // namespace ostraval
