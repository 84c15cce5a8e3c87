// The controls in the browser: pairing panel, overflow menu, confirm dialogs, diagnostics copy,
// the user's place across re-renders, the timers, and what a render touches.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  click, drawn, FOCUSED, READY_DIRECT, RELAY_WAITING, emit, fakeHost, openPage, sentInputs, settle, startBrowser, target,
  until,
} from '../support/browser.js';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env?.close(); });

const confirmCalls = (page) => page.evaluate(() => window.__fakeHost.callsOf('dialog_confirm').map((c) => c.args));

test('pairing panel, then the overflow menu once the watch is connected', async () => {
  const page = await openPage(env, { config: { startLines: RELAY_WAITING } });
  await until(page, () => document.querySelector('.pairing'));
  assert.equal(await page.textContent('.pairing .pairing-code'), '482 913');
  assert.equal(await page.getAttribute('.pairing .pairing-code', 'aria-label'), 'Pairing code 482913');
  assert.match(await page.textContent('.pairing'), /Enter this code on your watch\. Expires at /);
  assert.equal(await page.$('#overflow-toggle'), null);

  await emit(page, { type: 'watch_status', status: 'connected' });
  assert.equal(await page.$('.pairing'), null);
  assert.match(await page.textContent('.status-list'), /Pairing code482 913Use this code if you need to reconnect\./);
  await click(page, '#overflow-toggle');
  assert.equal(await page.getAttribute('#overflow-toggle', 'aria-expanded'), 'true');
  assert.ok(await page.isVisible('.overflow-panel #disconnect-session'));
  await click(page, '.titlebar');
  assert.equal(await page.$('.overflow-panel'), null, 'a click elsewhere closes the menu');

  await click(page, '#overflow-toggle');
  await click(page, '#disconnect-session');
  await until(page, () => window.__fakeHost.sentInputs().some((m) => m.type === 'disconnect'));
  assert.deepEqual(await confirmCalls(page), [{ message: 'Disconnect the current watch?\nYou will need a new pairing code to reconnect.',
    title: 'Cuevane' }]);
  assert.equal(await page.$('.overflow-panel'), null);
  await page.context().close();
});

test('an expired code stays on the panel with the expiry sentence', async () => {
  const page = await openPage(env, { config: { startLines: RELAY_WAITING } });
  await until(page, () => document.querySelector('.pairing'));
  await page.clock.runFor(600_000);
  assert.match(await page.textContent('.pairing'), /482 913This pairing code has expired\. Generate a new one\./);
  assert.match(await page.textContent('.notice'), /Create a pairing code/);
  await page.context().close();
});

test('"New pairing code" confirms only while a watch is connected', async () => {
  const page = await openPage(env, { config: { startLines: RELAY_WAITING, confirm: false } });
  await until(page, () => document.querySelector('#create-session'));
  await click(page, '#create-session');
  await until(page, () => window.__fakeHost.sentInputs().length === 1);
  assert.deepEqual(await sentInputs(page), [{ type: 'new_session', force: true }]);
  assert.deepEqual(await confirmCalls(page), []);

  await emit(page, { type: 'watch_status', status: 'connected' });
  await click(page, '#create-session');
  await until(page, () => window.__fakeHost.callsOf('dialog_confirm').length === 1);
  await settle(page);
  assert.equal((await sentInputs(page)).length, 1, 'Cancel sends nothing');
  assert.deepEqual(await confirmCalls(page), [{ message: 'Generate a new pairing code?\nThe current watch connection will end.',
    title: 'Cuevane' }]);

  await fakeHost(page, (host) => { host.config.confirm = true; });
  await click(page, '#create-session');
  await until(page, () => window.__fakeHost.sentInputs().length === 2);
  assert.deepEqual((await sentInputs(page))[1], { type: 'new_session', force: true });
  await page.context().close();
});

