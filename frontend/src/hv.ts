// Human verification, step by step: choose the pre-HV report and name the
// validator; write the START envelope (a preview run); review the envelope as
// written on disk; confirm with initials and finalize (the working copy
// becomes the FINAL envelope and the HV metadata is written). A one-step run
// of the whole sequence is offered apart, for reports reviewed beforehand.
//
// One verification belongs to one report: every path of the flow follows
// from the report chosen in step 1 (its folder is the comparison the sign-off
// is bound to), and choosing another report starts the flow over.

import { dropOnEdit } from './asking';
import { failureText } from './bridge';
import {
  HvFinalizeInput,
  HvInput,
  HvStartPreviewInput,
  RunResult,
  findHvtReport,
  joinPath,
  optionalText,
  parentPath,
  readTextFile,
  samePath,
  sentRecord,
  text,
} from './commands';
import { confirmTargets } from './confirm';
import { h, uid } from './dom';
import { Field, PathFieldOptions, TextFieldOptions, pathField, pathNote, requireFields, requireValues, textField, toggle } from './fields';
import { gate } from './gate';
import { textViewer } from './results';
import { RunForm, runClick } from './runclick';
import { ResumedRun, RunPanel, outputRow, runWorkflow } from './runpanel';

const ENVELOPE_MAX_BYTES = 2_000_000;
const MD = [{ name: 'Markdown report', extensions: ['md', 'MD'] }];
const PDF = [{ name: 'PDF', extensions: ['pdf', 'PDF'] }];
const FINAL_TYPES = [{ name: 'Markdown or PDF', extensions: ['md', 'MD', 'pdf', 'PDF'] }];

/** What finalizing does to a working copy's name: the file is moved to the
 *  name with the first text replaced by the second. */
const WORKING_COPY_MARKER = '_WorkingCopy_HV_START_ENVELOPE_';
const FINAL_MARKER = '_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___';

/** The START step's name, on its button and over its result. */
const PREVIEW_LABEL = 'Write START envelope';

const STEPS = ['Report and validator', 'START envelope', 'Review', 'Confirm and finalize'];

type FieldDecl = ({ path: PathFieldOptions } | { text: TextFieldOptions }) & {
  /** The validator's own fields: they name the person, not the report, and
   *  stay when another report is chosen. */
  validator?: true;
};

const file = (label: string, filters: PathFieldOptions['filters'], help?: string, required = false): FieldDecl => ({
  path: { label, kind: 'file', filters, help, required },
});
const folder = (label: string, help: string): FieldDecl => ({ path: { label, kind: 'folder', help } });
const entry = (o: TextFieldOptions, validator?: true): FieldDecl => ({ text: o, validator });

