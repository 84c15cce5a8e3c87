import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { TEXTS, createController } from '../../js/controller.js';
import { dispatchArguments } from '../../js/dispatch.js';
import { STORAGE_KEYS, createPageState } from '../../js/state.js';
import { describeNotice } from '../../js/readiness.js';
import { currentResolution } from '../../js/wording.js';

const flush = () => new Promise((resolve) => setImmediate(resolve));

function fakeTimers() {
  const timers = {
    queue: [],
    intervals: [],
    setTimeout(callback, ms) { const t = { callback, ms, cancelled: false }; timers.queue.push(t); return t; },
    clearTimeout(t) { if (t) t.cancelled = true; },
    setInterval(callback, ms) { timers.intervals.push({ callback, ms }); return timers.intervals.length; },
    live: () => timers.queue.filter((t) => !t.cancelled),
    fireAll() {
      const due = timers.live();
      timers.queue = [];
      for (const t of due) t.callback();
    },
  };
  return timers;
}

function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)), map };
}

// Plays the host: records every operation; answers are set per test.
function fakeBridge() {
  const bridge = {
    log: [],
    sent: [],
    trusted: true,
    targets: [],
    dispatch: async () => 'Sent Right Arrow.',
    send: async (text) => { bridge.log.push('send'); bridge.sent.push(JSON.parse(text)); },
    async listen(callback) { bridge.log.push('listen'); bridge.deliver = (m) => callback(JSON.stringify(m)); return () => {}; },
    async start() { bridge.log.push('start'); },
    async shutdown() {},
    async checkAccessibilityPermission() { bridge.log.push('check'); return bridge.trusted; },
    async requestAccessibilityPermission() { bridge.log.push('request'); return bridge.trusted; },
    async openAccessibilitySettings() { bridge.log.push('open-settings'); },
    async listPresentationTargets() { bridge.log.push('list'); return bridge.targets; },
    dispatchSlideKey(args) { bridge.log.push(['dispatch', args]); return bridge.dispatch(args); },
    async confirm(message) { bridge.log.push(['confirm', message]); return bridge.confirmAnswer; },
    async copyText(text) { bridge.log.push(['copy', text]); },
  };
  return bridge;
}

const chromeFront = { id: 'chrome', displayName: 'Google Chrome', type: 'browser', bundleId: 'com.google.Chrome',
  running: true, frontmost: true };

function setup({ state: changes = {}, storage = memoryStorage() } = {}) {
  const state = Object.assign(createPageState(storage), {
    connectionMode: 'direct_bluetooth', bluetoothStatus: 'connected', sidecarStatus: 'ready', inputStatus: 'ready',
    accessibilityStatus: 'granted', watchStatus: 'connected', presentationTargets: [chromeFront],
  }, changes);
  const bridge = fakeBridge();
  bridge.targets = state.presentationTargets; // the desktop as the last refresh saw it
  const timers = fakeTimers();
  const clock = { time: 1_000_000, now: () => clock.time };
  let renders = 0;
  const controller = createController({
    state, bridge, storage, clock, timers,
    render: () => { renders += 1; },
  });
  return { state, bridge, timers, clock, storage, controller, renders: () => renders };
}

const messagesOf = (state) => state.logs.map((entry) => `${entry.level}: ${entry.message}`);

describe('dispatch arguments', () => {
  // [command, blackScreenActive before, blackScreenActive argument, state after success]
  const table = [
    ['TOGGLE_BLACK_SCREEN', false, true, true],
    ['TOGGLE_BLACK_SCREEN', true, false, false],
    ['NEXT_SLIDE', true, false, false],
    ['PREVIOUS_SLIDE', true, false, false],
    ['NEXT_SLIDE', false, undefined, false],
    ['PREVIOUS_SLIDE', false, undefined, false],
    ['START_PRESENTATION', true, undefined, false],
    ['END_PRESENTATION', true, undefined, false],
    ['PING', true, undefined, true],
    ['PING', false, undefined, false],
  ];
  for (const [command, before, argument, after] of table) {
    test(`${command} with the black screen ${before ? 'on' : 'off'}`, async () => {
      const { state, bridge, storage, controller } = setup({ state: { blackScreenActive: before } });
      await controller.dispatchRequestedCommand('r1', command, 'direct_bluetooth');

      const [, args] = bridge.log.find((entry) => entry[0] === 'dispatch');
      const expected = { command, targetId: 'chrome' };
      if (argument !== undefined) expected.blackScreenActive = argument;
      assert.deepEqual(args, expected);
      assert.equal(state.blackScreenActive, after);
      assert.equal(storage.map.get(STORAGE_KEYS.blackScreenActive), command === 'PING' ? undefined : String(after));
      assert.deepEqual(bridge.sent, [{ type: 'input_dispatch_result', requestId: 'r1', status: 'executed' }]);
      assert.deepEqual(state.dispatchedCommands, [command]);
      assert.equal(state.lastSuccessfulTargetId, 'chrome');
      assert.equal(state.activeDispatches, 0);
    });
  }

  test('the pure table agrees', () => {
    assert.deepEqual(dispatchArguments('TOGGLE_BLACK_SCREEN', 'keynote', false),
      { args: { command: 'TOGGLE_BLACK_SCREEN', targetId: 'keynote', blackScreenActive: true }, blackScreenAfter: true });
    assert.deepEqual(dispatchArguments('PING', 'focused_window', true),
      { args: { command: 'PING', targetId: 'focused_window' }, blackScreenAfter: undefined });
  });
});

