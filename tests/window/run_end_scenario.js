// Run in the page of the window under test, as the body of an async function
// with `workDir` bound. Two compares back to back in one window, each into an
// output folder of its own, through the Compare form; the host keeps the
// second run's reply from being taken by the page the first time it is handed
// over. What the page shows at the end of each run is returned.
const form = await until('the Compare form', () => document.getElementById('wf-compare'), 15000);
document.querySelector('.workflow-pill[aria-controls="view-compare"]').click();
function type(label, value) {
  const found = Array.from(form.querySelectorAll('label')).find((l) => l.textContent.trim() === label);
  if (!found) throw new Error(`no field labelled "${label}" in the Compare form`);
  const input = document.getElementById(found.htmlFor);
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new Event('change', { bubbles: true }));
}
const run = Array.from(form.querySelectorAll('button')).find((b) => b.textContent.trim() === 'Run compare');
const block = document.getElementById('status-block');
const runs = [];
for (const n of [1, 2]) {
  type('Baseline source folder', workDir + '/evidence-baseline');
  type('Audit source folder', workDir + '/evidence-audit');
  type('Output folder', workDir + '/compare-run-' + n);
  await until('the Run compare button', () => run.getAttribute('aria-disabled') === null, 15000);
  run.click();
  await until(`run ${n} to start`, () => block.classList.contains('running'), 15000);
  const started = Date.now();
  // The page learns of a reply it did not take within seconds; the limit
  // only ends a wait that would otherwise never end.
  const ended = await until(`the end of run ${n}`, () => !block.classList.contains('running'), 60000)
    .then(() => true, () => false);
  const seconds = Math.round((Date.now() - started) / 1000);
  // The rest of the result (the verdict read from the compare folder).
  if (ended) await until('the verdict', () => document.getElementById('verdict'), 10000).catch(() => null);
  const outputs = {};
  for (const row of document.querySelectorAll('#run-panel .status-outputs .output-row')) {
    const label = row.querySelector('label, .output-label');
    const value = row.querySelector('input, .output-text');
    if (label && value) outputs[text(label)] = value.value !== undefined ? value.value : text(value);
  }
  runs.push({
    ended,
    seconds,
    state: block.className,
    message: text(document.getElementById('status-message')),
    outputs,
  });
  if (!ended) break;
}
return { runs, runActionFree: run.getAttribute('aria-disabled') === null };
