// The run panel: the outcome of the current or last run (amber while it runs,
// green on success, red on failure), its output paths with buttons that open
// them in the file manager, and the live log read from the back end while the
// run lasts. Each view has its own, under its form, for the runs it starts:
// a run's card never stands under a form that did not start it.

import { failureText, isReplyLost } from './bridge';
import {
  OUTPUT_KEYS,
  RunOutputs,
  RunResult,
  WorkflowCommand,
  asRunResult,
  getUiLog,
  openPath,
  runWorkflowCommand,
} from './commands';
import { clear, h } from './dom';
import { gate } from './gate';

export const OUTPUT_LABELS: Record<keyof RunOutputs, string> = {
  compare_dir: 'Compare folder',
  duration_hhmmss: 'Duration (hh:mm:ss)',
  zc_zip: 'ZC archive',
  zc_dir: 'Zero-custody folder',
  hv_start_envelope: 'START envelope',
  hv_working_copy: 'Working copy',
  hv_final: 'FINAL artifact',
  hv_metadata: 'HV metadata',
};

/** How often the live log is read while a run lasts. */
const LOG_POLL_MS = 400;
/** Lines kept on screen; the back end keeps the full log in its log file. */
const LOG_KEEP = 4000;

function lineClass(line: string): string {
  if (/^\s*\[(ERROR|FAIL)/.test(line)) return 'log-line log-error';
  if (/^\s*\[WARN/.test(line)) return 'log-line log-warn';
  if (/^\s*\[(OK|DONE)\]/.test(line)) return 'log-line log-ok';
  return 'log-line';
}

/** One row per path: its label, the path as read-only text, and a button that
 *  shows it in the file manager. */
export function outputRow(label: string, path: string): HTMLElement {
  const inputId = `out-${Math.random().toString(36).slice(2, 9)}`;
  const err = h('span', { class: 'output-error', role: 'alert' });
  const open = h('button', {
    type: 'button',
    class: 'output-open',
    'aria-label': `Open ${label} in the file manager`,
    text: 'Open',
    onclick: async () => {
      err.textContent = '';
      try {
        await openPath(path);
      } catch (e) {
        // Said with the path, once: the back end's text may name it already.
        const why = failureText(e);
        err.textContent = why.includes(path) ? `Could not open: ${why}` : `Could not open ${path}: ${why}`;
      }
    },
  });
  const input = h('input', { id: inputId, class: 'output-input', type: 'text', readonly: true, value: path, spellcheck: 'false', title: path });
  // Output paths share their start (the output folder) and differ at their
  // end: a path too long for its box shows its end, once the row is on screen.
  requestAnimationFrame(() => {
    input.scrollLeft = input.scrollWidth;
  });
  // Until the field is focused (to select or scroll the path), the path is
  // drawn over it with an ellipsis where its start is cut, so a cut path
  // never reads as a whole one.
  const shown = h('span', { class: 'output-shown', 'aria-hidden': 'true' }, h('bdi', { text: path }));
  return h(
    'div',
    { class: 'output-row' },
    h('label', { for: inputId, text: label }),
    h('div', { class: 'output-actions' }, h('div', { class: 'output-path' }, input, shown), open),
    err,
  );
}

/** One row of plain text under a label (a count, a duration). */
export function valueRow(label: string, value: string): HTMLElement {
  return h('div', { class: 'output-row output-value' }, h('span', { class: 'output-label', text: label }), h('span', { class: 'output-text', text: value }));
}

/** How a compare's verdict colours the run's status: one band for the run and
 *  its verdict, so a completed run with a failed parity never reads as green. */
export type VerdictTone = 'pass' | 'fail' | 'unknown';

export class RunPanel {
  readonly root: HTMLElement;
  private block: HTMLElement;
  private title: HTMLElement;
  private message: HTMLElement;
  private elapsed: HTMLElement;
  private outputs: HTMLElement;
  private extras: HTMLElement;
  private subject: HTMLElement;
  private cause: HTMLElement;
  private advice: HTMLElement;
  private started = 0;
  private log: HTMLElement;
  private logHead: HTMLElement;
  private logCount: HTMLElement;
  private lines: string[] = [];
  private timer: number | undefined;
  // The run whose live log the panel shows, by the number begin() gave it;
  // 0 once a result (or a note) stands in the panel.
  private live = 0;
  private begun = 0;

  constructor() {
    this.title = h('h2', { class: 'ms-title', id: 'run-title', text: 'Run' });
    this.message = h('p', { class: 'status-message', id: 'status-message', text: 'No run yet in this session.' });
    this.elapsed = h('p', { class: 'status-elapsed', hidden: true });
    this.outputs = h('div', { class: 'status-outputs', hidden: true });
    this.cause = h('p', { class: 'status-cause', id: 'status-cause', hidden: true });
    this.advice = h('p', { class: 'status-advice', id: 'status-advice', hidden: true });
    this.block = h(
      'div',
      { class: 'status-block', id: 'status-block', role: 'status', 'aria-live': 'polite' },
      this.message,
      this.cause,
      this.advice,
      this.elapsed,
    );
    this.subject = h('div', { class: 'status-outputs status-subject', id: 'run-subject', hidden: true });
    this.extras = h('div', { class: 'status-extras' });
    this.logCount = h('span', { class: 'log-count', text: '' });
    this.log = h('pre', {
      class: 'run-log',
      id: 'run-log',
      tabindex: 0,
      role: 'log',
      'aria-label': 'Run log',
      // Read on request, not line by line as it fills.
      'aria-live': 'off',
    });
    this.logHead = h('div', { class: 'log-head' }, h('h3', { class: 'log-title', text: 'Log' }), this.logCount);
    this.root = h(
      'section',
      { class: 'ms-card run-panel', id: 'run-panel', 'aria-labelledby': 'run-title' },
      this.title,
      this.block,
      this.subject,
      this.outputs,
      this.extras,
      this.logHead,
      this.log,
    );
    // No run yet: no log box until a first line comes.
    this.updateCount();
  }

  /** The area below the outputs where a workflow shows what it read from the
   *  run's files (verdict, report). */
  get extrasArea(): HTMLElement {
    return this.extras;
  }

  /** Starts a run; `subject` names what it reads (its source folders), shown
   *  for as long as its result stays on screen. `startedAt` (milliseconds
   *  since the epoch) is when the back end took it, for a run the page did
   *  not start itself. Answers the run's number, which its live lines name. */
  begin(label: string, subject: { label: string; path: string }[] = [], startedAt = Date.now()): number {
    this.title.textContent = label;
    this.block.className = 'status-block running';
    this.message.textContent = `${label}: running…`;
    this.setCause(null);
    this.setAdvice(null);
    clear(this.outputs);
    this.outputs.hidden = true;
    clear(this.subject);
    for (const s of subject) this.subject.appendChild(outputRow(s.label, s.path));
    this.subject.hidden = subject.length === 0;
    clear(this.extras);
    this.setLog([]);
    this.started = startedAt;
    this.elapsed.hidden = false;
    const tick = () => {
      this.elapsed.textContent = `Elapsed ${hhmmss(Math.floor((Date.now() - this.started) / 1000))}`;
    };
    tick();
    this.timer = window.setInterval(tick, 1000);
    this.live = ++this.begun;
    return this.live;
  }

  /** Lines of the live log of run `run`: shown only while that run's result
   *  has not come and no later run has begun. The result's log replaces what
   *  the live log caught, and a line read after it would stand in the log
   *  twice, or in a log not its run's. */
  appendLive(run: number, lines: string[]): void {
    if (run !== 0 && run === this.live) this.appendLog(lines);
  }

  appendLog(lines: string[]): void {
    if (lines.length === 0) return;
    const atBottom = this.log.scrollTop + this.log.clientHeight >= this.log.scrollHeight - 8;
    this.lines.push(...lines);
    if (this.lines.length > LOG_KEEP) {
      this.setLog(this.lines.slice(-LOG_KEEP));
    } else {
      const frag = document.createDocumentFragment();
      for (const l of lines) frag.appendChild(h('span', { class: lineClass(l), text: l + '\n' }));
      this.log.appendChild(frag);
      this.updateCount();
    }
    if (atBottom) this.log.scrollTop = this.log.scrollHeight;
  }

  setLog(lines: string[]): void {
    this.lines = [];
    clear(this.log);
    this.appendLog(lines);
    this.updateCount();
  }

  /** `endedAt`: when the run ended, for a result that comes later than that. */
  succeed(result: RunResult, endedAt = Date.now()): void {
    this.stopTimer();
    this.live = 0;
    this.block.className = 'status-block success';
    this.message.textContent = result.message || 'Completed.';
    // A run that reports its own duration is timed once, by the back end;
    // the page's clock stands in only for runs that report none.
    this.elapsed.hidden = result.outputs.duration_hhmmss !== null;
    this.elapsed.textContent = `Took ${hhmmss(Math.floor((endedAt - this.started) / 1000))}`;
    // The result carries the run's whole log (its last lines): it replaces
    // what the live view caught, which may have missed lines.
    if (result.logLines.length > 0) this.setLog(result.logLines);
    this.showOutputs(result.outputs);
  }

  fail(text: string, endedAt = Date.now()): void {
    this.stopTimer();
    this.live = 0;
    this.block.className = 'status-block error';
    this.message.textContent = text;
    this.elapsed.textContent = `Stopped after ${hhmmss(Math.floor((endedAt - this.started) / 1000))}`;
  }

  /** The whole error chain behind a failure, shown under its message. */
  setCause(text: string | null): void {
    this.cause.hidden = text === null;
    this.cause.textContent = text === null ? '' : `Cause: ${text}`;
  }

  /** What the user can do about a failure. */
  setAdvice(text: string | null): void {
    this.advice.hidden = text === null;
    this.advice.textContent = text ?? '';
  }

  /** Joins a compare's verdict to the run's status: "Compare completed." and
   *  the verdict read as one line, red when the parity failed. */
  setVerdict(tone: VerdictTone, verdict: string): void {
    if (!this.block.classList.contains('success') || tone === 'unknown') return;
    const base = this.message.textContent?.replace(/\.$/, '') ?? '';
    this.message.textContent = `${base}: ${verdict}`;
    if (tone === 'fail') this.block.className = 'status-block error';
  }

  /** Outcome of a short action that is not a workflow run (clearing a folder):
   *  it replaces the last run's result and log, which are not its own. */
  note(label: string, state: 'success' | 'error' | 'running', text: string): void {
    this.stopTimer();
    this.live = 0;
    this.elapsed.hidden = true;
    this.title.textContent = label;
    this.block.className = `status-block ${state}`;
    this.message.textContent = text;
    if (state === 'running') {
      this.setCause(null);
      this.setAdvice(null);
      clear(this.outputs);
      this.outputs.hidden = true;
      clear(this.subject);
      this.subject.hidden = true;
      clear(this.extras);
      this.setLog([]);
    }
  }

  /** The output rows: one for each output the record names. */
  showOutputs(o: RunOutputs): void {
    clear(this.outputs);
    for (const k of OUTPUT_KEYS) {
      const v = o[k];
      if (v === null) continue;
      if (k === 'duration_hhmmss') {
        this.outputs.appendChild(valueRow(OUTPUT_LABELS[k], v));
      } else {
        this.outputs.appendChild(outputRow(OUTPUT_LABELS[k], v));
      }
    }
    this.outputs.hidden = this.outputs.childElementCount === 0;
  }

  /** Adds an output row that the result itself does not carry (a file the
   *  run wrote beside its outputs). */
  addOutput(label: string, path: string): void {
    this.outputs.appendChild(outputRow(label, path));
    this.outputs.hidden = false;
  }

  private stopTimer(): void {
    if (this.timer !== undefined) window.clearInterval(this.timer);
    this.timer = undefined;
  }

  private updateCount(): void {
    const n = this.lines.length;
    this.logCount.textContent = `${formatCount(n)} ${n === 1 ? 'line' : 'lines'}`;
    // A step that writes no log (a folder tool, the START envelope) shows
    // none; the log appears with its first line.
    this.logHead.hidden = n === 0;
    this.log.hidden = n === 0;
  }
}

function hhmmss(s: number): string {
  const hh = String(Math.floor(s / 3600)).padStart(2, '0');
  const mm = String(Math.floor((s % 3600) / 60)).padStart(2, '0');
  const ss = String(s % 60).padStart(2, '0');
  return `${hh}:${mm}:${ss}`;
}

const counts = new Intl.NumberFormat('en-US');
/** A count as the page shows it: digits grouped by thousands ("20,000"). */
export function formatCount(n: number): string {
  return counts.format(n);
}

/** How long the page waits, after a run failed, for the log line that holds
 *  its whole error chain: the back end's log reader delivers it shortly after
 *  the reply. */
const CAUSE_WAIT_MS = 2000;
const ERROR_LINE = '[ERROR] ';

/** The cause of a failure from the last line of the run's log (its whole
 *  error chain), when it says more than the failure's own text. */
function causeOf(line: string, failure: string): string | null {
  const chain = line.slice(ERROR_LINE.length);
  const flat = failure.replace(/\s*[\r\n]+\s*/g, ' ').trim();
  return chain === flat || line === flat ? null : chain;
}

export interface RunFailure {
  text: string;
  cause: string | null;
}

/** A run that the page did not start: the back end went on with it while
 *  the page was loaded again after its web process died. */
export interface ResumedRun {
  /** When the back end took the run, in milliseconds since the epoch. */
  startedAt: number;
  /** Its reply as the window keeps it, with when it came and, for a run
   *  that kept a log, the lines its log file holds. */
  reply: Promise<{ ok: boolean; value: unknown; endedAt: number; logLines?: string[] }>;
}

/** Runs one workflow command through the gate, shown in `panel` (the run
 *  panel of the view that starts it), with the live log read while it lasts;
 *  or, given `resumed`, follows a run the back end already holds the same
 *  way. Answers the result, or null when it failed or could not start. */
export async function runWorkflow(
  panel: RunPanel,
  label: string,
  command: WorkflowCommand,
  input: unknown,
  subject: { label: string; path: string }[] = [],
  onFailure?: (failure: RunFailure) => string | null,
  resumed?: ResumedRun,
): Promise<RunResult | null> {
  const out = await gate.run(label, async () => {
    const live = panel.begin(label, subject, resumed?.startedAt);
    panel.root.scrollIntoView({ block: 'nearest' });
    // Lines left from an earlier run are not this run's; a resumed run's
    // waiting lines are its own.
    if (!resumed) await within(LOG_CALL_MS, getUiLog().catch(() => []));
    // The live log is read beside the run and never stands in its way: the
    // run's reply is shown as soon as it comes, whatever call of the log is
    // still on its way, and that call's lines are then no longer this run's.
    // The reading ends with the run's end itself, every wait of it raced
    // against that end, so a read answered after the end is dropped; and the
    // panel takes live lines only for the run it holds as live, so none
    // reaches the result's log or a later run's, whoever sends them.
    let end!: () => void;
    const ended = new Promise<typeof ENDED>((resolve) => (end = () => resolve(ENDED)));
    const poll = async (): Promise<void> => {
      for (;;) {
        const lines = await Promise.race([getUiLog().catch((): string[] => []), ended]);
        if (lines === ENDED) return;
        panel.appendLive(live, lines);
        const slept = await Promise.race([new Promise<null>((r) => window.setTimeout(() => r(null), LOG_POLL_MS)), ended]);
        if (slept === ENDED) return;
      }
    };
    void poll();
    let endedAt: number | undefined;
    // A resumed run's log as its file holds it: it replaces whatever this
    // page caught of the run and whatever its reply carried.
    let fileLines: string[] | undefined;
    const reply = resumed
      ? resumed.reply.then((r) => {
          endedAt = r.endedAt;
          fileLines = r.logLines;
          if (!r.ok) throw r.value;
          return asRunResult(r.value);
        })
      : runWorkflowCommand(command, input);
    try {
      const result = await reply;
      end();
      panel.succeed(result, endedAt);
      if (fileLines) panel.setLog(fileLines);
      return result;
    } catch (e) {
      end();
      const text = failureText(e);
      if (isReplyLost(text)) {
        panel.fail(`${label}: its result did not reach the page.`, endedAt);
        panel.setCause(text);
        const folder = outputFolderOf(input);
        panel.setAdvice(
          folder === null
            ? 'What the run wrote, and its log, are where it writes its outputs.'
            : 'What the run wrote, and its log, are in its output folder:',
        );
        if (folder !== null) panel.addOutput('Output folder', folder);
        return null;
      }
      panel.fail(text, endedAt);
      // What the run printed before it failed is still worth reading; its
      // last line, the whole error chain, may still be on its way (a
      // resumed run's file already holds it).
      let cause: string | null = null;
      const deadline = Date.now() + CAUSE_WAIT_MS;
      if (fileLines) {
        panel.setLog(fileLines);
        const last = fileLines.length > 0 ? fileLines[fileLines.length - 1] : undefined;
        if (last?.startsWith(ERROR_LINE)) cause = causeOf(last, text);
      }
      for (; !fileLines; ) {
        const lines = await within(Math.max(0, deadline - Date.now()), getUiLog().catch(() => []));
        panel.appendLog(lines);
        const last = lines.length > 0 ? lines[lines.length - 1] : undefined;
        if (last?.startsWith(ERROR_LINE)) {
          cause = causeOf(last, text);
          break;
        }
        if (Date.now() >= deadline) break;
        await new Promise((r) => window.setTimeout(r, 100));
      }
      panel.setCause(cause);
      panel.setAdvice(onFailure?.({ text, cause }) ?? null);
      return null;
    }
  });
  return out ?? null;
}

/** The end of a run, as the reading of its live log learns it. */
const ENDED = Symbol('ended');

/** How long the page waits for one read of the live log outside the poll. */
const LOG_CALL_MS = 2000;

/** The lines a read of the log brought within `ms`, or none. */
function within(ms: number, read: Promise<string[]>): Promise<string[]> {
  return Promise.race([read, new Promise<string[]>((r) => window.setTimeout(() => r([]), ms))]);
}

/** Where a run writes: the output folder of its input, or the folder it
 *  works in (a ZC folder, a compare folder). */
export function outputFolderOf(input: unknown): string | null {
  if (!input || typeof input !== 'object') return null;
  const o = input as Record<string, unknown>;
  for (const key of ['out_root', 'path', 'compare_dir']) {
    const v = o[key];
    if (typeof v === 'string' && v.trim() !== '') return v;
  }
  return null;
}
