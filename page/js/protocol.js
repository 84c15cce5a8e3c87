// The JSON-line protocol between this page and the desktop service (cuevane-hub), relayed by the
// host. Validation is strict: every message is checked field by field in a fixed order, and the
// first failure is reported with a fixed text so the user and the logs see the same wording.

export const CONNECTION_MODES = ['direct_bluetooth', 'relay', 'stopped'];
export const TRANSPORTS = ['direct_bluetooth', 'relay'];
export const BLUETOOTH_STATUSES = [
  'starting', 'advertising', 'connected', 'disconnected', 'powered_off',
  'unauthorized', 'unavailable', 'unsupported', 'failed', 'stopped',
];
export const RELAY_STATUSES = ['idle', 'connecting', 'connected', 'disconnected', 'reconnecting', 'failed', 'stopped'];
export const WATCH_STATUSES = ['waiting_for_pairing', 'connected', 'disconnected', 'command_received', 'command_acknowledged'];
export const INPUT_STATES = ['ready', 'unsupported'];
export const PRESENTATION_COMMANDS = [
  'START_PRESENTATION', 'NEXT_SLIDE', 'PREVIOUS_SLIDE', 'END_PRESENTATION', 'TOGGLE_BLACK_SCREEN', 'PING',
];
export const COMMAND_OUTCOMES = ['executed', 'failed'];

// Field kinds: string, number (finite), optional (string when present), a vocabulary array,
// 'input' (the nested object of input_status) or 'phone_remote' (session's, optional).
const MESSAGE_FIELDS = {
  sidecar_ready: [['relayUrl', 'string'], ['defaultMode', TRANSPORTS]],
  connection_mode: [['mode', CONNECTION_MODES]],
  ble_status: [['status', BLUETOOTH_STATUSES], ['message', 'optional']],
  input_status: [['input', 'input']],
  session: [
    ['sessionId', 'string'], ['pairingCode', 'string'],
    ['expiresAt', 'number'], ['pairingCodeExpiresAt', 'number'], ['phoneRemote', 'phone_remote'],
  ],
  session_cleared: [],
  sidecar_stopped: [],
  relay_status: [['status', RELAY_STATUSES]],
  watch_status: [['status', WATCH_STATUSES]],
  command_acknowledged: [
    ['message', 'optional'], ['commandId', 'string'], ['status', COMMAND_OUTCOMES], ['executedAt', 'number'],
  ],
  input_dispatch_requested: [['requestId', 'string'], ['command', PRESENTATION_COMMANDS], ['transport', TRANSPORTS]],
  error: [['message', 'string']],
};

const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
const isPlainObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

/** Raised for a message that fails validation; its message is the user-facing text. */
export class ServiceMessageError extends Error {}

function checkField(type, name, kind, raw) {
  const value = raw[name];
  const fail = (suffix) => { throw new ServiceMessageError(`${type}.${name} ${suffix}`); };
  if (kind === 'string') {
    if (typeof value !== 'string') fail('must be a string');
    return value;
  }
  if (kind === 'number') {
    if (typeof value !== 'number' || !Number.isFinite(value)) fail('must be a finite number');
    return value;
  }
  if (kind === 'optional') {
    if (!hasOwn(raw, name)) return undefined;
    if (typeof value !== 'string') fail('must be a string when provided');
    return value;
  }
  if (kind === 'input') {
    if (!isPlainObject(value)) throw new ServiceMessageError('input_status.input must be an object');
    const { state, backend, message } = value;
    if (!INPUT_STATES.includes(state) || typeof backend !== 'string' || typeof message !== 'string') {
      throw new ServiceMessageError('input_status.input has invalid fields');
    }
    return { state, backend, message };
  }
  if (kind === 'phone_remote') {
    if (!hasOwn(raw, name)) return undefined;
    return checkPhoneRemote(value);
  }
  // A vocabulary: the string rule first, then membership.
  if (typeof value !== 'string') fail('must be a string');
  if (!kind.includes(value)) fail('has an unsupported value');
  return value;
}

// The phone remote of a relay session: its address, and a QR code of a size QR codes come in
// (21 to 177 modules a side, in steps of 4) with one 0 or 1 per module.
function checkPhoneRemote(value) {
  const fail = () => { throw new ServiceMessageError('session.phoneRemote has invalid fields'); };
  if (!isPlainObject(value)) fail();
  const { url, qrSize, qrModules, loopbackOnly } = value;
  if (typeof url !== 'string' || !/^https?:\/\/\S+$/.test(url) || typeof loopbackOnly !== 'boolean') fail();
  if (!Number.isInteger(qrSize) || qrSize < 21 || qrSize > 177 || (qrSize - 17) % 4 !== 0) fail();
  if (typeof qrModules !== 'string' || qrModules.length !== qrSize * qrSize || !/^[01]*$/.test(qrModules)) fail();
  return { url, qrSize, qrModules, loopbackOnly };
}

