// The one module that knows how the page reaches the host: calls go out as JSON text through
// window.webkit.messageHandlers.cuevane; answers come back as the message's own reply
// ({"ok":…,"value":…} as text) or, from a host without replies, through window.__cuevane.settle;
// events come through window.__cuevane.emit. Everything else in the page sees only named operations.
import { failureText } from './protocol.js';

export const HOST_UNAVAILABLE = 'HOST_UNAVAILABLE: The Cuevane app is not reachable from this page, '
  + 'so the desktop service cannot run. Open Cuevane itself to use the remote.';
export const SERVICE_OUTPUT_EVENT = 'sidecar-output';

const asError = (value) => (value instanceof Error ? value : new Error(failureText(value)));

export function createHostBridge(win = globalThis) {
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const channel = () => win.webkit?.messageHandlers?.cuevane;

  function settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return; // an answer we never asked for, or one that came twice
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(asError(value));
  }

  // A reply that is not the host's answer form still ends the call, as a failure.
  function settleFromReply(id, text) {
    let answer = null;
    try {
      answer = JSON.parse(text);
    } catch {
      answer = null;
    }
    if (answer === null || typeof answer !== 'object' || typeof answer.ok !== 'boolean') {
      settle(id, false, 'The Cuevane app answered in a form this page does not understand.');
      return;
    }
    settle(id, answer.ok, answer.value ?? null);
  }

  function emit(event, payload) {
    const callbacks = listeners.get(event);
    if (!callbacks) return; // nobody listens: the event is lost, as with any host event
    const text = typeof payload === 'string' ? payload : JSON.stringify(payload);
    for (const callback of [...callbacks]) {
      try {
        callback(text);
      } catch (error) {
        // One listener's fault must not stop the others or break the host's call.
        console.error(error);
      }
    }
  }

  Object.defineProperty(win, '__cuevane', {
    value: Object.freeze({ settle, emit }), writable: false, configurable: true, enumerable: false,
  });

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const handler = channel();
      if (!handler || typeof handler.postMessage !== 'function') {
        reject(new Error(HOST_UNAVAILABLE));
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      let reply;
      try {
        reply = handler.postMessage(JSON.stringify({ id, cmd, args }));
      } catch (error) {
        pending.delete(id);
        reject(asError(error));
        return;
      }
      if (reply && typeof reply.then === 'function') {
        reply.then((text) => settleFromReply(id, text), (error) => settle(id, false, asError(error)));
      }
    });
  }

  async function listen(callback) {
    if (!listeners.has(SERVICE_OUTPUT_EVENT)) listeners.set(SERVICE_OUTPUT_EVENT, new Set());
    const callbacks = listeners.get(SERVICE_OUTPUT_EVENT);
    // A wrapper per subscription, so subscribing the same function twice still unsubscribes once.
    const entry = (text) => callback(text);
    callbacks.add(entry);
    return () => callbacks.delete(entry);
  }

  async function copyText(text) {
    const clipboard = win.navigator?.clipboard;
    let clipboardError = null;
    if (clipboard && typeof clipboard.writeText === 'function') {
      try {
        await clipboard.writeText(text);
        return;
      } catch (error) {
        clipboardError = error;
      }
    }
    // Older web views only allow copying through a selection inside a user gesture.
    const doc = win.document;
    if (doc && typeof doc.execCommand === 'function') {
      const area = doc.createElement('textarea');
      area.value = text;
      area.setAttribute('readonly', '');
      area.className = 'clipboard-buffer';
      doc.body.appendChild(area);
      area.select();
      let copied = false;
      try {
        copied = doc.execCommand('copy');
      } catch {
        copied = false;
      }
      area.remove();
      if (copied) return;
    }
    throw clipboardError ? asError(clipboardError) : new Error('The clipboard is not available.');
  }

  return {
    listen,
    start: () => invoke('start_sidecar'),
    send: (text) => invoke('send_sidecar_input', { input: text }),
    shutdown: () => invoke('shutdown_sidecar'),
    listPresentationTargets: () => invoke('list_presentation_targets'),
    checkAccessibilityPermission: () => invoke('check_accessibility_permission'),
    requestAccessibilityPermission: () => invoke('request_accessibility_permission'),
    openAccessibilitySettings: () => invoke('open_accessibility_settings'),
    describeInputPermission: () => invoke('describe_input_permission'),
    setTrayStatus: (state, tooltip) => invoke('set_tray_status', { state, tooltip }),
    dispatchSlideKey: (args) => invoke('dispatch_slide_key', args),
    confirm: (message) => invoke('dialog_confirm', { message, title: 'Cuevane' }),
    copyText,
  };
}
