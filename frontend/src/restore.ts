// The window keeps the runs of its session. Each time the page loads (the
// first time, after a reload, or again after its web process died) it is
// shown them: each view takes back its own last run, its form filled with the
// arguments the run was started with, followed and shown under that form
// exactly as the view shows a run of its own (the live log, the time since
// the run began, the verdict and what differs, the report); an older run of
// the view only fills its form. The view of the newest run is the one shown.
// A run still going on is followed to its end, which the window tells, and
// which the page asks after in case that word never came. After a restart a
// notice says so; it can be dismissed, and goes once another run starts.

import { RestoredRun, askRuns, failureText, onRestore } from './bridge';
import { WorkflowCommand } from './commands';
import { h } from './dom';
import { gate } from './gate';
import { planRestore } from './restoreplan';
import { ResumedRun, RunPanel, runWorkflow } from './runpanel';

/** Where the runs of this session go back to, by the view (its id) that
 *  starts runs of a command. */
export interface Resume {
  /** The view that starts runs of `command`; null for none. */
  placeOf(command: string): string | null;
  /** Hands a run to its view: the form filled, the run followed and shown in
   *  the view's panel. Answers the end of its showing; null when the view
   *  takes no run sent with `args`. */
  resume(command: string, args: unknown, run: ResumedRun): Promise<void> | null;
  /** Only fills the view's form. */
  fill(command: string, args: unknown): void;
  /** The panel of the view, for a run it cannot take as its own. */
  panelOf(command: string): RunPanel | null;
  /** Shows a view. */
  show(place: string): void;
}

type Reply = Awaited<ResumedRun['reply']>;

const FOLDER_COMMANDS = ['cmd_clear_dir', 'cmd_remove_dir'];
const LOST = 'The page stopped unexpectedly and was loaded again.';
/** How long a run followed waits for its end before the window is asked. */
const ASK_MS = 3000;

/** A time from the window (milliseconds since the epoch), or now. */
function when(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : Date.now();
}

function ended(r: RestoredRun): boolean {
  return typeof r.endedAt === 'number';
}

function replyOf(r: RestoredRun): Reply {
  const lines = Array.isArray(r.logLines) ? r.logLines.filter((l): l is string => typeof l === 'string') : undefined;
  return { ok: r.ok === true, value: r.value, endedAt: when(r.endedAt), logLines: lines };
}

/** A run its view cannot take (its arguments hold no record) in the view's
 *  panel: a folder command as a note, any other run as a run of its own. */
async function showElsewhere(command: string, label: string, run: ResumedRun, panel: RunPanel | null): Promise<void> {
  if (!panel) return;
  if (!FOLDER_COMMANDS.includes(command)) {
    await runWorkflow(panel, label, command as WorkflowCommand, null, [], undefined, run);
    return;
  }
  await gate.run(label, async () => {
    panel.note(label, 'running', `${label}: running…`);
    const r = await run.reply;
    panel.note(label, r.ok ? 'success' : 'error', r.ok ? `${label}: done.` : failureText(r.value));
  });
}

/** Listens for the window's word of the session's runs; the notice of a
 *  restart goes at the top of `host`. */
export function watchRestart(host: HTMLElement, views: Resume): void {
  // The runs taken back while they still go on, waiting for their end.
  const waiting = new Map<number, { command: string; resolve: (r: Reply) => void }>();
  // The runs this page has taken back or filled a form from: word of one
  // again (the whole record after a second load of the window's word, or a
  // run's end) never starts following it afresh.
  const seen = new Set<number>();
  // The newest run each view took back, and the run whose view was shown.
  const shownOn = new Map<string, number>();
  let newest = 0;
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

  const settle = (serial: number, reply: Reply) => {
    const w = waiting.get(serial);
    if (!w) return;
    waiting.delete(serial);
    w.resolve(reply);
  };
  // The window's word of a run's end may be lost on its way: a run followed
  // for a while is asked after, round after round, until its end is known.
  let asking = 0;
  const askSoon = () => {
    if (asking === 0 && waiting.size > 0) asking = window.setTimeout(() => void ask(), ASK_MS);
  };
  const ask = async () => {
    try {
      const states = await askRuns([...waiting.keys()]);
      for (const r of states.runs) if (ended(r)) settle(r.serial, replyOf(r));
      for (const serial of states.unknown) {
        const w = waiting.get(serial);
        if (!w) continue;
        settle(serial, {
          ok: false,
          value: `The reply to \`${w.command}\` was lost: the window no longer holds the run.`,
          endedAt: Date.now(),
        });
      }
    } catch {
      // Asked again in the next round.
    }
    asking = 0;
    askSoon();
  };

  const follow = (r: RestoredRun): ResumedRun => {
    const reply = ended(r)
      ? Promise.resolve(replyOf(r))
      : new Promise<Reply>((resolve) => {
          waiting.set(r.serial, { command: r.command, resolve });
          askSoon();
        });
    void reply.then(() => {
      if (waiting.size === 0) text.textContent = `${LOST} The run that went on meanwhile has ended; its result is shown below.`;
    });
    return { startedAt: when(r.startedAt), reply };
  };

  const takeBack = (r: RestoredRun, run: ResumedRun): Promise<void> => {
    // The gate is taken before resume returns.
    takingBack = true;
    try {
      return views.resume(r.command, r.args, run) ?? showElsewhere(r.command, r.label, run, views.panelOf(r.command));
    } finally {
      takingBack = false;
    }
  };
  // One run is taken back at a time, each through the gate.
  let queue: Promise<void> = Promise.resolve();

  onRestore((word) => {
    const runs = (Array.isArray(word.runs) ? word.runs : []).filter(
      (r) => r !== null && typeof r === 'object' && typeof r.serial === 'number',
    );
    if (word.restarted === true) {
      const running = runs.filter((r) => !ended(r));
      const names = running.map((r) => `"${r.label}"`).join(', ');
      text.textContent =
        LOST +
        (running.length > 0
          ? ` ${names} ${running.length === 1 ? 'is' : 'are'} still running; the log and the result follow below.`
          : '');
      host.prepend(banner);
    }
    const fresh: RestoredRun[] = [];
    for (const r of runs) {
      if (waiting.has(r.serial)) {
        if (ended(r)) settle(r.serial, replyOf(r));
        continue;
      }
      if (seen.has(r.serial)) continue;
      seen.add(r.serial);
      fresh.push(r);
    }
    const placeOf = (command: string) => views.placeOf(command) ?? command;
    const plan = planRestore(fresh, placeOf, { takenBy: shownOn, shownSerial: newest });
    for (const r of plan.fill) views.fill(r.command, r.args);
    for (const r of plan.takeBack) shownOn.set(placeOf(r.command), r.serial);
    newest = plan.shownSerial;
    if (plan.show !== null) views.show(plan.show);
    for (const r of plan.takeBack) {
      const run = follow(r);
      queue = queue.then(() => takeBack(r, run)).catch(() => undefined);
    }
  });
}
