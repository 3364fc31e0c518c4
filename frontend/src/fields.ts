// Form building blocks: path fields with a native picker, text fields, and
// on/off options. Every control has a visible label; help texts are tied to
// their control with aria-describedby so a screen reader reads them too.

import { FileFilter, failureText, pickFile, pickFolder, pickSavePath } from './bridge';
import { dirExists, joinPath, parentPath, pathKind } from './commands';
import { h, uid } from './dom';

export type PickKind = 'folder' | 'file' | 'save';

export interface PathFieldOptions {
  label: string;
  kind: PickKind;
  help?: string;
  required?: boolean;
  dialogTitle?: string;
  filters?: FileFilter[];
  /** A second picker button (a ZIP archive or a folder, say). */
  alsoFolder?: boolean;
  onChange?: (value: string) => void;
}

/** Checks a field's value again: the error it still has, or null. */
export type Recheck = (value: string) => string | null | Promise<string | null>;

/** How long typing pauses before a field that shows an error is checked
 *  again. */
const LIVE_CHECK_MS = 300;

export interface Field {
  root: HTMLElement;
  input: HTMLInputElement;
  label: string;
  get value(): string;
  set value(v: string);
  /** Shows an error under the field, or clears it (null). While it shows,
   *  the field is checked again as it is typed (after a pause) and when it
   *  changes, with `recheck`, or by whether its value differs from the one
   *  the error was given for. A cleared error keeps its space, so the
   *  controls below stay where they are until the form is checked again. */
  setError(msg: string | null, recheck?: Recheck): void;
  /** Clears the error and gives its space back: for a new check of the form. */
  resetError(): void;
  setNote(msg: string | null, warn?: boolean, extra?: HTMLElement | null): void;
}

/** What a page says of the path a field shows, which a look may answer long
 *  after it was asked (a share may answer a minute later). */
export interface PathNote {
  /** Runs `show` for what was learned of `path`, unless the field shows
   *  another path by then; answers whether it ran. */
  say(path: string, show: () => void): boolean;
  /** Once the field shows another path than the one last spoken of, what
   *  was said of it goes (`clear`). Runs as the field is typed in. */
  forget(): void;
}

export function pathNote(field: Field, clear: () => void): PathNote {
  let noteFor = '';
  const forget = () => {
    if (field.value.trim() === noteFor) return;
    noteFor = '';
    clear();
  };
  field.input.addEventListener('input', forget);
  return {
    say(path, show) {
      if (field.value.trim() !== path) return false;
      noteFor = path;
      show();
      return true;
    },
    forget,
  };
}

