// Run in the page of the window under test, as the body of an async function
// with `workDir` bound. A person's compare: the Compare form filled in through
// its own fields, its Run button clicked, and the result waited for. The test
// builds the two source folders under workDir beforehand; what the page shows
// at the end is returned for the test to judge, and stays on screen for the
// host's screenshot.
const form = await until('the Compare form', () => document.getElementById('wf-compare'), 15000);
document.querySelector('.workflow-pill[aria-controls="view-compare"]').click();

// A field by its visible label, as a screen reader or a person finds it.
function fieldLabelled(label) {
  const found = Array.from(form.querySelectorAll('label')).find((l) => l.textContent.trim() === label);
  if (!found) throw new Error(`no field labelled "${label}" in the Compare form`);
  return document.getElementById(found.htmlFor);
}
function type(label, value) {
  const input = fieldLabelled(label);
  input.focus();
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new Event('change', { bubbles: true }));
}
type('Baseline source folder', workDir + '/evidence-baseline');
type('Audit source folder', workDir + '/evidence-audit');
type('Output folder', workDir + '/compare-run');

const run = Array.from(form.querySelectorAll('button')).find((b) => b.textContent.trim() === 'Run compare');
if (!run) throw new Error('no Run compare button');
run.click();

// The run ends with the verdict read back from the compare folder, or with
// the status block turned red.
const block = document.getElementById('status-block');
await until('the end of the run', () => block.classList.contains('error') || document.getElementById('verdict'), 60000);
// Let the rest of the result (what differs, ESF verdict, report rows) arrive.
await until('the HVT-A report row', () => !document.getElementById('verdict') ||
  Array.from(document.querySelectorAll('.compare-extras .output-row label')).some((l) => l.textContent === 'HVT-A report'), 10000)
  .catch(() => null);
const focused = document.activeElement ? document.activeElement.id : null;

const panel = document.getElementById('run-panel');
const outputs = {};
for (const row of panel.querySelectorAll('.output-row')) {
  const label = row.querySelector('label, .output-label');
  const value = row.querySelector('input, .output-text');
  if (label && value) outputs[text(label)] = value.value !== undefined ? value.value : text(value);
}
const counts = {};
const dl = panel.querySelector('.verdict-counts');
if (dl) {
  const terms = dl.querySelectorAll('dt');
  for (const dt of terms) counts[text(dt)] = text(dt.nextElementSibling);
}
const log = Array.from(document.querySelectorAll('#run-log .log-line')).map((l) => l.textContent.replace(/\n$/, ''));
const diff = Array.from(panel.querySelectorAll('.diff-part')).map((p) => ({
  title: text(p.querySelector('.diff-title')),
  rows: Array.from(p.querySelectorAll('tbody tr')).map((tr) => Array.from(tr.cells).map((td) => td.textContent)),
}));

// What a person looks at after the run: the verdict, its counts and what
// differs below them, where the page brought them into view. Two animation
// frames: the second begins once the first, scrolled, has been drawn.
const verdictBlock = panel.querySelector('.verdict-block');
if (verdictBlock) verdictBlock.scrollIntoView({ block: 'start' });
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

// A path too long for its box shows its end, where the paths differ.
const longPaths = Array.from(panel.querySelectorAll('.output-input')).filter((i) => i.scrollWidth > i.clientWidth);
const pathEndsShown = longPaths.map((i) => i.scrollLeft + i.clientWidth >= i.scrollWidth - 1);

return {
  status: { state: block.className, message: text(document.getElementById('status-message')) },
  runTitle: text(document.getElementById('run-title')),
  verdict: text(document.getElementById('verdict')),
  verdictClass: document.getElementById('verdict')?.className ?? null,
  esf: text(panel.querySelector('.esf-verdict')),
  counts,
  diff,
  focused,
  outputs,
  log,
  pathEndsShown,
  runActionFree: run.getAttribute('aria-disabled') === null,
};
