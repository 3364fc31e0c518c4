// Human verification through the page: find the report, write the START
// envelope, review it as written, confirm with initials and finalize.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';
import { newBridgedPage, answerHeld, callsOf, holdCalls, view } from './fake-bridge.mjs';

const env = useBrowser(before, after);
const field = (v, label) => v.getByLabel(label, { exact: true });

// Two comparisons of one case: the flow must keep each verification in its own.
const DIR = '/cases/117/out/ZC/COMPARE_BASELINE_vs_AUDIT';
const DIR_B = '/cases/118/out/ZC/COMPARE_BASELINE_vs_AUDIT';
const STAMP = 'COMPARE_BASELINE_vs_AUDIT___20240501T101500Z.md';
const files = (dir, initials = 'AB') => ({
  report: `${dir}/HVT_A_REPORT_KORVELv5___20240501T100000Z.md`,
  envelope: `${dir}/HV_START_ENVELOPE_${STAMP}`,
  working: `${dir}/${initials}_WorkingCopy_HV_START_ENVELOPE_${STAMP}`,
  final: `${dir}/${initials}_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___${STAMP}`,
  metadata: `${dir}/HV_METADATA_KORVELv5___COMPARE_BASELINE_vs_AUDIT___20240501T103000Z.json`,
});
const { report: REPORT, envelope: ENVELOPE, working: WORKING, final: FINAL, metadata: METADATA } = files(DIR);
const B = files(DIR_B);
const ENVELOPE_TEXT =
  '# KORVEL v5 - Human Verification START (Envelope)\n\n**Validator:** Ada Lovelace\n\n---\n\n<script>window.__pwned=1</script>\n| 1 | missing | `aa` | `bb` |\n';

// The back end as the page sees it: every answer follows from the request,
// as the HV commands build their paths, so a request that names the wrong
// folder shows in what comes back.
async function script(page) {
  await page.evaluate(
    ({ DIRS, STAMP, ENVELOPE_TEXT }) => {
      const out = (set) => ({
        compare_dir: null, duration_hhmmss: null, zc_zip: null, zc_dir: null,
        hv_start_envelope: null, hv_working_copy: null, hv_final: null, hv_metadata: null, ...set,
      });
      const parent = (p) => p.slice(0, p.lastIndexOf('/'));
      const moved = (wc) => parent(wc) + '/' + wc.slice(wc.lastIndexOf('/') + 1).split('_WorkingCopy_HV_START_ENVELOPE_').join('_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___');
      const metadata = (dir) => `${dir}/HV_METADATA_KORVELv5___COMPARE_BASELINE_vs_AUDIT___20240501T103000Z.json`;
      const h = window.__test.handlers;
      h.cmd_find_hvt_report = (a) => (DIRS.includes(a.compareDir) ? `${a.compareDir}/HVT_A_REPORT_KORVELv5___20240501T100000Z.md` : null);
      h.cmd_hv_start_preview = ({ input }) => {
        const envelope = `${parent(input.report)}/HV_START_ENVELOPE_${STAMP}`;
        const wc = input.validator_initials ? `${parent(input.report)}/${input.validator_initials}_WorkingCopy_HV_START_ENVELOPE_${STAMP}` : null;
        // The START step writes no log.
        return { message: 'HV preview generated.', outputs: out({ hv_start_envelope: envelope, hv_working_copy: wc }), logLines: [] };
      };
      h.cmd_read_text_file = (a) => {
        if (a.path.endsWith(`/HV_START_ENVELOPE_${STAMP}`)) return { content: ENVELOPE_TEXT, truncated: false };
        throw 'No such file or directory (os error 2)';
      };
      h.cmd_hv_finalize = ({ input }) => {
        const wc = input.hv_working_copy;
        const final = input.hv_final ?? (wc ? moved(wc) : input.hv_start_artifact);
        return {
          message: 'HV completed.',
          outputs: out({ hv_start_envelope: input.hv_start_artifact ?? wc, hv_working_copy: wc, hv_final: final, hv_metadata: metadata(input.compare_dir ?? parent(final)) }),
          logLines: ['[OK] HV metadata written to: x'],
        };
      };
      h.cmd_hv = ({ input }) => {
        const dir = parent(input.report);
        const wc = `${dir}/${input.validator_initials}_WorkingCopy_HV_START_ENVELOPE_${STAMP}`;
        return {
          message: 'HV completed.',
          outputs: out({ hv_start_envelope: `${dir}/HV_START_ENVELOPE_${STAMP}`, hv_working_copy: wc, hv_final: input.hv_final ?? moved(wc), hv_metadata: metadata(input.compare_dir ?? dir) }),
          logLines: ['[OK] HV metadata written to: x'],
        };
      };
    },
    { DIRS: [DIR, DIR_B], STAMP, ENVELOPE_TEXT },
  );
}

