// The golden calls hold the page's side of the contract: every call the page
// makes in these tests is checked against them (fake-bridge.mjs), and the
// TypeScript records are type-checked against them (contract.check.ts). Here:
// the check itself tells a drifted call from a conforming one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { goldenCalls, contractBreach } from './fake-bridge.mjs';

const compare = goldenCalls.cmd_compare[1].input;

test('every golden call conforms, and a drifted call is named', () => {
  for (const [cmd, calls] of Object.entries(goldenCalls)) {
    for (const args of calls) assert.equal(contractBreach(goldenCalls, cmd, args), null, cmd);
  }
  const { strict, ...withoutStrict } = compare;
  const cases = [
    ['optional text set where a golden call has null', { input: { ...compare, baseline_packet_name: 'P' } }, null],
    ['no arguments, as the window sends {}', undefined, null],
    ['a key renamed', { input: { ...withoutStrict, strictness: strict } }, /keys .*strictness/],
    ['keys out of order', { input: { strict, ...withoutStrict } }, /input: keys strict, baseline_source_root/],
    ['a flag as text', { input: { ...compare, emit_csv: 'true' } }, /input\.emit_csv: string, golden: boolean/],
    ['a required text absent (null)', { input: { ...compare, out_root: null } }, /input\.out_root: null, golden: string/],
    ['the record not wrapped in "input"', compare, /keys baseline_source_root/],
  ];
  for (const [name, args, breach] of cases) {
    const cmd = args === undefined ? 'cmd_get_ui_log' : 'cmd_compare';
    const got = contractBreach(goldenCalls, cmd, args);
    if (breach === null) assert.equal(got, null, name);
    else assert.match(got ?? '', breach, name);
  }
  assert.equal(contractBreach(goldenCalls, 'cmd_unknown', {}), 'cmd_unknown: no golden call');
});
