// The dispatch flow end to end in the browser: the fake host plays the service asking for
// commands and the host running them; every request must get exactly one answer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  click, FOCUSED, READY_DIRECT, emit, fakeHost, hostCalls, openPage, sentInputs, startBrowser, target, until,
} from '../support/browser.js';
import { HOLD_LIMIT_MS } from '../../js/render_scheduler.js';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env?.close(); });

const CHROME = target('chrome', 'Google Chrome', true, true, 'browser');
const request = (requestId, command, transport = 'direct_bluetooth') =>
  ({ type: 'input_dispatch_requested', requestId, command, transport });
const results = (page) => sentInputs(page).then((all) => all.filter((m) => m.type === 'input_dispatch_result'));
// Renders wait while a command runs, for a while: a command that takes longer shows as running.
const STILL_RUNNING_MS = HOLD_LIMIT_MS + 50;
const pendingCount = (page) => page.evaluate(() => window.__fakeHost.pending.length);

async function readyPage(extra = {}) {
  const page = await openPage(env, {
    config: { targets: [FOCUSED, CHROME], startLines: READY_DIRECT, manual: ['dispatch_slide_key'], ...extra },
  });
  await until(page, () => document.querySelector('.ready-card'), undefined, { message: 'the ready card' });
  return page;
}

test('a toggle then a slide: arguments, one answer each, stored black-screen state', async () => {
  const page = await readyPage();
  await emit(page, request('r1', 'TOGGLE_BLACK_SCREEN'));
  await until(page, () => window.__fakeHost.pending.length === 1);
  await page.clock.runFor(STILL_RUNNING_MS);
  const disabled = await page.evaluate(() => ['direct-bluetooth', 'new-session', 'restart-bluetooth']
    .map((id) => document.getElementById(id).disabled));
  assert.deepEqual(disabled, [true, true, true], 'mode buttons and Restart Bluetooth wait for the dispatch');

  const call = await fakeHost(page, (host) => host.answer('dispatch_slide_key', true, 'Sent b to Google Chrome.'));
  assert.deepEqual(call.args, { command: 'TOGGLE_BLACK_SCREEN', targetId: 'chrome', blackScreenActive: true });
  await until(page, () => window.__fakeHost.sentInputs().length === 1);
  assert.equal(await page.evaluate(() => localStorage.getItem('cuevane.blackScreenActive')), 'true');

  await emit(page, request('r2', 'NEXT_SLIDE'));
  await until(page, () => window.__fakeHost.pending.length === 1);
  const next = await fakeHost(page, (host) => host.answer('dispatch_slide_key', true, 'Sent Right Arrow.'));
  assert.deepEqual(next.args, { command: 'NEXT_SLIDE', targetId: 'chrome', blackScreenActive: false });
  await until(page, () => window.__fakeHost.sentInputs().length === 2);

  assert.deepEqual(await results(page), [
    { type: 'input_dispatch_result', requestId: 'r1', status: 'executed' },
    { type: 'input_dispatch_result', requestId: 'r2', status: 'executed' },
  ]);
  assert.equal(await page.evaluate(() => localStorage.getItem('cuevane.blackScreenActive')), 'false');
  const calls = await hostCalls(page);
  const sequence = calls.filter((c) => c === 'check_accessibility_permission' || c === 'dispatch_slide_key');
  assert.deepEqual(sequence.slice(-2), ['check_accessibility_permission', 'dispatch_slide_key']);
  await until(page, () => !document.getElementById('direct-bluetooth').disabled, undefined,
    { message: 'the buttons to come back once nothing runs' });
  assert.match(await page.textContent('.diagnostics'), /Show diagnostics/);
  await click(page, '#toggle-diagnostics');
  assert.match(await page.textContent('.log-list'), /Dispatch completed: NEXT SLIDE\. Sent Right Arrow\./);
  await page.context().close();
});

test('two requests in flight are answered once each, in the order they finish', async () => {
  const page = await readyPage();
  await emit(page, request('a', 'NEXT_SLIDE'), request('b', 'PREVIOUS_SLIDE'));
  await until(page, () => window.__fakeHost.pending.length === 2);
  await fakeHost(page, (host) => host.answer('dispatch_slide_key', true, 'second', 1));
  await until(page, () => window.__fakeHost.sentInputs().length === 1);
  await page.clock.runFor(STILL_RUNNING_MS);
  assert.equal(await page.isDisabled('#direct-bluetooth'), true, 'one dispatch still runs');
  await fakeHost(page, (host) => host.answer('dispatch_slide_key', true, 'first'));
  await until(page, () => window.__fakeHost.sentInputs().length === 2);
  // Give any duplicate answer the chance to show up.
  await page.evaluate(() => new Promise((resolve) => { queueMicrotask(resolve); }));
  assert.deepEqual((await results(page)).map((m) => [m.requestId, m.status]), [['b', 'executed'], ['a', 'executed']]);
  assert.equal(await pendingCount(page), 0);
  await page.context().close();
});