describe('dispatchRequestedCommand', () => {
  test('a success is answered without the result text, which goes to the log', async () => {
    const { state, bridge, controller } = setup();
    await controller.dispatchRequestedCommand('r7', 'NEXT_SLIDE', 'direct_bluetooth');
    assert.deepEqual(bridge.log.map((e) => (Array.isArray(e) ? e[0] : e)), ['list', 'check', 'dispatch', 'send']);
    assert.deepEqual(messagesOf(state), [
      'info: Dispatch completed: NEXT SLIDE. Sent Right Arrow.',
      'info: Dispatch requested: NEXT SLIDE.',
    ]);
  });

  test('a request for another transport fails before any host call', async () => {
    const { state, bridge, controller } = setup();
    await controller.dispatchRequestedCommand('r1', 'NEXT_SLIDE', 'relay');
    assert.deepEqual(bridge.log, ['send']);
    assert.deepEqual(bridge.sent, [{ type: 'input_dispatch_result', requestId: 'r1', status: 'failed',
      message: TEXTS.transportChangedBefore }]);
    assert.equal(state.lastError, TEXTS.transportChangedBefore);
    assert.equal(messagesOf(state)[0], `error: Dispatch failed: ${TEXTS.transportChangedBefore}`);
  });

  test('a mode change while the host dispatches fails the command but keeps its effects', async () => {
    const { state, bridge, controller } = setup({ state: { blackScreenActive: false } });
    let finish;
    bridge.dispatch = () => new Promise((resolve) => { finish = resolve; });
    const running = controller.dispatchRequestedCommand('r2', 'TOGGLE_BLACK_SCREEN', 'direct_bluetooth');
    await flush();
    assert.equal(state.activeDispatches, 1);
    controller.handleServiceMessage({ type: 'connection_mode', mode: 'relay' });
    finish('done');
    await running;
    assert.deepEqual(bridge.sent, [{ type: 'input_dispatch_result', requestId: 'r2', status: 'failed',
      message: TEXTS.transportChangedDuring }]);
    assert.equal(state.blackScreenActive, false, 'the failure came before the state changes');
    assert.equal(state.activeDispatches, 0);
  });

  test('without Accessibility trust the permission text is answered and shown', async () => {
    const { state, bridge, controller } = setup();
    bridge.trusted = false;
    await controller.dispatchRequestedCommand('r3', 'START_PRESENTATION', 'direct_bluetooth');
    assert.equal(state.accessibilityStatus, 'denied');
    assert.equal(bridge.sent[0].message, TEXTS.permissionRequired);
    assert.equal(state.lastError, TEXTS.permissionRequired);
    assert.ok(!bridge.log.some((e) => e[0] === 'dispatch'));
  });

  test('on Linux the refusal names the cause in the host\'s words, and no settings pane is opened', async () => {
    const { state, bridge, controller } = setup();
    const noXTest = { platform: 'linux', trusted: false, cause: 'no_xtest', title: 'Key input is switched off',
      detail: 'The X display has no XTEST extension.', canOpenSettings: false, canRequest: false };
    bridge.trusted = false;
    bridge.describeInputPermission = async () => { bridge.log.push('describe'); return noXTest; };
    await controller.dispatchRequestedCommand('x1', 'NEXT_SLIDE', 'direct_bluetooth');
    assert.deepEqual(bridge.sent, [{ type: 'input_dispatch_result', requestId: 'x1', status: 'failed',
      message: 'PRESENTATION_INPUT_PERMISSION_REQUIRED: The X display has no XTEST extension.' }]);
    assert.deepEqual(state.inputPermission, noXTest);
    await controller.runRecoveryAction('open_accessibility');
    assert.ok(!bridge.log.includes('open-settings'), 'nothing to open on Linux');
    // Asking changes nothing here, but the words are read again after it, as on any desktop.
    assert.deepEqual(bridge.log.filter((e) => typeof e === 'string'),
      ['list', 'check', 'describe', 'send', 'request', 'describe']);
  });

  test('PING skips the permission check but not target resolution', async () => {
    const two = [chromeFront, { ...chromeFront, id: 'keynote', displayName: 'Apple Keynote' }]
      .map((t) => ({ ...t, frontmost: false }));
    const { state, bridge, controller } = setup({ state: { presentationTargets: two } });
    bridge.trusted = false;
    await controller.dispatchRequestedCommand('p1', 'PING', 'direct_bluetooth');
    assert.deepEqual(bridge.log, ['list', 'send']);
    assert.equal(bridge.sent[0].message, 'Choose a specific presentation target or focus the slideshow window.');
    assert.equal(state.lastSuccessfulTargetId, null);
  });

  // The watch hears the resolution's sentence; the page shows it as the failure it is, not as an
  // unclassified "Cuevane needs attention".
  test('a target that is not running or is ambiguous: answered with its detail, shown with its code', async () => {
    const firefox = { ...chromeFront, id: 'firefox', displayName: 'Firefox', running: false, frontmost: false };
    const cases = [
      [{ selectedTargetId: 'firefox', presentationTargets: [firefox] }, 'Open Firefox, then try again.',
        'Presentation app is not running', 'TARGET_NOT_RUNNING', 'refresh_targets'],
      [{ presentationTargets: [{ ...chromeFront, frontmost: false }, { ...firefox, running: true }] },
        'Choose a specific presentation target or focus the slideshow window.',
        'Choose a presentation target', 'TARGET_AMBIGUOUS', 'select_target'],
    ];
    for (const [changes, answered, title, code, action] of cases) {
      const { state, bridge, clock, controller } = setup({ state: changes });
      await controller.dispatchRequestedCommand('t1', 'NEXT_SLIDE', 'direct_bluetooth');
      assert.deepEqual(bridge.sent, [{ type: 'input_dispatch_result', requestId: 't1', status: 'failed', message: answered }]);
      assert.equal(messagesOf(state)[0], `error: Dispatch failed: ${answered}`);
      const notice = () => describeNotice(state, currentResolution(state).status, clock.now());
      assert.deepEqual([notice().title, notice().detail, notice().code, notice().action], [title, answered, code, action]);
      // The service then acknowledges the command with the same words: the notice stays as it is.
      controller.handleServiceMessage({ type: 'command_acknowledged', commandId: 'c1', status: 'failed',
        executedAt: clock.now(), message: answered });
      assert.deepEqual([notice().title, notice().detail, notice().code, notice().action], [title, answered, code, action]);
    }
  });

  test('dispatches to the focused window do not become the last successful target', async () => {
    const { state, bridge, controller } = setup({ state: { presentationTargets: [], lastSuccessfulTargetId: 'keynote' } });
    await controller.dispatchRequestedCommand('f1', 'NEXT_SLIDE', 'direct_bluetooth');
    assert.equal(bridge.log.find((e) => e[0] === 'dispatch')[1].targetId, 'focused_window');
    assert.equal(state.lastSuccessfulTargetId, 'keynote');
  });

  // The presenter switched from one deck to another a moment ago; the last periodic refresh still
  // has the first in front. The command goes where the desktop is now, whatever the list said.
  // A named target the list calls running is left to the engine, which checks it anyway.
  test('the target is resolved from a fresh look at the desktop when the command arrives', async () => {
    const evince = { id: 'evince', displayName: 'Evince', type: 'native-presentation-app', bundleId: 'org.gnome.Evince',
      running: true, frontmost: true };
    const firefox = { ...chromeFront, id: 'firefox', displayName: 'Firefox', frontmost: false };
    const behind = (t) => ({ ...t, frontmost: false });
    const gone = (t) => ({ ...t, running: false, frontmost: false });
    const cases = [
      // [selected, the last refresh, the desktop now, dispatched to (or the failure answered), looked]
      ['automatic', [evince, behind(chromeFront)], [behind(evince), chromeFront], 'chrome', true],
      ['automatic', [chromeFront], [], 'focused_window', true],
      ['chrome', [gone(chromeFront)], [chromeFront], 'chrome', true],
      ['firefox', [gone(firefox)], [gone(firefox)], { failed: 'Open Firefox, then try again.' }, true],
      ['firefox', [firefox], [gone(firefox)], 'firefox', false],
      ['focused_window', [chromeFront], [], 'focused_window', false],
    ];
    for (const [selected, before, now, expected, looked] of cases) {
      const name = `${selected}: ${JSON.stringify(before)} -> ${JSON.stringify(now)}`;
      const { state, bridge, controller } = setup({ state: { selectedTargetId: selected, presentationTargets: before } });
      bridge.targets = now;
      await controller.dispatchRequestedCommand('a1', 'NEXT_SLIDE', 'direct_bluetooth');
      const dispatched = bridge.log.find((e) => e[0] === 'dispatch');
      if (expected.failed) {
        assert.equal(dispatched, undefined, name);
        assert.equal(bridge.sent[0].message, expected.failed, name);
      } else {
        assert.equal(dispatched[1].targetId, expected, name);
      }
      assert.equal(bridge.log.includes('list'), looked, name);
      assert.deepEqual(state.presentationTargets, looked ? now : before, `the window shows what was found: ${name}`);
    }
  });

  test('a failed look at the desktop leaves the command to the last list', async () => {
    const { bridge, controller } = setup();
    bridge.listPresentationTargets = async () => { throw new Error('no display'); };
    await controller.dispatchRequestedCommand('a1', 'NEXT_SLIDE', 'direct_bluetooth');
    assert.equal(bridge.log.find((e) => e[0] === 'dispatch')[1].targetId, 'chrome');
  });

  test('the end of a presentation is answered failed and not shown as an error', async () => {
    const ended = 'PRESENTATION_TARGET_SLIDESHOW_ENDED: PowerPoint slide show ended.';
    const { state, bridge, controller } = setup({ state: { lastError: 'Relay hiccup' } });
    bridge.dispatch = async () => { throw ended; };
    await controller.dispatchRequestedCommand('e1', 'NEXT_SLIDE', 'direct_bluetooth');
    assert.deepEqual(bridge.sent, [{ type: 'input_dispatch_result', requestId: 'e1', status: 'failed', message: ended }]);
    assert.equal(state.lastError, '');
    assert.equal(messagesOf(state)[0], 'info: Presentation end detected and reported to the watch.');
  });

  test('a failed "executed" answer is replaced by a "failed" one with the send\'s text', async () => {
    const { state, bridge, controller } = setup();
    const send = bridge.send;
    bridge.send = async (text) => {
      if (text.includes('"executed"')) throw 'Desktop service is not running.';
      return send(text);
    };
    await controller.dispatchRequestedCommand('s1', 'NEXT_SLIDE', 'direct_bluetooth');
    assert.deepEqual(bridge.sent, [{ type: 'input_dispatch_result', requestId: 's1', status: 'failed',
      message: 'Desktop service is not running.' }]);
    assert.deepEqual(state.dispatchedCommands, ['NEXT_SLIDE'], 'the command did run');
    assert.equal(state.lastError, 'Desktop service is not running.');
  });

  test('when no answer can be sent at all the dispatch just ends', async () => {
    const { state, bridge, controller } = setup();
    bridge.send = async () => { throw new Error('pipe closed'); };
    await controller.dispatchRequestedCommand('s2', 'NEXT_SLIDE', 'direct_bluetooth');
    assert.equal(state.activeDispatches, 0);
    assert.deepEqual(messagesOf(state), ['info: Dispatch requested: NEXT SLIDE.']);
    assert.equal(state.lastError, '');
  });

  test('two requests in flight are answered once each, in the order they finish', async () => {
    const { state, bridge, controller } = setup();
    const finishers = [];
    bridge.dispatch = () => new Promise((resolve) => finishers.push(resolve));
    controller.handleServiceMessage({ type: 'input_dispatch_requested', requestId: 'a', command: 'NEXT_SLIDE',
      transport: 'direct_bluetooth' });
    controller.handleServiceMessage({ type: 'input_dispatch_requested', requestId: 'b', command: 'PREVIOUS_SLIDE',
      transport: 'direct_bluetooth' });
    await flush();
    assert.equal(state.activeDispatches, 2);
    finishers[1]('second');
    await flush();
    finishers[0]('first');
    await flush();
    assert.deepEqual(bridge.sent.map((m) => [m.requestId, m.status]), [['b', 'executed'], ['a', 'executed']]);
    assert.deepEqual(state.dispatchedCommands, ['PREVIOUS_SLIDE', 'NEXT_SLIDE']);
    assert.equal(state.activeDispatches, 0);
  });
});

