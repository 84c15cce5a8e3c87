import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageMarkup } from '../../js/markup.js';
import { addLog, createPageState } from '../../js/state.js';
import { escapeHtml } from '../../js/wording.js';

const NOW = Date.UTC(2026, 0, 15, 10, 0, 0);
const EVIL = '<img src=x onerror=alert(1)>';

const relayState = (changes = {}) => Object.assign(createPageState(null), {
  connectionMode: 'relay', relayStatus: 'connected', sidecarStatus: 'ready', inputStatus: 'ready',
  accessibilityStatus: 'granted', watchStatus: 'waiting_for_pairing',
}, changes);

test('no text from outside can add markup', () => {
  const state = relayState({
    connectionMode: 'direct_bluetooth', bluetoothStatus: 'unsupported', bluetoothDetail: EVIL,
    inputStatus: 'unsupported', inputDetail: EVIL, lastError: EVIL, pairingCode: EVIL,
    presentationTargets: [{ id: 'chrome', displayName: EVIL, type: 'browser', running: true, frontmost: true }],
    selectedTargetId: 'chrome', lastAction: { label: EVIL, at: NOW }, diagnosticsExpanded: true,
    diagnosticsCopyStatus: EVIL,
  });
  addLog(state, 'error', EVIL, NOW);
  const withDirect = pageMarkup(state, NOW);
  const withRelay = pageMarkup({ ...state, connectionMode: 'relay', watchStatus: 'connected' }, NOW);
  for (const markup of [withDirect, withRelay]) {
    assert.ok(!markup.includes('<img'), 'an img element was produced');
    assert.ok(markup.includes('&lt;img src=x onerror=alert(1)&gt;'));
  }
});

test('relay without a code: no pairing panel or row, a "New pairing code" button', () => {
  const markup = pageMarkup(relayState(), NOW);
  assert.ok(!markup.includes('class="pairing"'));
  assert.ok(!markup.includes('<p>Pairing code</p>'));
  assert.ok(markup.includes('id="create-session"'));
  assert.ok(!markup.includes('id="overflow-toggle"'));
});

test('relay with a code: the panel while waiting, the row once the watch is connected', () => {
  const waiting = pageMarkup(relayState({ pairingCode: '123456', pairingCodeExpiresAt: NOW + 60_000 }), NOW);
  assert.match(waiting, /<strong class="pairing-code" aria-label="Pairing code 123456">123 456<\/strong>/);
  assert.match(waiting, /<p>Enter this code on your watch\. Expires at [^<]+\.<\/p>/);

  const expired = pageMarkup(relayState({ pairingCode: '123456', pairingCodeExpiresAt: NOW }), NOW);
  assert.match(expired, /123 456<\/strong><p>This pairing code has expired\. Generate a new one\.<\/p>/);

  const connected = pageMarkup(relayState({ pairingCode: '123456', pairingCodeExpiresAt: NOW + 60_000,
    watchStatus: 'connected', overflowMenuOpen: true }), NOW);
  assert.ok(!connected.includes('class="pairing"'));
  assert.match(connected, /<p>Pairing code<\/p><strong>123 456<\/strong><small>Use this code if you need to reconnect\./);
  assert.match(connected, /id="overflow-toggle"[^>]*aria-expanded="true"/);
  assert.ok(connected.includes('id="disconnect-session"'));
});

test('beside a live code, its QR code for a phone, the address, and a warning when no phone can reach it', () => {
  // A 21-module code with one dark run of three at its top left and one module at its end.
  const modules = `111${'0'.repeat(21 * 21 - 4)}1`;
  const remote = { url: `http://127.0.0.1:8787/remote${EVIL}`, qrSize: 21, qrModules: modules, loopbackOnly: true };
  const live = relayState({ pairingCode: '123456', pairingCodeExpiresAt: NOW + 60_000, phoneRemote: remote });
  const markup = pageMarkup(live, NOW);
  assert.match(markup, /<section class="pairing with-phone">/);
  assert.ok(markup.includes('<svg class="phone-remote-qr" viewBox="0 0 29 29"'));
  assert.ok(markup.includes('<path d="M4 4h3v1h-3zM24 24h1v1h-1z" fill="#000"/>'));
  assert.ok(markup.includes(`<span class="phone-remote-url">http://127.0.0.1:8787/remote${escapeHtml(EVIL)}</span>`));
  assert.match(markup, /<p class="phone-remote-note">A phone cannot reach this relay/);
  assert.ok(!pageMarkup({ ...live, phoneRemote: { ...remote, loopbackOnly: false } }, NOW).includes('phone-remote-note'));
  // An expired code, or a watch already paired, has no use for a QR code.
  assert.ok(!pageMarkup({ ...live, pairingCodeExpiresAt: NOW }, NOW).includes('<svg'));
  assert.ok(!pageMarkup({ ...live, watchStatus: 'connected' }, NOW).includes('<svg'));
});

test('ready card replaces the notice even with a non-permission error', () => {
  const markup = pageMarkup(relayState({ watchStatus: 'connected', lastError: 'Relay hiccup' }), NOW);
  assert.ok(markup.includes('<section class="ready-card"><strong>Ready to present</strong>'
    + '<p>Your Garmin watch is connected through Relay.<br>Automatic - Focused window.</p></section>'));
  assert.ok(!markup.includes('class="notice'));
});

test('a notice shows its code and its action button', () => {
  const markup = pageMarkup(relayState({ lastError: 'PRESENTATION_TARGET_AMBIGUOUS: pick one' }), NOW);
  assert.ok(markup.includes('<section class="notice error">'));
  assert.ok(markup.includes('Diagnostic code: TARGET_AMBIGUOUS'));
  assert.match(markup, /id="readiness-action" class="primary compact action-button" data-action="select_target">Choose target</);
});

test('mode buttons and "Restart Bluetooth" are disabled while a dispatch runs; "New pairing code" is not', () => {
  const direct = pageMarkup(relayState({ connectionMode: 'direct_bluetooth', bluetoothStatus: 'connected',
    activeDispatches: 1 }), NOW);
  assert.match(direct, /id="direct-bluetooth" class="mode-button selected" aria-pressed="true" disabled/);
  assert.match(direct, /id="new-session" class="mode-button" aria-pressed="false" disabled/);
  assert.match(direct, /id="restart-bluetooth" class="secondary compact action-button" disabled/);
  const relay = pageMarkup(relayState({ activeDispatches: 2 }), NOW);
  assert.match(relay, /id="create-session" class="primary compact action-button">/);
  const idle = pageMarkup(relayState({ connectionMode: 'direct_bluetooth', bluetoothStatus: 'starting' }), NOW);
  assert.ok(!idle.includes('restart-bluetooth'), 'hidden while Bluetooth is still starting');
  assert.ok(!idle.includes('disabled'));
});