function makeField(
  label: string,
  input: HTMLInputElement,
  help: string | undefined,
  controls: HTMLElement[],
  rowClass: string,
): Field {
  const helpId = uid('help');
  const errId = uid('err');
  const noteId = uid('note');
  const err = h('p', { class: 'field-error', id: errId, hidden: true });
  const note = h('div', { class: 'field-note', id: noteId, hidden: true });
  const described = [help ? helpId : null, noteId, errId].filter(Boolean).join(' ');
  input.setAttribute('aria-describedby', described);
  const root = h(
    'div',
    { class: `ms-field ${rowClass}` },
    h('label', { for: input.id, class: 'field-label', text: label }),
    h('div', { class: 'field-control' }, input, ...controls),
    help ? h('p', { class: 'ms-note field-help', id: helpId, text: help }) : null,
    note,
    err,
  );

  // The error on screen, what checks it again, and the value it was given
  // for; `seq` drops the answer of a check that a newer one overtook.
  let shown: string | null = null;
  let recheck: Recheck | null = null;
  let givenFor = '';
  let seq = 0;
  let timer: number | undefined;
  const show = (msg: string) => {
    err.classList.remove('field-error--held');
    err.style.minHeight = '';
    err.hidden = false;
    err.textContent = msg;
    input.setAttribute('aria-invalid', 'true');
    shown = msg;
  };
  // The error goes; its space stays, empty, so that nothing below moves
  // under the pointer on its way to the Run button.
  const hold = () => {
    if (shown !== null && !err.hidden) {
      err.style.minHeight = `${err.getBoundingClientRect().height}px`;
      err.classList.add('field-error--held');
    }
    err.textContent = '';
    input.removeAttribute('aria-invalid');
    shown = null;
    recheck = null;
  };
  const checkAgain = async () => {
    window.clearTimeout(timer);
    if (shown === null) return;
    const mine = ++seq;
    const was = shown;
    const check = recheck ?? ((v: string) => (v === givenFor ? was : null));
    let answer: string | null;
    try {
      answer = await check(input.value);
    } catch {
      return;
    }
    if (mine !== seq || shown === null) return;
    if (answer === null) hold();
    else show(answer);
  };
  input.addEventListener('input', () => {
    window.clearTimeout(timer);
    if (shown !== null) timer = window.setTimeout(() => void checkAgain(), LIVE_CHECK_MS);
  });
  input.addEventListener('change', () => void checkAgain());

  return {
    root,
    input,
    label,
    get value() {
      return input.value;
    },
    set value(v: string) {
      input.value = v;
      input.dispatchEvent(new Event('change'));
    },
    setError(msg, check) {
      seq += 1;
      window.clearTimeout(timer);
      if (msg === null) {
        hold();
        return;
      }
      show(msg);
      recheck = check ?? null;
      givenFor = input.value;
    },
    resetError() {
      seq += 1;
      window.clearTimeout(timer);
      hold();
      err.hidden = true;
      err.classList.remove('field-error--held');
      err.style.minHeight = '';
    },
    setNote(msg, warn = false, extra = null) {
      note.replaceChildren();
      note.hidden = msg === null;
      if (msg === null) return;
      note.className = warn ? 'field-note field-note--warning' : 'field-note';
      if (warn) note.appendChild(h('span', { class: 'inline-hint inline-hint--warning', 'aria-hidden': 'true', text: '!' }));
      note.appendChild(h('span', { text: msg }));
      if (extra) note.appendChild(extra);
    },
  };
}

/** The nearest folder that exists at or above a path, or null. */
async function nearestFolder(path: string): Promise<string | null> {
  for (let p = path; p !== ''; ) {
    if (await dirExists(p)) return p;
    const up = parentPath(p);
    if (up === p) break;
    p = up;
  }
  return null;
}

/** Where a dialog opens for the typed path: there when it exists, else in its
 *  nearest existing folder (a folder not made yet opens its parent, not the
 *  home folder); a save dialog keeps the typed name. Undefined: the dialog's
 *  own start. */
async function dialogStart(kind: PickKind, typed: string): Promise<string | undefined> {
  if (typed === '') return undefined;
  try {
    if (kind === 'file' && (await pathKind(typed)) === 'file') return typed;
    if (kind !== 'save') return (await nearestFolder(typed)) ?? undefined;
    const folder = parentPath(typed);
    if (folder === '' || (await dirExists(folder))) return typed;
    const nearest = await nearestFolder(folder);
    const name = typed.slice(Math.max(typed.lastIndexOf('/'), typed.lastIndexOf('\\')) + 1);
    return nearest === null ? typed : joinPath(nearest, name);
  } catch {
    // The dialog sorts out a path it cannot use by itself.
    return typed;
  }
}