// A Wayland desktop that asks the user (the remote-desktop portal): the host's answers follow what
// the desktop decided, and the page learns of it through its checks.
describe('input permission on a Wayland desktop', () => {
  const WORDS = {
    consent_needed: ['Allow slide control', 'Click Allow, then accept the desktop\'s request.'],
    consent_refused: ['Slide control not allowed', 'The request was declined. Click Allow to ask again.'],
    session_closed: ['Slide control stopped', 'The desktop ended remote control. Click Allow to ask again.'],
  };
  // `cause` null: keys can be sent.
  function waylandDesktop(cause, changes = {}) {
    const world = setup({ state: changes });
    const { bridge } = world;
    bridge.cause = cause;
    Object.defineProperty(bridge, 'trusted', { get: () => bridge.cause === null });
    bridge.describeInputPermission = async () => {
      bridge.log.push('describe');
      const [title, detail] = bridge.cause ? WORDS[bridge.cause] : ['', ''];
      return { platform: 'linux', trusted: bridge.cause === null, cause: bridge.cause, title, detail,
        canOpenSettings: false, canRequest: bridge.cause !== null };
    };
    return world;
  }
  const notice = (state) => describeNotice(state, currentResolution(state).status, 0);

  test('a session the desktop closes shows at the next check; a command meanwhile fails with the cause', async () => {
    const { state, bridge, controller } = waylandDesktop(null);
    await controller.refreshInputPermission();
    bridge.cause = 'session_closed';
    await controller.checkAccessibility();  // what the 2 s timer runs
    assert.equal(state.accessibilityStatus, 'denied');
    assert.deepEqual([notice(state).title, notice(state).action, notice(state).actionLabel],
      ['Slide control stopped', 'open_accessibility', 'Allow']);

    await controller.dispatchRequestedCommand('c1', 'NEXT_SLIDE', 'direct_bluetooth');
    assert.deepEqual(bridge.sent, [{ type: 'input_dispatch_result', requestId: 'c1', status: 'failed',
      message: `PRESENTATION_INPUT_PERMISSION_REQUIRED: ${WORDS.session_closed[1]}` }]);
    assert.ok(!bridge.log.some((entry) => entry[0] === 'dispatch'), 'no command went to the engine');
    assert.deepEqual([notice(state).title, notice(state).actionLabel], ['Slide control stopped', 'Allow']);

    // "Allow": the desktop shows its dialog; the page says what to do there and keeps the button.
    bridge.log.length = 0;
    const asked = controller.runRecoveryAction(notice(state).action);
    bridge.cause = 'consent_needed';
    await asked;
    assert.deepEqual(bridge.log.filter((e) => typeof e === 'string'), ['request', 'describe']);
    assert.ok(messagesOf(state).includes(`info: ${TEXTS.inputRequested}`));
    assert.ok(!messagesOf(state).some((m) => /macOS|Settings/.test(m)), 'no macOS words on Linux');
    assert.deepEqual([notice(state).title, notice(state).detail], WORDS.consent_needed);

    // The user accepts: the next check clears the refusal and the page is ready again.
    bridge.cause = null;
    await controller.checkAccessibility();
    assert.equal(state.accessibilityStatus, 'granted');
    assert.equal(state.lastError, '');
    assert.equal(notice(state), null);
  });

  test('a declined dialog is shown although the answer to the check stays "no"', async () => {
    const { state, bridge, controller } = waylandDesktop('consent_needed');
    await controller.refreshInputPermission();
    await controller.checkAccessibility();
    await controller.runRecoveryAction('open_accessibility');
    bridge.cause = 'consent_refused';
    await controller.checkAccessibility();
    assert.equal(state.inputPermission.cause, 'consent_refused');
    assert.deepEqual([notice(state).title, notice(state).detail, notice(state).actionLabel],
      [...WORDS.consent_refused, 'Allow']);
  });
});

