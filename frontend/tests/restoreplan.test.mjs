// The choice a load makes from the window's record of runs, without a page:
// what each view takes back, what only fills a form, which view is shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { transformWithEsbuild } from 'vite';

const file = new URL('../src/restoreplan.ts', import.meta.url);
const { code } = await transformWithEsbuild(await readFile(file, 'utf8'), file.pathname, { loader: 'ts' });
const { planRestore } = await import(`data:text/javascript;base64,${Buffer.from(code).toString('base64')}`);

const PLACES = { cmd_hv_start_preview: 'hv', cmd_hv_finalize: 'hv', cmd_hv: 'hv', cmd_export_hash_packets: 'export', cmd_compare: 'compare' };
const placeOf = (command) => PLACES[command] ?? command;
const run = (serial, command, ended = true) => ({ serial, command, ...(ended ? { endedAt: 1000 + serial } : {}) });

test('each view takes back its newest run, the older ones fill forms, and the newest run\'s view is shown', () => {
  const hvStart = run(1, 'cmd_hv_start_preview');
  const exported = run(2, 'cmd_export_hash_packets');
  const finalize = run(3, 'cmd_hv_finalize');
  const nothing = { takenBy: new Map(), shownSerial: 0 };
  const cases = [
    // The HV view had a run before the export's, and the newest after it.
    { what: 'HV start, export, HV finalize', fresh: [hvStart, exported, finalize], before: nothing,
      takeBack: [2, 3], fill: [1], show: 'hv', shownSerial: 3 },
    { what: 'the same record in another order', fresh: [finalize, exported, hvStart], before: nothing,
      takeBack: [2, 3], fill: [1], show: 'hv', shownSerial: 3 },
    { what: 'the export newest', fresh: [hvStart, finalize, run(4, 'cmd_export_hash_packets')], before: nothing,
      takeBack: [3, 4], fill: [1], show: 'export', shownSerial: 4 },
    // A run still going on is taken back last: it holds the gate until its end.
    { what: 'the newest still running', fresh: [run(5, 'cmd_compare', false), exported], before: nothing,
      takeBack: [2, 5], fill: [], show: 'compare', shownSerial: 5 },
    { what: 'an older run still running', fresh: [run(1, 'cmd_compare', false), exported, run(3, 'cmd_hv')], before: nothing,
      takeBack: [2, 3, 1], fill: [], show: 'hv', shownSerial: 3 },
    // A later word: a view that shows a newer run keeps it, and the view
    // shown changes only for a run newer than the one it shows.
    { what: 'a newer run of another view', fresh: [run(6, 'cmd_export_hash_packets', false)],
      before: { takenBy: new Map([['hv', 3], ['export', 2]]), shownSerial: 3 },
      takeBack: [6], fill: [], show: 'export', shownSerial: 6 },
    { what: 'runs older than what their views show', fresh: [hvStart, run(2, 'cmd_compare')],
      before: { takenBy: new Map([['hv', 3], ['compare', 4]]), shownSerial: 4 },
      takeBack: [], fill: [], show: null, shownSerial: 4 },
    { what: 'a view\'s newer run older than the one shown', fresh: [run(2, 'cmd_compare')],
      before: { takenBy: new Map([['hv', 3]]), shownSerial: 3 },
      takeBack: [2], fill: [], show: null, shownSerial: 3 },
    { what: 'nothing', fresh: [], before: nothing, takeBack: [], fill: [], show: null, shownSerial: 0 },
  ];
  for (const c of cases) {
    const plan = planRestore(c.fresh, placeOf, c.before);
    assert.deepEqual(
      { takeBack: plan.takeBack.map((r) => r.serial), fill: plan.fill.map((r) => r.serial), show: plan.show, shownSerial: plan.shownSerial },
      { takeBack: c.takeBack, fill: c.fill, show: c.show, shownSerial: c.shownSerial },
      c.what,
    );
  }
});
