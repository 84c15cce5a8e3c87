import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { DesktopServiceClient, parseServiceMessage, serviceRequests } from '../../js/protocol.js';

// A phone remote as the hub sends it with a session: a 21-module QR code.
const PHONE_REMOTE = { url: 'http://127.0.0.1:8787/remote', qrSize: 21, qrModules: '01'.repeat(220) + '0', loopbackOnly: true };

const rejects = (text) => {
  try {
    parseServiceMessage(text);
  } catch (error) {
    return error.message;
  }
  return null;
};

describe('parseServiceMessage rejects with the first failing check', () => {
  const cases = [
    ['[1,2]', 'Desktop service message must be a JSON object with a type field'],
    ['"text"', 'Desktop service message must be a JSON object with a type field'],
    ['null', 'Desktop service message must be a JSON object with a type field'],
    ['12', 'Desktop service message must be a JSON object with a type field'],
    ['{"status":"connected"}', 'Desktop service message must be a JSON object with a type field'],
    ['{"type":7}', 'Unknown desktop service message: 7'],
    ['{"type":null}', 'Unknown desktop service message: null'],
    ['{"type":"hello"}', 'Unknown desktop service message: hello'],
    ['{"type":"Error","message":"x"}', 'Unknown desktop service message: Error'],
    ['{"type":"toString"}', 'Unknown desktop service message: toString'],
    ['{"type":"sidecar_ready","defaultMode":"relay"}', 'sidecar_ready.relayUrl must be a string'],
    ['{"type":"sidecar_ready","relayUrl":"u","defaultMode":"stopped"}', 'sidecar_ready.defaultMode has an unsupported value'],
    ['{"type":"connection_mode","mode":"Relay"}', 'connection_mode.mode has an unsupported value'],
    ['{"type":"connection_mode"}', 'connection_mode.mode must be a string'],
    ['{"type":"ble_status","status":"advertising","message":null}', 'ble_status.message must be a string when provided'],
    ['{"type":"ble_status","status":"powered off"}', 'ble_status.status has an unsupported value'],
    ['{"type":"ble_status","message":3}', 'ble_status.status must be a string'],
    ['{"type":"relay_status","status":"Connected"}', 'relay_status.status has an unsupported value'],
    ['{"type":"relay_status","status":3}', 'relay_status.status must be a string'],
    ['{"type":"watch_status","status":"paired"}', 'watch_status.status has an unsupported value'],
    ['{"type":"session","sessionId":"s","pairingCode":"1","expiresAt":"1","pairingCodeExpiresAt":1}',
      'session.expiresAt must be a finite number'],
    ['{"type":"session","sessionId":"s","pairingCode":"1","expiresAt":1e400,"pairingCodeExpiresAt":1}',
      'session.expiresAt must be a finite number'],
    ['{"type":"session","sessionId":"s","pairingCode":123456,"expiresAt":1,"pairingCodeExpiresAt":1}',
      'session.pairingCode must be a string'],
    ['{"type":"session","sessionId":"s","pairingCode":"1","expiresAt":1}',
      'session.pairingCodeExpiresAt must be a finite number'],
    ...[
      { url: 'ftp://r/remote' }, { url: 'http://r/ remote' }, { qrSize: 22, qrModules: '0'.repeat(22 * 22) },
      { qrSize: 181, qrModules: '0'.repeat(181 * 181) }, { qrModules: '0'.repeat(440) },
      { qrModules: `2${'0'.repeat(440)}` }, { loopbackOnly: 'no' }, null,
    ].map((change) => [
      JSON.stringify({ type: 'session', sessionId: 's', pairingCode: '1', expiresAt: 1, pairingCodeExpiresAt: 1,
        phoneRemote: change && { ...PHONE_REMOTE, ...change } }),
      'session.phoneRemote has invalid fields']),
    ['{"type":"command_acknowledged","message":5}', 'command_acknowledged.message must be a string when provided'],
    ['{"type":"command_acknowledged","status":"executed","executedAt":1}', 'command_acknowledged.commandId must be a string'],
    ['{"type":"command_acknowledged","commandId":"a","status":"done","executedAt":1}',
      'command_acknowledged.status has an unsupported value'],
    ['{"type":"command_acknowledged","commandId":"a","status":"failed","executedAt":null}',
      'command_acknowledged.executedAt must be a finite number'],
    ['{"type":"input_status","input":null}', 'input_status.input must be an object'],
    ['{"type":"input_status","input":[]}', 'input_status.input must be an object'],
    ['{"type":"input_status","input":{"state":"ready","backend":"x"}}', 'input_status.input has invalid fields'],
    ['{"type":"input_status","input":{"state":"checking","backend":"x","message":""}}',
      'input_status.input has invalid fields'],
    ['{"type":"input_dispatch_requested","requestId":"r","command":"next_slide","transport":"relay"}',
      'input_dispatch_requested.command has an unsupported value'],
    ['{"type":"input_dispatch_requested","requestId":"r","command":"PING","transport":"stopped"}',
      'input_dispatch_requested.transport has an unsupported value'],
    ['{"type":"input_dispatch_requested","command":"PING","transport":"relay"}',
      'input_dispatch_requested.requestId must be a string'],
    ['{"type":"error"}', 'error.message must be a string'],
  ];
  for (const [text, expected] of cases) {
    test(text, () => assert.equal(rejects(text), expected));
  }

  test('text that is not JSON fails with the parser\'s own error', () => {
    assert.throws(() => parseServiceMessage('{"type":'), SyntaxError);
  });
});

