import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createTrayReporter, trayStatus } from '../../js/tray.js';
import { createPageState } from '../../js/state.js';

const NOW = 1_000_000;
const page = (changes = {}) => Object.assign(createPageState(null), {
  connectionMode: 'direct_bluetooth', bluetoothStatus: 'connected', sidecarStatus: 'ready', inputStatus: 'ready',
  accessibilityStatus: 'granted', watchStatus: 'connected',
}, changes);

test('the tray follows what the page asks of the user', () => {
  const noXTest = { platform: 'linux', trusted: false, cause: 'no_xtest', title: 'Key input is switched off',
    detail: 'Turn XTEST on.', canOpenSettings: false };
  // [page state, tray state, tooltip]
  const cases = [
    [page({ sidecarStatus: 'starting', connectionMode: 'starting' }), null, null],
    [page(), 'connected', 'Cuevane - Ready to present'],
    [page({ watchStatus: 'waiting' }), 'ready', 'Cuevane - Connect your Garmin watch'],
    [page({ bluetoothStatus: 'advertising', watchStatus: 'disconnected' }), 'ready', 'Cuevane - Connect your watch'],
    [page({ connectionMode: 'starting' }), 'ready', 'Cuevane - Preparing Cuevane'],
    [page({ sidecarStatus: 'stopped' }), 'attention', 'Cuevane - Desktop service unavailable'],
    [page({ bluetoothStatus: 'powered off' }), 'attention', 'Cuevane - Restore Bluetooth'],
    [page({ accessibilityStatus: 'denied', inputPermission: noXTest }), 'attention', 'Cuevane - Key input is switched off'],
    [page({ selectedTargetId: 'firefox' }), 'attention', 'Cuevane - Open your presentation'],
    [page({ watchStatus: 'waiting', lastError: 'PRESENTATION_TARGET_NOT_RUNNING: Open Firefox.' }), 'attention',
      'Cuevane - Presentation app is not running'],
  ];
  for (const [state, tray, tooltip] of cases) {
    const status = trayStatus(state, NOW);
    assert.deepEqual(status && [status.state, status.tooltip], tray && [tray, tooltip], tooltip ?? 'starting');
  }
});

test('the host hears only changes; a host without a tray is logged once', async () => {
  const state = page();
  const calls = [];
  const logs = [];
  let fail = false;
  const bridge = { setTrayStatus: async (...args) => { calls.push(args); if (fail) throw new Error('Command set_tray_status not found'); } };
  const tray = createTrayReporter({ state, bridge, clock: { now: () => NOW }, log: (...entry) => logs.push(entry) });
  tray.update();
  tray.update();
  state.watchStatus = 'disconnected';
  tray.update();
  fail = true;
  state.watchStatus = 'connected';
  tray.update();
  state.sidecarStatus = 'stopped';
  tray.update();
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(calls.map(([s]) => s), ['connected', 'ready', 'connected', 'attention']);
  assert.deepEqual(logs, [['error', 'Tray status could not be shown: Command set_tray_status not found']]);
});