test('the transport is checked before and after the host dispatches', async () => {
  const page = await readyPage();
  await emit(page, request('early', 'NEXT_SLIDE', 'relay'));
  await until(page, () => window.__fakeHost.sentInputs().length === 1);
  assert.deepEqual(await results(page), [{ type: 'input_dispatch_result', requestId: 'early', status: 'failed',
    message: 'The command transport changed before dispatch. Try again.' }]);
  assert.ok(!(await hostCalls(page)).includes('dispatch_slide_key'), 'no host dispatch for a stale transport');

  await emit(page, request('late', 'NEXT_SLIDE'));
  await until(page, () => window.__fakeHost.pending.length === 1);
  await emit(page, { type: 'connection_mode', mode: 'relay' });
  await fakeHost(page, (host) => host.answer('dispatch_slide_key', true, 'Sent Right Arrow.'));
  await until(page, () => window.__fakeHost.sentInputs().length === 2);
  assert.deepEqual((await results(page))[1], { type: 'input_dispatch_result', requestId: 'late', status: 'failed',
    message: 'The command transport changed during dispatch.' });
  await until(page, () => document.querySelector('.notice.error'));
  assert.match(await page.textContent('.notice'), /Could not control slidesThe command transport changed during dispatch\./);
  await page.context().close();
});

test('an ended presentation is answered failed and not shown as an error', async () => {
  const ended = 'PRESENTATION_TARGET_SLIDESHOW_ENDED: PowerPoint slide show ended.';
  const page = await readyPage();
  await emit(page, request('end', 'NEXT_SLIDE'));
  await until(page, () => window.__fakeHost.pending.length === 1);
  await fakeHost(page, (host, text) => host.answer('dispatch_slide_key', false, text), ended);
  await until(page, () => window.__fakeHost.sentInputs().length === 1);
  assert.deepEqual(await results(page), [{ type: 'input_dispatch_result', requestId: 'end', status: 'failed', message: ended }]);
  assert.equal(await page.$('.notice'), null);
  assert.ok(await page.$('.ready-card'));
  await click(page, '#toggle-diagnostics');
  assert.match(await page.textContent('.log-list'), /Presentation end detected and reported to the watch\./);
  await page.context().close();
});

test('a missing Accessibility permission is answered with the permission text and shown', async () => {
  const page = await readyPage();
  await fakeHost(page, (host) => { host.config.trusted = false; });
  await emit(page, request('p', 'START_PRESENTATION'));
  await until(page, () => window.__fakeHost.sentInputs().length === 1);
  assert.match((await results(page))[0].message, /^PRESENTATION_INPUT_PERMISSION_REQUIRED: /);
  await until(page, () => document.querySelector('.notice.error'));
  assert.match(await page.textContent('.notice'), /Input permission required.*Diagnostic code: ACCESSIBILITY_REQUIRED/s);
  assert.equal(await page.textContent('#readiness-action'), 'Open Settings');
  await page.context().close();
});

test('a burst of 20 commands arriving together: answered in order, each once, the final state shown', async () => {
  const page = await openPage(env, { config: { targets: [FOCUSED, CHROME], startLines: READY_DIRECT } });
  await until(page, () => document.querySelector('.ready-card'));
  await click(page, '#toggle-diagnostics');
  const commands = Array.from({ length: 20 }, (_, i) => (i % 2 ? 'PREVIOUS_SLIDE' : 'NEXT_SLIDE'));
  const ids = commands.map((_, i) => `burst-${i + 1}`);
  // One task delivers all twenty, as when the service's lines reach the page together.
  await emit(page, ...commands.map((command, i) => request(ids[i], command)));
  await until(page, () => window.__fakeHost.sentInputs().length >= 20, undefined, { message: 'twenty answers' });
  await emit(page, ...ids.map((commandId, i) => ({ type: 'command_acknowledged', commandId, status: 'executed',
    executedAt: 1_768_469_401_000 + i })));
  await page.clock.runFor(200);

  assert.deepEqual(await results(page), ids.map((requestId) => ({ type: 'input_dispatch_result', requestId,
    status: 'executed' })));
  const calls = await page.evaluate(() => window.__fakeHost.callsOf('dispatch_slide_key').map((c) => c.args.command));
  assert.deepEqual(calls, commands, 'each command dispatched once, in order');
  const shown = await page.evaluate(() => ({
    ready: document.querySelector('.ready-card')?.textContent,
    lastAction: document.querySelector('.status-list').textContent,
    enabled: !document.getElementById('direct-bluetooth').disabled,
    completed: [...document.querySelectorAll('.log-row span')].filter((s) => s.textContent.startsWith('Dispatch completed'))
      .length,
  }));
  assert.match(shown.ready, /^Ready to present/);
  assert.match(shown.lastAction, /Last actionPrevious slide · just now/);
  assert.deepEqual([shown.enabled, shown.completed], [true, 20]);
  assert.deepEqual(page.cuevaneErrors, []);
  await page.context().close();
});

