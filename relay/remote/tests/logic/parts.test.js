// The remote's smaller parts: the relay API's answers as values, what the user types and presses,
// the timer's face, and a page that keeps to its content security policy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createRelayApi } from '../../js/api.js';
import { codeFromFragment, commandForKey, pairingCodeFrom } from '../../js/input.js';
import { elapsedMs, formatElapsed, readTimer } from '../../js/timer.js';

const timers = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) };
const reply = (status, body, headers = {}) => new Response(typeof body === 'string' ? body : JSON.stringify(body),
  { status, headers });

test('the API posts JSON beside the page\'s address and turns every answer into a value', async () => {
  const seen = [];
  const answers = [
    reply(200, { commandId: 'r1', status: 'executed', result: 'E' }),
    reply(429, { error: 'too_many_attempts', message: 'Too many.', retryAfterSeconds: 17 }),
    reply(503, { error: 'relay_unavailable', message: 'Later.' }, { 'Retry-After': '1' }),
    reply(502, '<html>Bad gateway</html>', { 'Content-Type': 'text/html' }),
  ];
  const fetch = async (url, init) => {
    seen.push({ url, init });
    if (answers.length === 0) throw new TypeError('Failed to fetch');
    return answers.shift();
  };
  // A relay behind a path prefix: the API sits beside the page.
  const api = createRelayApi({ fetch, base: 'https://example.org/cuevane/remote', timers });
  assert.deepEqual(await api.command('sid.secret', 'r1', 'NEXT_SLIDE'),
    { ok: true, status: 200, body: { commandId: 'r1', status: 'executed', result: 'E' } });
  assert.equal(seen[0].url, 'https://example.org/cuevane/v1/watch/command');
  assert.equal(seen[0].init.method, 'POST');
  assert.equal(seen[0].init.headers.Authorization, 'Bearer sid.secret');
  assert.equal(seen[0].init.credentials, 'omit');
  assert.deepEqual(JSON.parse(seen[0].init.body), { protocolVersion: 2, commandId: 'r1', command: 'NEXT_SLIDE' });

  const limited = await api.pair('482913');
  assert.equal(seen[1].url, 'https://example.org/cuevane/v1/watch/pair');
  assert.equal(seen[1].init.headers.Authorization, undefined);
  assert.deepEqual(limited, { ok: false, status: 429, error: 'too_many_attempts', message: 'Too many.', retryAfter: 17 });
  assert.equal((await api.leave('sid.secret')).retryAfter, 1);
  assert.equal((await api.leave('sid.secret')).error, 'network'); // not the relay's own answer
  assert.deepEqual(await api.leave('sid.secret'), { ok: false, status: 0, error: 'network', message: '', retryAfter: NaN });
});

test('an answer that never comes is given up after a bound, as a lost one', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const fetch = (url, init) => new Promise((resolve, reject) => {
    init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
  });
  const api = createRelayApi({ fetch, base: 'http://relay/remote', timers });
  const answer = api.command('t', 'r1', 'NEXT_SLIDE');
  t.mock.timers.tick(15_000);
  assert.equal((await answer).error, 'network');
});

test('pairing codes typed or carried in the address', () => {
  for (const [typed, code] of [['482913', '482913'], ['482 913', '482913'], [' 007-215 ', '007215'],
    ['48291', null], ['4829134', null], ['48a913', null], ['', null]]) {
    assert.equal(pairingCodeFrom(typed), code, typed);
  }
  for (const [hash, code] of [['#code=007215', '007215'], ['#code=48291', null], ['#code=482913&x=1', null],
    ['#482913', null], ['', null]]) {
    assert.equal(codeFromFragment(hash), code, hash);
  }
});

test('keys of a keyboard or presenter clicker', () => {
  const cases = [
    [{ key: 'PageDown' }, 'NEXT_SLIDE'], [{ key: 'ArrowRight' }, 'NEXT_SLIDE'], [{ key: ' ' }, 'NEXT_SLIDE'],
    [{ key: 'PageUp' }, 'PREVIOUS_SLIDE'], [{ key: 'ArrowLeft' }, 'PREVIOUS_SLIDE'],
    [{ key: ' ', shiftKey: true }, 'PREVIOUS_SLIDE'], [{ key: 'b' }, 'TOGGLE_BLACK_SCREEN'],
    [{ key: 'PageDown', repeat: true }, null], // a held key sends one command
    [{ key: 'ArrowRight', ctrlKey: true }, null], [{ key: 'b', metaKey: true }, null],
    [{ key: 'Escape' }, null], [{ key: 'Enter' }, null],
  ];
  for (const [event, command] of cases) assert.equal(commandForKey(event), command, JSON.stringify(event));
});

test('the timer\'s face and a stored timer read back', () => {
  for (const [ms, face] of [[0, '0:00'], [7_999, '0:07'], [754_000, '12:34'], [3_723_000, '1:02:03']]) {
    assert.equal(formatElapsed(ms), face);
  }
  assert.equal(elapsedMs({ startedAt: 1000, stoppedAt: null }, 61_000), 60_000);
  assert.equal(elapsedMs({ startedAt: 1000, stoppedAt: 4000 }, 61_000), 3000);
  assert.deepEqual(readTimer({ startedAt: 5, stoppedAt: null }), { startedAt: 5, stoppedAt: null });
  for (const bad of [null, 'x', { startedAt: '5', stoppedAt: null }, { startedAt: null, stoppedAt: 3 }]) {
    assert.deepEqual(readTimer(bad), { startedAt: null, stoppedAt: null }, JSON.stringify(bad));
  }
});

test('the page keeps to its policy: module scripts from files, no inline script, handler or style', async () => {
  const html = await readFile(new URL('../../index.html', import.meta.url), 'utf8');
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.deepEqual(scripts.map((m) => [m[1].trim(), m[2]]), [['type="module" src="remote/js/main.js"', '']]);
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
  assert.doesNotMatch(html, /\sstyle\s*=|<style/i);
  assert.doesNotMatch(html, /javascript:/i);
});
