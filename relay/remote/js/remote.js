// The remote's behaviour over time: pairing, commands and their retries, the end of the session,
// the presentation timer. It never touches the page: `onChange` asks for a render, and the view
// reads `state`. Clock, timers, storage and the relay API are injected, so node can test it all.
import { codeFromFragment, pairingCodeFrom } from './input.js';
import { STOPPED, readTimer, timerAfter } from './timer.js';

// How long a command whose answer is unknown is sent again (same id) before the remote gives up
// and asks the presenter to look at the screen.
export const RETRY_WINDOW_MS = 30_000;
const RETRY_DELAYS_MS = [500, 1000, 2000];
const RETRY_AFTER_MAX_MS = 5000;
// Taps that wait behind a command on its way; a presenter tapping Next twice means two slides.
export const QUEUE_LIMIT = 3;

const ON_ITS_WAY = new Set(['sending', 'retrying']);

/**
 * `api` (createRelayApi), `store` ({ load, save, clear } over the tab's session storage), `clock`
 * ({ now }), `timers` ({ setTimeout, clearTimeout }), `newCommandId()`, `onChange()`.
 */
export function createRemote({ api, store, clock, timers, newCommandId, onChange = () => {} }) {
  const state = {
    phase: 'pairing', // 'pairing', 'paired' or 'ended'
    pairingBusy: false,
    pairingProblem: null, // { kind, seconds?, status? } (wording.js says it)
    connection: 'unpaired', // 'unpaired', 'unknown', 'online', 'offline' or 'desktop_away'
    current: null, // { id, command, sentAt, status, message, httpStatus }
    queue: [],
    notSent: 0, // taps dropped because the command before them lost its connection
    timer: STOPPED,
    endedReason: '', // 'left', 'expired', 'ended' or 'ended_while_waiting'
    leaving: false,
    leaveBusy: false,
    leaveProblem: '',
  };
  let session = null; // { token, expiresAt }
  let retryTimer = null;
  let requesting = false;
  let attempts = 0;

  const changed = () => onChange();
  const expired = () => session !== null && session.expiresAt !== null && clock.now() >= session.expiresAt;

  function save() {
    if (!session) return;
    const c = state.current;
    store.save({
      token: session.token,
      expiresAt: session.expiresAt,
      timer: state.timer,
      // A command still on its way is taken up again after a reload, with the same id.
      inflight: c && ON_ITS_WAY.has(c.status) ? { id: c.id, command: c.command, sentAt: c.sentAt } : null,
    });
  }

  function cancelRetry() {
    if (retryTimer !== null) timers.clearTimeout(retryTimer);
    retryTimer = null;
  }

  function endSession(reason) {
    cancelRetry();
    session = null;
    store.clear();
    Object.assign(state, {
      phase: 'ended', endedReason: reason, connection: 'unpaired', current: null, queue: [], leaving: false,
      leaveBusy: false, leaveProblem: '', timer: STOPPED,
    });
    changed();
  }

  function pairingProblemOf(answer) {
    switch (answer.status) {
      case 403: return { kind: 'wrong_code' };
      case 429: return { kind: 'too_many', seconds: Number.isFinite(answer.retryAfter) ? answer.retryAfter : 60 };
      case 400: return { kind: 'format' };
      case 503: return { kind: 'busy' };
      case 504: return { kind: 'desktop_timeout' };
      case 0: return { kind: 'unreachable' };
      default: return { kind: 'unexpected', status: answer.status };
    }
  }

  async function pair(text) {
    if (state.pairingBusy) return;
    const code = pairingCodeFrom(text);
    state.phase = 'pairing';
    if (!code) {
      state.pairingProblem = { kind: 'format' };
      changed();
      return;
    }
    state.pairingBusy = true;
    state.pairingProblem = null;
    changed();
    const answer = await api.pair(code);
    state.pairingBusy = false;
    if (answer.ok && typeof answer.body.watchToken === 'string' && answer.body.watchToken) {
      session = {
        token: answer.body.watchToken,
        expiresAt: Number.isFinite(answer.body.expiresAt) ? answer.body.expiresAt : null,
      };
      Object.assign(state, {
        phase: 'paired', connection: 'online', current: null, queue: [], notSent: 0, timer: STOPPED, endedReason: '',
      });
      attempts = 0;
      save();
    } else {
      state.pairingProblem = pairingProblemOf(answer);
    }
    changed();
  }

  function begin(command, id, sentAt) {
    attempts = 0;
    state.current = { id, command, sentAt, status: 'sending', message: '', httpStatus: 0 };
    save();
    changed();
    attempt();
  }

  async function attempt() {
    const current = state.current;
    if (!session || !current || requesting) return;
    requesting = true;
    const answer = await api.command(session.token, current.id, current.command);
    requesting = false;
    // Left, ended or replaced meanwhile: this answer no longer matters.
    if (state.current !== current || !session) return;
    settle(current, answer);
  }

  function finish() {
    save();
    const next = state.queue.shift();
    if (next) return begin(next, newCommandId(), clock.now());
    return changed();
  }

  function settle(current, answer) {
    if (answer.ok) {
      const executed = answer.body.status === 'executed';
      const result = typeof answer.body.result === 'string' ? answer.body.result : (executed ? 'E' : 'D');
      current.status = executed ? 'done' : 'failed';
      current.message = typeof answer.body.message === 'string' ? answer.body.message : '';
      state.connection = 'online';
      state.timer = timerAfter(state.timer, current.command, result, current.sentAt, clock.now());
      return finish();
    }
    if (answer.status === 401) return endSession(expired() ? 'expired' : 'ended');
    if (answer.status === 410) return endSession('ended_while_waiting');
    const network = answer.status === 0 || answer.error === 'network';
    const unknownOutcome = network || [409, 429, 503, 504].includes(answer.status) || answer.status >= 500;
    if (!unknownOutcome) {
      // The relay refused the request itself (it never reached the desktop).
      current.status = 'failed';
      current.message = answer.message;
      current.httpStatus = answer.status;
      state.connection = 'online';
      return finish();
    }
    if (answer.status === 504) state.connection = 'desktop_away';
    else if (network || answer.status >= 500) state.connection = 'offline';
    if (clock.now() - current.sentAt >= RETRY_WINDOW_MS) {
      current.status = 'no_answer';
      return finish();
    }
    // What became of it is unknown: the same command goes again, under the same id, so the relay
    // answers what the desktop did instead of running it twice. Taps behind it would arrive late
    // and all at once: they are not sent.
    current.status = 'retrying';
    state.notSent += state.queue.length;
    state.queue = [];
    const delay = Number.isFinite(answer.retryAfter) && answer.retryAfter > 0
      ? Math.min(answer.retryAfter * 1000, RETRY_AFTER_MAX_MS)
      : RETRY_DELAYS_MS[Math.min(attempts, RETRY_DELAYS_MS.length - 1)];
    attempts += 1;
    cancelRetry();
    retryTimer = timers.setTimeout(() => {
      retryTimer = null;
      attempt();
    }, delay);
    save();
    return changed();
  }

  return {
    state,

    /** Takes up a stored session, or pairs with the code in the address fragment `hash`. */
    start(hash) {
      const code = codeFromFragment(hash);
      if (code) {
        store.clear(); // a code scanned means pairing anew
        return pair(code);
      }
      const saved = store.load();
      if (saved && typeof saved.token === 'string' && saved.token) {
        session = { token: saved.token, expiresAt: Number.isFinite(saved.expiresAt) ? saved.expiresAt : null };
        if (expired()) return endSession('expired');
        Object.assign(state, { phase: 'paired', connection: 'unknown', timer: readTimer(saved.timer) });
        const f = saved.inflight;
        const fresh = f && typeof f.id === 'string' && typeof f.command === 'string' && Number.isFinite(f.sentAt)
          && clock.now() - f.sentAt < RETRY_WINDOW_MS;
        if (fresh) {
          state.current = { id: f.id, command: f.command, sentAt: f.sentAt, status: 'retrying', message: '', httpStatus: 0 };
          attempt();
        }
      }
      return changed();
    },

    pair,

    pairAgain() {
      Object.assign(state, { phase: 'pairing', pairingProblem: null, endedReason: '' });
      changed();
    },

    /** A button or key asked for `command`. */
    press(command) {
      if (state.phase !== 'paired' || state.leaving) return;
      const c = state.current;
      if (c && ON_ITS_WAY.has(c.status)) {
        // While a command's answer is being looked for again, new taps would pile up unseen.
        if (c.status === 'sending' && state.queue.length < QUEUE_LIMIT) {
          state.queue.push(command);
          changed();
        }
        return;
      }
      state.notSent = 0;
      begin(command, newCommandId(), clock.now());
    },

    /** The page is visible again, or the network came back: look again at once. */
    resume() {
      if (expired()) return endSession('expired');
      if (state.current && state.current.status === 'retrying') {
        cancelRetry();
        attempt();
      }
      return undefined;
    },

    networkLost() {
      if (state.phase !== 'paired') return;
      state.connection = 'offline';
      changed();
    },

    /** Once a second: the session's end by time. */
    tick() {
      if (expired()) endSession('expired');
    },

    askLeave() {
      if (state.phase !== 'paired') return;
      Object.assign(state, { leaving: true, leaveProblem: '' });
      changed();
    },

    stay() {
      Object.assign(state, { leaving: false, leaveProblem: '' });
      changed();
    },

    async leave() {
      if (!session || state.leaveBusy) return;
      state.leaveBusy = true;
      changed();
      const answer = await api.leave(session.token);
      if (!session) return;
      state.leaveBusy = false;
      // Refused as unknown: the session is over anyway.
      if (answer.ok || answer.status === 401) return endSession('left');
      state.leaveProblem = answer.status === 0 ? 'unreachable' : 'busy';
      changed();
    },
  };
}
