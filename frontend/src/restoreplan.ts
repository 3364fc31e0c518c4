// What a load of the page does with the runs the window tells of: which run
// each view takes back, which only fill a form, and which view is shown. A
// plain function of the record and of what the page showed before, with no
// imports, so that its test runs without a page.

/** A run of the window's record, as far as the choice needs it. */
export interface PlannedRun {
  serial: number;
  command: string;
  /** When the run ended; not a number while it goes on. */
  endedAt?: unknown;
}

/** What the page showed before this word: the newest run each view took
 *  back (by its place), and the run whose view was shown (0: none). */
export interface ShownBefore {
  takenBy: ReadonlyMap<string, number>;
  shownSerial: number;
}

export interface RestorePlan<R extends PlannedRun> {
  /** The newest run of each view that shows nothing newer, in the order
   *  they are taken back: the ended ones first (one still going on holds the
   *  run gate until its end), each group oldest first. */
  takeBack: R[];
  /** The older runs of those views: they only fill the form, oldest first
   *  (so that the newer fills last). */
  fill: R[];
  /** The place of the view to show: that of the run taken back with the
   *  highest serial, when it is newer than the run shown before; else null. */
  show: string | null;
  /** The run whose view is shown afterwards (its serial). */
  shownSerial: number;
}

/** Plans a word of runs that this page has not yet taken back or filled a
 *  form from (`fresh`, in any order). `placeOf` names the view a command's
 *  runs go back to. A run older than what its view already shows is left
 *  alone. The view shown is that of the newest run, whatever order the views
 *  got their runs in. */
export function planRestore<R extends PlannedRun>(
  fresh: readonly R[],
  placeOf: (command: string) => string,
  before: ShownBefore,
): RestorePlan<R> {
  const runs = [...fresh].sort((a, b) => a.serial - b.serial);
  const newer = (r: R) => (before.takenBy.get(placeOf(r.command)) ?? 0) < r.serial;
  const last = new Map<string, R>();
  for (const r of runs) if (newer(r)) last.set(placeOf(r.command), r);
  const newest = [...last.values()].sort((a, b) => a.serial - b.serial);
  const ended = (r: R) => typeof r.endedAt === 'number';
  const takeBack = [...newest.filter(ended), ...newest.filter((r) => !ended(r))];
  const fill = runs.filter((r) => newer(r) && last.get(placeOf(r.command)) !== r);
  const top = newest[newest.length - 1];
  const showTop = top !== undefined && top.serial > before.shownSerial;
  return {
    takeBack,
    fill,
    show: showTop ? placeOf(top.command) : null,
    shownSerial: showTop ? top.serial : before.shownSerial,
  };
}
