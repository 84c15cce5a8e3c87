// The page's behaviour over time: service messages, user actions and timers; each requested
// command runs through dispatch.js.
// DOM-free: rendering, the clock, timers, storage and the host are injected. `render()` only asks
// for a render (see render_scheduler.js); `holdRender()` keeps renders back while a command runs.
import { DesktopServiceClient, failureText } from './protocol.js';
import { isPermissionError, isPresentationEnded, isServiceExitNotice, isServiceRestartNotice } from './errors.js';
import { isWatchReady } from './readiness.js';
import { canOpenSettings, canRequestPermission, parseInputPermission } from './input_permission.js';
import { targetChoices, targetLabel } from './targets.js';
import { NO_PAIRING_CODE, STORAGE_KEYS, addLog, writeStored } from './state.js';
import { buildDiagnosticsText, commandActionLabel, detectedTargetsText, titleCase } from './wording.js';
import { DISPATCH_TEXTS, createDispatchFlow } from './dispatch.js';
import { createModeChange } from './mode_change.js';

export const TEXTS = Object.freeze({
  ...DISPATCH_TEXTS,
  sidecarStopped: 'SIDECAR_STOPPED: The desktop service stopped unexpectedly.',
  slideControlFailed: 'Slide control failed',
  confirmNewCode: 'Generate a new pairing code?\nThe current watch connection will end.',
  confirmDisconnect: 'Disconnect the current watch?\nYou will need a new pairing code to reconnect.',
  inputAllowed: 'The desktop allows Cuevane to send slide keys.',
  inputRequested: 'Cuevane asked the desktop for permission to send slide keys. Accept its remote control request.',
});

const TARGET_REFRESH_MS = 5000;
const ACCESSIBILITY_CHECK_MS = 2000;
const COPY_LABEL_MS = 2000;
const EXPIRY_GRACE_MS = 50;
const MAX_TIMER_DELAY_MS = 2147483647;
// A requested command runs on its own and renders as it goes; later messages are handled meanwhile.
const RENDERS_BY_ITSELF = new Set(['input_dispatch_requested']);

