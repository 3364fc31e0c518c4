// A reader's view of a Markdown report: headings, paragraphs, bullet and
// numbered lists, tables, quotes, rules, fenced code, and inline code and
// bold. Everything else stays as the text it is. The file's content only ever
// becomes text nodes: no HTML of it is parsed, so markup inside a report is
// shown, never run.

import { Child, h } from './dom';

/** Inline code and **bold**; the rest as plain text. */
function inline(text: string): Child[] {
  const out: Child[] = [];
  const re = /`([^`]+)`|\*\*(.+?)\*\*/g;
  let at = 0;
  for (let m = re.exec(text); m !== null; m = re.exec(text)) {
    if (m.index > at) out.push(text.slice(at, m.index));
    out.push(m[1] !== undefined ? h('code', { text: m[1] }) : h('strong', { text: m[2] }));
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

function cells(row: string): string[] {
  let t = row.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|') && !t.endsWith('\\|')) t = t.slice(0, -1);
  return t.split('|').map((c) => c.trim());
}

const isRule = (l: string) => /^\s{0,3}([-*_])(\s*\1){2,}\s*$/.test(l);
const isTableSeparator = (l: string) => /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/.test(l);
const bullet = /^\s{0,3}[-*]\s+(.*)$/;
const numbered = /^\s{0,3}\d{1,9}[.)]\s+(.*)$/;
const heading = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/;
const fence = /^\s{0,3}(```|~~~)/;

/** Renders `source` into a new element. Report headings start one level below
 *  `topLevel` (an h3 for a top-level heading under the page's h2). */
export function renderMarkdown(source: string, topLevel = 3): HTMLElement {
  const root = h('div', { class: 'markdown-view' });
  const lines = source.replace(/\r\n?/g, '\n').split('\n');
  let i = 0;
  let para: string[] = [];
  const flush = () => {
    if (para.length > 0) root.appendChild(h('p', {}, ...inline(para.join(' '))));
    para = [];
  };
  while (i < lines.length) {
    const line = lines[i];
    const f = fence.exec(line);
    if (f) {
      flush();
      const body: string[] = [];
      i += 1;
      while (i < lines.length && !lines[i].trimStart().startsWith(f[1])) body.push(lines[i++]);
      i += 1;
      root.appendChild(h('pre', { class: 'markdown-code' }, h('code', { text: body.join('\n') })));
      continue;
    }
    if (line.trim() === '') {
      flush();
      i += 1;
      continue;
    }
    const hd = heading.exec(line);
    if (hd) {
      flush();
      const level = Math.min(6, topLevel + hd[1].length - 1) as 3 | 4 | 5 | 6;
      root.appendChild(h(`h${level}`, {}, ...inline(hd[2])));
      i += 1;
      continue;
    }
    if (isRule(line)) {
      flush();
      root.appendChild(h('hr'));
      i += 1;
      continue;
    }
    if (line.trimStart().startsWith('|') && i + 1 < lines.length && isTableSeparator(lines[i + 1])) {
      flush();
      const head = cells(line);
      i += 2;
      const body: string[][] = [];
      while (i < lines.length && lines[i].trimStart().startsWith('|')) body.push(cells(lines[i++]));
      root.appendChild(
        h(
          'div',
          { class: 'markdown-table-wrap' },
          h(
            'table',
            { class: 'markdown-table' },
            h('thead', {}, h('tr', {}, ...head.map((c) => h('th', { scope: 'col' }, ...inline(c))))),
            h('tbody', {}, ...body.map((r) => h('tr', {}, ...head.map((_, k) => h('td', {}, ...inline(r[k] ?? '')))))),
          ),
        ),
      );
      continue;
    }
    const list = bullet.test(line) ? bullet : numbered.test(line) ? numbered : null;
    if (list) {
      flush();
      const items: HTMLElement[] = [];
      while (i < lines.length && list.test(lines[i])) {
        items.push(h('li', {}, ...inline((list.exec(lines[i]) as RegExpExecArray)[1])));
        i += 1;
      }
      root.appendChild(h(list === bullet ? 'ul' : 'ol', {}, ...items));
      continue;
    }
    if (/^\s{0,3}>/.test(line)) {
      flush();
      const quote: string[] = [];
      while (i < lines.length && /^\s{0,3}>/.test(lines[i])) quote.push(lines[i++].replace(/^\s{0,3}>\s?/, ''));
      root.appendChild(h('blockquote', {}, h('p', {}, ...inline(quote.join(' ')))));
      continue;
    }
    para.push(line.trim());
    i += 1;
  }
  flush();
  return root;
}
