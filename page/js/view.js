// Draws the page state into the root element and wires the controls. Every render replaces the
// whole markup, so the user's place (focus, log scroll) is noted first and restored after.
import { pageMarkup } from './markup.js';

export function createView({ root, doc, state, clock, getController }) {
  const on = (id, event, handler) => {
    const element = doc.getElementById(id);
    if (element) element.addEventListener(event, handler);
  };

  function attachHandlers() {
    const controller = getController();
    on('new-session', 'click', () => controller.chooseRelay());
    on('direct-bluetooth', 'click', () => controller.chooseDirectBluetooth());
    on('presentation-target', 'change', (event) => controller.selectTarget(event.target.value));
    on('refresh-targets', 'click', () => controller.refreshTargets({ showProgress: true }));
    on('restart-bluetooth', 'click', () => controller.restartBluetooth());
    on('create-session', 'click', () => controller.confirmNewPairingCode());
    on('overflow-toggle', 'click', (event) => {
      event.stopPropagation(); // the document handler would close the menu again at once
      controller.toggleOverflowMenu();
    });
    on('disconnect-session', 'click', () => controller.disconnectFromMenu());
    on('readiness-action', 'click', (event) => controller.runRecoveryAction(event.currentTarget.dataset.action));
    on('copy-diagnostics', 'click', () => controller.copyDiagnostics());
    on('clear-logs', 'click', () => controller.clearLogs());
    on('toggle-diagnostics', 'click', () => controller.toggleDiagnostics());
  }

  function render() {
    const active = doc.activeElement;
    const focusedId = active && active !== doc.body && active.id ? active.id : '';
    const oldList = root.querySelector('.log-list');
    const scrollTop = oldList ? oldList.scrollTop : null;

    root.innerHTML = pageMarkup(state, clock.now());
    attachHandlers();

    const newList = root.querySelector('.log-list');
    if (scrollTop !== null && newList) newList.scrollTop = scrollTop;
    if (focusedId) {
      const element = doc.getElementById(focusedId);
      if (element) element.focus({ preventScroll: true });
    }
  }

  return { render };
}
