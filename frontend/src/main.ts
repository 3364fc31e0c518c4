import { appVersion } from './bridge';

// Start-up: the page is built into #root once the document is parsed.
function start(): void {
  const root = document.getElementById('root');
  if (!root) return;
  const h = document.createElement('h1');
  h.textContent = 'Ostraval';
  const v = appVersion();
  if (v) h.title = `Version ${v}`;
  root.replaceChildren(h);
}

start();
