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
  await restore(page, { restarted: true, running: [{ command: 'cmd_compare_zc', label: 'Compare ZC' }] });

  const notice = page.locator('.restart-notice');
  assert.equal(
    await notice.textContent(),
    'The page stopped unexpectedly and was loaded again. "Compare ZC" is still running; the log and the result follow below.',
  );
  await page.locator('.status-block.running').waitFor();
  assert.equal(await page.locator('#run-title').textContent(), 'Compare ZC');
  await page.evaluate(() => window.__test.logQueue.push(['[INFO] step 7 of 8']));
  await page.locator('#run-log').getByText('[INFO] step 7 of 8').waitFor();
  // No second run is offered while it goes on.
  const run = view(page, 'compare').getByRole('button', { name: 'Run compare', exact: true });
  assert.equal(await run.getAttribute('aria-disabled'), 'true');

  await restore(page, {
    result: {
      command: 'cmd_compare_zc',
      label: 'Compare ZC',
      ok: true,
      value: { message: 'Compare ZC completed.', outputs: outputs({ zc_dir: '/out/ZC' }), logLines: ['[INFO] step 1 of 8', '[DONE] /out'] },
    },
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

test('a failure, and a run that ended while the page was loading, show as such', async () => {
  for (const [word, state, message] of [
    [
      { command: 'cmd_compare', label: 'Compare', ok: false, value: 'HASH PARITY inputs missing' },
      'status-block error',
      'HASH PARITY inputs missing',
    ],
    [
      { command: 'cmd_export_hash_packets', label: 'Export hash packets', ok: true,
        value: { message: 'Export hash-packets completed.', outputs: outputs(), logLines: [] } },
      'status-block success',
      'Export hash-packets completed.',
    ],
  ]) {
    const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
    // The run ended before the page was back: nothing is running any more.
    await restore(page, { restarted: true, running: [] });
    assert.equal(await page.locator('.restart-notice').textContent(), 'The page stopped unexpectedly and was loaded again.');
    await restore(page, { result: word });
    assert.equal(await status(page).getAttribute('class'), state, message);
    assert.equal(await page.locator('#status-message').textContent(), message);
    assert.equal(await page.locator('#run-title').textContent(), word.label);
    assert.deepEqual(errors, []);
    await context.close();
  }
});
