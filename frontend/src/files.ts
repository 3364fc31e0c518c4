// Emptying and deleting folders: always behind a confirmation that lists the
// target, always through the run gate, and with a warning when the target
// holds a folder the user named as a source of evidence.

import { dropRequests, request } from './asking';
import { failureText } from './bridge';
import { clearDir, dirExists, dirIsEmpty, evidenceSigns, pathWithin, removeDir } from './commands';
import { ConfirmTarget, confirmTargets } from './confirm';
import { h } from './dom';
import { Field, pathField, pathNote, requireFields } from './fields';
import { gate } from './gate';
import { RunPanel } from './runpanel';

/** Paths that must not disappear by accident (the source folders named in
 *  the forms), each with its label; supplied by the workflow views. */
export type ProtectedPaths = () => ConfirmTarget[];

let protectedPaths: ProtectedPaths = () => [];
export function setProtectedPaths(fn: ProtectedPaths): void {
  protectedPaths = fn;
}

function warningsFor(path: string): string[] {
  return protectedPaths()
    .filter((p) => p.path.trim() !== '' && pathWithin(p.path, path))
    .map((p) => `This folder holds the ${p.label.toLowerCase()} named in a form: ${p.path}`);
}

/** What the folder holds that an evidence run holds, as a sentence that
 *  names the folder; null when nothing, or when it cannot be told. */
async function evidenceLook(path: string): Promise<string | null> {
  let signs;
  try {
    signs = await evidenceSigns(path);
  } catch {
    return null;
  }
  const held = [
    signs.buckets > 0 ? `${signs.buckets} hash_/2ha_ bucket ${signs.buckets === 1 ? 'folder' : 'folders'}` : null,
    signs.manifests > 0 ? `${signs.manifests} manifest_*.csv ${signs.manifests === 1 ? 'file' : 'files'}` : null,
  ].filter((x): x is string => x !== null);
  return held.length === 0 ? null : `${path} holds ${held.join(' and ')}, as an evidence run does.`;
}

/** Empties a folder, its outcome shown in `panel` (that of the view it was
 *  asked from, from the control `from`). The question comes after a look
 *  into the folder; it is dropped when, by then, its view is not shown or
 *  was asked for something newer. */
export async function clearFolder(path: string, panel: RunPanel, from: Element, label = 'Folder to empty'): Promise<boolean> {
  const target = path.trim();
  if (target === '' || gate.busy !== null) return false;
  const current = request(panel, from);
  const evidence = await evidenceLook(target);
  if (!current()) return false;
  const ok = await confirmTargets({
    title: evidence ? 'This folder looks like evidence. Empty it?' : 'Empty this folder?',
    text: `${evidence ? `${evidence} ` : ''}Everything inside the folder below is deleted for good: files, subfolders and links (links are removed, never followed). The folder itself stays.`,
    targets: [{ label, path: target }],
    confirmLabel: 'Empty folder',
    warnings: warningsFor(target),
    danger: true,
  });
  if (!ok) return false;
  const done = await gate.run('Empty folder', async () => {
    panel.note('Empty folder', 'running', `Emptying ${target}…`);
    try {
      await clearDir(target);
      panel.note('Empty folder', 'success', `Folder emptied: ${target}`);
      return true;
    } catch (e) {
      panel.note('Empty folder', 'error', failureText(e));
      return false;
    }
  });
  return done === true;
}

/** Deletes a folder, its outcome shown in `panel`; its question is asked,
 *  or dropped, as clearFolder's is. */
export async function removeFolder(path: string, panel: RunPanel, from: Element, label = 'Folder to delete'): Promise<boolean> {
  const target = path.trim();
  if (target === '' || gate.busy !== null) return false;
  const current = request(panel, from);
  const evidence = await evidenceLook(target);
  if (!current()) return false;
  const ok = await confirmTargets({
    title: evidence ? 'This folder looks like evidence. Delete it?' : 'Delete this folder?',
    text: `${evidence ? `${evidence} ` : ''}The folder below and everything inside it are deleted for good (links inside are removed, never followed).`,
    targets: [{ label, path: target }],
    confirmLabel: 'Delete folder',
    warnings: warningsFor(target),
    danger: true,
  });
  if (!ok) return false;
  const done = await gate.run('Delete folder', async () => {
    panel.note('Delete folder', 'running', `Deleting ${target}…`);
    try {
      await removeDir(target);
      panel.note('Delete folder', 'success', `Folder deleted: ${target}`);
      return true;
    } catch (e) {
      panel.note('Delete folder', 'error', failureText(e));
      return false;
    }
  });
  return done === true;
}

/** Tells beside an output-folder field whether the folder is new, empty or
 *  already holds something, and offers to empty it in the last case (shown
 *  in `panel`, its view's). */
