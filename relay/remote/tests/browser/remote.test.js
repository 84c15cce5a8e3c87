// The phone remote in Chromium on a phone's screen, served by a real cuevane-relay, with the
// desktop played by a WebSocket client of the relay: pairing by typed digits and by the address's
// code, outcomes as text, the timer, an answer lost on the way, the tab reloaded, the end.
// Screenshots for humans go to $CUEVANE_SCREENSHOT_DIR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openDesktop, openPhone, startRelay } from '../support/relay.js';

const SCREENSHOT_DIR = process.env.CUEVANE_SCREENSHOT_DIR || path.join(os.tmpdir(), 'cuevane-remote-screenshots');
const WAIT = { timeout: 10_000 };

let relay;
let browser;
before(async () => {
  [relay, browser] = await Promise.all([startRelay(), launchBrowser()]);
  await mkdir(SCREENSHOT_DIR, { recursive: true });
});
after(async () => {
  await browser?.close();
  await relay?.stop();
});

const outcome = (phone) => phone.locator('#outcome');
const statusIs = (phone, status) => phone.waitForFunction(
  (s) => document.getElementById('outcome').dataset.status === s, status, WAIT,
);

async function pairedPhone(desktop, options) {
  const phone = await openPhone(browser, `${relay.url}/remote#code=${desktop.code}`, options);
  await phone.locator('#controls').waitFor(WAIT);
  return phone;
}

test('typed digits pair; Next taps and clicker keys reach the desktop, which answers "done"', async () => {
  const desktop = await openDesktop(browser, relay);
  const phone = await openPhone(browser, `${relay.url}/remote`);
  await phone.locator('#pairing').waitFor(WAIT);
  assert.equal(await phone.textContent('#connection-text'), 'Not paired');
  await phone.tap('#code');
  await phone.keyboard.type(`${desktop.code.slice(0, 3)} ${desktop.code.slice(3)}`); // as the window shows it
  await phone.locator('#controls').waitFor(WAIT);
  assert.equal(await phone.textContent('#connection-text'), 'Connected');
  assert.ok(await phone.locator('#pairing').isHidden());

  await phone.tap('#next');
  await statusIs(phone, 'done');
  assert.equal(await outcome(phone).textContent(), 'Next slide: done');
  await phone.keyboard.press('PageDown');
  await phone.waitForFunction(() => document.getElementById('outcome').textContent === 'Next slide: done', null, WAIT);
  await phone.keyboard.press('PageUp');
  await phone.waitForFunction(() => document.getElementById('outcome').textContent === 'Previous slide: done',
    null, WAIT);
  assert.deepEqual((await desktop.commands()).map((c) => c.command), ['NEXT_SLIDE', 'NEXT_SLIDE', 'PREVIOUS_SLIDE']);
  // Every button is a big enough target for a thumb, and Next is the biggest.
  const sizes = await phone.$$eval('button.command', (buttons) => buttons.map((b) => {
    const r = b.getBoundingClientRect();
    return { id: b.id, area: r.width * r.height, height: r.height };
  }));
  assert.ok(sizes.every((s) => s.height >= 48), JSON.stringify(sizes));
  assert.equal(sizes.reduce((a, b) => (b.area > a.area ? b : a)).id, 'next');
  await phone.screenshot({ path: path.join(SCREENSHOT_DIR, 'remote-portrait.png') });
  await phone.setViewportSize({ width: 844, height: 390 });
  await phone.screenshot({ path: path.join(SCREENSHOT_DIR, 'remote-landscape.png') });
  const nextBox = await phone.locator('#next').boundingBox();
  assert.ok(nextBox.x > 844 / 3, 'in landscape Next takes the right-hand side');
  assert.deepEqual(phone.remoteErrors, []);
  await phone.context().close();
  await desktop.close();
});

test('wrong and expired codes are told in words', async () => {
  const short = await startRelay(['--pairing-code-ttl', '0.3']);
  try {
    const expiring = await openDesktop(browser, short);
    await new Promise((resolve) => setTimeout(resolve, 600));
    const cases = [
      [relay, '000000', /wrong, has expired or was already used/],
      [short, expiring.code, /wrong, has expired or was already used/],
      [relay, '12345', /Enter the six digits/],
    ];
    for (const [server, code, words] of cases) {
      const phone = await openPhone(browser, `${server.url}/remote`);
      await phone.fill('#code', code);
      await phone.tap('#pair');
      await phone.locator('#pair-message').waitFor(WAIT);
      assert.match(await phone.textContent('#pair-message'), words);
      assert.ok(await phone.locator('#controls').isHidden());
      await phone.context().close();
    }
    await expiring.close();
  } finally {
    await short.stop();
  }
});

test('a desktop\'s reason for failing is shown as text, markup and all', async () => {
  const desktop = await openDesktop(browser, relay);
  const hostile = '<img src=x onerror="window.__hacked=1"><b>Open Firefox</b>, then try again.';
  await desktop.answerWith({ status: 'failed', message: hostile });
  const phone = await pairedPhone(desktop);
  await phone.tap('#previous');
  await statusIs(phone, 'failed');
  assert.equal(await outcome(phone).textContent(), `Previous slide failed: ${hostile}`);
  assert.equal(await phone.locator('#outcome *').count(), 0);
  assert.equal(await phone.evaluate(() => window.__hacked), undefined);
  await phone.context().close();
  await desktop.close();
});

