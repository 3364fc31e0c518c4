// Renders art/logo.svg into src/assets/logo.png with the same chromium the
// tests use (ImageMagick here has no SVG reader). Run: node art/render-logo.mjs
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../tests/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const size = 256;
const svg = await readFile(path.join(here, 'logo.svg'), 'utf8');
const chrome = await launchBrowser();
try {
  const page = await chrome.browser.newPage({ viewport: { width: size, height: size } });
  await page.setContent(
    `<html><body style="margin:0;background:transparent">${svg.replace('<svg ', `<svg style="display:block;width:${size}px;height:${size}px" `)}</body></html>`,
  );
  await page.screenshot({ path: path.join(here, '..', 'src', 'assets', 'logo.png'), omitBackground: true });
} finally {
  await chrome.close();
}