describe('parseServiceMessage keeps only the known fields', () => {
  const cases = [
    ['{"type":"error","message":"x","code":1}', { type: 'error', message: 'x' }],
    ['{"type":"session_cleared","a":1,"b":[2]}', { type: 'session_cleared' }],
    ['{"type":"ble_status","status":"powered_off"}', { type: 'ble_status', status: 'powered_off' }],
    ['{"type":"ble_status","status":"failed","message":""}', { type: 'ble_status', status: 'failed', message: '' }],
    ['{"type":"input_status","input":{"state":"unsupported","backend":"x11","message":"No display","extra":1}}',
      { type: 'input_status', input: { state: 'unsupported', backend: 'x11', message: 'No display' } }],
    ['{"type":"command_acknowledged","commandId":"a1","status":"executed","executedAt":5}',
      { type: 'command_acknowledged', commandId: 'a1', status: 'executed', executedAt: 5 }],
    ['{"type":"session","sessionId":"","pairingCode":"ab","expiresAt":0,"pairingCodeExpiresAt":-1}',
      { type: 'session', sessionId: '', pairingCode: 'ab', expiresAt: 0, pairingCodeExpiresAt: -1 }],
    [JSON.stringify({ type: 'session', sessionId: 's', pairingCode: '1', expiresAt: 1, pairingCodeExpiresAt: 1,
      phoneRemote: { ...PHONE_REMOTE, extra: 1 } }),
    { type: 'session', sessionId: 's', pairingCode: '1', expiresAt: 1, pairingCodeExpiresAt: 1, phoneRemote: PHONE_REMOTE }],
    ['{"type":"sidecar_ready","relayUrl":"wss://r","defaultMode":"relay","x":1}',
      { type: 'sidecar_ready', relayUrl: 'wss://r', defaultMode: 'relay' }],
  ];
  for (const [text, expected] of cases) {
    test(text, () => assert.deepEqual(parseServiceMessage(text), expected));
  }

  test('an absent optional field stays absent', () => {
    assert.equal('message' in parseServiceMessage('{"type":"ble_status","status":"connected"}'), false);
  });
});

test('page-to-service messages have their exact wire forms', () => {
  assert.equal(serviceRequests.newSession(), '{"type":"new_session"}');
  assert.equal(serviceRequests.newSession({ force: true }), '{"type":"new_session","force":true}');
  assert.equal(serviceRequests.disconnect(), '{"type":"disconnect"}');
  assert.equal(serviceRequests.startDirectBluetooth(), '{"type":"start_direct_bluetooth"}');
  assert.equal(serviceRequests.restartDirectBluetooth(), '{"type":"restart_direct_bluetooth"}');
  assert.equal(serviceRequests.inputDispatchResult('r1', 'executed'),
    '{"type":"input_dispatch_result","requestId":"r1","status":"executed"}');
  assert.equal(serviceRequests.inputDispatchResult('r"2', 'failed', 'line\nbreak'),
    '{"type":"input_dispatch_result","requestId":"r\\"2","status":"failed","message":"line\\nbreak"}');
});