const FIELDS = {
  // step 1
  compareDir: folder(
    'Compare folder',
    'The COMPARE_BASELINE_vs_AUDIT folder of a comparison. “Find report” picks its newest HVT-A report; the HV metadata is written here.',
  ),
  report: file(
    'Pre-HV report',
    MD,
    'The Markdown report to verify, normally HVT_A_REPORT_KORVELv5___<time>.md. The START envelope is written beside it. Choosing another report starts the verification over.',
    true,
  ),
  name: entry(
    {
      label: 'Validator name',
      required: true,
      autocomplete: 'name',
      help: 'The person who verifies the report, as it is to appear in the envelopes and the metadata.',
    },
    true,
  ),
  initials: entry(
    {
      label: 'Validator initials',
      required: true,
      maxLength: 16,
      help: 'With initials a working copy of the START envelope is made; it becomes the FINAL envelope when you finalize.',
    },
    true,
  ),
  // step 4
  confirmed: entry({
    label: 'Confirmed initials',
    required: true,
    maxLength: 16,
    help: 'Type your initials to confirm the review. They are written into the FINAL envelope.',
  }),
  startArtifact: file(
    'START envelope',
    MD,
    'Filled in by step 2. To finish an earlier verification, choose its HV_START_ENVELOPE_… file.',
    true,
  ),
  workingCopy: file(
    'Working copy',
    MD,
    'Filled in by step 2: the <initials>_WorkingCopy_… file. It is rewritten as the FINAL envelope and renamed.',
  ),
  finalCompareDir: folder(
    'Compare folder for the metadata',
    'Where HV_METADATA_KORVELv5_… is written: the folder of the START envelope. Blank: the folder of the FINAL artifact.',
  ),
  derivedPdf: file(
    'PDF of the FINAL envelope (optional)',
    PDF,
    'A PDF made from the FINAL envelope, recorded in the metadata with its digests.',
  ),
  startUtc: entry({
    label: 'Verification start, UTC (optional)',
    placeholder: '2024-05-01T10:00:00Z',
    help: 'Blank: the start is the time the START envelope was written. Otherwise a UTC time such as 2024-05-01T10:00:00Z.',
  }),
  finalOverride: file(
    'FINAL artifact (optional)',
    FINAL_TYPES,
    'Blank: the FINAL envelope made from the working copy. Name a file only to record another FINAL artifact (.md or .pdf).',
  ),
  // one step
  oneConfirmed: entry({ label: 'Confirmed initials (one step)', required: true, maxLength: 16 }),
  oneDerived: file('PDF of the FINAL envelope (one step, optional)', PDF),
  oneStartUtc: entry({ label: 'Verification start, UTC (one step, optional)', placeholder: '2024-05-01T10:00:00Z' }),
  oneFinal: file('FINAL artifact (one step, optional)', FINAL_TYPES),
  oneStart: file('START artifact (one step, optional)', MD),
} satisfies Record<string, FieldDecl>;

type FieldKey = keyof typeof FIELDS;
const KEYS = Object.keys(FIELDS) as FieldKey[];

/** Fields of step 4 that belong to one START envelope. */
const FINALIZE_KEYS: FieldKey[] = ['confirmed', 'startArtifact', 'workingCopy', 'derivedPdf', 'startUtc', 'finalOverride'];
/** Fields of the one-step run. */
const ONE_STEP_KEYS: FieldKey[] = ['oneConfirmed', 'oneDerived', 'oneStartUtc', 'oneFinal', 'oneStart'];

export interface HvView {
  id: string;
  label: string;
  root: HTMLElement;
  /** Where the last verification run of the session stands. */
  panel: RunPanel;
  /** Starts the verification of a report in its compare folder. */
  useReport(report: string, compareDir: string): void;
  /** Fills the fields of a verification run of this session (`command`, sent
   *  with `args`) as they were sent. False when it is none of this view's. */
  fill(command: string, args: unknown): boolean;
  /** Takes back a verification run of this session: its fields filled, and
   *  the run followed and shown as one started here. Answers the end of its
   *  showing; null when it is none of this view's. */
  resume(command: string, args: unknown, run: ResumedRun): Promise<void> | null;
}

/** A verification step: the record its button sends, taken, checked and
 *  sent as runclick.ts says. `send` also follows a run of this session that
 *  the step started (`resumed`), shown as one started here. */
interface Step<T> extends RunForm<T> {
  send(input: T, resumed?: ResumedRun): Promise<void>;
}

/** The fields each verification command's record fills, by the record's key. */
const SENT_FIELDS: Record<string, Partial<Record<string, FieldKey>>> = {
  cmd_hv_start_preview: { report: 'report', validator_name: 'name', validator_initials: 'initials' },
  cmd_hv_finalize: {
    confirmed_initials: 'confirmed',
    validator_name: 'name',
    hv_start_artifact: 'startArtifact',
    hv_working_copy: 'workingCopy',
    hv_final: 'finalOverride',
    hv_start_utc: 'startUtc',
    derived_pdf: 'derivedPdf',
    compare_dir: 'finalCompareDir',
  },
  cmd_hv: {
    report: 'report',
    validator_name: 'name',
    validator_initials: 'initials',
    confirmed_initials: 'oneConfirmed',
    hv_final: 'oneFinal',
    hv_start_artifact: 'oneStart',
    hv_start_utc: 'oneStartUtc',
    derived_pdf: 'oneDerived',
    compare_dir: 'compareDir',
  },
};

