// Start-up of the control page: state, controller, first render, timers, then the service.
import { createHostBridge } from './bridge.js';
import { createController } from './controller.js';
import { createRenderScheduler } from './render_scheduler.js';
import { addLog, createPageState } from './state.js';
import { createTrayReporter } from './tray.js';
import { createView } from './view.js';

function pageStorage() {
  try {
    return window.localStorage;
  } catch {
    return null; // storage refused: the page simply forgets the user's choices
  }
}

function start() {
  const storage = pageStorage();
  const state = createPageState(storage);
  const root = document.getElementById('app');
  if (!root) throw new Error('App root not found');

  const clock = { now: () => Date.now() };
  const timers = {
    setTimeout: (callback, ms) => window.setTimeout(callback, ms),
    clearTimeout: (handle) => window.clearTimeout(handle),
    setInterval: (callback, ms) => window.setInterval(callback, ms),
  };
  const bridge = createHostBridge(window);
  const tray = createTrayReporter({
    state, bridge, clock, log: (level, message) => addLog(state, level, message, clock.now()),
  });
  let controller = null;
  let scheduler = null;
  const view = createView({
    root, doc: document, state, clock, getController: () => controller, requestRender: () => scheduler.request(),
  });
  scheduler = createRenderScheduler({
    // The tray follows the page, in the same deferred step: never in a watch command's way.
    draw: () => {
      view.render();
      tray.update();
    },
    requestFrame: (callback) => window.requestAnimationFrame(callback),
    cancelFrame: (handle) => window.cancelAnimationFrame(handle),
    timers,
    now: clock.now,
  });
  controller = createController({
    state,
    bridge,
    storage,
    clock,
    timers,
    render: scheduler.request,
    holdRender: scheduler.hold,
    focusTargetSelector: () => document.getElementById('presentation-target')?.focus(),
  });

  document.addEventListener('click', () => controller.closeOverflowMenu());
  view.render();
  controller.refreshTargets({ showProgress: true });
  controller.refreshInputPermission();
  controller.startTimers();
  window.addEventListener('focus', () => controller.onWindowFocus());
  controller.client.start();
}

start();
