// The forms of the five evidence workflows. Each builds its command's record
// with every field in the back end's order; options that a workflow does not
// use are sent with fixed values and not shown, so the form holds only what
// changes the run.

import {
  CompareZcInput,
  ExportHashPacketsInput,
  PacketReportInput,
  RunResult,
  WorkflowCommand,
  joinPath,
  optionalText,
  parentPath,
  pathKind,
  sameFolder,
  samePath,
  sentRecord,
  text,
} from './commands';
import { dropOnEdit } from './asking';
import { failureText } from './bridge';
import { ConfirmTarget, confirmTargets } from './confirm';
import { h } from './dom';
import { Field, Given, Toggle, pathField, requireValues, textField, toggle, toggleGrid } from './fields';
import { watchOutputFolder } from './files';
import { gate } from './gate';
import { showCompareExtras } from './results';
import { RunForm, runClick } from './runclick';
import { ResumedRun, RunFailure, RunPanel, runWorkflow } from './runpanel';

export interface Navigation {
  verifyReport(report: string, compareDir: string): void;
  compareZc(path: string): void;
}

export interface WorkflowView {
  id: string;
  label: string;
  root: HTMLElement;
  /** Source folders named in the form, protected from accidental clearing. */
  sources(): ConfirmTarget[];
  command: WorkflowCommand;
  /** Where this workflow's last run of the session stands, under its form. */
  panel: RunPanel;
  /** Takes back a run of this workflow that the back end holds (it went on,
   *  or ended, while the page was loaded again): the form filled with the
   *  arguments the run was started with (`args`, as the page sent them) and
   *  the run followed and shown as one started here. Answers the end of its
   *  showing; null when `args` hold no record. */
  resume(args: unknown, run: ResumedRun): Promise<void> | null;
  /** Fills the form with the arguments an earlier run of this session was
   *  started with, without showing the run. */
  fill(args: unknown): void;
}

type Sent = Record<string, unknown>;

/** A view's resume: its form filled from the record the run was started
 *  with, then the run followed as one of its own. */
function resumer<T>(fill: (sent: Sent) => void, collect: () => T, execute: (input: T, run: ResumedRun) => Promise<void>) {
  return (args: unknown, run: ResumedRun): Promise<void> | null => {
    const sent = sentRecord(args);
    if (!sent) return null;
    fill(sent);
    return execute(collect(), run);
  };
}

/** A view's fill: its form filled from the record a run was started with. */
function filler(fill: (sent: Sent) => void) {
  return (args: unknown): void => {
    const sent = sentRecord(args);
    if (sent) fill(sent);
  };
}

function fillText(f: Field, v: unknown): void {
  if (typeof v === 'string' || v === null) f.value = v ?? '';
}

function fillFlag(t: Toggle | null | undefined, v: unknown): void {
  if (t && typeof v === 'boolean') t.checked = v;
}

const OPT = {
  harvest_anywhere: [
    'Harvest anywhere',
    'Collect .hash, .2ha and .hash.ots files from anywhere below the source folder, not only from its hash_ and 2ha_ buckets.',
  ],
  strict: [
    'Strict',
    'Stop at the first invalid digest or unexpected file instead of recording it and going on.',
  ],
  validate_twoha: [
    'Check .2ha against .hash',
    'Verify that each .2ha digest is the RIPEMD-160 of its .hash digest while the global hash lists are built.',
  ],
  mismatch_report: [
    'Write a mismatch list',
    'Write HASHES_GLOBAL.mismatches.ndjson listing the digest pairs whose .2ha does not match.',
  ],
  fail_on_invalid: [
    'Invalid rows fail parity',
    'Any invalid row in either hash list makes the verdict HASH PARITY FAIL, even when every valid pair matches.',
  ],
  include_manifest_file_hash: [
    'Record manifest file digests',
    'Add the SHA-256 and RIPEMD-160 of each manifest_*.csv file itself to the ESF set.',
  ],
  emit_csv: [
    'Also write CSV manifests',
    'Write each zero-custody manifest as CSV beside the NDJSON form.',
  ],
} as const;

type OptKey = keyof typeof OPT;

function opt(key: OptKey, initial: boolean): Toggle {
  const [label, help] = OPT[key];
  return toggle(label, help, initial);
}

