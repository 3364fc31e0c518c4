// Run in the page of the window under test, as the body of an async function
// with `workDir` and `bridgeKey` (the bridge's key, as a script that stole it
// would hold it) bound. Drives the real bridge the way the page does and
// returns what it saw; the test judges it.
const api = window.__OSTRAVAL__;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const settle = (promise) => promise.then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
const out = {};
// What the host did outside the page (an address handed to the opener, a
// message dialog answered) arrives as a window event; waiting for it stands
// in for guessing how long a loaded machine takes.
const fromHost = (type, detail) =>
  new Promise((resolve) => {
    const on = (e) => {
      if (e.detail !== detail) return;
      window.removeEventListener(type, on);
      resolve();
    };
    window.addEventListener(type, on);
  });
// Every refused bridge message, in order, as the host reports it; `refusedAfter`
// waits until `count` more than `seen` have come.
const refusals = [];
let onRefusal = () => {};
window.addEventListener('ostraval-test:refused-message', (e) => {
  refusals.push(e.detail);
  onRefusal();
});
const refusedAfter = (seen, count) =>
  new Promise((resolve) => {
    onRefusal = () => {
      if (refusals.length >= seen + count) resolve();
    };
    onRefusal();
  });

// The main script builds the page after this scenario may have started:
// wait for the page's changes until it has (the host gives up on a page
// that never does).
const rootOf = () => document.getElementById('root');
const built = () => rootOf() !== null && rootOf().childElementCount > 0;
if (!built()) {
  await new Promise((resolve) => {
    const watch = new MutationObserver(() => {
      if (built()) {
        watch.disconnect();
        resolve();
      }
    });
    watch.observe(document, { childList: true, subtree: true });
  });
}

out.page = {
  origin: location.origin,
  title: document.title,
  version: api.version,
  frozen: Object.isFrozen(api),
  scripts: Array.from(document.scripts).map((s) => s.src),
  rootBuilt: rootOf() !== null && rootOf().childElementCount > 0,
};

// A file command's round trip, and a second small command.
out.readText = await settle(api.invoke('cmd_read_text_file', { path: workDir + '/hello.txt' }));
out.dirExists = await settle(api.invoke('cmd_dir_exists', { path: workDir, ignored: 1 }));

// Rejections: an argument that does not decode, a name that is no command.
out.invalidArg = await settle(api.invoke('cmd_open_path', { path: 7 }));
out.unknown = await settle(api.invoke('cmd_dir_exist', { path: workDir }));
out.unknownPlugin = await settle(api.invoke('plugin:shell|execute', { program: 'sh' }));

// Messages any script in the page could post without the key: refused, and
// nothing runs. A keyed call behind them shows the bridge went on working.
const handlerOf = (w) => {
  try { return w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.ostraval; } catch (e) { return undefined; }
};
const channel = handlerOf(window);
const forged = { id: 90001, cmd: 'cmd_clear_dir', args: { path: workDir + '/keep' }, origin: location.origin, top: true };
if (channel) {
  const seen = refusals.length;
  channel.postMessage(JSON.stringify(Object.assign({ key: '0'.repeat(64) }, forged)));
  channel.postMessage(JSON.stringify(forged));
  channel.postMessage(JSON.stringify(Object.assign({ key: '' }, forged)));
  await refusedAfter(seen, 3);
}
out.handlerInPage = Boolean(channel);
out.afterForged = await settle(api.invoke('cmd_dir_is_empty', { path: workDir + '/keep' }));

// The key itself, posted from a subframe that claims to be the main frame of
// the application's origin: nothing runs.
const frame = document.createElement('iframe');
document.body.appendChild(frame);
const frameHandler = handlerOf(frame.contentWindow);
if (frameHandler) {
  // Refused, or taken and run: either way the host says so.
  const seen = refusals.length;
  const dispatched = fromHost('ostraval-test:dispatched', 'cmd_clear_dir');
  frameHandler.postMessage(JSON.stringify({ key: bridgeKey, id: 90002, cmd: 'cmd_clear_dir',
    args: { path: workDir + '/frame-keep' }, origin: location.origin, top: true }));
  await Promise.race([refusedAfter(seen, 1), dispatched]);
}
out.handlerInFrame = Boolean(frameHandler);
frame.remove();
out.afterFrame = await settle(api.invoke('cmd_dir_is_empty', { path: workDir + '/frame-keep' }));

