// Human verification through the page: find the report, write the START
// envelope, review it as written, confirm with initials and finalize.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';
import { newBridgedPage, callsOf, view } from './fake-bridge.mjs';

const env = useBrowser(before, after);
const field = (v, label) => v.getByLabel(label, { exact: true });

const DIR = '/cases/117/out/ZC/COMPARE_BASELINE_vs_AUDIT';
const REPORT = `${DIR}/HVT_A_REPORT_KORVELv5___20240501T100000Z.md`;
const ENVELOPE = `${DIR}/HV_START_ENVELOPE_COMPARE_BASELINE_vs_AUDIT___20240501T101500Z.md`;
const WORKING = `${DIR}/AB_WorkingCopy_HV_START_ENVELOPE_COMPARE_BASELINE_vs_AUDIT___20240501T101500Z.md`;
const FINAL = `${DIR}/AB_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___COMPARE_BASELINE_vs_AUDIT___20240501T101500Z.md`;
const METADATA = `${DIR}/HV_METADATA_KORVELv5___COMPARE_BASELINE_vs_AUDIT___20240501T103000Z.json`;
const ENVELOPE_TEXT =
  '# KORVEL v5 - Human Verification START (Envelope)\n\n**Validator:** Ada Lovelace\n\n---\n\n<script>window.__pwned=1</script>\n| 1 | missing | `aa` | `bb` |\n';

async function script(page) {
  await page.evaluate(
    ({ DIR, REPORT, ENVELOPE, WORKING, FINAL, METADATA, ENVELOPE_TEXT }) => {
      const out = (set) => ({
        compare_dir: null, duration_hhmmss: null, zc_zip: null, zc_dir: null,
        hv_start_envelope: null, hv_working_copy: null, hv_final: null, hv_metadata: null, ...set,
      });
      const h = window.__test.handlers;
      h.cmd_find_hvt_report = (a) => (a.compareDir === DIR ? REPORT : null);
      h.cmd_hv_start_preview = () => ({
        message: 'HV preview generated.',
        outputs: out({ hv_start_envelope: ENVELOPE, hv_working_copy: WORKING }),
        logLines: ['[OK] HV START envelope written'],
      });
      h.cmd_read_text_file = (a) => {
        if (a.path === ENVELOPE) return { content: ENVELOPE_TEXT, truncated: false };
        throw 'No such file or directory (os error 2)';
      };
      const done = {
        message: 'HV completed.',
        outputs: out({ hv_start_envelope: ENVELOPE, hv_working_copy: WORKING, hv_final: FINAL, hv_metadata: METADATA }),
        logLines: ['[OK] HV metadata written to: x'],
      };
      h.cmd_hv_finalize = () => done;
      h.cmd_hv = () => done;
    },
    { DIR, REPORT, ENVELOPE, WORKING, FINAL, METADATA, ENVELOPE_TEXT },
  );
}

async function stepOne(page) {
  await page.getByRole('button', { name: 'Human verification', exact: true }).click();
  const v = view(page, 'hv');
  await field(v, 'Compare folder').fill(DIR);
  await v.getByRole('button', { name: 'Find the newest HVT-A report in the compare folder' }).click();
  await v.getByText('Report found.').waitFor();
  assert.equal(await field(v, 'Pre-HV report').inputValue(), REPORT);
  await field(v, 'Validator name').fill('Ada Lovelace ');
  await field(v, 'Validator initials').fill('AB');
  return v;
}

