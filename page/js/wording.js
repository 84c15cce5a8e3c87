// Every text the page shows for a state. Pure: the page state and the current time are passed in;
// only time-of-day formatting reads the user's locale.
import { catalogueEntry, resolvePresentationTarget } from './targets.js';
import { classifyError } from './errors.js';
import { isPairingCodeExpired, isPermissionBlocked } from './readiness.js';

export function titleCase(text) {
  return String(text).replaceAll('_', ' ').split(' ')
    .filter((piece) => piece !== '')
    .map((piece) => piece.charAt(0).toUpperCase() + piece.slice(1))
    .join(' ');
}

const status = (label, tone, detail = '') => ({ label, tone, detail });

function describeTransportStatus(kind, value, detail) {
  const relay = kind === 'relay';
  switch (value) {
    case 'connected': return status('Connected', 'good', detail);
    case 'starting': case 'connecting': case 'reconnecting':
      return status(value === 'reconnecting' ? 'Reconnecting' : 'Connecting', 'waiting', detail);
    case 'idle': case 'stopped': return status(value === 'stopped' ? 'Stopped' : 'Not started', 'neutral', detail);
    case 'powered off': return status('Bluetooth unavailable', 'bad', 'Turn on Bluetooth and try again.');
    case 'unauthorized': return status('Bluetooth permission required', 'bad', 'Allow Bluetooth access for Cuevane.');
    case 'unsupported': return status('Bluetooth unavailable', 'bad', detail);
    case 'failed': case 'disconnected': case 'unavailable':
      return relay
        ? status('Relay unavailable', 'bad', 'Check your internet connection and try again.')
        : status('Bluetooth unavailable', 'bad', detail);
    default: return status(titleCase(value), 'neutral', detail);
  }
}

/**
 * { label, tone, detail } for one status row. `permissionBlocked` is the page's
 * isPermissionBlocked, which only the input row reads.
 */
export function describeStatus(kind, value, detail = '', hasConnected = false, permissionBlocked = false) {
  if (kind === 'input') {
    if (value === 'ready') return permissionBlocked ? status('Permission required', 'bad') : status('Ready', 'good');
    return status('Needs attention', 'bad', detail);
  }
  if (kind === 'watch') {
    if (['connected', 'command_acknowledged', 'command_received'].includes(value)) return status('Connected', 'good');
    if (value === 'waiting_for_pairing' || value === 'waiting') {
      return status(hasConnected ? 'Reconnecting' : 'Waiting', 'waiting');
    }
    if (value === 'disconnected') {
      return hasConnected ? status('Disconnected', 'bad') : status('Not connected', 'waiting');
    }
    return status('Not paired', 'waiting');
  }
  if (kind === 'bluetooth' && value === 'advertising') {
    return status('Waiting for watch', 'waiting', 'Open Cuevane on your watch.');
  }
  return describeTransportStatus(kind, value, detail);
}

export const describeWatch = (state) => describeStatus('watch', state.watchStatus, '', state.watchHasConnected);
export const describeInput = (state) =>
  describeStatus('input', state.inputStatus, state.inputDetail, false, isPermissionBlocked(state));

export function describeTransport(state) {
  switch (state.connectionMode) {
    case 'relay': return describeStatus('relay', state.relayStatus, 'Relay is ready for your watch.');
    case 'direct_bluetooth': return describeStatus('bluetooth', state.bluetoothStatus, state.bluetoothDetail);
    case 'stopped': return status('Stopped', 'neutral', 'Choose a connection mode to start again.');
    default: return status('Starting', 'waiting', 'Preparing the desktop connection.');
  }
}

export function connectionModeHeading(mode) {
  switch (mode) {
    case 'relay': return 'Relay';
    case 'direct_bluetooth': return 'Direct Bluetooth';
    case 'stopped': return 'Connection stopped';
    default: return 'Starting Cuevane';
  }
}

export function formatPairingCode(code) {
  return /^[0-9]{6}$/.test(code) ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
}

const pad2 = (n) => String(n).padStart(2, '0');

// Building a locale formatter costs far more than using one, and the log shows up to 80 times per
// render: keep one per field set for the page's lifetime.
const timeFormats = new Map();

function timeFormat(withSeconds, clock24) {
  const key = `${withSeconds}/${clock24}`;
  if (!timeFormats.has(key)) {
    const options = { hour: '2-digit', minute: '2-digit' };
    if (withSeconds) options.second = '2-digit';
    if (clock24) options.hourCycle = 'h23';
    let format = null;
    try {
      format = new Intl.DateTimeFormat(undefined, options);
    } catch {
      format = null; // no usable locale data: the fixed form below
    }
    timeFormats.set(key, format);
  }
  return timeFormats.get(key);
}

