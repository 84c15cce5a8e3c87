// A real cuevane-relay for the remote's browser tests, and a desktop played by a WebSocket in a
// browser page (on the relay's own origin, which the browser lets reach a local address).
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../..');
export const RELAY_BINARY = process.env.CUEVANE_RELAY_BINARY || path.join(ROOT, 'build/default/bin/cuevane-relay');

/** Starts the relay on a free loopback port with `flags`; resolves once it listens. */
export async function startRelay(flags = []) {
  const child = spawn(RELAY_BINARY, ['--listen', '127.0.0.1:0', '--threads', '1', ...flags],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the relay did not start: ${stderr}`)), 10_000);
    readline.createInterface({ input: child.stdout }).once('line', (text) => {
      clearTimeout(timer);
      resolve(text);
    });
    child.once('exit', (code) => reject(new Error(`the relay exited (${code}): ${stderr}`)));
  });
  const { port } = JSON.parse(line);
  return {
    url: `http://127.0.0.1:${port}`,
    log: () => stderr,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', resolve);
      child.kill('SIGTERM');
      return undefined;
    }),
  };
}

export const launchBrowser = () => chromium.launch({
  executablePath: process.env.CUEVANE_CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run'],
});

/** A phone: a touch screen of 390 x 844 (portrait) in a context of its own. */
export async function openPhone(browser, url, { landscape = false, init = null } = {}) {
  const viewport = landscape ? { width: 844, height: 390 } : { width: 390, height: 844 };
  const context = await browser.newContext({ viewport, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
  const page = await context.newPage();
  page.remoteErrors = [];
  page.on('pageerror', (error) => page.remoteErrors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') page.remoteErrors.push(message.text());
  });
  if (init) await page.addInitScript(init);
  if (url) await page.goto(url);
  return page;
}

/**
 * The desktop side: creates a session and answers each command with `answer(command)` (set with
 * `answerWith`), recording every command it was sent. Returns the session's pairing code.
 */
export async function openDesktop(browser, relay) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${relay.url}/v1/health`);
  const code = await page.evaluate((url) => new Promise((resolve, reject) => {
    const desk = { commands: [], events: [], answer: { status: 'executed' } };
    window.desk = desk;
    const ws = new WebSocket(url);
    desk.ws = ws;
    ws.onerror = () => reject(new Error('the desktop WebSocket failed'));
    ws.onopen = () => ws.send(JSON.stringify({ type: 'create_session' }));
    ws.onmessage = (event) => {
      const message = JSON.parse(event.data);
      desk.events.push(message);
      if (message.type === 'session_created') resolve(message.pairingCode);
      if (message.type !== 'command') return;
      desk.commands.push(message);
      const answer = desk.answer[message.command] ?? desk.answer;
      if (answer.status) ws.send(JSON.stringify({ type: 'ack', commandId: message.commandId, ...answer }));
    };
  }), `${relay.url.replace('http', 'ws')}/v1/desktop`);
  return {
    code,
    /** `answer`: an ack's members ({ status, errorCode, message }), per command word or for all. */
    answerWith: (answer) => page.evaluate((a) => { window.desk.answer = a; }, answer),
    commands: () => page.evaluate(() => window.desk.commands.map((c) => ({ id: c.commandId, command: c.command }))),
    events: () => page.evaluate(() => window.desk.events.map((e) => e.type)),
    send: (message) => page.evaluate((m) => window.desk.ws.send(JSON.stringify(m)), message),
    close: () => context.close(),
  };
}
