// Before a run: the sources are checked and named; a folder compared with
// itself is asked about. After it: a failure says its cause and what to do,
// the output folder is checked again, and a comparison says which folders it
// compared and which files differ.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';
import { newBridgedPage, answerHeld, callsOf, holdCalls, outputs, view } from './fake-bridge.mjs';

const env = useBrowser(before, after);
const field = (v, label) => v.getByLabel(label, { exact: true });

/** A small file system for the folder commands: `folders` exist as folders,
 *  `files` as files, every other path is missing. */
async function disk(page, folders, files = []) {
  await page.evaluate(
    ([folders, files]) => {
      const t = window.__test;
      t.folders = new Set(folders);
      t.files = new Set(files);
      t.handlers.cmd_dir_exists = (a) => t.folders.has(a.path.trim());
      t.handlers.cmd_dir_is_empty = (a) => {
        const p = a.path.trim();
        if (t.files.has(p)) throw 'path is not a directory';
        return !t.full?.has(p);
      };
    },
    [folders, files],
  );
}

async function fillSides(v, labels, paths) {
  for (const [i, label] of labels.entries()) await field(v, label).fill(paths[i]);
}

test('a source that is missing or a file is named in its field and nothing runs', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await disk(page, ['/ev/audit', '/ev/one'], ['/ev/file.txt']);
  const cases = [
    { pill: 'Compare', id: 'compare', labels: ['Baseline source folder', 'Audit source folder', 'Output folder'], button: 'Run compare', command: 'cmd_compare' },
    { pill: 'Prepare ZC', id: 'prepare-zc', labels: ['Baseline source folder', 'Audit source folder', 'Output folder'], button: 'Run prepare ZC', command: 'cmd_prepare_zc' },
    { pill: 'Compare packets', id: 'compare-packets', labels: ['Reference export folder (Tk)', 'Audit target export folder (Tn)', 'Output folder'], button: 'Run compare packets', command: 'cmd_compare_packets' },
  ];
  for (const c of cases) {
    await page.getByRole('button', { name: c.pill, exact: true }).click();
    const v = view(page, c.id);
    await fillSides(v, c.labels, ['/ev/gone', '/ev/file.txt', '/out/new']);
    await v.getByRole('button', { name: c.button, exact: true }).click();
    await v.getByText(`${c.labels[0]}: no folder could be found or read at /ev/gone`).waitFor();
    await v.getByText(`${c.labels[1]}: /ev/file.txt is a file, not a folder`).waitFor();
    assert.ok(await field(v, c.labels[0]).evaluate((el) => el === document.activeElement), c.id);
    assert.equal(await field(v, c.labels[1]).getAttribute('aria-invalid'), 'true');
    assert.equal((await callsOf(page, c.command)).length, 0, c.id);
  }
  await page.getByRole('button', { name: 'Export packets', exact: true }).click();
  const ex = view(page, 'export');
  await fillSides(ex, ['Source folder', 'Output folder'], ['/ev/gone ', '/exports']);
  await ex.getByRole('button', { name: 'Run export' }).click();
  await ex.getByText('Source folder: no folder could be found or read at /ev/gone').waitFor();
  await page.getByRole('button', { name: 'Compare ZC', exact: true }).click();
  const zc = view(page, 'compare-zc');
  await field(zc, 'ZC archive or folder').fill('/carry/ZC.zip');
  await zc.getByRole('button', { name: 'Run compare ZC' }).click();
  await zc.getByText('ZC archive or folder: no file or folder could be found or read at /carry/ZC.zip').waitFor();
  assert.equal((await callsOf(page, 'cmd_export_hash_packets')).length + (await callsOf(page, 'cmd_compare_zc')).length, 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a corrected field loses its error as it is typed, and the Run button stays where it was', async () => {
  const cases = [
    { pill: 'Compare', id: 'compare', button: 'Run compare', command: 'cmd_compare', filled: [['Baseline source folder', '/ev/b']], source: 'Audit source folder' },
    { pill: 'Export packets', id: 'export', button: 'Run export', command: 'cmd_export_hash_packets', filled: [], source: 'Source folder' },
  ];
  for (const c of cases) {
    const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
    await disk(page, ['/ev/b', '/ev/a']);
    await page.evaluate((cmd) => {
      window.__test.handlers[cmd] = () => new Promise(() => {});
    }, c.command);
    await page.getByRole('button', { name: c.pill, exact: true }).click();
    const v = view(page, c.id);
    for (const [label, value] of c.filled) await field(v, label).fill(value);
    await field(v, c.source).fill('/ev/gone');
    const run = v.getByRole('button', { name: c.button, exact: true });
    await run.click();
    await v.getByText('Output folder is required.').waitFor();
    await field(v, 'Output folder').fill('/out');
    await v.getByText('Output folder is required.').waitFor({ state: 'hidden' });
    await run.click();
    await v.getByText(`${c.source}: no folder could be found or read at /ev/gone`).waitFor();
    const at = (await run.boundingBox()).y;

    // Checked again as typed, without leaving the field: still wrong, then right.
    await field(v, c.source).fill('/ev/gone2');
    await v.getByText(`${c.source}: no folder could be found or read at /ev/gone2`).waitFor();
    await field(v, c.source).fill('/ev/a');
    await v.getByText(`${c.source}: no folder could be found`, { exact: false }).waitFor({ state: 'hidden' });
    assert.equal(await field(v, c.source).getAttribute('aria-invalid'), null, c.id);
    assert.equal((await run.boundingBox()).y, at, c.id);

    // The click that leaves the field lands on the button.
    await run.click();
    await page.locator('.status-block.running').waitFor();
    assert.equal((await callsOf(page, c.command)).length, 1, c.id);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

/** A compare whose reply and later log lines the test scripts. */
async function scriptCompare(page, reply, logAfter = []) {
  await page.evaluate(
    ([reply, logAfter]) => {
      const t = window.__test;
      t.logAfter = logAfter;
      t.handlers.cmd_get_ui_log = () => ({ logLines: t.ended && t.logAfter.length ? t.logAfter.shift() : [] });
      t.handlers.cmd_compare = () => {
        t.ended = true;
        return reply.fail ? Promise.reject(reply.fail) : reply;
      };
      t.handlers.cmd_find_hvt_report ??= () => null;
      t.handlers.cmd_find_hvt_packet_summary ??= () => null;
      t.handlers.cmd_read_text_file ??= () => {
        throw 'No such file or directory (os error 2)';
      };
    },
    [reply, logAfter],
  );
}

async function runCompare(page, baseline = '/ev/b', audit = '/ev/a', out = '/out') {
  const v = view(page, 'compare');
  await fillSides(v, ['Baseline source folder', 'Audit source folder', 'Output folder'], [baseline, audit, out]);
  await v.getByRole('button', { name: 'Run compare' }).click();
  return v;
}

test('a failed run shows its cause from the last log line, and what to do when its output exists', async () => {
  const cases = [
    {
      name: 'a missing path deep in the chain',
      fail: 'source-root',
      log: [['[INFO] Harvesting baseline'], [], ['[ERROR] source-root: /ev/b: No such file or directory (os error 2)']],
      cause: 'Cause: source-root: /ev/b: No such file or directory (os error 2)',
      advice: null,
    },
    {
      name: 'an output left by an earlier run',
      fail: 'out-root already exists (must not exist): /out/ZC/02_AUDIT_HASHES/BASELINE',
      log: [['[ERROR] out-root already exists (must not exist): /out/ZC/02_AUDIT_HASHES/BASELINE']],
      cause: null,
      advice: /Choose another output folder, or empty this one with “Empty this folder…”/,
    },
    {
      name: 'a message over two lines said again in one',
      fail: 'Source root not found or not a directory:\n    /ev/b',
      log: [['[ERROR] Source root not found or not a directory: /ev/b']],
      cause: null,
      advice: null,
    },
  ];
  for (const c of cases) {
    const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
    await scriptCompare(page, { fail: c.fail }, c.log);
    await runCompare(page);
    await page.locator('.status-block.error').waitFor();
    assert.equal(await page.locator('#status-message').textContent(), c.fail, c.name);
    if (c.cause) await page.locator('#status-cause').getByText(c.cause, { exact: true }).waitFor();
    await page.locator('#run-log').getByText(c.log.at(-1)[0]).waitFor();
    await page.waitForFunction(() => window.__test.logAfter.length === 0);
    // The run lets its actions go only once its cause and advice are settled
    // (Finalize waits for its review as well, whatever the runs do).
    await page.waitForFunction(() =>
      Array.from(document.querySelectorAll('.run-action[aria-disabled="true"]')).every(
        (b) => b.textContent.trim() === 'Finalize verification',
      ),
    );
    if (!c.cause) assert.equal(await page.locator('#status-cause').isHidden(), true, c.name);
    if (c.advice) assert.match(await page.locator('#status-advice').textContent(), c.advice);
    else assert.equal(await page.locator('#status-advice').isHidden(), true, c.name);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('a folder compared with itself is asked about first; the result names what was compared', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await scriptCompare(page, {
    message: 'Compare completed.',
    outputs: outputs({ compare_dir: '/out/ZC/COMPARE_BASELINE_vs_AUDIT', duration_hhmmss: '00:00:03' }),
    logLines: ['[OK] done'],
  });
  const v = await runCompare(page, '/ev/run-1/', '/ev/x/../run-1');
  const dlg = page.getByRole('alertdialog', { name: 'Compare a folder with itself?' });
  assert.deepEqual(await dlg.locator('.confirm-target-path').allTextContents(), ['/ev/run-1/', '/ev/x/../run-1']);
  await dlg.getByRole('button', { name: 'Cancel' }).click();
  assert.equal((await callsOf(page, 'cmd_compare')).length, 0);

  await v.getByRole('button', { name: 'Run compare' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Run anyway' }).click();
  await page.locator('.status-block.success').waitFor();
  assert.equal((await callsOf(page, 'cmd_compare')).length, 1);
  const rows = await page.locator('#run-panel .output-row').evaluateAll((els) =>
    els.map((r) => [r.querySelector('label, .output-label').textContent, r.querySelector('input, .output-text').value ?? r.querySelector('.output-text').textContent]),
  );
  assert.deepEqual(rows.slice(0, 4), [
    ['Baseline source folder', '/ev/run-1/'],
    ['Audit source folder', '/ev/x/../run-1'],
    ['Compare folder', '/out/ZC/COMPARE_BASELINE_vs_AUDIT'],
    ['Duration (hh:mm:ss)', '00:00:03'],
  ]);
  // One clock: the back end's duration, not the page's own beside it.
  assert.equal(await page.locator('.status-elapsed').isHidden(), true);
  assert.equal(await page.locator('.log-count').textContent(), '1 line');

  // Distinct folders run without a question.
  await runCompare(page, '/ev/run-1', '/ev/run-2');
  await page.waitForFunction(() => window.__test.calls.filter((c) => c.cmd === 'cmd_compare').length === 2);
  assert.equal(await page.locator('dialog').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the question of a folder compared with itself is not asked over another tab', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  // The sources lie on a share whose looks answer only when the test says.
  await holdCalls(page, 'cmd_dir_exists', '/share/');
  const v = view(page, 'compare');
  await fillSides(v, ['Baseline source folder', 'Audit source folder', 'Output folder'], ['/share/run-1', '/share/run-1', '/out']);
  await v.getByRole('button', { name: 'Run compare' }).click();
  await page.getByRole('button', { name: 'Export packets', exact: true }).click();
  await answerHeld(page, 'cmd_dir_exists', '/share/run-1', { value: true });
  await answerHeld(page, 'cmd_dir_exists', '/share/run-1', { value: true });
  assert.equal(await page.getByRole('alertdialog').count(), 0);
  assert.equal((await callsOf(page, 'cmd_compare')).length, 0);

  // Asked for again on its own tab, it is asked.
  await page.getByRole('button', { name: 'Compare', exact: true }).click();
  await v.getByRole('button', { name: 'Run compare' }).click();
  await answerHeld(page, 'cmd_dir_exists', '/share/run-1', { value: true });
  await answerHeld(page, 'cmd_dir_exists', '/share/run-1', { value: true });
  const dlg = page.getByRole('alertdialog', { name: 'Compare a folder with itself?' });
  await dlg.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(errors, []);
  await context.close();
});

test('the output folder is checked again after every run', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await disk(page, ['/ev/b', '/ev/a']);
  await scriptCompare(page, { message: 'Compare completed.', outputs: outputs({ compare_dir: '/out/ZC/COMPARE_BASELINE_vs_AUDIT' }), logLines: [] });
  await page.evaluate(() => {
    const t = window.__test;
    const run = t.handlers.cmd_compare;
    // The run creates the output folder and fills it.
    t.handlers.cmd_compare = (a) => {
      t.folders.add('/out');
      t.full = new Set(['/out']);
      return run(a);
    };
  });
  const v = view(page, 'compare');
  await field(v, 'Output folder').fill('/out');
  await field(v, 'Output folder').dispatchEvent('change');
  await v.getByText('New folder: the run creates it.').waitFor();
  await runCompare(page);
  await page.locator('.status-block.success').waitFor();
  await v.getByText('Not empty: a run fails where an earlier run left its folders.').waitFor();
  await v.getByRole('button', { name: 'Empty this folder…' }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

const SHA = (n) => n.toString(16).padStart(64, '0');
const RMD = (n) => n.toString(16).padStart(40, 'a');

test('a FAIL shows which pairs differ, moves and swaps, and a readable report, with the verdict in view and focused', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url, { viewport: { width: 900, height: 680 } });
  const dir = '/out/ZC/COMPARE_BASELINE_vs_AUDIT';
  await page.evaluate(
    ([dir, missing, extras]) => {
      const t = window.__test;
      const row = (origin, [sha, rmd, name]) => JSON.stringify({ origin, ripemd160: rmd, sample: { basename: name, run_id: null, bundle_id: null, sha256: sha, ripemd160: rmd }, sha256: sha });
      const files = {
        'COMPARE_SUMMARY.json': JSON.stringify({
          result: 'HASH PARITY FAIL',
          counts: { source_valid_rows: 20000, windows_valid_rows: 19989, source_invalid_rows: 0, windows_invalid_rows: 0, missing_count: 12, extras_count: 1 },
          fingerprints: { match: false },
          warnings: [],
        }),
        'MISSING_GLOBAL.ndjson': missing.map((m) => row('SOURCE', m)).join('\n') + '\n',
        'EXTRAS_GLOBAL.ndjson': extras.map((m) => row('WINDOWS', m)).join('\n') + '\n',
        'MOVE_CANDIDATES.ndjson':
          JSON.stringify({ audit_counts: {}, baseline_counts: {}, class: 'MOVED', deltas: {}, evidence: 'X', moves: [{ from: 'a'.repeat(64), to: 'guid-b', n: 1 }], ripemd160: 'r', sha256: 'movedsha' }) + '\n',
        'SWAP_CANDIDATES.ndjson':
          JSON.stringify({ container_a: 'guid-c', container_b: 'guid-d', evidence: 'Y', file_1: { sha256: 'swap1', ripemd160: 'x', dir: 'c->d' }, file_2: { sha256: 'swap2', ripemd160: 'y', dir: 'd->c' }, swap_id: 'id' }) + '\n',
        'SUMMARY.json': JSON.stringify({ moved_pairs: 1, swap_candidates: 1 }),
        'HVT_A_REPORT.md': [
          '# HVT-A Report',
          '## 2) Evidence hash-set diff (canonical)',
          '- Missing hash pairs: **12**',
          '- Extra hash pairs: **1**',
          '',
          '| # | diff_type | sha256 |',
          '|---|----------|--------|',
          '| 1 | missing | `abc` |',
          '',
          '```json',
          '{"a": "<img src=x onerror=window.__pwned=1>"}',
          '```',
          '> Note: <script>window.__pwned=2</script>',
        ].join('\n'),
      };
      t.handlers.cmd_read_text_file = (a) => {
        const name = a.path.slice(dir.length + 1);
        if (!a.path.startsWith(dir + '/') || !(name in files)) throw 'No such file or directory (os error 2)';
        return { content: files[name], truncated: false };
      };
      t.handlers.cmd_find_hvt_report = () => dir + '/HVT_A_REPORT.md';
    },
    [
      dir,
      Array.from({ length: 12 }, (_, i) => [SHA(i + 1), RMD(i + 1), `f${i + 1}.hash`]),
      [[SHA(99), RMD(99), 'x.hash']],
    ],
  );
  await scriptCompare(page, {
    message: 'Compare completed.',
    outputs: outputs({ compare_dir: dir, duration_hhmmss: '00:00:09' }),
    logLines: Array.from({ length: 60 }, (_, i) => `[INFO] step ${i}`),
  });
  await runCompare(page);
  await page.locator('#diff-heading').waitFor();

  // Completion and verdict read as one, in red.
  assert.equal(await page.locator('#status-message').textContent(), 'Compare completed: HASH PARITY FAIL');
  assert.equal(await page.locator('#status-block').getAttribute('class'), 'status-block error');
  // The verdict is focused and on screen.
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'verdict');
  const box = await page.locator('#verdict').boundingBox();
  assert.ok(box.y >= 0 && box.y + box.height <= 680, `verdict at ${box.y}`);
  // Figures grouped by thousands.
  assert.equal(await page.locator('.verdict-counts dt:has-text("Baseline valid rows") + dd').textContent(), '20,000');

  const table = (name) => page.getByRole('region', { name, exact: true }).locator('tbody tr');
  const missing = table('Missing pairs (in baseline, not in audit)');
  assert.equal(await missing.count(), 10);
  assert.deepEqual(await missing.first().locator('td').allTextContents(), ['1', SHA(1), RMD(1)]);
  await page.getByText('Showing the first 10 of 12.').waitFor();
  assert.deepEqual(await table('Extra pairs (in audit, not in baseline)').first().locator('td').allTextContents(), ['1', SHA(99), RMD(99)]);
  assert.deepEqual(await table('Moved pairs (between containers)').first().locator('td').allTextContents(), ['1', 'movedsha', 'aaaaaaaaaaaa… → guid-b (1)']);
  assert.deepEqual(await table('Swap candidates').first().locator('td').allTextContents(), ['1', 'guid-c\nguid-d', 'swap1', 'swap2']);

  // The report reads as a document, its content as text only.
  await page.getByRole('button', { name: 'Show report here' }).click();
  const report = page.getByRole('region', { name: 'HVT-A report text', exact: true });
  await report.getByRole('heading', { name: 'Evidence hash-set diff (canonical)' }).waitFor();
  assert.deepEqual(await report.locator('li').allTextContents(), ['Missing hash pairs: 12', 'Extra hash pairs: 1']);
  assert.equal(await report.locator('li strong').first().textContent(), '12');
  assert.deepEqual(await report.locator('table td').allTextContents(), ['1', 'missing', 'abc']);
  assert.equal(await report.locator('pre code').textContent(), '{"a": "<img src=x onerror=window.__pwned=1>"}');
  assert.equal(await report.locator('blockquote').textContent(), 'Note: <script>window.__pwned=2</script>');
  assert.equal(await report.locator('img, script').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a compare without manifests on one side says which side, and what it skipped', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  const dir = '/out/ZC/COMPARE_BASELINE_vs_AUDIT';
  await page.evaluate((dir) => {
    const summary = JSON.stringify({ result: 'HASH PARITY PASS', counts: {}, fingerprints: { match: true }, warnings: ['Swap detection not run (missing manifests).'] });
    window.__test.handlers.cmd_read_text_file = (a) => {
      if (a.path === `${dir}/COMPARE_SUMMARY.json`) return { content: summary, truncated: false };
      throw 'No such file or directory (os error 2)';
    };
  }, dir);
  // As the run logs it: the ZC lane, then the compare, each name the side.
  const noManifests = '[WARN] No manifest_*.csv found under audit source: /ev/a';
  await scriptCompare(page, {
    message: 'Compare completed.',
    outputs: outputs({ compare_dir: dir, duration_hhmmss: '00:00:02' }),
    logLines: [noManifests, '[WARN] Skipping ESF export.', '[INFO] compared', noManifests, '[WARN] Skipping ESF, ZC manifests, swaps, and HVT-A finalize.'],
  });
  await runCompare(page);
  const said = page.locator('#run-panel .manifests-missing');
  await said.waitFor();
  assert.deepEqual(await said.locator('li').allTextContents(), ['The audit source folder holds no manifest_*.csv file: /ev/a']);
  await said.getByText('The manifest sets, the zero-custody manifests, swap detection and the HVT-A report were skipped, so no human verification can start from this comparison.', { exact: false }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Start human verification of this report' }).count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('prepare ZC shows the archive it wrote; a second compare ZC points at the replace option', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await disk(page, ['/ev/b', '/ev/a', '/out', '/carry'], ['/out/ZC.zip', '/carry/ZC.zip']);
  await page.evaluate(() => {
    const t = window.__test;
    t.handlers.cmd_get_ui_log = () => ({ logLines: t.zcFailed ? ['[ERROR] ZC folder already exists next to zip: /carry/ZC'] : [] });
    t.handlers.cmd_prepare_zc = () => ({
      message: 'Prepare ZC completed.',
      outputs: { compare_dir: null, duration_hhmmss: null, zc_zip: null, zc_dir: '/out', hv_start_envelope: null, hv_working_copy: null, hv_final: null, hv_metadata: null },
      logLines: ['[OK] ZC archive written to /out/ZC.zip'],
    });
    t.handlers.cmd_compare_zc = () => {
      t.zcFailed = true;
      return Promise.reject('ZC folder already exists next to zip: /carry/ZC');
    };
  });
  await page.getByRole('button', { name: 'Prepare ZC', exact: true }).click();
  const v = view(page, 'prepare-zc');
  await fillSides(v, ['Baseline source folder', 'Audit source folder', 'Output folder'], ['/ev/b', '/ev/a', '/out']);
  await v.getByRole('button', { name: 'Run prepare ZC', exact: true }).click();
  await page.getByLabel('ZC archive', { exact: true }).waitFor();
  assert.equal(await page.getByLabel('ZC archive', { exact: true }).inputValue(), '/out/ZC.zip');
  assert.equal(await page.getByLabel('Zero-custody folder', { exact: true }).inputValue(), '/out');

  await page.getByRole('button', { name: 'Compare ZC', exact: true }).click();
  const zc = view(page, 'compare-zc');
  await field(zc, 'ZC archive or folder').fill('/carry/ZC.zip');
  await zc.getByRole('button', { name: 'Run compare ZC' }).click();
  await page.locator('#status-advice').getByText('Turn on “Replace an extracted ZC folder” under Options', { exact: false }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test('emptying a folder replaces the last run on screen and the folder check follows', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await scriptCompare(page, { message: 'Compare completed.', outputs: outputs({ compare_dir: '/out/ZC/COMPARE_BASELINE_vs_AUDIT' }), logLines: ['[INFO] the compare'] });
  await runCompare(page);
  await page.locator('#run-log').getByText('[INFO] the compare').waitFor();
  await page.evaluate(() => {
    const t = window.__test;
    t.full = true;
    t.handlers.cmd_dir_is_empty = () => !t.full;
    t.handlers.cmd_clear_dir = () => {
      t.full = false;
      return null;
    };
  });
  await page.getByRole('button', { name: 'Folder tools', exact: true }).click();
  const tools = view(page, 'folders');
  await field(tools, 'Folder').fill('/out');
  await field(tools, 'Folder').dispatchEvent('change');
  await tools.getByText('The folder holds files or folders.').waitFor();
  await tools.getByRole('button', { name: 'Empty folder…' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Empty folder' }).click();
  await page.locator('.status-block.success').getByText('Folder emptied: /out').waitFor();
  await tools.getByText('The folder is empty.').waitFor();
  assert.equal(await page.locator('#run-log').textContent(), '');
  // A step without a log shows no log box.
  assert.equal(await page.locator('#run-log').isHidden(), true);
  assert.equal(await page.locator('.log-head').isHidden(), true);
  assert.equal(await page.locator('#run-subject').isHidden(), true);
  assert.equal(await page.locator('#run-panel .compare-extras').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});
