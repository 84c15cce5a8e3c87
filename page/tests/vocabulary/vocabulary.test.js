// The page keeps its own copies of the shared vocabulary (protocol/); they must say exactly what
// the C++ side says. CUEVANE_PROTOCOL_VOCABULARY names the program that prints it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { targetCatalogue, focusedWindowTarget } from '../../js/targets.js';
import {
  PRESENTATION_COMMANDS, COMMAND_OUTCOMES, TRANSPORTS, CONNECTION_MODES, BLUETOOTH_STATUSES, RELAY_STATUSES,
  WATCH_STATUSES, INPUT_STATES, parseServiceMessage, serviceRequests,
} from '../../js/protocol.js';
import { classifyError, isPresentationEnded } from '../../js/errors.js';

const program = process.env.CUEVANE_PROTOCOL_VOCABULARY;
const vocabulary = program ? JSON.parse(execFileSync(program, { encoding: 'utf8' })) : null;
const skip = program ? false : 'CUEVANE_PROTOCOL_VOCABULARY is not set (run through ctest)';

const drift = (what, where) => `${what} in ${where} differs from protocol/ (the C++ vocabulary): change both together`;

test('the command tokens are the protocol commands, in order', { skip }, () => {
  assert.deepEqual(PRESENTATION_COMMANDS, vocabulary.commands, drift('PRESENTATION_COMMANDS', 'page/js/protocol.js'));
  assert.deepEqual(COMMAND_OUTCOMES, vocabulary.commandOutcomes, drift('COMMAND_OUTCOMES', 'page/js/protocol.js'));
});

test('the target catalogue is the protocol catalogue, in order', { skip }, () => {
  const page = targetCatalogue.map(({ id, displayName, type, bundleId }) => ({ id, displayName, type, bundleId }));
  assert.deepEqual(page, vocabulary.targets, drift('targetCatalogue', 'page/js/targets.js'));
  // Every entry carries just these members, so nothing the C++ side lacks hides in an extra one.
  for (const entry of targetCatalogue) {
    assert.deepEqual(Object.keys(entry), ['id', 'displayName', 'type', 'bundleId'], drift(`entry ${entry.id}`, 'targetCatalogue'));
  }
  const focused = vocabulary.targets.find((target) => target.id === 'focused_window');
  assert.deepEqual(focusedWindowTarget, { ...focused, running: true, frontmost: true },
    drift('focusedWindowTarget', 'page/js/targets.js'));
});

test('the transports, modes and statuses are the protocol words, in order', { skip }, () => {
  const cases = [
    ['TRANSPORTS', TRANSPORTS, vocabulary.transports],
    ['CONNECTION_MODES', CONNECTION_MODES, vocabulary.connectionModes],
    ['BLUETOOTH_STATUSES', BLUETOOTH_STATUSES, vocabulary.bleStatuses],
    ['RELAY_STATUSES', RELAY_STATUSES, vocabulary.relayStatuses],
    ['WATCH_STATUSES', WATCH_STATUSES, vocabulary.watchStatuses],
    ['INPUT_STATES', INPUT_STATES, vocabulary.inputStates],
  ];
  for (const [name, page, protocol] of cases) assert.deepEqual(page, protocol, drift(name, 'page/js/protocol.js'));
});

test('the page reads every message type the hub sends', { skip }, () => {
  for (const type of vocabulary.hubMessages) {
    let failure = null;
    try {
      parseServiceMessage(JSON.stringify({ type }));
    } catch (error) {
      failure = error.message;
    }
    // Members are missing here, so most types fail on a field; none may be unknown to the page.
    assert.ok(failure === null || !failure.startsWith('Unknown desktop service message'),
      `the hub sends "${type}" (protocol/messages.h) but page/js/protocol.js does not know it`);
  }
});

test('the page writes exactly the message types the hub reads', { skip }, () => {
  const written = Object.values(serviceRequests).map((build) => JSON.parse(build('req-1', 'executed')).type);
  // The host, not the page, writes "shutdown" when it stops the service and "page_gone" when the
  // page's web process dies.
  const read = vocabulary.pageMessages.filter((type) => !vocabulary.hostWrittenMessages.includes(type));
  assert.deepEqual([...written].sort(), [...read].sort(), drift('serviceRequests', 'page/js/protocol.js'));
});

test('the shutdown line the host writes is the host-written shutdown message, as compact JSON', { skip }, () => {
  const line = JSON.parse(vocabulary.shutdownLine);
  assert.deepEqual(line, { type: 'shutdown' });
  assert.equal(vocabulary.shutdownLine, JSON.stringify(line), 'written compact, as every line between the processes');
  assert.ok(vocabulary.hostWrittenMessages.includes(line.type) && vocabulary.pageMessages.includes(line.type));
});

// What the page makes of each code the processes send: its classification's code, or "ended" for
// the normal end of a presentation. A code added on the C++ side needs a decision here.
const pageReading = {
  PRESENTATION_INPUT_PERMISSION_REQUIRED: 'ACCESSIBILITY_REQUIRED',
  PRESENTATION_TARGET_NOT_RUNNING: 'TARGET_NOT_RUNNING',
  PRESENTATION_TARGET_AMBIGUOUS: 'TARGET_AMBIGUOUS',
  PRESENTATION_TARGET_ACTIVATION_FAILED: 'TARGET_ACTIVATION_FAILED',
  PRESENTATION_TARGET_SLIDESHOW_NOT_RUNNING: 'SLIDESHOW_NOT_RUNNING',
  PRESENTATION_TARGET_SLIDESHOW_ENDED: 'ended',
  PRESENTATION_TARGET_SCRIPT_FAILED: 'TARGET_SCRIPT_FAILED',
  DESKTOP_COMMAND_FAILED: 'UNKNOWN',
  COMMAND_TIMEOUT: 'COMMAND_TIMEOUT',
  PRESENTATION_ENDED: 'ended',
  RELAY_URL_INVALID: 'RELAY_UNAVAILABLE',
  RELAY_UNREACHABLE: 'RELAY_UNAVAILABLE',
  RELAY_FULL: 'RELAY_UNAVAILABLE',
  RELAY_UNAVAILABLE: 'RELAY_UNAVAILABLE',
};

test('the page sorts every error code the processes send as intended', { skip }, () => {
  assert.deepEqual(Object.keys(pageReading).sort(), [...vocabulary.errorCodes].sort(),
    'protocol/error_codes.h and this table list different codes: decide what the page makes of the new one');
  for (const code of vocabulary.errorCodes) {
    // A neutral sentence, so only the code can decide.
    const text = `${code}: The presenter pressed a button.`;
    const reading = isPresentationEnded(text) ? 'ended' : classifyError(text).code;
    assert.equal(reading, pageReading[code], `${code}: page/js/errors.js reads it as ${reading}`);
  }
});
