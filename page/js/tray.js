// What the tray item shows: "connected" when slides can be controlled, "attention" when the page
// shows something the user must act on (or the desktop service is not running), "ready" while it
// only waits (for the watch, for the service to start). The host is told only of changes.
import { describeNotice, isReadyToPresent } from './readiness.js';
import { failureText } from './protocol.js';
import { currentResolution } from './wording.js';

const TOOLTIP_PREFIX = 'Cuevane - ';

/** { state, tooltip } for the page state at `now`, or null before the service has said anything. */
export function trayStatus(state, now) {
  if (state.sidecarStatus === 'starting') return null;
  if (state.sidecarStatus !== 'ready') return { state: 'attention', tooltip: `${TOOLTIP_PREFIX}Desktop service unavailable` };
  const resolution = currentResolution(state);
  if (isReadyToPresent(state, resolution.status)) {
    return { state: 'connected', tooltip: `${TOOLTIP_PREFIX}Ready to present` };
  }
  const notice = describeNotice(state, resolution.status, now);
  if (!notice) return { state: 'ready', tooltip: 'Cuevane' };
  return { state: notice.attention ? 'attention' : 'ready', tooltip: `${TOOLTIP_PREFIX}${notice.title}` };
}

/**
 * `update()` tells the host (set_tray_status) when the tray status differs from what it was last
 * told. A failed call (a host without a tray) is logged once; the next change is sent anyway.
 */
export function createTrayReporter({ state, bridge, clock, log }) {
  let told = '';
  let failureLogged = false;
  return {
    update() {
      const status = trayStatus(state, clock.now());
      if (!status) return;
      const key = `${status.state}\n${status.tooltip}`;
      if (key === told) return;
      told = key;
      bridge.setTrayStatus(status.state, status.tooltip).catch((error) => {
        if (failureLogged) return;
        failureLogged = true;
        log('error', `Tray status could not be shown: ${failureText(error)}`);
      });
    },
  };
}
