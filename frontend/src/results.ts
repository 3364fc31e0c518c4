// What a comparison left in its compare folder, read back for the user: the
// parity verdict and counts of COMPARE_SUMMARY.json, the ESF set verdict, and
// the HVT-A report and packet summary. Files are read as text and shown as
// text; JSON is parsed only to pick out known values.

import { failureText } from './bridge';
import { findHvtPacketSummary, findHvtReport, joinPath, readTextFile } from './commands';
import { h } from './dom';
import { renderMarkdown } from './markdown';
import { VerdictTone, formatCount, outputRow } from './runpanel';

const REPORT_MAX_BYTES = 2_000_000;

type Json = Record<string, unknown>;

function obj(v: unknown): Json | null {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : null;
}

function num(v: unknown): string {
  return typeof v === 'number' && Number.isFinite(v) ? formatCount(v) : '–';
}

/** Rows shown of each list of differences; the totals say how many there are. */
const FIRST_ROWS = 10;
/** Enough of a row file for its first rows, however long the file is. */
const ROWS_MAX_BYTES = 64 * 1024;

async function readJson(path: string): Promise<Json | null> {
  const f = await readTextFile(path, REPORT_MAX_BYTES);
  if (f.truncated) throw `${path} is larger than the page reads (${REPORT_MAX_BYTES} bytes).`;
  return obj(JSON.parse(f.content));
}

function verdictTone(summary: Json): VerdictTone {
  return summary.result === 'HASH PARITY PASS' ? 'pass' : summary.result === 'HASH PARITY FAIL' ? 'fail' : 'unknown';
}

function verdictBlock(summary: Json): HTMLElement {
  const result = typeof summary.result === 'string' ? summary.result : '';
  const pass = result === 'HASH PARITY PASS';
  const fail = result === 'HASH PARITY FAIL';
  const counts = obj(summary.counts) ?? {};
  const fps = obj(summary.fingerprints) ?? {};
  const rows: [string, string][] = [
    ['Baseline valid rows', num(counts.source_valid_rows)],
    ['Audit valid rows', num(counts.windows_valid_rows)],
    ['Missing pairs (in baseline, not in audit)', num(counts.missing_count)],
    ['Extra pairs (in audit, not in baseline)', num(counts.extras_count)],
    ['Invalid rows, baseline', num(counts.source_invalid_rows)],
    ['Invalid rows, audit', num(counts.windows_invalid_rows)],
    ['Fingerprints match', fps.match === true ? 'yes' : fps.match === false ? 'no' : '–'],
  ];
  const warnings = Array.isArray(summary.warnings)
    ? summary.warnings.filter((w): w is string => typeof w === 'string')
    : [];
  return h(
    'div',
    { class: 'verdict-block' },
    h('p', {
      class: `verdict ${pass ? 'verdict-pass' : fail ? 'verdict-fail' : 'verdict-unknown'}`,
      id: 'verdict',
      tabindex: -1,
      text: result || 'No verdict in COMPARE_SUMMARY.json',
    }),
    h(
      'dl',
      { class: 'verdict-counts' },
      ...rows.flatMap(([k, v]) => [h('dt', { text: k }), h('dd', { text: v })]),
    ),
    warnings.length > 0
      ? h(
          'div',
          { class: 'verdict-warnings' },
          h('h4', { text: 'Warnings' }),
          h('ul', {}, ...warnings.map((w) => h('li', { text: w }))),
        )
      : null,
  );
}

/** The warning a compare leaves in COMPARE_SUMMARY.json when a side holds no
 *  manifests, and the log line that names each such side. */
const NO_MANIFESTS_WARNING = 'Swap detection not run (missing manifests).';
const NO_MANIFESTS_LINE = /^\s*\[WARN\] No manifest_\*\.csv found under (baseline|audit) source: (.*)$/;

/** What a compare without manifests on a side did not do, and which side it
 *  was, as the run's log names it; null when both sides held manifests. */
