// Run in the page of the window under test after each load, as the body of
// an async function with `workDir` and `pageLoad` bound. The host ends the
// page's web process the moment the compare's reply, and later the
// finalize's, has left for the page, before the page could say that it took
// it.
//
// Load 1: a compare from its form; the page is lost with its reply.
// Load 2 (loaded again): lost as soon as it has loaded.
// Load 3: the compare as this page shows it; then the human verification of
// its report, up to Finalize; the page is lost with that reply too.
// Load 4: lost as soon as it has loaded.
// Load 5: the sign-off as this page shows it; then the page is lost once
// more, with nothing on its way to it.
// Load 6: the sign-off again, and the compare's form.
const block = () => document.getElementById('status-block');
await until('the page', () => document.getElementById('wf-hv'), 15000);

const ended = () => block() && /success|error/.test(block().className);
const rows = (selector) => Array.from(document.querySelectorAll(selector)).map((row) => [
  text(row.querySelector('label, .output-label')),
  (row.querySelector('input') || {}).value ?? text(row.querySelector('.output-text')),
]);
// What a page loaded again shows of the run its predecessor was lost with.
// `shown` waits for the last of it.
async function restored(what, shown) {
  await until('the restart notice', () => document.querySelector('.restart-notice'), 15000);
  await until(`the result of ${what}`, ended, 30000);
  await shown();
  return {
    notice: text(document.querySelector('.restart-notice')),
    title: text(document.getElementById('run-title')),
    state: block().className,
    message: text(document.getElementById('status-message')),
    outputs: rows('#run-panel .status-outputs:not(.status-subject) .output-row'),
    log: Array.from(document.querySelectorAll('#run-log .log-line')).map((l) => l.textContent.replace(/\n$/, '')),
    tab: Array.from(document.querySelectorAll('.workflow-view')).filter((v) => !v.hidden).map((v) => v.id),
  };
}

if (pageLoad === 1) {
  document.querySelector('.workflow-pill[aria-controls="view-compare"]').click();
  const form = document.getElementById('wf-compare');
  typeInto(form, 'Baseline source folder', workDir + '/a-baseline');
  typeInto(form, 'Audit source folder', workDir + '/a-audit');
  typeInto(form, 'Output folder', workDir + '/a-run');
  const run = button(form, 'Run compare');
  await until('the Run compare button', () => run.getAttribute('aria-disabled') === null, 15000);
  run.click();
  await until('the end of a compare that outlived its page', ended, 60000);
  return { then: 'the page was not lost with the compare' };
}

if (pageLoad === 3) {
  // The compare's result is whole once its report offers a verification.
  const verifyButton = () => Array.from(document.querySelectorAll('.compare-extras button')).find(
    (b) => b.textContent.trim() === 'Start human verification of this report');
  const compare = await restored('the compare', () => until('the HVT-A report', verifyButton, 15000));
  const form = document.getElementById('wf-compare');
  const verify = verifyButton();
  compare.verdict = text(document.getElementById('verdict'));
  compare.form = [fieldIn(form, 'Baseline source folder').value, fieldIn(form, 'Audit source folder').value,
    fieldIn(form, 'Output folder').value];
  window.sessionStorage.setItem('compare', JSON.stringify(compare));

  // The verification of the compare's report, as a person makes it.
  verify.click();
  const hv = document.getElementById('wf-hv');
  typeInto(hv, 'Validator name', 'Ada Lovelace');
  typeInto(hv, 'Validator initials', 'AB');
  block().className = 'status-block';
  button(hv, 'Write START envelope').click();
  await until('the START envelope', ended, 30000);
  if (!block().classList.contains('success')) throw new Error(`the START envelope failed: ${text(document.getElementById('status-message'))}`);
  const reviewed = await until('the review', () => {
    const tick = fieldIn(hv, 'I have reviewed the report');
    return tick.closest('[hidden]') ? null : tick;
  }, 10000);
  reviewed.click();
  const step4 = document.getElementById('hv-step-4');
  typeInto(step4, 'Confirmed initials', 'AB');
  block().className = 'status-block';
  button(step4, 'Finalize verification').click();
  await until('the end of a finalize that outlived its page', ended, 30000);
  return { then: 'the page was not lost with the finalize' };
}

const finalize = await restored('the finalize', async () => {});
const hvForm = document.getElementById('wf-hv');
finalize.validator = fieldIn(hvForm, 'Validator name').value;
const compareForm = document.getElementById('wf-compare');
finalize.compareForm = [fieldIn(compareForm, 'Baseline source folder').value, fieldIn(compareForm, 'Output folder').value];
// The host keeps what this page showed: it ends the page's process at once,
// before its own storage could be sure to hold it.
if (pageLoad === 5) return { then: 'lose-the-page', keep: { finalize } };
return {
  compare: JSON.parse(window.sessionStorage.getItem('compare') || 'null'),
  again: finalize,
};
