// Shared set-up of the browser tests: Debian's Chromium through playwright-core, the page served
// locally, the fake host installed before the page's own scripts, and a paused fake clock so the
// page's timers run only when a test advances time.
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

export const emit = (page, ...lines) => page.evaluate((all) => {
  for (const line of all) window.__fakeHost.emit(line);
}, lines);

/** Lets pending promise chains inside the page run to their end. */
export const settle = (page) => page.evaluate(() => new Promise((resolve) => {
  let rounds = 20;
  const spin = () => (rounds-- > 0 ? Promise.resolve().then(spin) : resolve());
  spin();
}));