function missingManifests(summary: Json, log: string[] | undefined): HTMLElement | null {
  const warnings = Array.isArray(summary.warnings) ? summary.warnings : [];
  if (!warnings.includes(NO_MANIFESTS_WARNING)) return null;
  // The log names each side twice (the ZC lane, then the compare): once is
  // enough.
  const sides = new Map<string, string>();
  for (const line of log ?? []) {
    const m = NO_MANIFESTS_LINE.exec(line);
    if (m) sides.set(m[1], m[2]);
  }
  const said = [...sides].map(([side, path]) =>
    h('li', {}, `The ${side} source folder holds no manifest_*.csv file: `, h('code', { text: path })),
  );
  return h(
    'div',
    { class: 'verdict-warnings manifests-missing', role: 'note' },
    h('h4', { text: 'Manifests missing' }),
    said.length > 0
      ? h('ul', {}, ...said)
      : h('p', { class: 'ms-note', text: 'The baseline or the audit source folder, or both, hold no manifest_*.csv file (the run’s log names which).' }),
    h('p', {
      text: 'The manifest sets, the zero-custody manifests, swap detection and the HVT-A report were skipped, so no human verification can start from this comparison. Only the digest pairs were compared.',
    }),
  );
}

/** A read-only view of a text file, with a note when it was cut short. */
export function textViewer(label: string, content: string, truncated: boolean): HTMLElement {
  return h(
    'div',
    { class: 'text-viewer' },
    truncated ? h('p', { class: 'ms-note', text: 'Only the first part of the file is shown; open the file for the rest.' }) : null,
    h('pre', { class: 'report-view', tabindex: 0, role: 'region', 'aria-label': label, text: content }),
  );
}

/** The first rows of an NDJSON file, read as text; a row cut by the read
 *  limit, or one that is not a JSON object, is left out. */
async function firstRows(path: string, n: number): Promise<{ rows: Json[]; lines: number; complete: boolean }> {
  const f = await readTextFile(path, ROWS_MAX_BYTES);
  const lines = f.content.split('\n');
  if (f.truncated) lines.pop();
  const rows: Json[] = [];
  let count = 0;
  for (const l of lines) {
    if (l.trim() === '') continue;
    count += 1;
    if (rows.length >= n) continue;
    try {
      const o = obj(JSON.parse(l));
      if (o) rows.push(o);
    } catch {
      /* not a row */
    }
  }
  return { rows, lines: count, complete: !f.truncated };
}

/** A container GUID in a table cell: its first 12 digits, enough to find it
 *  in the container index, which holds it whole. */
function guid(v: unknown): string {
  const t = str(v);
  return t.length > 16 ? `${t.slice(0, 12)}…` : t;
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : v === null || v === undefined ? '' : JSON.stringify(v);
}

/** A table of text cells under a heading that carries the total. */
function rowsTable(caption: string, columns: string[], rows: string[][]): HTMLElement {
  return h(
    'div',
    { class: 'diff-table-wrap', tabindex: 0, role: 'region', 'aria-label': caption },
    h(
      'table',
      { class: 'diff-table' },
      h('thead', {}, h('tr', {}, ...columns.map((c) => h('th', { scope: 'col', text: c })))),
      h('tbody', {}, ...rows.map((r) => h('tr', {}, ...r.map((c, i) => h('td', { class: i === 0 ? 'diff-n' : 'diff-cell', text: c }))))),
    ),
  );
}


/** One list of differences: its title with the total, and its first rows. */
function diffPart(title: string, total: number, table: HTMLElement | null, shown: number): HTMLElement {
  return h(
    'div',
    { class: 'diff-part' },
    h('h4', { class: 'diff-title' }, `${title}: `, h('span', { class: 'diff-total', text: formatCount(total) })),
    total > shown && table ? h('p', { class: 'ms-note diff-note', text: `Showing the first ${formatCount(shown)} of ${formatCount(total)}.` }) : null,
    total > 0 ? table : null,
  );
}