export function watchOutputFolder(field: Field, panel: RunPanel, what = 'A run'): () => Promise<void> {
  // The note keeps its line from the start, so the answer of the check does
  // not move the controls below it while the user is clicking them.
  const idle = 'Choose a new or empty folder; it is checked when chosen.';
  field.setNote(idle);
  let seq = 0;
  let shown = '';
  // A note, and its offer to empty that folder, belongs to the path the
  // field shows: once the field shows another, they go, and a look at an
  // earlier path is not shown.
  const note = pathNote(field, () => {
    shown = '';
    field.setNote(idle);
  });
  const check = async () => {
    const mine = ++seq;
    const p = field.value.trim();
    note.forget();
    if (p === '') return;
    const say = (msg: string, warn = false, offer: HTMLElement | null = null) =>
      note.say(p, () => field.setNote(msg, warn, offer));
    const stale = () => mine !== seq || field.value.trim() !== p;
    try {
      const exists = await dirExists(p);
      const empty = exists ? await dirIsEmpty(p) : true;
      if (stale()) return;
      // Re-checking the same folder with the same answer leaves the note (and
      // its button, which may be under the pointer) as it is.
      const key = `${p}\n${exists}\n${empty}`;
      if (key === shown) return;
      shown = key;
      if (!exists) say('New folder: the run creates it.');
      else if (empty) say('The folder is empty.');
      else {
        const btn = gate.guard(
          h('button', {
            type: 'button',
            class: 'btn-secondary btn-small',
            text: 'Empty this folder…',
            onclick: async () => {
              if (await clearFolder(p, panel, btn, 'Output folder to empty')) {
                shown = '';
                await check();
              }
            },
          }),
        );
        say(`Not empty: ${what.toLowerCase()} fails where an earlier run left its folders.`, true, btn);
      }
    } catch (e) {
      if (stale()) return;
      shown = '';
      say(`The folder could not be checked: ${failureText(e)}`, true);
    }
  };
  field.input.addEventListener('change', check);
  // Checking again after a run: the answer is new even when it reads the same.
  return async () => {
    shown = '';
    await check();
  };
}

/** The folder tools view: empty or delete one chosen folder, the outcome
 *  shown in `panel`. */
export function folderToolsView(panel: RunPanel): HTMLElement {
  const folder = pathField({
    label: 'Folder',
    kind: 'folder',
    help: 'The folder to empty or delete, for example an output folder of an earlier run or an EXPORT_RUN folder that a failed export left behind.',
    dialogTitle: 'Choose the folder to empty or delete',
  });
  // The line is there from the start, so its answer moves nothing below it.
  // What it says belongs to the path the field shows: once the field shows
  // another, it goes, with any question still being prepared for the old
  // path, and a look at an earlier path is not shown.
  const idle = 'Choose a folder to see whether it exists and holds anything.';
  const state = h('p', { class: 'ms-note', 'aria-live': 'polite', text: idle });
  let seq = 0;
  const note = pathNote(folder, () => {
    state.textContent = idle;
    dropRequests(panel);
  });
  const check = async () => {
    const mine = ++seq;
    const p = folder.value.trim();
    note.forget();
    if (p === '') return;
    let said: string;
    try {
      if (!(await dirExists(p))) said = 'No folder exists at this path.';
      else said = (await dirIsEmpty(p)) ? 'The folder is empty.' : 'The folder holds files or folders.';
    } catch (e) {
      said = `The folder could not be checked: ${failureText(e)}`;
    }
    if (mine !== seq) return;
    note.say(p, () => {
      state.textContent = said;
    });
  };
  folder.input.addEventListener('change', check);
  const emptyBtn: HTMLButtonElement = gate.guard(
    h('button', {
      type: 'button',
      class: 'btn-danger',
      text: 'Empty folder…',
      onclick: async () => {
        if (requireFields([folder]) && (await clearFolder(folder.value, panel, emptyBtn))) await check();
      },
    }),
  );
  const deleteBtn: HTMLButtonElement = gate.guard(
    h('button', {
      type: 'button',
      class: 'btn-danger',
      text: 'Delete folder…',
      onclick: async () => {
        if (requireFields([folder]) && (await removeFolder(folder.value, panel, deleteBtn))) await check();
      },
    }),
  );
  return h(
    'section',
    { class: 'workflow-card ms-card', 'aria-labelledby': 'wf-title-folders' },
    h('h2', { class: 'ms-title', id: 'wf-title-folders', text: 'Folder tools' }),
    h('p', {
      class: 'ms-note',
      text: 'Tidy the folders you work with. Both actions ask first and show the exact folder. Nothing here touches evidence files unless you point it at them.',
    }),
    h('div', { class: 'ms-content' }, folder.root, state),
    gate.waitNote(),
    h('div', { class: 'ms-actions' }, emptyBtn, deleteBtn),
  );
}
