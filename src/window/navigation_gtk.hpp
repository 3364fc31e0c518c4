#pragma once
// The navigation policy in the view: every navigation and new-window request
// judged before anything loads; the application's own pages load in its one
// window, allowed addresses go to the system's handler, the rest is refused.

#include <webkit2/webkit2.h>

#include "app/window_host.hpp"

namespace ostraval {

// The view's "decide-policy" handler; `data` is the Application.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data);

}  // namespace ostraval