describe('handleServiceMessage', () => {
  test('sidecar_ready then the same connection_mode only clears the error', () => {
    const { state, controller } = setup({ state: { connectionMode: 'starting', sidecarStatus: 'starting',
      watchStatus: 'connected', lastAction: { label: 'Next slide', at: 1 } } });
    controller.handleServiceMessage({ type: 'sidecar_ready', relayUrl: 'wss://r', defaultMode: 'relay' });
    assert.deepEqual([state.sidecarStatus, state.connectionMode, state.relayUrl], ['ready', 'relay', 'wss://r']);
    state.lastError = 'old';
    controller.handleServiceMessage({ type: 'connection_mode', mode: 'relay' });
    assert.deepEqual([state.lastError, state.watchStatus, state.lastAction.label], ['', 'connected', 'Next slide']);
    assert.deepEqual(messagesOf(state), ['info: Desktop service ready. Default mode: Relay.']);
  });

  test('the service telling its state again (report_status) keeps what the page shows', () => {
    const { state, controller } = setup({ state: { connectionMode: 'relay', relayStatus: 'connected', inputDetail: 'ok',
      dispatchedCommands: ['NEXT_SLIDE'], lastAction: { label: 'Next slide', at: 1 } } });
    const session = { type: 'session', sessionId: 's', pairingCode: '123456', expiresAt: 1, pairingCodeExpiresAt: 2e6 };
    controller.handleServiceMessage(session);
    controller.handleServiceMessage({ type: 'watch_status', status: 'connected' });
    const shown = () => JSON.stringify({ ...state, logs: undefined, logSerial: undefined, relayUrl: undefined });
    const before = shown();
    const logged = state.logs.length;
    for (const message of [
      { type: 'sidecar_ready', relayUrl: 'wss://r', defaultMode: 'direct_bluetooth' },
      { type: 'input_status', input: { state: 'ready', backend: 'x11', message: 'ok' } },
      { type: 'connection_mode', mode: 'relay' }, { type: 'relay_status', status: 'connected' }, session,
      { type: 'watch_status', status: 'connected' },
    ]) controller.handleServiceMessage(message);
    assert.equal(shown(), before);
    assert.ok(!state.logs.slice(0, state.logs.length - logged).some((e) => e.message.startsWith('Desktop service ready')));
  });

  test('a new connection mode resets the watch, the session and the pending commands', () => {
    const { state, timers, controller } = setup({ state: { connectionMode: 'relay' } });
    controller.handleServiceMessage({ type: 'session', sessionId: 's', pairingCode: '123456', expiresAt: 1,
      pairingCodeExpiresAt: 2_000_000 });
    Object.assign(state, { watchStatus: 'connected', watchHasConnected: true, dispatchedCommands: ['NEXT_SLIDE'],
      lastAction: { label: 'x', at: 1 } });
    controller.handleServiceMessage({ type: 'connection_mode', mode: 'direct_bluetooth' });
    assert.deepEqual([state.watchStatus, state.watchHasConnected, state.lastAction, state.dispatchedCommands,
      state.pairingCode, state.pairingCodeExpiresAt], ['disconnected', false, null, [], '------', null]);
    assert.equal(timers.live().length, 0, 'the expiry timer is cancelled');
    assert.equal(messagesOf(state)[0], 'info: Connection mode: Direct Bluetooth.');
  });

  test('an error while starting marks the service failed and stops the mode', () => {
    const { state, controller } = setup({ state: { connectionMode: 'starting', sidecarStatus: 'starting' } });
    controller.handleServiceMessage({ type: 'error', message: 'Cuevane desktop service executable was not found.' });
    assert.deepEqual([state.sidecarStatus, state.connectionMode, state.lastError],
      ['error', 'stopped', 'Cuevane desktop service executable was not found.']);
    controller.handleServiceMessage({ type: 'error', message: 'later' });
    assert.equal(state.sidecarStatus, 'error');
    const running = setup();
    running.controller.handleServiceMessage({ type: 'error', message: 'x' });
    assert.deepEqual([running.state.sidecarStatus, running.state.connectionMode], ['ready', 'direct_bluetooth']);
  });

  // "Relay Connected" and "Watch Connected" must not outlive the service that reported them; the
  // host's restart notice then says the service is on its way back, not "Quit and reopen".
  test('a service that died clears what it reported; the restart notice says it is coming back', () => {
    const { state, clock, controller } = setup({ state: { connectionMode: 'relay', relayStatus: 'connected',
      watchStatus: 'connected', watchHasConnected: true, dispatchedCommands: ['NEXT_SLIDE'] } });
    const notice = () => describeNotice(state, currentResolution(state).status, clock.now());
    controller.handleServiceMessage({ type: 'error', message: 'Desktop service stopped (signal: 9 (SIGKILL))' });
    assert.deepEqual([state.sidecarStatus, state.relayStatus, state.watchStatus, state.connectionMode],
      ['stopped', 'idle', 'waiting', 'relay']);
    assert.deepEqual(state.dispatchedCommands, []);
    controller.handleServiceMessage({ type: 'error', message: 'Starting the desktop service again in 2 s.' });
    assert.deepEqual([notice().title, notice().detail], ['Desktop service unavailable',
      'Starting the desktop service again in 2 s.']);
    assert.equal(messagesOf(state)[0], 'info: Starting the desktop service again in 2 s.');
    state.lastError = ''; // e.g. a target chosen meanwhile
    assert.deepEqual([notice().title, notice().detail], ['Preparing Cuevane', 'Starting the desktop service.']);
    // Back in relay mode with the session resumed: no reset, the watch comes back by itself.
    controller.handleServiceMessage({ type: 'sidecar_ready', relayUrl: '', defaultMode: 'relay' });
    controller.handleServiceMessage({ type: 'connection_mode', mode: 'relay' });
    controller.handleServiceMessage({ type: 'relay_status', status: 'connected' });
    controller.handleServiceMessage({ type: 'watch_status', status: 'connected' });
    assert.deepEqual([state.sidecarStatus, state.connectionMode, state.watchStatus, state.lastError],
      ['ready', 'relay', 'connected', '']);
  });

  test('the host\'s notice that the running service ended marks it stopped; other errors do not', () => {
    const cases = [
      ['Desktop service stopped (signal: 9 (SIGKILL))', 'stopped'],
      ['Desktop service stopped (exit status: 3)', 'stopped'],
      ['Desktop service wait failed: No child processes', 'stopped'],
      ['Bluetooth adapter says: Desktop service stopped (not really)', 'ready'],
      ['Failed to write to Cuevane desktop service stdin: Broken pipe', 'ready'],
    ];
    for (const [text, status] of cases) {
      const { state, controller } = setup();
      controller.handleServiceMessage({ type: 'error', message: text });
      assert.deepEqual([state.sidecarStatus, state.connectionMode, state.lastError], [status, 'direct_bluetooth', text], text);
    }
  });

  test('status messages and their log entries', () => {
    const { state, controller } = setup();
    const steps = [
      [{ type: 'ble_status', status: 'powered_off', message: 'Turn it on' }, 'info: Bluetooth: Powered Off - Turn it on'],
      [{ type: 'ble_status', status: 'failed' }, 'error: Bluetooth: Failed'],
      [{ type: 'relay_status', status: 'disconnected' }, 'error: Relay: Disconnected.'],
      [{ type: 'relay_status', status: 'connecting' }, 'info: Relay: Connecting.'],
      [{ type: 'watch_status', status: 'command_received' }, 'info: Watch: Command Received.'],
      [{ type: 'input_status', input: { state: 'unsupported', backend: 'x11', message: 'No display' } },
        'error: Input control: Unsupported - No display'],
      [{ type: 'session_cleared' }, 'info: Relay session ended.'],
      [{ type: 'sidecar_stopped' }, 'info: Desktop service stopped.'],
    ];
    for (const [message, entry] of steps) {
      controller.handleServiceMessage(message);
      assert.equal(messagesOf(state)[0], entry);
    }
    assert.equal(state.bluetoothDetail, '');
    assert.equal(state.watchHasConnected, false, 'session_cleared forgot the watch');
    assert.equal(state.lastError, TEXTS.sidecarStopped);
    assert.equal(state.sidecarStatus, 'stopped');
    controller.handleServiceMessage({ type: 'ble_status', status: 'powered_off' });
    assert.equal(state.bluetoothStatus, 'powered off');
  });

  test('input ready starts an Accessibility check', async () => {
    const { state, bridge, controller } = setup({ state: { accessibilityStatus: 'checking', inputStatus: 'checking' } });
    controller.handleServiceMessage({ type: 'input_status', input: { state: 'ready', backend: 'x11', message: 'ok' } });
    await flush();
    assert.deepEqual(bridge.log, ['check']);
    assert.equal(state.accessibilityStatus, 'granted');
  });

  describe('command_acknowledged', () => {
    const ack = (status, message) => ({ type: 'command_acknowledged', commandId: 'a1', status, executedAt: 5000,
      ...(message === undefined ? {} : { message }) });
    // [dispatched before, lastError before, acknowledgement, lastAction, lastError after, log]
    const cases = [
      [['NEXT_SLIDE', 'PING'], 'old', ack('executed'), { label: 'Next slide', at: 5000 }, '', 'info: Command a1: Executed'],
      [[], '', ack('executed'), null, '', 'info: Command a1: Executed'],
      [['PING'], '', ack('executed'), null, '', 'info: Command a1: Executed'],
      [['NEXT_SLIDE'], '', ack('failed'), null, 'Slide control failed', 'error: Command a1: Failed'],
      [['NEXT_SLIDE'], 'kept', ack('failed'), null, 'kept', 'error: Command a1: Failed'],
      [['NEXT_SLIDE'], 'kept', ack('failed', 'Timed out'), null, 'Timed out', 'error: Command a1: Failed - Timed out'],
      [['NEXT_SLIDE'], 'kept', ack('failed', 'PRESENTATION_ENDED'), null, '', 'info: Command a1: Presentation ended.'],
    ];
    for (const [dispatched, errorBefore, message, lastAction, errorAfter, entry] of cases) {
      test(JSON.stringify([dispatched, errorBefore, message.status, message.message]), () => {
        const { state, controller } = setup({ state: { dispatchedCommands: [...dispatched], lastError: errorBefore } });
        controller.handleServiceMessage(message);
        assert.deepEqual(state.lastAction, lastAction);
        assert.equal(state.lastError, errorAfter);
        assert.equal(messagesOf(state)[0], entry);
        assert.deepEqual(state.dispatchedCommands, dispatched.slice(1), 'one entry taken whatever the status');
      });
    }
  });
});

