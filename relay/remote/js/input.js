// What the user gives the remote: a pairing code typed or carried in the address, and the keys of
// a keyboard or presenter clicker.

/** The six digits of a typed code ("482 913" as the window shows it works too), or null. */
export function pairingCodeFrom(text) {
  const digits = String(text).replace(/[\s-]/g, '');
  return /^[0-9]{6}$/.test(digits) ? digits : null;
}

// How the Cuevane window's QR code carries the code: "…/remote#code=482913".
export const CODE_FRAGMENT = '#code=';

/** The code in an address fragment "#code=482913", or null. */
export function codeFromFragment(hash) {
  if (!hash.startsWith(CODE_FRAGMENT)) return null;
  const code = hash.slice(CODE_FRAGMENT.length);
  return /^[0-9]{6}$/.test(code) ? code : null;
}

// Presenter clickers send Page Up/Down (some the arrows, "b" or "." for a blank screen).
const KEYS = {
  ArrowRight: 'NEXT_SLIDE',
  ArrowDown: 'NEXT_SLIDE',
  PageDown: 'NEXT_SLIDE',
  ' ': 'NEXT_SLIDE',
  ArrowLeft: 'PREVIOUS_SLIDE',
  ArrowUp: 'PREVIOUS_SLIDE',
  PageUp: 'PREVIOUS_SLIDE',
  b: 'TOGGLE_BLACK_SCREEN',
  B: 'TOGGLE_BLACK_SCREEN',
  '.': 'TOGGLE_BLACK_SCREEN',
};

/** The command a key press stands for, or null (held keys and shortcuts with modifiers send nothing). */
export function commandForKey({ key, repeat = false, altKey = false, ctrlKey = false, metaKey = false, shiftKey = false }) {
  if (repeat || altKey || ctrlKey || metaKey) return null;
  if (key === ' ' && shiftKey) return 'PREVIOUS_SLIDE';
  return Object.prototype.hasOwnProperty.call(KEYS, key) ? KEYS[key] : null;
}
