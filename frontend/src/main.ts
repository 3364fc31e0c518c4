import './style.css';
import logoUrl from './assets/logo.svg';
import { BRIDGE_MISSING, appVersion, hasBridge } from './bridge';
import { h } from './dom';
import { folderToolsView, setProtectedPaths } from './files';
import { helpView } from './help';
import { hvView } from './hv';
import { watchRestart } from './restore';
import { RunPanel } from './runpanel';
import {
  WorkflowView,
  compareView,
  compareZcView,
  comparePacketsView,
  exportView,
  prepareZcView,
} from './workflows';

interface View {
  id: string;
  label: string;
  root: HTMLElement;
  /** Where the view's last run stands, under its form. */
  panel: RunPanel;
}

function start(): void {
  const root = document.getElementById('root');
  if (!root) return;

  const views: View[] = [];
  const pills = new Map<string, HTMLButtonElement>();
  // The panel of the view shown: each view's own, so that a run's card only
  // ever stands under the form that started it. Only one is in the document
  // at a time; the others go on filling while they wait.
  const panelSlot = h('div', { class: 'run-panel-slot' });
  const show = (id: string, focus = false) => {
    for (const v of views) {
      const on = v.id === id;
      v.root.hidden = !on;
      const pill = pills.get(v.id)!;
      pill.classList.toggle('active', on);
      pill.setAttribute('aria-pressed', String(on));
      if (on && panelSlot.firstChild !== v.panel.root) panelSlot.replaceChildren(v.panel.root);
    }
    if (focus) views.find((v) => v.id === id)?.root.querySelector<HTMLElement>('h2')?.focus();
  };

  const hv = hvView();
  let zc: ReturnType<typeof compareZcView> | null = null;
  const nav = {
    verifyReport(report: string, compareDir: string) {
      hv.useReport(report, compareDir);
      show('hv', true);
    },
    compareZc(path: string) {
      zc?.setPath(path);
      show('compare-zc', true);
    },
  };
  zc = compareZcView(nav);
  const workflows: WorkflowView[] = [compareView(nav), prepareZcView(nav), zc, exportView(), comparePacketsView(nav)];
  const folders = new RunPanel();
  views.push(...workflows, hv, { id: 'folders', label: 'Folder tools', root: folderToolsView(folders), panel: folders });
  setProtectedPaths(() => workflows.flatMap((w) => w.sources()));

  const select = h(
    'nav',
    { class: 'workflow-select', 'aria-label': 'Workflows' },
    ...views.map((v) => {
      const b = h('button', {
        type: 'button',
        class: 'workflow-pill',
        'aria-pressed': 'false',
        'aria-controls': `view-${v.id}`,
        text: v.label,
        onclick: () => show(v.id),
      });
      pills.set(v.id, b);
      return b;
    }),
  );
  for (const v of views) {
    const holder = h('div', { id: `view-${v.id}`, class: 'workflow-view' }, v.root);
    v.root = holder;
  }
  // Headings receive the focus when a workflow is opened from a result.
  for (const v of views) v.root.querySelector('h2')?.setAttribute('tabindex', '-1');

  const version = appVersion();
  const app = h(
    'div',
    { class: 'App' },
    h('a', { class: 'skip-link', href: '#workspace', text: 'Skip to the workflow' }),
    h(
      'header',
      { class: 'app-header' },
      h('img', { class: 'app-logo', src: logoUrl, alt: '', width: 34, height: 34 }),
      h('h1', { class: 'app-title', text: 'Ostraval' }),
      version ? h('span', { class: 'app-version', text: `v${version}` }) : null,
      h('span', { class: 'app-tagline', text: 'Zero-custody evidence audit' }),
    ),
    hasBridge() ? null : h('p', { class: 'bridge-missing', role: 'alert', text: BRIDGE_MISSING }),
    h(
      'main',
      { class: 'ms-container', id: 'workspace', tabindex: '-1' },
      select,
      h('div', { class: 'workflow-views' }, ...views.map((v) => v.root)),
      panelSlot,
      helpView(),
    ),
  );
  root.replaceChildren(app);
  show(views[0].id);
  // Each run of the session goes back to the view that starts it: a
  // verification's to its own view, a folder command's to the folder tools,
  // never under another workflow's form.
  const HV_COMMANDS = ['cmd_hv_start_preview', 'cmd_hv_finalize', 'cmd_hv'];
  const FOLDER_COMMANDS = ['cmd_clear_dir', 'cmd_remove_dir'];
  const placeOf = (command: string): View | null =>
    workflows.find((w) => w.command === command) ??
    (HV_COMMANDS.includes(command) ? hv : FOLDER_COMMANDS.includes(command) ? views.find((v) => v.id === 'folders')! : null);
  watchRestart(app.querySelector<HTMLElement>('#workspace')!, {
    placeOf: (command) => placeOf(command)?.id ?? null,
    resume(command, args, run) {
      const view = workflows.find((w) => w.command === command);
      if (view) return view.resume(args, run);
      return hv.resume(command, args, run);
    },
    fill(command, args) {
      const view = workflows.find((w) => w.command === command);
      if (view) view.fill(args);
      else hv.fill(command, args);
    },
    panelOf: (command) => placeOf(command)?.panel ?? null,
    show: (id) => show(id),
  });
}

start();
