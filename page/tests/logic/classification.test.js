import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { classifyError, errorRules, isPermissionError, isPresentationEnded } from '../../js/errors.js';
import { appsNotListedDetail, focusedWindowTarget, resolvePresentationTarget, targetChoices } from '../../js/targets.js';
import { describeNotice, describeReadiness, isReadyToPresent, isTransportReady } from '../../js/readiness.js';
import { createPageState } from '../../js/state.js';
import { permissionRequiredText } from '../../js/input_permission.js';

describe('classifyError', () => {
  // [text, code, detail]
  const cases = [
    ['PRESENTATION_TARGET_NOT_RUNNING: Apple Keynote is not running.', 'TARGET_NOT_RUNNING', 'Apple Keynote is not running.'],
    ['PRESENTATION_TARGET_NOT_RUNNING:', 'TARGET_NOT_RUNNING', 'Open the selected presentation app, then refresh targets.'],
    ['PRESENTATION_TARGET_SCRIPT_FAILED: Could not control the Keynote slide show.', 'TARGET_SCRIPT_FAILED',
      'Could not control the Keynote slide show.'],
    ['PRESENTATION_TARGET_SCRIPT_FAILED: System Events denied Accessibility access.', 'ACCESSIBILITY_REQUIRED',
      'System Events denied Accessibility access.'],
    ['SIDECAR_STOPPED: The desktop service stopped unexpectedly.', 'SIDECAR_UNAVAILABLE',
      'The desktop service stopped unexpectedly.'],
    ['Open Apple Keynote, then try again.', 'UNKNOWN', 'Open diagnostics for more information.'],
    ['DESKTOP_COMMAND_FAILED: Keynote did not restore the presentation from black screen.', 'UNKNOWN',
      'Open diagnostics for more information.'],
    // One rule per row, in order; the first match wins.
    ['osascript says: not allowed assistive access', 'ACCESSIBILITY_REQUIRED', 'osascript says: not allowed assistive access'],
    ['execution error (-1002)', 'ACCESSIBILITY_REQUIRED', 'execution error (-1002)'],
    ['app is not authorized to send keystrokes', 'ACCESSIBILITY_REQUIRED', 'app is not authorized to send keystrokes'],
    ['PRESENTATION_TARGET_AMBIGUOUS: ', 'TARGET_AMBIGUOUS', 'Select the presentation you want Cuevane to control.'],
    ['PRESENTATION_TARGET_ACTIVATION_FAILED: Chrome did not come to the front.', 'TARGET_ACTIVATION_FAILED',
      'Chrome did not come to the front.'],
    ['presentation_target_slideshow_not_running: no show', 'SLIDESHOW_NOT_RUNNING', 'no show'],
    ['Bluetooth is powered off', 'BLE_UNAVAILABLE', 'Bluetooth is powered off'],
    ['BLE frame is empty', 'BLE_UNAVAILABLE', 'BLE frame is empty'],
    ['helper said (ble)', 'BLE_UNAVAILABLE', 'helper said (ble)'],
    ['BLE_HELPER_GONE: it left', 'UNKNOWN', 'Open diagnostics for more information.'],
    ['The value is not usable', 'UNKNOWN', 'Open diagnostics for more information.'],
    ['Relay closed the connection (1006)', 'RELAY_UNAVAILABLE', 'Relay closed the connection (1006)'],
    ['Relay bluetooth bridge', 'BLE_UNAVAILABLE', 'Relay bluetooth bridge'],
    ['Error: sidecar crashed', 'SIDECAR_UNAVAILABLE', 'sidecar crashed'],
    ['Desktop service is not running.', 'SIDECAR_UNAVAILABLE', 'Desktop service is not running.'],
    ['The watch request timed out', 'COMMAND_TIMEOUT', 'The watch request timed out'],
    ['TIMEOUT:   ', 'COMMAND_TIMEOUT', 'Check the watch connection and try again.'],
    ['Cuevane dispatch task failed to run: cancelled', 'DISPATCH_FAILED', 'Cuevane dispatch task failed to run: cancelled'],
    ['Slide control failed', 'DISPATCH_FAILED', 'Slide control failed'],
    // Only a code at the very start is stripped; the rest is merely trimmed.
    ['  PADDED: slide control ', 'DISPATCH_FAILED', 'PADDED: slide control'],
  ];
  for (const [text, code, detail] of cases) {
    test(JSON.stringify(text), () => {
      const result = classifyError(text);
      assert.equal(result.code, code);
      assert.equal(result.detail, detail);
    });
  }

  test('an empty text has no classification', () => assert.equal(classifyError(''), null));

  test('a matching row supplies category, title and action', () => {
    assert.deepEqual(classifyError('relay down'), {
      category: 'transport', code: 'RELAY_UNAVAILABLE', title: 'Relay unavailable',
      detail: 'relay down', recoveryAction: 'retry_relay', recoveryLabel: 'Reconnect',
    });
    assert.deepEqual(classifyError('nothing we know'), {
      category: 'unknown', code: 'UNKNOWN', title: 'Cuevane needs attention',
      detail: 'Open diagnostics for more information.', recoveryAction: null, recoveryLabel: null,
    });
  });

  test('rules are kept in their fixed order', () => {
    assert.deepEqual(errorRules.map((r) => r.code), [
      'ACCESSIBILITY_REQUIRED', 'TARGET_NOT_RUNNING', 'TARGET_AMBIGUOUS', 'TARGET_ACTIVATION_FAILED',
      'SLIDESHOW_NOT_RUNNING', 'TARGET_SCRIPT_FAILED', 'BLE_UNAVAILABLE', 'RELAY_UNAVAILABLE',
      'SIDECAR_UNAVAILABLE', 'COMMAND_TIMEOUT', 'DISPATCH_FAILED',
    ]);
  });
});

