// Start-up in the browser: the service is subscribed to before it is started, a page without a
// host says so instead of breaking, and the layout holds at the window's default and minimum
// widths (screenshots for humans go to $CUEVANE_SCREENSHOT_DIR: ctest sets the build folder).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {
  click, FOCUSED, READY_DIRECT, RELAY_WAITING, START_TIME, emit, hostCalls, openPage, startBrowser, target, until,
} from '../support/browser.js';

const SCREENSHOT_DIR = process.env.CUEVANE_SCREENSHOT_DIR || path.join(os.tmpdir(), 'cuevane-page-screenshots');

let env;
before(async () => {
  env = await startBrowser();
  await mkdir(SCREENSHOT_DIR, { recursive: true });
});
after(async () => { await env?.close(); });

// Elements that stick out to the right of the viewport, i.e. a layout that does not hold.
const overflowing = (page) => page.evaluate(() => {
  const width = document.documentElement.clientWidth;
  const wide = [...document.querySelectorAll('#app *')]
    .filter((el) => el.getBoundingClientRect().right > width + 0.5)
    .map((el) => el.id || el.className || el.tagName);
  if (document.documentElement.scrollWidth > width) wide.push('document');
  return wide;
});

async function shoot(page, name, fullPage = false) {
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, name), fullPage });
}

test('subscribes before starting the service, which is started once', async () => {
  // The fake service speaks while start_sidecar is still being handled: a late subscription
  // would lose these lines and the page would stay on "Preparing Cuevane".
  const page = await openPage(env, { config: { startLines: READY_DIRECT, targets: [FOCUSED] } });
  await until(page, () => document.querySelector('.ready-card'), undefined, { message: 'the ready card' });
  const calls = await hostCalls(page);
  assert.deepEqual(calls.filter((c) => c === 'list_presentation_targets' || c === 'start_sidecar'),
    ['list_presentation_targets', 'start_sidecar']);
  assert.match(await page.textContent('.ready-card'), /Ready to presentYour Garmin watch is connected\.Automatic - Focused window\./);
  assert.deepEqual(await page.evaluate(() => window.__fakeHost.violations), [], 'the page keeps to its policy');
  assert.deepEqual(page.cuevaneErrors, []);
  await page.context().close();
});

test('a page loaded while the service already runs asks for its state and shows it', async () => {
  // As after the web process was restarted: the running service says nothing by itself.
  const page = await openPage(env, { config: { startLines: [], statusLines: READY_DIRECT, targets: [FOCUSED] } });
  await until(page, () => document.querySelector('.ready-card'), undefined, { message: 'the ready card' });
  assert.deepEqual(await page.evaluate(() => window.__fakeHost.allInputs()), [{ type: 'report_status' }]);
  await page.context().close();
});

test('the tray follows the page: connected, waiting, attention, each told once', async () => {
  const page = await openPage(env, { config: { startLines: READY_DIRECT, targets: [FOCUSED] } });
  const tray = () => page.evaluate(() => window.__fakeHost.callsOf('set_tray_status').map((c) => c.args));
  await until(page, async () => document.querySelector('.ready-card'));
  await page.clock.runFor(200);
  await emit(page, { type: 'watch_status', status: 'disconnected' });
  await emit(page, { type: 'watch_status', status: 'disconnected' }, { type: 'ble_status', status: 'connected' });
  await emit(page, { type: 'sidecar_stopped' });
  await page.clock.runFor(200);
  assert.deepEqual(await tray(), [
    { state: 'connected', tooltip: 'Cuevane - Ready to present' },
    { state: 'ready', tooltip: 'Cuevane - Connect your Garmin watch' },
    { state: 'attention', tooltip: 'Cuevane - Desktop service unavailable' },
  ]);
  await page.context().close();
});

test('a page without a host renders and reports the missing host', async () => {
  const page = await openPage(env, { host: false });
  await until(page, () => document.querySelector('.notice.error'), undefined, { message: 'the error notice' });
  const notice = await page.textContent('.notice');
  assert.match(notice, /^Desktop service unavailable/);
  assert.match(notice, /The Cuevane app is not reachable from this page/);
  assert.match(await page.textContent('.summary-card'), /Connection stopped/);
  await click(page, '#toggle-diagnostics');
  assert.match(await page.textContent('.log-list'), /Target detection failed: HOST_UNAVAILABLE: /);
  assert.deepEqual(page.cuevaneErrors, []);
  await page.setViewportSize({ width: 360, height: 720 });
  assert.deepEqual(await overflowing(page), []);
  await shoot(page, 'no-host-360.png', true);
  await page.context().close();
});

test('layout holds at 644x520 and at 360 wide', async () => {
  const targets = [FOCUSED, target('powerpoint', 'Microsoft PowerPoint', true, false),
    target('keynote', 'Apple Keynote', true, false)];
  for (const width of [644, 360]) {
    const viewport = { width, height: width === 644 ? 520 : 720 };
    const relay = await openPage(env, { viewport, config: { startLines: RELAY_WAITING, targets } });
    await until(relay, () => document.querySelector('.pairing'));
    assert.deepEqual(await overflowing(relay), [], `relay pairing at ${width}`);
    await shoot(relay, `relay-pairing-${width}.png`, true);
    await relay.context().close();

    const ready = await openPage(env, {
      viewport,
      config: { startLines: READY_DIRECT, targets: [FOCUSED, target('keynote', 'Apple Keynote', true, true)] },
    });
    await until(ready, () => document.querySelector('.ready-card'));
    await emit(ready, { type: 'command_acknowledged', commandId: 'a1', status: 'executed', executedAt: START_TIME });
    await click(ready, '#toggle-diagnostics');
    assert.deepEqual(await overflowing(ready), [], `ready with diagnostics at ${width}`);
    await shoot(ready, `ready-diagnostics-${width}.png`, true);
    await ready.context().close();

    const ambiguous = await openPage(env, { viewport, config: { startLines: READY_DIRECT, targets } });
    await until(ambiguous, () => document.querySelector('#readiness-action'));
    assert.equal(await ambiguous.textContent('#readiness-action'), 'Choose target');
    await click(ambiguous, '#readiness-action');
    assert.equal(await ambiguous.evaluate(() => document.activeElement.id), 'presentation-target');
    assert.deepEqual(await overflowing(ambiguous), [], `ambiguous target at ${width}`);
    if (width === 360) {
      const stacked = await ambiguous.evaluate(() => {
        const buttons = [...document.querySelectorAll('.mode-button')].map((b) => b.getBoundingClientRect());
        return buttons[1].top >= buttons[0].bottom;
      });
      assert.ok(stacked, 'the mode selector becomes one column');
    }
    await shoot(ambiguous, `choose-target-${width}.png`, width !== 644);
    await ambiguous.context().close();
  }
});