/** Missing and extra pairs, moves and swaps, from the compare folder's own
 *  files. A part whose file is not there (no manifests, no swap detection)
 *  is left out. */
async function differences(compareDir: string, summary: Json): Promise<HTMLElement | null> {
  const counts = obj(summary.counts) ?? {};
  const parts: HTMLElement[] = [];
  const pairLists: [string, string, unknown][] = [
    ['Missing pairs (in baseline, not in audit)', 'MISSING_GLOBAL.ndjson', counts.missing_count],
    ['Extra pairs (in audit, not in baseline)', 'EXTRAS_GLOBAL.ndjson', counts.extras_count],
  ];
  for (const [title, file, count] of pairLists) {
    try {
      const got = await firstRows(joinPath(compareDir, file), FIRST_ROWS);
      const total = typeof count === 'number' ? count : got.lines;
      const rows = got.rows.map((r, i) => [String(i + 1), str(r.sha256), str(r.ripemd160)]);
      parts.push(diffPart(title, total, rowsTable(title, ['#', 'SHA-256', 'RIPEMD-160'], rows), rows.length));
    } catch (e) {
      parts.push(h('p', { class: 'ms-note', text: `${file} could not be read: ${failureText(e)}` }));
    }
  }

  let swapSummary: Json | null = null;
  try {
    swapSummary = await readJson(joinPath(compareDir, 'SUMMARY.json'));
  } catch {
    /* no swap detection in this run */
  }
  const moveTotal = (got: { lines: number; complete: boolean }, key: string) =>
    typeof swapSummary?.[key] === 'number' ? (swapSummary[key] as number) : got.lines;
  try {
    const got = await firstRows(joinPath(compareDir, 'MOVE_CANDIDATES.ndjson'), FIRST_ROWS);
    const rows = got.rows.map((r, i) => [
      String(i + 1),
      str(r.sha256),
      (Array.isArray(r.moves) ? r.moves : []).map((m) => `${guid(obj(m)?.from)} → ${guid(obj(m)?.to)} (${str(obj(m)?.n)})`).join('\n'),
    ]);
    const title = 'Moved pairs (between containers)';
    parts.push(diffPart(title, moveTotal(got, 'moved_pairs'), rowsTable(title, ['#', 'SHA-256', 'From container → to container (copies)'], rows), rows.length));
  } catch {
    /* no move detection in this run */
  }
  try {
    const got = await firstRows(joinPath(compareDir, 'SWAP_CANDIDATES.ndjson'), FIRST_ROWS);
    const rows = got.rows.map((r, i) => [
      String(i + 1),
      `${guid(r.container_a)}\n${guid(r.container_b)}`,
      str(obj(r.file_1)?.sha256),
      str(obj(r.file_2)?.sha256),
    ]);
    const title = 'Swap candidates';
    parts.push(
      diffPart(title, moveTotal(got, 'swap_candidates'), rowsTable(title, ['#', 'Containers', 'SHA-256 moved a → b', 'SHA-256 moved b → a'], rows), rows.length),
    );
  } catch {
    /* no swap detection in this run */
  }
  if (parts.length === 0) return null;
  return h('div', { class: 'diff-block', role: 'group', 'aria-labelledby': 'diff-heading' }, h('h3', { class: 'diff-heading', id: 'diff-heading', text: 'What differs' }), ...parts);
}

/** A report shown as a reader sees it: its Markdown rendered (as text only). */
export function reportViewer(label: string, content: string, truncated: boolean): HTMLElement {
  return h(
    'div',
    { class: 'text-viewer' },
    truncated ? h('p', { class: 'ms-note', text: 'Only the first part of the file is shown; open the file for the rest.' }) : null,
    h('div', { class: 'report-view report-rendered', tabindex: 0, role: 'region', 'aria-label': label }, renderMarkdown(content)),
  );
}

