// What a comparison left in its compare folder, read back for the user: the
// parity verdict and counts of COMPARE_SUMMARY.json, the ESF set verdict, and
// the HVT-A report and packet summary. Files are read as text and shown as
// text; JSON is parsed only to pick out known values.

import { failureText } from './bridge';
import { findHvtPacketSummary, findHvtReport, joinPath, readTextFile } from './commands';
import { h } from './dom';
import { outputRow } from './runpanel';

const REPORT_MAX_BYTES = 2_000_000;

type Json = Record<string, unknown>;

function obj(v: unknown): Json | null {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : null;
}

function num(v: unknown): string {
  return typeof v === 'number' && Number.isFinite(v) ? String(v) : '–';
}

async function readJson(path: string): Promise<Json | null> {
  const f = await readTextFile(path, REPORT_MAX_BYTES);
  if (f.truncated) throw `${path} is larger than the page reads (${REPORT_MAX_BYTES} bytes).`;
  return obj(JSON.parse(f.content));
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

/** A read-only view of a text file, with a note when it was cut short. */
export function textViewer(label: string, content: string, truncated: boolean): HTMLElement {
  return h(
    'div',
    { class: 'text-viewer' },
    truncated ? h('p', { class: 'ms-note', text: 'Only the first part of the file is shown; open the file for the rest.' }) : null,
    h('pre', { class: 'report-view', tabindex: 0, role: 'region', 'aria-label': label, text: content }),
  );
}

export interface CompareExtrasHooks {
  /** Starts human verification of the given report. */
  verify?: (report: string, compareDir: string) => void;
}

/** Fills `area` with what the compare folder holds. Each part fails on its
 *  own: a missing ESF file or report only leaves that part out. */
export async function showCompareExtras(area: HTMLElement, compareDir: string, hooks: CompareExtrasHooks): Promise<void> {
  const section = h('div', { class: 'compare-extras' });
  area.appendChild(section);

  try {
    const summary = await readJson(joinPath(compareDir, 'COMPARE_SUMMARY.json'));
    if (summary) section.appendChild(verdictBlock(summary));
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
          viewer.replaceChildren(textViewer('HVT-A report text', f.content, f.truncated));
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
