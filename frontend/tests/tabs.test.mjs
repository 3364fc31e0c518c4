// Each workflow's view shows its own last run of the session under its form,
// after runs made here as after a reload: going back to a view finds its own
// verdict, never the card of a run another view started.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';
import { newBridgedPage, callsOf, outputs, view } from './fake-bridge.mjs';

const env = useBrowser(before, after);
const field = (v, label) => v.getByLabel(label, { exact: true });
const DIR = '/out/ZC/COMPARE_BASELINE_vs_AUDIT';
const COMPARE_LOG = ['[INFO] Compare started', '[DONE] /out'];
const EXPORT_LOG = ['[INFO] Export started', '[DONE] /exports'];

/** A compare that passes parity and an export, as the back end answers them. */
async function backEnd(page) {
  await page.evaluate(
    ({ dir, compareLog, exportLog, compareOutputs, exportOutputs }) => {
      const t = window.__test;
      t.handlers.cmd_compare = () => ({ message: 'Compare completed.', outputs: compareOutputs, logLines: compareLog });
      t.handlers.cmd_export_hash_packets = () => ({ message: 'Export hash-packets completed.', outputs: exportOutputs, logLines: exportLog });
      const files = {
        'COMPARE_SUMMARY.json': JSON.stringify({
          result: 'HASH PARITY PASS',
          counts: { source_valid_rows: 3, windows_valid_rows: 3, source_invalid_rows: 0, windows_invalid_rows: 0, missing_count: 0, extras_count: 0 },
          fingerprints: { match: true },
          warnings: [],
        }),
        'MISSING_GLOBAL.ndjson': '',
        'EXTRAS_GLOBAL.ndjson': '',
      };
      t.handlers.cmd_read_text_file = (a) => {
        const name = a.path.slice(dir.length + 1);
        if (!a.path.startsWith(dir + '/') || !(name in files)) throw 'No such file or directory (os error 2)';
        return { content: files[name], truncated: false };
      };
      t.handlers.cmd_find_hvt_report = () => null;
      t.handlers.cmd_find_hvt_packet_summary = () => null;
    },
    { dir: DIR, compareLog: COMPARE_LOG, exportLog: EXPORT_LOG, compareOutputs: outputs({ compare_dir: DIR }), exportOutputs: outputs() },
  );
}

const pill = (page, name) => page.getByRole('button', { name, exact: true }).click();
/** What the run panel under the view shown says. */
async function card(page) {
  return {
    title: await page.locator('#run-title').textContent(),
    message: await page.locator('#status-message').textContent(),
    log: await page.locator('#run-log').textContent(),
  };
}
const NONE = { title: 'Run', message: 'No run yet in this session.', log: '' };
const COMPARE = { title: 'Compare', message: 'Compare completed: HASH PARITY PASS', log: COMPARE_LOG.map((l) => l + '\n').join('') };
const EXPORT = { title: 'Export packets', message: 'Export hash-packets completed.', log: EXPORT_LOG.map((l) => l + '\n').join('') };

/** Goes through the views and answers what each shows under its form. */
async function everyView(page) {
  const shown = {};
  for (const [name, id] of [['Compare', 'compare'], ['Export packets', 'export'], ['Prepare ZC', 'prepare-zc'], ['Human verification', 'hv']]) {
    await pill(page, name);
    assert.equal(await view(page, id).isVisible(), true, name);
    if (id === 'compare') await page.locator('#verdict').waitFor();
    shown[id] = await card(page);
  }
  return shown;
}

test('each view shows its own last run, after runs made here and after a reload', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await backEnd(page);
  const c = view(page, 'compare');
  await field(c, 'Baseline source folder').fill('/ev/baseline');
  await field(c, 'Audit source folder').fill('/ev/audit');
  await field(c, 'Output folder').fill('/out');
  await c.getByRole('button', { name: 'Run compare' }).click();
  await page.locator('#verdict').waitFor();
  await pill(page, 'Export packets');
  // The compare's card does not stand under the export's form.
  assert.deepEqual(await card(page), NONE);
  const x = view(page, 'export');
  await field(x, 'Source folder').fill('/ev/baseline');
  await field(x, 'Output folder').fill('/exports');
  await x.getByRole('button', { name: 'Run export' }).click();
  await page.locator('.status-block.success').waitFor();
  assert.deepEqual(await everyView(page), { compare: COMPARE, export: EXPORT, 'prepare-zc': NONE, hv: NONE });
  const [compareCall] = await callsOf(page, 'cmd_compare');
  const [exportCall] = await callsOf(page, 'cmd_export_hash_packets');
  assert.deepEqual(errors, []);
  await context.close();

  // The page loaded again is shown the window's record: both runs, and a
  // sign-off of the compare's report made since.
  const startedAt = Date.now() - 60_000;
  const ended = (serial, command, label, args, value, logLines) => ({
    serial, command, label, args, startedAt: startedAt + serial, endedAt: startedAt + serial + 1000, ok: true, value, logLines,
  });
  const finalize = ended(3, 'cmd_hv_finalize', 'HV finalize',
    { input: { confirmed_initials: 'AB', validator_name: 'Ada Lovelace', hv_start_artifact: `${DIR}/HV_START_ENVELOPE_X.md`,
      hv_working_copy: null, hv_final: null, hv_start_utc: null, derived_pdf: null, compare_dir: DIR } },
    { message: 'HV completed.', outputs: outputs({ hv_metadata: `${DIR}/HV_METADATA_X.json` }), logLines: ['[DONE] HV finalize'] },
    ['[DONE] HV finalize']);
  const runs = [
    ended(1, 'cmd_compare', 'Compare', compareCall.args, { message: 'Compare completed.', outputs: outputs({ compare_dir: DIR }), logLines: COMPARE_LOG }, COMPARE_LOG),
    ended(2, 'cmd_export_hash_packets', 'Export hash packets', exportCall.args, { message: 'Export hash-packets completed.', outputs: outputs(), logLines: EXPORT_LOG }, EXPORT_LOG),
  ];
  for (const record of [runs, [...runs, finalize]]) {
    const again = await newBridgedPage(env.chrome.browser, env.server.url);
    await backEnd(again.page);
    await again.page.evaluate((w) => window.__test.restore(w), { runs: record });
    // The newest run's view is the one shown.
    const newest = record.length === 3 ? 'hv' : 'export';
    await again.page.locator('.status-block.success').waitFor();
    assert.equal(await view(again.page, newest).isVisible(), true, newest);
    const hv = record.length === 3 ? { title: 'HV finalize', message: 'HV completed.', log: '[DONE] HV finalize\n' } : NONE;
    assert.deepEqual(await everyView(again.page), { compare: COMPARE, export: EXPORT, 'prepare-zc': NONE, hv }, newest);
    // Each form holds what its run was started with.
    const rc = view(again.page, 'compare');
    assert.equal(await field(rc, 'Baseline source folder').inputValue(), '/ev/baseline');
    assert.equal(await field(rc, 'Output folder').inputValue(), '/out');
    await pill(again.page, 'Export packets');
    assert.equal(await field(view(again.page, 'export'), 'Output folder').inputValue(), '/exports');
    if (record.length === 3) {
      await pill(again.page, 'Human verification');
      const v = view(again.page, 'hv');
      assert.equal(await field(v, 'Compare folder').inputValue(), DIR);
      assert.equal(await field(v, 'Validator name').inputValue(), 'Ada Lovelace');
    }
    assert.deepEqual(again.errors, []);
    await again.context.close();
  }
});
