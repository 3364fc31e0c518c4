// While a run lasts: the live log, the serialised actions; at its end: the
// result's whole log, the outputs that open in the file manager, and failure
// texts shown exactly as they came.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';
import { newBridgedPage, callsOf, view } from './fake-bridge.mjs';

const env = useBrowser(before, after);
const field = (v, label) => v.getByLabel(label, { exact: true });
// How often the page reads the live log while a run lasts.
const LOG_POLL_MS = 400;

/** A compare that runs until the test ends it, and a log fed by the test. */
async function holdCompare(page) {
  await page.evaluate(() => {
    const t = window.__test;
    t.logQueue = [];
    t.handlers.cmd_get_ui_log = () => ({ logLines: t.logQueue.length ? t.logQueue.shift() : [] });
    t.handlers.cmd_compare = () =>
      new Promise((resolve, reject) => {
        t.finish = resolve;
        t.fail = reject;
      });
    t.handlers.cmd_open_path = () => null;
    t.handlers.cmd_read_text_file = () => {
      throw 'No such file or directory (os error 2)';
    };
    t.handlers.cmd_find_hvt_report = () => null;
    t.handlers.cmd_find_hvt_packet_summary = () => null;
  });
  const v = view(page, 'compare');
  await field(v, 'Baseline source folder').fill('/ev/b');
  await field(v, 'Audit source folder').fill('/ev/a');
  await field(v, 'Output folder').fill('/out');
  await v.getByRole('button', { name: 'Run compare' }).click();
  await page.locator('.status-block.running').waitFor();
}