describe('pairing-expiry timer', () => {
  const session = (expiresAt) => ({ type: 'session', sessionId: 's', pairingCode: '123456', expiresAt: 0,
    pairingCodeExpiresAt: expiresAt });

  test('fires 50 ms after the expiry, clamped to what a timer accepts', () => {
    const { timers, clock, controller } = setup({ state: { connectionMode: 'relay' } });
    const cases = [[clock.time + 10_000, 10_050], [clock.time - 60_000, 0], [clock.time + 1e12, 2147483647]];
    for (const [expiresAt, delay] of cases) {
      controller.handleServiceMessage(session(expiresAt));
      assert.deepEqual(timers.live().map((t) => t.ms), [delay], 'a new session replaces the old timer');
    }
  });
});

describe('periodic refreshes and checks', () => {
  test('the silent refresh renders the first list, then only on a change', async () => {
    const { state, bridge, controller, renders, clock } = setup({ state: { presentationTargets: [] } });
    await controller.refreshTargets({ showProgress: false });
    assert.equal(renders(), 1, 'the first list fills the selector');
    assert.equal(state.lastTargetRefreshAt, clock.time);
    clock.time += 5000;
    await controller.refreshTargets({ showProgress: false });
    assert.equal(renders(), 1, 'same empty list');
    assert.equal(state.lastTargetRefreshAt, clock.time);
    bridge.targets = [chromeFront];
    await controller.refreshTargets({ showProgress: false });
    assert.equal(renders(), 2);
    assert.deepEqual(state.logs, [], 'silent refreshes do not log');
  });

  test('a visible refresh shows progress and logs what it found; a failure keeps the list', async () => {
    const { state, bridge, controller } = setup({ state: { presentationTargets: [chromeFront] } });
    bridge.targets = [chromeFront, { ...chromeFront, id: 'safari', displayName: 'Safari' }];
    const running = controller.refreshTargets();
    assert.equal(state.targetRefreshInProgress, true);
    await running;
    assert.equal(state.targetRefreshInProgress, false);
    assert.equal(messagesOf(state)[0], 'info: Presentation targets refreshed. Detected Google Chrome, Safari.');
    bridge.listPresentationTargets = async () => { throw 'System Events timed out'; };
    await controller.refreshTargets();
    assert.equal(state.presentationTargets.length, 2);
    assert.equal(messagesOf(state)[0], 'error: Target detection failed: System Events timed out');
    assert.equal(state.targetRefreshInProgress, false);
  });

  test('timers: targets every 5 s, Accessibility every 2 s while input control is ready', async () => {
    const { state, bridge, timers, controller } = setup();
    controller.startTimers();
    assert.deepEqual(timers.intervals.map((t) => t.ms), [5000, 2000]);
    state.inputStatus = 'unsupported';
    timers.intervals[1].callback();
    controller.onWindowFocus();
    assert.deepEqual(bridge.log, []);
    state.inputStatus = 'ready';
    timers.intervals[1].callback();
    timers.intervals[0].callback();
    await flush();
    assert.deepEqual(bridge.log, ['check', 'list']);
  });

  test('checkAccessibility: clears a permission error when trusted; a failure is a permission error', async () => {
    const { state, bridge, controller, renders } = setup({ state: { lastError: 'not authorized' } });
    await controller.checkAccessibility();
    assert.equal(state.lastError, '');
    assert.equal(renders(), 1);
    await controller.checkAccessibility();
    assert.equal(renders(), 1, 'nothing changed, nothing rendered');
    bridge.checkAccessibilityPermission = async () => { throw 'AX unavailable'; };
    await controller.checkAccessibility();
    assert.deepEqual([state.accessibilityStatus, state.lastError], ['error', 'ACCESSIBILITY_STATUS_UNAVAILABLE: AX unavailable']);
  });
});

