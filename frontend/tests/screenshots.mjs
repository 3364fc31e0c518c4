// Screenshots of the page with a scripted bridge, light and dark, for a look
// by eye: node tests/screenshots.mjs [out-folder]
import path from 'node:path';
import { mkdir } from 'node:fs/promises';
import { serveDist, launchBrowser } from './harness.mjs';
import { newBridgedPage } from './fake-bridge.mjs';

const out = path.resolve(process.argv[2] ?? 'screenshots');
await mkdir(out, { recursive: true });
const server = await serveDist();
const chrome = await launchBrowser();
try {
  for (const scheme of ['light', 'dark']) {
    const { page, context } = await newBridgedPage(chrome.browser, server.url, { colorScheme: scheme });
    await page.screenshot({ path: path.join(out, `start-${scheme}.png`), fullPage: true });
    await page.evaluate(() => {
      const t = window.__test;
      const summary = {
        result: 'HASH PARITY FAIL',
        counts: { source_valid_rows: 1204, windows_valid_rows: 1203, source_invalid_rows: 0, windows_invalid_rows: 0, missing_count: 1, extras_count: 0 },
        fingerprints: { match: false },
        warnings: ['Swap detection not run (missing manifests).'],
      };
      t.handlers.cmd_compare = () => ({
        message: 'Compare completed.',
        outputs: { compare_dir: '/cases/2024-117/out/ZC/COMPARE_BASELINE_vs_AUDIT', duration_hhmmss: '00:00:07', zc_zip: null, zc_dir: null, hv_start_envelope: null, hv_working_copy: null, hv_final: null, hv_metadata: null },
        logLines: ['[INFO] Harvesting baseline', '[OK] Baseline packet ready', '[WARN] No manifest_*.csv found under audit source: /cases/2024-117/audit', '[DONE] Compare written'],
      });
      const sha = (n) => n.toString(16).padStart(64, '7');
      const row = (origin, n) =>
        JSON.stringify({ origin, ripemd160: sha(n).slice(0, 40), sample: { basename: `${sha(n).slice(0, 12)}.hash` }, sha256: sha(n) });
      const files = {
        'COMPARE_SUMMARY.json': JSON.stringify(summary),
        'MISSING_GLOBAL.ndjson': row('SOURCE', 11) + '\n',
        'EXTRAS_GLOBAL.ndjson': '',
        'HVT_A_REPORT.md': '# HVT-A Report\n\n## 2) Evidence hash-set diff (canonical)\n\n- Missing hash pairs: **1**\n- Extra hash pairs: **0**\n\n| # | diff_type | sha256 |\n|---|---|---|\n| 1 | missing | `' + sha(11) + '` |\n',
      };
      t.handlers.cmd_read_text_file = (a) => {
        const name = a.path.split('/').pop();
        if (name in files) return { content: files[name], truncated: false };
        throw 'No such file or directory (os error 2)';
      };
      t.handlers.cmd_find_hvt_report = () => '/cases/2024-117/out/ZC/COMPARE_BASELINE_vs_AUDIT/HVT_A_REPORT.md';
      t.handlers.cmd_find_hvt_packet_summary = () => null;
    });
    const inputs = page.locator('#wf-compare input.file-picker-name');
    await inputs.nth(0).fill('/cases/2024-117/baseline/REGULATORY-RUN-001');
    await inputs.nth(1).fill('/cases/2024-117/audit/REGULATORY-RUN-006');
    await inputs.nth(2).fill('/cases/2024-117/out');
    await page.getByRole('button', { name: 'Run compare' }).click();
    await page.locator('#diff-heading').waitFor();
    await page.getByRole('button', { name: 'Show report here' }).click();
    await page.locator('.markdown-view').waitFor();
    await page.screenshot({ path: path.join(out, `compare-${scheme}.png`), fullPage: true });
    // A run that fails: its message, its cause and the advice.
    await page.evaluate(() => {
      const t = window.__test;
      const last = [];
      t.handlers.cmd_compare = () => {
        last.push('[ERROR] source-root: /cases/2024-117/baseline/REGULATORY-RUN-001: No such file or directory (os error 2)');
        return Promise.reject('source-root');
      };
      t.handlers.cmd_get_ui_log = () => ({ logLines: last.splice(0) });
    });
    await page.getByRole('button', { name: 'Run compare' }).click();
    await page.locator('#status-cause:not([hidden])').waitFor();
    await page.locator('#run-panel').screenshot({ path: path.join(out, `failed-${scheme}.png`) });
    await page.evaluate(() => {
      window.__test.handlers.cmd_get_ui_log = () => ({ logLines: [] });
    });
    await page.getByRole('button', { name: 'Human verification' }).click();
    await page.screenshot({ path: path.join(out, `hv-${scheme}.png`), fullPage: true });
    await context.close();
  }
} finally {
  await chrome.close();
  await server.close();
}
console.log(`screenshots in ${out}`);
