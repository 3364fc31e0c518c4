#pragma once
// The one interface between the program and the desktop window toolkit.
//
// Start-up assembles an application from a builder (the plug-ins the page may
// use and the handler of the program's own commands) and the AppContext, then
// gives the main thread to the toolkit's event loop. Everything behind these
// four calls (the window, the web view, the embedded front end's scheme, the
// bridge with its per-process key, native dialogs, the opener, the navigation
// policy) belongs to one toolkit layer: GTK and WebKitGTK here
// (src/window), another web view elsewhere.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app_config.hpp"
#include "commands/invocation.hpp"
#include "korvel/utils/error.hpp"

namespace ostraval {

// Receives every call of one of the program's own commands. True: the name is
// the program's and the call is (or will be) answered; false: the window
// layer rejects the call with its own not-found text.
using CommandHandler = std::function<bool(Invocation)>;

struct AppBuilder {
    std::vector<std::string> plugins;  // "dialog", "opener": the page's native dialogs and opener
    CommandHandler command_handler;
};

inline AppBuilder create_app_builder() { return AppBuilder{}; }
inline void register_plugin(AppBuilder& builder, std::string name) { builder.plugins.push_back(std::move(name)); }
inline void set_command_handler(AppBuilder& builder, CommandHandler handler) {
    builder.command_handler = std::move(handler);
}

// The toolkit's application: defined by the toolkit layer.
class Application;
struct ApplicationDeleter {
    void operator()(Application* app) const;
};
using ApplicationHandle = std::unique_ptr<Application, ApplicationDeleter>;

// Consumes both. Fails when the toolkit cannot start (no display, say) or
// the bridge's key cannot be drawn. The bridge key is drawn here, afresh at
// each start, and never leaves the toolkit layer.
Result<ApplicationHandle> build_application(AppBuilder builder, AppContext context);

// Runs the event loop on the calling thread; the window "main" is created
// when the loop starts. When the application quits, the process ends with the
// loop's exit code: nothing of the program runs after the loop.
[[noreturn]] void run_application(ApplicationHandle app);

}  // namespace ostraval