async function stepOne(page, dir = DIR) {
  await page.getByRole('button', { name: 'Human verification', exact: true }).click();
  const v = view(page, 'hv');
  await field(v, 'Compare folder').fill(dir);
  await v.getByRole('button', { name: 'Find the newest HVT-A report in the compare folder' }).click();
  await v.getByText('Report found.').waitFor();
  assert.equal(await field(v, 'Pre-HV report').inputValue(), files(dir).report);
  await field(v, 'Validator name').fill('Ada Lovelace ');
  await field(v, 'Validator initials').fill('AB');
  return v;
}

/** Writes the START envelope and waits for it on screen. */
async function writeStart(page, v) {
  const before = (await callsOf(page, 'cmd_hv_start_preview')).length;
  await v.getByRole('button', { name: 'Write START envelope' }).click();
  await v.getByRole('checkbox', { name: 'I have reviewed the report' }).waitFor();
  assert.equal((await callsOf(page, 'cmd_hv_start_preview')).length, before + 1);
}

/** Reviews, confirms with the validator's initials and finalizes. */
async function confirmAndFinalize(page, v) {
  const before = (await callsOf(page, 'cmd_hv_finalize')).length;
  await v.getByRole('checkbox', { name: 'I have reviewed the report' }).check();
  await field(v, 'Confirmed initials').fill('AB');
  await v.getByRole('button', { name: 'Finalize verification' }).click();
  await page.getByRole('button', { name: 'Show FINAL envelope here' }).waitFor();
  const calls = await callsOf(page, 'cmd_hv_finalize');
  assert.equal(calls.length, before + 1);
  return calls.at(-1).args.input;
}

const WHY_NOT_FINALIZE = 'Finalize is unavailable until “I have reviewed the report” is ticked in step 3, under the START envelope.';

/** Finalize is unavailable, says why, and a click on it does nothing. */
async function finalizeRefused(v) {
  const finalize = v.getByRole('button', { name: 'Finalize verification' });
  assert.equal(await finalize.getAttribute('aria-disabled'), 'true');
  await v.getByText(WHY_NOT_FINALIZE).waitFor();
  // Playwright would wait for an enabled button: the click is the user's.
  await finalize.click({ force: true });
}

/** The path rows of the review pane and of the run panel, label and path. */
async function rows(scope) {
  return scope.locator('.output-row').evaluateAll((els) =>
    els.map((e) => [e.querySelector('label').textContent, e.querySelector('input').value]),
  );
}

