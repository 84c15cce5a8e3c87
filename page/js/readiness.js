// What the user has to do next before slides can be controlled, and the predicates on the page
// state that decide it. Pure: the current time is passed in.
import { classifyError, errorRules, isPermissionError } from './errors.js';
import {
  INPUT_PERMISSION_CODE, REQUEST_LABEL, canOpenSettings, canRequestPermission, permissionWords,
} from './input_permission.js';
import { NO_PAIRING_CODE } from './state.js';

const WATCH_READY = ['connected', 'command_received', 'command_acknowledged'];

export const isWatchReady = (state) => WATCH_READY.includes(state.watchStatus);

export function isTransportReady(state) {
  if (state.connectionMode === 'direct_bluetooth') return state.bluetoothStatus === 'connected';
  if (state.connectionMode === 'relay') return state.relayStatus === 'connected';
  return false;
}

export const isPermissionBlocked = (state) =>
  state.accessibilityStatus === 'denied' || isPermissionError(state.lastError);

export function isReadyToPresent(state, resolutionStatus) {
  return state.sidecarStatus === 'ready'
    && isTransportReady(state)
    && isWatchReady(state)
    && state.inputStatus === 'ready'
    && state.accessibilityStatus === 'granted'
    && !isPermissionBlocked(state)
    && resolutionStatus !== 'not_running'
    && resolutionStatus !== 'ambiguous';
}

/** A code counts as expired from the exact millisecond of its expiry on. */
export const isPairingCodeExpired = (state, now) =>
  state.pairingCodeExpiresAt !== null && state.pairingCodeExpiresAt !== undefined && now >= state.pairingCodeExpiresAt;

export const isPairingCodeAvailable = (state, now) =>
  state.pairingCode !== NO_PAIRING_CODE && !isPairingCodeExpired(state, now);

const BLUETOOTH_NEEDS_RESTORE = ['powered off', 'powered_off', 'unauthorized', 'unsupported', 'failed', 'disconnected', 'unavailable'];

// `attention`: the user has something to do (the tray says so); without it the page just waits.
const step = (title, detail, action = null, actionLabel = null) => ({ title, detail, action, actionLabel, attention: true });
const waiting = (title, detail) => ({ ...step(title, detail), attention: false });

/** The next thing to do, or null when nothing is left. */
export function describeReadiness(inputs) {
  const {
    connectionMode, transportReady, bluetoothStatus, watchReady, inputStatus,
    accessibilityReady, sidecarStatus, targetStatus, relayPairingCodeAvailable, permission = null,
  } = inputs;
  if (connectionMode === 'starting') return waiting('Preparing Cuevane', 'Starting the desktop connection.');
  if (sidecarStatus === 'starting') return waiting('Preparing Cuevane', 'Starting the desktop service.');
  if (sidecarStatus !== 'ready') return step('Desktop service unavailable', 'Quit and reopen Cuevane.');
  const checking = waiting('Checking slide control', 'Cuevane is checking the input-control backend.');
  if (inputStatus === 'checking') return checking;
  if (inputStatus !== 'ready') {
    return step('Slide control unavailable', 'Cuevane could not prepare the input-control backend.');
  }
  if (!accessibilityReady) {
    // Where there is no settings pane to open (Linux), the host's words name the cause and the cure.
    if (!canOpenSettings(permission)) {
      const words = permissionWords(permission);
      if (!words) return checking;
      return canRequestPermission(permission)
        ? step(words.title, words.detail, 'open_accessibility', REQUEST_LABEL)
        : step(words.title, words.detail);
    }
    return step('Allow slide control', 'Cuevane needs Accessibility permission to control presentations.',
      'open_accessibility', 'Open Settings');
  }
  if (connectionMode === 'direct_bluetooth' && !transportReady && BLUETOOTH_NEEDS_RESTORE.includes(bluetoothStatus)) {
    return step('Restore Bluetooth', 'Turn on or allow Bluetooth, then restart the connection.',
      'restart_bluetooth', 'Restart Bluetooth');
  }
  if (connectionMode === 'relay' && !transportReady) {
    return step('Reconnect Relay', 'Check your internet connection and reconnect.', 'retry_relay', 'Reconnect');
  }
  if (!transportReady) {
    return waiting('Connect your watch', 'Open Cuevane on your Garmin watch while the desktop connection starts.');
  }
  if (watchReady) {
    if (targetStatus === 'ambiguous') {
      return step('Choose a presentation', 'More than one supported presentation app is available.',
        'select_target', 'Choose target');
    }
    if (targetStatus === 'not_running') {
      return step('Open your presentation', 'Open the selected presentation app, then refresh.',
        'refresh_targets', 'Refresh targets');
    }
    return null;
  }
  if (connectionMode === 'relay' && !relayPairingCodeAvailable) {
    return step('Create a pairing code', 'Generate a code, then enter it on your Garmin watch.',
      'new_pairing_code', 'New pairing code');
  }
  return waiting('Connect your Garmin watch', connectionMode === 'relay'
    ? 'Enter the pairing code shown below on your watch.'
    : 'Open Cuevane on your watch to connect.');
}

/** The notice for the current state: a classified error first, else the next readiness step. */
export function describeNotice(state, targetStatus, now) {
  const classification = classifyError(state.lastError);
  if (classification) {
    const notice = {
      title: classification.title,
      detail: classification.detail,
      action: classification.recoveryAction,
      actionLabel: classification.recoveryLabel,
      tone: 'bad',
      code: classification.code,
      attention: true,
    };
    if (classification.category === 'permission' && !canOpenSettings(state.inputPermission)) {
      // No dead-end "Open Settings": the host's words say what the user can do instead. A refusal
      // of the engine's is shown with the cause as it is now (the user may have asked again since).
      const words = permissionWords(state.inputPermission);
      if (words) notice.title = words.title;
      if (words && (notice.detail === errorRules[0].fallbackDetail || state.lastError.startsWith(INPUT_PERMISSION_CODE))) {
        notice.detail = words.detail;
      }
      const ask = words !== null && canRequestPermission(state.inputPermission);
      notice.action = ask ? 'open_accessibility' : null;
      notice.actionLabel = ask ? REQUEST_LABEL : null;
    }
    return notice;
  }
  const readiness = describeReadiness({
    connectionMode: state.connectionMode,
    bluetoothStatus: state.bluetoothStatus,
    inputStatus: state.inputStatus,
    sidecarStatus: state.sidecarStatus,
    transportReady: isTransportReady(state),
    watchReady: isWatchReady(state),
    accessibilityReady: state.accessibilityStatus === 'granted' && !isPermissionBlocked(state),
    targetStatus,
    relayPairingCodeAvailable: isPairingCodeAvailable(state, now),
    permission: state.inputPermission,
  });
  if (!readiness) return null;
  return { ...readiness, tone: 'waiting', code: null };
}
