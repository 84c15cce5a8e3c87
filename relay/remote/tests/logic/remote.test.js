// The remote's behaviour with the relay's answers played by a scripted API, a manual clock and
// manual timers: pairing, commands, retries under the same id, the session's end, the timer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRemote, QUEUE_LIMIT, RETRY_WINDOW_MS } from '../../js/remote.js';

const T0 = Date.UTC(2026, 0, 15, 9, 0, 0);
const NETWORK = { ok: false, status: 0, error: 'network', message: '', retryAfter: NaN };
const ok = (body) => ({ ok: true, status: 200, body });
const refused = (status, error, message = '', retryAfter = NaN) => ({ ok: false, status, error, message, retryAfter });
const executed = (id, result = 'E') => ok({ commandId: id, status: 'executed', result });
const PAIRED = ok({ watchToken: 'sid.secret', sessionId: 'sid', expiresAt: T0 + 3_600_000 });

function harness({ stored = null } = {}) {
  const calls = [];
  const answers = []; // resolvers of calls still waiting, oldest first
  const api = {};
  for (const name of ['pair', 'command', 'leave']) {
    api[name] = (...args) => new Promise((resolve) => {
      calls.push({ name, args });
      answers.push(resolve);
    });
  }
  let saved = stored;
  const store = { load: () => saved, save: (v) => { saved = structuredClone(v); }, clear: () => { saved = null; } };
  const clock = { t: T0, now() { return this.t; } };
  const pending = new Map();
  let nextTimer = 1;
  const timers = {
    setTimeout: (fn, ms) => { pending.set(nextTimer, { fn, at: clock.t + ms }); return nextTimer++; },
    clearTimeout: (id) => pending.delete(id),
  };
  let ids = 0;
  const remote = createRemote({ api, store, clock, timers, newCommandId: () => `c${++ids}` });
  const flush = () => new Promise((resolve) => setImmediate(resolve));
  return {
    remote,
    state: remote.state,
    calls,
    stored: () => saved,
    clock,
    /** Answers the oldest waiting call. */
    async answer(value) {
      answers.shift()(value);
      await flush();
    },
    /** Moves the clock on by `ms`, running the timers that fall due. */
    async advance(ms) {
      clock.t += ms;
      for (const [id, timer] of [...pending]) {
        if (timer.at <= clock.t) {
          pending.delete(id);
          timer.fn();
        }
      }
      await flush();
    },
    commandIds: () => calls.filter((c) => c.name === 'command').map((c) => c.args[1]),
  };
}

async function paired(options) {
  const h = harness(options);
  h.remote.start('');
  const pairing = h.remote.pair('482 913');
  await h.answer(PAIRED);
  await pairing;
  return h;
}

test('pairing: the code is checked before it is sent, the relay\'s refusals are kept, the token only stored', async () => {
  const h = harness();
  h.remote.start('');
  await h.remote.pair('48291');
  assert.equal(h.calls.length, 0);
  assert.deepEqual(h.state.pairingProblem, { kind: 'format' });

  const cases = [
    [refused(403, 'invalid_pairing_code'), { kind: 'wrong_code' }],
    [refused(429, 'too_many_attempts', '', 42), { kind: 'too_many', seconds: 42 }],
    [refused(504, 'desktop_timeout'), { kind: 'desktop_timeout' }],
    [NETWORK, { kind: 'unreachable' }],
  ];
  for (const [answer, problem] of cases) {
    const pairing = h.remote.pair('482913');
    assert.equal(h.state.pairingBusy, true);
    await h.answer(answer);
    await pairing;
    assert.deepEqual(h.state.pairingProblem, problem);
    assert.equal(h.state.phase, 'pairing');
    assert.equal(h.stored(), null);
  }
  assert.deepEqual(h.calls.map((c) => c.args[0]), ['482913', '482913', '482913', '482913']);

  const pairing = h.remote.pair('482913');
  await h.answer(PAIRED);
  await pairing;
  assert.equal(h.state.phase, 'paired');
  assert.equal(h.state.connection, 'online');
  assert.equal(h.stored().token, 'sid.secret');
});

