import { test } from 'node:test';
import assert from 'node:assert/strict';
import { HOST_UNAVAILABLE, createHostBridge } from '../../js/bridge.js';

// A window whose channel hands each posted call to `answer(call)`; what that returns is what
// postMessage returns (a promise for a host that replies, undefined for one that settles later).
function fakeWindow(answer) {
  const win = { posted: [] };
  win.webkit = {
    messageHandlers: {
      cuevane: {
        postMessage(text) {
          const call = JSON.parse(text);
          win.posted.push(call);
          return answer(call, win);
        },
      },
    },
  };
  return win;
}

const outcome = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: error.message }));

test('a host that replies answers each call through its own reply', async () => {
  const cases = [
    ['a value', () => Promise.resolve('{"ok":true,"value":[{"id":"focused_window"}]}'), { ok: true, value: [{ id: 'focused_window' }] }],
    ['null', () => Promise.resolve('{"ok":true,"value":null}'), { ok: true, value: null }],
    ['an error text', () => Promise.resolve('{"ok":false,"value":"Desktop service is not running."}'),
      { ok: false, error: 'Desktop service is not running.' }],
    ['text that is not JSON', () => Promise.resolve('window.__cuevane.settle(1, true, null)'),
      { ok: false, error: 'The Cuevane app answered in a form this page does not understand.' }],
    ['JSON without the answer form', () => Promise.resolve('[true, 1]'),
      { ok: false, error: 'The Cuevane app answered in a form this page does not understand.' }],
    ['a refused reply', () => Promise.reject(new Error('handler gone')), { ok: false, error: 'handler gone' }],
  ];
  for (const [name, reply, expected] of cases) {
    const win = fakeWindow(reply);
    const bridge = createHostBridge(win);
    assert.deepEqual(await outcome(bridge.listPresentationTargets()), expected, name);
  }
});

test('a reply and a late settle of the same call answer it once', async () => {
  const win = fakeWindow(() => Promise.resolve('{"ok":true,"value":"first answer"}'));
  const bridge = createHostBridge(win);
  const results = [];
  bridge.dispatchSlideKey({ command: 'NEXT_SLIDE' }).then((value) => results.push(value), (error) => results.push(error.message));
  await new Promise((resolve) => { setTimeout(resolve, 0); });
  win.__cuevane.settle(win.posted[0].id, false, 'second answer');
  await new Promise((resolve) => { setTimeout(resolve, 0); });
  assert.deepEqual(results, ['first answer']);
});

test('a host without replies still answers through settle, in any order', async () => {
  const win = fakeWindow(() => undefined);
  const bridge = createHostBridge(win);
  const first = outcome(bridge.dispatchSlideKey({ command: 'NEXT_SLIDE', targetId: 'focused_window' }));
  const second = outcome(bridge.checkAccessibilityPermission());
  assert.deepEqual(win.posted.map((call) => call.cmd), ['dispatch_slide_key', 'check_accessibility_permission']);
  assert.deepEqual(win.posted[0].args, { command: 'NEXT_SLIDE', targetId: 'focused_window' });
  win.__cuevane.settle(win.posted[1].id, true, true);
  win.__cuevane.settle(win.posted[0].id, false, 'PRESENTATION_TARGET_NOT_RUNNING: Keynote is not running.');
  assert.deepEqual(await second, { ok: true, value: true });
  assert.deepEqual(await first, { ok: false, error: 'PRESENTATION_TARGET_NOT_RUNNING: Keynote is not running.' });
});

test('without a channel every call fails with the host-unavailable text', async () => {
  const bridge = createHostBridge({});
  assert.deepEqual(await outcome(bridge.start()), { ok: false, error: HOST_UNAVAILABLE });
});
