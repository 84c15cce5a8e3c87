// The relay's watch API as the remote speaks it: pair, command, leave. Every answer becomes a
// plain result value, so the remote's logic never sees fetch, status codes or thrown errors.

export const PATHS = Object.freeze({
  pair: 'v1/watch/pair',
  command: 'v1/watch/command',
  leave: 'v1/watch/leave',
});
// START_PRESENTATION and TOGGLE_BLACK_SCREEN exist from protocol version 2 on.
export const PROTOCOL_VERSION = 2;

// Longer than the relay's own wait for the desktop (10 s by default), so the relay, not the
// phone, decides when the desktop is too slow.
const TIMEOUT_MS = 15_000;

const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

/**
 * `fetch` and `timers` are injected; `base` is the page's address (the API paths are relative to
 * it, so a relay behind a path prefix works unchanged).
 *
 * Each call answers `{ ok: true, status, body }` for a 2xx JSON answer, otherwise
 * `{ ok: false, status, error, message, retryAfter }`; `status` 0 and `error` "network" mean the
 * relay was not reached or its answer was lost.
 */
export function createRelayApi({ fetch, base, timers }) {
  async function post(path, body, token) {
    const abort = new AbortController();
    const timer = timers.setTimeout(() => abort.abort(), TIMEOUT_MS);
    try {
      const headers = { 'Content-Type': 'application/json' };
      if (token) headers.Authorization = `Bearer ${token}`;
      const response = await fetch(new URL(path, base).href, {
        method: 'POST',
        headers,
        body: JSON.stringify(body),
        cache: 'no-store',
        credentials: 'omit',
        signal: abort.signal,
      });
      let data = null;
      try {
        data = await response.json();
      } catch {
        data = null;
      }
      const retryAfter = Number.parseInt(response.headers.get('Retry-After') ?? '', 10);
      if (!isObject(data)) {
        // Not the relay's own answer (a proxy's error page, say): as good as not reached.
        return { ok: false, status: response.status, error: 'network', message: '', retryAfter: NaN };
      }
      if (response.ok) return { ok: true, status: response.status, body: data };
      return {
        ok: false,
        status: response.status,
        error: typeof data.error === 'string' ? data.error : '',
        message: typeof data.message === 'string' ? data.message : '',
        retryAfter: Number.isFinite(data.retryAfterSeconds) ? data.retryAfterSeconds : retryAfter,
      };
    } catch {
      return { ok: false, status: 0, error: 'network', message: '', retryAfter: NaN };
    } finally {
      timers.clearTimeout(timer);
    }
  }

  return {
    pair: (code) => post(PATHS.pair, { pairingCode: code }),
    command: (token, commandId, command) => post(
      PATHS.command, { protocolVersion: PROTOCOL_VERSION, commandId, command }, token,
    ),
    leave: (token) => post(PATHS.leave, {}, token),
  };
}