test('isPermissionError is wider than the permission rule', () => {
  const cases = [
    ['The app is not authorized.', true],
    ['PRESENTATION_INPUT_PERMISSION_REQUIRED: x', true],
    ['ASSISTIVE access', true],
    ['error -1002', true],
    ['not allowed to send keystrokes', true],
    ['Relay failed', false],
    ['', false],
    [undefined, false],
  ];
  for (const [text, expected] of cases) assert.equal(isPermissionError(text), expected, String(text));
  assert.equal(classifyError('The app is not authorized.').code, 'UNKNOWN');
});

test('isPresentationEnded', () => {
  const cases = [
    ['PRESENTATION_TARGET_SLIDESHOW_ENDED: PowerPoint slide show ended.', true],
    ['presentation_ended', true],
    ['PRESENTATION_TARGET_SLIDESHOW_NOT_RUNNING: none', false],
    ['', false],
    [undefined, false],
  ];
  for (const [text, expected] of cases) assert.equal(isPresentationEnded(text), expected, String(text));
});

const record = (id, displayName, running, frontmost, type = 'native-presentation-app', bundleId = `b.${id}`) =>
  ({ id, displayName, type, bundleId, running, frontmost });
const focused = record('focused_window', 'Focused window', true, true, 'focused-window', null);
const powerpoint = (running, frontmost) => record('powerpoint', 'Microsoft PowerPoint', running, frontmost);
const keynote = (running, frontmost) => record('keynote', 'Apple Keynote', running, frontmost);
const chrome = (running, frontmost) => record('chrome', 'Google Chrome', running, frontmost, 'browser', 'com.google.Chrome');
const firefox = (running, frontmost) => record('firefox', 'Firefox', running, frontmost, 'browser');
const impress = (running, frontmost) => record('impress', 'LibreOffice Impress', running, frontmost);