test('a code in the address pairs at once and replaces a stored pairing', async () => {
  const h = harness({ stored: { token: 'old.secret', expiresAt: T0 + 1000, timer: null, inflight: null } });
  h.remote.start('#code=007215');
  assert.equal(h.stored(), null);
  assert.deepEqual(h.calls[0], { name: 'pair', args: ['007215'] });
  await h.answer(PAIRED);
  assert.equal(h.stored().token, 'sid.secret');
});

test('commands: the desktop\'s outcome, its reason kept as given, and the session\'s end', async () => {
  const h = await paired();
  h.remote.press('NEXT_SLIDE');
  assert.equal(h.state.current.status, 'sending');
  assert.deepEqual(h.calls.at(-1).args, ['sid.secret', 'c1', 'NEXT_SLIDE']);
  await h.answer(executed('c1'));
  assert.equal(h.state.current.status, 'done');

  h.remote.press('PREVIOUS_SLIDE');
  await h.answer(ok({ commandId: 'c2', status: 'failed', result: 'D', message: '<b>Open Firefox</b>, then try again.' }));
  assert.equal(h.state.current.status, 'failed');
  assert.equal(h.state.current.message, '<b>Open Firefox</b>, then try again.');

  h.remote.press('NEXT_SLIDE');
  await h.answer(refused(400, 'invalid_request', 'commandId must be 1 to 12 characters.'));
  assert.equal(h.state.current.status, 'failed');
  assert.equal(h.state.current.message, 'commandId must be 1 to 12 characters.');

  for (const [status, reason] of [[410, 'ended_while_waiting'], [401, 'ended']]) {
    const again = await paired();
    again.remote.press('NEXT_SLIDE');
    await again.answer(refused(status, 'x'));
    assert.equal(again.state.phase, 'ended');
    assert.equal(again.state.endedReason, reason);
    assert.equal(again.stored(), null);
  }
});

test('an answer lost on the way: the same command goes again under the same id until the relay tells', async () => {
  const h = await paired();
  h.remote.press('NEXT_SLIDE');
  h.remote.press('NEXT_SLIDE'); // tapped again while the first is on its way: waits behind it
  assert.deepEqual(h.state.queue, ['NEXT_SLIDE']);
  await h.answer(NETWORK);
  assert.equal(h.state.current.status, 'retrying');
  assert.equal(h.state.connection, 'offline');
  assert.deepEqual(h.state.queue, []);
  assert.equal(h.state.notSent, 1); // a tap behind a lost command would arrive late: not sent
  assert.deepEqual(h.stored().inflight, { id: 'c1', command: 'NEXT_SLIDE', sentAt: T0 });
  h.remote.press('PREVIOUS_SLIDE'); // ignored while the answer is looked for
  await h.advance(499);
  assert.deepEqual(h.commandIds(), ['c1']);
  await h.advance(1);
  assert.deepEqual(h.commandIds(), ['c1', 'c1']);
  await h.answer(refused(504, 'desktop_timeout'));
  assert.equal(h.state.connection, 'desktop_away');
  await h.advance(1000);
  await h.answer(refused(503, 'relay_unavailable', '', 1));
  await h.advance(1000);
  await h.answer(executed('c1'));
  assert.deepEqual(h.commandIds(), ['c1', 'c1', 'c1', 'c1']);
  assert.equal(h.state.current.status, 'done');
  assert.equal(h.state.connection, 'online');
  assert.equal(h.stored().inflight, null);

  // The page comes back to the front: a retry waiting for its timer goes at once.
  h.remote.press('NEXT_SLIDE');
  await h.answer(NETWORK);
  h.remote.resume();
  assert.deepEqual(h.commandIds().slice(-2), ['c2', 'c2']);

  // Nobody can say what became of it within the window: the presenter is told to look.
  h.clock.t += RETRY_WINDOW_MS;
  await h.answer(NETWORK);
  assert.equal(h.state.current.status, 'no_answer');
});