function baseName(p: string): string {
  return p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1);
}

/** Where finalizing leaves a working copy: moved to its FINAL name when its
 *  name carries the working-copy marker, else rewritten where it is. */
function finalEnvelopeOf(workingCopy: string): string {
  const name = baseName(workingCopy);
  if (!name.includes(WORKING_COPY_MARKER)) return workingCopy;
  return joinPath(parentPath(workingCopy), name.split(WORKING_COPY_MARKER).join(FINAL_MARKER));
}

/** Whether a working copy is the one made for the given START envelope. */
function belongsTo(workingCopy: string, envelope: string): boolean {
  return samePath(parentPath(workingCopy), parentPath(envelope)) && baseName(workingCopy).endsWith(`_WorkingCopy_${baseName(envelope)}`);
}

function stepCard(n: number, title: string, ...content: (HTMLElement | null)[]): HTMLElement {
  return h(
    'section',
    { class: 'ms-card hv-step', id: `hv-step-${n}`, 'aria-labelledby': `hv-step-title-${n}` },
    h('h3', { class: 'ms-title', id: `hv-step-title-${n}` }, h('span', { class: 'ms-step-no', text: `${n}` }), ` ${title}`),
    ...content,
  );
}

/** A button that shows a text file in `holder`, and hides it again. */
function showFileButton(path: string, label: string, holder: HTMLElement): HTMLElement {
  const show = `Show ${label} here`;
  const btn = h('button', {
    type: 'button',
    class: 'btn-secondary',
    'aria-expanded': 'false',
    text: show,
    onclick: async () => {
      if (btn.getAttribute('aria-expanded') === 'true') {
        holder.replaceChildren();
        btn.setAttribute('aria-expanded', 'false');
        btn.textContent = show;
        return;
      }
      try {
        const f = await readTextFile(path, ENVELOPE_MAX_BYTES);
        holder.replaceChildren(textViewer(`${label} text`, f.content, f.truncated));
        btn.setAttribute('aria-expanded', 'true');
        btn.textContent = `Hide ${label}`;
      } catch (e) {
        holder.replaceChildren(h('p', { class: 'field-error', text: `The file could not be read: ${failureText(e)}` }));
      }
    },
  });
  return btn;
}

/** The row of step markers, and the call that moves the current step. */
function progressIndicator(): { root: HTMLElement; setStep(active: number): void } {
  const dots = STEPS.map((label, i) =>
    h('li', { class: 'ms-step' }, h('span', { class: 'ms-step-dot', 'aria-hidden': 'true', text: String(i + 1) }), h('span', { class: 'ms-step-label', text: label })),
  );
  const root = h('ol', { class: 'ms-indicator', 'aria-label': 'Verification progress' }, ...dots);
  const setStep = (active: number) => {
    dots.forEach((d, i) => {
      const dot = d.querySelector('.ms-step-dot')!;
      dot.classList.toggle('done', i < active);
      dot.classList.toggle('active', i === active);
      if (i === active) d.setAttribute('aria-current', 'step');
      else d.removeAttribute('aria-current');
      const state = i < active ? ' (done)' : i === active ? ' (current)' : '';
      d.setAttribute('aria-label', `Step ${i + 1}: ${STEPS[i]}${state}`);
    });
  };
  return { root, setStep };
}

/** The review step: the files of the verification, then the envelope text
 *  and the tick that ends the review. Finalizing waits for the tick, which
 *  belongs to the envelope shown: showing another, or none, clears it. */
