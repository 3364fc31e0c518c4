// After the window's web process died and the page was loaded again: the
// notice, the run that went on followed in the panel with the other run
// actions held back, and its result shown once the window hands it over.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';
import { newBridgedPage, outputs, view } from './fake-bridge.mjs';

const env = useBrowser(before, after);

async function restore(page, word) {
  await page.evaluate((w) => window.__test.restore(w), word);
}
const status = (page) => page.locator('#status-block');

test('a run still going on after a restart is followed to its result', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await page.evaluate(() => {
    const t = window.__test;
    t.logQueue = [];
    t.handlers.cmd_get_ui_log = () => ({ logLines: t.logQueue.length ? t.logQueue.shift() : [] });
  });
  await restore(page, { restarted: true, runs: [{ serial: 1, command: 'cmd_compare_zc', label: 'Compare ZC' }] });

  const notice = page.locator('.restart-notice');
  assert.equal(
    await notice.textContent(),
    'The page stopped unexpectedly and was loaded again. "Compare ZC" is still running; the log and the result follow below.',
  );
  await page.locator('.status-block.running').waitFor();
  assert.equal(await page.locator('#run-title').textContent(), 'Compare ZC');
  await page.evaluate(() => window.__test.logQueue.push(['[INFO] step 7 of 8']));
  await page.locator('#run-log').getByText('[INFO] step 7 of 8').waitFor();
  // On its own view, where no second run is offered while it goes on.
  assert.equal(await view(page, 'compare-zc').isVisible(), true);
  const run = view(page, 'compare-zc').getByRole('button', { name: 'Run compare ZC', exact: true });
  assert.equal(await run.getAttribute('aria-disabled'), 'true');

  await restore(page, {
    runs: [{
      serial: 1,
      command: 'cmd_compare_zc',
      label: 'Compare ZC',
      endedAt: Date.now(),
      ok: true,
      value: { message: 'Compare ZC completed.', outputs: outputs({ zc_dir: '/out/ZC' }), logLines: ['[INFO] step 1 of 8', '[DONE] /out'] },
    }],
  });
  await page.locator('.status-block.success').waitFor();
  assert.equal(await page.locator('#status-message').textContent(), 'Compare ZC completed.');
  assert.equal(await page.locator('#run-log').textContent(), '[INFO] step 1 of 8\n[DONE] /out\n');
  assert.equal(await page.locator('.status-outputs .output-input').inputValue(), '/out/ZC');
  assert.equal(await run.getAttribute('aria-disabled'), null);
  assert.match(await notice.textContent(), /has ended; its result is shown below\.$/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a failure, and a run that ended while the page was loading, show as such, timed from their start', async () => {
  const startedAt = Date.UTC(2026, 4, 3, 9, 0, 0);
  for (const [word, title, state, message, elapsed] of [
    [
      { command: 'cmd_compare', label: 'Compare', ok: false, value: 'HASH PARITY inputs missing', startedAt, endedAt: startedAt + 125_000 },
      'Compare',
      'status-block error',
      'HASH PARITY inputs missing',
      'Stopped after 00:02:05',
    ],
    [
      { command: 'cmd_export_hash_packets', label: 'Export hash packets', ok: true, startedAt, endedAt: startedAt + 42_000,
        args: { input: { source_root: '/ev/run', out_root: '/exports', zip_output: false, harvest_anywhere: false, strict: true, include_manifest_file_hash: false, emit_csv: false } },
        value: { message: 'Export hash-packets completed.', outputs: outputs(), logLines: [] } },
      'Export packets',
      'status-block success',
      'Export hash-packets completed.',
      'Took 00:00:42',
    ],
  ]) {
    const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
    // The run ended before the page was back: nothing is running any more.
    await restore(page, { restarted: true, runs: [] });
    const notice = page.locator('.restart-notice');
    assert.equal(await notice.textContent(), 'The page stopped unexpectedly and was loaded again.');
    await restore(page, { runs: [{ serial: 1, ...word }] });
    await page.locator('.status-block:not(.running)').waitFor();
    assert.equal(await status(page).getAttribute('class'), state, message);
    assert.equal(await page.locator('#status-message').textContent(), message);
    assert.equal(await page.locator('#run-title').textContent(), title);
    assert.equal(await page.locator('.status-elapsed').textContent(), elapsed);
    assert.equal(
      await notice.textContent(),
      'The page stopped unexpectedly and was loaded again. The run that went on meanwhile has ended; its result is shown below.',
    );
    assert.deepEqual(errors, []);
    await context.close();
  }
});