/** Defaults: the checks that keep a comparison honest are on. */
const DEFAULTS = {
  harvest_anywhere: false,
  strict: false,
  validate_twoha: true,
  mismatch_report: true,
  fail_on_invalid: true,
  include_manifest_file_hash: false,
  emit_csv: false,
};

function card(id: string, title: string, intro: string, ...content: (HTMLElement | null)[]): HTMLElement {
  return h(
    'section',
    { class: 'workflow-card ms-card', id: `wf-${id}`, 'aria-labelledby': `wf-title-${id}` },
    h('h2', { class: 'ms-title', id: `wf-title-${id}`, text: title }),
    h('p', { class: 'ms-note workflow-intro', text: intro }),
    ...content,
  );
}

function runButton(label: string, onRun: () => Promise<void>): HTMLElement {
  const b = gate.guard(h('button', { type: 'button', class: 'ms-primary', text: label, onclick: onRun }));
  return h('div', { class: 'ms-actions-wrap' }, gate.waitNote(), h('div', { class: 'ms-actions' }, b));
}

function packetNames(): { root: HTMLElement; baseline: Field; audit: Field } {
  const help =
    'Leave blank to name the packet after the run number at the end of the source folder’s name (REGULATORY-RUN-003 gives PACKET_KORVELv5_WEX3_RUN003).';
  const baseline = textField({ label: 'Baseline packet name', help, placeholder: 'Automatic' });
  const audit = textField({ label: 'Audit packet name', help, placeholder: 'Automatic' });
  const root = h(
    'details',
    { class: 'advanced' },
    h('summary', { text: 'Packet folder names (optional)' }),
    h('div', { class: 'two-col' }, baseline.root, audit.root),
  );
  return { root, baseline, audit };
}

/** Refuses an output folder that is one of the source folders: the run would
 *  write its working folders into the evidence tree it reads. */
function distinctOutput([out, value]: Given, sources: Given[]): boolean {
  const clash = (v: string, against: Given[]) => {
    const s = against.find(([, p]) => samePath(v, p));
    return s ? `The output folder must differ from the ${s[0].label.toLowerCase()}.` : null;
  };
  const problem = clash(value, sources);
  if (problem === null) return true;
  // Checked again as the form changes, against the sources it shows then.
  out.setError(problem, (v) => clash(v, sources.map(([f]) => [f, f.value])));
  out.input.focus();
  return false;
}

/** What is wrong with a source path: nothing there, or a file where a folder
 *  belongs; null when it is fine. */
async function sourceProblem(label: string, value: string, accept: 'folder' | 'folder-or-file'): Promise<string | null> {
  const p = text(value);
  if (p === '') return `${label} is required.`;
  try {
    const kind = await pathKind(p);
    if (kind === 'missing') return `${label}: no ${accept === 'folder' ? 'folder' : 'file or folder'} could be found or read at ${p}`;
    if (kind === 'file' && accept === 'folder') return `${label}: ${p} is a file, not a folder`;
    return null;
  } catch (e) {
    return `${label}: ${p} could not be checked: ${failureText(e)}`;
  }
}

/** Checks before a run that every source exists and is of the right kind,
 *  so a wrong path is named in its own field rather than failing the run
 *  after it has written into the output folder. Marks every bad field and
 *  puts the focus on the first, unless the view has moved on while the looks
 *  waited (`current`, see asking.ts): what they found then speaks of a form
 *  no longer shown, and the run is dropped. */
async function checkSources(given: Given[], current: () => boolean, accept: 'folder' | 'folder-or-file' = 'folder'): Promise<boolean> {
  const problems: (string | null)[] = [];
  for (const [f, value] of given) problems.push(await sourceProblem(f.label, value, accept));
  if (!current()) return false;
  let first: Field | null = null;
  for (let i = 0; i < given.length; i++) {
    const f = given[i][0];
    f.setError(problems[i], (v) => sourceProblem(f.label, v, accept));
    if (problems[i] !== null) first ??= f;
  }
  first?.input.focus();
  return first === null;
}

/** A baseline compared with itself passes without a word: ask first. The
 *  paths are compared as written out in full (the page cannot resolve links).
 *  The question follows the looks at the sources; `current` says whether it
 *  may still be asked (see asking.ts), else the run is dropped with it. */