test('ticking the review leaves Finalize where it stands, so a click aimed at it lands', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await script(page);
  const v = await stepOne(page);
  await writeStart(page, v);
  const finalize = v.getByRole('button', { name: 'Finalize verification' });
  // Where the button stands in the page, whatever the scrolling.
  const box = () =>
    finalize.evaluate((b) => {
      const r = b.getBoundingClientRect();
      return { x: r.x + window.scrollX, y: r.y + window.scrollY, width: r.width, height: r.height };
    });
  const before = await box();
  const tick = v.getByRole('checkbox', { name: 'I have reviewed the report' });
  await tick.check();
  await v.getByText(WHY_NOT_FINALIZE).waitFor({ state: 'hidden' });
  assert.deepEqual(await box(), before);
  // And back, when the tick is taken off.
  await tick.uncheck();
  await v.getByText(WHY_NOT_FINALIZE).waitFor();
  assert.deepEqual(await box(), before);
  assert.deepEqual(errors, []);
  await context.close();
});

test('preview, review, confirm and finalize send the records the flow builds', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await script(page);
  const v = await stepOne(page);

  await v.getByRole('button', { name: 'Write START envelope' }).click();
  await page.locator('.status-block.success').waitFor();
  // The result bears the step's own name, and no empty log box.
  assert.equal(await page.locator('#run-title').textContent(), 'Write START envelope');
  assert.equal(await page.locator('#status-message').textContent(), 'START envelope written.');
  assert.equal(await page.locator('#run-log').isHidden(), true);
  assert.equal(await page.locator('#run-panel').getByRole('heading', { name: 'Log' }).count(), 0);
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

  await v.getByRole('checkbox', { name: 'I have reviewed the report' }).check();
  assert.equal(await v.locator('[aria-current="step"]').getAttribute('aria-label'), 'Step 4: Confirm and finalize (current)');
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
  assert.equal(await v.locator('[aria-current="step"]').count(), 0);

  // Finalizing moved the working copy to its FINAL name: what is shown
  // afterwards is what exists, and nothing points at the old name.
  const done = [
    ['START envelope', ENVELOPE],
    ['FINAL envelope', FINAL],
    ['HV metadata', METADATA],
  ];
  assert.deepEqual(await rows(v.locator('.hv-review-pane')), done);
  assert.deepEqual(await rows(page.locator('#run-panel .status-outputs')), [
    ['START envelope', ENVELOPE],
    ['FINAL artifact', FINAL],
    ['HV metadata', METADATA],
  ]);
  const shown = await page.locator('input').evaluateAll((els) => els.map((e) => e.value));
  assert.equal(shown.includes(WORKING), false);
  // The closed verification cannot be finalized a second time by mistake.
  for (const label of ['Confirmed initials', 'START envelope', 'Working copy']) {
    assert.equal(await field(step4, label).inputValue(), '', label);
  }
  await finalizeRefused(v);
  assert.equal((await callsOf(page, 'cmd_hv_finalize')).length, 1);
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
  // The run's working copy is now the FINAL envelope: no row names it.
  assert.deepEqual(await rows(page.locator('#run-panel .status-outputs')), [
    ['START envelope', ENVELOPE],
    ['FINAL artifact', FINAL],
    ['HV metadata', METADATA],
  ]);
  assert.equal(await field(v, 'Confirmed initials (one step)').inputValue(), '');
  await context.close();
});

test('a second report in the same session is verified in its own comparison', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await script(page);
  const v = await stepOne(page, DIR);
  await writeStart(page, v);
  const first = await confirmAndFinalize(page, v);
  assert.equal(first.compare_dir, DIR);

  // The second comparison's report, chosen by hand.
  await field(v, 'Compare folder').fill(DIR_B);
  await v.getByRole('button', { name: 'Find the newest HVT-A report in the compare folder' }).click();
  await v.getByText('Report found.').waitFor();
  assert.equal(await field(v, 'Pre-HV report').inputValue(), B.report);
  await writeStart(page, v);
  // The initials are typed anew for every verification.
  assert.equal(await field(v, 'Confirmed initials').inputValue(), '');
  const second = await confirmAndFinalize(page, v);
  assert.deepEqual(second, {
    confirmed_initials: 'AB',
    validator_name: 'Ada Lovelace',
    hv_start_artifact: B.envelope,
    hv_working_copy: B.working,
    hv_final: null,
    hv_start_utc: null,
    derived_pdf: null,
    compare_dir: DIR_B,
  });
  assert.deepEqual(await rows(v.locator('.hv-review-pane')), [
    ['START envelope', B.envelope],
    ['FINAL envelope', B.final],
    ['HV metadata', B.metadata],
  ]);
  assert.deepEqual(errors, []);
  await context.close();
});