test('taps while a command is on its way are sent after it, in order, up to a limit', async () => {
  const h = await paired();
  h.remote.press('NEXT_SLIDE');
  for (let i = 0; i < QUEUE_LIMIT + 2; i += 1) h.remote.press(i === 0 ? 'TOGGLE_BLACK_SCREEN' : 'NEXT_SLIDE');
  assert.equal(h.state.queue.length, QUEUE_LIMIT);
  for (let i = 1; i <= QUEUE_LIMIT + 1; i += 1) await h.answer(executed(`c${i}`));
  assert.deepEqual(h.calls.filter((c) => c.name === 'command').map((c) => c.args[2]),
    ['NEXT_SLIDE', 'TOGGLE_BLACK_SCREEN', 'NEXT_SLIDE', 'NEXT_SLIDE']);
});

test('the presentation timer follows the desktop\'s answers to Start and End', async () => {
  const h = await paired();
  const send = async (command, answer, after = 0) => {
    h.remote.press(command);
    await h.advance(after);
    await h.answer(answer);
  };
  await send('START_PRESENTATION', ok({ status: 'failed', result: 'D', message: 'No target.' }));
  assert.equal(h.state.timer.startedAt, null);
  h.clock.t = T0 + 5000;
  await send('START_PRESENTATION', executed('c2'), 300); // counted from the tap, not the answer
  assert.deepEqual(h.state.timer, { startedAt: T0 + 5000, stoppedAt: null });
  assert.deepEqual(h.stored().timer, h.state.timer); // survives a reload of the tab
  await send('NEXT_SLIDE', executed('c3'));
  assert.equal(h.state.timer.stoppedAt, null);
  await send('NEXT_SLIDE', ok({ status: 'failed', result: 'X', errorCode: 'PRESENTATION_ENDED' }), 1000);
  assert.deepEqual(h.state.timer, { startedAt: T0 + 5000, stoppedAt: T0 + 6300 });
  await send('START_PRESENTATION', executed('c5'), 700);
  await send('END_PRESENTATION', executed('c6'), 2000);
  assert.deepEqual(h.state.timer, { startedAt: T0 + 6300, stoppedAt: T0 + 9000 });
});

test('back after a reload: the stored pairing, the timer and a command still on its way are taken up', async () => {
  const h = harness({
    stored: {
      token: 'sid.secret',
      expiresAt: T0 + 60_000,
      timer: { startedAt: T0 - 60_000, stoppedAt: null },
      inflight: { id: 'c9', command: 'NEXT_SLIDE', sentAt: T0 - 2000 },
    },
  });
  h.remote.start('');
  assert.equal(h.state.phase, 'paired');
  assert.equal(h.state.connection, 'unknown');
  assert.deepEqual(h.state.timer, { startedAt: T0 - 60_000, stoppedAt: null });
  assert.deepEqual(h.calls, [{ name: 'command', args: ['sid.secret', 'c9', 'NEXT_SLIDE'] }]);
  await h.answer(executed('c9'));
  assert.equal(h.state.current.status, 'done');
  await h.advance(60_000);
  h.remote.tick();
  assert.equal(h.state.phase, 'ended');
  assert.equal(h.state.endedReason, 'expired');

  const stale = harness({ stored: { token: 'sid.secret', expiresAt: T0 - 1, timer: null, inflight: null } });
  stale.remote.start('');
  assert.equal(stale.state.endedReason, 'expired');
  assert.equal(stale.stored(), null);
});

test('leaving asks first, ends the pairing when the relay confirms, and stays paired when it cannot be reached', async () => {
  const h = await paired();
  h.remote.askLeave();
  h.remote.press('NEXT_SLIDE'); // no command while the question is open
  assert.equal(h.calls.filter((c) => c.name === 'command').length, 0);
  const leaving = h.remote.leave();
  await h.answer(NETWORK);
  await leaving;
  assert.equal(h.state.phase, 'paired');
  assert.equal(h.state.leaveProblem, 'unreachable');
  h.remote.leave();
  await h.answer(ok({ left: true }));
  assert.equal(h.state.phase, 'ended');
  assert.equal(h.state.endedReason, 'left');
  assert.equal(h.stored(), null);
  assert.deepEqual(h.calls.filter((c) => c.name === 'leave').map((c) => c.args), [['sid.secret'], ['sid.secret']]);
});
