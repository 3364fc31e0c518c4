// Run in the page of the window under test, as the body of an async function
// with `workDir` bound. Two comparisons and a human verification of each, in
// one window session, as a person makes them: the first comparison's report
// taken over from its result, the second one's found by hand in its compare
// folder. The test builds the four source folders under workDir beforehand
// and judges the files the runs wrote; what the page showed after each
// verification is returned beside them.
await until('the page', () => document.getElementById('wf-hv'), 15000);
// The run panel of the view shown: each view has its own.
const block = () => document.getElementById('status-block');
const pill = (id) => document.querySelector(`.workflow-pill[aria-controls="view-${id}"]`).click();

// Waits for the run that `start` begins to end, green or red. A compare that
// completed with a failed parity reads red too, and is no failed run.
async function run(what, start, limitMs) {
  block().className = 'status-block';
  start();
  await until(what, () => block().classList.contains('success') || block().classList.contains('error'), limitMs);
  const message = text(document.getElementById('status-message'));
  if (block().classList.contains('error') && !message.startsWith('Compare completed')) {
    throw new Error(`${what} failed: ${message}`);
  }
}
function rowsOf(scope) {
  return Array.from(scope.querySelectorAll('.output-row')).map((row) => [text(row.querySelector('label')), row.querySelector('input').value]);
}

async function compare(name) {
  pill('compare');
  const form = document.getElementById('wf-compare');
  typeInto(form, 'Baseline source folder', `${workDir}/${name}-baseline`);
  typeInto(form, 'Audit source folder', `${workDir}/${name}-audit`);
  typeInto(form, 'Output folder', `${workDir}/${name}-run`);
  await run(`the compare of ${name}`, () => button(form, 'Run compare').click(), 60000);
  await until(`the HVT-A report of ${name}`, () =>
    Array.from(document.querySelectorAll('.compare-extras button')).find((b) => b.textContent.trim() === 'Start human verification of this report'), 10000);
  return text(document.getElementById('verdict'));
}

const hv = document.getElementById('wf-hv');
const step4 = document.getElementById('hv-step-4');
async function verify(what) {
  typeInto(hv, 'Validator name', 'Ada Lovelace');
  typeInto(hv, 'Validator initials', 'AB');
  await run(`the START envelope of ${what}`, () => button(hv, 'Write START envelope').click(), 30000);
  const reviewed = await until('the review', () => {
    const tick = fieldIn(hv, 'I have reviewed the report');
    return tick.closest('[hidden]') ? null : tick;
  }, 10000);
  reviewed.click();
  const prefilled = fieldIn(step4, 'Confirmed initials').value;
  typeInto(step4, 'Confirmed initials', 'AB');
  await run(`the finalizing of ${what}`, () => button(step4, 'Finalize verification').click(), 30000);
  await until(`the FINAL envelope of ${what}`, () => shownButton(document.getElementById('run-panel'), 'Show FINAL envelope here'), 10000);
  return {
    confirmedPrefilled: prefilled,
    review: rowsOf(hv.querySelector('.hv-review-pane')),
    outputs: rowsOf(document.querySelector('#run-panel .status-outputs:not(.status-subject)')),
  };
}

// The first comparison: its report taken over from the result.
const verdictA = await compare('a');
Array.from(document.querySelectorAll('.compare-extras button'))
  .find((b) => b.textContent.trim() === 'Start human verification of this report')
  .click();
const first = await verify('the first comparison');

// The second comparison: its report found by hand in its compare folder.
const verdictB = await compare('b');
pill('hv');
typeInto(hv, 'Compare folder', `${workDir}/b-run/ZC/COMPARE_BASELINE_vs_AUDIT`);
button(hv, 'Find the newest HVT-A report in the compare folder').click();
await until('the report of the second comparison', () => fieldIn(hv, 'Pre-HV report').value.includes('/b-run/'), 10000);
const second = await verify('the second comparison');

// Back on the Compare tab, the auditor finds the second comparison's own
// card under its form, never the sign-off's.
pill('compare');
const compareTab = {
  title: text(document.getElementById('run-title')),
  verdict: document.getElementById('verdict') ? text(document.getElementById('verdict')) : null,
};
pill('hv');

// The second sign-off as a person sees it, for the host's screenshot, once
// drawn: the second animation frame begins after the first has been.
document.getElementById('hv-step-3').scrollIntoView({ block: 'start' });
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

return { verdicts: [verdictA, verdictB], verifications: [first, second], compareTab };