async function confirmDistinctSides([a, pa]: Given, [b, pb]: Given, current: () => boolean): Promise<boolean> {
  if (!sameFolder(pa, pb)) return true;
  if (!current()) return false;
  return confirmTargets({
    title: 'Compare a folder with itself?',
    text: 'Both sides name the same folder, so the run compares it with itself and can only pass. Run it anyway?',
    targets: [
      { label: a.label, path: pa },
      { label: b.label, path: pb },
    ],
    confirmLabel: 'Run anyway',
  });
}

/** Advice for a run that failed because its output folder already holds an
 *  earlier run's folders. */
function outputExistsAdvice(f: RunFailure): string | null {
  const said = `${f.text}\n${f.cause ?? ''}`;
  if (!/already exists/i.test(said)) return null;
  return 'The output folder already holds folders of an earlier run. Choose another output folder, or empty this one with “Empty this folder…” under the Output folder field, then run again.';
}

/** The runs' own label in a button: "Run compare", "Run prepare ZC". */
function runLabel(label: string): string {
  return `Run ${label.charAt(0).toLowerCase()}${label.slice(1)}`;
}

async function afterCompare(panel: RunPanel, result: RunResult | null, nav: Navigation): Promise<void> {
  const dir = result?.outputs.compare_dir;
  if (!dir) return;
  await showCompareExtras(panel.extrasArea, dir, {
    verify: (r, c) => nav.verifyReport(r, c),
    verdict: (tone, r) => panel.setVerdict(tone, r),
    log: result.logLines,
  });
}

function packetReportView(
  id: string,
  label: string,
  command: WorkflowCommand,
  title: string,
  intro: string,
  shown: { packetNames: boolean; toggles: OptKey[]; zip: boolean; sourceLabels: [string, string]; sourceHelp: [string, string]; outHelp: string },
  nav: Navigation,
): WorkflowView {
  const baseline = pathField({
    label: shown.sourceLabels[0],
    kind: 'folder',
    required: true,
    help: shown.sourceHelp[0],
  });
  const audit = pathField({
    label: shown.sourceLabels[1],
    kind: 'folder',
    required: true,
    help: shown.sourceHelp[1],
  });
  const out = pathField({ label: 'Output folder', kind: 'folder', required: true, help: shown.outHelp });
  const panel = new RunPanel();
  const recheckOutput = watchOutputFolder(out, panel);
  const names = shown.packetNames ? packetNames() : null;
  const toggles = new Map<OptKey, Toggle>();
  for (const k of shown.toggles) toggles.set(k, opt(k, DEFAULTS[k]));
  const zip = shown.zip
    ? toggle(
        'Write ZC.zip',
        'Archive the ZC folder as ZC.zip beside it, ready to carry offsite. Written only when both sides hold manifest_*.csv files.',
        true,
      )
    : null;
  const flag = (k: OptKey) => toggles.get(k)?.checked ?? false;

  const collect = (): PacketReportInput => ({
    baseline_source_root: text(baseline.value),
    audit_source_root: text(audit.value),
    out_root: text(out.value),
    baseline_packet_name: names ? optionalText(names.baseline.value) : null,
    audit_packet_name: names ? optionalText(names.audit.value) : null,
    harvest_anywhere: flag('harvest_anywhere'),
    strict: flag('strict'),
    validate_twoha: flag('validate_twoha'),
    mismatch_report: flag('mismatch_report'),
    fail_on_invalid: flag('fail_on_invalid'),
    include_manifest_file_hash: flag('include_manifest_file_hash'),
    emit_csv: flag('emit_csv'),
    no_zc_zip: zip ? !zip.checked : false,
  });
  const fill = (r: Sent) => {
    fillText(baseline, r.baseline_source_root);
    fillText(audit, r.audit_source_root);
    fillText(out, r.out_root);
    if (names) {
      fillText(names.baseline, r.baseline_packet_name);
      fillText(names.audit, r.audit_packet_name);
      if (names.baseline.value !== '' || names.audit.value !== '') (names.root as HTMLDetailsElement).open = true;
    }
    for (const [k, t] of toggles) fillFlag(t, r[k]);
    if (zip && typeof r.no_zc_zip === 'boolean') zip.checked = !r.no_zc_zip;
  };

  const execute = async (input: PacketReportInput, resumed?: ResumedRun) => {
    const subject = [
      { label: baseline.label, path: input.baseline_source_root },
      { label: audit.label, path: input.audit_source_root },
    ];
    const result = await runWorkflow(panel, label, command, input, subject, outputExistsAdvice, resumed);
    // The run created or filled the output folder: what the check said
    // before it no longer holds.
    await recheckOutput();
    if (command === 'cmd_prepare_zc' && result?.outputs.zc_dir) {
      const zcDir = result.outputs.zc_dir;
      // The archive is written beside ZC without a place in the result.
      const zipPath = joinPath(zcDir, 'ZC.zip');
      if ((await pathKind(zipPath).catch(() => 'missing')) === 'file') panel.addOutput('ZC archive', zipPath);
      panel.extrasArea.appendChild(
        h(
          'div',
          { class: 'ms-actions ms-actions--left' },
          h('button', {
            type: 'button',
            class: 'btn-secondary',
            text: 'Compare this ZC folder',
            onclick: () => nav.compareZc(zcDir),
          }),
        ),
      );
    } else {
      await afterCompare(panel, result, nav);
    }
  };

  const form: RunForm<PacketReportInput> = {
    collect,
    async check(input, current) {
      const sides: [Given, Given] = [
        [baseline, input.baseline_source_root],
        [audit, input.audit_source_root],
      ];
      if (!requireValues([...sides, [out, input.out_root]])) return false;
      if (!distinctOutput([out, input.out_root], sides)) return false;
      if (!(await checkSources(sides, current))) return false;
      return confirmDistinctSides(...sides, current);
    },
    send: (input) => execute(input),
  };

  const allToggles = [...toggles.values(), ...(zip ? [zip] : [])];
  const root = card(
    id,
    title,
    intro,
    h('div', { class: 'ms-content' }, baseline.root, audit.root, out.root, names?.root ?? null),
    toggleGrid('Options', allToggles),
    runButton(runLabel(label), () => runClick(panel, root, form)),
  );
  dropOnEdit(panel, root);
  return {
    id,
    label,
    root,
    sources: () => [
      { label: shown.sourceLabels[0], path: baseline.value },
      { label: shown.sourceLabels[1], path: audit.value },
    ],
    command,
    panel,
    resume: resumer(fill, collect, execute),
    fill: filler(fill),
  };
}

