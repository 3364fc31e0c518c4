// A scripted window bridge for the page's tests. It records every call and
// answers from handlers that a test installs with page.evaluate; a command
// without a handler is rejected like the window's own not-found answer.

function fakeBridge() {
  const calls = [];
  const dialogCalls = [];
  const openerCalls = [];
  const handlers = {
    cmd_get_ui_log: () => ({ logLines: [] }),
    cmd_dir_exists: () => false,
    cmd_dir_is_empty: () => true,
  };
  const dialogAnswers = [];
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  window.__test = { calls, dialogCalls, openerCalls, handlers, dialogAnswers };
  window.__OSTRAVAL__ = {
    version: '5.0.0',
    // A test hands the page word of a restart through window.__test.restore.
    onRestore(fn) {
      window.__test.restore = fn;
    },
    invoke(cmd, args) {
      calls.push({ cmd, args: copy(args), json: args === undefined ? undefined : JSON.stringify(args) });
      const handler = handlers[cmd];
      if (!handler) return Promise.reject(`command ${cmd} not found`);
      return new Promise((resolve, reject) => {
        try {
          Promise.resolve(handler(copy(args))).then(resolve, reject);
        } catch (e) {
          reject(e);
        }
      });
    },
    dialog: {
      open(o) {
        dialogCalls.push({ kind: 'open', o: copy(o) });
        return Promise.resolve(dialogAnswers.length ? dialogAnswers.shift() : null);
      },
      save(o) {
        dialogCalls.push({ kind: 'save', o: copy(o) });
        return Promise.resolve(dialogAnswers.length ? dialogAnswers.shift() : null);
      },
      message(text, o) {
        dialogCalls.push({ kind: 'message', text, o: copy(o) });
        return Promise.resolve();
      },
      confirm(text, o) {
        dialogCalls.push({ kind: 'confirm', text, o: copy(o) });
        return Promise.resolve(dialogAnswers.length ? dialogAnswers.shift() : false);
      },
    },
    opener: {
      openUrl(url) {
        openerCalls.push({ kind: 'url', url });
        return Promise.resolve();
      },
      revealItemInDir(path) {
        openerCalls.push({ kind: 'reveal', path });
        return Promise.resolve();
      },
    },
  };
}

/** A new page whose window carries the scripted bridge from the start. */
export async function newBridgedPage(browser, url, options = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 680 }, ...options });
  await context.addInitScript(fakeBridge);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  return { page, context, errors };
}

/** The calls of one command that the page made, in order. */
export function callsOf(page, cmd) {
  return page.evaluate((c) => window.__test.calls.filter((x) => x.cmd === c), cmd);
}

/** A RunOutputs object with the given paths set and every other key null. */
export function outputs(set = {}) {
  const keys = ['compare_dir', 'duration_hhmmss', 'zc_zip', 'zc_dir', 'hv_start_envelope', 'hv_working_copy', 'hv_final', 'hv_metadata'];
  return Object.fromEntries(keys.map((k) => [k, set[k] ?? null]));
}

/** The locator of one workflow's view. */
export function view(page, id) {
  return page.locator(`#view-${id}`);
}