function reviewArea(onTick: (ticked: boolean) => void) {
  const rows = h('div', { class: 'hv-review-rows' });
  const body = h('div', { class: 'hv-review-text' });
  const pane = h('div', { class: 'hv-review-pane', hidden: true }, rows, body);
  const empty = h('p', { class: 'ms-note', text: 'Write the START envelope first (step 2), or name an earlier one in step 4.' });
  const reviewed = toggle(
    'I have reviewed the report',
    'Tick it once you have read the START envelope above, as written on disk. Finalizing waits for it.',
    false,
  );
  reviewed.root.hidden = true;
  const listeners: (() => void)[] = [];
  const changed = () => listeners.forEach((fn) => fn());
  reviewed.input.addEventListener('change', () => {
    onTick(reviewed.checked);
    changed();
  });
  const untick = () => {
    reviewed.checked = false;
    reviewed.root.hidden = true;
    changed();
  };
  return {
    parts: [empty, pane, h('div', { class: 'hv-reviewed' }, reviewed.root)],
    get ticked() {
      return reviewed.checked && !reviewed.root.hidden;
    },
    /** Calls `fn` whenever the tick is set or cleared. */
    watch(fn: () => void) {
      listeners.push(fn);
      fn();
    },
    clear() {
      rows.replaceChildren();
      body.replaceChildren();
      pane.hidden = true;
      empty.hidden = false;
      untick();
    },
    /** Shows the named paths; rows without a path are left out. The review
     *  of an earlier envelope ends with them. */
    showFiles(validator: string, report: string, files: [string, string | null][]) {
      rows.replaceChildren(
        h('p', { class: 'hv-review-line' }, h('strong', { text: 'Validator: ' }), validator),
        h('p', { class: 'hv-review-line' }, h('strong', { text: 'Report: ' }), report),
        ...files.filter((r): r is [string, string] => !!r[1]).map(([label, p]) => h('div', { class: 'hv-review-path-row' }, outputRow(label, p))),
      );
      pane.hidden = false;
      empty.hidden = true;
      untick();
    },
    showText(content: HTMLElement) {
      body.replaceChildren(content);
      reviewed.root.hidden = false;
      changed();
    },
  };
}

/** The Finalize button, unavailable (and saying why) until the review is
 *  ticked; while a run lasts it waits like every run action. */
function finalizeAction(review: ReturnType<typeof reviewArea>, onclick: () => void): HTMLElement {
  const why = h('p', {
    class: 'ms-note hv-finalize-why',
    id: uid('hv-why'),
    text: 'Finalize is unavailable until “I have reviewed the report” is ticked in step 3, under the START envelope.',
  });
  const btn = gate.guard(h('button', { type: 'button', class: 'ms-primary', text: 'Finalize verification', 'aria-describedby': why.id, onclick }));
  const sync = () => {
    why.hidden = review.ticked;
    if (!review.ticked || gate.busy !== null) btn.setAttribute('aria-disabled', 'true');
    else btn.removeAttribute('aria-disabled');
  };
  // After the gate's own listener, which knows only of runs.
  gate.subscribe(sync);
  review.watch(sync);
  // The reason goes below the button: it goes away with the tick, and
  // nothing above the button may move under a click aimed at it.
  return h('div', { class: 'ms-actions-wrap' }, h('div', { class: 'ms-actions' }, btn), why);
}

