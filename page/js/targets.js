// Which presentation target a slide command goes to. Pure: works on the catalogue, the list the
// host detected last, and the id of the last target a dispatch succeeded on.

export const targetCatalogue = Object.freeze([
  { id: 'automatic', displayName: 'Automatic', type: 'automatic', bundleId: null },
  { id: 'focused_window', displayName: 'Focused window', type: 'focused-window', bundleId: null },
  { id: 'powerpoint', displayName: 'Microsoft PowerPoint', type: 'native-presentation-app', bundleId: 'com.microsoft.Powerpoint' },
  { id: 'keynote', displayName: 'Apple Keynote', type: 'native-presentation-app', bundleId: 'com.apple.iWork.Keynote' },
  { id: 'chrome', displayName: 'Google Chrome', type: 'browser', bundleId: 'com.google.Chrome' },
  { id: 'safari', displayName: 'Safari', type: 'browser', bundleId: 'com.apple.Safari' },
  { id: 'firefox', displayName: 'Firefox', type: 'browser', bundleId: 'org.mozilla.firefox' },
].map(Object.freeze));

export const focusedWindowTarget = Object.freeze({
  id: 'focused_window', displayName: 'Focused window', type: 'focused-window', bundleId: null,
  running: true, frontmost: true,
});

export const catalogueEntry = (id) => targetCatalogue.find((entry) => entry.id === id);
export const isCatalogueId = (id) => typeof id === 'string' && catalogueEntry(id) !== undefined;

const findDetected = (targets, id) => (Array.isArray(targets) ? targets : []).find((t) => t && t.id === id);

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
  const candidates = (Array.isArray(detectedTargets) ? detectedTargets : [])
    .filter((t) => t && t.running && t.id !== 'focused_window');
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
    detail: 'No supported presentation app is running.',
  };
}

/** Yields { status: ready|not_running|ambiguous|fallback, target?, label, detail }. */
export function resolvePresentationTarget(selectedId, detectedTargets, lastSuccessfulTargetId) {
  if (selectedId === 'focused_window') {
    return {
      status: 'fallback', target: focusedWindowTarget,
      label: 'Focused window', detail: 'Cuevane will use the app you focus.',
    };
  }
  if (selectedId !== 'automatic') return resolveSelected(selectedId, detectedTargets);
  return resolveAutomatic(detectedTargets, lastSuccessfulTargetId);
}
