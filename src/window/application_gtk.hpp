#pragma once
// The window layer's record of the application, shared by its files and seen
// by nothing above them (app/window_host.hpp only names it), and the barrier
// the toolkit's entries run inside.
//
// Every entry from the toolkit runs inside a barrier (guarded): whatever it
// throws becomes the call's rejection or a "[WARN] " line, and the window
// lives on.

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_config.hpp"
#include "app/bridge.hpp"
#include "app/window_host.hpp"
#include "korvel/utils/barrier.hpp"
#include "korvel/utils/console.hpp"
#include "window/replies_gtk.hpp"
#include "window/seams_gtk.hpp"

namespace ostraval {

// The fault handler of an entry that has no call to answer.
inline auto warn_fault(std::string_view entry) {
    return [entry](std::string_view what) { err_line("[WARN] {} failed unexpectedly: {}", entry, what); };
}

// A toolkit callback with no call to answer: what it throws is a warning.
template <class Body>
void guarded_entry(const char* entry, Body&& body) {
    guarded(std::forward<Body>(body), warn_fault(entry));
}

class Application {
public:
    AppBuilder builder;
    AppContext context;
    std::string origin;
    std::shared_ptr<PageChannel> channel = std::make_shared<PageChannel>();
    WebKitUserContentManager* content = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* quit_dialog = nullptr;  // the question asked before quitting during a run
    guint quit_follower = 0;           // the timer that keeps the open question to the runs still going on
    bool quit_confirmed = false;
    // What the process ends with once the loop has quit: a success when the
    // window was closed, a failure when it could not be built.
    int exit_status = EXIT_SUCCESS;
    const WindowConfig* window_config = nullptr;
    RefusalLog refusals;  // main thread only
    WindowSeams seams;    // the real opener and file manager unless a test replaced them

    bool has_plugin(std::string_view name) const {
        for (const auto& plugin : builder.plugins) {
            if (plugin == name) return true;
        }
        return false;
    }
};

}  // namespace ostraval