describe('resolvePresentationTarget', () => {
  // [name, selected, detected, lastSuccessful, status, target id, label, detail]
  const cases = [
    ['focused window chosen', 'focused_window', [focused, chrome(true, true)], 'chrome', 'fallback', 'focused_window',
      'Focused window', 'Cuevane will use the app you focus.'],
    ['chosen app not detected', 'keynote', [focused], null, 'not_running', 'keynote',
      'Apple Keynote - Not running', 'Open Apple Keynote, then try again.'],
    ['chosen app detected but not running', 'chrome', [focused, chrome(false, false)], null, 'not_running', 'chrome',
      'Google Chrome - Not running', 'Open Google Chrome, then try again.'],
    ['chosen app running in the background', 'chrome', [focused, chrome(true, false)], null, 'ready', 'chrome',
      'Google Chrome - Running', 'Cuevane will activate it before sending keys.'],
    ['chosen app in front', 'chrome', [focused, chrome(true, true)], null, 'ready', 'chrome',
      'Google Chrome - Active', 'Ready for commands.'],
    ['unknown id', 'opera', [], null, 'not_running', 'opera', 'Selected target - Not running',
      'Open Selected target, then try again.'],
    ['automatic: the front-most app wins', 'automatic', [focused, powerpoint(true, false), keynote(true, true)], 'powerpoint',
      'ready', 'keynote', 'Automatic - Apple Keynote', 'Using the active supported app.'],
    ['automatic: last successful', 'automatic', [focused, powerpoint(true, false), keynote(true, false)], 'keynote',
      'ready', 'keynote', 'Automatic - Apple Keynote', 'Using the last successful target.'],
    ['automatic: ambiguous', 'automatic', [focused, powerpoint(true, false), keynote(true, false)], null,
      'ambiguous', undefined, 'Automatic - Multiple possible targets',
      'Choose a specific presentation target or focus the slideshow window.'],
    ['automatic: last successful no longer running', 'automatic',
      [focused, powerpoint(true, false), keynote(true, false), chrome(false, false)], 'chrome',
      'ambiguous', undefined, 'Automatic - Multiple possible targets',
      'Choose a specific presentation target or focus the slideshow window.'],
    ['automatic: focused window is never the last successful one', 'automatic',
      [focused, powerpoint(true, false), keynote(true, false)], 'focused_window', 'ambiguous', undefined,
      'Automatic - Multiple possible targets', 'Choose a specific presentation target or focus the slideshow window.'],
    ['automatic: a single running app', 'automatic', [focused, powerpoint(false, false), chrome(true, false)], null,
      'ready', 'chrome', 'Automatic - Google Chrome', 'Only one supported app is running.'],
    ['automatic: nothing running', 'automatic', [focused, powerpoint(false, false)], 'powerpoint', 'fallback',
      'focused_window', 'Automatic - Focused window', 'No supported presentation app is running.'],
    ['automatic: nothing detected yet', 'automatic', [], null, 'fallback', 'focused_window',
      'Automatic - Focused window', 'No supported presentation app is running.'],
    ['automatic: the Impress show in front, Firefox behind', 'automatic',
      [focused, chrome(false, false), firefox(true, false), impress(true, true)], 'firefox',
      'ready', 'impress', 'Automatic - LibreOffice Impress', 'Using the active supported app.'],
    ['automatic: a listed id the page does not know', 'automatic', [focused, record('sozi', 'Sozi', true, true)], null,
      'ready', 'sozi', 'Automatic - Sozi', 'Using the active supported app.'],
    // A desktop that shows Cuevane no app windows lists the focused window alone; the page says why.
    ['automatic: the focused window listed alone', 'automatic', [focused], 'firefox', 'fallback', 'focused_window',
      'Automatic - Focused window', appsNotListedDetail],
    ['focused window chosen where it is listed alone', 'focused_window', [focused], null, 'fallback', 'focused_window',
      'Focused window', appsNotListedDetail],
  ];
  for (const [name, selected, detected, last, status, targetId, label, detail] of cases) {
    test(name, () => {
      const result = resolvePresentationTarget(selected, detected, last);
      assert.deepEqual([result.status, result.target?.id, result.label, result.detail],
        [status, targetId, label, detail]);
    });
  }

  test('a target that is not running is described from its source record', () => {
    assert.deepEqual(resolvePresentationTarget('keynote', [], null).target, {
      id: 'keynote', displayName: 'Apple Keynote', type: 'native-presentation-app', running: false,
      frontmost: false, bundleId: 'com.apple.iWork.Keynote',
    });
    assert.deepEqual(resolvePresentationTarget('opera', [], null).target, {
      id: 'opera', displayName: 'Selected target', type: 'native-presentation-app', running: false, frontmost: false,
    });
    assert.equal(resolvePresentationTarget('automatic', [], null).target, focusedWindowTarget);
  });
});

