// Shared set-up of the browser tests: Debian's Chromium through playwright-core, the page served
// locally, the fake host installed before the page's own scripts, and a paused fake clock so the
// page's timers run only when a test advances time. The page draws in animation frames, which
// that clock drives too: `drawn` lets one pass, `emit` and `until` do so by themselves.
import { chromium } from 'playwright-core';
import { installFakeHost } from './fake-host.js';
import { startStaticServer } from './static-server.js';

export const START_TIME = Date.UTC(2026, 0, 15, 9, 30, 0);

export async function startBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.CUEVANE_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
  const server = await startStaticServer();
  return {
    browser,
    server,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

/**
 * Opens the page with a fake host configured by `config` (or none with `host: false`).
 * `storage` pre-fills local storage. Returns the playwright page.
 */
export async function openPage(env, { config = {}, host = true, viewport = { width: 644, height: 520 }, storage = {} } = {}) {
  const context = await env.browser.newContext({ viewport });
  const page = await context.newPage();
  page.cuevaneErrors = [];
  page.on('pageerror', (error) => { page.cuevaneErrors.push(error.message); });
  await page.clock.install({ time: START_TIME });
  await page.clock.pauseAt(START_TIME + 1000);
  await page.addInitScript((entries) => {
    for (const [key, value] of Object.entries(entries)) window.localStorage.setItem(key, value);
  }, storage);
  if (host) await page.addInitScript(installFakeHost, config);
  await page.goto(env.server.url);
  await page.waitForSelector('.shell');
  return page;
}

export const fakeHost = (page, fn, arg) => page.evaluate(([source, value]) => {
  // eslint-disable-next-line no-new-func
  const run = new Function('host', 'arg', `return (${source})(host, arg);`);
  return run(window.__fakeHost, value);
}, [fn.toString(), arg]);

// A little more than one animation frame of the page's (fake) clock.
const FRAME_MS = 20;

/** Lets the page's next animation frame, and so its next render, happen. */
export const drawn = (page) => page.clock.runFor(FRAME_MS);

/** Clicks like the user, then lets the page draw what the click changed. */
export async function click(page, selector) {
  await page.click(selector);
  await drawn(page);
}

/** Emits service lines, then lets the page draw them. */
export async function emit(page, ...lines) {
  await page.evaluate((all) => {
    for (const line of all) window.__fakeHost.emit(line);
  }, lines);
  await drawn(page);
}

/** Lets pending promise chains inside the page run to their end. */
export const settle = (page) => page.evaluate(() => new Promise((resolve) => {
  let rounds = 20;
  const spin = () => (rounds-- > 0 ? Promise.resolve().then(spin) : resolve());
  spin();
}));

/**
 * Polls `predicate` inside the page (with node's real timers: the page's clock is paused), letting
 * one animation frame of the page's clock pass between polls unless `frames` is false.
 */
export async function until(page, predicate, arg, { timeout = 20_000, message = 'condition', frames = true } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(predicate, arg);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${message}: ${predicate}`);
    if (frames) await drawn(page);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export const hostCalls = (page) => page.evaluate(() => window.__fakeHost.calls.map((c) => c.cmd));
export const sentInputs = (page) => page.evaluate(() => window.__fakeHost.sentInputs());

// Service lines that bring the page to "ready" over direct Bluetooth.
export const READY_DIRECT = [
  { type: 'sidecar_ready', relayUrl: 'wss://relay.example/ws', defaultMode: 'direct_bluetooth' },
  { type: 'ble_status', status: 'connected', message: 'Forerunner 265' },
  { type: 'input_status', input: { state: 'ready', backend: 'x11', message: 'XTest is available.' } },
  { type: 'watch_status', status: 'connected' },
];

// How a phone pairs, as the hub says it with a session: a 25-module pattern stands in for a QR code.
export const PHONE_REMOTE = {
  url: 'http://127.0.0.1:8787/remote',
  qrSize: 25,
  qrModules: Array.from({ length: 25 * 25 }, (_, i) => ((i * 7) % 3 === 0 ? '1' : '0')).join(''),
  loopbackOnly: true,
};

// Relay mode with a session made and no watch paired yet.
export const RELAY_WAITING = [
  { type: 'sidecar_ready', relayUrl: 'wss://relay.example/ws', defaultMode: 'relay' },
  { type: 'relay_status', status: 'connected' },
  { type: 'input_status', input: { state: 'ready', backend: 'x11', message: 'XTest is available.' } },
  { type: 'session', sessionId: 's1', pairingCode: '482913', expiresAt: START_TIME + 3_600_000,
    pairingCodeExpiresAt: START_TIME + 600_000, phoneRemote: PHONE_REMOTE },
];

export const target = (id, displayName, running, frontmost, type = 'native-presentation-app') =>
  ({ id, displayName, type, bundleId: id === 'focused_window' ? null : `bundle.${id}`, running, frontmost });
export const FOCUSED = target('focused_window', 'Focused window', true, true, 'focused-window');