/**
 * Local time of day in the user's locale, two-digit fields; with or without seconds.
 * `clock24` keeps the narrow log column free of AM/PM.
 */
export function formatTimeOfDay(ms, withSeconds = true, clock24 = false) {
  const date = new Date(ms);
  if (!Number.isFinite(date.getTime())) return ''; // beyond what a date can hold
  const format = timeFormat(withSeconds, clock24);
  if (format) return format.format(date);
  return [date.getHours(), date.getMinutes(), ...(withSeconds ? [date.getSeconds()] : [])].map(pad2).join(':');
}

export function pairingExpiryText(state, now) {
  if (state.pairingCodeExpiresAt === null || state.pairingCodeExpiresAt === undefined) return '';
  if (isPairingCodeExpired(state, now)) return 'This pairing code has expired. Generate a new one.';
  const time = formatTimeOfDay(state.pairingCodeExpiresAt, false);
  return time ? `Expires at ${time}.` : '';
}

export function relativeTime(at, now) {
  const seconds = Math.max(0, Math.floor((now - at) / 1000));
  if (seconds < 2) return 'just now';
  if (seconds < 60) return `${seconds}s ago`;
  return `${Math.floor(seconds / 60)}m ago`;
}

export function lastActionText(state, now) {
  if (!state.lastAction) return '';
  return `${state.lastAction.label} \u00b7 ${relativeTime(state.lastAction.at, now)}`;
}

const ACTION_LABELS = {
  START_PRESENTATION: 'Start command dispatched',
  NEXT_SLIDE: 'Next slide',
  PREVIOUS_SLIDE: 'Previous slide',
  END_PRESENTATION: 'Exit command dispatched',
  TOGGLE_BLACK_SCREEN: 'Black-screen key dispatched',
};

/** The "Last action" label of an acknowledged command; null for PING and anything unknown. */
export function commandActionLabel(command) {
  return Object.prototype.hasOwnProperty.call(ACTION_LABELS, command) ? ACTION_LABELS[command] : null;
}

export function refreshText(state) {
  if (state.targetRefreshInProgress) return 'Checking running presentation apps...';
  if (state.lastTargetRefreshAt === null || state.lastTargetRefreshAt === undefined) return 'Not checked yet.';
  return `Last checked ${formatTimeOfDay(state.lastTargetRefreshAt)}.`;
}

export function detectedTargetsText(targets) {
  const names = (Array.isArray(targets) ? targets : [])
    .filter((t) => t && t.running && t.id !== 'focused_window')
    .map((t) => t.displayName);
  return names.length === 0 ? 'No supported presentation apps detected.' : `Detected ${names.join(', ')}.`;
}

export const currentResolution = (state) =>
  resolvePresentationTarget(state.selectedTargetId, state.presentationTargets, state.lastSuccessfulTargetId);

/** Status labels and the error code only: nothing the user typed, no secrets, no log text. */
export function buildDiagnosticsText(state) {
  const resolution = currentResolution(state);
  const listedRecord = (Array.isArray(state.presentationTargets) ? state.presentationTargets : [])
    .find((t) => t && t.id === state.selectedTargetId);
  const selected = catalogueEntry(state.selectedTargetId)
    ?? (listedRecord && typeof listedRecord.displayName === 'string' ? listedRecord : null);
  const classification = classifyError(state.lastError);
  return [
    'Cuevane diagnostics',
    `Connection mode: ${titleCase(state.connectionMode)}`,
    `Transport: ${describeTransport(state).label}`,
    `Watch: ${describeWatch(state).label}`,
    `Input control: ${describeInput(state).label}`,
    `Accessibility: ${titleCase(state.accessibilityStatus)}`,
    `Selected target: ${selected ? selected.displayName : 'Unknown'}`,
    `Resolved target: ${resolution.label}`,
    `Target status: ${titleCase(resolution.status)}`,
    `Desktop service: ${titleCase(state.sidecarStatus)}`,
    `Last error: ${classification ? classification.code : 'none'}`,
  ].join('\n');
}

export function escapeHtml(text) {
  return String(text)
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;')
    .replaceAll("'", '&#39;');
}

// The phone remote beside the pairing code: how to open it, and why a phone may not reach it.
export const PHONE_REMOTE_TEXTS = Object.freeze({
  title: 'Or use a phone as the remote',
  howTo: 'Scan the QR code with the phone\'s camera, or open this address on the phone and enter the code:',
  loopbackOnly: 'A phone cannot reach this relay: it listens on this computer only. For a phone on the same '
    + 'network, run the relay on this computer\'s network address (cuevane-relay --listen ADDRESS:8787 '
    + '--public-url http://ADDRESS:8787) and point Cuevane at it (CUEVANE_RELAY_URL=ws://ADDRESS:8787).',
});
