// Each workflow form sends its command's record with every field, in the
// back end's order, built from what the user chose.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';
import { newBridgedPage, answerHeld, callsOf, holdCalls, outputs, view } from './fake-bridge.mjs';

const env = useBrowser(before, after);

const field = (v, label) => v.getByLabel(label, { exact: true });

const cases = [
  {
    name: 'compare, baseline chosen with the folder dialog, blanks trimmed, one packet name',
    pill: 'Compare',
    id: 'compare',
    command: 'cmd_compare',
    message: 'Compare completed.',
    dialog: ['/ev/base/REGULATORY-RUN-001'],
    async fill(v) {
      await v.getByRole('button', { name: 'Choose folder for Baseline source folder' }).click();
      const dialogs = await v.page().evaluate(() => window.__test.dialogCalls);
      assert.deepEqual(dialogs, [
        { kind: 'open', o: { directory: true, multiple: false, title: 'Baseline source folder' } },
      ]);
      assert.equal(await field(v, 'Baseline source folder').inputValue(), '/ev/base/REGULATORY-RUN-001');
      await field(v, 'Audit source folder').fill('  /ev/audit/REGULATORY-RUN-006 ');
      await field(v, 'Output folder').fill('/out/c1');
      await v.getByText('Packet folder names (optional)').click();
      await field(v, 'Baseline packet name').fill('PKT_B');
      await field(v, 'Strict').check();
      await field(v, 'Check .2ha against .hash').uncheck();
      await v.getByRole('button', { name: 'Run compare' }).click();
    },
    expected: {
      input: {
        baseline_source_root: '/ev/base/REGULATORY-RUN-001',
        audit_source_root: '/ev/audit/REGULATORY-RUN-006',
        out_root: '/out/c1',
        baseline_packet_name: 'PKT_B',
        audit_packet_name: null,
        harvest_anywhere: false,
        strict: true,
        validate_twoha: false,
        mismatch_report: true,
        fail_on_invalid: true,
        include_manifest_file_hash: false,
        emit_csv: false,
        no_zc_zip: false,
      },
    },
  },
  {
    name: 'prepare ZC without the archive, with manifest file digests and CSV',
    pill: 'Prepare ZC',
    id: 'prepare-zc',
    command: 'cmd_prepare_zc',
    message: 'Prepare ZC completed.',
    async fill(v) {
      await field(v, 'Baseline source folder').fill('C:\\ev\\base');
      await field(v, 'Audit source folder').fill('C:\\ev\\audit');
      await field(v, 'Output folder').fill('D:\\out');
      await field(v, 'Record manifest file digests').check();
      await field(v, 'Also write CSV manifests').check();
      await field(v, 'Harvest anywhere').check();
      await field(v, 'Write ZC.zip').uncheck();
      await v.getByRole('button', { name: 'Run prepare zc' }).click();
    },
    expected: {
      input: {
        baseline_source_root: 'C:\\ev\\base',
        audit_source_root: 'C:\\ev\\audit',
        out_root: 'D:\\out',
        baseline_packet_name: null,
        audit_packet_name: null,
        harvest_anywhere: true,
        strict: false,
        validate_twoha: false,
        mismatch_report: false,
        fail_on_invalid: false,
        include_manifest_file_hash: true,
        emit_csv: true,
        no_zc_zip: true,
      },
    },
  },
  {
    name: 'compare ZC of an archive, replacing an extracted ZC folder',
    pill: 'Compare ZC',
    id: 'compare-zc',
    command: 'cmd_compare_zc',
    message: 'Compare ZC completed.',
    async fill(v) {
      await field(v, 'ZC archive or folder').fill('/carry/ZC.zip');
      await field(v, 'Replace an extracted ZC folder').check();
      await field(v, 'Write a mismatch list').uncheck();
      await v.getByRole('button', { name: 'Run compare ZC' }).click();
    },
    expected: {
      input: {
        path: '/carry/ZC.zip',
        strict: false,
        validate_twoha: true,
        mismatch_report: false,
        fail_on_invalid: true,
        clear_existing_zc: true,
      },
    },
  },
  {
    name: 'export without an archive, harvesting anywhere, strict',
    pill: 'Export packets',
    id: 'export',
    command: 'cmd_export_hash_packets',
    message: 'Export hash-packets completed.',
    async fill(v) {
      await field(v, 'Source folder').fill('/ev/run4');
      await field(v, 'Output folder').fill('/exports');
      await field(v, 'Write ZC.zip').uncheck();
      await field(v, 'Harvest anywhere').check();
      await field(v, 'Strict').check();
      await v.getByRole('button', { name: 'Run export' }).click();
    },
    expected: {
      input: {
        source_root: '/ev/run4',
        out_root: '/exports',
        zip_output: false,
        harvest_anywhere: true,
        strict: true,
        include_manifest_file_hash: false,
        emit_csv: false,
      },
    },
  },
  {
    name: 'compare packets with invalid rows not failing parity',
    pill: 'Compare packets',
    id: 'compare-packets',
    command: 'cmd_compare_packets',
    message: 'Compare completed.',
    async fill(v) {
      await field(v, 'Reference export folder (Tk)').fill('/exports/KORVELv5_HASHES_20240501T100000Z');
      await field(v, 'Audit target export folder (Tn)').fill('/exports/KORVELv5_HASHES_20240502T100000Z');
      await field(v, 'Output folder').fill('/out/p1');
      await field(v, 'Invalid rows fail parity').uncheck();
      await v.getByRole('button', { name: 'Run compare packets' }).click();
    },
    expected: {
      input: {
        baseline_source_root: '/exports/KORVELv5_HASHES_20240501T100000Z',
        audit_source_root: '/exports/KORVELv5_HASHES_20240502T100000Z',
        out_root: '/out/p1',
        baseline_packet_name: null,
        audit_packet_name: null,
        harvest_anywhere: false,
        strict: false,
        validate_twoha: true,
        mismatch_report: true,
        fail_on_invalid: false,
        include_manifest_file_hash: false,
        emit_csv: false,
        no_zc_zip: false,
      },
    },
  },
];

