// When the window's web process dies, the window loads the page again. The
// back end keeps running whatever the lost page had started: this page says
// that it was restarted and takes each such run back into the view that
// started it, its form filled with the arguments the run was started with,
// followed and shown exactly as that view shows a run of its own (the live
// log, the time since the run began, the verdict and what differs, the
// report). The notice can be dismissed, and goes once another run starts.

import { failureText, onRestore } from './bridge';
import { WorkflowCommand } from './commands';
import { h } from './dom';
import { gate } from './gate';
import { ResumedRun, panel, runWorkflow } from './runpanel';

/** Hands a run to the view that starts runs of its command; false when no
 *  view takes it. */
export type Resume = (command: string, args: unknown, run: ResumedRun) => boolean;

type Reply = Awaited<ResumedRun['reply']>;

const FOLDER_COMMANDS = ['cmd_clear_dir', 'cmd_remove_dir'];
const LOST = 'The page stopped unexpectedly and was loaded again.';

/** A time from the window (milliseconds since the epoch), or now. */
function when(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : Date.now();
}

/** A run no form view takes: a folder command as a note, any other run in
 *  the panel as a run of its own. */
function showElsewhere(command: string, label: string, run: ResumedRun): void {
  if (!FOLDER_COMMANDS.includes(command)) {
    void runWorkflow(label, command as WorkflowCommand, null, [], undefined, run);
    return;
  }
  void gate.run(label, async () => {
    panel.note(label, 'running', `${label}: running…`);
    const r = await run.reply;
    panel.note(label, r.ok ? 'success' : 'error', r.ok ? `${label}: done.` : failureText(r.value));
  });
}

/** Listens for word of a restart; the notice goes at the top of `host`. */
export function watchRestart(host: HTMLElement, resume: Resume): void {
  // Runs the lost page started, waiting for their replies, by command (the
  // lost page ran one at a time).
  const waiting = new Map<string, (r: Reply) => void>();
  // Runs whose reply this page has, by command: each is followed, and its
  // log shown, once. Word of a run again (its reply handed over a second
  // time, or the run named as running after its reply came) would start
  // following it afresh, into a view that already shows it.
  const ended = new Set<string>();
  const text = h('p', { class: 'restart-notice', role: 'alert' });
  const close = h('button', {
    type: 'button',
    class: 'restart-close',
    'aria-label': 'Dismiss this notice',
    title: 'Dismiss this notice',
    text: '×',
    onclick: () => dismiss(),
  });
  const banner = h('div', { class: 'bridge-missing restart-banner' }, text, close);
  const dismiss = () => {
    if (!banner.isConnected) return;
    const hadFocus = banner.contains(document.activeElement);
    banner.remove();
    if (hadFocus) host.focus({ preventScroll: true });
  };

  // A run taken back goes through the gate like any run; any other run that
  // starts makes the notice, and what it says of the result shown, stale.
  let takingBack = false;
  gate.subscribe((busy) => {
    if (busy !== null && !takingBack) dismiss();
  });

  const takeBack = (command: string, label: string, args: unknown, startedAt: unknown, reply: Promise<Reply>) => {
    const run: ResumedRun = { startedAt: when(startedAt), reply };
    void reply.then(() => {
      if (waiting.size === 0) text.textContent = `${LOST} The run that went on meanwhile has ended; its result is shown below.`;
    });
    // The gate is taken before resume returns.
    takingBack = true;
    try {
      if (!resume(command, args, run)) showElsewhere(command, label, run);
    } finally {
      takingBack = false;
    }
  };

  onRestore((word) => {
    if ('restarted' in word) {
      const running = (Array.isArray(word.running) ? word.running : []).filter(
        (r) => !ended.has(r.command),
      );
      const names = running.map((r) => `"${r.label}"`).join(', ');
      text.textContent =
        LOST +
        (running.length > 0
          ? ` ${names} ${running.length === 1 ? 'is' : 'are'} still running; the log and the result follow below.`
          : '');
      host.prepend(banner);
      for (const r of running) {
        if (waiting.has(r.command)) continue;
        const reply = new Promise<Reply>((resolve) => waiting.set(r.command, resolve));
        takeBack(r.command, r.label, r.args, r.startedAt, reply);
      }
      return;
    }
    const r = word.result;
    if (ended.has(r.command)) return;
    ended.add(r.command);
    const kept: Reply = { ok: r.ok, value: r.value, endedAt: when(r.endedAt) };
    const resolve = waiting.get(r.command);
    if (resolve) {
      waiting.delete(r.command);
      resolve(kept);
      return;
    }
    // A run that ended while the page was being loaded again.
    takeBack(r.command, r.label, r.args, r.startedAt, Promise.resolve(kept));
  });
}
