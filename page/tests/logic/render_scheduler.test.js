import { test } from 'node:test';
import assert from 'node:assert/strict';
import { HOLD_LIMIT_MS, createRenderScheduler } from '../../js/render_scheduler.js';

// A fake clock that runs timers and animation frames (one every 16 ms, unless frames are off, as
// in a hidden window) in time order.
function fakeTime({ frames = true } = {}) {
  const env = { time: 0, frames, queue: [], draws: [], nextId: 1 };
  const schedule = (kind, callback, at) => {
    const id = env.nextId++;
    env.queue.push({ id, kind, callback, at });
    return id;
  };
  const cancel = (id) => { env.queue = env.queue.filter((entry) => entry.id !== id); };
  env.scheduler = createRenderScheduler({
    draw: () => env.draws.push(env.time),
    requestFrame: (callback) => (env.frames ? schedule('frame', callback, Math.floor(env.time / 16) * 16 + 16) : 0),
    cancelFrame: cancel,
    timers: { setTimeout: (callback, ms) => schedule('timer', callback, env.time + ms), clearTimeout: cancel },
    now: () => env.time,
  });
  env.runUntil = (end) => {
    for (;;) {
      const due = env.queue.filter((entry) => entry.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      cancel(due.id);
      env.time = due.at;
      due.callback();
    }
    env.time = end;
  };
  return env;
}

test('any number of changes draws once, at the next frame', () => {
  const env = fakeTime();
  for (let i = 0; i < 20; i += 1) env.scheduler.request();
  env.runUntil(10);
  assert.deepEqual(env.draws, []);
  env.runUntil(500);
  assert.deepEqual(env.draws, [16]);
});

test('without frames (a hidden window) the page still catches up', () => {
  const env = fakeTime({ frames: false });
  env.scheduler.request();
  env.runUntil(1000);
  assert.deepEqual(env.draws, [100]);
});

test('a hold keeps renders back until it is released', () => {
  const env = fakeTime();
  const release = env.scheduler.hold();
  env.scheduler.request();
  env.runUntil(40);
  assert.deepEqual(env.draws, [], 'nothing drawn while the command runs');
  release();
  release(); // a second release must not free another command's hold
  env.runUntil(500);
  assert.deepEqual(env.draws, [48], 'drawn at the first frame after the release');
});

test('overlapping holds release together, a long one only for a while', () => {
  const env = fakeTime();
  const first = env.scheduler.hold();
  const second = env.scheduler.hold();
  env.scheduler.request();
  first();
  env.runUntil(60);
  assert.deepEqual(env.draws, [], 'the second command still runs');
  env.runUntil(1000);
  assert.deepEqual(env.draws, [HOLD_LIMIT_MS], 'a slow command shows as running once the hold is used up');
  env.scheduler.request();
  env.runUntil(1300);
  assert.deepEqual(env.draws, [HOLD_LIMIT_MS, 1000 + HOLD_LIMIT_MS]);
  second();
  env.scheduler.request();
  env.runUntil(2000);
  assert.equal(env.draws.length, 3);
  assert.ok(env.draws[2] < 1300 + 20, 'with nothing held a render comes at the next frame');
});