const DIR = '/out/ZC/COMPARE_BASELINE_vs_AUDIT';
const SENT = {
  baseline_source_root: '/ev/baseline',
  audit_source_root: '/ev/audit',
  out_root: '/out',
  baseline_packet_name: 'PACKET_KORVELv5_WEX3_RUN001',
  audit_packet_name: null,
  harvest_anywhere: true,
  strict: false,
  validate_twoha: true,
  mismatch_report: false,
  fail_on_invalid: true,
  include_manifest_file_hash: false,
  emit_csv: true,
  no_zc_zip: false,
};

/** A compare folder whose run failed parity: one pair missing, an HVT-A report. */
async function failedCompareFolder(page) {
  await page.evaluate((dir) => {
    const t = window.__test;
    const files = {
      'COMPARE_SUMMARY.json': JSON.stringify({
        result: 'HASH PARITY FAIL',
        counts: { source_valid_rows: 100000, windows_valid_rows: 99999, source_invalid_rows: 0, windows_invalid_rows: 0, missing_count: 1, extras_count: 0 },
        fingerprints: { match: false },
        warnings: [],
      }),
      'MISSING_GLOBAL.ndjson': JSON.stringify({ ripemd160: 'r'.repeat(40), sha256: 'a'.repeat(64) }) + '\n',
      'EXTRAS_GLOBAL.ndjson': '',
    };
    t.handlers.cmd_read_text_file = (a) => {
      const name = a.path.slice(dir.length + 1);
      if (!a.path.startsWith(dir + '/') || !(name in files)) throw 'No such file or directory (os error 2)';
      return { content: files[name], truncated: false };
    };
    t.handlers.cmd_find_hvt_report = () => dir + '/HVT_A_REPORT_KORVEL.md';
    t.handlers.cmd_find_hvt_packet_summary = () => null;
  }, DIR);
}

test('a compare that went on shows as a page that never died would: form, sources, clock, log, verdict, differences, report', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await failedCompareFolder(page);
  await page.evaluate(() => {
    const t = window.__test;
    t.logQueue = [['[INFO] after the restart']];
    t.handlers.cmd_get_ui_log = () => ({ logLines: t.logQueue.length ? t.logQueue.shift() : [] });
  });
  // The lost page started it 75 s ago, with the Compare form as it stood.
  const startedAt = Date.now() - 75_000;
  const args = { input: SENT };
  await restore(page, { restarted: true, runs: [{ serial: 1, command: 'cmd_compare', label: 'Compare', args, startedAt }] });
  await page.locator('.status-block.running').waitFor();

  const v = view(page, 'compare');
  assert.equal(await v.isVisible(), true);
  const field = (label) => v.getByLabel(label, { exact: true });
  assert.equal(await field('Baseline source folder').inputValue(), '/ev/baseline');
  assert.equal(await field('Audit source folder').inputValue(), '/ev/audit');
  assert.equal(await field('Output folder').inputValue(), '/out');
  assert.equal(await field('Baseline packet name').inputValue(), 'PACKET_KORVELv5_WEX3_RUN001');
  assert.equal(await field('Audit packet name').inputValue(), '');
  const checked = {};
  for (const label of ['Harvest anywhere', 'Strict', 'Check .2ha against .hash', 'Write a mismatch list', 'Invalid rows fail parity', 'Also write CSV manifests']) {
    checked[label] = await field(label).isChecked();
  }
  assert.deepEqual(checked, {
    'Harvest anywhere': true,
    Strict: false,
    'Check .2ha against .hash': true,
    'Write a mismatch list': false,
    'Invalid rows fail parity': true,
    'Also write CSV manifests': true,
  });
  assert.match(await page.locator('.status-elapsed').textContent(), /^Elapsed 00:01:1[5-9]$/);
  await page.locator('#run-log').getByText('[INFO] after the restart').waitFor();

  const log = ['[INFO] Compare started', '[INFO] Harvesting baseline', '[INFO] after the restart', '[DONE] /out'];
  await restore(page, {
    runs: [{
      serial: 1,
      command: 'cmd_compare',
      label: 'Compare',
      args,
      startedAt,
      endedAt: startedAt + 80_000,
      ok: true,
      value: { message: 'Compare completed.', outputs: outputs({ compare_dir: DIR, duration_hhmmss: '00:01:20' }), logLines: log },
    }],
  });
  await page.locator('#diff-heading').waitFor();
  await page.getByRole('button', { name: 'Start human verification of this report' }).waitFor();

  assert.equal(await status(page).getAttribute('class'), 'status-block error');
  assert.equal(await page.locator('#status-message').textContent(), 'Compare completed: HASH PARITY FAIL');
  assert.equal(await page.locator('#verdict').textContent(), 'HASH PARITY FAIL');
  assert.equal(await page.locator('.diff-part').first().locator('.diff-title').textContent(), 'Missing pairs (in baseline, not in audit): 1');
  const rows = async (within) => {
    const out = [];
    for (const row of await page.locator(`${within} .output-row`).all()) {
      out.push([await row.locator('label, .output-label').textContent(), await row.locator('input, .output-text').first().evaluate((e) => e.value ?? e.textContent)]);
    }
    return out;
  };
  assert.deepEqual(await rows('#run-subject'), [
    ['Baseline source folder', '/ev/baseline'],
    ['Audit source folder', '/ev/audit'],
  ]);
  assert.deepEqual(await rows('.compare-extras'), [['HVT-A report', `${DIR}/HVT_A_REPORT_KORVEL.md`]]);
  assert.deepEqual(await rows('.status-outputs:not(.status-subject)'), [
    ['Compare folder', DIR],
    ['Duration (hh:mm:ss)', '00:01:20'],
  ]);
  assert.equal(await page.locator('#run-log').textContent(), log.map((l) => l + '\n').join(''));
  assert.deepEqual(errors, []);
  await context.close();
});