describe('user actions', () => {
  test('a failed mode change stops the mode and reports the text', async () => {
    const { state, bridge, controller } = setup();
    const broken = 'Failed to write to Cuevane desktop service: Broken pipe';
    bridge.send = async () => { throw broken; };
    await controller.chooseRelay();
    assert.deepEqual([state.connectionMode, state.lastError], ['stopped', broken]);
    assert.equal(messagesOf(state)[0], `error: Connection mode change failed: ${broken}`);
  });

  // The service died a moment ago, or the host is waiting to bring it back: the choice starts it
  // at once and goes to it when it is ready, instead of "Desktop service is not running.".
  test('a mode chosen while the service is down starts it and is sent once it is ready', async () => {
    const cases = [
      ['the loss already reported', (c) => c.handleServiceMessage({ type: 'error',
        message: 'Desktop service stopped (signal: 9 (SIGKILL))' })],
      ['the loss not yet reported', () => {}],
    ];
    for (const [name, before] of cases) {
      const { state, bridge, controller } = setup();
      before(controller);
      let running = false;
      bridge.send = async (text) => {
        if (!running) throw 'Desktop service is not running.';
        bridge.sent.push(JSON.parse(text));
      };
      bridge.start = async () => { bridge.log.push('start'); running = true; };
      await controller.chooseRelay();
      await flush();
      assert.deepEqual([state.connectionMode, state.lastError, bridge.sent], ['starting', '', []], name);
      assert.ok(bridge.log.includes('start'), name);
      controller.handleServiceMessage({ type: 'sidecar_ready', relayUrl: '', defaultMode: 'direct_bluetooth' });
      await flush();
      assert.deepEqual(bridge.sent, [{ type: 'new_session' }], name);
      assert.equal(state.connectionMode, 'starting', name);
      controller.handleServiceMessage({ type: 'connection_mode', mode: 'relay' });
      assert.equal(state.connectionMode, 'relay', name);
      assert.ok(!messagesOf(state).some((m) => m.includes('Connection mode change failed')), name);
    }
  });

  test('a mode chosen while down whose service cannot start says why, and the buttons work again', async () => {
    const { state, bridge, controller } = setup({ state: { sidecarStatus: 'stopped' } });
    bridge.start = async () => { throw 'Cuevane desktop service executable was not found.'; };
    await controller.chooseDirectBluetooth();
    assert.deepEqual([state.connectionMode, state.lastError],
      ['stopped', 'Cuevane desktop service executable was not found.']);
  });

  test('a mode change waits in "starting" for the service', async () => {
    const { state, bridge, controller } = setup({ state: { lastError: 'x' } });
    await controller.chooseDirectBluetooth();
    assert.deepEqual([state.connectionMode, state.lastError], ['starting', '']);
    assert.deepEqual(bridge.sent, [{ type: 'start_direct_bluetooth' }]);
  });

  test('"New pairing code" asks first only while a watch is connected', async () => {
    const { state, bridge, controller } = setup({ state: { connectionMode: 'relay', watchStatus: 'connected' } });
    bridge.confirmAnswer = false;
    await controller.confirmNewPairingCode();
    assert.deepEqual(bridge.sent, []);
    assert.deepEqual(bridge.log, [['confirm', 'Generate a new pairing code?\nThe current watch connection will end.']]);
    bridge.confirmAnswer = true;
    await controller.confirmNewPairingCode();
    state.watchStatus = 'waiting_for_pairing';
    await controller.confirmNewPairingCode();
    assert.deepEqual(bridge.sent, [{ type: 'new_session', force: true }, { type: 'new_session', force: true }]);
    assert.equal(bridge.log.filter((e) => e[0] === 'confirm').length, 2);
  });

  test('"Disconnect watch" closes the menu and sends only after OK', async () => {
    const { state, bridge, controller } = setup({ state: { connectionMode: 'relay', overflowMenuOpen: true } });
    bridge.confirmAnswer = true;
    await controller.disconnectFromMenu();
    assert.equal(state.overflowMenuOpen, false);
    assert.deepEqual(bridge.log[0], ['confirm', 'Disconnect the current watch?\nYou will need a new pairing code to reconnect.']);
    assert.deepEqual(bridge.sent, [{ type: 'disconnect' }]);
  });

  test('a confirmation dialog that fails is reported and counts as no', async () => {
    for (const action of ['confirmNewPairingCode', 'disconnectFromMenu']) {
      const { state, bridge, controller } = setup({ state: { connectionMode: 'relay', watchStatus: 'connected' } });
      bridge.confirm = async () => { throw 'Window is gone.'; };
      await controller[action]();
      assert.deepEqual(bridge.sent, [], action);
      assert.equal(messagesOf(state)[0], 'error: Request failed: Window is gone.', action);
    }
  });

  test('recovery actions', async () => {
    const { state, bridge, controller } = setup();
    await controller.runRecoveryAction('restart_bluetooth');
    await controller.runRecoveryAction('new_pairing_code');
    assert.deepEqual(bridge.sent, [{ type: 'restart_direct_bluetooth' }, { type: 'new_session' }]);
    bridge.send = async () => { throw 'Desktop service is not running.'; };
    await controller.runRecoveryAction('restart_bluetooth');
    assert.equal(messagesOf(state)[0], 'error: Recovery action failed: Desktop service is not running.');
    // "Reconnect" is a mode change: with the service gone it starts the service and waits for it.
    await controller.runRecoveryAction('retry_relay');
    assert.deepEqual([state.connectionMode, bridge.log.at(-1)], ['starting', 'start']);
  });

  test('open_accessibility asks for trust, logs it and opens the settings', async () => {
    const { state, bridge, controller } = setup({ state: { lastError: TEXTS.permissionRequired } });
    await controller.runRecoveryAction('open_accessibility');
    assert.deepEqual(bridge.log, ['request', 'open-settings']);
    assert.equal(state.lastError, '');
    assert.equal(messagesOf(state)[0], 'info: macOS confirmed Accessibility trust for this Cuevane app.');
    bridge.trusted = false;
    bridge.openAccessibilitySettings = async () => { throw 'There is no Accessibility settings pane here.'; };
    await controller.requestAccessibility();
    assert.equal(state.accessibilityStatus, 'denied');
    assert.equal(state.lastError, 'There is no Accessibility settings pane here.');
    assert.deepEqual(messagesOf(state).slice(0, 2), [
      'error: There is no Accessibility settings pane here.',
      'error: macOS did not confirm Accessibility trust for this running Cuevane app. '
        + 'Re-enable the permission in Settings, then quit and reopen Cuevane.',
    ]);
  });

  test('copy diagnostics shows its label for two seconds', async () => {
    const { state, bridge, timers, controller } = setup();
    await controller.copyDiagnostics();
    assert.equal(state.diagnosticsCopyStatus, 'Copied');
    assert.ok(bridge.log[0][1].startsWith('Cuevane diagnostics\n'));
    assert.deepEqual(timers.live().map((t) => t.ms), [2000]);
    bridge.copyText = async () => { throw new Error('denied'); };
    await controller.copyDiagnostics();
    assert.equal(state.diagnosticsCopyStatus, 'Copy failed');
    assert.equal(messagesOf(state)[0], 'error: Could not copy diagnostics: denied');
    assert.equal(timers.live().length, 1, 'the earlier reset was replaced');
    timers.fireAll();
    assert.equal(state.diagnosticsCopyStatus, '');
  });

  // A choice stored on a Mac (or of a program this computer cannot drive) is not offered on Linux.
  test('a stored choice the host does not list falls back to Automatic once the host has listed', async () => {
    const linux = ['focused_window', 'chrome', 'firefox', 'impress', 'evince', 'okular']
      .map((id) => ({ ...chromeFront, id, displayName: id, running: false, frontmost: false }));
    for (const [stored, after, logged] of [
      ['keynote', 'automatic', 'info: Apple Keynote is not available on this computer; using Automatic.'],
      ['safari', 'automatic', 'info: Safari is not available on this computer; using Automatic.'],
      ['impress', 'impress', undefined],
      ['automatic', 'automatic', undefined],
    ]) {
      const storage = memoryStorage({ [STORAGE_KEYS.presentationTargetId]: stored });
      const { state, bridge, controller } = setup({ storage });
      assert.equal(state.selectedTargetId, stored, 'kept until the host has said what it offers');
      bridge.targets = linux;
      await controller.refreshTargets({ showProgress: false });
      assert.equal(state.selectedTargetId, after, stored);
      assert.equal(storage.map.get(STORAGE_KEYS.presentationTargetId), stored === after ? stored : after);
      assert.equal(messagesOf(state).find((m) => m.includes('not available')), logged, stored);
    }
  });

  test('choosing a target stores it and clears the error; ids the host did not list are ignored', () => {
    const firefox = { ...chromeFront, id: 'firefox', displayName: 'Firefox', frontmost: false };
    const { state, storage, controller } = setup({
      state: { lastError: 'x', presentationTargets: [chromeFront, firefox], lastTargetRefreshAt: 1 },
    });
    controller.selectTarget('firefox');
    assert.deepEqual([state.selectedTargetId, state.lastError], ['firefox', '']);
    assert.equal(storage.map.get(STORAGE_KEYS.presentationTargetId), 'firefox');
    for (const unlisted of ['keynote', 'opera', '<b>']) {
      controller.selectTarget(unlisted);
      assert.equal(state.selectedTargetId, 'firefox', unlisted);
    }
  });
});