export function compareView(nav: Navigation): WorkflowView {
  return packetReportView(
    'compare',
    'Compare',
    'cmd_compare',
    'Compare baseline and audit',
    'Compares a baseline evidence run with an audit run by their digests alone. Each side’s hash packets are copied, anonymised, into a zero-custody tree; their global hash lists are compared as multisets of digest pairs. When both sides hold manifest_*.csv files, the manifest sets, moves and swaps between containers and the HVT-A report follow.',
    {
      packetNames: true,
      toggles: ['harvest_anywhere', 'strict', 'validate_twoha', 'mismatch_report', 'fail_on_invalid', 'emit_csv'],
      zip: false,
      sourceLabels: ['Baseline source folder', 'Audit source folder'],
      sourceHelp: [
        'The reference run: the folder that holds its hash_ and 2ha_ buckets and, ideally, its manifest_*.csv files. It is only read.',
        'The run checked against the baseline, laid out the same way. It is only read.',
      ],
      outHelp: 'An empty folder for this run. ZC (the zero-custody tree and the comparison) and Maps_Provenance are written here.',
    },
    nav,
  );
}

export function prepareZcView(nav: Navigation): WorkflowView {
  return packetReportView(
    'prepare-zc',
    'Prepare ZC',
    'cmd_prepare_zc',
    'Prepare a zero-custody tree',
    'Builds the zero-custody tree of a baseline and an audit run without comparing them: anonymised copies of the hash packets, and with manifests on both sides the ESF sets and zero-custody manifests. The ZC folder, or its ZC.zip, can then be compared anywhere with Compare ZC.',
    {
      packetNames: true,
      toggles: ['harvest_anywhere', 'strict', 'include_manifest_file_hash', 'emit_csv'],
      zip: true,
      sourceLabels: ['Baseline source folder', 'Audit source folder'],
      sourceHelp: [
        'The reference run: its hash_ and 2ha_ buckets and manifest_*.csv files. It is only read.',
        'The run to check, laid out the same way. It is only read.',
      ],
      outHelp: 'An empty folder for this run. ZC, Maps_Provenance and ZC.zip are written here.',
    },
    nav,
  );
}

