// Run in the page of the window under test after each load, as the body of
// an async function with `workDir` and `pageLoad` bound.
//
// Load 1: a run starts; the host ends the page's web process while the run
// writes. Load 2 (the page loaded again): what the page shows while the run
// goes on and once its result arrives; then a second run starts, and the
// host closes the window while it writes.
const api = window.__OSTRAVAL__;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const text = (el) => (el ? el.textContent.trim() : null);
async function until(what, test, limitMs) {
  for (let waited = 0; waited < limitMs; waited += 50) {
    const found = test();
    if (found) return found;
    await sleep(50);
  }
  throw new Error(`gave up waiting for ${what}`);
}
const input = (path) => ({ input: { path, strict: false, validate_twoha: false, mismatch_report: false,
  fail_on_invalid: false, clear_existing_zc: false } });

if (pageLoad === 1) {
  // The page dies during this call; its reply can only reach the next page.
  await api.invoke('cmd_compare_zc', input(workDir + '/slow-1'));
  return { then: 'the page was not lost' };
}

const out = { pageLoad };
const status = () => document.getElementById('status-block');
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
out.after = {
  state: status().className,
  message: text(document.getElementById('status-message')),
  log: Array.from(document.querySelectorAll('#run-log .log-line')).map((l) => l.textContent.trim()),
  outputs: Array.from(document.querySelectorAll('.status-outputs .output-input')).map((i) => i.value),
  // Finalize waits for its review as well, whatever the runs do.
  runActionsFree: Array.from(document.querySelectorAll('.run-action'))
    .filter((b) => b.textContent.trim() !== 'Finalize verification')
    .every((b) => b.getAttribute('aria-disabled') !== 'true'),
};

// A second run, during which the window is closed.
api.invoke('cmd_compare_zc', input(workDir + '/slow-2'));
out.then = 'close-during-run';
return out;
