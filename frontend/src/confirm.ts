// An in-page confirmation that lists the paths an action will touch, each
// under its label. Cancel holds the focus first, so Enter or Escape on a
// reflex never deletes anything.

import { h } from './dom';

export interface ConfirmTarget {
  label: string;
  path: string;
}

export interface ConfirmOptions {
  title: string;
  text: string;
  targets: ConfirmTarget[];
  confirmLabel: string;
  warnings?: string[];
  danger?: boolean;
}

let open: Promise<boolean> | null = null;

export function confirmTargets(o: ConfirmOptions): Promise<boolean> {
  if (open) return Promise.resolve(false);
  const titleId = 'confirm-title';
  const textId = 'confirm-text';
  const cancel = h('button', { type: 'button', class: 'btn-secondary', text: 'Cancel', autofocus: true });
  const ok = h('button', {
    type: 'button',
    class: o.danger ? 'btn-danger' : 'ms-primary',
    text: o.confirmLabel,
  });
  const list = h(
    'div',
    { class: 'confirm-targets', role: 'list', 'aria-label': 'Target paths' },
    ...o.targets.map((t) =>
      h(
        'div',
        { class: 'confirm-target-row', role: 'listitem' },
        h('span', { class: 'confirm-target-label', text: t.label }),
        h('code', { class: 'confirm-target-path', text: t.path }),
      ),
    ),
  );
  const warnings = (o.warnings ?? []).map((w) =>
    h('p', { class: 'confirm-warning' }, h('span', { class: 'inline-hint inline-hint--warning', 'aria-hidden': 'true', text: '!' }), ' ', w),
  );
  const dlg = h(
    'dialog',
    { class: 'confirm-dialog', role: 'alertdialog', 'aria-modal': 'true', 'aria-labelledby': titleId, 'aria-describedby': textId },
    h('h2', { id: titleId, class: 'ms-title', text: o.title }),
    h('p', { id: textId, text: o.text }),
    list,
    ...warnings,
    h('div', { class: 'ms-actions' }, cancel, ok),
  );
  document.body.appendChild(dlg);
  open = new Promise<boolean>((resolve) => {
    const done = (answer: boolean) => {
      dlg.close();
      dlg.remove();
      open = null;
      resolve(answer);
    };
    cancel.addEventListener('click', () => done(false));
    ok.addEventListener('click', () => done(true));
    dlg.addEventListener('cancel', (e) => {
      e.preventDefault();
      done(false);
    });
  });
  const opener = document.activeElement as HTMLElement | null;
  dlg.showModal();
  cancel.focus();
  return open.finally(() => opener?.focus());
}
