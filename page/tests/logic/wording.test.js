import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  buildDiagnosticsText, commandActionLabel, connectionModeHeading, describeStatus, describeTransport,
  detectedTargetsText, escapeHtml, formatPairingCode, formatTimeOfDay, lastActionText, pairingExpiryText,
  refreshText, relativeTime, titleCase,
} from '../../js/wording.js';
import { LOG_LIMIT, STORAGE_KEYS, addLog, createPageState } from '../../js/state.js';

const memoryStorage = (entries = {}) => {
  const map = new Map(Object.entries(entries));
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)), map };
};

test('titleCase', () => {
  const cases = [
    ['direct_bluetooth', 'Direct Bluetooth'], ['waiting_for_pairing', 'Waiting For Pairing'],
    ['NEXT_SLIDE', 'NEXT SLIDE'], ['powered off', 'Powered Off'], ['__a__b', 'A B'], ['', ''], ['éa', 'Éa'],
  ];
  for (const [input, expected] of cases) assert.equal(titleCase(input), expected);
});

describe('describeStatus', () => {
  // [kind, status, detail, hasConnected, permissionBlocked] -> [label, tone, detail]
  const cases = [
    [['input', 'ready', 'd', false, true], ['Permission required', 'bad', '']],
    [['input', 'ready', 'd'], ['Ready', 'good', '']],
    [['input', 'checking', ''], ['Needs attention', 'bad', '']],
    [['input', 'unsupported', 'No X display'], ['Needs attention', 'bad', 'No X display']],
    [['watch', 'connected'], ['Connected', 'good', '']],
    [['watch', 'command_received'], ['Connected', 'good', '']],
    [['watch', 'command_acknowledged'], ['Connected', 'good', '']],
    [['watch', 'waiting', '', false], ['Waiting', 'waiting', '']],
    [['watch', 'waiting_for_pairing', '', true], ['Reconnecting', 'waiting', '']],
    [['watch', 'disconnected', '', false], ['Not connected', 'waiting', '']],
    [['watch', 'disconnected', '', true], ['Disconnected', 'bad', '']],
    [['watch', 'mystery'], ['Not paired', 'waiting', '']],
    [['bluetooth', 'connected', 'Pixel'], ['Connected', 'good', 'Pixel']],
    [['bluetooth', 'advertising', 'x'], ['Waiting for watch', 'waiting', 'Open Cuevane on your watch.']],
    [['relay', 'advertising', 'x'], ['Advertising', 'neutral', 'x']],
    [['bluetooth', 'starting', 'x'], ['Connecting', 'waiting', 'x']],
    [['relay', 'reconnecting', 'x'], ['Reconnecting', 'waiting', 'x']],
    [['relay', 'idle', 'x'], ['Not started', 'neutral', 'x']],
    [['bluetooth', 'stopped', 'x'], ['Stopped', 'neutral', 'x']],
    [['bluetooth', 'powered off', 'x'], ['Bluetooth unavailable', 'bad', 'Turn on Bluetooth and try again.']],
    [['bluetooth', 'unauthorized', 'x'], ['Bluetooth permission required', 'bad', 'Allow Bluetooth access for Cuevane.']],
    [['bluetooth', 'unsupported', 'No adapter'], ['Bluetooth unavailable', 'bad', 'No adapter']],
    [['bluetooth', 'failed', 'boom'], ['Bluetooth unavailable', 'bad', 'boom']],
    [['relay', 'failed', 'x'], ['Relay unavailable', 'bad', 'Check your internet connection and try again.']],
    [['relay', 'disconnected', 'x'], ['Relay unavailable', 'bad', 'Check your internet connection and try again.']],
    [['bluetooth', 'unavailable', ''], ['Bluetooth unavailable', 'bad', '']],
    [['bluetooth', 'half_open', 'x'], ['Half Open', 'neutral', 'x']],
  ];
  for (const [args, [label, tone, detail]] of cases) {
    test(JSON.stringify(args), () => assert.deepEqual(describeStatus(...args), { label, tone, detail }));
  }
});

