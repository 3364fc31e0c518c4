#include "app/bridge.hpp"

#include <limits>
#include <optional>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "korvel/utils/digest.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {

namespace {

// The page's side of the bridge. VERSION is defined in front of it. It holds
// no key: a call leaves as an event that only the bridge's world turns into a
// message. The functions it needs later are taken at document start, before
// any script of the page has run.
constexpr std::string_view kPageBody = R"JS(
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const Custom = CustomEvent;
  const send = EventTarget.prototype.dispatchEvent.bind(document);
  const later = setTimeout.bind(window);
  const now = Date.now;
  // The calls still waiting for their reply: id -> { resolve, reject, cmd, sent }.
  const pending = new Map();
  let nextId = 1;

  function rawBase64(value) {
    const bytes = value instanceof ArrayBuffer ? new Uint8Array(value)
      : new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function post(call) {
    send(new Custom('ostraval:call', { detail: stringify(call) }));
  }

  // The bridge's own question, which no promise of the page waits for.
  function postOwn(id, cmd, args) {
    const call = Object.create(null);
    call.id = id;
    call.cmd = cmd;
    call.args = args;
    post(call);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const id = nextId++;
      const call = Object.create(null);
      call.id = id;
      call.cmd = String(cmd);
      try {
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) call.raw = rawBase64(args);
        else call.args = args === undefined ? {} : args;
        pending.set(id, { resolve: resolve, reject: reject, cmd: call.cmd, sent: now() });
        post(call);
        watch();
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message ? e.message : e));
      }
    });
  }

  function settle(id, ok, text) {
    const entry = pending.get(id);
    if (!entry) return false;
    pending.delete(id);
    let value;
    try { value = parse(text); } catch (e) { value = text; }
    (ok ? entry.resolve : entry.reject)(value);
    return true;
  }

  // Answers come back from the bridge's world as [id, ok, JSON text]; the
  // event is cancelled when it settled a call.
  document.addEventListener('ostraval:reply', function (event) {
    let reply;
    try { reply = parse(event.detail); } catch (e) { return; }
    if (!Array.isArray(reply) || reply.length !== 3) return;
    if (settle(reply[0], reply[1] === true, reply[2])) event.preventDefault();
  });

  // A call that waits longer than WATCH_MS is asked after: the window says
  // whether it still works on it, hands over its reply once more if it has
  // answered (a reply that never reached the page), or knows nothing of it,
  // and then no reply can come: the call fails and says so. A question whose
  // answer does not come is asked again in the next round.
  const WATCH_MS = 3000;
  let watchTimer = 0;
  let question = 0;
  function watch() {
    if (watchTimer !== 0 || pending.size === 0) return;
    watchTimer = later(ask, WATCH_MS);
  }
  function ask() {
    watchTimer = 0;
    if (question !== 0) pending.delete(question);
    question = 0;
    const before = now() - WATCH_MS;
    const ids = [];
    pending.forEach(function (entry, id) { if (entry.sent <= before) ids.push(id); });
    if (ids.length > 0) {
      const id = nextId++;
      question = id;
      pending.set(id, { resolve: answered, reject: nothing, cmd: 'bridge:calls', sent: Infinity });
      try { postOwn(id, 'bridge:calls', { ids: ids }); } catch (e) { pending.delete(id); question = 0; }
    }
    watch();
  }
  function answered(value) {
    question = 0;
    const calls = value !== null && typeof value === 'object' && Array.isArray(value.calls) ? value.calls : [];
    for (let i = 0; i < calls.length; i++) {
      const call = calls[i];
      if (call === null || typeof call !== 'object') continue;
      if (call.state === 'answered') {
        settle(call.id, call.ok === true, String(call.reply));
      } else if (call.state === 'unknown') {
        const entry = pending.get(call.id);
        if (!entry) continue;
        pending.delete(call.id);
        entry.reject('The reply to `' + entry.cmd + '` was lost: the window no longer holds the call.');
      }
    }
  }

  // Word from the window layer after the page's web process was restarted:
  // the restart itself, and replies to calls the lost page made. It comes
  // from the bridge's world as an event; held until the page listens, then
  // handed over in order.
  const restoreQueue = [];
  let restoreListener = null;
  document.addEventListener('ostraval:restore', function (event) {
    let value;
    try { value = parse(event.detail); } catch (e) { return; }
    if (restoreListener) restoreListener(value);
    else restoreQueue.push(value);
  });
  function onRestore(fn) {
    if (typeof fn !== 'function' || restoreListener) return;
    restoreListener = fn;
    while (restoreQueue.length > 0) fn(restoreQueue.shift());
  }

  function options(o) { return o !== null && typeof o === 'object' ? o : {}; }
  function nothing() {}
  const dialog = Object.freeze({
    open: function (o) { return invoke('plugin:dialog|open', options(o)); },
    save: function (o) { return invoke('plugin:dialog|save', options(o)); },
    message: function (text, o) {
      return invoke('plugin:dialog|message', Object.assign({}, options(o), { message: String(text) })).then(nothing);
    },
    confirm: function (text, o) {
      return invoke('plugin:dialog|confirm', Object.assign({}, options(o), { message: String(text) }));
    },
  });
  const opener = Object.freeze({
    openUrl: function (url) { return invoke('plugin:opener|open_url', { url: String(url) }).then(nothing); },
    revealItemInDir: function (path) {
      return invoke('plugin:opener|reveal_item_in_dir', { path: String(path) }).then(nothing);
    },
  });
  Object.defineProperty(window, '__OSTRAVAL__', {
    value: Object.freeze({ invoke: invoke, dialog: dialog, opener: opener, onRestore: onRestore, version: VERSION }),
    enumerable: true,
  });

  // Native dialogs stand behind alert and confirm; confirm answers with a
  // promise of the choice.
  window.alert = function (message) { dialog.message(message === undefined ? '' : String(message)).catch(nothing); };
  window.confirm = function (message) { return dialog.confirm(message === undefined ? '' : String(message)); };

  // A click the page left alone, on a link meant for a new window (target
  // "_blank", or ctrl or shift held), opens an outside address with the
  // system's handler instead of the web view.
  const OPENER_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch (e) { return; }
    if (OPENER_SCHEMES.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    opener.openUrl(url.href).catch(nothing);
  });
)JS";

