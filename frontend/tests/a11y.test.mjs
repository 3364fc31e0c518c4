// Accessibility: axe-core finds no WCAG 2.1 A/AA violation (labels, names,
// contrast, landmarks) in any view, light or dark, with a result and with a
// confirmation open; every control is reachable by Tab and shows its focus.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { useBrowser } from './harness.mjs';
import { newBridgedPage, view } from './fake-bridge.mjs';

const require = createRequire(import.meta.url);
const axePath = require.resolve('axe-core/axe.min.js');
const env = useBrowser(before, after);

const VIEWS = [
  ['Compare', 'compare'],
  ['Prepare ZC', 'prepare-zc'],
  ['Compare ZC', 'compare-zc'],
  ['Export packets', 'export'],
  ['Compare packets', 'compare-packets'],
  ['Human verification', 'hv'],
  ['Folder tools', 'folders'],
];

async function axe(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: axePath });
  const r = await page.evaluate(() =>
    window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } }),
  );
  return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

for (const scheme of ['light', 'dark']) {
  test(`no accessibility violations in any view (${scheme})`, async () => {
    // Without transitions axe measures colours at rest, not half-way.
    const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url, { colorScheme: scheme, reducedMotion: 'reduce' });
    assert.equal(await page.title(), 'Ostraval_v5');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    for (const [pill, id] of VIEWS) {
      await page.getByRole('button', { name: pill, exact: true }).click();
      await view(page, id).locator('details').evaluateAll((ds) => ds.forEach((d) => (d.open = true)));
      assert.deepEqual(await axe(page), [], `${pill} view`);
    }
    // A finished comparison with its verdict, and a failed run.
    await page.evaluate(() => {
      const t = window.__test;
      t.handlers.cmd_compare = () => ({
        message: 'Compare completed.',
        outputs: {
          compare_dir: '/o/ZC/COMPARE_BASELINE_vs_AUDIT', duration_hhmmss: '00:00:03', zc_zip: null, zc_dir: null,
          hv_start_envelope: null, hv_working_copy: null, hv_final: null, hv_metadata: null,
        },
        logLines: ['[INFO] a', '[WARN] b', '[OK] c', '[ERROR] d'],
      });
      t.handlers.cmd_read_text_file = (a) => {
        if (a.path.endsWith('COMPARE_SUMMARY.json')) {
          return { content: '{"result":"HASH PARITY FAIL","counts":{"missing_count":1},"warnings":["w"]}', truncated: false };
        }
        throw 'No such file or directory (os error 2)';
      };
      t.handlers.cmd_find_hvt_report = () => '/o/ZC/COMPARE_BASELINE_vs_AUDIT/HVT_A_REPORT_KORVELv5___20240501T100000Z.md';
      t.handlers.cmd_find_hvt_packet_summary = () => null;
      t.handlers.cmd_dir_exists = () => true;
      t.handlers.cmd_dir_is_empty = () => false;
    });
    await page.getByRole('button', { name: 'Compare', exact: true }).click();
    const v = view(page, 'compare');
    await v.getByLabel('Baseline source folder', { exact: true }).fill('/b');
    await v.getByLabel('Audit source folder', { exact: true }).fill('/a');
    await v.getByLabel('Output folder', { exact: true }).fill('/o');
    await v.getByLabel('Output folder', { exact: true }).dispatchEvent('change');
    await v.getByRole('button', { name: 'Empty this folder…' }).waitFor();
    await v.getByRole('button', { name: 'Run compare' }).click();
    await page.locator('#verdict').waitFor();
    await page.getByRole('button', { name: 'Show report here' }).waitFor();
    await page.locator('.help-section').evaluateAll((ds) => ds.forEach((d) => (d.open = true)));
    assert.deepEqual(await axe(page), [], 'result');
    await v.getByRole('button', { name: 'Empty this folder…' }).click();
    await page.getByRole('alertdialog').waitFor();
    assert.deepEqual(await axe(page), [], 'confirmation');
    await page.keyboard.press('Escape');
    assert.deepEqual(errors, []);
    await context.close();
  });
}

test('every control of a view is reached by Tab and shows a visible focus', async () => {
  const { page, context } = await newBridgedPage(env.chrome.browser, env.server.url);
  for (const [pill, id] of [['Compare', 'compare'], ['Human verification', 'hv']]) {
    await page.getByRole('button', { name: pill, exact: true }).click();
    await view(page, id).locator('details').evaluateAll((ds) => ds.forEach((d) => (d.open = true)));
    const wanted = await view(page, id)
      .locator('button, input, summary')
      .evaluateAll((els) => els.filter((e) => e.offsetParent !== null).map((e) => e.id || e.textContent.trim() || e.getAttribute('aria-label')));
    await page.locator('body').focus();
    await page.evaluate(() => document.activeElement?.blur());
    const reached = new Set();
    const unseenFocus = [];
    for (let i = 0; i < 200; i++) {
      await page.keyboard.press('Tab');
      const info = await page.evaluate(() => {
        const e = document.activeElement;
        if (!e || e === document.body) return null;
        const s = getComputedStyle(e);
        return {
          key: e.id || e.textContent.trim() || e.getAttribute('aria-label'),
          visible: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2,
        };
      });
      if (!info) continue;
      reached.add(info.key);
      if (!info.visible) unseenFocus.push(info.key);
    }
    const missed = wanted.filter((k) => !reached.has(k));
    assert.deepEqual(missed, [], `${pill}: not reached by Tab`);
    assert.deepEqual(unseenFocus, [], `${pill}: focus not visible`);
  }
  await context.close();
});

test('the header logo is the vector drawing, decoded at its shown size', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  const logo = page.locator('header img.app-logo');
  await logo.evaluate((img) => img.decode());
  const info = await logo.evaluate((img) => ({
    src: new URL(img.currentSrc).pathname,
    natural: img.naturalWidth,
    shown: img.getBoundingClientRect().width,
  }));
  assert.match(info.src, /\/assets\/logo-[^/]*\.svg$/);
  assert.ok(info.natural > 0, 'the drawing decodes');
  assert.equal(info.shown, 34);
  assert.deepEqual(errors, []);
  await context.close();
});
