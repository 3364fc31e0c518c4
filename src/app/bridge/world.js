// @ts-check
// The bridge's own world. Ostraval calls this function with the key, which
// then lives only in its closure, in a world the page's scripts do not share.
// The message is built without a prototype and serialised by the function
// taken at start, so that no setter or toJSON, wherever it came from, ever
// sees the key.
(/** @param {string} KEY */ function (KEY) {
  'use strict';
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
    /**
     * @param {unknown} key
     * @param {unknown} id
     * @param {unknown} ok
     * @param {unknown} text
     */
    value: function (key, id, ok, text) {
      if (key !== KEY) return false;
      // The page cancels the event when it took the reply: the window learns
      // whether the call is settled.
      return !send(new Custom('ostraval:reply', { detail: stringify([id, ok === true, String(text)]), cancelable: true }));
    },
  });

  Object.defineProperty(window, '__ostravalRestore', {
    /**
     * @param {unknown} key
     * @param {unknown} text
     */
    value: function (key, text) {
      if (key !== KEY) return;
      send(new Custom('ostraval:restore', { detail: String(text) }));
    },
  });
})