describe('targetChoices', () => {
  const listing = [focused, chrome(true, false), impress(false, false), record('sozi', 'Sozi Player', false, false),
    record('<b>x</b>', 'Broken', true, true)];
  test('Automatic, then the listed targets in order; unknown ids by their own name; bad ids left out', () => {
    assert.deepEqual(targetChoices(listing, 'automatic', true).map((c) => [c.id, c.label]), [
      ['automatic', 'Automatic'], ['focused_window', 'Focused window'], ['chrome', 'Google Chrome'],
      ['impress', 'LibreOffice Impress'], ['sozi', 'Sozi Player'],
    ]);
  });
  test('before the host has listed anything: Automatic and the stored choice', () => {
    assert.deepEqual(targetChoices([], 'impress', false).map((c) => c.id), ['automatic', 'impress']);
    assert.deepEqual(targetChoices([], 'automatic', false).map((c) => c.id), ['automatic']);
  });
});

const readyInputs = {
  connectionMode: 'direct_bluetooth', transportReady: true, bluetoothStatus: 'connected', watchReady: true,
  inputStatus: 'ready', accessibilityReady: true, sidecarStatus: 'ready', targetStatus: 'ready',
  relayPairingCodeAvailable: false,
};

describe('describeReadiness rows', () => {
  // [row, changes, title, detail, action]
  const cases = [
    [1, { connectionMode: 'starting', sidecarStatus: 'error' }, 'Preparing Cuevane', 'Starting the desktop connection.', null],
    [2, { sidecarStatus: 'starting', inputStatus: 'checking' }, 'Preparing Cuevane', 'Starting the desktop service.', null],
    [3, { sidecarStatus: 'stopped' }, 'Desktop service unavailable', 'Quit and reopen Cuevane.', null],
    [3, { sidecarStatus: 'error' }, 'Desktop service unavailable', 'Quit and reopen Cuevane.', null],
    [4, { inputStatus: 'checking', accessibilityReady: false }, 'Checking slide control',
      'Cuevane is checking the input-control backend.', null],
    [5, { inputStatus: 'unsupported' }, 'Slide control unavailable',
      'Cuevane could not prepare the input-control backend.', null],
    [6, { accessibilityReady: false, transportReady: false }, 'Allow slide control',
      'Cuevane needs Accessibility permission to control presentations.', 'open_accessibility'],
    ...['powered off', 'powered_off', 'unauthorized', 'unsupported', 'failed', 'disconnected', 'unavailable'].map(
      (status) => [7, { transportReady: false, bluetoothStatus: status }, 'Restore Bluetooth',
        'Turn on or allow Bluetooth, then restart the connection.', 'restart_bluetooth']),
    [8, { connectionMode: 'relay', transportReady: false }, 'Reconnect Relay',
      'Check your internet connection and reconnect.', 'retry_relay'],
    ...['starting', 'advertising', 'stopped'].map((status) => [9, { transportReady: false, bluetoothStatus: status },
      'Connect your watch', 'Open Cuevane on your Garmin watch while the desktop connection starts.', null]),
    [9, { connectionMode: 'stopped', transportReady: false }, 'Connect your watch',
      'Open Cuevane on your Garmin watch while the desktop connection starts.', null],
    [10, { targetStatus: 'ambiguous' }, 'Choose a presentation',
      'More than one supported presentation app is available.', 'select_target'],
    [11, { targetStatus: 'not_running' }, 'Open your presentation',
      'Open the selected presentation app, then refresh.', 'refresh_targets'],
    [13, { connectionMode: 'relay', watchReady: false, targetStatus: 'ambiguous' }, 'Create a pairing code',
      'Generate a code, then enter it on your Garmin watch.', 'new_pairing_code'],
    [14, { connectionMode: 'relay', watchReady: false, relayPairingCodeAvailable: true }, 'Connect your Garmin watch',
      'Enter the pairing code shown below on your watch.', null],
    [14, { watchReady: false }, 'Connect your Garmin watch', 'Open Cuevane on your watch to connect.', null],
  ];
  for (const [row, changes, title, detail, action] of cases) {
    test(`row ${row}: ${JSON.stringify(changes)}`, () => {
      const result = describeReadiness({ ...readyInputs, ...changes });
      assert.deepEqual([result.title, result.detail, result.action], [title, detail, action]);
    });
  }

  test('row 12: a connected watch with a usable target leaves nothing to do', () => {
    assert.equal(describeReadiness(readyInputs), null);
    assert.equal(describeReadiness({ ...readyInputs, targetStatus: 'fallback' }), null);
  });

  test('actions come with their labels', () => {
    const labels = Object.fromEntries([
      { accessibilityReady: false }, { transportReady: false, bluetoothStatus: 'failed' },
      { connectionMode: 'relay', transportReady: false }, { targetStatus: 'ambiguous' },
      { targetStatus: 'not_running' }, { connectionMode: 'relay', watchReady: false },
    ].map((c) => describeReadiness({ ...readyInputs, ...c })).map((r) => [r.action, r.actionLabel]));
    assert.deepEqual(labels, {
      open_accessibility: 'Open Settings', restart_bluetooth: 'Restart Bluetooth', retry_relay: 'Reconnect',
      select_target: 'Choose target', refresh_targets: 'Refresh targets', new_pairing_code: 'New pairing code',
    });
  });
});

