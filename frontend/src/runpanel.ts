// The run panel: the outcome of the current or last run (amber while it runs,
// green on success, red on failure), its output paths with buttons that open
// them in the file manager, and the live log read from the back end while the
// run lasts.

import { failureText } from './bridge';
import {
  OUTPUT_KEYS,
  RunOutputs,
  RunResult,
  WorkflowCommand,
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
        err.textContent = `Could not open: ${failureText(e)}`;
      }
    },
  });
  const input = h('input', { id: inputId, class: 'output-input', type: 'text', readonly: true, value: path, spellcheck: 'false' });
  // Output paths share their start (the output folder) and differ at their
  // end: a path too long for its box shows its end, once the row is on screen.
  requestAnimationFrame(() => {
    input.scrollLeft = input.scrollWidth;
  });
  return h(
    'div',
    { class: 'output-row' },
    h('label', { for: inputId, text: label }),
    h('div', { class: 'output-actions' }, input, open),
    err,
  );
}

export class RunPanel {
  readonly root: HTMLElement;
  private block: HTMLElement;
  private title: HTMLElement;
  private message: HTMLElement;
  private elapsed: HTMLElement;
  private outputs: HTMLElement;
  private extras: HTMLElement;
  private log: HTMLElement;
  private logCount: HTMLElement;
  private lines: string[] = [];
  private timer: number | undefined;

  constructor() {
    this.title = h('h2', { class: 'ms-title', id: 'run-title', text: 'Run' });
    this.message = h('p', { class: 'status-message', id: 'status-message', text: 'No run yet in this session.' });
    this.elapsed = h('p', { class: 'status-elapsed', hidden: true });
    this.outputs = h('div', { class: 'status-outputs', hidden: true });
    this.block = h(
      'div',
      { class: 'status-block', id: 'status-block', role: 'status', 'aria-live': 'polite' },
      this.message,
      this.elapsed,
    );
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
    this.root = h(
      'section',
      { class: 'ms-card run-panel', id: 'run-panel', 'aria-labelledby': 'run-title' },
      this.title,
      this.block,
      this.outputs,
      this.extras,
      h(
        'div',
        { class: 'log-head' },
        h('h3', { class: 'log-title', text: 'Log' }),
        this.logCount,
      ),
      this.log,
    );
  }

  /** The area below the outputs where a workflow shows what it read from the
   *  run's files (verdict, report). */
  get extrasArea(): HTMLElement {
    return this.extras;
  }

  begin(label: string): void {
    this.title.textContent = label;
    this.block.className = 'status-block running';
    this.message.textContent = `${label}: running…`;
    clear(this.outputs);
    this.outputs.hidden = true;
    clear(this.extras);
    this.setLog([]);
    const started = Date.now();
    this.elapsed.hidden = false;
    const tick = () => {
      const s = Math.floor((Date.now() - started) / 1000);
      const hh = String(Math.floor(s / 3600)).padStart(2, '0');
      const mm = String(Math.floor((s % 3600) / 60)).padStart(2, '0');
      const ss = String(s % 60).padStart(2, '0');
      this.elapsed.textContent = `Elapsed ${hh}:${mm}:${ss}`;
    };
    tick();
    this.timer = window.setInterval(tick, 1000);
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

  succeed(result: RunResult): void {
    this.stopTimer();
    this.block.className = 'status-block success';
    this.message.textContent = result.message || 'Completed.';
    // The result carries the run's whole log (its last lines): it replaces
    // what the live view caught, which may have missed lines.
    if (result.logLines.length > 0) this.setLog(result.logLines);
    this.showOutputs(result.outputs);
  }

  fail(text: string): void {
    this.stopTimer();
    this.block.className = 'status-block error';
    this.message.textContent = text;
  }

  /** Outcome of a short action that is not a workflow run (clearing a folder). */
  note(label: string, state: 'success' | 'error' | 'running', text: string): void {
    this.stopTimer();
    this.elapsed.hidden = true;
    this.title.textContent = label;
    this.block.className = `status-block ${state}`;
    this.message.textContent = text;
    if (state === 'running') {
      clear(this.outputs);
      this.outputs.hidden = true;
      clear(this.extras);
    }
  }

  private showOutputs(o: RunOutputs): void {
    clear(this.outputs);
    for (const k of OUTPUT_KEYS) {
      const v = o[k];
      if (v === null) continue;
      if (k === 'duration_hhmmss') {
        this.outputs.appendChild(
          h('div', { class: 'output-row output-value' }, h('span', { class: 'output-label', text: OUTPUT_LABELS[k] }), h('span', { class: 'output-text', text: v })),
        );
      } else {
        this.outputs.appendChild(outputRow(OUTPUT_LABELS[k], v));
      }
    }
    this.outputs.hidden = this.outputs.childElementCount === 0;
  }

  private stopTimer(): void {
    if (this.timer !== undefined) window.clearInterval(this.timer);
    this.timer = undefined;
  }

  private updateCount(): void {
    this.logCount.textContent = this.lines.length === 0 ? 'empty' : `${this.lines.length} lines`;
  }
}

export const panel = new RunPanel();

/** Runs one workflow command through the gate, with the live log read while
 *  it lasts. Answers the result, or null when it failed or could not start. */
export async function runWorkflow(
  label: string,
  command: WorkflowCommand,
  input: unknown,
): Promise<RunResult | null> {
  const out = await gate.run(label, async () => {
    panel.begin(label);
    panel.root.scrollIntoView({ block: 'nearest' });
    // Lines left from an earlier run are not this run's.
    await getUiLog().catch(() => []);
    let running = true;
    let polling: Promise<void> = Promise.resolve();
    const poll = async (): Promise<void> => {
      while (running) {
        try {
          panel.appendLog(await getUiLog());
        } catch {
          /* the live log is a courtesy; the result carries the whole log */
        }
        if (!running) break;
        await new Promise((r) => window.setTimeout(r, LOG_POLL_MS));
      }
    };
    polling = poll();
    try {
      const result = await runWorkflowCommand(command, input);
      running = false;
      await polling;
      panel.succeed(result);
      return result;
    } catch (e) {
      running = false;
      await polling;
      // What the run printed before it failed is still worth reading.
      panel.appendLog(await getUiLog().catch(() => []));
      panel.fail(failureText(e));
      return null;
    }
  });
  return out ?? null;
}
