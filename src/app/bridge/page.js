// @ts-check
// The page's side of the bridge: defines window.__OSTRAVAL__. Ostraval calls
// this function with its version as soon as the document starts. It holds no
// key: a call leaves as an event that only the bridge's world turns into a
// message. The functions it needs later are taken at document start, before
// any script of the page has run.
(/** @param {string} VERSION */ function (VERSION) {
  'use strict';
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const Custom = CustomEvent;
  const send = EventTarget.prototype.dispatchEvent.bind(document);
  const later = setTimeout.bind(window);
  const now = Date.now;
  const random = Crypto.prototype.getRandomValues.bind(crypto);
  const Words = Uint32Array;
  /**
   * The calls still waiting for their reply, by id.
   * @typedef {{ resolve: (value: any) => void, reject: (reason: any) => void, cmd: string, sent: number }} Entry
   * @type {Map<number, Entry>}
   */
  const pending = new Map();

  // A call's id: drawn at random (53 bits, a safe integer), never one still
  // waiting. The window refuses a call under the id of one it still holds, so
  // that another script of the page cannot pose as this one; ids it could
  // guess ahead would let it take them first and have the page's own calls
  // refused.
  function drawId() {
    const words = new Words(2);
    for (;;) {
      random(words);
      const id = (words[0] & 0x1fffff) * 0x100000000 + words[1];
      if (id !== 0 && !pending.has(id)) return id;
    }
  }

  /** @param {ArrayBuffer | ArrayBufferView} value */
  function rawBase64(value) {
    const bytes = value instanceof ArrayBuffer ? new Uint8Array(value)
      : new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, /** @type {any} */ (bytes.subarray(i, i + 0x8000)));
    }
    return btoa(text);
  }

  /** @param {object} call */
  function post(call) {
    send(new Custom('ostraval:call', { detail: stringify(call) }));
  }

  /**
   * The bridge's own question, which no promise of the page waits for.
   * @param {number} id
   * @param {string} cmd
   * @param {unknown} args
   */
  function postOwn(id, cmd, args) {
    const call = Object.create(null);
    call.id = id;
    call.cmd = cmd;
    call.args = args;
    post(call);
  }

  /**
   * @param {unknown} cmd
   * @param {unknown} [args]
   * @returns {Promise<unknown>}
   */
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const id = drawId();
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
        reject(String(e && /** @type {any} */ (e).message ? /** @type {any} */ (e).message : e));
      }
    });
  }

  /**
   * @param {number} id
   * @param {boolean} ok
   * @param {string} text
   */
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
  // answer does not come is asked again in the next round. One question asks
  // after the oldest ASK_AT_MOST calls, well within the thousand the window
  // answers; any others are asked after in the rounds that follow.
  const WATCH_MS = 3000;
  const ASK_AT_MOST = 100;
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
    /** @type {number[]} */
    const ids = [];
    pending.forEach(function (entry, id) { if (entry.sent <= before && ids.length < ASK_AT_MOST) ids.push(id); });
    if (ids.length > 0) {
      const id = drawId();
      question = id;
      pending.set(id, { resolve: answered, reject: nothing, cmd: 'bridge:calls', sent: Infinity });
      try { postOwn(id, 'bridge:calls', { ids: ids }); } catch (e) { pending.delete(id); question = 0; }
    }
    watch();
  }
  /** @param {any} value */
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
  /** @type {unknown[]} */
  const restoreQueue = [];
  /** @type {((value: unknown) => void) | null} */
  let restoreListener = null;
  document.addEventListener('ostraval:restore', function (event) {
    let value;
    try { value = parse(event.detail); } catch (e) { return; }
    if (restoreListener) restoreListener(value);
    else restoreQueue.push(value);
  });
  /** @param {unknown} fn */
  function onRestore(fn) {
    if (typeof fn !== 'function' || restoreListener) return;
    restoreListener = /** @type {(value: unknown) => void} */ (fn);
    while (restoreQueue.length > 0) fn(restoreQueue.shift());
  }

  /** @param {unknown} o */
  function options(o) { return o !== null && typeof o === 'object' ? o : {}; }
  function nothing() {}
  const dialog = Object.freeze({
    /** @param {unknown} o */
    open: function (o) { return invoke('plugin:dialog|open', options(o)); },
    /** @param {unknown} o */
    save: function (o) { return invoke('plugin:dialog|save', options(o)); },
    /** @param {unknown} text @param {unknown} [o] */
    message: function (text, o) {
      return invoke('plugin:dialog|message', Object.assign({}, options(o), { message: String(text) })).then(nothing);
    },
    /** @param {unknown} text @param {unknown} [o] */
    confirm: function (text, o) {
      return invoke('plugin:dialog|confirm', Object.assign({}, options(o), { message: String(text) }));
    },
  });
  const opener = Object.freeze({
    /** @param {unknown} url */
    openUrl: function (url) { return invoke('plugin:opener|open_url', { url: String(url) }).then(nothing); },
    /** @param {unknown} path */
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
  window.confirm = /** @type {any} */ (function (/** @type {unknown} */ message) {
    return dialog.confirm(message === undefined ? '' : String(message));
  });

  // A click the page left alone, on a link meant for a new window (target
  // "_blank", or ctrl or shift held), opens an outside address with the
  // system's handler instead of the web view.
  const OPENER_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    /** @type {HTMLAnchorElement | null} */
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch (e) { return; }
    if (OPENER_SCHEMES.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    opener.openUrl(url.href).catch(nothing);
  });
})
