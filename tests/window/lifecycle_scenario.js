// Run in the page of the window under test after each load, as the body of
// an async function with `workDir` and `pageLoad` bound.
//
// Load 1: a Compare ZC starts from its form; the host ends the page's web
// process while the run writes. Load 2 (the page loaded again): what the
// page shows while the run goes on and once its result arrives; then a
// second run starts from the form, and the host closes the window while it
// writes.
const form = await until('the Compare ZC form', () => document.getElementById('wf-compare-zc'), 15000);
// A field or option of the form by its visible label, as a person finds it.
function labelled(label) {
  const found = Array.from(form.querySelectorAll('label')).find((l) => l.textContent.trim() === label);
  if (!found) throw new Error(`no field labelled "${label}" in the Compare ZC form`);
  return document.getElementById(found.htmlFor);
}
function type(label, value) {
  const input = labelled(label);
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new Event('change', { bubbles: true }));
}
const status = () => document.getElementById('status-block');
const runButton = () => Array.from(form.querySelectorAll('button')).find((b) => b.textContent.trim() === 'Run compare ZC');
const MISMATCH = 'Write a mismatch list';

if (pageLoad === 1) {
  // The page dies during this run; its reply can only reach the next page.
  document.querySelector('.workflow-pill[aria-controls="view-compare-zc"]').click();
  type('ZC archive or folder', workDir + '/slow-1');
  labelled(MISMATCH).click();
  runButton().click();
  await until('the end of a run that outlived its page', () => status() && /success|error/.test(status().className), 60000);
  return { then: 'the page was not lost' };
}

const out = { pageLoad };
await until('the restart notice', () => document.querySelector('.restart-notice'), 15000);
out.notice = text(document.querySelector('.restart-notice'));
// While the run goes on: the panel follows it and the run actions wait.
await until('the panel to follow the run', () => status() && status().classList.contains('running'), 15000);
out.whileRunning = {
  title: text(document.getElementById('run-title')),
  runActionsWait: Array.from(document.querySelectorAll('.run-action')).every(
    (b) => b.getAttribute('aria-disabled') === 'true'),
};
await until('the run result', () => status() && !status().classList.contains('running'), 30000);
// The result as a run started here shows it: the verdict read back from the
// compare folder, then the report's row.
await until('the verdict', () => document.getElementById('verdict'), 15000);
// The packet summary's row comes last, after the report's.
await until('the HVT-A report rows', () =>
  Array.from(document.querySelectorAll('.compare-extras .output-row label')).some((l) => l.textContent === 'HVT-A packet summary'), 15000);
const rows = (selector) => Array.from(document.querySelectorAll(selector)).map((row) => [
  text(row.querySelector('label, .output-label')),
  (row.querySelector('input') || {}).value ?? text(row.querySelector('.output-text')),
]);
out.after = {
  state: status().className,
  message: text(document.getElementById('status-message')),
  verdict: text(document.getElementById('verdict')),
  log: Array.from(document.querySelectorAll('#run-log .log-line')).map((l) => l.textContent.trim()),
  subject: rows('#run-subject .output-row'),
  outputs: rows('.status-outputs:not(.status-subject) .output-row'),
  extras: rows('.compare-extras .output-row'),
  verifyButton: Array.from(document.querySelectorAll('.compare-extras button')).some(
    (b) => b.textContent.trim() === 'Start human verification of this report'),
  formShown: !document.getElementById('view-compare-zc').hidden,
  form: { path: labelled('ZC archive or folder').value, mismatchReport: labelled(MISMATCH).checked,
    validateTwoha: labelled('Check .2ha against .hash').checked },
  // Finalize waits for its review as well, whatever the runs do.
  runActionsFree: Array.from(document.querySelectorAll('.run-action'))
    .filter((b) => b.textContent.trim() !== 'Finalize verification')
    .every((b) => b.getAttribute('aria-disabled') !== 'true'),
};

// A second run from the form, during which the window is closed; the notice
// about the first is gone once it starts.
type('ZC archive or folder', workDir + '/slow-2');
runButton().click();
await until('the second run', () => status().classList.contains('running'), 15000);
out.noticeAtNextRun = document.querySelectorAll('.restart-notice').length;
out.then = 'close-during-run';
return out;