export function createController(deps) {
  const { state, bridge, storage, clock, timers } = deps;
  const render = () => deps.render();
  const holdRender = () => (deps.holdRender ? deps.holdRender() : () => {});
  const log = (level, message) => addLog(state, level, message, clock.now());
  let pairingTimer = null;
  let copyLabelTimer = null;

  const client = new DesktopServiceClient(bridge, (message) => handleServiceMessage(message));
  const modeChange = createModeChange({ state, client, render, reportFailure });
  const dispatchRequestedCommand = createDispatchFlow({
    state, bridge, client, storage, log, render, holdRender, describeInputPermission: refreshInputPermission,
  });

  /**
   * Asks the host how it words what blocks key input. A host that cannot tell leaves the page with
   * its Accessibility wording.
   */
  async function refreshInputPermission() {
    let permission = null;
    try {
      permission = parseInputPermission(await bridge.describeInputPermission());
    } catch {
      return;
    }
    if (!permission || JSON.stringify(permission) === JSON.stringify(state.inputPermission)) return;
    state.inputPermission = permission;
    render();
  }

  function cancelPairingTimer() {
    if (pairingTimer !== null) timers.clearTimeout(pairingTimer);
    pairingTimer = null;
  }

  function schedulePairingExpiry() {
    cancelPairingTimer();
    const delay = Math.min(MAX_TIMER_DELAY_MS,
      Math.max(0, state.pairingCodeExpiresAt - clock.now() + EXPIRY_GRACE_MS));
    pairingTimer = timers.setTimeout(onPairingCodeExpiry, delay);
  }

  // A render leaves an open selector list alone (see view.js), so the expiry shows at once.
  function onPairingCodeExpiry() {
    pairingTimer = null;
    render();
  }

  function applyConnectionMode(mode) {
    const changed = state.connectionMode !== mode;
    state.connectionMode = mode;
    state.lastError = '';
    if (!changed) return;
    state.watchStatus = 'disconnected';
    state.watchHasConnected = false;
    state.lastAction = null;
    state.dispatchedCommands = [];
    if (mode === 'direct_bluetooth' || mode === 'relay') {
      state.pairingCode = NO_PAIRING_CODE;
      state.pairingCodeExpiresAt = null;
      state.phoneRemote = null;
      cancelPairingTimer();
    }
    log('info', `Connection mode: ${titleCase(mode)}.`);
  }

  // The service is gone: whatever it reported is stale at once (no relay, no watch, no acknowledgement
  // to come); the host brings it back in the same mode and, over the relay, the same session.
  function applyServiceLost() {
    state.sidecarStatus = 'stopped';
    state.relayStatus = 'idle';
    state.bluetoothStatus = 'starting';
    state.bluetoothDetail = '';
    state.watchStatus = 'waiting';
    state.dispatchedCommands = [];
    modeChange.serviceLost();
  }

  function applyAcknowledgement({ message, commandId, status, executedAt }) {
    const label = commandActionLabel(state.dispatchedCommands.shift());
    if (status === 'executed' && label) state.lastAction = { label, at: executedAt };
    const ended = status === 'failed' && isPresentationEnded(message);
    const answered = state.lastAnsweredFailure;
    if (ended || status === 'executed') state.lastError = '';
    else if (message !== undefined) state.lastError = answered && answered.answered === message ? answered.shown : message;
    else if (state.lastError === '') state.lastError = TEXTS.slideControlFailed;
    if (ended) {
      log('info', `Command ${commandId}: Presentation ended.`);
      return;
    }
    const suffix = message !== undefined ? ` - ${message}` : '';
    log(status === 'executed' ? 'info' : 'error', `Command ${commandId}: ${titleCase(status)}${suffix}`);
  }

  // What each message from the service does to the page, by its type (the parser's table in
  // protocol.js lists the same types); a type without a handler changes nothing.
  const serviceMessageHandlers = {
    input_dispatch_requested(message) {
      dispatchRequestedCommand(message.requestId, message.command, message.transport);
    },
    sidecar_ready(message) {
      state.relayUrl = message.relayUrl;
      if (modeChange.serviceReady()) {
        // A new service: the user's choice that the last one never answered went to it.
        state.sidecarStatus = 'ready';
        return;
      }
      // Told again on request (report_status) while the service runs: the mode in force follows
      // in connection_mode, and "ready" is no news.
      if (state.sidecarStatus === 'ready') return;
      state.sidecarStatus = 'ready';
      state.connectionMode = message.defaultMode;
      log('info', `Desktop service ready. Default mode: ${titleCase(message.defaultMode)}.`);
    },
    connection_mode(message) {
      modeChange.confirmed();
      applyConnectionMode(message.mode);
    },
    ble_status(message) {
      state.bluetoothStatus = message.status.replaceAll('_', ' ');
      state.bluetoothDetail = message.message ?? '';
      const suffix = message.message !== undefined ? ` - ${message.message}` : '';
      const level = message.status === 'failed' || message.status === 'unsupported' ? 'error' : 'info';
      log(level, `Bluetooth: ${titleCase(message.status)}${suffix}`);
    },
    input_status(message) {
      state.inputStatus = message.input.state;
      state.inputDetail = message.input.message;
      if (message.input.state === 'ready') checkAccessibility();
      log(message.input.state === 'ready' ? 'info' : 'error',
        `Input control: ${titleCase(message.input.state)} - ${message.input.message}`);
    },
    session(message) {
      state.pairingCode = message.pairingCode;
      state.pairingCodeExpiresAt = message.pairingCodeExpiresAt;
      state.phoneRemote = message.phoneRemote ?? null;
      schedulePairingExpiry();
      state.watchStatus = 'waiting_for_pairing';
      state.watchHasConnected = false;
      state.lastError = '';
      log('info', 'Relay session created; pairing code is available in the pairing panel.');
    },
    session_cleared() {
      state.pairingCode = NO_PAIRING_CODE;
      state.pairingCodeExpiresAt = null;
      state.phoneRemote = null;
      cancelPairingTimer();
      state.watchStatus = 'disconnected';
      state.watchHasConnected = false;
      log('info', 'Relay session ended.');
    },
    relay_status(message) {
      state.relayStatus = message.status;
      log(message.status === 'failed' || message.status === 'disconnected' ? 'error' : 'info',
        `Relay: ${titleCase(message.status)}.`);
    },
    watch_status(message) {
      state.watchStatus = message.status;
      if (['connected', 'command_received', 'command_acknowledged'].includes(message.status)) {
        state.watchHasConnected = true;
      }
      log('info', `Watch: ${titleCase(message.status)}.`);
    },
    command_acknowledged: applyAcknowledgement,
    error(message) {
      if (isServiceRestartNotice(message.message)) {
        // True, and not a dead end: the window says the service is on its way back.
        state.sidecarStatus = 'starting';
        state.lastError = message.message;
        log('info', message.message);
        return;
      }
      if (isServiceExitNotice(message.message)) {
        // The service died: without this the window would keep saying "Ready to present" (and
        // "Connected") with nobody left to hear the watch.
        applyServiceLost();
      } else if (state.connectionMode === 'starting' && !modeChange.waiting()) {
        // An error while starting (or while a mode change is pending) means the service failed.
        state.sidecarStatus = 'error';
        state.connectionMode = 'stopped';
      }
      state.lastError = message.message;
      log('error', message.message);
    },
    sidecar_stopped() {
      state.sidecarStatus = 'stopped';
      state.lastError = TEXTS.sidecarStopped;
      log('info', 'Desktop service stopped.');
    },
  };

  function handleServiceMessage(message) {
    if (!Object.prototype.hasOwnProperty.call(serviceMessageHandlers, message.type)) return;
    serviceMessageHandlers[message.type](message);
    if (!RENDERS_BY_ITSELF.has(message.type)) render();
  }

  // A stored or chosen target this platform does not offer gives way to Automatic.
  function fallBackFromUnlistedTarget(targets) {
    const id = state.selectedTargetId;
    if (id === 'automatic' || targets.some((t) => t && t.id === id)) return;
    log('info', `${targetLabel(id)} is not available on this computer; using Automatic.`);
    state.selectedTargetId = 'automatic';
    writeStored(storage, STORAGE_KEYS.presentationTargetId, 'automatic');
  }

  // Runs in the background whatever has the focus: the target selector is not redrawn while the
  // user has it (view.js), so detection stays fresh without closing an open list.
  async function refreshTargets(options = {}) {
    const showProgress = options.showProgress !== false;
    if (showProgress) {
      state.targetRefreshInProgress = true;
      render();
    }
    try {
      const targets = await bridge.listPresentationTargets();
      if (!Array.isArray(targets)) throw new Error('The host answered the target list with something other than a list.');
      const changed = JSON.stringify(targets) !== JSON.stringify(state.presentationTargets)
        || state.lastTargetRefreshAt === null;
      state.presentationTargets = targets;
      state.lastTargetRefreshAt = clock.now();
      fallBackFromUnlistedTarget(targets);
      if (showProgress) log('info', `Presentation targets refreshed. ${detectedTargetsText(targets)}`);
      else if (!changed) return;
    } catch (error) {
      log('error', `Target detection failed: ${failureText(error)}`);
    }
    if (showProgress) state.targetRefreshInProgress = false;
    render();
  }

  async function checkAccessibility() {
    const before = [state.accessibilityStatus, state.lastError];
    try {
      const trusted = (await bridge.checkAccessibilityPermission()) === true;
      state.accessibilityStatus = trusted ? 'granted' : 'denied';
      if (trusted && isPermissionError(state.lastError)) state.lastError = '';
      // The words for the cause follow the answer (a display can go, XTEST can be switched off). While
      // keys are blocked the cause can change without the answer changing (a Wayland desktop's
      // dialog declined), so it is asked for on every check then: this poll is what shows it.
      if (state.inputPermission && (!trusted || state.inputPermission.trusted !== trusted)) {
        await refreshInputPermission();
      }
    } catch (error) {
      state.accessibilityStatus = 'error';
      state.lastError = `ACCESSIBILITY_STATUS_UNAVAILABLE: ${failureText(error)}`;
    }
    if (state.accessibilityStatus !== before[0] || state.lastError !== before[1]) render();
  }

  async function requestAccessibility() {
    try {
      const trusted = (await bridge.requestAccessibilityPermission()) === true;
      state.accessibilityStatus = trusted ? 'granted' : 'denied';
      if (trusted && isPermissionError(state.lastError)) state.lastError = '';
      if (canOpenSettings(state.inputPermission)) {
        if (trusted) log('info', 'macOS confirmed Accessibility trust for this Cuevane app.');
        else {
          log('error', 'macOS did not confirm Accessibility trust for this running Cuevane app. '
            + 'Re-enable the permission in Settings, then quit and reopen Cuevane.');
        }
        await bridge.openAccessibilitySettings();
      } else {
        // A Wayland desktop answers in its own dialog; the permission checks see the outcome.
        if (trusted) log('info', TEXTS.inputAllowed);
        else if (canRequestPermission(state.inputPermission)) log('info', TEXTS.inputRequested);
        await refreshInputPermission();
      }
    } catch (error) {
      state.lastError = failureText(error);
      log('error', state.lastError);
    }
    render();
  }

  function reportFailure(prefix, error) {
    state.lastError = failureText(error);
    log('error', `${prefix}${state.lastError}`);
    render();
  }

  const changeConnectionMode = (request) => modeChange.change(request);

  const requests = {
    relay: () => changeConnectionMode(() => client.newSession()),
    directBluetooth: () => changeConnectionMode(() => client.startDirectBluetooth()),
  };

  // A button's or a recovery action's request: a failed send is reported too, so a click is never
  // silently lost.
  async function sendRequest(send, failurePrefix = 'Request failed: ') {
    try {
      await send();
    } catch (error) {
      reportFailure(failurePrefix, error);
    }
  }

  // The person's answer to a confirmation; a failing dialog is reported and counts as no.
  async function askToConfirm(text) {
    try {
      return (await bridge.confirm(text)) === true;
    } catch (error) {
      reportFailure('Request failed: ', error);
      return false;
    }
  }

  async function confirmNewPairingCode() {
    if (isWatchReady(state) && !(await askToConfirm(TEXTS.confirmNewCode))) return;
    await sendRequest(() => client.newSession({ force: true }));
  }

  async function confirmDisconnect() {
    if (await askToConfirm(TEXTS.confirmDisconnect)) await sendRequest(() => client.disconnect());
  }

  const runRecoverySend = (send) => sendRequest(send, 'Recovery action failed: ');

  function runRecoveryAction(action) {
    switch (action) {
      case 'open_accessibility': return requestAccessibility();
      case 'restart_bluetooth': return runRecoverySend(() => client.restartDirectBluetooth());
      case 'refresh_targets': return refreshTargets({ showProgress: true });
      case 'select_target': if (deps.focusTargetSelector) deps.focusTargetSelector(); return Promise.resolve();
      case 'new_pairing_code': return runRecoverySend(() => client.newSession());
      case 'retry_relay': return requests.relay();
      default: return Promise.resolve();
    }
  }

  async function copyDiagnostics() {
    try {
      await bridge.copyText(buildDiagnosticsText(state));
      state.diagnosticsCopyStatus = 'Copied';
      log('info', 'Sanitized diagnostics copied to the clipboard.');
    } catch (error) {
      state.diagnosticsCopyStatus = 'Copy failed';
      log('error', `Could not copy diagnostics: ${failureText(error)}`);
    }
    render();
    // A second copy restarts the two seconds rather than being cut short by the first timer.
    if (copyLabelTimer !== null) timers.clearTimeout(copyLabelTimer);
    copyLabelTimer = timers.setTimeout(() => {
      copyLabelTimer = null;
      state.diagnosticsCopyStatus = '';
      render();
    }, COPY_LABEL_MS);
  }

  function selectTarget(id) {
    const listedYet = state.lastTargetRefreshAt !== null;
    if (!targetChoices(state.presentationTargets, state.selectedTargetId, listedYet).some((c) => c.id === id)) return;
    state.selectedTargetId = id;
    writeStored(storage, STORAGE_KEYS.presentationTargetId, id);
    state.lastError = '';
    render();
  }

  const whenIdle = (action) => () => (state.activeDispatches > 0 ? Promise.resolve() : action());

  const checkAccessibilityIfReady = () => {
    if (state.inputStatus === 'ready') checkAccessibility();
  };

  function startTimers() {
    timers.setInterval(() => refreshTargets({ showProgress: false }), TARGET_REFRESH_MS);
    timers.setInterval(checkAccessibilityIfReady, ACCESSIBILITY_CHECK_MS);
  }

  return {
    state,
    client,
    handleServiceMessage,
    dispatchRequestedCommand,
    refreshTargets,
    refreshInputPermission,
    checkAccessibility,
    requestAccessibility,
    changeConnectionMode,
    confirmNewPairingCode,
    confirmDisconnect,
    runRecoveryAction,
    copyDiagnostics,
    onPairingCodeExpiry,
    selectTarget,
    startTimers,
    onWindowFocus: checkAccessibilityIfReady,
    // These buttons are disabled while a command runs; the view may not show that yet (renders wait
    // for the command), so a click that gets through is ignored here too.
    chooseRelay: whenIdle(requests.relay),
    chooseDirectBluetooth: whenIdle(requests.directBluetooth),
    restartBluetooth: whenIdle(() => sendRequest(() => client.restartDirectBluetooth())),
    toggleOverflowMenu() { state.overflowMenuOpen = !state.overflowMenuOpen; render(); },
    closeOverflowMenu() {
      if (!state.overflowMenuOpen) return;
      state.overflowMenuOpen = false;
      render();
    },
    disconnectFromMenu() {
      state.overflowMenuOpen = false;
      render();
      return confirmDisconnect();
    },
    toggleDiagnostics() { state.diagnosticsExpanded = !state.diagnosticsExpanded; render(); },
    clearLogs() { state.logs = []; render(); },
  };
}