for (const c of cases) {
  test(`payload: ${c.name}`, async () => {
    const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
    await page.evaluate(
      ({ command, message, dialog }) => {
        window.__test.dialogAnswers.push(...(dialog ?? []));
        window.__test.handlers[command] = () => ({
          message,
          outputs: {
            compare_dir: null, duration_hhmmss: null, zc_zip: null, zc_dir: null,
            hv_start_envelope: null, hv_working_copy: null, hv_final: null, hv_metadata: null,
          },
          logLines: [],
        });
      },
      { command: c.command, message: c.message, dialog: c.dialog },
    );
    await page.getByRole('button', { name: c.pill, exact: true }).click();
    const v = view(page, c.id);
    await c.fill(v);
    await page.locator('.status-block.success').waitFor();
    const calls = await callsOf(page, c.command);
    assert.equal(calls.length, 1);
    // Key order matters to a reader of the array form: compare the text.
    assert.equal(calls[0].json, JSON.stringify(c.expected));
    assert.equal(await page.locator('#status-message').textContent(), c.message);
    assert.deepEqual(errors, []);
    await context.close();
  });
}

test('a form with empty required fields sends nothing and names what is missing', async () => {
  const { page, context } = await newBridgedPage(env.chrome.browser, env.server.url);
  const v = view(page, 'compare');
  await field(v, 'Baseline source folder').fill('/ev/base');
  await v.getByRole('button', { name: 'Run compare' }).click();
  assert.equal((await callsOf(page, 'cmd_compare')).length, 0);
  const audit = field(v, 'Audit source folder');
  assert.equal(await audit.getAttribute('aria-invalid'), 'true');
  assert.ok(await audit.evaluate((el) => el === document.activeElement));
  await v.getByText('Audit source folder is required.').waitFor();
  // An output folder that is a source folder is refused before anything runs.
  await audit.fill('/ev/audit');
  await field(v, 'Output folder').fill('/ev/base/');
  await v.getByRole('button', { name: 'Run compare' }).click();
  await v.getByText('The output folder must differ from the baseline source folder.').waitFor();
  assert.equal((await callsOf(page, 'cmd_compare')).length, 0);
  await context.close();
});