describe('describeNotice and the readiness of the page', () => {
  const NOW = 1_000_000;
  const relayState = (changes = {}) => Object.assign(createPageState(null), {
    connectionMode: 'relay', relayStatus: 'connected', sidecarStatus: 'ready', inputStatus: 'ready',
    accessibilityStatus: 'granted', watchStatus: 'waiting_for_pairing',
  }, changes);

  test('relay with an expired code asks for a new one; with a valid code, for the watch', () => {
    assert.equal(describeNotice(relayState({ pairingCode: '123456', pairingCodeExpiresAt: NOW }), 'fallback', NOW).title,
      'Create a pairing code');
    const valid = describeNotice(relayState({ pairingCode: '123456', pairingCodeExpiresAt: NOW + 1 }), 'fallback', NOW);
    assert.deepEqual(valid, {
      title: 'Connect your Garmin watch', detail: 'Enter the pairing code shown below on your watch.',
      action: null, actionLabel: null, tone: 'waiting', code: null, attention: false,
    });
    assert.equal(describeNotice(relayState(), 'fallback', NOW).title, 'Create a pairing code');
  });

  test('a relay still connecting reads "Reconnect Relay"; mode stopped reads "Connect your watch"', () => {
    assert.equal(describeNotice(relayState({ relayStatus: 'connecting' }), 'fallback', NOW).title, 'Reconnect Relay');
    assert.equal(describeNotice(relayState({ connectionMode: 'stopped' }), 'fallback', NOW).title, 'Connect your watch');
  });

  test('an error text comes first, classified, with tone bad and its code', () => {
    const notice = describeNotice(relayState({ lastError: 'PRESENTATION_TARGET_NOT_RUNNING: Keynote is closed.' }),
      'fallback', NOW);
    assert.deepEqual(notice, {
      title: 'Presentation app is not running', detail: 'Keynote is closed.', action: 'refresh_targets',
      actionLabel: 'Refresh targets', tone: 'bad', code: 'TARGET_NOT_RUNNING', attention: true,
    });
  });

  test('a permission error blocks Accessibility readiness even when trust was granted', () => {
    const state = relayState({ watchStatus: 'connected', lastError: '' });
    state.lastError = 'not authorized';
    assert.equal(isReadyToPresent(state, 'ready'), false);
    state.lastError = 'Relay wobbled';
    assert.equal(isReadyToPresent(state, 'ready'), true, 'other errors do not keep the page from being ready');
    assert.equal(isReadyToPresent(state, 'ambiguous'), false);
    assert.equal(isReadyToPresent(state, 'fallback'), true);
  });

  // The host's Linux words for each cause (describe_input_permission), as the page receives them.
  const linux = (cause, title, detail, canRequest = false) => ({ platform: 'linux', trusted: false, cause, title,
    detail, canOpenSettings: false, canRequest });
  const causes = [
    linux('no_display', 'No display to control', 'Cuevane cannot reach an X display, so it cannot send slide keys.'),
    linux('no_xtest', 'Key input is switched off', 'The X display has no XTEST extension. Turn XTEST on.'),
    linux('wayland', 'Wayland session', 'This is a Wayland session. Choose an X11 session at the login screen.'),
    linux('no_wayland_keyboard', 'No way to send keys', 'This Wayland desktop offers no way. Install a portal.'),
    // Where the desktop asks the user, asking again is the cure: the page offers it.
    linux('consent_needed', 'Allow slide control', 'Click Allow, then accept the request.', true),
    linux('consent_refused', 'Slide control not allowed', 'The request was declined. Click Allow to ask again.', true),
    linux('session_closed', 'Slide control stopped', 'The desktop ended it. Click Allow to ask again.', true),
  ];
  for (const permission of causes) {
    const [action, label] = permission.canRequest ? ['open_accessibility', 'Allow'] : [null, null];
    test(`Linux, ${permission.cause}: the host's words, and ${label ? '"Allow"' : 'no "Open Settings"'} to press`, () => {
      const readiness = describeNotice(relayState({ accessibilityStatus: 'denied', inputPermission: permission }),
        'fallback', NOW);
      assert.deepEqual([readiness.title, readiness.detail, readiness.action, readiness.actionLabel, readiness.attention],
        [permission.title, permission.detail, action, label, true]);
      // The engine's refusal names the same cause; the page's own refusal has the engine's form.
      const refused = permissionRequiredText(permission);
      assert.equal(refused, `PRESENTATION_INPUT_PERMISSION_REQUIRED: ${permission.detail}`);
      const notice = describeNotice(relayState({ inputPermission: permission, lastError: refused }), 'fallback', NOW);
      assert.deepEqual([notice.title, notice.detail, notice.action, notice.actionLabel, notice.code],
        [permission.title, permission.detail, action, label, 'ACCESSIBILITY_REQUIRED']);
      const bare = describeNotice(relayState({ inputPermission: permission,
        lastError: 'PRESENTATION_INPUT_PERMISSION_REQUIRED:' }), 'fallback', NOW);
      assert.deepEqual([bare.detail, bare.action], [permission.detail, action]);
      for (const shown of [readiness, notice]) {
        assert.ok(!/accessibility|settings/i.test(`${shown.title} ${shown.detail}`), 'no macOS words');
      }
    });
  }

  test('a refusal shown after the cause changed speaks of the cause as it is now', () => {
    // A command failed when the session had ended; the user asked again and the desktop declined.
    const [closed, refused] = [causes[6], causes[5]];
    const notice = describeNotice(relayState({ inputPermission: refused, lastError: permissionRequiredText(closed) }),
      'fallback', NOW);
    assert.deepEqual([notice.title, notice.detail, notice.actionLabel], [refused.title, refused.detail, 'Allow']);
    // A failure of the check itself keeps its own text: it says more than the cause does.
    const failed = describeNotice(relayState({ inputPermission: refused,
      lastError: 'ACCESSIBILITY_STATUS_UNAVAILABLE: the host did not answer' }), 'fallback', NOW);
    assert.equal(failed.detail, 'the host did not answer');
  });

  test('Linux before the host has named the cause: "checking", still nothing to press', () => {
    const unnamed = { ...causes[0], title: '', detail: '', cause: null, trusted: true };
    const notice = describeNotice(relayState({ accessibilityStatus: 'denied', inputPermission: unnamed }), 'fallback', NOW);
    assert.deepEqual([notice.title, notice.action], ['Checking slide control', null]);
  });

  test('where the host can open a settings pane, or cannot describe the cause, "Open Settings" stays', () => {
    const mac = { platform: 'macos', trusted: false, cause: 'not_granted', title: 'Allow slide control',
      detail: 'Cuevane needs Accessibility permission.', canOpenSettings: true };
    for (const inputPermission of [null, mac]) {
      const readiness = describeNotice(relayState({ accessibilityStatus: 'denied', inputPermission }), 'fallback', NOW);
      assert.deepEqual([readiness.title, readiness.action, readiness.actionLabel],
        ['Allow slide control', 'open_accessibility', 'Open Settings']);
      assert.match(permissionRequiredText(inputPermission), /Re-enable Cuevane in Accessibility Settings/);
    }
  });

  test('transport readiness follows the mode', () => {
    const state = relayState({ bluetoothStatus: 'connected', relayStatus: 'idle' });
    assert.equal(isTransportReady(state), false);
    state.connectionMode = 'direct_bluetooth';
    assert.equal(isTransportReady(state), true);
    state.connectionMode = 'starting';
    assert.equal(isTransportReady(state), false);
  });
});
