import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveDist, launchBrowser } from './harness.mjs';

let server;
let chrome;
before(async () => {
  server = await serveDist();
  chrome = await launchBrowser();
});
after(async () => {
  await chrome?.close();
  await server?.close();
});

test('the built page loads under its own title', async () => {
  const page = await chrome.browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(server.url);
  assert.equal(await page.title(), 'Ostraval_v5');
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.deepEqual(errors, []);
  await page.close();
});