export function pathField(o: PathFieldOptions): Field {
  const input = h('input', {
    id: uid('path'),
    type: 'text',
    class: 'file-picker-name',
    spellcheck: 'false',
    autocomplete: 'off',
    required: o.required ?? false,
    placeholder: o.kind === 'folder' ? 'Choose or type a folder path' : 'Choose or type a file path',
  });
  const buttons: HTMLButtonElement[] = [];
  let field: Field;
  const pick = async (kind: PickKind) => {
    const title = o.dialogTitle ?? o.label;
    const current = await dialogStart(kind, input.value.trim());
    try {
      const chosen =
        kind === 'folder'
          ? await pickFolder(title, current)
          : kind === 'file'
            ? await pickFile(title, o.filters, current)
            : await pickSavePath(title, current, o.filters);
      if (chosen !== null) {
        field.value = chosen;
        field.setError(null);
      }
    } catch (e) {
      field.setError(`The file dialog failed: ${failureText(e)}`);
    }
    // The focus goes to the path once the window has it back from the
    // dialog: moved earlier, the window would hand it back to the picker
    // button afterwards and both would show a focus ring.
    const refocus = () => {
      (document.activeElement as HTMLElement | null)?.blur();
      input.focus();
    };
    if (document.hasFocus()) refocus();
    else window.addEventListener('focus', () => window.setTimeout(refocus, 0), { once: true });
  };
  const mainLabel = o.kind === 'folder' ? 'Choose folder…' : 'Choose file…';
  buttons.push(
    h('button', {
      type: 'button',
      class: 'file-picker-button',
      text: mainLabel,
      'aria-label': `${mainLabel.replace('…', '')} for ${o.label}`,
      onclick: () => pick(o.kind),
    }),
  );
  if (o.alsoFolder) {
    buttons.push(
      h('button', {
        type: 'button',
        class: 'file-picker-button',
        text: 'Choose folder…',
        'aria-label': `Choose folder for ${o.label}`,
        onclick: () => pick('folder'),
      }),
    );
  }
  field = makeField(o.label, input, o.help, buttons, 'field-row file-picker-row');
  input.addEventListener('change', () => o.onChange?.(input.value));
  return field;
}

export interface TextFieldOptions {
  label: string;
  help?: string;
  required?: boolean;
  placeholder?: string;
  autocomplete?: string;
  maxLength?: number;
}

export function textField(o: TextFieldOptions): Field {
  const input = h('input', {
    id: uid('text'),
    type: 'text',
    class: 'text-input',
    required: o.required ?? false,
    placeholder: o.placeholder,
    autocomplete: o.autocomplete ?? 'off',
    spellcheck: 'false',
    maxlength: o.maxLength,
  });
  return makeField(o.label, input, o.help, [], 'field-row');
}

export interface Toggle {
  root: HTMLElement;
  input: HTMLInputElement;
  get checked(): boolean;
  set checked(v: boolean);
}

export function toggle(label: string, help: string, initial: boolean, warn = false): Toggle {
  const id = uid('opt');
  const helpId = uid('opthelp');
  const input = h('input', { id, type: 'checkbox', 'aria-describedby': helpId });
  input.checked = initial;
  const root = h(
    'div',
    { class: 'toggle' },
    input,
    h(
      'div',
      { class: 'toggle-text' },
      h(
        'div',
        { class: 'toggle-head' },
        h('label', { for: id, class: 'toggle-label', text: label }),
        warn ? h('span', { class: 'inline-hint inline-hint--warning', 'aria-hidden': 'true', text: '!' }) : null,
      ),
      h('p', { class: 'toggle-help', id: helpId, text: help }),
    ),
  );
  return {
    root,
    input,
    get checked() {
      return input.checked;
    },
    set checked(v: boolean) {
      input.checked = v;
    },
  };
}

export function toggleGrid(title: string, toggles: Toggle[]): HTMLElement {
  return h(
    'fieldset',
    { class: 'toggle-fieldset' },
    h('legend', { text: title }),
    h('div', { class: 'toggle-grid' }, ...toggles.map((t) => t.root)),
  );
}

/** A field with the value a run's record took from it. */
export type Given = readonly [Field, string];

/** Checks that every field holds a value; marks the empty ones and puts the
 *  focus on the first. */
export function requireFields(fields: Field[]): boolean {
  return requireValues(fields.map((f) => [f, f.value]));
}

/** Checks that every value a record took from its field is there; marks the
 *  fields of the empty ones and puts the focus on the first. */
export function requireValues(given: Given[]): boolean {
  let first: Field | null = null;
  for (const [f, value] of given) {
    if (value.trim() === '') {
      const msg = `${f.label} is required.`;
      f.setError(msg, (v) => (v.trim() === '' ? msg : null));
      first ??= f;
    } else {
      f.resetError();
    }
  }
  first?.input.focus();
  return first === null;
}