test('the timer runs from a Start the desktop carried out and stops at End', async () => {
  const desktop = await openDesktop(browser, relay);
  const phone = await openPhone(browser);
  await phone.clock.install();
  await phone.goto(`${relay.url}/remote#code=${desktop.code}`);
  await phone.locator('#controls').waitFor(WAIT);
  const face = () => phone.textContent('#timer');
  assert.equal(await face(), '0:00');
  await phone.tap('#start');
  await statusIs(phone, 'done');
  await phone.clock.fastForward(65_000);
  await phone.waitForFunction(() => document.getElementById('timer').textContent === '1:05', null, WAIT);
  await phone.tap('#end');
  await phone.waitForFunction(() => document.getElementById('outcome').textContent === 'End: done', null, WAIT);
  const stopped = await face();
  await phone.clock.fastForward(30_000);
  assert.equal(await face(), stopped);
  await phone.context().close();
  await desktop.close();
});

test('an answer lost on its way: the page shows it pending, asks again with the same id, the desktop runs it once', async () => {
  const desktop = await openDesktop(browser, relay);
  const phone = await pairedPhone(desktop);
  const sent = [];
  let dropped = false;
  await phone.route('**/v1/watch/command', async (route) => {
    sent.push(JSON.parse(route.request().postData()));
    if (dropped) return route.continue();
    dropped = true;
    await route.fetch(); // the relay and the desktop do their part ...
    return route.abort('connectionreset'); // ... and the answer is lost
  });
  await phone.tap('#next');
  await statusIs(phone, 'retrying');
  assert.match(await outcome(phone).textContent(), /Next slide: no answer yet, trying again/);
  await statusIs(phone, 'done');
  assert.equal(sent.length, 2);
  assert.equal(sent[1].commandId, sent[0].commandId);
  assert.deepEqual((await desktop.commands()).map((c) => c.id), [sent[0].commandId]);
  await phone.context().close();
  await desktop.close();
});

test('back in the tab after a reload the pairing holds; when the session ended the page says why', async () => {
  const desktop = await openDesktop(browser, relay);
  const phone = await pairedPhone(desktop);
  assert.equal(new URL(phone.url()).hash, ''); // the code left the address at once
  await phone.reload();
  await phone.locator('#controls').waitFor(WAIT);
  await phone.tap('#next');
  await statusIs(phone, 'done');
  // The token lives in this tab's session storage only.
  assert.deepEqual(await phone.context().cookies(), []);
  assert.equal(await phone.evaluate(() => localStorage.length), 0);
  assert.match(await phone.evaluate(() => sessionStorage.getItem('cuevane.remote')), /"token":"[^"]+\.[^"]+"/);

  await desktop.send({ type: 'end_session' });
  await phone.tap('#next');
  await phone.locator('#ended').waitFor(WAIT);
  assert.match(await phone.textContent('#ended-reason'), /The pairing ended on the computer/);
  assert.equal(await phone.evaluate(() => sessionStorage.getItem('cuevane.remote')), null);
  await phone.tap('#pair-again');
  await phone.locator('#pairing').waitFor(WAIT);
  await phone.context().close();
  await desktop.close();
});

// The Screen Wake Lock API, recording what the page asks of it (a headless browser grants none).
function recordWakeLock() {
  window.wakeLockCalls = [];
  Object.defineProperty(navigator, 'wakeLock', {
    value: {
      request: async (type) => {
        window.wakeLockCalls.push(`request ${type}`);
        return { addEventListener() {}, release: async () => { window.wakeLockCalls.push('release'); } };
      },
    },
  });
}

test('paired, the screen is kept on; leaving asks first, ends the session and lets the screen sleep', async () => {
  const desktop = await openDesktop(browser, relay);
  const phone = await pairedPhone(desktop, { init: recordWakeLock });
  await phone.waitForFunction(() => window.wakeLockCalls.length === 1, null, WAIT);
  assert.deepEqual(await phone.evaluate(() => window.wakeLockCalls), ['request screen']);
  await phone.tap('#leave');
  await phone.locator('#leave-confirm').waitFor(WAIT);
  await phone.tap('#leave-no');
  await phone.locator('#leave').waitFor(WAIT);
  await phone.tap('#leave');
  await phone.tap('#leave-yes');
  await phone.locator('#ended').waitFor(WAIT);
  assert.match(await phone.textContent('#ended-reason'), /You left/);
  await phone.waitForFunction(() => window.wakeLockCalls.at(-1) === 'release', null, WAIT);
  assert.deepEqual(await phone.evaluate(() => window.wakeLockCalls), ['request screen', 'release']);
  const events = async () => desktop.events();
  for (let i = 0; i < 50 && !(await events()).includes('session_ended'); i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.ok((await events()).includes('session_ended'));
  await phone.context().close();
  await desktop.close();
});
