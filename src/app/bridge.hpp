#pragma once
// The page <-> window bridge, apart from any toolkit.
//
// The window layer injects bridge_script() into the main frame of the
// application's own origin, at document start. It defines the page's
// window.__OSTRAVAL__: each call posts one message (JSON text) to the window
// layer's message handler, carrying the per-process key; the layer reads it
// with read_bridge_message() and later settles the page's promise by running
// bridge_reply_script(). A message without the right key, or from another
// origin or frame, is refused whole: nothing runs and nothing is answered.

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/invocation.hpp"
#include "korvel/utils/error.hpp"

namespace ostraval {

// The name under which the page posts its messages.
inline constexpr std::string_view kBridgeHandlerName = "ostraval";

// A fresh random key (32 bytes from the system's generator, as 64 hex
// digits), drawn once per process. Never logged or shown.
Result<std::string> draw_bridge_key();

// Compares in constant time (for keys of equal length).
bool bridge_key_matches(std::string_view expected, std::string_view given);

// The script that defines window.__OSTRAVAL__ (invoke, dialog, opener,
// onRestore, version), puts the native dialogs behind alert and confirm, and hands
// clicks on outside links to the opener.
std::string bridge_script(std::string_view key, std::string_view version);

struct BridgeCall {
    uint64_t id = 0;
    std::string command;  // a program command, or "plugin:NAME|OPERATION"
    CommandArgs args;
};

// Reads one posted message. Refused (an error whose text never holds the
// key): not a JSON object, a missing or wrong key, an origin other than
// app_origin, a frame other than the top one, or a malformed id or command.
Result<BridgeCall> read_bridge_message(std::string_view text, std::string_view key, std::string_view app_origin);

// The script that settles the page's call `id`: resolved (ok) or rejected
// with the JSON value `json_text`.
std::string bridge_reply_script(std::string_view key, uint64_t id, bool ok, std::string_view json_text);

// The script that hands the page one word about a restart of its web
// process (`json_text`, a JSON object): {"restarted":true,"running":[...]}
// or {"result":{...}}. The page takes them through __OSTRAVAL__.onRestore.
std::string bridge_restore_script(std::string_view key, std::string_view json_text);

// A JavaScript string literal holding `text` (quotes, backslashes, control
// characters and the two line separators escaped).
std::string js_string_literal(std::string_view text);

// The window layer's own failure texts, as JSON strings.
std::string command_not_found_reply(std::string_view command);
std::string bad_call_reply(std::string_view command, std::string_view reason);

}  // namespace ostraval