test('a comparison result shows the verdict, counts and warnings read from its compare folder', async () => {
  const { page, context } = await newBridgedPage(env.chrome.browser, env.server.url);
  await page.evaluate(() => {
    const t = window.__test;
    t.handlers.cmd_compare_zc = () => ({
      message: 'Compare ZC completed.',
      outputs: {
        compare_dir: 'C:\\carry\\ZC\\COMPARE_BASELINE_vs_AUDIT', duration_hhmmss: null, zc_zip: null, zc_dir: null,
        hv_start_envelope: null, hv_working_copy: null, hv_final: null, hv_metadata: null,
      },
      logLines: ['[OK] done'],
    });
    t.handlers.cmd_read_text_file = (a) => {
      if (a.path === 'C:\\carry\\ZC\\COMPARE_BASELINE_vs_AUDIT\\COMPARE_SUMMARY.json') {
        return {
          content: JSON.stringify({
            result: 'HASH PARITY PASS',
            counts: { source_valid_rows: 10, windows_valid_rows: 10, missing_count: 0, extras_count: 0, source_invalid_rows: 0, windows_invalid_rows: 0 },
            fingerprints: { match: true },
            warnings: ['Swap detection not run in Zero-Custody-Only mode.'],
          }),
          truncated: false,
        };
      }
      if (a.path.endsWith('ESF_SET_EQUIVALENCE_KORVEL.json')) return { content: '{"result":"ESF SET EQUIVALENT"}', truncated: false };
      if (a.path.endsWith('.md')) return { content: '# HVT-A Report\n<b>not bold</b>', truncated: false };
      throw 'No such file or directory (os error 2)';
    };
    t.handlers.cmd_find_hvt_report = () => 'C:\\carry\\ZC\\COMPARE_BASELINE_vs_AUDIT\\HVT_A_REPORT_KORVELv5___20240501T100000Z.md';
    t.handlers.cmd_find_hvt_packet_summary = () => null;
  });
  await page.getByRole('button', { name: 'Compare ZC', exact: true }).click();
  const v = view(page, 'compare-zc');
  await field(v, 'ZC archive or folder').fill('C:\\carry');
  await v.getByRole('button', { name: 'Run compare ZC' }).click();
  await page.locator('#verdict').waitFor();
  assert.equal(await page.locator('#verdict').textContent(), 'HASH PARITY PASS');
  await page.getByText('Swap detection not run in Zero-Custody-Only mode.').waitFor();
  await page.getByText('ESF SET EQUIVALENT').waitFor();
  await page.getByRole('button', { name: 'Show report here' }).click();
  const report = page.getByLabel('HVT-A report text');
  assert.equal(await report.getByRole('heading', { name: 'HVT-A Report' }).count(), 1);
  assert.equal(await report.textContent(), 'HVT-A Report<b>not bold</b>');
  assert.equal(await report.locator('b').count(), 0);
  // The report leads on to human verification with the report filled in.
  await page.getByRole('button', { name: 'Start human verification of this report' }).click();
  const hv = view(page, 'hv');
  assert.equal(await hv.isVisible(), true);
  assert.equal(
    await field(hv, 'Pre-HV report').inputValue(),
    'C:\\carry\\ZC\\COMPARE_BASELINE_vs_AUDIT\\HVT_A_REPORT_KORVELv5___20240501T100000Z.md',
  );
  await context.close();
});

