// A phone for the end-to-end tests: Debian's Chromium through playwright-core on a 390x844 touch
// screen, driven by run_e2e.py (cuevane_e2e/phone.py) with one JSON request per line on standard
// input and one JSON answer per line on standard output.
//
//   {"op":"open","url":U}                  opens the phone's browser tab at U
//   {"op":"tap","selector":S}              taps an element
//   {"op":"type","selector":S,"text":T}    taps an input and types T key by key
//   {"op":"text","selector":S}             -> {"value": its text, or null when absent or hidden}
//   {"op":"wait","until":K,"selector":S,"value":V,"timeout":MS}  waits in the page until K holds:
//        "shown" (S is shown), "status" (the command the last tap posted reads status V; answers
//        its words), or
//        "changed" (S's text is no longer V; answers the new text)
//   {"op":"drop_next_answer"}              the relay's answer to the next command is lost on its way
//   {"op":"sent"}                          -> {"value": the commands posted so far, as sent}
//   {"op":"screenshot","path":P,"landscape":B}
//   {"op":"close"}
// Every answer is {"ok":true,...} or {"ok":false,"error":text}.
import readline from 'node:readline';
import { chromium } from 'playwright-core';

let browser = null;
let page = null;
let dropNext = false;
const sent = [];
let postedBeforeTap = 0;

// The id of the command the last tap posted, once the page has posted it.
async function tappedCommandId(timeout) {
  const deadline = Date.now() + timeout;
  while (sent.length <= postedBeforeTap && Date.now() < deadline) await new Promise((r) => { setTimeout(r, 20); });
  return sent.length > postedBeforeTap ? sent.at(-1)?.commandId ?? '' : '';
}

async function open(url) {
  browser ??= await chromium.launch({
    executablePath: process.env.CUEVANE_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
  const context = await browser.newContext({
    viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2,
  });
  page = await context.newPage();
  await page.route('**/v1/watch/command', async (route) => {
    sent.push(JSON.parse(route.request().postData() ?? 'null'));
    if (!dropNext) return route.continue();
    dropNext = false;
    await route.fetch(); // the relay and the desktop do their part ...
    return route.abort('connectionreset'); // ... and the answer never reaches the phone
  });
  await page.goto(url);
}

const ops = {
  open: ({ url }) => open(url),
  tap: ({ selector }) => {
    postedBeforeTap = sent.length;
    return page.tap(selector, { timeout: 10_000 });
  },
  type: async ({ selector, text }) => {
    await page.tap(selector, { timeout: 10_000 });
    await page.keyboard.type(text, { delay: 30 });
  },
  text: ({ selector }) => page.evaluate((s) => {
    const element = document.querySelector(s);
    return element && !element.closest('[hidden]') ? element.textContent : null;
  }, selector),
  // Functions, not strings: the page's policy forbids evaluating text as script.
  wait: async ({ until, selector, value, timeout = 20_000 }) => (await page.waitForFunction(
    ([kind, s, v]) => {
      if (kind === 'status') {
        // `s` is the id of the command last posted: the one before may read the same words.
        const outcome = document.getElementById('outcome');
        return outcome.dataset.commandId === s && outcome.dataset.status === v && outcome.textContent;
      }
      const element = document.querySelector(s);
      if (!element || element.closest('[hidden]')) return false;
      return kind === 'shown' || (element.textContent !== v && element.textContent);
    },
    [until, until === 'status' ? await tappedCommandId(timeout) : selector, value],
    { timeout, polling: 100 },
  )).jsonValue(),
  drop_next_answer: () => { dropNext = true; },
  sent: () => sent,
  screenshot: async ({ path, landscape = false }) => {
    await page.setViewportSize(landscape ? { width: 844, height: 390 } : { width: 390, height: 844 });
    await page.waitForTimeout(300); // the layout settles
    await page.screenshot({ path });
    await page.setViewportSize({ width: 390, height: 844 });
  },
  close: async () => {
    await browser?.close();
    browser = null;
  },
};

const input = readline.createInterface({ input: process.stdin });
for await (const line of input) {
  let answer;
  try {
    const request = JSON.parse(line);
    const value = await ops[request.op](request);
    answer = { ok: true, value: value ?? null };
  } catch (error) {
    answer = { ok: false, error: String(error?.message ?? error) };
  }
  process.stdout.write(`${JSON.stringify(answer)}\n`);
}
await browser?.close();