test('the log fills while a run lasts, other actions wait, and the result replaces the log', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  // The page's timers run on the test's clock: each pause of the live log's
  // polling ends when the test moves the clock on.
  await page.clock.install();
  await holdCompare(page);

  await page.evaluate(() => window.__test.logQueue.push(['[INFO] Harvesting baseline', '[WARN] No manifest_*.csv found']));
  await page.clock.runFor(LOG_POLL_MS);
  await page.locator('#run-log').getByText('[WARN] No manifest_*.csv found').waitFor();
  await page.evaluate(() => window.__test.logQueue.push(['[OK] Baseline packet ready']));
  await page.clock.runFor(LOG_POLL_MS);
  await page.locator('#run-log').getByText('[OK] Baseline packet ready').waitFor();
  assert.equal(
    await page.locator('#run-log').textContent(),
    '[INFO] Harvesting baseline\n[WARN] No manifest_*.csv found\n[OK] Baseline packet ready\n',
  );

  // Runs, clearing and removing wait, and say so.
  for (const [pill, id, name] of [
    ['Compare ZC', 'compare-zc', 'Run compare ZC'],
    ['Folder tools', 'folders', 'Empty folder…'],
    ['Folder tools', 'folders', 'Delete folder…'],
  ]) {
    await page.getByRole('button', { name: pill, exact: true }).click();
    const v = view(page, id);
    const b = v.getByRole('button', { name, exact: true });
    assert.equal(await b.getAttribute('aria-disabled'), 'true', name);
    await v.getByText('Waiting: "Compare" is running.', { exact: false }).first().waitFor();
  }
  const tools = view(page, 'folders');
  await field(tools, 'Folder').fill('/out');
  await tools.getByRole('button', { name: 'Empty folder…' }).click({ force: true });
  assert.equal(await page.locator('dialog').count(), 0);
  await page.getByRole('button', { name: 'Compare ZC', exact: true }).click();
  const zc = view(page, 'compare-zc');
  await field(zc, 'ZC archive or folder').fill('/carry/ZC.zip');
  await zc.getByRole('button', { name: 'Run compare ZC' }).click({ force: true });
  assert.equal((await callsOf(page, 'cmd_compare_zc')).length, 0);
  assert.equal((await callsOf(page, 'cmd_clear_dir')).length, 0);

  await page.evaluate(() =>
    window.__test.finish({
      message: 'Compare completed.',
      outputs: {
        compare_dir: '/out/ZC/COMPARE_BASELINE_vs_AUDIT', duration_hhmmss: '00:01:02', zc_zip: null, zc_dir: null,
        hv_start_envelope: null, hv_working_copy: null, hv_final: null, hv_metadata: null,
      },
      logLines: ['full 1', 'full 2', 'full 3'],
    }),
  );
  await page.clock.runFor(LOG_POLL_MS);
  await page.waitForFunction(() => !document.querySelector('.run-wait-note:not([hidden])'));
  assert.equal(await zc.getByRole('button', { name: 'Run compare ZC' }).getAttribute('aria-disabled'), null);
  assert.equal(await zc.locator('.run-wait-note').isHidden(), true);
  // The compare's result stands under its own form, not under this one.
  assert.equal(await page.locator('#status-message').textContent(), 'No run yet in this session.');
  await page.getByRole('button', { name: 'Compare', exact: true }).click();
  await page.locator('.status-block.success').waitFor();
  assert.equal(await page.locator('#run-log').textContent(), 'full 1\nfull 2\nfull 3\n');

  // Polling stops with the run.
  const polls = (await callsOf(page, 'cmd_get_ui_log')).length;
  assert.ok(polls >= 3, `polled ${polls} times`);
  await page.clock.runFor(3 * LOG_POLL_MS);
  assert.equal((await callsOf(page, 'cmd_get_ui_log')).length, polls);

  // Each output path opens in the file manager; the duration is plain text.
  await page.getByText('00:01:02').waitFor();
  await page.getByRole('button', { name: 'Open Compare folder in the file manager' }).click();
  await page.waitForFunction(() => window.__test.calls.some((c) => c.cmd === 'cmd_open_path'));
  const opens = await callsOf(page, 'cmd_open_path');
  assert.equal(opens[0].json, JSON.stringify({ path: '/out/ZC/COMPARE_BASELINE_vs_AUDIT' }));

  // A file manager that could not be started is said, with the path, once.
  const row = page.locator('.output-row', { has: page.getByRole('button', { name: 'Open Compare folder in the file manager' }) });
  for (const [reply, said] of [
    ['program not found', 'Could not open /out/ZC/COMPARE_BASELINE_vs_AUDIT: program not found'],
    [
      'the file manager could not be started for /out/ZC/COMPARE_BASELINE_vs_AUDIT: xdg-open exited with status 4',
      'Could not open: the file manager could not be started for /out/ZC/COMPARE_BASELINE_vs_AUDIT: xdg-open exited with status 4',
    ],
  ]) {
    await page.evaluate((text) => {
      window.__test.handlers.cmd_open_path = () => Promise.reject(text);
    }, reply);
    await page.getByRole('button', { name: 'Open Compare folder in the file manager' }).click();
    await row.getByRole('alert').getByText(said, { exact: true }).waitFor();
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('failure texts and log lines holding markup are shown as text', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await holdCompare(page);
  const evil = '<img src=x onerror="window.__pwned=1">Invalid zip entry path (unsafe components): ../x\n    <b>C:\\out</b>';
  await page.evaluate(() => window.__test.logQueue.push(['<script>window.__pwned=2</script>[INFO] <i>step</i>']));
  await page.locator('#run-log').getByText('<i>step</i>', { exact: false }).waitFor();
  await page.evaluate((text) => window.__test.fail(text), evil);
  await page.locator('.status-block.error').waitFor();
  assert.equal(await page.locator('#status-message').textContent(), evil);
  assert.equal(await page.locator('#run-panel img, #run-panel b, #run-panel i, #run-panel script').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // The lines printed before the failure stay readable.
  assert.match(await page.locator('#run-log').textContent(), /<script>window.__pwned=2<\/script>\[INFO\] <i>step<\/i>/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a reply that is not a run result reads as an error, not a broken page', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await page.evaluate(() => {
    window.__test.handlers.cmd_export_hash_packets = () => 'odd';
  });
  await page.getByRole('button', { name: 'Export packets', exact: true }).click();
  const v = view(page, 'export');
  await field(v, 'Source folder').fill('/ev');
  await field(v, 'Output folder').fill('/exports');
  await v.getByRole('button', { name: 'Run export' }).click();
  await page.locator('.status-block.error').waitFor();
  assert.equal(await page.locator('#status-message').textContent(), 'The back end sent a reply that is not a run result.');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the run\'s reply is shown at once, even while a read of the live log never comes back', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await holdCompare(page);
  await page.evaluate(() => {
    window.__test.logQueue.push(['[INFO] Harvesting baseline']);
  });
  await page.locator('#run-log').getByText('[INFO] Harvesting baseline').waitFor();
  // From now on no read of the log is ever answered. The reads are counted
  // first: one that the poll sends after the handler changed never comes
  // back, and may be the last the poll ever sends.
  const reads = (await callsOf(page, 'cmd_get_ui_log')).length;
  await page.evaluate(() => {
    window.__test.handlers.cmd_get_ui_log = () => new Promise(() => {});
  });
  await page.waitForFunction((n) => window.__test.calls.filter((c) => c.cmd === 'cmd_get_ui_log').length > n, reads);
  await page.evaluate(() =>
    window.__test.finish({
      message: 'Compare completed.',
      outputs: {
        compare_dir: '/out/ZC/COMPARE_BASELINE_vs_AUDIT', duration_hhmmss: '00:00:09', zc_zip: null, zc_dir: null,
        hv_start_envelope: null, hv_working_copy: null, hv_final: null, hv_metadata: null,
      },
      logLines: ['full 1'],
    }),
  );
  await page.locator('.status-block.success').waitFor({ timeout: 5000 });
  assert.equal(await page.locator('#status-message').textContent(), 'Compare completed.');
  assert.equal(await page.locator('#run-log').textContent(), 'full 1\n');
  const run = view(page, 'compare').getByRole('button', { name: 'Run compare' });
  assert.equal(await run.getAttribute('aria-disabled'), null);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a run whose reply was lost on its way says so and names its output folder', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await holdCompare(page);
  const lost = 'The reply to `cmd_compare` was lost: the window no longer holds the call.';
  await page.evaluate((text) => window.__test.fail(text), lost);
  await page.locator('.status-block.error').waitFor();
  assert.equal(await page.locator('#status-message').textContent(), 'Compare: its result did not reach the page.');
  assert.equal(await page.locator('#status-cause').textContent(), `Cause: ${lost}`);
  assert.equal(await page.locator('#status-advice').textContent(), 'What the run wrote, and its log, are in its output folder:');
  assert.equal(await page.getByLabel('Output folder', { exact: true }).and(page.locator('#run-panel input')).inputValue(), '/out');
  const run = view(page, 'compare').getByRole('button', { name: 'Run compare' });
  assert.equal(await run.getAttribute('aria-disabled'), null);
  assert.deepEqual(errors, []);
  await context.close();
});

test('no log box shows before a run writes its first line: a fresh page, Folder tools, a page loaded again', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  const box = async (where) => {
    await page.locator('#status-message').getByText('No run yet in this session.').waitFor();
    assert.equal(await page.locator('#run-log').isHidden(), true, where);
    assert.equal(await page.locator('#run-panel .log-head').isHidden(), true, where);
  };
  await box('a fresh page');
  await page.getByRole('button', { name: 'Folder tools', exact: true }).click();
  await view(page, 'folders').waitFor();
  await box('Folder tools');
  await page.reload();
  await box('a page loaded again');
  assert.deepEqual(errors, []);
  await context.close();
});