export interface CompareExtrasHooks {
  /** Starts human verification of the given report. */
  verify?: (report: string, compareDir: string) => void;
  /** Told the verdict as soon as it is read. */
  verdict?: (tone: VerdictTone, result: string) => void;
  /** The run's log, when the page holds it: it names a side without
   *  manifests. */
  log?: string[];
}

/** Fills `area` with what the compare folder holds. Each part fails on its
 *  own: a missing ESF file or report only leaves that part out. */
export async function showCompareExtras(area: HTMLElement, compareDir: string, hooks: CompareExtrasHooks): Promise<void> {
  const section = h('div', { class: 'compare-extras' });
  area.appendChild(section);

  try {
    const summary = await readJson(joinPath(compareDir, 'COMPARE_SUMMARY.json'));
    if (summary) {
      const block = verdictBlock(summary);
      section.appendChild(block);
      const tone = verdictTone(summary);
      hooks.verdict?.(tone, typeof summary.result === 'string' ? summary.result : '');
      // The verdict is what the user waited for: in view, with the focus.
      const verdict = block.querySelector<HTMLElement>('#verdict');
      verdict?.focus({ preventScroll: true });
      verdict?.scrollIntoView({ block: 'start' });
      const missing = missingManifests(summary, hooks.log);
      if (missing) section.appendChild(missing);
      const diff = await differences(compareDir, summary);
      if (diff) section.appendChild(diff);
    }
  } catch (e) {
    section.appendChild(h('p', { class: 'ms-note', text: `The comparison summary could not be read: ${failureText(e)}` }));
  }

  try {
    const esf = await readJson(joinPath(compareDir, 'ESF_SET_EQUIVALENCE_KORVEL.json'));
    const r = esf && typeof esf.result === 'string' ? esf.result : null;
    if (r) {
      section.appendChild(
        h('p', { class: `esf-verdict ${r === 'ESF SET EQUIVALENT' ? 'verdict-pass' : 'verdict-fail'}` }, 'Manifest sets: ', h('strong', { text: r })),
      );
    }
  } catch {
    /* no ESF comparison in this run (no manifests): nothing to show */
  }

  let report: string | null = null;
  try {
    report = await findHvtReport(compareDir);
  } catch (e) {
    section.appendChild(h('p', { class: 'ms-note', text: `The HVT-A report could not be looked up: ${failureText(e)}` }));
  }
  if (report) {
    const reportPath = report;
    const viewer = h('div', { class: 'report-holder' });
    const show = h('button', {
      type: 'button',
      class: 'btn-secondary',
      'aria-expanded': 'false',
      text: 'Show report here',
      onclick: async () => {
        if (show.getAttribute('aria-expanded') === 'true') {
          viewer.replaceChildren();
          show.setAttribute('aria-expanded', 'false');
          show.textContent = 'Show report here';
          return;
        }
        try {
          const f = await readTextFile(reportPath, REPORT_MAX_BYTES);
          viewer.replaceChildren(reportViewer('HVT-A report text', f.content, f.truncated));
          show.setAttribute('aria-expanded', 'true');
          show.textContent = 'Hide report';
        } catch (e) {
          viewer.replaceChildren(h('p', { class: 'field-error', text: `The report could not be read: ${failureText(e)}` }));
        }
      },
    });
    const actions = h('div', { class: 'ms-actions ms-actions--left' }, show);
    if (hooks.verify) {
      const verify = hooks.verify;
      actions.appendChild(
        h('button', {
          type: 'button',
          class: 'btn-secondary',
          text: 'Start human verification of this report',
          onclick: () => verify(reportPath, compareDir),
        }),
      );
    }
    section.append(outputRow('HVT-A report', reportPath), actions, viewer);
  }

  try {
    const packetSummary = await findHvtPacketSummary(compareDir);
    if (packetSummary) section.appendChild(outputRow('HVT-A packet summary', packetSummary));
  } catch (e) {
    section.appendChild(h('p', { class: 'ms-note', text: `The HVT-A packet summary could not be looked up: ${failureText(e)}` }));
  }
}