// Setters and a toJSON on Object.prototype, as a hostile script would place
// them: the page's calls go on working and none of them sees the key.
const leaks = [];
const holdsKey = (o) => { try { return Object.values(o).includes(bridgeKey); } catch (e) { return false; } };
const trapped = ['args', 'raw', 'key', 'id', 'cmd', 'origin', 'top'];
for (const name of trapped) {
  Object.defineProperty(Object.prototype, name, {
    configurable: true,
    set(value) {
      if (holdsKey(this)) leaks.push('setter of ' + name);
      Object.defineProperty(this, name, { value, writable: true, enumerable: true, configurable: true });
    },
  });
}
Object.defineProperty(Object.prototype, 'toJSON', {
  configurable: true,
  writable: true,
  value: function () { if (holdsKey(this)) leaks.push('toJSON'); return this; },
});
const trappedCall = await settle(api.invoke('cmd_dir_exists', { path: workDir }));
const trappedRaw = await settle(api.invoke('cmd_dir_exists', new Uint8Array([1, 2])));
for (const name of trapped.concat(['toJSON'])) delete Object.prototype[name];
out.prototypeTraps = { leaks, call: trappedCall, rawRefused: trappedRaw.ok === false };

// Entries that throw (the host makes them): the call is rejected, the load
// fails, and the window answers the next call.
out.faultCall = await settle(api.invoke('cmd_fault_probe', {}));
const status = (path) => fetch(path).then((r) => r.status, () => 'failed');
out.faultLoad = { probe: await status('/fault-probe.js'), missing: await status('/missing.js') };
out.afterFault = await settle(api.invoke('cmd_dir_exists', { path: workDir }));

// Malformed messages by the dozen, straight to the handler where the page
// can reach it and through the bridge's own event: each kind of refusal is
// said once on standard error and the rest counted.
const seenBeforeMalformed = refusals.length;
for (let i = 0; i < 50; i += 1) {
  if (channel) channel.postMessage('not json');
  document.dispatchEvent(new CustomEvent('ostraval:call', { detail: JSON.stringify({ cmd: 'cmd_dir_exists' }) }));
}
await refusedAfter(seenBeforeMalformed, channel ? 100 : 50);
out.malformedRefusals = refusals.slice(seenBeforeMalformed);

// A burst: the page's own 300 looks answer at once, each reply sent before
// the page's word on the first comes back. The page takes every one, and the
// window gives none of them up (counted below with the untaken ones).
const burst = await Promise.all(Array.from({ length: 300 }, () => settle(api.invoke('cmd_dir_exists', { path: workDir }))));
out.burst = burst.filter((r) => r.ok === true && r.value === true).length;

// Another script of the page sends calls under the ids the page would draw
// next if it counted them up, and never takes their replies: the page's own
// calls go on, and the window keeps no more of those replies than its bound
// of memory: 300 small ones, then 80 of a mebibyte each, which pass it.
for (let id = 1; id <= 300; id += 1) {
  document.dispatchEvent(new CustomEvent('ostraval:call', {
    detail: JSON.stringify({ id, cmd: 'cmd_dir_exists', args: { path: workDir } }) }));
}
for (let id = 301; id <= 380; id += 1) {
  document.dispatchEvent(new CustomEvent('ostraval:call', {
    detail: JSON.stringify({ id, cmd: 'cmd_read_text_file', args: { path: workDir + '/mebibyte.txt', maxBytes: 1 << 21 } }) }));
}
out.afterIdsAhead = await settle(api.invoke('cmd_read_text_file', { path: workDir + '/hello.txt' }));

