// Draws the page state into the root element and routes the controls' events. A render builds the
// page's markup and patches the live document with it, so only what changed is touched (see
// dom_patch.js); the controls' handlers sit once on the root and find their element by id.
import { patchChildren } from './dom_patch.js';
import { pageMarkup } from './markup.js';

const TARGET_SELECTOR_ID = 'presentation-target';

/**
 * `root`, `doc`, `state`, `clock`, `getController()` (the controller, made after the view), and
 * `requestRender()` for renders the view itself needs later.
 */
export function createView({ root, doc, state, clock, getController, requestRender = () => {} }) {
  let lastMarkup = null;
  let selectorDeferred = false;
  let diagnosticsShown = false;

  const clickHandlers = {
    'new-session': (c) => c.chooseRelay(),
    'direct-bluetooth': (c) => c.chooseDirectBluetooth(),
    'refresh-targets': (c) => c.refreshTargets({ showProgress: true }),
    'restart-bluetooth': (c) => c.restartBluetooth(),
    'create-session': (c) => c.confirmNewPairingCode(),
    'overflow-toggle': (c, event) => {
      event.stopPropagation(); // the document handler would close the menu again at once
      c.toggleOverflowMenu();
    },
    'disconnect-session': (c) => c.disconnectFromMenu(),
    'readiness-action': (c, event, element) => c.runRecoveryAction(element.dataset.action),
    'copy-diagnostics': (c) => c.copyDiagnostics(),
    'clear-logs': (c) => c.clearLogs(),
    'toggle-diagnostics': (c) => c.toggleDiagnostics(),
  };

  root.addEventListener('click', (event) => {
    const element = event.target instanceof Element ? event.target.closest('button[id]') : null;
    if (!element || !root.contains(element) || element.disabled) return;
    const handler = clickHandlers[element.id];
    if (handler) handler(getController(), event, element);
  });
  root.addEventListener('change', (event) => {
    if (event.target.id === TARGET_SELECTOR_ID) getController().selectTarget(event.target.value);
  });
  // A selector list that was left alone while it had the focus catches up once the user leaves it.
  root.addEventListener('focusout', (event) => {
    if (event.target.id === TARGET_SELECTOR_ID && selectorDeferred) requestRender();
  });

  // The target selector keeps its options while the user has it focused (its list may be open);
  // everything around it still follows the state.
  function keep(element) {
    if (element.id !== TARGET_SELECTOR_ID || doc.activeElement !== element) return false;
    selectorDeferred = true;
    return true;
  }

  // A user reading older log entries keeps them in view while new ones arrive on top; one who is
  // at the top keeps seeing the newest.
  function noteLogAnchor() {
    const list = root.querySelector('.log-list');
    if (!list || list.scrollTop === 0) return null;
    const top = list.getBoundingClientRect().top;
    const row = [...list.children].find((child) => child.getBoundingClientRect().bottom > top);
    return row ? { list, row, offset: row.getBoundingClientRect().top - top } : null;
  }

  function restoreLogAnchor(anchor) {
    if (!anchor || !anchor.row.isConnected || !anchor.list.isConnected) return;
    const moved = anchor.row.getBoundingClientRect().top - anchor.list.getBoundingClientRect().top - anchor.offset;
    if (moved !== 0) anchor.list.scrollTop += moved;
  }

  function showDiagnosticsOpened() {
    const panel = root.querySelector('.logs');
    const list = root.querySelector('.log-list');
    if (list) list.scrollTop = 0; // newest first: the latest entry on top
    if (panel) panel.scrollIntoView({ block: 'nearest' });
  }

  function render() {
    const markup = pageMarkup(state, clock.now());
    if (markup !== lastMarkup) {
      const active = doc.activeElement;
      const focusedId = active && active !== doc.body && active.id ? active.id : '';
      const template = doc.createElement('template');
      template.innerHTML = markup;
      const anchor = noteLogAnchor();
      selectorDeferred = false;
      patchChildren(root, template.content, keep);
      restoreLogAnchor(anchor);
      // Deferred parts must be drawn by a later render even if the state does not change again.
      lastMarkup = selectorDeferred ? null : markup;
      // An element that was replaced (a notice's button, say) hands its focus on to its successor.
      if (focusedId && doc.activeElement !== active) {
        const element = doc.getElementById(focusedId);
        if (element) element.focus({ preventScroll: true });
      }
    }
    if (state.diagnosticsExpanded && !diagnosticsShown) showDiagnosticsOpened();
    diagnosticsShown = state.diagnosticsExpanded;
  }

  return { render };
}
