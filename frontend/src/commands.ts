// The command interface as the page sees it: the argument records of the
// workflow commands, with their fields in the back end's declared order, the
// run result, and typed calls of the small file and lookup commands.

import { invoke } from './bridge';

export interface PacketReportInput {
  baseline_source_root: string;
  audit_source_root: string;
  out_root: string;
  baseline_packet_name: string | null;
  audit_packet_name: string | null;
  harvest_anywhere: boolean;
  strict: boolean;
  validate_twoha: boolean;
  mismatch_report: boolean;
  fail_on_invalid: boolean;
  include_manifest_file_hash: boolean;
  emit_csv: boolean;
  no_zc_zip: boolean;
}

export interface ExportHashPacketsInput {
  source_root: string;
  out_root: string;
  zip_output: boolean;
  harvest_anywhere: boolean;
  strict: boolean;
  include_manifest_file_hash: boolean;
  emit_csv: boolean;
}

export interface CompareZcInput {
  path: string;
  strict: boolean;
  validate_twoha: boolean;
  mismatch_report: boolean;
  fail_on_invalid: boolean;
  clear_existing_zc: boolean;
}

export interface HvStartPreviewInput {
  report: string;
  validator_name: string;
  validator_initials: string | null;
}

export interface HvInput {
  report: string;
  validator_name: string;
  validator_initials: string | null;
  confirmed_initials: string;
  hv_final: string | null;
  hv_start_artifact: string | null;
  hv_start_utc: string | null;
  derived_pdf: string | null;
  compare_dir: string | null;
}

export interface HvFinalizeInput {
  confirmed_initials: string;
  validator_name: string;
  hv_start_artifact: string | null;
  hv_working_copy: string | null;
  hv_final: string | null;
  hv_start_utc: string | null;
  derived_pdf: string | null;
  compare_dir: string | null;
}

export type WorkflowCommand =
  | 'cmd_compare'
  | 'cmd_compare_packets'
  | 'cmd_prepare_zc'
  | 'cmd_export_hash_packets'
  | 'cmd_compare_zc'
  | 'cmd_hv_start_preview'
  | 'cmd_hv'
  | 'cmd_hv_finalize';

export interface RunOutputs {
  compare_dir: string | null;
  duration_hhmmss: string | null;
  zc_zip: string | null;
  zc_dir: string | null;
  hv_start_envelope: string | null;
  hv_working_copy: string | null;
  hv_final: string | null;
  hv_metadata: string | null;
}

export interface RunResult {
  message: string;
  outputs: RunOutputs;
  logLines: string[];
}

export const OUTPUT_KEYS: (keyof RunOutputs)[] = [
  'compare_dir',
  'duration_hhmmss',
  'zc_zip',
  'zc_dir',
  'hv_start_envelope',
  'hv_working_copy',
  'hv_final',
  'hv_metadata',
];

/** Text as the page sends it: trimmed, since a stray blank pasted around a
 *  path or a name would otherwise name another file or end up in a record. */
export function text(v: string): string {
  return v.trim();
}

/** An optional text: absent (null) when blank. */
export function optionalText(v: string): string | null {
  const t = v.trim();
  return t === '' ? null : t;
}

/** A reply that claims to be a run result, checked before the page relies on
 *  it, so a malformed reply reads as an error rather than breaking the page. */
export function asRunResult(v: unknown): RunResult {
  if (!v || typeof v !== 'object') throw 'The back end sent a reply that is not a run result.';
  const o = v as Record<string, unknown>;
  const outputs: Partial<RunOutputs> = {};
  const src = (o.outputs && typeof o.outputs === 'object' ? o.outputs : {}) as Record<string, unknown>;
  for (const k of OUTPUT_KEYS) {
    const x = src[k];
    outputs[k] = typeof x === 'string' ? x : null;
  }
  const lines = Array.isArray(o.logLines) ? o.logLines.filter((l): l is string => typeof l === 'string') : [];
  return {
    message: typeof o.message === 'string' ? o.message : '',
    outputs: outputs as RunOutputs,
    logLines: lines,
  };
}

export function runWorkflowCommand(cmd: WorkflowCommand, input: unknown): Promise<RunResult> {
  return invoke(cmd, { input }).then(asRunResult);
}

/** The record a workflow run was started with, from the arguments it was
 *  sent with (`{ input }`, as runWorkflowCommand sends them); null when they
 *  hold none. */
export function sentRecord(args: unknown): Record<string, unknown> | null {
  const input = args && typeof args === 'object' ? (args as Record<string, unknown>).input : null;
  return input && typeof input === 'object' && !Array.isArray(input) ? (input as Record<string, unknown>) : null;
}

export async function getUiLog(): Promise<string[]> {
  const r = await invoke<{ logLines?: unknown }>('cmd_get_ui_log');
  const lines = r && Array.isArray(r.logLines) ? r.logLines : [];
  return lines.filter((l): l is string => typeof l === 'string');
}

export function openPath(path: string): Promise<void> {
  return invoke<null>('cmd_open_path', { path }).then(() => undefined);
}

export function clearDir(path: string): Promise<void> {
  return invoke<null>('cmd_clear_dir', { path }).then(() => undefined);
}

export function removeDir(path: string): Promise<void> {
  return invoke<null>('cmd_remove_dir', { path }).then(() => undefined);
}

export function dirExists(path: string): Promise<boolean> {
  return invoke<boolean>('cmd_dir_exists', { path }).then((r) => r === true);
}

