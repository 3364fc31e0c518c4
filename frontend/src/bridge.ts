// The one module that talks to the window layer. Everything else in the page
// goes through these functions, so a missing or partial bridge shows up as a
// clear error in one place rather than as a TypeError deep in a view.

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export interface SaveOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export type MessageKind = 'info' | 'warning' | 'error';

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
}

/** Word from the window of the runs of this session: on each load of the
 *  page, every run the window holds (the last of each command, and an older
 *  one still going on) and, after the page's web process died, that the page
 *  was restarted; later, the start or the end of a run the page did not
 *  start itself. Each run comes with the arguments
 *  it was sent with and when the back end took it (milliseconds since the
 *  epoch); an ended run with its reply, when it came and its log's lines as
 *  the log file holds them. */
export interface RestoredRun {
  serial: number;
  command: string;
  label: string;
  args: unknown;
  startedAt: number;
  endedAt?: number;
  ok?: boolean;
  value?: unknown;
  logLines?: string[];
}
export interface RestoreWord {
  restarted?: true;
  runs: RestoredRun[];
}

interface OstravalBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  onRestore?(fn: (word: RestoreWord) => void): void;
  dialog: {
    open(o: OpenOptions): Promise<string | string[] | null>;
    save(o: SaveOptions): Promise<string | null>;
    message(text: string, o?: MessageOptions): Promise<void>;
    confirm(text: string, o?: MessageOptions): Promise<boolean>;
  };
  opener: {
    openUrl(url: string): Promise<void>;
    revealItemInDir(path: string): Promise<void>;
  };
  version: string;
}

declare global {
  interface Window {
    __OSTRAVAL__?: OstravalBridge;
  }
}

export const BRIDGE_MISSING =
  'The window bridge is not available: open this page in the Ostraval window.';

function bridge(): OstravalBridge {
  const b = window.__OSTRAVAL__;
  if (!b) throw new Error(BRIDGE_MISSING);
  return b;
}

export function hasBridge(): boolean {
  return window.__OSTRAVAL__ !== undefined;
}

export function appVersion(): string {
  return window.__OSTRAVAL__?.version ?? '';
}

/** Text of a failure, whatever shape it came in: the bridge rejects with a
 *  string for every failure of ours, but a thrown Error or an odd value must
 *  still read as words, never as "[object Object]". */
export function failureText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object') {
    const o = e as Record<string, unknown>;
    if (typeof o.message === 'string') return o.message;
    if (typeof o.error === 'string') return o.error;
    try {
      return JSON.stringify(e);
    } catch {
      /* fall through */
    }
  }
  return String(e);
}

/** Whether a failure says that a call's reply was lost on its way: the
 *  window no longer holds the call, so no answer can come (the bridge's own
 *  text, "The reply to `cmd` was lost: …"). What the call did is not known. */
export function isReplyLost(text: string): boolean {
  return /^The reply to `[^`]+` was lost: /.test(text);
}

/** The window's answer about runs a page follows. */
export interface RunStates {
  /** Each run asked after that the window holds, ended or not. */
  runs: RestoredRun[];
  /** The serials of those it holds no more: no end of theirs can come. */
  unknown: number[];
}

/** Asks the window after runs this page follows, by their serials
 *  ("bridge:runs"): word of a run's end may never have reached the page. */
export async function askRuns(serials: number[]): Promise<RunStates> {
  const v = await invoke<unknown>('bridge:runs', { serials });
  const o = v !== null && typeof v === 'object' ? (v as Record<string, unknown>) : {};
  return {
    runs: (Array.isArray(o.runs) ? o.runs : []).filter(
      (r): r is RestoredRun => r !== null && typeof r === 'object' && typeof (r as RestoredRun).serial === 'number',
    ),
    unknown: (Array.isArray(o.unknown) ? o.unknown : []).filter((n): n is number => typeof n === 'number'),
  };
}

/** Listens for word of a restart (once per page). */
export function onRestore(fn: (word: RestoreWord) => void): void {
  window.__OSTRAVAL__?.onRestore?.(fn);
}

/** Calls a command; resolves with its parsed reply, rejects with its failure
 *  text (always a string). */
export async function invoke<T = unknown>(cmd: string, args?: unknown): Promise<T> {
  try {
    const b = bridge();
    return (await (args === undefined ? b.invoke(cmd) : b.invoke(cmd, args))) as T;
  } catch (e) {
    throw failureText(e);
  }
}

export async function pickFolder(title: string, defaultPath?: string): Promise<string | null> {
  const r = await bridge().dialog.open({ directory: true, multiple: false, title, defaultPath });
  return firstPath(r);
}

export async function pickFile(
  title: string,
  filters?: FileFilter[],
  defaultPath?: string,
): Promise<string | null> {
  const r = await bridge().dialog.open({ directory: false, multiple: false, title, filters, defaultPath });
  return firstPath(r);
}

export async function pickSavePath(
  title: string,
  defaultPath?: string,
  filters?: FileFilter[],
): Promise<string | null> {
  return bridge().dialog.save({ title, defaultPath, filters });
}

export async function showMessage(text: string, o?: MessageOptions): Promise<void> {
  return bridge().dialog.message(text, o);
}

export async function askConfirm(text: string, o?: MessageOptions): Promise<boolean> {
  return (await bridge().dialog.confirm(text, o)) === true;
}

export async function openUrl(url: string): Promise<void> {
  return bridge().opener.openUrl(url);
}

function firstPath(r: string | string[] | null): string | null {
  if (r === null || r === undefined) return null;
  if (Array.isArray(r)) return r.length > 0 ? r[0] : null;
  return r;
}
