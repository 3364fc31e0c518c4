// Runs are serialised in the page: the back end refuses a second workflow
// while one holds the console capture, and emptying or deleting a folder
// under a running workflow could destroy its output. While one run lasts,
// every run, clear and remove action waits (stays visible and focusable,
// marked unavailable) and the page says what it waits for.

import { h } from './dom';

type Listener = (busy: string | null) => void;

export class RunGate {
  private current: string | null = null;
  private listeners = new Set<Listener>();

  get busy(): string | null {
    return this.current;
  }

  subscribe(fn: Listener): void {
    this.listeners.add(fn);
    fn(this.current);
  }

  /** Runs `work` unless another run holds the gate; answers undefined then. */
  async run<T>(label: string, work: () => Promise<T>): Promise<T | undefined> {
    if (this.current !== null) return undefined;
    this.set(label);
    try {
      return await work();
    } finally {
      this.set(null);
    }
  }

  /** Marks a button as a run action: unavailable while a run lasts. */
  guard(button: HTMLButtonElement): HTMLButtonElement {
    button.classList.add('run-action');
    // A click on an unavailable action does nothing; aria-disabled keeps the
    // button in the tab order so a keyboard user still finds it and hears why.
    button.addEventListener(
      'click',
      (e) => {
        if (button.getAttribute('aria-disabled') === 'true') {
          e.preventDefault();
          e.stopImmediatePropagation();
        }
      },
      { capture: true },
    );
    this.subscribe((busy) => {
      if (busy === null) button.removeAttribute('aria-disabled');
      else button.setAttribute('aria-disabled', 'true');
    });
    return button;
  }

  /** A note that appears beside a group of run actions while a run lasts. */
  waitNote(): HTMLElement {
    const note = h('p', { class: 'ms-note run-wait-note', hidden: true });
    this.subscribe((busy) => {
      note.hidden = busy === null;
      note.textContent =
        busy === null ? '' : `Waiting: "${busy}" is running. Runs, clearing and removing wait until it ends.`;
    });
    return note;
  }

  private set(v: string | null): void {
    this.current = v;
    for (const fn of this.listeners) fn(v);
  }
}

export const gate = new RunGate();