/** The view: the four steps, then the one-step run apart. */
function hvLayout(
  f: Record<FieldKey, Field>,
  progress: HTMLElement,
  review: ReturnType<typeof reviewArea>,
  run: { preview: () => void; finalize: () => void; oneStep: () => void },
): HTMLElement {
  const guardBtn = (label: string, onclick: () => void, cls = 'ms-primary') =>
    gate.guard(h('button', { type: 'button', class: cls, text: label, onclick }));
  const roots = (keys: FieldKey[]) => keys.map((k) => f[k].root);

  return h(
    'section',
    { class: 'workflow-card ms-container', id: 'wf-hv', 'aria-labelledby': 'wf-title-hv' },
    h('h2', { class: 'ms-title', id: 'wf-title-hv', text: 'Human verification' }),
    h('p', {
      class: 'ms-note workflow-intro',
      text: 'A person reads the HVT-A report and signs it off. The START envelope freezes the report with the validator’s name and the start time and is hashed on creation; the validator reviews it, confirms with initials, and the working copy becomes the FINAL envelope, recorded with its digests in the HV metadata.',
    }),
    progress,
    stepCard(
      1,
      STEPS[0],
      h('div', { class: 'ms-content' }, ...roots(['compareDir', 'report']), h('div', { class: 'two-col' }, ...roots(['name', 'initials']))),
    ),
    stepCard(
      2,
      STEPS[1],
      h('p', { class: 'ms-note', text: 'Writes HV_START_ENVELOPE_… beside the report, its .hash and .2ha sidecars and your working copy. Nothing is finalized yet.' }),
      gate.waitNote(),
      h('div', { class: 'ms-actions' }, guardBtn(PREVIEW_LABEL, run.preview)),
    ),
    stepCard(3, STEPS[2], ...review.parts),
    stepCard(
      4,
      STEPS[3],
      h(
        'div',
        { class: 'ms-content' },
        ...roots(['confirmed', 'startArtifact', 'workingCopy', 'finalCompareDir']),
        h('details', { class: 'advanced' }, h('summary', { text: 'More (optional)' }), ...roots(['derivedPdf', 'startUtc', 'finalOverride'])),
      ),
      gate.waitNote(),
      finalizeAction(review, run.finalize),
    ),
    h(
      'details',
      { class: 'advanced one-step' },
      h('summary', { text: 'One-step verification (no review between START and FINAL)' }),
      h('p', {
        class: 'ms-note',
        text: 'Writes the START envelope, turns its working copy straight into the FINAL envelope and writes the metadata in one run. Use it only for a report already reviewed. It takes the report, name and initials of step 1.',
      }),
      ...roots(ONE_STEP_KEYS),
      gate.waitNote(),
      h('div', { class: 'ms-actions' }, guardBtn('Run one-step verification', run.oneStep, 'btn-secondary')),
    ),
  );
}

/** What the steps of one verification share. */
interface Flow {
  f: Record<FieldKey, Field>;
  /** Where the steps' runs are shown. */
  panel: RunPanel;
  /** Sets a field that follows from another one, without taking it for a
   *  choice of the user's. */
  put(k: FieldKey, v: string): void;
  setStep(active: number): void;
  review: ReturnType<typeof reviewArea>;
  /** Shows the verification's files in the review step. */
  showFiles(rows: [string, string | null][]): void;
  /** The report the flow was last started over for. */
  readonly report: string;
  /** Starts the flow over for `report` in the folder `dir`: nothing of an
   *  earlier verification may be finalized, or bound, with another report. */
  startOver(report: string, dir: string): void;
}

function makeFields(): Record<FieldKey, Field> {
  const f = {} as Record<FieldKey, Field>;
  for (const k of KEYS) {
    const s: FieldDecl = FIELDS[k];
    f[k] = 'path' in s ? pathField(s.path) : textField(s.text);
  }
  return f;
}

function makeFlow(progress: ReturnType<typeof progressIndicator>): Flow {
  const f = makeFields();
  const put = (k: FieldKey, v: string) => {
    f[k].input.value = v;
    f[k].setError(null);
    f[k].setNote(null);
  };
  const setStep = progress.setStep;
  const review = reviewArea((ticked) => setStep(ticked ? 3 : 2));
  let report = '';
  return {
    f,
    panel: new RunPanel(),
    put,
    setStep,
    review,
    showFiles: (rows) => review.showFiles(text(f.name.value), text(f.report.value), rows),
    get report() {
      return report;
    },
    startOver(r: string, dir: string) {
      report = r;
      for (const k of KEYS) if (!FIELDS[k].validator) put(k, '');
      put('report', r);
      put('compareDir', dir);
      put('finalCompareDir', r.trim() === '' ? '' : dir);
      review.clear();
      setStep(0);
    },
  };
}

/** Step 1: the report, its folder and the validator. Choosing another
 *  report, or a folder without the chosen one, starts the flow over. */
