// The live log of a run belongs to that run alone: a read of it that is
// still on its way when the run's result comes writes nothing once it is
// answered, neither into the result's log nor into a later run's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';
import { newBridgedPage, view } from './fake-bridge.mjs';

const env = useBrowser(before, after);

/** Every read of the live log is held until the test answers it, by its
 *  index in the order the page sent them; every compare until the test
 *  finishes it. */
async function holdReads(page) {
  await page.evaluate(() => {
    const t = window.__test;
    t.reads = [];
    t.handlers.cmd_get_ui_log = () => new Promise((resolve) => t.reads.push((lines) => resolve({ logLines: lines })));
    t.handlers.cmd_compare = () =>
      new Promise((resolve) => {
        t.finish = resolve;
      });
    t.handlers.cmd_read_text_file = () => {
      throw 'No such file or directory (os error 2)';
    };
    t.handlers.cmd_find_hvt_report = () => null;
    t.handlers.cmd_find_hvt_packet_summary = () => null;
  });
}

/** Waits until the page has sent read `i` of the live log. */
function readSent(page, i) {
  return page.waitForFunction((n) => window.__test.reads.length > n, i);
}

/** Answers read `i` with `lines`, and comes back once the page has done all
 *  it does with that answer: its handling ends within the task that
 *  answers it, before the next task (a timer of no delay) runs. */
function answer(page, i, lines) {
  return page.evaluate(
    ([n, l]) => {
      window.__test.reads[n](l);
      return new Promise((r) => setTimeout(r, 0));
    },
    [i, lines],
  );
}

function finish(page, logLines) {
  return page.evaluate((l) => {
    const none = { compare_dir: null, duration_hhmmss: null, zc_zip: null, zc_dir: null, hv_start_envelope: null, hv_working_copy: null, hv_final: null, hv_metadata: null };
    window.__test.finish({ message: 'Compare completed.', outputs: { ...none, compare_dir: '/out/ZC/COMPARE_BASELINE_vs_AUDIT' }, logLines: l });
  }, logLines);
}

const logText = (page) => page.locator('#run-log').textContent();

test('a read of the live log answered after its run\'s result writes nothing, before or during a later run', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await holdReads(page);
  const v = view(page, 'compare');
  await v.getByLabel('Baseline source folder', { exact: true }).fill('/ev/b');
  await v.getByLabel('Audit source folder', { exact: true }).fill('/ev/a');
  await v.getByLabel('Output folder', { exact: true }).fill('/out');
  const run = v.getByRole('button', { name: 'Run compare' });
  let read = 0;

  /** Starts a compare and feeds its first live line: the read that clears
   *  what an earlier run left, then one read of the run's own. */
  const start = async (line) => {
    assert.equal(await run.getAttribute('aria-disabled'), null);
    await run.click();
    await page.locator('.status-block.running').waitFor();
    await readSent(page, read);
    await answer(page, read++, []);
    await readSent(page, read);
    await answer(page, read++, [line]);
    await page.locator('#run-log').getByText(line).waitFor();
  };

  // The first run ends while a read of its live log is on its way.
  await start('[INFO] run 1 live');
  await readSent(page, read);
  const late1 = read++;
  await finish(page, ['run 1 result a', 'run 1 result b']);
  await page.locator('.status-block.success').waitFor();
  assert.equal(await logText(page), 'run 1 result a\nrun 1 result b\n');

  // That read is answered only once a second run has begun and shows its
  // own lines: the answer is not the second run's.
  await start('[INFO] run 2 live');
  await answer(page, late1, ['[INFO] run 1 late']);
  assert.equal(await logText(page), '[INFO] run 2 live\n');
  await readSent(page, read);
  await answer(page, read++, ['[INFO] run 2 more']);
  assert.equal(await logText(page), '[INFO] run 2 live\n[INFO] run 2 more\n');

  // The second run ends with a read on its way, answered while its result
  // stands and no run follows.
  await readSent(page, read);
  const late2 = read++;
  await finish(page, ['run 2 result']);
  await page.locator('.status-block.success').waitFor();
  assert.equal(await logText(page), 'run 2 result\n');
  await answer(page, late2, ['[INFO] run 2 late']);
  assert.equal(await logText(page), 'run 2 result\n');

  assert.deepEqual(errors, []);
  await context.close();
});