test('on Linux blocked key input is named in the host\'s words, with no dead-end button', async () => {
  const wayland = { platform: 'linux', cause: 'wayland', title: 'Wayland session', canOpenSettings: false,
    detail: 'This is a Wayland session, where Cuevane cannot send keys to other apps. Log out, choose an X11 (Xorg) '
      + 'session at the login screen, then open Cuevane again.' };
  const page = await openPage(env, {
    config: { targets: [FOCUSED], startLines: READY_DIRECT, trusted: false, permission: wayland },
  });
  await until(page, () => document.querySelector('.notice')?.textContent.startsWith('Wayland session'), undefined,
    { message: 'the Wayland notice' });
  const shown = async () => page.evaluate(() => ({
    notice: document.querySelector('.notice').textContent,
    button: document.getElementById('readiness-action'),
    macWords: /Accessibility|Open Settings/.test(document.getElementById('app').textContent),
  }));
  assert.deepEqual(await shown(), { notice: `Wayland session${wayland.detail}`, button: null, macWords: false });

  await emit(page, request('w1', 'NEXT_SLIDE'));
  await until(page, () => window.__fakeHost.sentInputs().length === 1);
  assert.deepEqual(await results(page), [{ type: 'input_dispatch_result', requestId: 'w1', status: 'failed',
    message: `PRESENTATION_INPUT_PERMISSION_REQUIRED: ${wayland.detail}` }]);
  await page.clock.runFor(100);
  assert.deepEqual(await shown(), {
    notice: `Wayland session${wayland.detail}Diagnostic code: ACCESSIBILITY_REQUIRED`, button: null, macWords: false,
  });
  assert.ok(!(await hostCalls(page)).includes('open_accessibility_settings'));
  await page.context().close();
});

test('on a Wayland desktop that asks the user, a closed session shows within a check and "Allow" asks again',
  async () => {
    const closed = { platform: 'linux', cause: 'session_closed', title: 'Slide control stopped', canOpenSettings: false,
      canRequest: true, detail: 'The desktop ended Cuevane\'s remote control, so Cuevane cannot send slide keys. Click '
        + 'Allow to ask again.' };
    const page = await readyPage({ targets: [FOCUSED], permission: closed, manual: [] });
    // The desktop ends the session: the page's next permission check (every 2 s) shows it.
    await fakeHost(page, (host) => { host.config.trusted = false; });
    await page.clock.runFor(2100);
    await until(page, () => document.querySelector('.notice')?.textContent.startsWith('Slide control stopped'),
      undefined, { message: 'the closed session\'s notice' });
    assert.equal(await page.textContent('#readiness-action'), 'Allow');

    await emit(page, request('s1', 'NEXT_SLIDE'));
    await until(page, () => window.__fakeHost.sentInputs().length === 1);
    assert.deepEqual(await results(page), [{ type: 'input_dispatch_result', requestId: 's1', status: 'failed',
      message: `PRESENTATION_INPUT_PERMISSION_REQUIRED: ${closed.detail}` }]);
    assert.ok(!(await hostCalls(page)).includes('dispatch_slide_key'), 'no command claims success');

    await click(page, '#readiness-action');
    await until(page, () => window.__fakeHost.callsOf('request_accessibility_permission').length === 1);
    // The user accepts in the desktop's dialog; the next check finds the keys allowed again.
    await fakeHost(page, (host) => { host.config.trusted = true; });
    await page.clock.runFor(2100);
    await until(page, () => document.querySelector('.ready-card'), undefined, { message: 'ready again' });
    const calls = await hostCalls(page);
    assert.ok(!calls.includes('open_accessibility_settings'));
    assert.ok(!/Accessibility|Open Settings/.test(await page.textContent('#app')));
    await page.context().close();
  });