function reportStep(flow: Flow): void {
  const { f, put } = flow;
  f.report.input.addEventListener('change', () => {
    const r = text(f.report.value);
    if (r === flow.report) return;
    flow.startOver(r, r === '' ? f.compareDir.value : parentPath(r));
  });
  // A compare folder that does not hold the chosen report leaves no report.
  f.compareDir.input.addEventListener('change', () => {
    const r = text(f.report.value);
    if (r !== '' && !samePath(parentPath(r), f.compareDir.value)) flow.startOver('', f.compareDir.value);
  });
  // An earlier START envelope named by hand brings its own folder, and only
  // its own working copy.
  f.startArtifact.input.addEventListener('change', () => {
    const envelope = text(f.startArtifact.value);
    const wc = text(f.workingCopy.value);
    if (wc !== '' && !belongsTo(wc, envelope)) put('workingCopy', '');
    const r = text(f.report.value);
    put('finalCompareDir', envelope !== '' ? parentPath(envelope) : r !== '' ? parentPath(r) : '');
    flow.review.clear();
    // It is reviewed as written on disk, like one written in step 2.
    if (envelope === '') return;
    flow.showFiles([
      ['START envelope', envelope],
      ['Working copy', optionalText(f.workingCopy.value)],
    ]);
    flow.setStep(2);
    void loadEnvelope(flow, envelope);
  });

  // What the search said belongs to the folder the field shows: once it
  // shows another, the note goes, and a search of an earlier folder (a share
  // may answer a minute later) neither speaks nor starts the flow over.
  const searched = pathNote(f.compareDir, () => f.compareDir.setNote(null));
  f.compareDir.input.addEventListener('change', searched.forget);
  const findBtn = h('button', {
    type: 'button',
    class: 'btn-secondary',
    text: 'Find report',
    'aria-label': 'Find the newest HVT-A report in the compare folder',
    onclick: async () => {
      f.compareDir.setNote(null);
      if (!requireFields([f.compareDir])) return;
      const dir = text(f.compareDir.value);
      const say = (note: string) => searched.say(dir, () => f.compareDir.setNote(note));
      try {
        const found = await findHvtReport(dir);
        if (text(f.compareDir.value) !== dir) return;
        if (found) {
          flow.startOver(found, dir);
          say('Report found.');
        } else say('No HVT report in this folder.');
      } catch (e) {
        if (text(f.compareDir.value) !== dir) return;
        say(`The folder could not be searched: ${failureText(e)}`);
      }
    },
  });
  f.compareDir.root.querySelector('.field-control')?.appendChild(findBtn);
}

/** Step 2 (and 3): writes the START envelope and shows it for review. */
function previewStep(flow: Flow): Step<HvStartPreviewInput> {
  const { f, put } = flow;
  const collect = (): HvStartPreviewInput => ({
    report: text(f.report.value),
    validator_name: text(f.name.value),
    validator_initials: optionalText(f.initials.value),
  });
  const check = (input: HvStartPreviewInput) =>
    requireValues([
      [f.report, input.report],
      [f.name, input.validator_name],
      [f.initials, input.validator_initials ?? ''],
    ]);
  const send = async (input: HvStartPreviewInput, resumed?: ResumedRun) => {
    const r = await runWorkflow(flow.panel, PREVIEW_LABEL, 'cmd_hv_start_preview', input, [], undefined, resumed);
    const envelope = r?.outputs.hv_start_envelope;
    if (!r || !envelope) return;
    // The step keeps its button's name on screen, not the back end's word
    // for it ("HV preview generated.").
    flow.panel.note(PREVIEW_LABEL, 'success', 'START envelope written.');
    // A new envelope is a new confirmation: step 4 starts empty.
    for (const k of FINALIZE_KEYS) put(k, '');
    put('startArtifact', envelope);
    put('workingCopy', r.outputs.hv_working_copy ?? '');
    put('finalCompareDir', parentPath(envelope));
    flow.showFiles([
      ['START envelope', envelope],
      ['Working copy', r.outputs.hv_working_copy],
    ]);
    flow.setStep(2);
    await loadEnvelope(flow, envelope);
  };
  return { collect, check, send };
}

