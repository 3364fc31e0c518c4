#include "window/web_process_gtk.hpp"

#include "app/navigation.hpp"
#include "korvel/utils/console.hpp"
#include "window/application_gtk.hpp"

namespace ostraval {

namespace {

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "it crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "it exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "it was ended";
    }
    return "unknown cause";
}

}  // namespace

// The page's web process died: the window would keep its last frame and
// ignore every input. The page is loaded afresh in a new web process; a run
// that was going on goes on in the back end, and the new page is shown it
// from the session's record, and its end when it comes.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    guarded_entry("reloading the page after its web process ended", [&] {
        auto& app = *static_cast<Application*>(data);
        PageChannel& channel = *app.channel;
        err_line("[WARN] the page's web process ended ({}); the page is loaded again", termination_reason(reason));
        // Its runs, ended or not, are in the session's record, which the page
        // loaded next is shown.
        ++channel.generation;
        channel.page_ready = false;
        channel.book = {};
        channel.restart_to_tell = true;
        webkit_web_view_load_uri(view, start_url(app.context.config, *app.window_config).c_str());
    });
}

}  // namespace ostraval