test('describeTransport and connectionModeHeading follow the mode', () => {
  const state = createPageState(null);
  const cases = [
    [{ connectionMode: 'relay', relayStatus: 'connecting' }, ['Connecting', 'waiting', 'Relay is ready for your watch.'], 'Relay'],
    [{ connectionMode: 'relay', relayStatus: 'failed' },
      ['Relay unavailable', 'bad', 'Check your internet connection and try again.'], 'Relay'],
    [{ connectionMode: 'direct_bluetooth', bluetoothStatus: 'powered off', bluetoothDetail: 'x' },
      ['Bluetooth unavailable', 'bad', 'Turn on Bluetooth and try again.'], 'Direct Bluetooth'],
    [{ connectionMode: 'direct_bluetooth', bluetoothStatus: 'connected', bluetoothDetail: 'Fenix 7' },
      ['Connected', 'good', 'Fenix 7'], 'Direct Bluetooth'],
    [{ connectionMode: 'stopped' }, ['Stopped', 'neutral', 'Choose a connection mode to start again.'], 'Connection stopped'],
    [{ connectionMode: 'starting' }, ['Starting', 'waiting', 'Preparing the desktop connection.'], 'Starting Cuevane'],
  ];
  for (const [changes, [label, tone, detail], heading] of cases) {
    Object.assign(state, changes);
    assert.deepEqual(describeTransport(state), { label, tone, detail });
    assert.equal(connectionModeHeading(state.connectionMode), heading);
  }
});

test('formatPairingCode groups exactly six digits', () => {
  const cases = [['123456', '123 456'], ['12345', '12345'], ['12a456', '12a456'], ['------', '------'],
    ['1234567', '1234567'], ['١٢٣٤٥٦', '١٢٣٤٥٦']];
  for (const [code, shown] of cases) assert.equal(formatPairingCode(code), shown);
});

test('relativeTime', () => {
  const now = 1_000_000;
  const cases = [[1900, 'just now'], [0, 'just now'], [-5000, 'just now'], [2000, '2s ago'], [59000, '59s ago'],
    [59999, '59s ago'], [60000, '1m ago'], [3_599_000, '59m ago'], [7_200_000, '120m ago']];
  for (const [ago, text] of cases) assert.equal(relativeTime(now - ago, now), text, `${ago} ms ago`);
});

test('commandActionLabel', () => {
  const cases = [['START_PRESENTATION', 'Start command dispatched'], ['NEXT_SLIDE', 'Next slide'],
    ['PREVIOUS_SLIDE', 'Previous slide'], ['END_PRESENTATION', 'Exit command dispatched'],
    ['TOGGLE_BLACK_SCREEN', 'Black-screen key dispatched'], ['PING', null], ['next_slide', null],
    ['constructor', null], [undefined, null]];
  for (const [command, label] of cases) assert.equal(commandActionLabel(command), label, String(command));
});

test('lastActionText joins the label and the relative time with a middle dot', () => {
  const state = createPageState(null);
  assert.equal(lastActionText(state, 5000), '');
  state.lastAction = { label: 'Next slide', at: 1000 };
  assert.equal(lastActionText(state, 11_000), 'Next slide \u00b7 10s ago');
});

test('pairingExpiryText: none, pending, expired from the exact millisecond', () => {
  const state = createPageState(null);
  assert.equal(pairingExpiryText(state, 0), '');
  state.pairingCodeExpiresAt = 10_000;
  assert.equal(pairingExpiryText(state, 9_999), `Expires at ${formatTimeOfDay(10_000, false)}.`);
  assert.equal(pairingExpiryText(state, 10_000), 'This pairing code has expired. Generate a new one.');
  assert.match(formatTimeOfDay(Date.UTC(2026, 0, 1, 7, 5, 3)), /\d\d\D\d\d\D\d\d/);
  state.pairingCodeExpiresAt = 1e300; // finite, but no date can hold it
  assert.equal(pairingExpiryText(state, 0), '');
});

test('refresh and detected-targets texts', () => {
  const state = createPageState(null);
  assert.equal(refreshText(state), 'Not checked yet.');
  state.lastTargetRefreshAt = 42_000;
  assert.equal(refreshText(state), `Last checked ${formatTimeOfDay(42_000)}.`);
  state.targetRefreshInProgress = true;
  assert.equal(refreshText(state), 'Checking running presentation apps...');

  const focused = { id: 'focused_window', displayName: 'Focused window', running: true };
  assert.equal(detectedTargetsText([focused]), 'No supported presentation apps detected.');
  assert.equal(detectedTargetsText([focused, { id: 'keynote', displayName: 'Apple Keynote', running: true },
    { id: 'safari', displayName: 'Safari', running: false }, { id: 'chrome', displayName: 'Google Chrome', running: true }]),
  'Detected Apple Keynote, Google Chrome.');
});