// However another report comes in, the verification in progress is dropped
// whole: nothing of it can be finalized or bound with the new report.
const choices = [
  {
    how: 'typed as the report',
    report: B.report,
    folder: DIR_B,
    choose: async (page, v) => {
      await field(v, 'Pre-HV report').fill(B.report);
      await field(v, 'Pre-HV report').press('Tab');
    },
  },
  {
    how: 'found in another compare folder',
    report: B.report,
    folder: DIR_B,
    choose: async (page, v) => {
      await field(v, 'Compare folder').fill(DIR_B);
      await v.getByRole('button', { name: 'Find the newest HVT-A report in the compare folder' }).click();
      await page.waitForFunction(
        (report) => [...document.querySelectorAll('#view-hv input')].some((i) => i.value === report),
        B.report,
      );
    },
  },
  {
    how: 'handed over from a comparison result',
    report: B.report,
    folder: DIR_B,
    choose: async (page) => {
      await page.evaluate((dir) => {
        window.__test.handlers.cmd_compare = () => ({
          message: 'Compare completed.',
          outputs: {
            compare_dir: dir, duration_hhmmss: '00:00:01', zc_zip: null, zc_dir: null,
            hv_start_envelope: null, hv_working_copy: null, hv_final: null, hv_metadata: null,
          },
          logLines: [],
        });
        window.__test.handlers.cmd_find_hvt_packet_summary = () => null;
      }, DIR_B);
      await page.getByRole('button', { name: 'Compare', exact: true }).click();
      const c = view(page, 'compare');
      await field(c, 'Baseline source folder').fill('/cases/118/baseline');
      await field(c, 'Audit source folder').fill('/cases/118/audit');
      await field(c, 'Output folder').fill('/cases/118/out');
      await c.getByRole('button', { name: 'Run compare' }).click();
      await page.getByRole('button', { name: 'Start human verification of this report' }).click();
    },
  },
  {
    how: 'dropped by a compare folder that does not hold it',
    report: '',
    folder: '',
    choose: async (page, v) => {
      await field(v, 'Compare folder').fill(DIR_B);
      await field(v, 'Compare folder').press('Tab');
    },
  },
];

