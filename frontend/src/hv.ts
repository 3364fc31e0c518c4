// Human verification, step by step: choose the pre-HV report and name the
// validator; write the START envelope (a preview run); review the envelope as
// written on disk; confirm with initials and finalize (the working copy
// becomes the FINAL envelope and the HV metadata is written). A one-step run
// of the whole sequence is offered apart, for reports reviewed beforehand.

import { failureText } from './bridge';
import {
  HvFinalizeInput,
  HvInput,
  HvStartPreviewInput,
  findHvtReport,
  optionalText,
  parentPath,
  readTextFile,
  text,
} from './commands';
import { confirmTargets } from './confirm';
import { append, h } from './dom';
import { pathField, requireFields, textField } from './fields';
import { gate } from './gate';
import { textViewer } from './results';
import { outputRow, panel, runWorkflow } from './runpanel';

const ENVELOPE_MAX_BYTES = 2_000_000;
const MD = [{ name: 'Markdown report', extensions: ['md', 'MD'] }];
const PDF = [{ name: 'PDF', extensions: ['pdf', 'PDF'] }];
const FINAL_TYPES = [{ name: 'Markdown or PDF', extensions: ['md', 'MD', 'pdf', 'PDF'] }];

const STEPS = ['Report and validator', 'START envelope', 'Review', 'Confirm and finalize'];

export interface HvView {
  id: string;
  label: string;
  root: HTMLElement;
  /** Prefills the first step with a report and its compare folder. */
  useReport(report: string, compareDir: string): void;
}

function stepCard(n: number, title: string, ...content: (HTMLElement | null)[]): HTMLElement {
  return h(
    'section',
    { class: 'ms-card hv-step', id: `hv-step-${n}`, 'aria-labelledby': `hv-step-title-${n}` },
    h('h3', { class: 'ms-title', id: `hv-step-title-${n}` }, h('span', { class: 'ms-step-no', text: `${n}` }), ` ${title}`),
    ...content,
  );
}

