// Hostile text from every way in: service messages (each field of each type, and lines that are
// not messages), the host's target list, its input-permission words, dispatch answers and
// failures, and the page's stored settings. Whatever they hold, the page must show it as text:
// no element, attribute or script of its own making.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { FOCUSED, START_TIME, click, emit, fakeHost, openPage, startBrowser, target, until } from '../support/browser.js';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env?.close(); });

const HOSTILE = [
  '<img src=x onerror="window.__pwned=1">',
  '"><svg onload="window.__pwned=1"></svg>',
  "'><script>window.__pwned=1</script>",
  '</option></select><iframe src="javascript:window.__pwned=1"></iframe>',
  '&lt;b&gt;already escaped&lt;/b&gt; &amp;',
  '<style>*{display:none}</style><a href="javascript:window.__pwned=1">\u202eclick</a>',
];

// The page's own vocabulary: anything else in the document came from outside.
const TAGS = ['SECTION', 'HEADER', 'H1', 'P', 'DIV', 'BUTTON', 'SPAN', 'STRONG', 'SMALL', 'SELECT', 'OPTION', 'TIME', 'BR',
  'svg', 'rect', 'path'];
const ATTRIBUTES = ['id', 'class', 'type', 'role', 'disabled', 'value', 'selected', 'aria-label', 'aria-pressed',
  'aria-haspopup', 'aria-expanded', 'aria-hidden', 'aria-live', 'data-action', 'data-key',
  'viewBox', 'shape-rendering', 'width', 'height', 'fill', 'd'];
// A phone remote whose address carries the hostile text (without the spaces an address cannot hold).
const phoneRemote = (evil) => ({
  url: `http://relay.example/${evil.replace(/\s/g, '')}`, qrSize: 21, qrModules: '10'.repeat(220) + '1', loopbackOnly: true,
});

const inspect = (page) => page.evaluate(([tags, attributes]) => {
  const foreign = [];
  for (const element of document.getElementById('app').querySelectorAll('*')) {
    if (!tags.includes(element.tagName)) foreign.push(`<${element.tagName}>`);
    for (const name of element.getAttributeNames()) if (!attributes.includes(name)) foreign.push(`@${name}`);
  }
  return { foreign, pwned: window.__pwned, text: document.getElementById('app').textContent,
    violations: window.__fakeHost.violations };
}, [TAGS, ATTRIBUTES]);

for (const [index, evil] of HOSTILE.entries()) {
  test(`hostile text #${index + 1} adds no markup: ${JSON.stringify(evil)}`, async () => {
    const record = (id, running, frontmost) => ({ ...target(id, evil, running, frontmost, evil), bundleId: evil });
    const page = await openPage(env, {
      storage: { 'cuevane.presentationTargetId': evil, 'cuevane.blackScreenActive': evil },
      config: {
        targets: [FOCUSED, record('chrome', true, false), record('sozi', true, true), record(evil, true, true)],
        permission: { platform: evil, cause: evil, title: evil, detail: evil, canOpenSettings: false },
        dispatchResult: evil,
        startLines: [
          { type: 'sidecar_ready', relayUrl: evil, defaultMode: 'relay' },
          { type: 'relay_status', status: 'connected' },
          { type: 'input_status', input: { state: 'unsupported', backend: evil, message: evil } },
          { type: 'input_status', input: { state: 'ready', backend: evil, message: evil } },
          { type: 'session', sessionId: evil, pairingCode: evil, expiresAt: 1, pairingCodeExpiresAt: START_TIME + 60_000,
            phoneRemote: phoneRemote(evil) },
        ],
      },
    });
    await click(page, '#toggle-diagnostics');
    await emit(page,
      { type: 'connection_mode', mode: evil },
      { type: 'ble_status', status: 'failed', message: evil },
      { type: 'ble_status', status: evil },
      { type: 'relay_status', status: evil },
      { type: 'watch_status', status: evil },
      { type: 'watch_status', status: 'connected' },
      { type: 'command_acknowledged', commandId: evil, status: 'failed', executedAt: 1, message: evil },
      { type: 'command_acknowledged', commandId: evil, status: evil, executedAt: 1 },
      { type: 'input_dispatch_requested', requestId: evil, command: 'NEXT_SLIDE', transport: 'relay' },
      { type: 'input_dispatch_requested', requestId: evil, command: evil, transport: 'relay' },
      { type: 'error', message: evil },
      { type: 'session_cleared', extra: evil },
      { type: evil },
      { [evil]: evil },
      `${evil} is not JSON`);
    await until(page, () => window.__fakeHost.sentInputs().length >= 1, undefined, { message: 'the answer' });
    const afterMessages = await inspect(page);

    // Dispatch refusals in the host's words, and failures of the host's dispatch.
    const answered = () => page.evaluate(() => window.__fakeHost.sentInputs().length);
    await fakeHost(page, (host) => { host.config.manual = ['dispatch_slide_key']; host.config.trusted = false; });
    let count = await answered();
    await emit(page, { type: 'input_dispatch_requested', requestId: 'r2', command: 'NEXT_SLIDE', transport: 'relay' });
    await until(page, (n) => window.__fakeHost.sentInputs().length > n, count);
    await fakeHost(page, (host) => { host.config.trusted = true; });
    for (const failure of [evil, `PRESENTATION_TARGET_NOT_RUNNING: ${evil}`, `PRESENTATION_INPUT_PERMISSION_REQUIRED: ${evil}`]) {
      count = await answered();
      await emit(page, { type: 'input_dispatch_requested', requestId: 'r3', command: 'NEXT_SLIDE', transport: 'relay' });
      await until(page, () => window.__fakeHost.pending.length === 1);
      await fakeHost(page, (host, text) => host.answer('dispatch_slide_key', false, text), failure);
      await until(page, (n) => window.__fakeHost.sentInputs().length > n, count);
      await page.clock.runFor(200);
      assert.deepEqual((await inspect(page)).foreign, [], `after the failure ${failure}`);
    }
    // The permission check failing with it, then a refresh of the targets.
    await fakeHost(page, (host) => { host.config.manual = ['check_accessibility_permission']; });
    await page.clock.runFor(2000);
    await until(page, () => window.__fakeHost.pending.length === 1);
    await fakeHost(page, (host, text) => host.answer('check_accessibility_permission', false, text), evil);
    await page.clock.runFor(200);
    const notice = await page.textContent('.notice');
    await click(page, '#refresh-targets');
    await page.clock.runFor(200);

    const shown = await inspect(page);
    for (const report of [afterMessages, shown]) {
      assert.deepEqual(report.foreign, []);
      assert.equal(report.pwned, undefined);
      assert.deepEqual(report.violations, []);
    }
    // Shown, as text, where the page shows outside text.
    for (const where of [`Bluetooth: Failed - ${evil}`, `Unknown desktop service message: ${evil}`,
      `Dispatch failed: ${evil}`, `Command ${evil}: Failed - ${evil}`, `Input control: Ready - ${evil}`]) {
      assert.ok(shown.text.includes(where), `shown as text: ${where}`);
    }
    assert.ok(notice.includes(evil), `the failed permission check shows as text: ${notice}`);
    assert.deepEqual(page.cuevaneErrors, []);
    await page.context().close();
  });
}
