// A scripted window bridge for the page's tests. It records every call and
// answers from handlers that a test installs with page.evaluate; a command
// without a handler is rejected like the window's own not-found answer.
//
// Every call is held against the golden calls the back end's tests decode
// (tests/contract/calls.json), but for the window's own questions: the same
// keys in the same order, each value of a kind some golden call of the
// command holds there. A call that differs is
// answered as usual, so the test runs on, and fails when it closes its page,
// naming the call.
import { readFileSync } from 'node:fs';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const goldenCalls = JSON.parse(readFileSync(path.join(here, '..', '..', 'tests', 'contract', 'calls.json'), 'utf8'));

/** Why `args` of `cmd` differ from every golden call of the command, or null. */
export function contractBreach(golden, cmd, args) {
  const kind = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);
  const differs = (v, goldens, at) => {
    const same = goldens.filter((g) => kind(g) === kind(v));
    if (!same.length) return `${at || 'the arguments'}: ${kind(v)}, golden: ${[...new Set(goldens.map(kind))].join(' or ')}`;
    if (kind(v) !== 'object') return null;
    const keys = Object.keys(v).join(', ');
    const shaped = same.filter((g) => Object.keys(g).join(', ') === keys);
    if (!shaped.length) return `${at || 'the arguments'}: keys ${keys}, golden: ${same.map((g) => Object.keys(g).join(', ')).join(' | ')}`;
    for (const k of Object.keys(v)) {
      const why = differs(v[k], shaped.map((g) => g[k]), at ? `${at}.${k}` : k);
      if (why) return why;
    }
    return null;
  };
  if (!(cmd in golden)) return `${cmd}: no golden call`;
  // The window sends a call without arguments as an empty object.
  const why = differs(args === undefined ? {} : args, golden[cmd], '');
  return why && `${cmd}: ${why}`;
}

function fakeBridge({ golden, breachSource }) {
  const contractBreach = new Function(`return (${breachSource})`)();
  const breaches = [];
  const calls = [];
  const dialogCalls = [];
  const openerCalls = [];
  const handlers = {
    cmd_get_ui_log: () => ({ logLines: [] }),
    // Every path names an existing, empty folder unless a test says otherwise.
    cmd_dir_exists: () => true,
    cmd_dir_is_empty: () => true,
  };
  const dialogAnswers = [];
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  window.__test = { calls, dialogCalls, openerCalls, handlers, dialogAnswers, breaches };
  window.__OSTRAVAL__ = {
    version: '5.0.0',
    // A test hands the page word of a restart through window.__test.restore.
    onRestore(fn) {
      window.__test.restore = fn;
    },
    invoke(cmd, args) {
      calls.push({ cmd, args: copy(args), json: args === undefined ? undefined : JSON.stringify(args) });
      // The window's own questions ("bridge:…") are no back end's calls.
      const breach = cmd.startsWith('bridge:') ? null : contractBreach(golden, cmd, copy(args));
      if (breach) breaches.push(breach);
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
  await context.addInitScript(fakeBridge, { golden: goldenCalls, breachSource: contractBreach.toString() });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  const close = context.close.bind(context);
  context.close = async (...a) => {
    const breaches = await page.evaluate(() => window.__test.breaches).catch(() => []);
    await close(...a);
    assert.deepEqual(breaches, [], 'calls that differ from the golden calls');
  };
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

/** Holds the calls of `cmd` on a path that starts with `prefix`, as a share
 *  that stops answering would; the others go to the handler the command
 *  had. A held call waits until the test answers it with answerHeld. */
export async function holdCalls(page, cmd, prefix = '') {
  await page.evaluate(
    ({ cmd, prefix }) => {
      const t = window.__test;
      const own = t.handlers[cmd];
      t.held ??= [];
      t.handlers[cmd] = (a) => {
        const path = a.path ?? a.compareDir;
        if (!path.startsWith(prefix)) return own(a);
        return new Promise((resolve, reject) => t.held.push({ cmd, path, resolve, reject }));
      };
    },
    { cmd, prefix },
  );
}

/** Answers the held call of `cmd` on `path` (waiting for it to be made):
 *  with `value`, or a rejection with `error`. Returns once the page has
 *  done all it does at once with the answer. */
export async function answerHeld(page, cmd, path, answer) {
  await page.waitForFunction(({ cmd, path }) => (window.__test.held ?? []).some((c) => c.cmd === cmd && c.path === path), { cmd, path });
  await page.evaluate(
    async ({ cmd, path, answer }) => {
      const held = window.__test.held;
      const call = held.splice(held.findIndex((c) => c.cmd === cmd && c.path === path), 1)[0];
      if ('error' in answer) call.reject(answer.error);
      else call.resolve(answer.value);
      // Whatever the answer sets going runs in promise reactions, all of
      // which run before the next task.
      await new Promise((resolve) => setTimeout(resolve, 0));
    },
    { cmd, path, answer },
  );
}
