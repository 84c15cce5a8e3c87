// What the page says when it may not send keys. The host words the cause for its platform
// (describe_input_permission: on Linux no display, no XTEST, no way to send keys on a Wayland
// desktop, or the desktop's consent needed, declined or ended, and what the user can do); the page
// only shows those words, with an "Allow" button where asking the desktop helps. Without them (a
// host that cannot describe the cause) the page keeps the Accessibility wording, with its "Open
// Settings" button.

export const INPUT_PERMISSION_CODE = 'PRESENTATION_INPUT_PERMISSION_REQUIRED';

/** The page's own refusal of a command while the host is not trusted (the Accessibility wording). */
export const PERMISSION_REQUIRED_TEXT = `${INPUT_PERMISSION_CODE}: Accessibility permission is not granted to Cuevane. `
  + 'Re-enable Cuevane in Accessibility Settings, then quit and reopen it.';

const text = (value) => (typeof value === 'string' ? value : '');

/**
 * The host's answer in the shape the page keeps, or null when it is not one: the page then words
 * things as before.
 */
export function parseInputPermission(answer) {
  if (typeof answer !== 'object' || answer === null || Array.isArray(answer)) return null;
  if (typeof answer.trusted !== 'boolean') return null;
  return {
    platform: text(answer.platform),
    trusted: answer.trusted,
    cause: typeof answer.cause === 'string' ? answer.cause : null,
    title: text(answer.title),
    detail: text(answer.detail),
    canOpenSettings: answer.canOpenSettings === true,
    canRequest: answer.canRequest === true,
  };
}

/** Whether "Open Settings" may be offered: only where the host said there is a pane to open. */
export const canOpenSettings = (permission) => permission === null || permission === undefined
  || permission.canOpenSettings;

/**
 * Whether the page offers to ask for the right to send keys ("Allow"): where no settings pane is
 * opened instead and the host says asking can help (a Wayland desktop's consent dialog).
 */
export const canRequestPermission = (permission) => Boolean(permission) && !permission.canOpenSettings
  && permission.canRequest === true;

/** The label of that button; the host's words tell the user to click it. */
export const REQUEST_LABEL = 'Allow';

/** The host's words for the current cause, or null when it gave none. */
export function permissionWords(permission) {
  if (!permission || permission.trusted || permission.title === '' || permission.detail === '') return null;
  return { title: permission.title, detail: permission.detail };
}

/** The failure text of a command refused for want of input permission (the engine's form). */
export function permissionRequiredText(permission) {
  const words = permissionWords(permission);
  return words && !canOpenSettings(permission) ? `${INPUT_PERMISSION_CODE}: ${words.detail}` : PERMISSION_REQUIRED_TEXT;
}
