// Emptying and deleting a folder happen only after a confirmation that lists
// the target path; cancelling leaves everything as it was. What a look at a
// folder answers speaks only of the path its field shows, and only on the
// view it was asked from.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';
import { newBridgedPage, answerHeld, callsOf, holdCalls, view } from './fake-bridge.mjs';

const env = useBrowser(before, after);
const field = (v, label) => v.getByLabel(label, { exact: true });

test('clearing and deleting ask first, list the target, and run only when confirmed', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await page.evaluate(() => {
    window.__test.handlers.cmd_clear_dir = () => null;
    window.__test.handlers.cmd_remove_dir = () => null;
  });
  // A source folder named in a form lies inside the folder to be emptied.
  await field(view(page, 'compare'), 'Baseline source folder').fill('/cases/117/baseline');
  await page.getByRole('button', { name: 'Folder tools', exact: true }).click();
  const v = view(page, 'folders');
  await field(v, 'Folder').fill(' /cases/117 ');

  await v.getByRole('button', { name: 'Empty folder…' }).click();
  const dlg = page.getByRole('alertdialog', { name: 'Empty this folder?' });
  await dlg.waitFor();
  assert.equal(await dlg.locator('.confirm-target-path').textContent(), '/cases/117');
  assert.equal(await dlg.locator('.confirm-target-label').textContent(), 'Folder to empty');
  await dlg.getByText('This folder holds the baseline source folder named in a form: /cases/117/baseline').waitFor();
  // Cancel holds the focus: Escape (or Enter on reflex) deletes nothing.
  assert.equal(await dlg.getByRole('button', { name: 'Cancel' }).evaluate((b) => b === document.activeElement), true);
  await page.keyboard.press('Escape');
  await dlg.waitFor({ state: 'detached' });
  await v.getByRole('button', { name: 'Empty folder…' }).click();
  await dlg.getByRole('button', { name: 'Cancel' }).click();
  assert.equal((await callsOf(page, 'cmd_clear_dir')).length, 0);

  await v.getByRole('button', { name: 'Empty folder…' }).click();
  await dlg.getByRole('button', { name: 'Empty folder' }).click();
  await page.locator('.status-block.success').waitFor();
  assert.deepEqual((await callsOf(page, 'cmd_clear_dir')).map((c) => c.json), [JSON.stringify({ path: '/cases/117' })]);
  assert.equal(await page.locator('#status-message').textContent(), 'Folder emptied: /cases/117');

  await field(v, 'Folder').fill('/cases/old-run');
  await v.getByRole('button', { name: 'Delete folder…' }).click();
  const del = page.getByRole('alertdialog', { name: 'Delete this folder?' });
  assert.equal(await del.locator('.confirm-target-path').textContent(), '/cases/old-run');
  assert.equal(await del.locator('.confirm-warning').count(), 0);
  await del.getByRole('button', { name: 'Delete folder' }).click();
  await page.waitForFunction(() => window.__test.calls.some((c) => c.cmd === 'cmd_remove_dir'));
  assert.deepEqual((await callsOf(page, 'cmd_remove_dir')).map((c) => c.json), [JSON.stringify({ path: '/cases/old-run' })]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('emptying or deleting a folder that looks like evidence says so, naming the folder', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  const RUN = '/cases/117/REGULATORY-RUN-001';
  await page.evaluate((run) => {
    const h = window.__test.handlers;
    h.cmd_evidence_signs = (a) => (a.path === run ? { buckets: 2, manifests: 1 } : a.path === '/cases/118' ? { buckets: 0, manifests: 3 } : { buckets: 0, manifests: 0 });
    h.cmd_clear_dir = () => null;
    h.cmd_remove_dir = () => null;
  }, RUN);
  await page.getByRole('button', { name: 'Folder tools', exact: true }).click();
  const v = view(page, 'folders');
  const cases = [
    { path: RUN, button: 'Empty folder…', title: 'This folder looks like evidence. Empty it?', said: `${RUN} holds 2 hash_/2ha_ bucket folders and 1 manifest_*.csv file, as an evidence run does.` },
    { path: '/cases/118', button: 'Delete folder…', title: 'This folder looks like evidence. Delete it?', said: '/cases/118 holds 3 manifest_*.csv files, as an evidence run does.' },
    { path: '/cases/117/out', button: 'Delete folder…', title: 'Delete this folder?', said: null },
  ];
  for (const c of cases) {
    await field(v, 'Folder').fill(c.path);
    await v.getByRole('button', { name: c.button }).click();
    const dlg = page.getByRole('alertdialog', { name: c.title });
    await dlg.waitFor();
    const text = await dlg.locator('#confirm-text').textContent();
    if (c.said) assert.ok(text.startsWith(c.said), text);
    else assert.doesNotMatch(text, /evidence/);
    await dlg.getByRole('button', { name: 'Cancel' }).click();
  }
  assert.deepEqual((await callsOf(page, 'cmd_evidence_signs')).map((c) => c.args.path), cases.map((c) => c.path));
  assert.equal((await callsOf(page, 'cmd_clear_dir')).length + (await callsOf(page, 'cmd_remove_dir')).length, 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a non-empty output folder offers to be emptied, behind the same confirmation', async () => {
  const { page, context } = await newBridgedPage(env.chrome.browser, env.server.url);
  await page.evaluate(() => {
    const t = window.__test;
    t.full = true;
    t.handlers.cmd_dir_exists = () => true;
    t.handlers.cmd_dir_is_empty = () => !t.full;
    t.handlers.cmd_clear_dir = () => {
      t.full = false;
      return null;
    };
  });
  const v = view(page, 'compare');
  await field(v, 'Output folder').fill('/out/run1');
  await field(v, 'Output folder').dispatchEvent('change');
  const offer = v.getByRole('button', { name: 'Empty this folder…' });
  await offer.click();
  const dlg = page.getByRole('alertdialog', { name: 'Empty this folder?' });
  assert.equal(await dlg.locator('.confirm-target-label').textContent(), 'Output folder to empty');
  assert.equal(await dlg.locator('.confirm-target-path').textContent(), '/out/run1');
  await dlg.getByRole('button', { name: 'Empty folder' }).click();
  await v.getByText('The folder is empty.').waitFor();
  assert.deepEqual((await callsOf(page, 'cmd_clear_dir')).map((c) => c.json), [JSON.stringify({ path: '/out/run1' })]);
  await context.close();
});

test('a failed clear shows the back end text', async () => {
  const { page, context } = await newBridgedPage(env.chrome.browser, env.server.url);
  await page.evaluate(() => {
    window.__test.handlers.cmd_clear_dir = () => {
      throw 'path is not a directory';
    };
  });
  await page.getByRole('button', { name: 'Folder tools', exact: true }).click();
  const v = view(page, 'folders');
  await field(v, 'Folder').fill('/cases/file.txt');
  await v.getByRole('button', { name: 'Empty folder…' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Empty folder' }).click();
  await page.locator('.status-block.error').waitFor();
  assert.equal(await page.locator('#status-message').textContent(), 'path is not a directory');
  await context.close();
});

const SHARE_FAILED = 'Transport endpoint is not connected (os error 107)';
const NO_SIGNS = { value: { buckets: 0, manifests: 0 } };

test('a question prepared by a look is asked only on its view, for the newest request and the path shown', async () => {
  const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
  await page.evaluate(() => {
    const h = window.__test.handlers;
    h.cmd_dir_is_empty = (a) => !a.path.startsWith('/out/');
    h.cmd_clear_dir = () => null;
    h.cmd_remove_dir = () => null;
  });
  // Every look at what a folder holds waits until the test answers it.
  await holdCalls(page, 'cmd_evidence_signs');
  const held = () => page.evaluate(() => window.__test.held.length);
  const dialogs = page.getByRole('alertdialog');
  const tools = view(page, 'folders');
  const toolsTab = page.getByRole('button', { name: 'Folder tools', exact: true });
  await toolsTab.click();
  await field(tools, 'Folder').fill('/share/out');

  // The user goes on to another tab while the look waits, and the share
  // fails long after: no question rises over that tab, nor on coming back.
  await tools.getByRole('button', { name: 'Empty folder…' }).click();
  await page.getByRole('button', { name: 'Export packets', exact: true }).click();
  await answerHeld(page, 'cmd_evidence_signs', '/share/out', { error: SHARE_FAILED });
  assert.equal(await dialogs.count(), 0, 'asked over another tab');
  await toolsTab.click();
  assert.equal(await dialogs.count(), 0, 'asked on coming back');

  // Asked to empty, then to delete: only the newer request is asked.
  await tools.getByRole('button', { name: 'Empty folder…' }).click();
  await tools.getByRole('button', { name: 'Delete folder…' }).click();
  await page.waitForFunction(() => window.__test.held.length === 2);
  await answerHeld(page, 'cmd_evidence_signs', '/share/out', NO_SIGNS);
  assert.equal(await dialogs.count(), 0, 'the older request asked');
  await answerHeld(page, 'cmd_evidence_signs', '/share/out', NO_SIGNS);
  const del = page.getByRole('alertdialog', { name: 'Delete this folder?' });
  assert.equal(await del.locator('.confirm-target-path').textContent(), '/share/out');
  await del.getByRole('button', { name: 'Cancel' }).click();

  // Another path typed while the look waits: the question for the first goes.
  await tools.getByRole('button', { name: 'Empty folder…' }).click();
  await field(tools, 'Folder').fill('/share/other');
  await answerHeld(page, 'cmd_evidence_signs', '/share/out', NO_SIGNS);
  assert.equal(await dialogs.count(), 0, 'asked for a path no longer shown');

  // The offer under an output folder, asked for before its tab was left.
  const compare = view(page, 'compare');
  await page.getByRole('button', { name: 'Compare', exact: true }).click();
  await field(compare, 'Output folder').fill('/out/run1');
  await field(compare, 'Output folder').dispatchEvent('change');
  await compare.getByRole('button', { name: 'Empty this folder…' }).click();
  await toolsTab.click();
  await answerHeld(page, 'cmd_evidence_signs', '/out/run1', { error: SHARE_FAILED });
  assert.equal(await dialogs.count(), 0, 'the offer asked over another tab');

  assert.equal(await held(), 0);
  assert.equal((await callsOf(page, 'cmd_clear_dir')).length + (await callsOf(page, 'cmd_remove_dir')).length, 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a folder\'s note belongs to the path its field shows: another path takes it and its offer away, and a late answer is dropped', async () => {
  const cases = [
    { tab: 'Compare', view: 'compare', label: 'Output folder',
      idle: 'Choose a new or empty folder; it is checked when chosen.',
      full: 'Not empty: a run fails where an earlier run left its folders.',
      empty: 'The folder is empty.' },
    { tab: 'Folder tools', view: 'folders', label: 'Folder',
      idle: 'Choose a folder to see whether it exists and holds anything.',
      full: 'The folder holds files or folders.',
      empty: 'The folder is empty.' },
  ];
  for (const c of cases) {
    const { page, context, errors } = await newBridgedPage(env.chrome.browser, env.server.url);
    // The folders whose name says "full" hold something; those on the share
    // are looked at only when the test answers.
    await page.evaluate(() => {
      window.__test.handlers.cmd_dir_is_empty = (a) => !a.path.includes('full');
    });
    await holdCalls(page, 'cmd_dir_exists', '/share/');
    await page.getByRole('button', { name: c.tab, exact: true }).click();
    const v = view(page, c.view);
    const path = field(v, c.label);
    const choose = async (p) => {
      await path.fill(p);
      await path.dispatchEvent('change');
    };
    const says = async () => ({
      idle: await v.getByText(c.idle).count(),
      full: await v.getByText(c.full).count(),
      offer: await v.getByRole('button', { name: 'Empty this folder…' }).count(),
    });
    const idle = { idle: 1, full: 0, offer: 0 };
    await choose('/out/full');
    await v.getByText(c.full).waitFor();

    // Another path typed, then chosen, on the share: the note of the first
    // goes at once, its offer to empty the first folder with it.
    await path.fill('/share/full-a');
    assert.deepEqual(await says(), idle, `${c.view}: typed`);
    await path.dispatchEvent('change');
    assert.deepEqual(await says(), idle, `${c.view}: chosen`);

    // Its answer comes after yet another path was typed: it is dropped.
    await path.fill('/share/full-b');
    await answerHeld(page, 'cmd_dir_exists', '/share/full-a', { value: true });
    assert.deepEqual(await says(), idle, `${c.view}: late answer, typed`);
    // And after another path was chosen.
    await path.dispatchEvent('change');
    await choose('/share/c');
    await answerHeld(page, 'cmd_dir_exists', '/share/full-b', { value: true });
    assert.deepEqual(await says(), idle, `${c.view}: late answer, chosen`);
    // The answer for the path shown speaks.
    await answerHeld(page, 'cmd_dir_exists', '/share/c', { value: true });
    await v.getByText(c.empty).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  }
});
