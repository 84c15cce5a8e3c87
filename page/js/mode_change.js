// The user's connection-mode choice on its way to the desktop service. A choice made while the
// service is down (or found gone by the send) is never a dead end: the service is started at once
// (the host may be waiting to bring it back) and the choice goes to it once it is ready; one the
// service never answered because it died goes to the next one.
import { failureText } from './protocol.js';
import { SERVICE_NOT_RUNNING } from './errors.js';

/** `state`, `client` (startService and the sends), `render()`, `reportFailure(prefix, error)`. */
export function createModeChange({ state, client, render, reportFailure }) {
  let request = null; // sent or not, until the service names the mode in force
  let unsent = false;

  function failed(error) {
    request = null;
    unsent = false;
    state.connectionMode = 'stopped';
    reportFailure('Connection mode change failed: ', error);
  }

  async function startServiceFor(pending) {
    request = pending;
    unsent = true;
    try {
      await client.startService();
    } catch (error) {
      failed(error);
    }
  }

  async function send() {
    const pending = request;
    unsent = false;
    try {
      await pending();
    } catch (error) {
      if (failureText(error) === SERVICE_NOT_RUNNING) await startServiceFor(pending);
      else failed(error);
    }
  }

  return {
    /** The user chose a mode: `send` is the request's send through the service client. */
    async change(sendRequest) {
      state.connectionMode = 'starting';
      state.lastError = '';
      render();
      request = sendRequest;
      if (state.sidecarStatus !== 'ready') await startServiceFor(sendRequest);
      else await send();
    },
    /** The service died: a choice it had not answered waits for the next one. */
    serviceLost() {
      if (request) unsent = true;
    },
    /** A service announced itself: true when a waiting choice went to it (the mode stays starting). */
    serviceReady() {
      if (!unsent) return false;
      state.connectionMode = 'starting';
      send();
      return true;
    },
    /** The service named the mode in force. */
    confirmed() {
      if (!unsent) request = null;
    },
    /** A choice is waiting for a service. */
    waiting: () => unsent,
  };
}