export function dirIsEmpty(path: string): Promise<boolean> {
  return invoke<boolean>('cmd_dir_is_empty', { path }).then((r) => r === true);
}

/** What makes a folder look like an evidence run, among its own entries:
 *  hash_ and 2ha_ bucket folders, manifest_*.csv files. */
export interface EvidenceSigns {
  buckets: number;
  manifests: number;
}

export async function evidenceSigns(path: string): Promise<EvidenceSigns> {
  const r = await invoke<{ buckets?: unknown; manifests?: unknown }>('cmd_evidence_signs', { path });
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return { buckets: count(r?.buckets), manifests: count(r?.manifests) };
}

export interface TextFile {
  content: string;
  truncated: boolean;
}

export async function readTextFile(path: string, maxBytes?: number): Promise<TextFile> {
  const r = await invoke<{ content?: unknown; truncated?: unknown }>(
    'cmd_read_text_file',
    maxBytes === undefined ? { path } : { path, maxBytes },
  );
  return {
    content: r && typeof r.content === 'string' ? r.content : '',
    truncated: !!(r && r.truncated === true),
  };
}

export function findHvtReport(compareDir: string): Promise<string | null> {
  return invoke<string | null>('cmd_find_hvt_report', { compareDir }).then((r) =>
    typeof r === 'string' ? r : null,
  );
}

export function findHvtPacketSummary(compareDir: string): Promise<string | null> {
  return invoke<string | null>('cmd_find_hvt_packet_summary', { compareDir }).then((r) =>
    typeof r === 'string' ? r : null,
  );
}

export type PathKind = 'folder' | 'file' | 'missing';

/** What stands at a path, told apart with the folder commands alone: a folder
 *  exists as one; anything else that is there refuses to be listed as "path is
 *  not a directory", while a missing path (or one whose attributes cannot be
 *  read) answers as an empty folder would. */
export async function pathKind(path: string): Promise<PathKind> {
  if (await dirExists(path)) return 'folder';
  try {
    await dirIsEmpty(path);
    return 'missing';
  } catch (e) {
    if (e === 'path is not a directory') return 'file';
    throw e;
  }
}

/** Joins a file name to a folder path in the folder's own separator style. */
export function joinPath(folder: string, name: string): string {
  const sep = folder.includes('\\') && !folder.includes('/') ? '\\' : '/';
  return folder.endsWith('/') || folder.endsWith('\\') ? folder + name : folder + sep + name;
}

/** The folder part of a path, or '' when there is none. */
export function parentPath(p: string): string {
  const t = p.replace(/[\\/]+$/, '');
  const i = Math.max(t.lastIndexOf('/'), t.lastIndexOf('\\'));
  if (i < 0) return '';
  if (i === 0) return t.slice(0, 1);
  return t.slice(0, i);
}

/** Two path texts that name the same folder, ignoring trailing separators.
 *  Windows paths compare without regard to letter case. */
export function samePath(a: string, b: string): boolean {
  const norm = (p: string) => {
    let t = p.trim().replace(/[\\/]+$/, '');
    if (/^[A-Za-z]:|\\/.test(t)) t = t.replace(/\//g, '\\').toLowerCase();
    return t;
  };
  return a.trim() !== '' && norm(a) === norm(b);
}

/** A path text reduced to the folder it names without asking the disk:
 *  separators doubled or trailing dropped, "." steps removed and ".." steps
 *  taken back; Windows paths in one letter case with one kind of separator.
 *  Links are not followed: the page has no command that resolves them. */
export function normalPath(p: string): string {
  const t = p.trim();
  const win = /^[A-Za-z]:|\\/.test(t);
  const sep = win ? '\\' : '/';
  const parts = (win ? t.replace(/\//g, '\\') : t).split(sep);
  const absolute = parts[0] === '';
  const out: string[] = [];
  for (const [i, part] of parts.entries()) {
    if (i === 0 && (absolute || /^[A-Za-z]:$/.test(part))) continue;
    if (part === '' || part === '.') continue;
    if (part === '..' && out.length > 0 && out[out.length - 1] !== '..') out.pop();
    else if (part === '..' && (absolute || /^[A-Za-z]:$/.test(parts[0]))) continue;
    else out.push(part);
  }
  const head = absolute ? sep : /^[A-Za-z]:$/.test(parts[0]) ? parts[0] + sep : '';
  const body = head + out.join(sep);
  return win ? body.toLowerCase() : body;
}

/** Two path texts that, written out in full, name one folder. */
export function sameFolder(a: string, b: string): boolean {
  return a.trim() !== '' && b.trim() !== '' && normalPath(a) === normalPath(b);
}

/** Whether `inner` lies inside `outer` (or is it). */
export function pathWithin(inner: string, outer: string): boolean {
  if (samePath(inner, outer)) return true;
  const o = outer.trim().replace(/[\\/]+$/, '');
  const i = inner.trim();
  // A root ("/" or "C:\") holds every absolute path below it.
  if (o === '') return outer.trim() !== '' && /^[\\/]/.test(i);
  if (/^[A-Za-z]:$/.test(o)) return i.toLowerCase().startsWith(o.toLowerCase());
  const win = /^[A-Za-z]:|\\/.test(o);
  const a = win ? i.replace(/\//g, '\\').toLowerCase() : i;
  const b = win ? o.replace(/\//g, '\\').toLowerCase() : o;
  const sep = win ? '\\' : '/';
  return a.startsWith(b + sep);
}