export function hvView(): HvView {
  // ---- progress markers
  const dots = STEPS.map((label, i) =>
    h('li', { class: 'ms-step' }, h('span', { class: 'ms-step-dot', 'aria-hidden': 'true', text: String(i + 1) }), h('span', { class: 'ms-step-label', text: label })),
  );
  const indicator = h('ol', { class: 'ms-indicator', 'aria-label': 'Verification progress' }, ...dots);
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

  // ---- step 1: report and validator
  const compareDir = pathField({
    label: 'Compare folder',
    kind: 'folder',
    help: 'The COMPARE_BASELINE_vs_AUDIT folder of a comparison. “Find report” picks its newest HVT-A report; the HV metadata is written here.',
  });
  const report = pathField({
    label: 'Pre-HV report',
    kind: 'file',
    required: true,
    filters: MD,
    help: 'The Markdown report to verify, normally HVT_A_REPORT_KORVELv5___<time>.md. The START envelope is written beside it.',
  });
  const findBtn = h('button', {
    type: 'button',
    class: 'btn-secondary',
    text: 'Find report',
    'aria-label': 'Find the newest HVT-A report in the compare folder',
    onclick: async () => {
      compareDir.setNote(null);
      if (!requireFields([compareDir])) return;
      try {
        const found = await findHvtReport(text(compareDir.value));
        if (found) {
          report.value = found;
          compareDir.setNote('Report found.');
        } else compareDir.setNote('No HVT report in this folder.');
      } catch (e) {
        compareDir.setNote(`The folder could not be searched: ${failureText(e)}`);
      }
    },
  });
  compareDir.root.querySelector('.field-control')?.appendChild(findBtn);
  const name = textField({
    label: 'Validator name',
    required: true,
    autocomplete: 'name',
    help: 'The person who verifies the report, as it is to appear in the envelopes and the metadata.',
  });
  const initials = textField({
    label: 'Validator initials',
    required: true,
    maxLength: 16,
    help: 'With initials a working copy of the START envelope is made; it becomes the FINAL envelope when you finalize.',
  });

  // ---- step 2 and 3: envelope and review
  const reviewPane = h('div', { class: 'hv-review-pane', hidden: true });
  const reviewEmpty = h('p', { class: 'ms-note', text: 'Write the START envelope first (step 2), or name an earlier one in step 4.' });
  const reviewedBtn = h('button', {
    type: 'button',
    class: 'btn-secondary',
    text: 'I have reviewed the report',
    hidden: true,
    onclick: () => {
      setStep(3);
      confirmed.input.focus();
    },
  });

  // ---- step 4: confirm and finalize
  const confirmed = textField({
    label: 'Confirmed initials',
    required: true,
    maxLength: 16,
    help: 'Type your initials to confirm the review. They are written into the FINAL envelope.',
  });
  const startArtifact = pathField({
    label: 'START envelope',
    kind: 'file',
    required: true,
    filters: MD,
    help: 'Filled in by step 2. To finish an earlier verification, choose its HV_START_ENVELOPE_… file.',
  });
  const workingCopy = pathField({
    label: 'Working copy',
    kind: 'file',
    filters: MD,
    help: 'Filled in by step 2: the <initials>_WorkingCopy_… file. It is rewritten as the FINAL envelope and renamed.',
  });
  const finalCompareDir = pathField({
    label: 'Compare folder for the metadata',
    kind: 'folder',
    help: 'Where HV_METADATA_KORVELv5_… is written. Blank: the folder of the FINAL artifact.',
  });
  const derivedPdf = pathField({
    label: 'PDF of the FINAL envelope (optional)',
    kind: 'file',
    filters: PDF,
    help: 'A PDF made from the FINAL envelope, recorded in the metadata with its digests.',
  });
  const startUtc = textField({
    label: 'Verification start, UTC (optional)',
    placeholder: '2024-05-01T10:00:00Z',
    help: 'Blank: the start is the time the START envelope was written. Otherwise a UTC time such as 2024-05-01T10:00:00Z.',
  });
  const finalOverride = pathField({
    label: 'FINAL artifact (optional)',
    kind: 'file',
    filters: FINAL_TYPES,
    help: 'Blank: the FINAL envelope made from the working copy. Name a file only to record another FINAL artifact (.md or .pdf).',
  });

  const showPaths = (envelope: string, wc: string | null) => {
    reviewPane.replaceChildren();
    append(
      reviewPane,
      h('p', { class: 'hv-review-line' }, h('strong', { text: 'Validator: ' }), text(name.value)),
      h('p', { class: 'hv-review-line' }, h('strong', { text: 'Report: ' }), text(report.value)),
      h('div', { class: 'hv-review-path-row' }, outputRow('START envelope', envelope)),
      wc ? h('div', { class: 'hv-review-path-row' }, outputRow('Working copy', wc)) : null,
      h('p', {
        class: 'hv-review-line',
        text: 'The START envelope is hashed and must not be edited. Keep any notes in the working copy.',
      }),
    );
    reviewPane.hidden = false;
    reviewEmpty.hidden = true;
  };

  const loadEnvelope = async (envelope: string) => {
    try {
      const f = await readTextFile(envelope, ENVELOPE_MAX_BYTES);
      reviewPane.appendChild(textViewer('START envelope text', f.content, f.truncated));
    } catch (e) {
      reviewPane.appendChild(h('p', { class: 'field-error', text: `The envelope could not be read: ${failureText(e)}` }));
    }
    reviewedBtn.hidden = false;
  };

  const preview = async () => {
    if (!requireFields([report, name, initials])) return;
    const input: HvStartPreviewInput = {
      report: text(report.value),
      validator_name: text(name.value),
      validator_initials: optionalText(initials.value),
    };
    const r = await runWorkflow('HV START envelope', 'cmd_hv_start_preview', input);
    const envelope = r?.outputs.hv_start_envelope;
    if (!r || !envelope) return;
    startArtifact.value = envelope;
    workingCopy.value = r.outputs.hv_working_copy ?? '';
    if (finalCompareDir.value.trim() === '') finalCompareDir.value = compareDir.value.trim() || parentPath(text(report.value));
    showPaths(envelope, r.outputs.hv_working_copy);
    setStep(2);
    await loadEnvelope(envelope);
  };

  const initialsDiffer = async (given: string): Promise<boolean> => {
    const first = text(initials.value);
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
  };

  const finalize = async () => {
    if (!requireFields([confirmed, name, startArtifact])) return;
    const given = text(confirmed.value);
    if (!(await initialsDiffer(given))) return;
    const input: HvFinalizeInput = {
      confirmed_initials: given,
      validator_name: text(name.value),
      hv_start_artifact: optionalText(startArtifact.value),
      hv_working_copy: optionalText(workingCopy.value),
      hv_final: optionalText(finalOverride.value),
      hv_start_utc: optionalText(startUtc.value),
      derived_pdf: optionalText(derivedPdf.value),
      compare_dir: optionalText(finalCompareDir.value),
    };
    const r = await runWorkflow('HV finalize', 'cmd_hv_finalize', input);
    if (!r) return;
    setStep(4);
    const final = r.outputs.hv_final;
    if (final) addShowFile(final, 'FINAL envelope');
  };

  const addShowFile = (path: string, label: string) => {
    const holder = h('div', { class: 'report-holder' });
    const btn = h('button', {
      type: 'button',
      class: 'btn-secondary',
      text: `Show ${label} here`,
      onclick: async () => {
        try {
          const f = await readTextFile(path, ENVELOPE_MAX_BYTES);
          holder.replaceChildren(textViewer(`${label} text`, f.content, f.truncated));
        } catch (e) {
          holder.replaceChildren(h('p', { class: 'field-error', text: `The file could not be read: ${failureText(e)}` }));
        }
      },
    });
    panel.extrasArea.append(h('div', { class: 'ms-actions ms-actions--left' }, btn), holder);
  };

  // ---- one-step verification
  const oneConfirmed = textField({ label: 'Confirmed initials (one step)', required: true, maxLength: 16 });
  const oneStartUtc = textField({ label: 'Verification start, UTC (one step, optional)', placeholder: '2024-05-01T10:00:00Z' });
  const oneDerived = pathField({ label: 'PDF of the FINAL envelope (one step, optional)', kind: 'file', filters: PDF });
  const oneFinal = pathField({ label: 'FINAL artifact (one step, optional)', kind: 'file', filters: FINAL_TYPES });
  const oneStart = pathField({ label: 'START artifact (one step, optional)', kind: 'file', filters: MD });
  const oneStep = async () => {
    if (!requireFields([report, name, initials, oneConfirmed])) return;
    const given = text(oneConfirmed.value);
    if (!(await initialsDiffer(given))) return;
    const input: HvInput = {
      report: text(report.value),
      validator_name: text(name.value),
      validator_initials: optionalText(initials.value),
      confirmed_initials: given,
      hv_final: optionalText(oneFinal.value),
      hv_start_artifact: optionalText(oneStart.value),
      hv_start_utc: optionalText(oneStartUtc.value),
      derived_pdf: optionalText(oneDerived.value),
      compare_dir: optionalText(compareDir.value),
    };
    const r = await runWorkflow('HV one step', 'cmd_hv', input);
    if (!r) return;
    setStep(4);
    if (r.outputs.hv_final) addShowFile(r.outputs.hv_final, 'FINAL envelope');
  };

  const guardBtn = (label: string, onclick: () => void, cls = 'ms-primary') =>
    gate.guard(h('button', { type: 'button', class: cls, text: label, onclick }));

  const root = h(
    'section',
    { class: 'workflow-card ms-container', id: 'wf-hv', 'aria-labelledby': 'wf-title-hv' },
    h('h2', { class: 'ms-title', id: 'wf-title-hv', text: 'Human verification' }),
    h('p', {
      class: 'ms-note workflow-intro',
      text: 'A person reads the HVT-A report and signs it off. The START envelope freezes the report with the validator’s name and the start time and is hashed on creation; the validator reviews it, confirms with initials, and the working copy becomes the FINAL envelope, recorded with its digests in the HV metadata.',
    }),
    indicator,
    stepCard(
      1,
      STEPS[0],
      h('div', { class: 'ms-content' }, compareDir.root, report.root, h('div', { class: 'two-col' }, name.root, initials.root)),
    ),
    stepCard(
      2,
      STEPS[1],
      h('p', { class: 'ms-note', text: 'Writes HV_START_ENVELOPE_… beside the report, its .hash and .2ha sidecars and your working copy. Nothing is finalized yet.' }),
      gate.waitNote(),
      h('div', { class: 'ms-actions' }, guardBtn('Write START envelope', preview)),
    ),
    stepCard(3, STEPS[2], reviewEmpty, reviewPane, h('div', { class: 'ms-actions' }, reviewedBtn)),
    stepCard(
      4,
      STEPS[3],
      h(
        'div',
        { class: 'ms-content' },
        confirmed.root,
        startArtifact.root,
        workingCopy.root,
        finalCompareDir.root,
        h(
          'details',
          { class: 'advanced' },
          h('summary', { text: 'More (optional)' }),
          derivedPdf.root,
          startUtc.root,
          finalOverride.root,
        ),
      ),
      gate.waitNote(),
      h('div', { class: 'ms-actions' }, guardBtn('Finalize verification', finalize)),
    ),
    h(
      'details',
      { class: 'advanced one-step' },
      h('summary', { text: 'One-step verification (no review between START and FINAL)' }),
      h('p', {
        class: 'ms-note',
        text: 'Writes the START envelope, turns its working copy straight into the FINAL envelope and writes the metadata in one run. Use it only for a report already reviewed. It takes the report, name and initials of step 1.',
      }),
      oneConfirmed.root,
      oneDerived.root,
      oneStartUtc.root,
      oneFinal.root,
      oneStart.root,
      gate.waitNote(),
      h('div', { class: 'ms-actions' }, guardBtn('Run one-step verification', oneStep, 'btn-secondary')),
    ),
  );
  setStep(0);

  return {
    id: 'hv',
    label: 'Human verification',
    root,
    useReport(r: string, c: string) {
      // Another report is another verification: nothing of an earlier one
      // may be finalized with it by mistake.
      report.value = r;
      compareDir.value = c;
      finalCompareDir.value = c;
      startArtifact.value = '';
      workingCopy.value = '';
      reviewPane.replaceChildren();
      reviewPane.hidden = true;
      reviewEmpty.hidden = false;
      reviewedBtn.hidden = true;
      setStep(0);
    },
  };
}

