// Help panels in plain words: what each workflow does, what its options mean,
// and what the runs leave on disk. Native <details> panels open and close with
// the keyboard as well as the mouse.

import { h } from './dom';

interface HelpEntry {
  title: string;
  paragraphs: string[];
  list?: string[];
}

const ENTRIES: HelpEntry[] = [
  {
    title: 'What Ostraval does',
    paragraphs: [
      'Ostraval audits sets of evidence files by their digests alone. It never opens an evidence file: it reads the .hash (SHA-256) and .2ha (RIPEMD-160 of that SHA-256) files an earlier hashing step wrote, and the manifest_*.csv files that list them.',
      'Everything it writes is digests, counts and anonymised names — a zero-custody record that can be shared without sharing the evidence.',
    ],
  },
  {
    title: 'Compare',
    paragraphs: [
      'The main road: a baseline run against an audit run. Both sides are copied, anonymised, into a ZC folder under the output folder; each side’s digest pairs are listed and the two lists are compared as multisets, so order, paths and names play no part.',
      'The verdict is HASH PARITY PASS when every pair occurs as often on both sides, and HASH PARITY FAIL otherwise. A FAIL is a finding, not an error: the run still completes.',
      'With manifests on both sides the run also compares the manifest sets (ESF sets), looks for content moved or swapped between containers and writes the HVT-A report for human verification.',
    ],
  },
  {
    title: 'Prepare ZC and Compare ZC',
    paragraphs: [
      'Prepare ZC builds the zero-custody tree of both sides and, when asked, packs it as ZC.zip. Compare ZC compares such a tree later or elsewhere: give it the ZC.zip (it is unpacked beside itself) or the folder that holds ZC.',
      'Compare ZC never needs the evidence or the source trees, which is what makes offsite verification possible.',
    ],
  },
  {
    title: 'Export packets and Compare packets',
    paragraphs: [
      'Export packets makes a time-stamped KORVELv5_HASHES_… folder from one evidence run: its anonymised hash packet, its zero-custody manifests and optionally ZC.zip.',
      'Compare packets takes two such exports — the reference (Tk) and the audit target (Tn) — and compares them in an output folder of its own, leaving both exports untouched.',
    ],
  },
  {
    title: 'Human verification',
    paragraphs: [
      'A person signs the machine result off. Step 2 freezes the report in a START envelope (with .hash and .2ha sidecars) and makes a working copy. After the review, the confirmed initials turn the working copy into the FINAL envelope, and the HV metadata records both with their digests and the verification’s start, end and duration.',
      'The START envelope must never be edited; any notes belong in the working copy.',
    ],
  },
  {
    title: 'Options explained',
    paragraphs: ['Each option is described beside its switch; in short:'],
    list: [
      'Harvest anywhere — take hash files from anywhere below the source folder, not only from hash_ and 2ha_ buckets.',
      'Strict — stop at the first invalid digest or unexpected file instead of recording it.',
      'Check .2ha against .hash — confirm each RIPEMD-160 belongs to its SHA-256.',
      'Write a mismatch list — list the pairs that failed that check.',
      'Invalid rows fail parity — any invalid row makes the verdict FAIL.',
      'Record manifest file digests — add each manifest file’s own digests to the ESF set.',
      'Also write CSV manifests — zero-custody manifests as CSV besides NDJSON.',
      'Write ZC.zip — pack the ZC folder for carrying offsite.',
    ],
  },
  {
    title: 'While a run lasts',
    paragraphs: [
      'One run at a time: while a run lasts, the other run, empty and delete buttons wait and say so. The log below the form fills as the run prints; when it ends, the outcome turns green or red and each output path gets an Open button that shows it in the file manager.',
      'A failed run keeps what it wrote so far. Most workflows refuse to write over an earlier run: choose a new or empty output folder, or empty the old one from its field or from Folder tools.',
    ],
  },
  {
    title: 'Keyboard',
    paragraphs: [
      'Tab and Shift+Tab move between controls; Enter or Space presses a button or switches an option; Escape closes a confirmation without doing anything. The focused control always shows a visible outline.',
    ],
  },
];

export function helpView(): HTMLElement {
  return h(
    'section',
    { class: 'help', id: 'help', 'aria-labelledby': 'help-title' },
    h('h2', { id: 'help-title', class: 'ms-title', text: 'Help' }),
    h(
      'div',
      { class: 'help-grid' },
      ...ENTRIES.map((e) =>
        h(
          'details',
          { class: 'help-section' },
          h(
            'summary',
            { class: 'help-section__summary' },
            h(
              'span',
              { class: 'help-section__disclosure-icon', 'aria-hidden': 'true' },
              h('span', { class: 'help-section__disclosure-icon-closed', text: '+' }),
              h('span', { class: 'help-section__disclosure-icon-open', text: '−' }),
            ),
            h('span', { text: e.title }),
          ),
          h(
            'div',
            { class: 'help-section__content' },
            ...e.paragraphs.map((p) => h('p', { text: p })),
            e.list ? h('ul', {}, ...e.list.map((l) => h('li', { text: l }))) : null,
          ),
        ),
      ),
    ),
  );
}