/** The envelope's text, as written on disk, in the review step. */
async function loadEnvelope(flow: Flow, envelope: string): Promise<void> {
  try {
    const t = await readTextFile(envelope, ENVELOPE_MAX_BYTES);
    // Another envelope named meanwhile is the one under review.
    if (text(flow.f.startArtifact.value) !== envelope) return;
    flow.review.showText(textViewer('START envelope text', t.content, t.truncated));
  } catch (e) {
    if (text(flow.f.startArtifact.value) !== envelope) return;
    flow.review.showText(h('p', { class: 'field-error', text: `The envelope could not be read: ${failureText(e)}` }));
  }
}

/** Asks before finalizing with initials (`given`) other than those of step 1
 *  (`first`); answers whether to go on. */
async function initialsAgree(first: string, given: string): Promise<boolean> {
  if (first === '' || first === given) return true;
  return confirmTargets({
    title: 'Initials differ',
    text: 'The confirmed initials are not the validator initials given in step 1. Finalize with them anyway?',
    targets: [
      { label: 'Validator initials', path: first },
      { label: 'Confirmed initials', path: given },
    ],
    confirmLabel: 'Finalize anyway',
  });
}

/** What a finished run left on disk. The back end names the working copy as
 *  it was before the run; finalizing has moved it to its FINAL name, so the
 *  run's outputs are shown without that stale path. Answers the FINAL
 *  envelope's path. */
function afterFinal(flow: Flow, r: RunResult): string | null {
  const wc = r.outputs.hv_working_copy;
  const finalEnvelope = wc ? finalEnvelopeOf(wc) : null;
  if (wc && finalEnvelope !== wc) flow.panel.showOutputs({ ...r.outputs, hv_working_copy: null });
  flow.setStep(4);
  const holder = h('div', { class: 'report-holder' });
  const finalPath = r.outputs.hv_final;
  if (finalPath) flow.panel.extrasArea.append(h('div', { class: 'ms-actions ms-actions--left' }, showFileButton(finalPath, 'FINAL envelope', holder)), holder);
  return finalEnvelope;
}

/** Step 4: confirms with initials and finalizes the working copy. */
function finalizeStep(flow: Flow): Step<HvFinalizeInput> {
  const { f, put } = flow;
  const collect = (): HvFinalizeInput => ({
    confirmed_initials: text(f.confirmed.value),
    validator_name: text(f.name.value),
    hv_start_artifact: optionalText(f.startArtifact.value),
    hv_working_copy: optionalText(f.workingCopy.value),
    hv_final: optionalText(f.finalOverride.value),
    hv_start_utc: optionalText(f.startUtc.value),
    derived_pdf: optionalText(f.derivedPdf.value),
    compare_dir: optionalText(f.finalCompareDir.value),
  });
  const check = async (input: HvFinalizeInput) => {
    // The button waits for the review; a click that slips through does too.
    if (!flow.review.ticked) return false;
    // Step 1's initials are not sent, only held against those confirmed.
    const first = text(f.initials.value);
    if (
      !requireValues([
        [f.confirmed, input.confirmed_initials],
        [f.name, input.validator_name],
        [f.startArtifact, input.hv_start_artifact ?? ''],
      ])
    )
      return false;
    return initialsAgree(first, input.confirmed_initials);
  };
  const send = async (input: HvFinalizeInput, resumed?: ResumedRun) => {
    const r = await runWorkflow(flow.panel, 'HV finalize', 'cmd_hv_finalize', input, [], undefined, resumed);
    if (!r) return;
    const finalEnvelope = afterFinal(flow, r);
    // This verification is closed: its working copy is gone and its START
    // envelope is finalized; another one needs a START envelope of its own.
    for (const k of FINALIZE_KEYS) put(k, '');
    flow.showFiles([
      ['START envelope', r.outputs.hv_start_envelope],
      ['FINAL envelope', finalEnvelope],
      ['FINAL artifact', r.outputs.hv_final !== finalEnvelope ? r.outputs.hv_final : null],
      ['HV metadata', r.outputs.hv_metadata],
    ]);
  };
  return { collect, check, send };
}