export function comparePacketsView(nav: Navigation): WorkflowView {
  return packetReportView(
    'compare-packets',
    'Compare packets',
    'cmd_compare_packets',
    'Compare two hash-packet exports',
    'Compares two exports made with Export packets, without the evidence or its source trees. Each selected folder is searched for its export’s hash packet and zero-custody manifests; both are copied into this run’s own ZC tree and compared, with the HVT-A report when both exports hold manifests.',
    {
      packetNames: false,
      toggles: ['strict', 'validate_twoha', 'mismatch_report', 'fail_on_invalid'],
      zip: false,
      sourceLabels: ['Reference export folder (Tk)', 'Audit target export folder (Tn)'],
      sourceHelp: [
        'The export taken as the reference, usually a KORVELv5_HASHES_… folder, or any folder above its packet. The log and the report call it Tk, the known state. It is only read.',
        'The export checked against the reference. The log and the report call it Tn, the state now. It is only read.',
      ],
      outHelp: 'A new or empty folder of its own for every run: ZC and Maps_Provenance are written here.',
    },
    nav,
  );
}

export function exportView(): WorkflowView {
  const source = pathField({
    label: 'Source folder',
    kind: 'folder',
    required: true,
    help: 'The evidence run to export: its hash_ and 2ha_ buckets and, when present, its manifest_*.csv files. It is only read.',
  });
  const out = pathField({
    label: 'Output folder',
    kind: 'folder',
    required: true,
    help: 'Where the export folder KORVELv5_HASHES_<time> is made. Several exports can share one output folder.',
  });
  const zip = toggle('Write ZC.zip', 'Archive the export’s ZC folder as ZC.zip inside the export folder.', true);
  const harvest = opt('harvest_anywhere', DEFAULTS.harvest_anywhere);
  const strict = opt('strict', DEFAULTS.strict);
  const csv = opt('emit_csv', DEFAULTS.emit_csv);
  const panel = new RunPanel();
  const collect = (): ExportHashPacketsInput => ({
    source_root: text(source.value),
    out_root: text(out.value),
    zip_output: zip.checked,
    harvest_anywhere: harvest.checked,
    strict: strict.checked,
    // The export writes no manifest-file digests whatever this says.
    include_manifest_file_hash: false,
    emit_csv: csv.checked,
  });
  const fill = (r: Sent) => {
    fillText(source, r.source_root);
    fillText(out, r.out_root);
    fillFlag(zip, r.zip_output);
    fillFlag(harvest, r.harvest_anywhere);
    fillFlag(strict, r.strict);
    fillFlag(csv, r.emit_csv);
  };
  const execute = async (input: ExportHashPacketsInput, resumed?: ResumedRun) => {
    await runWorkflow(panel, 'Export packets', 'cmd_export_hash_packets', input, [{ label: source.label, path: input.source_root }], outputExistsAdvice, resumed);
  };
  const form: RunForm<ExportHashPacketsInput> = {
    collect,
    async check(input, current) {
      const from: Given = [source, input.source_root];
      if (!requireValues([from, [out, input.out_root]])) return false;
      if (!distinctOutput([out, input.out_root], [from])) return false;
      return checkSources([from], current);
    },
    send: (input) => execute(input),
  };
  const root = card(
    'export',
    'Export hash packets',
    'Turns one evidence run into a self-contained, time-stamped export: its hash packets copied under anonymised names, its zero-custody manifests, the provenance map kept outside ZC, and optionally ZC.zip. Two exports are compared with Compare packets.',
    h('div', { class: 'ms-content' }, source.root, out.root),
    toggleGrid('Options', [zip, harvest, strict, csv]),
    runButton('Run export', () => runClick(panel, root, form)),
  );
  dropOnEdit(panel, root);
  return {
    id: 'export',
    label: 'Export packets',
    root,
    sources: () => [{ label: 'Source folder', path: source.value }],
    command: 'cmd_export_hash_packets',
    panel,
    resume: resumer(fill, collect, execute),
    fill: filler(fill),
  };
}