test('copy diagnostics writes the text and shows its label for two seconds', async () => {
  const page = await openPage(env, { config: { startLines: READY_DIRECT } });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await click(page, '#toggle-diagnostics');
  await click(page, '#copy-diagnostics');
  await until(page, () => document.getElementById('copy-diagnostics').textContent === 'Copied');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, /^Cuevane diagnostics\nConnection mode: Direct Bluetooth\nTransport: Connected\n/);
  assert.match(await page.textContent('.log-list'), /Sanitized diagnostics copied to the clipboard\./);
  await page.clock.runFor(1900);
  assert.equal(await page.textContent('#copy-diagnostics'), 'Copied');
  await page.clock.runFor(200);
  assert.equal(await page.textContent('#copy-diagnostics'), 'Copy diagnostics');

  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new Error('Write permission denied.'));
    document.execCommand = () => false;
  });
  await click(page, '#copy-diagnostics');
  await until(page, () => document.getElementById('copy-diagnostics').textContent === 'Copy failed');
  assert.match(await page.textContent('.log-list'), /Could not copy diagnostics: Write permission denied\./);
  await page.context().close();
});

test('focus and the user\'s place in the log survive re-renders', async () => {
  const page = await openPage(env, { config: { startLines: READY_DIRECT } });
  await click(page, '#toggle-diagnostics');
  for (let i = 0; i < 30; i += 1) await emit(page, { type: 'relay_status', status: i % 2 ? 'idle' : 'connecting' });
  // The row at the top edge of the list's view, and how far it sits from that edge.
  const topRow = () => page.evaluate(() => {
    const list = document.querySelector('.log-list');
    const edge = list.getBoundingClientRect().top;
    const row = [...list.children].find((r) => r.getBoundingClientRect().bottom > edge);
    window.__topRow = window.__topRow || row;
    return { same: row === window.__topRow, offset: row.getBoundingClientRect().top - edge };
  });
  await page.evaluate(() => { document.querySelector('.log-list').scrollTop = 60; });
  const before = await topRow();
  await page.focus('#refresh-targets');
  await emit(page, { type: 'watch_status', status: 'command_received' }, { type: 'ble_status', status: 'connected' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'refresh-targets');
  const after = await topRow();
  assert.ok(after.same && Math.abs(after.offset - before.offset) <= 1, 'the entries being read stay where they were');

  await page.evaluate(() => { document.querySelector('.log-list').scrollTop = 0; });
  await emit(page, { type: 'watch_status', status: 'connected' });
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.log-list').scrollTop,
    document.querySelector('.log-row span').textContent]), [0, 'Watch: Connected.'], 'at the top, the newest shows');

  await page.focus('#presentation-target');
  await emit(page, { type: 'watch_status', status: 'connected' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'presentation-target');
  await page.context().close();
});

test('target detection stays fresh while the selector keeps the focus after a choice', async () => {
  const firefox = (running) => target('firefox', 'Firefox', running, running, 'browser');
  const page = await openPage(env, {
    config: { targets: [FOCUSED, firefox(false)], startLines: READY_DIRECT, manual: ['dispatch_slide_key'] },
  });
  await until(page, () => document.querySelector('option[value="firefox"]'));
  await page.focus('#presentation-target');
  await page.selectOption('#presentation-target', 'firefox');
  await until(page, () => document.querySelector('.target-section strong').textContent === 'Firefox - Not running');
  await page.evaluate(() => { window.__selector = document.getElementById('presentation-target'); });

  // Firefox starts while the selector still has the focus (as it keeps it after a choice).
  await fakeHost(page, (host, t) => { host.config.targets = t; }, [FOCUSED, firefox(true)]);
  await page.clock.runFor(5000);
  await until(page, () => document.querySelector('.target-section strong').textContent === 'Firefox - Active',
    undefined, { message: 'the running Firefox to be detected' });
  await emit(page, { type: 'input_dispatch_requested', requestId: 'f1', command: 'NEXT_SLIDE',
    transport: 'direct_bluetooth' });
  await until(page, () => window.__fakeHost.pending.length === 1);
  assert.equal((await fakeHost(page, (host) => host.answer('dispatch_slide_key', true, 'Sent.'))).args.targetId, 'firefox');

  // A new choice in the listing does not touch the selector (its list may be open) until it is left.
  const options = () => page.evaluate(() => [...document.querySelectorAll('#presentation-target option')]
    .map((o) => o.value));
  await fakeHost(page, (host, t) => { host.config.targets = t; },
    [FOCUSED, firefox(true), target('impress', 'LibreOffice Impress', true, false)]);
  await page.clock.runFor(5000);
  await until(page, () => window.__fakeHost.callsOf('list_presentation_targets').length >= 3);
  await page.clock.runFor(100);
  assert.deepEqual(await options(), ['automatic', 'focused_window', 'firefox']);
  assert.deepEqual(await page.evaluate(() => [document.activeElement === window.__selector, window.__selector.value]),
    [true, 'firefox'], 'the same selector, still focused, still on the choice');
  await page.focus('#refresh-targets');
  await until(page, () => document.querySelector('option[value="impress"]'), undefined,
    { message: 'the new choice once the selector is left' });
  assert.deepEqual(await options(), ['automatic', 'focused_window', 'firefox', 'impress']);
  await page.context().close();
});

