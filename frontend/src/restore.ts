// When the window's web process dies, the window loads the page again. The
// back end keeps running whatever the lost page had started: this page says
// that it was restarted, follows the live log of a run still going on (and
// holds the other run actions back meanwhile, as for any run), and shows the
// run's result when its reply, kept by the window, arrives.

import { RestoreWord, failureText, onRestore } from './bridge';
import { asRunResult, getUiLog } from './commands';
import { h } from './dom';
import { gate } from './gate';
import { panel } from './runpanel';

const LOG_POLL_MS = 400;
const FOLDER_COMMANDS = ['cmd_clear_dir', 'cmd_remove_dir'];

type Result = Extract<RestoreWord, { result: unknown }>['result'];

function showResult(r: Result): void {
  if (FOLDER_COMMANDS.includes(r.command)) {
    panel.note(r.label, r.ok ? 'success' : 'error', r.ok ? `${r.label}: done.` : failureText(r.value));
    return;
  }
  if (!r.ok) {
    panel.fail(failureText(r.value));
    return;
  }
  try {
    panel.succeed(asRunResult(r.value));
  } catch (e) {
    panel.fail(failureText(e));
  }
}

/** Listens for word of a restart; the notice goes at the top of `host`. */
export function watchRestart(host: HTMLElement): void {
  // Runs the lost page started, waiting for their replies, by command.
  const waiting = new Map<string, (r: Result) => void>();
  const notice = h('p', { class: 'bridge-missing restart-notice', role: 'alert' });
  const LOST = 'The page stopped unexpectedly and was loaded again.';

  const follow = (command: string, label: string) => {
    if (waiting.has(command)) return;
    const reply = new Promise<Result>((resolve) => waiting.set(command, resolve));
    void gate.run(label, async () => {
      panel.begin(label);
      let done = null as Result | null;
      void reply.then((r) => {
        done = r;
      });
      while (done === null) {
        try {
          panel.appendLog(await getUiLog());
        } catch {
          /* the live log is a courtesy; the result carries the whole log */
        }
        if (done !== null) break;
        await Promise.race([reply, new Promise((r) => window.setTimeout(r, LOG_POLL_MS))]);
      }
      showResult(done);
      if (waiting.size === 0) notice.textContent = `${LOST} The run that went on meanwhile has ended; its result is shown below.`;
    });
  };

  onRestore((word) => {
    if ('restarted' in word) {
      const running = Array.isArray(word.running) ? word.running : [];
      const names = running.map((r) => `"${r.label}"`).join(', ');
      notice.textContent =
        LOST +
        (running.length > 0
          ? ` ${names} ${running.length === 1 ? 'is' : 'are'} still running; the log and the result follow below.`
          : '');
      host.prepend(notice);
      for (const r of running) follow(r.command, r.label);
      return;
    }
    const r = word.result;
    const resolve = waiting.get(r.command);
    if (resolve) {
      waiting.delete(r.command);
      resolve(r);
      return;
    }
    // A run that ended while the page was being loaded again.
    panel.begin(r.label);
    showResult(r);
  });
}