test('a dialog opens where the typed path is, or in its nearest existing folder', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await page.evaluate(() => {
    const folders = new Set(['/', '/cases', '/cases/117']);
    window.__test.handlers.cmd_dir_exists = (a) => folders.has(a.path);
    // Every other path is missing.
    window.__test.handlers.cmd_dir_is_empty = () => true;
  });
  const cases = [
    { pill: 'Compare', id: 'compare', button: 'Choose folder for Output folder', typed: '/cases/117/out/new', start: '/cases/117' },
    { pill: 'Compare', id: 'compare', button: 'Choose folder for Output folder', typed: '/cases/117', start: '/cases/117' },
    { pill: 'Compare ZC', id: 'compare-zc', button: 'Choose file for ZC archive or folder', typed: '/cases/gone/ZC.zip', start: '/cases' },
  ];
  for (const c of cases) {
    await page.getByRole('button', { name: c.pill, exact: true }).click();
    const v = view(page, c.id);
    const label = c.button.replace(/^Choose (folder|file) for /, '');
    await field(v, label).fill(c.typed);
    await page.evaluate(() => {
      window.__test.dialogCalls.length = 0;
    });
    await v.getByRole('button', { name: c.button }).click();
    await page.waitForFunction(() => window.__test.dialogCalls.length === 1);
    const [call] = await page.evaluate(() => window.__test.dialogCalls);
    assert.equal(call.o.defaultPath, c.start, c.typed);
    // No answer from the dialog: the typed path stays.
    assert.equal(await field(v, label).inputValue(), c.typed);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

// A run sends the record the page checked at its click. A look at a source on
// a share may answer long after it; by then the user may have changed the
// form or gone to another tab, and the run is dropped as a late question is.
const heldForms = [
  {
    pill: 'Compare',
    id: 'compare',
    run: 'Run compare',
    command: 'cmd_compare',
    held: '/share/base',
    fields: { 'Baseline source folder': '/share/base', 'Audit source folder': '/ev/audit', 'Output folder': '/out/c' },
    // The output changed to the baseline folder, which a click refuses.
    edit: ['Output folder', '/share/base'],
    away: 'Export packets',
    sent: {
      baseline_source_root: '/share/base',
      audit_source_root: '/ev/audit',
      out_root: '/out/c',
      baseline_packet_name: null,
      audit_packet_name: null,
      harvest_anywhere: false,
      strict: false,
      validate_twoha: true,
      mismatch_report: true,
      fail_on_invalid: true,
      include_manifest_file_hash: false,
      emit_csv: false,
      no_zc_zip: false,
    },
  },
  {
    pill: 'Export packets',
    id: 'export',
    run: 'Run export',
    command: 'cmd_export_hash_packets',
    held: '/share/run4',
    fields: { 'Source folder': '/share/run4', 'Output folder': '/exports' },
    edit: ['Output folder', '/share/run4'],
    away: 'Compare',
    sent: {
      source_root: '/share/run4',
      out_root: '/exports',
      zip_output: true,
      harvest_anywhere: false,
      strict: false,
      include_manifest_file_hash: false,
      emit_csv: false,
    },
  },
  {
    pill: 'Compare ZC',
    id: 'compare-zc',
    run: 'Run compare ZC',
    command: 'cmd_compare_zc',
    held: '/share/carry',
    fields: { 'ZC archive or folder': '/share/carry' },
    edit: ['ZC archive or folder', '/elsewhere/ZC.zip'],
    away: 'Export packets',
    sent: {
      path: '/share/carry',
      strict: false,
      validate_twoha: true,
      mismatch_report: true,
      fail_on_invalid: true,
      clear_existing_zc: false,
    },
  },
];

const movesOn = [
  { name: 'the form changed, then another tab shown', edit: true, away: true },
  { name: 'the form changed', edit: true, away: false },
  { name: 'another tab shown', edit: false, away: true },
  { name: 'nothing changed', edit: false, away: false },
];

for (const form of heldForms) {
  test(`${form.pill}: a run sends the record checked at its click, or nothing once its view moved on while a look waited`, async () => {
    for (const move of movesOn) {
      const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
      await page.evaluate(({ command, done }) => {
        window.__test.handlers[command] = () => done;
      }, { command: form.command, done: { message: 'Completed.', outputs: outputs(), logLines: [] } });
      await holdCalls(page, 'cmd_dir_exists', '/share/');
      await page.getByRole('button', { name: form.pill, exact: true }).click();
      const v = view(page, form.id);
      for (const [label, value] of Object.entries(form.fields)) await field(v, label).fill(value);
      await v.getByRole('button', { name: form.run }).click();
      if (move.edit) await field(v, form.edit[0]).fill(form.edit[1]);
      if (move.away) await page.getByRole('button', { name: form.away, exact: true }).click();
      await answerHeld(page, 'cmd_dir_exists', form.held, { value: true });
      if (move.edit || move.away) {
        assert.deepEqual((await callsOf(page, form.command)).map((c) => c.args), [], move.name);
        assert.equal(await page.getByRole('alertdialog').count(), 0, move.name);
      } else {
        await page.waitForFunction((c) => window.__test.calls.some((x) => x.cmd === c), form.command);
        assert.deepEqual((await callsOf(page, form.command)).map((c) => c.json), [JSON.stringify({ input: form.sent })], move.name);
      }
      assert.deepEqual(errors, []);
      await context.close();
    }
  });
}