test('the notice can be dismissed from the keyboard, and goes when the next run starts', async () => {
  for (const leave of ['next run', 'keyboard']) {
    const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
    await restore(page, { restarted: true, runs: [] });
    await restore(page, {
      runs: [{ serial: 1, command: 'cmd_compare_zc', label: 'Compare ZC', ok: true, startedAt: Date.now() - 5000, endedAt: Date.now(),
        args: { input: { path: '/carry/ZC.zip', strict: false, validate_twoha: true, mismatch_report: true, fail_on_invalid: true, clear_existing_zc: false } },
        value: { message: 'Compare ZC completed.', outputs: outputs({ zc_dir: '/carry/ZC' }), logLines: [] } }],
    });
    await page.locator('.status-block.success').waitFor();
    const notice = page.locator('.restart-notice');
    assert.equal(await notice.count(), 1, leave);
    if (leave === 'keyboard') {
      await page.getByRole('button', { name: 'Dismiss this notice' }).focus();
      await page.keyboard.press('Enter');
      assert.equal(await notice.count(), 0);
      // The focus stays in the page, not on a button that is gone.
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'workspace');
    } else {
      await page.evaluate(() => {
        window.__test.handlers.cmd_compare_zc = () => new Promise(() => {});
      });
      await page.getByRole('button', { name: 'Compare ZC', exact: true }).click();
      const zc = view(page, 'compare-zc');
      await zc.getByLabel('ZC archive or folder', { exact: true }).fill('/carry/ZC-2');
      await zc.getByRole('button', { name: 'Run compare ZC' }).click();
      await page.locator('.status-block.running').waitFor();
      assert.equal(await notice.count(), 0);
    }
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('a run is followed once, however often word of it comes: one result, each log line once', async () => {
  const startedAt = Date.now() - 30_000;
  const run = { serial: 1, command: 'cmd_prepare_zc', label: 'Prepare ZC', startedAt };
  const log = ['[INFO] Prepare ZC started', '[INFO] Harvesting baseline', '[OK] ZC archive written to /out/ZC.zip', '[DONE] /out'];
  const result = { ...run, endedAt: startedAt + 20_000, ok: true,
    value: { message: 'Prepare ZC completed.', outputs: outputs({ zc_dir: '/out/ZC' }), logLines: log } };
  for (const [order, words] of [
    // The reply handed over a second time.
    ['result twice', [{ restarted: true, runs: [run] }, { runs: [result] }, { runs: [result] }]],
    // The run named as running after its reply came.
    ['running after its result', [{ runs: [result] }, { restarted: true, runs: [run] }]],
  ]) {
    const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
    await page.evaluate((tail) => {
      const t = window.__test;
      // The run's last lines still wait in the live log, as they do for a
      // run that ended while the page was loading.
      t.logQueue = [tail];
      t.handlers.cmd_get_ui_log = () => ({ logLines: t.logQueue.length ? t.logQueue.shift() : [] });
      t.handlers.cmd_dir_exists = () => false;
      t.handlers.cmd_dir_is_empty = () => 'path is not a directory';
    }, log.slice(2));
    for (const word of words) {
      await restore(page, word);
      await page.locator('restarted' in word ? '.restart-notice' : '.status-block.success').waitFor();
    }
    assert.equal(await status(page).getAttribute('class'), 'status-block success', order);
    assert.equal(await page.locator('#status-message').textContent(), 'Prepare ZC completed.', order);
    assert.equal(await page.locator('#run-log').textContent(), log.map((l) => l + '\n').join(''), order);
    assert.equal(await page.locator('.log-count').textContent(), '4 lines', order);
    assert.deepEqual(errors, [], order);
    await context.close();
  }
});

test('each load shows the runs of the session: the newest on its own view with its file log, the others in their forms', async () => {
  const startedAt = Date.now() - 60_000;
  const compare = { serial: 3, command: 'cmd_compare', label: 'Compare', args: { input: SENT }, startedAt, endedAt: startedAt + 20_000,
    ok: true, value: { message: 'Compare completed.', outputs: outputs({ compare_dir: DIR }), logLines: ['[DONE] compare'] },
    logLines: ['[DONE] compare'] };
  const fileLog = ['[INFO] HV finalize started', '[INFO] FINAL envelope written', '[DONE] HV finalize'];
  const finalize = { serial: 7, command: 'cmd_hv_finalize', label: 'HV finalize', startedAt: startedAt + 30_000, endedAt: startedAt + 31_000,
    args: { input: { confirmed_initials: 'AB', validator_name: 'Ada Lovelace', hv_start_artifact: `${DIR}/HV_START_ENVELOPE_X.md`,
      hv_working_copy: `${DIR}/AB_WorkingCopy_HV_START_ENVELOPE_X.md`, hv_final: null, hv_start_utc: null, derived_pdf: null, compare_dir: DIR } },
    ok: true,
    value: { message: 'HV completed.', outputs: outputs({ hv_metadata: `${DIR}/HV_METADATA_KORVELv5___X.json` }),
      // What the reply carried may be short of, or repeat, what the file holds.
      logLines: [...fileLog, ...fileLog.slice(1)] },
    logLines: fileLog };
  for (const restarted of [false, true]) {
    const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
    await restore(page, restarted ? { restarted: true, runs: [compare, finalize] } : { runs: [compare, finalize] });
    await page.locator('.status-block.success').waitFor();
    assert.equal(await view(page, 'hv').isVisible(), true, `restarted: ${restarted}`);
    assert.equal(await view(page, 'compare').isVisible(), false);
    assert.equal(await page.locator('#run-title').textContent(), 'HV finalize');
    assert.equal(await page.locator('#status-message').textContent(), 'HV completed.');
    assert.equal(await page.locator('#run-log').textContent(), fileLog.map((l) => l + '\n').join(''));
    assert.equal(await page.locator('.log-count').textContent(), '3 lines');
    assert.equal(await view(page, 'hv').getByLabel('Validator name', { exact: true }).inputValue(), 'Ada Lovelace');
    const c = view(page, 'compare');
    assert.equal(await c.getByLabel('Baseline source folder', { exact: true }).inputValue(), '/ev/baseline');
    assert.equal(await c.getByLabel('Output folder', { exact: true }).inputValue(), '/out');
    assert.equal(await page.locator('.restart-notice').count(), restarted ? 1 : 0);
    // The same record again (a second word of it) changes nothing.
    await restore(page, { runs: [compare, finalize] });
    assert.equal(await page.locator('#run-log').textContent(), fileLog.map((l) => l + '\n').join(''));
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('a run followed after a load asks after its end when the window\'s word of it was lost', async () => {
  const startedAt = Date.now() - 10_000;
  const run = { serial: 4, command: 'cmd_compare_zc', label: 'Compare ZC', startedAt,
    args: { input: { path: '/carry/ZC.zip', strict: false, validate_twoha: true, mismatch_report: true, fail_on_invalid: true, clear_existing_zc: false } } };
  const end = { ...run, endedAt: startedAt + 9_000, ok: true,
    value: { message: 'Compare ZC completed.', outputs: outputs({ zc_dir: '/carry/ZC' }), logLines: ['[DONE] /carry'] }, logLines: ['[DONE] /carry'] };
  for (const [then, state, message] of [
    [{ runs: [end], unknown: [] }, 'status-block success', 'Compare ZC completed.'],
    // The window holds the run no more: no end can come.
    [{ runs: [], unknown: [4] }, 'status-block error', 'Compare ZC: its result did not reach the page.'],
  ]) {
    const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
    // The page's clock stands still but when the test moves it on: a machine
    // slow enough to spend a round of asking on the page's load would
    // otherwise ask once more than the test counts.
    await page.clock.install();
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.evaluate((running) => {
      const t = window.__test;
      t.asked = [];
      t.answer = { runs: [running], unknown: [] };
      t.handlers['bridge:runs'] = (a) => {
        t.asked.push(a.serials);
        return t.answer;
      };
    }, run);
    await restore(page, { restarted: true, runs: [run] });
    await page.locator('.status-block.running').waitFor();
    // Still going on when first asked; the window's word of its end never
    // comes, and the next question learns it.
    await page.clock.runFor(3000);
    await page.waitForFunction(() => window.__test.asked.length === 1);
    assert.equal(await status(page).getAttribute('class'), 'status-block running');
    await page.evaluate((answer) => {
      window.__test.answer = answer;
    }, then);
    await page.clock.runFor(3000);
    await page.locator('.status-block:not(.running)').waitFor();
    assert.equal(await status(page).getAttribute('class'), state, message);
    assert.equal(await page.locator('#status-message').textContent(), message);
    assert.deepEqual(await page.evaluate(() => window.__test.asked), [[4], [4]]);
    // Asked no more once its end is known.
    await page.clock.runFor(10_000);
    assert.equal(await page.evaluate(() => window.__test.asked.length), 2);
    assert.equal(await view(page, 'compare-zc').getByRole('button', { name: 'Run compare ZC' }).getAttribute('aria-disabled'), null);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('a load shows the view of the newest run, whichever view had a run first', async () => {
  const startedAt = Date.now() - 60_000;
  const ended = (serial, at, run) => ({ serial, startedAt: startedAt + at, endedAt: startedAt + at + 5_000, ok: true, ...run });
  const envelope = `${DIR}/HV_START_ENVELOPE_X.md`;
  // HV start, then an export, then HV finalize: the HV view had the first
  // run, the export's came between its two.
  const hvStart = ended(1, 0, { command: 'cmd_hv_start_preview', label: 'HV START preview',
    args: { input: { report: `${DIR}/HVT_A_REPORT_KORVEL.md`, validator_name: 'Ada Lovelace', validator_initials: 'AB' } },
    value: { message: 'HV preview generated.', outputs: outputs({ hv_start_envelope: envelope }), logLines: [] } });
  const exported = ended(2, 10_000, { command: 'cmd_export_hash_packets', label: 'Export hash packets',
    args: { input: { source_root: '/ev/run', out_root: '/exports', zip_output: false, harvest_anywhere: false, strict: true, include_manifest_file_hash: false, emit_csv: false } },
    value: { message: 'Export hash-packets completed.', outputs: outputs(), logLines: [] } });
  const finalize = ended(3, 20_000, { command: 'cmd_hv_finalize', label: 'HV finalize',
    args: { input: { confirmed_initials: 'AB', validator_name: 'Ada Lovelace', hv_start_artifact: envelope,
      hv_working_copy: `${DIR}/AB_WorkingCopy_HV_START_ENVELOPE_X.md`, hv_final: null, hv_start_utc: null, derived_pdf: null, compare_dir: DIR } },
    value: { message: 'HV completed.', outputs: outputs({ hv_metadata: `${DIR}/HV_METADATA_KORVELv5___X.json` }), logLines: [] } });
  for (const restarted of [false, true]) {
    const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
    const runs = [hvStart, exported, finalize];
    await restore(page, restarted ? { restarted: true, runs } : { runs });
    await page.locator('.status-block.success').waitFor();
    assert.equal(await view(page, 'hv').isVisible(), true, `restarted: ${restarted}`);
    assert.equal(await view(page, 'export').isVisible(), false);
    assert.equal(await page.locator('#run-title').textContent(), 'HV finalize');
    assert.equal(await page.locator('#status-message').textContent(), 'HV completed.');
    // The export's run waits under its own form.
    await page.getByRole('button', { name: 'Export packets', exact: true }).click();
    await page.locator('#run-title', { hasText: 'Export packets' }).waitFor();
    assert.equal(await view(page, 'export').getByLabel('Source folder', { exact: true }).inputValue(), '/ev/run');
    assert.deepEqual(errors, []);
    await context.close();
  }
});
