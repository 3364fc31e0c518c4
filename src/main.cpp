// The program's entry: assembles the application from the window toolkit,
// the command dispatcher and the AppContext, then gives the main thread to
// the toolkit's event loop for the rest of the process's life.
//
// Start-up is fixed: no argument, file or variable of the program's own is
// read; the window, its permissions and its page come from the AppContext.

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_config.hpp"
#include "commands/dispatcher.hpp"
#include "korvel/utils/barrier.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/fatal.hpp"
#include "korvel/utils/pending_files.hpp"
#include "korvel/run/run_capture.hpp"
#include "app/window_host.hpp"

namespace ostraval {
namespace {

// The context thread reserves 8 MiB of stack (the address space only: pages
// are committed as they are touched).
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
// At most 15 characters: the limit of a thread's name.
constexpr const char* kContextThreadName = "gen-app-context";

// Whatever escapes the build is the fatal error it would have been as an
// error value: its text on standard error, then the end of the process.
void* context_thread_body(void*) {
    pthread_setname_np(pthread_self(), kContextThreadName);
    AppContext* context = nullptr;
    guarded([&] { context = new AppContext(build_app_context()); },
            [](std::string_view what) {
                fatal(std::string("the application context cannot be built: ") + std::string(what));
            });
    return context;
}

// Builds the AppContext on its own thread and waits for it; the context
// moves to the caller as the thread's result.
AppContext build_context_on_context_thread() {
    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc == 0) rc = pthread_attr_setstacksize(&attributes, kContextThreadStack);
    pthread_t thread;
    // Below no root: no run has begun yet.
    if (rc == 0) rc = pthread_create(&thread, &attributes, context_thread_body, nullptr);
    pthread_attr_destroy(&attributes);
    if (rc != 0) fatal("unable to create thread with 8MiB stack: " + Error::os(rc).message());

    void* result = nullptr;
    rc = pthread_join(thread, &result);
    if (rc != 0) fatal(Error::os(rc).message());
    std::unique_ptr<AppContext> context(static_cast<AppContext*>(result));
    return std::move(*context);
}

}  // namespace
}  // namespace ostraval

int main() {
    using namespace ostraval;

    // SIGINT, SIGTERM and SIGHUP (a closing terminal or desktop) end the
    // running run's log with the line that names the signal that stopped it,
    // remove the files and folders the writers are writing, then end the
    // process as those signals do. First thing: every thread started from here on, the
    // toolkit's too, keeps them blocked, and only their own thread takes them.
    if (Status installed = install_quit_signal_thread(&end_captured_log_as_stopped); !installed)
        fatal("the thread that takes the quit signals cannot be started: " + installed.error().message());

    AppBuilder builder = create_app_builder();
    register_plugin(builder, "dialog");
    register_plugin(builder, "opener");
    set_command_handler(builder, [](Invocation invocation) { return dispatch_command(std::move(invocation)); });

    AppContext context = build_context_on_context_thread();

    auto app = build_application(std::move(builder), std::move(context));
    if (!app) fatal("error while running the application: " + app.error().full());

    run_application(std::move(*app));
}