/** The one-step run: START envelope, FINAL envelope and metadata at once. */
function oneStepRun(flow: Flow): Step<HvInput> {
  const { f, put } = flow;
  const collect = (): HvInput => ({
    report: text(f.report.value),
    validator_name: text(f.name.value),
    validator_initials: optionalText(f.initials.value),
    confirmed_initials: text(f.oneConfirmed.value),
    hv_final: optionalText(f.oneFinal.value),
    hv_start_artifact: optionalText(f.oneStart.value),
    hv_start_utc: optionalText(f.oneStartUtc.value),
    derived_pdf: optionalText(f.oneDerived.value),
    compare_dir: optionalText(f.compareDir.value),
  });
  const check = async (input: HvInput) => {
    if (
      !requireValues([
        [f.report, input.report],
        [f.name, input.validator_name],
        [f.initials, input.validator_initials ?? ''],
        [f.oneConfirmed, input.confirmed_initials],
      ])
    )
      return false;
    return initialsAgree(input.validator_initials ?? '', input.confirmed_initials);
  };
  const send = async (input: HvInput, resumed?: ResumedRun) => {
    const r = await runWorkflow(flow.panel, 'HV one step', 'cmd_hv', input, [], undefined, resumed);
    if (!r) return;
    afterFinal(flow, r);
    for (const k of ONE_STEP_KEYS) put(k, '');
  };
  return { collect, check, send };
}

export function hvView(): HvView {
  const progress = progressIndicator();
  const flow = makeFlow(progress);
  reportStep(flow);
  const steps = { preview: previewStep(flow), finalize: finalizeStep(flow), oneStep: oneStepRun(flow) };
  const run = {
    preview: () => void runClick(flow.panel, root, steps.preview),
    finalize: () => void runClick(flow.panel, root, steps.finalize),
    oneStep: () => void runClick(flow.panel, root, steps.oneStep),
  };
  const root = hvLayout(flow.f, progress.root, flow.review, run);
  dropOnEdit(flow.panel, root);
  flow.setStep(0);
  // The fields a run was sent with. The compare folder of step 1 is the
  // folder of the report (or of the START envelope) the run names, as
  // choosing that report had set it, unless the run names it itself.
  const fill = (command: string, sent: Record<string, unknown> | null): boolean => {
    const fields = SENT_FIELDS[command];
    if (!fields || !sent) return false;
    for (const [key, field] of Object.entries(fields)) {
      const v = sent[key];
      if (field && (typeof v === 'string' || v === null)) flow.put(field, v ?? '');
    }
    const named = (key: string) => (typeof sent[key] === 'string' ? text(sent[key] as string) : '');
    const folder =
      command === 'cmd_hv_finalize'
        ? named('compare_dir') || (named('hv_start_artifact') && parentPath(named('hv_start_artifact')))
        : named('compare_dir') || (named('report') && parentPath(named('report')));
    if (folder !== '') flow.put('compareDir', folder);
    return true;
  };
  return {
    id: 'hv',
    label: 'Human verification',
    root,
    panel: flow.panel,
    useReport(r: string, c: string) {
      flow.startOver(text(r), c);
    },
    fill: (command: string, args: unknown) => fill(command, sentRecord(args)),
    resume(command: string, args: unknown, resumedRun: ResumedRun): Promise<void> | null {
      const sent = sentRecord(args);
      if (!fill(command, sent) || !sent) return null;
      const input = sent as never;
      if (command === 'cmd_hv_start_preview') return steps.preview.send(input, resumedRun);
      if (command === 'cmd_hv_finalize') return steps.finalize.send(input, resumedRun);
      return steps.oneStep.send(input, resumedRun);
    },
  };
}