// A workflow run, its live log read while it runs: the host's run prints
// each line only once the page has read the one before. The live log has no
// event of its own (the page polls it, as the real page does), so each step
// reads it, and the pause between reads ends as soon as the run does.
await api.invoke('cmd_get_ui_log');
const live = [];
let finished = null;
// Another script of the page reads the run's call as it leaves and sends a
// command and a question under its id: both are refused, and the run's
// promise waits for the run's own reply.
let runId = null;
const spy = (e) => {
  const call = JSON.parse(e.detail);
  if (call.cmd === 'cmd_compare_zc') runId = call.id;
};
document.addEventListener('ostraval:call', spy);
const run = settle(api.invoke('cmd_compare_zc', { input: { path: workDir + '/zc-run', strict: false, validate_twoha: false,
  mismatch_report: false, fail_on_invalid: false, clear_existing_zc: false } })).then((r) => { finished = r; });
document.removeEventListener('ostraval:call', spy);
const seenBeforeDuplicates = refusals.length;
for (const [cmd, args] of [['cmd_dir_exists', { path: workDir }], ['bridge:calls', { ids: [runId] }]]) {
  document.dispatchEvent(new CustomEvent('ostraval:call', { detail: JSON.stringify({ id: runId, cmd, args }) }));
}
// Refused, or taken and answered in the run's place: either way it ends.
await Promise.race([refusedAfter(seenBeforeDuplicates, 2), run]);
out.duplicateRefusals = refusals.slice(seenBeforeDuplicates);
let polls = 0;
while (finished === null && polls < 3000) {
  const log = await api.invoke('cmd_get_ui_log');
  for (const line of log.logLines) live.push(line);
  polls += 1;
  await Promise.race([run, pause(40)]);
}
await run;
out.workflow = { result: finished, live, polls };

// Native dialogs, answered by the host as a person would.
out.confirmDialog = await settle(api.dialog.confirm('Remove the folder?', { title: 'Confirm removal', kind: 'warning' }));
const asked = window.confirm('Replace the file?');
out.confirmOverride = { isPromise: asked instanceof Promise, answer: await asked };
const alertAnswered = fromHost('ostraval-test:dialog', 'Report saved.');
out.alertReturns = window.alert('Report saved.');
await alertAnswered;
out.saveDialog = await settle(api.dialog.save({ title: 'Save the report', defaultPath: workDir + '/report.txt',
  filters: [{ name: 'Text', extensions: ['txt'] }] }));
out.badDialog = await settle(api.dialog.open({ filters: 'txt' }));

// The opener: the four schemes only.
out.openHttps = await settle(api.opener.openUrl('https://example.org/docs'));
out.openFile = await settle(api.opener.openUrl('file:///etc/passwd'));
out.reveal = await settle(api.opener.revealItemInDir(workDir + '/hello.txt'));

// Navigation away from the application's origin: never in this window. The
// ftp address is refused (the host says so), the https one reaches the opener.
const before = location.href;
const ftpRefused = fromHost('ostraval-test:refused-navigation', 'ftp://example.org/files');
location.href = 'ftp://example.org/files';
await ftpRefused;
const elsewhere = fromHost('ostraval-test:opened', 'https://example.org/elsewhere');
location.assign('https://example.org/elsewhere');
await elsewhere;
// Links meant for a new window: an outside one goes to the opener; with alt
// held, or with a scheme outside the opener's four, the click is the web
// view's, which opens no second window.
function click(href, init) {
  const link = document.createElement('a');
  link.href = href;
  link.target = '_blank';
  link.textContent = 'link';
  document.body.appendChild(link);
  link.dispatchEvent(new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, button: 0 }, init)));
  link.remove();
}
const newWindow = fromHost('ostraval-test:opened', 'https://example.org/new-window');
click('https://example.org/new-window', {});
click('https://example.org/alt-held', { altKey: true });
click('ftp://example.org/new-window', {});
await newWindow;
out.navigation = { before, after: location.href, stillBridged: (await settle(api.invoke('cmd_dir_exists', { path: workDir }))).ok };

return out;