// The bridge's own world: KEY is defined in front of it and lives only in
// this closure, in a world the page's scripts do not share. The message is
// built without a prototype and serialised by the function taken at start,
// so that no setter or toJSON, wherever it came from, ever sees the key.
constexpr std::string_view kWorldBody = R"JS(
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostraval;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const create = Object.create;
  const Custom = CustomEvent;
  const send = EventTarget.prototype.dispatchEvent.bind(document);

  document.addEventListener('ostraval:call', function (event) {
    let call;
    try { call = parse(event.detail); } catch (e) { return; }
    if (call === null || typeof call !== 'object') return;
    const message = create(null);
    message.key = KEY;
    message.id = call.id;
    message.cmd = call.cmd;
    if ('raw' in call) message.raw = call.raw;
    else if ('args' in call) message.args = call.args;
    post(stringify(message));
  });

  Object.defineProperty(window, '__ostravalSettle', {
    value: function (key, id, ok, text) {
      if (key !== KEY) return false;
      // The page cancels the event when it took the reply: the window learns
      // whether the call is settled.
      return !send(new Custom('ostraval:reply', { detail: stringify([id, ok === true, String(text)]), cancelable: true }));
    },
  });

  Object.defineProperty(window, '__ostravalRestore', {
    value: function (key, text) {
      if (key !== KEY) return;
      send(new Custom('ostraval:restore', { detail: String(text) }));
    },
  });
)JS";

std::unexpected<Error> refused(std::string_view why) { return fail("bridge message refused: {}", why); }

// btoa's form: padded, no line breaks.
std::optional<std::string> base64_decode(const std::string& text) {
    if (text.size() % 4 != 0 || text.size() > size_t(std::numeric_limits<int>::max())) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    const size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(size_t(n) - padding);
    return out;
}

}  // namespace

Result<std::string> draw_bridge_key() {
    std::vector<uint8_t> bytes(32);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return fail("cannot draw the bridge key from the system's random generator");
    }
    return hex_encode(bytes);
}

bool bridge_key_matches(std::string_view expected, std::string_view given) {
    if (expected.empty() || expected.size() != given.size()) return false;
    return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

std::string js_string_literal(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // U+2028 and U+2029 end a line in older script engines.
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += char(c);
        }
    }
    out += '"';
    return out;
}

std::string bridge_script(std::string_view version) {
    std::string script = "(function () {\n  'use strict';\n  const VERSION = ";
    script += js_string_literal(version);
    script += ";";
    script += kPageBody;
    script += "})();\n";
    return script;
}

std::string bridge_world_script(std::string_view key) {
    std::string script = "(function () {\n  'use strict';\n  const KEY = ";
    script += js_string_literal(key);
    script += ";";
    script += kWorldBody;
    script += "})();\n";
    return script;
}

Result<BridgeCall> read_bridge_message(std::string_view text, std::string_view key) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return refused("not a JSON object");
    Json& message = *parsed;

    // The key first: nothing else of an unkeyed message is looked at.
    const auto given = message.find("key");
    if (given == message.end() || !given->is_string()) return refused("no key");
    if (!bridge_key_matches(key, given->get_ref<const std::string&>())) return refused("wrong key");

    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_unsigned()) return refused("no call id");
    const auto command = message.find("cmd");
    if (command == message.end() || !command->is_string()) return refused("no command name");

    BridgeCall call;
    call.id = id->get<uint64_t>();
    call.command = command->get<std::string>();
    if (const auto raw = message.find("raw"); raw != message.end()) {
        auto bytes = raw->is_string() ? base64_decode(raw->get_ref<const std::string&>()) : std::nullopt;
        if (!bytes) return refused("a raw payload that is not base64 text");
        call.args = RawPayload{std::move(*bytes)};
    } else if (const auto args = message.find("args"); args != message.end()) {
        call.args = std::move(*args);
    } else {
        call.args = Json::object();
    }
    return call;
}

std::string bridge_reply_script(std::string_view key, uint64_t id, bool ok, std::string_view json_text) {
    return fmt::format("window.__ostravalSettle({}, {}, {}, {});", js_string_literal(key), id, ok ? "true" : "false",
                       js_string_literal(json_text));
}

bool note_refusal(RefusalLog& log, std::string_view text) {
    for (auto& kind : log.kinds) {
        if (kind.text == text) {
            ++kind.more;
            return false;
        }
    }
    log.kinds.push_back({std::string(text), 0});
    return true;
}

std::vector<std::string> refusal_summary(const RefusalLog& log) {
    std::vector<std::string> lines;
    for (const auto& kind : log.kinds) {
        if (kind.more > 0) lines.push_back(fmt::format("{} ({} more not shown)", kind.text, kind.more));
    }
    return lines;
}

std::string bridge_restore_script(std::string_view key, std::string_view json_text) {
    return fmt::format("window.__ostravalRestore({}, {});", js_string_literal(key), js_string_literal(json_text));
}

std::string command_not_found_reply(std::string_view command) {
    return json_compact(Json(fmt::format("command `{}` not found", command)));
}

std::string bad_call_reply(std::string_view command, std::string_view reason) {
    return json_compact(Json(fmt::format("invalid call of `{}`: {}", command, reason)));
}

}  // namespace ostraval
