// Turns an error text from the host or the service into what the user is told: a title, a short
// explanation, a diagnostic code and the action that is most likely to help.

const includesAny = (text, needles) => {
  const lower = text.toLowerCase();
  return needles.some((needle) => lower.includes(needle.toLowerCase()));
};

// "ble" only as a whole word: letters, digits and "_" are word characters, so "able" and
// "BLE_FRAME" do not count but "BLE frame" does.
const BLE_WORD = /(^|[^A-Za-z0-9_])ble(?![A-Za-z0-9_])/i;

const rule = (matches, category, code, title, fallbackDetail, recoveryAction = null, recoveryLabel = null) => ({
  matches, category, code, title, fallbackDetail, recoveryAction, recoveryLabel,
});
const anyOf = (...needles) => (text) => includesAny(text, needles);

// Order matters: the first matching rule wins.
export const errorRules = Object.freeze([
  rule(anyOf('PRESENTATION_INPUT_PERMISSION_REQUIRED', 'ACCESSIBILITY_STATUS_UNAVAILABLE', 'accessibility',
    'assistive', 'not authorized to send', 'not allowed to send keystrokes', 'send keystrokes', '1002'),
  'permission', 'ACCESSIBILITY_REQUIRED', 'Input permission required',
  'Allow Cuevane to control slides in Accessibility Settings.', 'open_accessibility', 'Open Settings'),
  rule(anyOf('PRESENTATION_TARGET_NOT_RUNNING'), 'target', 'TARGET_NOT_RUNNING', 'Presentation app is not running',
    'Open the selected presentation app, then refresh targets.', 'refresh_targets', 'Refresh targets'),
  rule(anyOf('PRESENTATION_TARGET_AMBIGUOUS'), 'target', 'TARGET_AMBIGUOUS', 'Choose a presentation target',
    'Select the presentation you want Cuevane to control.', 'select_target', 'Choose target'),
  rule(anyOf('PRESENTATION_TARGET_ACTIVATION_FAILED'), 'target', 'TARGET_ACTIVATION_FAILED',
    'Could not activate presentation', 'Make sure the selected presentation app is open, then try again.',
    'refresh_targets', 'Refresh targets'),
  rule(anyOf('PRESENTATION_TARGET_SLIDESHOW_NOT_RUNNING'), 'target', 'SLIDESHOW_NOT_RUNNING',
    'Slideshow is not running', 'Start the slideshow in the selected presentation app, then try again.',
    'refresh_targets', 'Refresh targets'),
  rule(anyOf('PRESENTATION_TARGET_SCRIPT_FAILED'), 'target', 'TARGET_SCRIPT_FAILED', 'Could not control presentation',
    'Check the selected presentation and try again.', 'refresh_targets', 'Refresh targets'),
  rule((text) => includesAny(text, ['bluetooth']) || BLE_WORD.test(text), 'transport', 'BLE_UNAVAILABLE',
    'Bluetooth unavailable', 'Turn on Bluetooth, then restart the connection.', 'restart_bluetooth', 'Restart Bluetooth'),
  rule(anyOf('relay'), 'transport', 'RELAY_UNAVAILABLE', 'Relay unavailable',
    'Check your internet connection and reconnect.', 'retry_relay', 'Reconnect'),
  rule(anyOf('sidecar', 'desktop service'), 'lifecycle', 'SIDECAR_UNAVAILABLE', 'Desktop service unavailable',
    'Quit and reopen Cuevane.'),
  rule(anyOf('timeout', 'timed out'), 'command', 'COMMAND_TIMEOUT', 'Slide command timed out',
    'Check the watch connection and try again.'),
  rule(anyOf('slide control', 'dispatch'), 'command', 'DISPATCH_FAILED', 'Could not control slides',
    'Check the presentation and try again.'),
].map(Object.freeze));

// One leading code such as "PRESENTATION_TARGET_NOT_RUNNING: " or "Error: ".
const LEADING_CODE = /^[A-Za-z][A-Za-z0-9_]+:\s*/;

/** { category, code, title, detail, recoveryAction, recoveryLabel }, or null for an empty text. */
export function classifyError(text) {
  if (typeof text !== 'string' || text === '') return null;
  const match = errorRules.find((candidate) => candidate.matches(text));
  if (!match) {
    return {
      category: 'unknown', code: 'UNKNOWN', title: 'Cuevane needs attention',
      detail: 'Open diagnostics for more information.', recoveryAction: null, recoveryLabel: null,
    };
  }
  const detail = text.replace(LEADING_CODE, '').trim();
  return {
    category: match.category,
    code: match.code,
    title: match.title,
    detail: detail || match.fallbackDetail,
    recoveryAction: match.recoveryAction,
    recoveryLabel: match.recoveryLabel,
  };
}

/** Wider than the permission rule: "not authorized" alone already counts. */
export function isPermissionError(text) {
  return typeof text === 'string' && includesAny(text, [
    'PRESENTATION_INPUT_PERMISSION_REQUIRED', 'accessibility', 'assistive', 'not authorized',
    'not allowed to send keystrokes', 'send keystrokes', '1002',
  ]);
}

/**
 * The host's notice that the desktop service process ended (exit watcher). It arrives as an
 * `error` message, but unlike other errors it means the service is gone for good.
 */
export function isServiceExitNotice(text) {
  return typeof text === 'string'
    && (text.startsWith('Desktop service stopped (') || text.startsWith('Desktop service wait failed: '));
}

/**
 * The host's notice that it starts the desktop service again after it ended on its own (with the
 * same connection mode and, over the relay, the same session).
 */
export function isServiceRestartNotice(text) {
  return typeof text === 'string' && text.startsWith('Starting the desktop service again in ');
}

/** The host's answer to a message for a desktop service that is not running (it ended). */
export const SERVICE_NOT_RUNNING = 'Desktop service is not running.';

/** The dispatch engine words the normal end of a slide show this way. */
export function isPresentationEnded(text) {
  return typeof text === 'string' && text !== ''
    && includesAny(text, ['PRESENTATION_TARGET_SLIDESHOW_ENDED', 'PRESENTATION_ENDED']);
}
