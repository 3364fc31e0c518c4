#pragma once
// The bridge's calls and their replies: the page's messages read and handed
// to the command handler or to the window layer's own plug-ins, each call's
// reply carried back to the page that made it, and the word to a page loaded
// again (after its web process died, or reloaded) with the session's runs.

#include <cstdint>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/call_book.hpp"
#include "app/run_record.hpp"
#include "app/window_host.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {

struct WindowSeams;
struct RefusalLog;

// What a reply needs of the page, shared between the window and the replies
// still in flight. Read and written on the main thread only.
struct PageChannel {
    WebKitWebView* view = nullptr;  // null once the view is gone
    std::string key;
    uint64_t generation = 0;  // counts the documents the view has committed (and lost)
    // The session's runs: every page loaded is shown them.
    RunRecord runs;
    bool restart_to_tell = false;  // the next page learns that it was restarted
    bool page_ready = false;       // the application's page has loaded and listens
    // The calls of the current document not yet seen through to the page.
    CallBook book;
    const WindowSeams* seams = nullptr;  // the application's
    RefusalLog* refusals = nullptr;      // the application's: where a dropped reply is counted
};

// The handler of the bridge's messages ("script-message-received"); `data`
// is the Application.
void on_script_message(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data);

// Follows the view's loads ("load-changed"): each committed document is a new
// generation, and a loaded page of the application's is shown the session's
// runs. `data` is the Application.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);

}  // namespace ostraval