for (const c of choices) {
  test(`a report ${c.how} starts the verification over`, async () => {
    const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
    await script(page);
    const v = await stepOne(page, DIR);
    await writeStart(page, v);
    await v.getByRole('checkbox', { name: 'I have reviewed the report' }).check();
    await field(v, 'Confirmed initials').fill('AB');
    await v.getByText('More (optional)').click();
    await field(v, 'Verification start, UTC (optional)').fill('2024-05-01T10:15:00Z');

    await c.choose(page, v);
    await v.waitFor();
    await v.locator('.hv-review-pane').waitFor({ state: 'hidden' });
    assert.equal(await field(v, 'Pre-HV report').inputValue(), c.report);
    assert.equal(await field(v, 'Compare folder for the metadata').inputValue(), c.folder);
    for (const label of ['Confirmed initials', 'START envelope', 'Working copy', 'Verification start, UTC (optional)']) {
      assert.equal(await field(v, label).inputValue(), '', label);
    }
    assert.equal(await v.locator('[aria-current="step"]').getAttribute('aria-label'), 'Step 1: Report and validator (current)');
    // The validator is the same person.
    assert.equal(await field(v, 'Validator name').inputValue(), 'Ada Lovelace ');
    assert.equal(await field(v, 'Validator initials').inputValue(), 'AB');
    // Finalizing now sends nothing: the new report has no START envelope yet.
    await field(v, 'Confirmed initials').fill('AB');
    await finalizeRefused(v);
    assert.equal((await callsOf(page, 'cmd_hv_finalize')).length, 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
}

test('an earlier START envelope named by hand brings its own folder and drops a working copy of another', async () => {
  const { page, context } = await newBridgedPage(env.chrome.browser, env.server.url);
  await script(page);
  const v = await stepOne(page, DIR);
  await writeStart(page, v);
  const step4 = v.locator('#hv-step-4');
  await field(step4, 'START envelope').fill(B.envelope);
  await field(step4, 'START envelope').press('Tab');
  assert.equal(await field(step4, 'Working copy').inputValue(), '');
  assert.equal(await field(v, 'Compare folder for the metadata').inputValue(), DIR_B);
  // Its own working copy, named afterwards, stays.
  await field(step4, 'Working copy').fill(B.working);
  await field(step4, 'START envelope').fill(B.envelope + ' ');
  await field(step4, 'START envelope').press('Tab');
  assert.equal(await field(step4, 'Working copy').inputValue(), B.working);
  await context.close();
});

test('finalizing waits for the review to be ticked, for an envelope written here or named by hand', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await script(page);
  const v = await stepOne(page, DIR);
  await writeStart(page, v);
  await field(v, 'Confirmed initials').fill('AB');
  await finalizeRefused(v);
  const reviewed = v.getByRole('checkbox', { name: 'I have reviewed the report' });
  await reviewed.check();
  assert.equal(await v.getByRole('button', { name: 'Finalize verification' }).getAttribute('aria-disabled'), null);
  assert.equal(await v.getByText(WHY_NOT_FINALIZE).isVisible(), false);
  await reviewed.uncheck();
  await finalizeRefused(v);
  assert.equal((await callsOf(page, 'cmd_hv_finalize')).length, 0);

  // An earlier envelope named by hand is shown as written and reviewed anew.
  await reviewed.check();
  const step4 = v.locator('#hv-step-4');
  await field(step4, 'START envelope').fill(B.envelope);
  await field(step4, 'START envelope').press('Tab');
  await finalizeRefused(v);
  await v.getByLabel('START envelope text').waitFor();
  assert.deepEqual(await rows(v.locator('.hv-review-pane')), [['START envelope', B.envelope]]);
  await reviewed.check();
  await field(step4, 'Working copy').fill(B.working);
  await v.getByRole('button', { name: 'Finalize verification' }).click();
  await page.getByRole('button', { name: 'Show FINAL envelope here' }).waitFor();
  const calls = await callsOf(page, 'cmd_hv_finalize');
  assert.equal(calls.length, 1);
  assert.equal(calls[0].args.input.hv_start_artifact, B.envelope);
  assert.deepEqual(errors, []);
  await context.close();
});

test('what Find report said belongs to the folder shown: another folder takes it away, and a late search neither speaks nor starts over', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await script(page);
  const v = await stepOne(page);
  const dir = field(v, 'Compare folder');
  const find = v.getByRole('button', { name: 'Find the newest HVT-A report in the compare folder' });
  // Another folder typed: the note of the first goes.
  await dir.fill(DIR_B);
  assert.equal(await v.getByText('Report found.').count(), 0);

  // A search on a share that answers late, after yet another folder was
  // typed: the folder, the report and the note stay as the user left them
  // (the report went with the folder that held it).
  await holdCalls(page, 'cmd_find_hvt_report', DIR_B);
  await find.click();
  await dir.fill(DIR);
  await answerHeld(page, 'cmd_find_hvt_report', DIR_B, { value: B.report });
  assert.equal(await dir.inputValue(), DIR);
  assert.equal(await field(v, 'Pre-HV report').inputValue(), '');
  assert.equal(await v.getByText('Report found.').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});