test('choosing a target stores it and turns an error notice back into the readiness notice', async () => {
  const page = await openPage(env, {
    config: {
      targets: [FOCUSED, target('powerpoint', 'Microsoft PowerPoint', false, false),
        target('keynote', 'Apple Keynote', false, false)],
      startLines: READY_DIRECT,
    },
    storage: { 'cuevane.presentationTargetId': 'powerpoint' },
  });
  await until(page, () => document.querySelector('.notice.warning'));
  assert.match(await page.textContent('.target-section'), /Microsoft PowerPoint - Not running/);
  await emit(page, { type: 'error', message: 'PRESENTATION_TARGET_NOT_RUNNING: Keynote is closed.' });
  assert.match(await page.textContent('.notice.error'), /Presentation app is not running/);
  await page.selectOption('#presentation-target', 'keynote');
  await drawn(page);
  assert.equal(await page.evaluate(() => localStorage.getItem('cuevane.presentationTargetId')), 'keynote');
  assert.match(await page.textContent('.notice.warning'), /Open your presentation/);
  assert.match(await page.textContent('.target-section'), /Apple Keynote - Not running/);
  await page.context().close();
});

test('a changed status line rewrites only its own text; nothing else is touched', async () => {
  const page = await openPage(env, { config: { startLines: READY_DIRECT, targets: [FOCUSED] } });
  await until(page, () => document.querySelector('.ready-card'));
  await page.clock.runFor(100);
  await page.evaluate(() => {
    window.__changes = [];
    new MutationObserver((records) => {
      for (const r of records) {
        window.__changes.push(r.type === 'characterData'
          ? `text ${r.oldValue} -> ${r.target.data}` : `${r.type} ${r.target.className || r.target.nodeName}`);
      }
    }).observe(document.getElementById('app'), {
      subtree: true, childList: true, attributes: true, characterData: true, characterDataOldValue: true,
    });
  });
  await emit(page, { type: 'ble_status', status: 'connected', message: 'Venu 3' });
  assert.deepEqual(await page.evaluate(() => window.__changes), ['text Forerunner 265 -> Venu 3']);
  await page.context().close();
});

test('diagnostics open in view, showing the newest entry', async () => {
  const page = await openPage(env, { config: { startLines: READY_DIRECT, targets: [FOCUSED] } });
  await until(page, () => document.querySelector('.ready-card'));
  for (let i = 0; i < 20; i += 1) await emit(page, { type: 'relay_status', status: i % 2 ? 'idle' : 'connecting' });
  await emit(page, { type: 'watch_status', status: 'command_received' });
  // Opened once and read down to the oldest entries, then closed and opened again.
  await click(page, '#toggle-diagnostics');
  await page.evaluate(() => { document.querySelector('.log-list').scrollTop = 10_000; });
  await click(page, '#toggle-diagnostics');
  await click(page, '#toggle-diagnostics');
  const view = await page.evaluate(() => {
    const list = document.querySelector('.log-list');
    const box = list.getBoundingClientRect();
    const first = list.querySelector('.log-row').getBoundingClientRect();
    return { scrollTop: list.scrollTop, newest: list.querySelector('.log-row span').textContent,
      inView: box.top >= 0 && first.bottom <= window.innerHeight };
  });
  assert.deepEqual(view, { scrollTop: 0, newest: 'Watch: Command Received.', inView: true });
  await page.context().close();
});