test('escapeHtml escapes the ampersand first and every markup character', () => {
  assert.equal(escapeHtml(`<img src=x onerror="a('&amp;')">`),
    '&lt;img src=x onerror=&quot;a(&#39;&amp;amp;&#39;)&quot;&gt;');
  assert.equal(escapeHtml(42), '42');
});

describe('page state from storage', () => {
  test('a fresh page reads its diagnostics line by line', () => {
    const lines = buildDiagnosticsText(createPageState(memoryStorage())).split('\n');
    assert.deepEqual(lines, [
      'Cuevane diagnostics',
      'Connection mode: Starting',
      'Transport: Starting',
      'Watch: Waiting',
      'Input control: Needs attention',
      'Accessibility: Checking',
      'Selected target: Automatic',
      'Resolved target: Automatic - Focused window',
      'Target status: Fallback',
      'Desktop service: Starting',
      'Last error: none',
    ]);
  });

  test('diagnostics carry the error code, never the message or secrets', () => {
    const state = createPageState(memoryStorage({ [STORAGE_KEYS.presentationTargetId]: 'keynote' }));
    Object.assign(state, {
      lastError: 'Relay refused token abc123', pairingCode: '654321', relayUrl: 'wss://relay.example/secret',
      connectionMode: 'relay', relayStatus: 'connected',
    });
    addLog(state, 'error', 'pairing 654321', 1);
    const text = buildDiagnosticsText(state);
    assert.ok(text.endsWith('\nLast error: RELAY_UNAVAILABLE'));
    assert.ok(text.includes('Selected target: Apple Keynote\nResolved target: Apple Keynote - Not running\n'
      + 'Target status: Not Running'));
    for (const secret of ['abc123', '654321', 'wss://', 'pairing']) assert.ok(!text.includes(secret), secret);
    assert.ok(!text.endsWith('\n'));
  });

  // Whether the host offers a stored id is known only once it lists its targets (see the controller).
  test('stored values: a well-formed target id and the text "true" only', () => {
    const cases = [
      [{}, 'automatic', false],
      [{ [STORAGE_KEYS.presentationTargetId]: 'chrome', [STORAGE_KEYS.blackScreenActive]: 'true' }, 'chrome', true],
      [{ [STORAGE_KEYS.presentationTargetId]: 'impress', [STORAGE_KEYS.blackScreenActive]: 'TRUE' }, 'impress', false],
      [{ [STORAGE_KEYS.presentationTargetId]: 'toString', [STORAGE_KEYS.blackScreenActive]: '1' }, 'automatic', false],
      [{ [STORAGE_KEYS.presentationTargetId]: '"><img src=x>' }, 'automatic', false],
      [{ [STORAGE_KEYS.presentationTargetId]: '' }, 'automatic', false],
    ];
    for (const [entries, target, black] of cases) {
      const state = createPageState(memoryStorage(entries));
      assert.deepEqual([state.selectedTargetId, state.blackScreenActive], [target, black], JSON.stringify(entries));
    }
  });

  test('storage that throws is treated as empty', () => {
    const state = createPageState({ getItem() { throw new Error('denied'); } });
    assert.deepEqual([state.selectedTargetId, state.blackScreenActive], ['automatic', false]);
  });

  test('the log keeps the newest entries, the 81st pushes out the oldest', () => {
    const state = createPageState(null);
    for (let i = 1; i <= LOG_LIMIT + 1; i += 1) addLog(state, 'info', `entry ${i}`, i);
    assert.equal(state.logs.length, LOG_LIMIT);
    assert.deepEqual(state.logs[0], { at: LOG_LIMIT + 1, level: 'info', message: `entry ${LOG_LIMIT + 1}`, id: LOG_LIMIT + 1 });
    assert.equal(state.logs.at(-1).message, 'entry 2');
  });
});
