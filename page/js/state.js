// The page state: one mutable record for the page's lifetime. Only the selected target and the
// black-screen belief survive a reload, through the injected key-value storage.
import { isWellFormedTargetId } from './targets.js';

export const STORAGE_KEYS = Object.freeze({
  presentationTargetId: 'cuevane.presentationTargetId',
  blackScreenActive: 'cuevane.blackScreenActive',
});
export const NO_PAIRING_CODE = '------';
export const LOG_LIMIT = 80;

// Storage can be missing or refuse access (private modes, quotas): the page then simply forgets.
export function readStored(storage, key) {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

export function writeStored(storage, key, value) {
  try {
    if (storage) storage.setItem(key, value);
  } catch {
    // Not remembering a preference is not worth interrupting the user for.
  }
}

export function createPageState(storage) {
  const storedTarget = readStored(storage, STORAGE_KEYS.presentationTargetId);
  return {
    connectionMode: 'starting',
    bluetoothStatus: 'starting',
    bluetoothDetail: '',
    relayStatus: 'idle',
    watchStatus: 'waiting',
    pairingCode: NO_PAIRING_CODE,
    pairingCodeExpiresAt: null,
    phoneRemote: null, // how a phone pairs with the current code (protocol.js checkPhoneRemote)
    inputStatus: 'checking',
    inputDetail: '',
    accessibilityStatus: 'checking',
    inputPermission: null, // the host's description of what blocks key input (input_permission.js)
    blackScreenActive: readStored(storage, STORAGE_KEYS.blackScreenActive) === 'true',
    sidecarStatus: 'starting',
    relayUrl: '',
    lastError: '',
    // The last failure the page answered in words of its own, and how it shows it: the service's
    // acknowledgement repeats the words and must not turn the notice into an unclassified one.
    lastAnsweredFailure: null,
    lastAction: null,
    watchHasConnected: false,
    diagnosticsExpanded: false,
    diagnosticsCopyStatus: '',
    overflowMenuOpen: false,
    dispatchedCommands: [],
    selectedTargetId: isWellFormedTargetId(storedTarget) ? storedTarget : 'automatic',
    presentationTargets: [],
    lastSuccessfulTargetId: null,
    targetRefreshInProgress: false,
    activeDispatches: 0,
    lastTargetRefreshAt: null,
    logs: [],
    logSerial: 0,
  };
}

/** Newest first, capped so a render stays small however long the page runs. */
export function addLog(state, level, message, now) {
  // The serial tells entries apart across renders, so a new one is added without redrawing the rest.
  state.logSerial = (state.logSerial ?? 0) + 1;
  state.logs.unshift({ at: now, level, message: String(message), id: state.logSerial });
  if (state.logs.length > LOG_LIMIT) state.logs.length = LOG_LIMIT;
}