function recordingBridge({ listenFails = false, startFails = false } = {}) {
  const bridge = {
    events: [],
    callback: null,
    async listen(callback) {
      bridge.events.push('listen');
      if (listenFails) throw new Error('no events');
      bridge.callback = callback;
      return () => bridge.events.push('unlisten');
    },
    async start() {
      bridge.events.push('start');
      if (startFails) throw 'Cuevane desktop service executable was not found.'; // hosts reject with text
    },
    async send(text) { bridge.events.push(`send ${text}`); },
    async shutdown() { bridge.events.push('shutdown'); },
  };
  return bridge;
}

describe('DesktopServiceClient', () => {
  test('subscribes, starts the service and asks for its state, and only once', async () => {
    const bridge = recordingBridge();
    const client = new DesktopServiceClient(bridge, () => {});
    await client.start();
    await client.start();
    assert.deepEqual(bridge.events, ['listen', 'start', 'send {"type":"report_status"}']);
    assert.equal(client.listening, true);
  });

  test('a failed start is reported once and not retried', async () => {
    const bridge = recordingBridge({ startFails: true });
    const messages = [];
    const client = new DesktopServiceClient(bridge, (m) => messages.push(m));
    await client.start();
    await client.start();
    assert.deepEqual(bridge.events, ['listen', 'start']);
    assert.deepEqual(messages, [{ type: 'error', message: 'Cuevane desktop service executable was not found.' }]);
  });

  test('a failed subscription is reported and tried again on the next start', async () => {
    const bridge = recordingBridge({ listenFails: true });
    const messages = [];
    const client = new DesktopServiceClient(bridge, (m) => messages.push(m));
    await client.start();
    assert.deepEqual(bridge.events, ['listen']);
    assert.equal(client.listening, false);
    await client.start();
    assert.deepEqual(bridge.events, ['listen', 'listen']);
    assert.deepEqual(messages.map((m) => m.message), ['no events', 'no events']);
  });

  test('bad lines and handler failures become error messages; the stream goes on', async () => {
    const bridge = recordingBridge();
    const messages = [];
    const client = new DesktopServiceClient(bridge, (m) => {
      if (m.type === 'watch_status') throw new Error('render broke');
      messages.push(m);
    });
    await client.start();
    bridge.callback('{"type":"relay_status","status":"Connected"}');
    bridge.callback('{"type":"watch_status","status":"connected"}');
    bridge.callback('{"type":"relay_status","status":"connected"}');
    assert.deepEqual(messages, [
      { type: 'error', message: 'relay_status.status has an unsupported value' },
      { type: 'error', message: 'render broke' },
      { type: 'relay_status', status: 'connected' },
    ]);
  });

  test('stop unsubscribes and shuts the service down', async () => {
    const bridge = recordingBridge();
    const client = new DesktopServiceClient(bridge, () => {});
    await client.start();
    await client.stop();
    assert.deepEqual(bridge.events, ['listen', 'start', 'send {"type":"report_status"}', 'unlisten', 'shutdown']);
    assert.equal(client.listening, false);
    assert.equal(client.unlisten, null);
  });

  test('requests are sent as their wire forms', async () => {
    const bridge = recordingBridge();
    const client = new DesktopServiceClient(bridge, () => {});
    await client.newSession({ force: true });
    await client.inputDispatchResult('r9', 'executed');
    await client.inputDispatchResult('r9', 'failed', 'No');
    assert.deepEqual(bridge.events, [
      'send {"type":"new_session","force":true}',
      'send {"type":"input_dispatch_result","requestId":"r9","status":"executed"}',
      'send {"type":"input_dispatch_result","requestId":"r9","status":"failed","message":"No"}',
    ]);
  });
});
