/*
 * Judges each navigation and new-window request before WebKit acts on it. on_decide_policy keeps
 * only those two decision types and runs decide_navigation under guarded. The verdict of
 * judge_navigation either lets the view load, hands the address to the system through
 * app.seams.open_url, or ignores and logs it. The decided flag they share lets the fault handler
 * ignore a decision only when none was yet given.
 */
#include "window/navigation_gtk.hpp"

#include <string>

#include "app/navigation.hpp"
#include "korvel/utils/barrier.hpp"
#include "korvel/utils/console.hpp"
#include "window/application_gtk.hpp"

namespace ostraval {

namespace {

void decide_navigation(Application& app, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       bool& decided) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A request without a URI is judged as the empty address.
    const std::string url = uri != nullptr ? uri : "";
    app.seams.fault("navigation decision", url);
    NavigationVerdict verdict = judge_navigation(url, app.origin, app.context.permissions, app.window_config->label);
    // The application has one window: its own pages open nowhere else.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && verdict == NavigationVerdict::Load) {
        verdict = NavigationVerdict::Refuse;
    }
    switch (verdict) {
        case NavigationVerdict::Load:
            // decided is set before each WebKit call, so a fault thrown afterwards does not make
            // the handler answer the same decision a second time.
            decided = true;
            webkit_policy_decision_use(decision);
            break;
        case NavigationVerdict::ToOpener:
            decided = true;
            webkit_policy_decision_ignore(decision);
            // The view never loads the address; a failure to open it is only warned of.
            if (auto opened = app.seams.open_url(GTK_WINDOW(app.window), url); !opened) {
                err_line("[WARN] cannot open {}: {}", url, opened.error().message());
            }
            break;
        case NavigationVerdict::Refuse:
            decided = true;
            webkit_policy_decision_ignore(decision);
            err_line("[WARN] navigation refused: {}", url);
            app.seams.refused("navigation decision", url);
            break;
    }
}

}  // namespace

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;  // responses: WebKit's own handling
    }
    auto& app = *static_cast<Application*>(data);
    bool decided = false;
    // A decision that could not be made is a refusal: nothing loads unjudged.
    guarded([&] { decide_navigation(app, decision, type, decided); },
            [&](std::string_view what) {
                warn_fault("deciding a navigation")(what);
                if (!decided) webkit_policy_decision_ignore(decision);
            });
    // TRUE for both handled types, so WebKit applies no default of its own.
    return TRUE;
}

}  // namespace ostraval
