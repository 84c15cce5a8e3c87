// Which presentation target a slide command goes to, and which targets the user can choose. Pure:
// works on the catalogue, the list the host detected last, and the id of the last target a
// dispatch succeeded on.

// The names the page gives the targets it knows. Which of them are offered is the host's listing:
// each platform lists only what it can drive.
export const targetCatalogue = Object.freeze([
  { id: 'automatic', displayName: 'Automatic', type: 'automatic', bundleId: null },
  { id: 'focused_window', displayName: 'Focused window', type: 'focused-window', bundleId: null },
  { id: 'powerpoint', displayName: 'Microsoft PowerPoint', type: 'native-presentation-app', bundleId: 'com.microsoft.Powerpoint' },
  { id: 'keynote', displayName: 'Apple Keynote', type: 'native-presentation-app', bundleId: 'com.apple.iWork.Keynote' },
  { id: 'chrome', displayName: 'Google Chrome', type: 'browser', bundleId: 'com.google.Chrome' },
  { id: 'safari', displayName: 'Safari', type: 'browser', bundleId: 'com.apple.Safari' },
  { id: 'firefox', displayName: 'Firefox', type: 'browser', bundleId: 'org.mozilla.firefox' },
  { id: 'impress', displayName: 'LibreOffice Impress', type: 'native-presentation-app',
    bundleId: 'org.libreoffice.LibreOffice.impress' },
  { id: 'evince', displayName: 'Evince', type: 'native-presentation-app', bundleId: 'org.gnome.Evince' },
  { id: 'okular', displayName: 'Okular', type: 'native-presentation-app', bundleId: 'org.kde.okular' },
].map(Object.freeze));

export const focusedWindowTarget = Object.freeze({
  id: 'focused_window', displayName: 'Focused window', type: 'focused-window', bundleId: null,
  running: true, frontmost: true,
});

export const catalogueEntry = (id) => targetCatalogue.find((entry) => entry.id === id);

// What a stored choice may look like before the host has said what it offers: anything else is
// not a target id and gives Automatic at once.
const TARGET_ID = /^[a-z][a-z0-9_]{0,63}$/;
export const isWellFormedTargetId = (id) => typeof id === 'string' && TARGET_ID.test(id);

const listed = (targets) => (Array.isArray(targets) ? targets : []).filter((t) => t && isWellFormedTargetId(t.id));
const findDetected = (targets, id) => listed(targets).find((t) => t.id === id);

// A desktop that shows Cuevane no app windows (Wayland without a window list) lists the focused
// window alone: the page says why the programs are missing.
export const appsNotListedDetail = 'Presentation apps are not listed because this desktop does not let Cuevane see '
  + 'or switch app windows; the keys go to the window you focus.';
const listsFocusedWindowOnly = (targets) => {
  const records = listed(targets);
  return records.length > 0 && records.every((t) => t.id === 'focused_window');
};

/** The label of a target in the selector: the page's own name where it knows the id. */
export function targetLabel(id, record) {
  const known = catalogueEntry(id);
  if (known) return known.displayName;
  return record && typeof record.displayName === 'string' && record.displayName.trim() !== ''
    ? record.displayName : id;
}

/**
 * The selector's choices, [{ id, label }]: Automatic, then the listed targets in the host's order.
 * Until the host has listed anything (`listedYet` false), Automatic and the current choice.
 */
export function targetChoices(detectedTargets, selectedId, listedYet) {
  const choices = [{ id: 'automatic', label: targetLabel('automatic') }];
  if (!listedYet) {
    if (selectedId !== 'automatic' && isWellFormedTargetId(selectedId)) {
      choices.push({ id: selectedId, label: targetLabel(selectedId) });
    }
    return choices;
  }
  const seen = new Set(['automatic']);
  for (const record of listed(detectedTargets)) {
    if (seen.has(record.id)) continue;
    seen.add(record.id);
    choices.push({ id: record.id, label: targetLabel(record.id, record) });
  }
  return choices;
}

function resolveSelected(selectedId, detectedTargets) {
  const detected = findDetected(detectedTargets, selectedId);
  if (detected && detected.running) {
    return {
      status: 'ready',
      target: detected,
      label: `${detected.displayName} - ${detected.frontmost ? 'Active' : 'Running'}`,
      detail: detected.frontmost ? 'Ready for commands.' : 'Cuevane will activate it before sending keys.',
    };
  }
  const source = detected ?? catalogueEntry(selectedId);
  const name = source ? source.displayName : 'Selected target';
  const target = {
    id: selectedId,
    displayName: name,
    type: source ? source.type : 'native-presentation-app',
    running: false,
    frontmost: false,
  };
  if (source && source.bundleId) target.bundleId = source.bundleId;
  return { status: 'not_running', target, label: `${name} - Not running`, detail: `Open ${name}, then try again.` };
}

function resolveAutomatic(detectedTargets, lastSuccessfulTargetId) {
  const candidates = listed(detectedTargets).filter((t) => t.running && t.id !== 'focused_window');
  const pick = (target, detail) => ({ status: 'ready', target, label: `Automatic - ${target.displayName}`, detail });

  const frontmost = candidates.find((t) => t.frontmost);
  if (frontmost) return pick(frontmost, 'Using the active supported app.');
  if (lastSuccessfulTargetId && lastSuccessfulTargetId !== 'automatic' && lastSuccessfulTargetId !== 'focused_window') {
    const last = candidates.find((t) => t.id === lastSuccessfulTargetId);
    if (last) return pick(last, 'Using the last successful target.');
  }
  if (candidates.length === 1) return pick(candidates[0], 'Only one supported app is running.');
  if (candidates.length > 1) {
    return {
      status: 'ambiguous',
      label: 'Automatic - Multiple possible targets',
      detail: 'Choose a specific presentation target or focus the slideshow window.',
    };
  }
  return {
    status: 'fallback',
    target: focusedWindowTarget,
    label: 'Automatic - Focused window',
    detail: listsFocusedWindowOnly(detectedTargets) ? appsNotListedDetail : 'No supported presentation app is running.',
  };
}

/** Yields { status: ready|not_running|ambiguous|fallback, target?, label, detail }. */
export function resolvePresentationTarget(selectedId, detectedTargets, lastSuccessfulTargetId) {
  if (selectedId === 'focused_window') {
    return {
      status: 'fallback', target: focusedWindowTarget, label: 'Focused window',
      detail: listsFocusedWindowOnly(detectedTargets) ? appsNotListedDetail : 'Cuevane will use the app you focus.',
    };
  }
  if (selectedId !== 'automatic') return resolveSelected(selectedId, detectedTargets);
  return resolveAutomatic(detectedTargets, lastSuccessfulTargetId);
}
