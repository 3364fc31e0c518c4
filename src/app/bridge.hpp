#pragma once
// The page <-> window bridge, apart from any toolkit.
//
// Two scripts go into the main frame of the application's own origin, at
// document start. bridge_script() runs in the page's world and defines
// window.__OSTRAVAL__; it holds no key. bridge_world_script() runs in a
// script world of its own (kBridgeWorldName), where no script of the page and
// nothing in a subframe can reach: it alone holds the per-process key and the
// window layer's message handler. Each call travels as a DOM event from the
// page's world to the bridge's world, which posts one keyed message (JSON
// text); the window layer reads it with read_bridge_message() and later
// settles the call by running bridge_reply_script() in the bridge's world,
// which hands the answer back to the page's world as another DOM event; the
// script's value says whether the page took it (a call of its that waited).
// A call that waits for a few seconds is asked after ("bridge:calls", the
// window layer's own question, see app/call_book.hpp): a reply that never
// reached the page is handed over again, and a call the window no longer
// holds fails with a text that says its reply was lost.
//
// Which frame and which origin a message comes from is the web view's to say,
// not the message's: the handler lives only in the bridge's world of the main
// frame, and the window layer checks the origin of the document the view
// shows. A message without the right key is refused whole: nothing runs and
// nothing is answered. So is a call under the id of one the window still
// holds (app/call_book.hpp): an answer to it would reach the other's promise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/invocation.hpp"
#include "korvel/utils/error.hpp"

namespace ostraval {

// The name under which the bridge's world posts its messages, and that world's.
inline constexpr std::string_view kBridgeHandlerName = "ostraval";
inline constexpr std::string_view kBridgeWorldName = "ostraval-bridge";

// A fresh random key (32 bytes from the system's generator, as 64 hex
// digits), drawn once per process. Never logged or shown.
Result<std::string> draw_bridge_key();

// Compares in constant time (for keys of equal length).
bool bridge_key_matches(std::string_view expected, std::string_view given);

// The page's script (app/bridge/page.js called with the version): defines
// window.__OSTRAVAL__ (invoke, dialog, opener, onRestore, version), puts the
// native dialogs behind alert and confirm, and hands clicks on outside links
// to the opener.
std::string bridge_script(std::string_view version);

// The bridge world's script (app/bridge/world.js called with the key): keys
// each call of the page and posts it, and passes the answers back.
std::string bridge_world_script(std::string_view key);

struct BridgeCall {
    uint64_t id = 0;
    std::string command;  // a program command, or "plugin:NAME|OPERATION"
    CommandArgs args;
};

// Reads one posted message. Refused (an error whose text never holds the
// key): not a JSON object, a missing or wrong key, or a malformed id or
// command.
Result<BridgeCall> read_bridge_message(std::string_view text, std::string_view key);

// The id of a keyed question of the window layer's (a command beginning
// "bridge:"), taken from the message's first bytes as the bridge's world
// writes every message ({"key":"...","id":N,"cmd":"bridge:...), the rest
// left unread; none for any other text, which is then read whole
// (read_bridge_message). So a flood of questions can be refused without
// reading each: a text that begins so holds the key, and names a question.
std::optional<uint64_t> peek_bridge_question(std::string_view text, std::string_view key);

// The script, run in the bridge's world, that settles the page's call `id`:
// resolved (ok) or rejected with the JSON value `json_text`. Its value is
// true when the page took the reply.
std::string bridge_reply_script(std::string_view key, uint64_t id, bool ok, std::string_view json_text);

// The script, run in the bridge's world, that hands the page one word about
// a restart of its web process (`json_text`, a JSON object):
// {"restarted":true,"running":[...]} or {"result":{...}}. The page takes them
// through __OSTRAVAL__.onRestore.
std::string bridge_restore_script(std::string_view key, std::string_view json_text);

// A JavaScript string literal holding `text` (quotes, backslashes, control
// characters and the two line separators escaped).
std::string js_string_literal(std::string_view text);

// Refused messages, said once per kind: a page (or a probe) that posts
// thousands of them must not fill the log, nor a run's log while it is
// captured.
struct RefusalLog {
    struct Kind {
        std::string text;
        uint64_t more = 0;  // refusals of this kind after the first
    };
    std::vector<Kind> kinds;  // in the order first seen
};
// Counts one refusal; true when it is the first of its kind, whose line the
// caller writes.
bool note_refusal(RefusalLog& log, std::string_view text);
// One line for each kind refused more than once, saying how many more.
std::vector<std::string> refusal_summary(const RefusalLog& log);

// The window layer's own failure texts, as JSON strings.
std::string command_not_found_reply(std::string_view command);
std::string bad_call_reply(std::string_view command, std::string_view reason);

}  // namespace ostraval