export interface CompareZcView extends WorkflowView {
  setPath(path: string): void;
}

export function compareZcView(nav: Navigation): CompareZcView {
  const path = pathField({
    label: 'ZC archive or folder',
    kind: 'file',
    alsoFolder: true,
    required: true,
    filters: [{ name: 'ZIP archive', extensions: ['zip', 'ZIP'] }],
    help: 'A ZC.zip archive (it is extracted beside itself), or the folder that holds the ZC folder — not the ZC folder itself.',
    dialogTitle: 'Choose the ZC archive',
  });
  const strict = opt('strict', DEFAULTS.strict);
  const twoha = opt('validate_twoha', DEFAULTS.validate_twoha);
  const mismatch = opt('mismatch_report', DEFAULTS.mismatch_report);
  const failInvalid = opt('fail_on_invalid', DEFAULTS.fail_on_invalid);
  const clearZc = toggle(
    'Replace an extracted ZC folder',
    'When a ZC folder already stands beside the archive, delete it before extracting. Without this the run stops rather than mix two extractions.',
    false,
    true,
  );
  const panel = new RunPanel();
  const collect = (): CompareZcInput => ({
    path: text(path.value),
    strict: strict.checked,
    validate_twoha: twoha.checked,
    mismatch_report: mismatch.checked,
    fail_on_invalid: failInvalid.checked,
    clear_existing_zc: clearZc.checked,
  });
  const fill = (r: Sent) => {
    fillText(path, r.path);
    fillFlag(strict, r.strict);
    fillFlag(twoha, r.validate_twoha);
    fillFlag(mismatch, r.mismatch_report);
    fillFlag(failInvalid, r.fail_on_invalid);
    fillFlag(clearZc, r.clear_existing_zc);
  };
  const execute = async (input: CompareZcInput, resumed?: ResumedRun) => {
    const result = await runWorkflow(
      panel,
      'Compare ZC',
      'cmd_compare_zc',
      input,
      [{ label: path.label, path: input.path }],
      (f) =>
        /ZC folder already exists/.test(f.text) && !input.clear_existing_zc
          ? 'A ZC folder from an earlier extraction stands beside the archive. Turn on “Replace an extracted ZC folder” under Options to delete it and extract afresh, or compare that folder by choosing the folder that holds it.'
          : null,
      resumed,
    );
    await afterCompare(panel, result, nav);
  };
  const form: RunForm<CompareZcInput> = {
    collect,
    check(input, current) {
      const from: Given = [path, input.path];
      return requireValues([from]) && checkSources([from], current, 'folder-or-file');
    },
    send: (input) => execute(input),
  };
  const root = card(
    'compare-zc',
    'Compare a zero-custody tree',
    'Compares the baseline and audit sides of an existing ZC tree, from Prepare ZC or from an archive brought from elsewhere. It builds both global hash lists, compares them, compares the ESF sets when both are present and writes the HVT-A report with its offsite part.',
    h(
      'div',
      { class: 'offsite-statement-block' },
      h('strong', { text: 'Offsite verification. ' }),
      'This comparison needs only the ZC tree: digests and anonymised names. No evidence file, original file name or source path is read, so it can run away from the evidence, on a copy of ZC.zip.',
    ),
    h('div', { class: 'ms-content' }, path.root),
    toggleGrid('Options', [strict, twoha, mismatch, failInvalid, clearZc]),
    runButton('Run compare ZC', () => runClick(panel, root, form)),
  );
  dropOnEdit(panel, root);
  return {
    id: 'compare-zc',
    label: 'Compare ZC',
    root,
    sources: () => [{ label: 'ZC archive or folder', path: path.value.toLowerCase().endsWith('.zip') ? parentPath(path.value) : path.value }],
    setPath: (p: string) => {
      path.value = p;
    },
    command: 'cmd_compare_zc',
    panel,
    resume: resumer(fill, collect, execute),
    fill: filler(fill),
  };
}
