// The remote's copies of the relay's vocabulary (protocol/relay.h, protocol/commands.h) must say
// what the C++ side says. CUEVANE_PROTOCOL_VOCABULARY names the program that prints it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { PATHS } from '../../js/api.js';
import { CODE_FRAGMENT } from '../../js/input.js';
import { COMMAND_LABELS } from '../../js/wording.js';

const program = process.env.CUEVANE_PROTOCOL_VOCABULARY;
const vocabulary = program ? JSON.parse(execFileSync(program, { encoding: 'utf8' })) : null;
const skip = program ? false : 'CUEVANE_PROTOCOL_VOCABULARY is not set (run through ctest)';

test('the remote speaks the relay\'s paths and the watch\'s commands', { skip }, () => {
  const { relayPaths } = vocabulary;
  assert.deepEqual(Object.values(PATHS).map((p) => `/${p}`), [relayPaths.pair, relayPaths.command, relayPaths.leave]);
  assert.equal(CODE_FRAGMENT, relayPaths.remoteCodeFragment);
  // The page is served at /remote and finds its parts and the API beside it.
  assert.equal(relayPaths.remote, '/remote');
  const watchCommands = vocabulary.commands.filter((c) => c !== 'PING');
  assert.deepEqual(Object.keys(COMMAND_LABELS).sort(), [...watchCommands].sort());
});