/**
 * Validates one service line. Returns the typed message (only the known fields, absent optional
 * fields left out) or throws: a SyntaxError from JSON.parse, or a ServiceMessageError.
 */
export function parseServiceMessage(text) {
  const raw = JSON.parse(text);
  if (!isPlainObject(raw) || !hasOwn(raw, 'type')) {
    throw new ServiceMessageError('Desktop service message must be a JSON object with a type field');
  }
  const { type } = raw;
  if (typeof type !== 'string' || !hasOwn(MESSAGE_FIELDS, type)) {
    throw new ServiceMessageError(`Unknown desktop service message: ${describeValue(type)}`);
  }
  const message = { type };
  for (const [name, kind] of MESSAGE_FIELDS[type]) {
    const value = checkField(type, name, kind, raw);
    if (value !== undefined) message[name] = value;
  }
  return message;
}

// The text form of a non-string `type`, as a script would print it (7 -> "7", null -> "null").
function describeValue(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'object' && value !== null) return JSON.stringify(value);
  return String(value);
}

/** The text of anything that failed: an error's message, or the value's own text. */
export function failureText(failure) {
  if (failure instanceof Error) return failure.message;
  if (isPlainObject(failure) && typeof failure.message === 'string') return failure.message;
  if (typeof failure === 'string') return failure;
  if (failure === undefined) return 'Unknown failure';
  try {
    return typeof failure === 'object' ? JSON.stringify(failure) : String(failure);
  } catch {
    return String(failure);
  }
}

// Page-to-service messages, compact JSON with `type` first and members in wire order.
export const serviceRequests = {
  newSession: (options = {}) => JSON.stringify(
    options.force === undefined ? { type: 'new_session' } : { type: 'new_session', force: options.force },
  ),
  disconnect: () => JSON.stringify({ type: 'disconnect' }),
  startDirectBluetooth: () => JSON.stringify({ type: 'start_direct_bluetooth' }),
  restartDirectBluetooth: () => JSON.stringify({ type: 'restart_direct_bluetooth' }),
  reportStatus: () => JSON.stringify({ type: 'report_status' }),
  inputDispatchResult: (requestId, status, message) => JSON.stringify(
    message === undefined
      ? { type: 'input_dispatch_result', requestId, status }
      : { type: 'input_dispatch_result', requestId, status, message },
  ),
};

/**
 * The only way page code talks to the desktop service. `bridge` provides listen/start/send/
 * shutdown (see createHostBridge); `onMessage` receives every validated message, and an `error`
 * message for every line or start-up step that failed.
 */
export class DesktopServiceClient {
  constructor(bridge, onMessage) {
    this.bridge = bridge;
    this.onMessage = onMessage;
    this.listening = false;
    this.unlisten = null;
  }

  reportFailure(failure) {
    this.onMessage({ type: 'error', message: failureText(failure) });
  }

  handlePayload(payload) {
    let message;
    try {
      message = parseServiceMessage(payload);
    } catch (failure) {
      this.reportFailure(failure);
      return;
    }
    try {
      const handled = this.onMessage(message);
      // An asynchronous handler's failure is reported the same way as a synchronous one.
      if (handled && typeof handled.then === 'function') handled.catch((failure) => this.reportFailure(failure));
    } catch (failure) {
      this.reportFailure(failure);
    }
  }

  async start() {
    if (this.listening) return;
    try {
      // Subscribe first so no line the service prints while starting is lost.
      this.unlisten = await this.bridge.listen((payload) => this.handlePayload(payload));
      this.listening = true;
    } catch (failure) {
      this.reportFailure(failure);
      return;
    }
    try {
      await this.bridge.start();
      // The service may have been running before this page (the page was reloaded after its web
      // process ended): it tells its current state again.
      await this.bridge.send(serviceRequests.reportStatus());
    } catch (failure) {
      this.reportFailure(failure);
    }
  }

  async stop() {
    if (this.unlisten) {
      const unlisten = this.unlisten;
      this.unlisten = null;
      unlisten();
    }
    this.listening = false;
    await this.bridge.shutdown();
  }

  /** Starts the service now if the host runs none (it may be bringing one back after a failure). */
  startService() { return this.bridge.start(); }

  newSession(options) { return this.bridge.send(serviceRequests.newSession(options)); }
  disconnect() { return this.bridge.send(serviceRequests.disconnect()); }
  startDirectBluetooth() { return this.bridge.send(serviceRequests.startDirectBluetooth()); }
  restartDirectBluetooth() { return this.bridge.send(serviceRequests.restartDirectBluetooth()); }
  inputDispatchResult(requestId, status, message) {
    return this.bridge.send(serviceRequests.inputDispatchResult(requestId, status, message));
  }
}