test('preview, review, confirm and finalize send the records the flow builds', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await script(page);
  const v = await stepOne(page);

  await v.getByRole('button', { name: 'Write START envelope' }).click();
  await page.locator('.status-block.success').waitFor();
  assert.deepEqual(
    (await callsOf(page, 'cmd_hv_start_preview')).map((c) => c.json),
    [JSON.stringify({ input: { report: REPORT, validator_name: 'Ada Lovelace', validator_initials: 'AB' } })],
  );

  // The review shows the envelope as read from disk, markup as text.
  const envelope = v.getByLabel('START envelope text');
  await envelope.waitFor();
  assert.equal(await envelope.textContent(), ENVELOPE_TEXT);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(
    (await callsOf(page, 'cmd_read_text_file')).map((c) => c.args.path),
    [ENVELOPE],
  );
  const pane = v.locator('.hv-review-pane');
  assert.equal(await pane.locator('.output-input').nth(0).inputValue(), ENVELOPE);
  assert.equal(await pane.locator('.output-input').nth(1).inputValue(), WORKING);
  assert.equal(await v.locator('[aria-current="step"]').getAttribute('aria-label'), 'Step 3: Review (current)');

  await v.getByRole('button', { name: 'I have reviewed the report' }).click();
  assert.equal(await field(v, 'Confirmed initials').evaluate((el) => el === document.activeElement), true);
  const step4 = v.locator('#hv-step-4');
  assert.equal(await field(step4, 'START envelope').inputValue(), ENVELOPE);
  assert.equal(await field(step4, 'Working copy').inputValue(), WORKING);
  assert.equal(await field(v, 'Compare folder for the metadata').inputValue(), DIR);

  // No initials: nothing is sent.
  await v.getByRole('button', { name: 'Finalize verification' }).click();
  await v.getByText('Confirmed initials is required.').waitFor();
  // Initials that differ from the validator's ask first; cancelling sends nothing.
  await field(v, 'Confirmed initials').fill('XY');
  await v.getByRole('button', { name: 'Finalize verification' }).click();
  const dlg = page.getByRole('alertdialog', { name: 'Initials differ' });
  await dlg.getByRole('button', { name: 'Cancel' }).click();
  assert.equal((await callsOf(page, 'cmd_hv_finalize')).length, 0);

  await field(v, 'Confirmed initials').fill(' AB ');
  await v.getByText('More (optional)').click();
  await field(v, 'Verification start, UTC (optional)').fill('2024-05-01T10:15:00Z');
  await v.getByRole('button', { name: 'Finalize verification' }).click();
  await page.getByRole('button', { name: 'Show FINAL envelope here' }).waitFor();
  assert.deepEqual(
    (await callsOf(page, 'cmd_hv_finalize')).map((c) => c.json),
    [
      JSON.stringify({
        input: {
          confirmed_initials: 'AB',
          validator_name: 'Ada Lovelace',
          hv_start_artifact: ENVELOPE,
          hv_working_copy: WORKING,
          hv_final: null,
          hv_start_utc: '2024-05-01T10:15:00Z',
          derived_pdf: null,
          compare_dir: DIR,
        },
      }),
    ],
  );
  assert.equal(await page.locator('#status-message').textContent(), 'HV completed.');
  const outputs = await page.locator('#run-panel .status-outputs .output-input').evaluateAll((els) => els.map((e) => e.value));
  assert.deepEqual(outputs, [ENVELOPE, WORKING, FINAL, METADATA]);
  assert.equal(await v.locator('[aria-current="step"]').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('one-step verification sends the whole record of cmd_hv', async () => {
  const { page, context } = await newBridgedPage(env.chrome.browser, env.server.url);
  await script(page);
  const v = await stepOne(page);
  await v.getByText('One-step verification (no review between START and FINAL)').click();
  await field(v, 'Confirmed initials (one step)').fill('AB');
  await field(v, 'PDF of the FINAL envelope (one step, optional)').fill('/cases/117/final.pdf');
  await v.getByRole('button', { name: 'Run one-step verification' }).click();
  await page.locator('.status-block.success').waitFor();
  assert.deepEqual(
    (await callsOf(page, 'cmd_hv')).map((c) => c.json),
    [
      JSON.stringify({
        input: {
          report: REPORT,
          validator_name: 'Ada Lovelace',
          validator_initials: 'AB',
          confirmed_initials: 'AB',
          hv_final: null,
          hv_start_artifact: null,
          hv_start_utc: null,
          derived_pdf: '/cases/117/final.pdf',
          compare_dir: DIR,
        },
      }),
    ],
  );
  assert.equal((await callsOf(page, 'cmd_hv_start_preview')).length, 0);
  await context.close();
});
