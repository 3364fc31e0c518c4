// A run button's click. The form's record is taken once, at the click; every
// check (a field left blank, an output folder that is a source folder, the
// looks at the sources, the questions that follow them) is made on that
// record, and that very record is what is sent. A look may answer long after
// the click (a share that stops answering holds it for a minute): if the view
// has moved on by then (another tab shown, its form changed, something newer
// asked of it), the run is dropped as a late question is (asking.ts), never
// sent with values the page did not check, nor with values its form no
// longer shows.

import { request } from './asking';

export interface RunForm<T> {
  /** The record as the form shows it. */
  collect(): T;
  /** Checks the record, marking what is wrong in its fields; `current`
   *  answers whether a question that waited for a look may still be asked.
   *  Answers whether to run. */
  check(input: T, current: () => boolean): boolean | Promise<boolean>;
  /** Sends the record. */
  send(input: T): Promise<unknown>;
}

/** Runs `form` from a click on `from`, a control of the view `view` (its
 *  panel, by which asking.ts knows it). */
export async function runClick<T>(view: object, from: Element, form: RunForm<T>): Promise<void> {
  const input = form.collect();
  const current = request(view, from);
  if (!(await form.check(input, current))) return;
  if (!current()) return;
  await form.send(input);
}
