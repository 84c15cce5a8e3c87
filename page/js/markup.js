// The page's markup as one string, built from the page state. Pure, so node can check that no
// outside text ever reaches the markup unescaped. Fixed texts, ids and action names go in as is;
// everything from the state, the service or the host goes through escapeHtml.
import { targetChoices } from './targets.js';
import { describeNotice, isPairingCodeExpired, isReadyToPresent, isWatchReady } from './readiness.js';
import { qrSvg } from './qr_markup.js';
import { NO_PAIRING_CODE } from './state.js';
import {
  connectionModeHeading, currentResolution, describeInput, describeTransport, describeWatch, escapeHtml,
  formatPairingCode, formatTimeOfDay, lastActionText, pairingExpiryText, PHONE_REMOTE_TEXTS, refreshText,
} from './wording.js';

const h = escapeHtml;
const disabledAttr = (disabled) => (disabled ? ' disabled' : '');
const small = (text) => (text ? `<small>${h(text)}</small>` : '');

function modeSection(state) {
  const busy = state.connectionMode === 'starting' || state.activeDispatches > 0;
  const button = (id, label, mode) => {
    const selected = state.connectionMode === mode;
    return `<button type="button" id="${id}" class="mode-button${selected ? ' selected' : ''}" `
      + `aria-pressed="${selected}"${disabledAttr(busy)}>${label}</button>`;
  };
  return '<section class="mode-section" aria-label="Connection mode">'
    + '<p class="section-label">Connection mode</p>'
    + `<div class="mode-selector">${button('direct-bluetooth', 'Direct Bluetooth', 'direct_bluetooth')}`
    + `${button('new-session', 'Relay', 'relay')}</div></section>`;
}

function targetSection(state, resolution) {
  const refreshing = state.targetRefreshInProgress;
  const listedYet = state.lastTargetRefreshAt !== null && state.lastTargetRefreshAt !== undefined;
  const options = targetChoices(state.presentationTargets, state.selectedTargetId, listedYet)
    .map((choice) => `<option value="${h(choice.id)}"`
      + `${choice.id === state.selectedTargetId ? ' selected' : ''}>${h(choice.label)}</option>`).join('');
  return '<section class="target-section" aria-label="Presentation target">'
    + '<div class="target-header"><div class="target-text">'
    + '<p class="section-label">Presentation target</p>'
    + `<strong>${h(resolution.label)}</strong><small>${h(resolution.detail)}</small>`
    + `<small>${h(refreshText(state))}</small></div>`
    + `<button type="button" id="refresh-targets" class="secondary compact action-button"${disabledAttr(refreshing)}>`
    + `${refreshing ? 'Refreshing...' : 'Refresh targets'}</button></div>`
    + `<select id="presentation-target" aria-label="Presentation target">${options}</select></section>`;
}

function summaryCard(state, transport, showRestart) {
  const relay = state.connectionMode === 'relay';
  let actions = '';
  if (showRestart) {
    actions += '<button type="button" id="restart-bluetooth" class="secondary compact action-button"'
      + `${disabledAttr(state.activeDispatches > 0)}>Restart Bluetooth</button>`;
  }
  if (relay) {
    actions += '<button type="button" id="create-session" class="primary compact action-button">New pairing code</button>';
  }
  if (relay && isWatchReady(state)) {
    const open = state.overflowMenuOpen;
    actions += '<div class="overflow-menu">'
      + '<button type="button" id="overflow-toggle" class="tertiary compact overflow-toggle" aria-label="More actions" '
      + `aria-haspopup="true" aria-expanded="${open}">\u22ee</button>`
      + (open ? '<div class="overflow-panel" role="menu">'
        + '<button type="button" id="disconnect-session" role="menuitem">Disconnect watch</button></div>' : '')
      + '</div>';
  }
  return `<section class="summary-card ${h(transport.tone)}">`
    + '<div class="transport-status">'
    + `<span class="dot ${h(transport.tone)}" aria-hidden="true"></span>`
    + `<div class="transport-text"><p>${h(connectionModeHeading(state.connectionMode))}</p>`
    + `<strong>${h(transport.label)}</strong>${small(transport.detail)}</div></div>`
    + `<div class="summary-card-actions">${actions}</div></section>`;
}

function readyCard(state, resolution) {
  const through = state.connectionMode === 'relay'
    ? 'Your Garmin watch is connected through Relay.'
    : 'Your Garmin watch is connected.';
  return '<section class="ready-card"><strong>Ready to present</strong>'
    + `<p>${through}<br>${h(resolution.label)}.</p></section>`;
}

function noticeSection(notice) {
  const kind = notice.tone === 'bad' ? 'error' : 'warning';
  const code = notice.code ? `<small class="diagnostic-code">Diagnostic code: ${h(notice.code)}</small>` : '';
  const action = notice.action && notice.actionLabel
    ? '<button type="button" id="readiness-action" class="primary compact action-button" '
      + `data-action="${h(notice.action)}">${h(notice.actionLabel)}</button>`
    : '';
  return `<section class="notice ${kind}"><div class="notice-text"><strong>${h(notice.title)}</strong>`
    + `<p>${h(notice.detail)}</p>${code}</div>${action}</section>`;
}

const joinSentences = (...parts) => parts.filter((part) => part).join(' ');

// Beside a live code: its QR code for a phone, the address to type instead, and a warning when
// the relay is out of a phone's reach.
function phoneRemoteBlock(remote) {
  const note = remote.loopbackOnly ? `<p class="phone-remote-note">${PHONE_REMOTE_TEXTS.loopbackOnly}</p>` : '';
  return qrSvg(remote.qrSize, remote.qrModules)
    + `<div class="phone-remote-text"><p class="phone-remote-title">${PHONE_REMOTE_TEXTS.title}</p>`
    + `<p>${PHONE_REMOTE_TEXTS.howTo} <span class="phone-remote-url">${h(remote.url)}</span></p>${note}</div>`;
}

function pairingPanel(state, now) {
  const expired = isPairingCodeExpired(state, now);
  const expiry = pairingExpiryText(state, now);
  const below = expired ? expiry : joinSentences('Enter this code on your watch.', expiry);
  const phone = state.phoneRemote && !expired ? phoneRemoteBlock(state.phoneRemote) : '';
  return `<section class="pairing${phone ? ' with-phone' : ''}"><div class="pairing-main">`
    + '<p class="pairing-heading">Waiting for your Garmin watch</p>'
    + '<p class="section-label">Pairing code</p>'
    + `<strong class="pairing-code" aria-label="Pairing code ${h(state.pairingCode)}">`
    + `${h(formatPairingCode(state.pairingCode))}</strong><p>${h(below)}</p></div>${phone}</section>`;
}

function statusRow(title, { label, tone, detail }) {
  return `<div class="status-row"><span class="dot ${h(tone)}" aria-hidden="true"></span>`
    + `<div class="status-text"><p>${h(title)}</p><strong>${h(label)}</strong>${small(detail)}</div></div>`;
}

function statusList(state, now, codeOnHand) {
  let rows = statusRow('Watch', describeWatch(state)) + statusRow('Input control', describeInput(state));
  if (codeOnHand && isWatchReady(state)) {
    const expiry = pairingExpiryText(state, now);
    const detail = isPairingCodeExpired(state, now)
      ? expiry
      : joinSentences('Use this code if you need to reconnect.', expiry);
    rows += statusRow('Pairing code', { label: formatPairingCode(state.pairingCode), tone: 'neutral', detail });
  }
  if (state.lastAction) {
    rows += statusRow('Last action', { label: lastActionText(state, now), tone: 'neutral', detail: '' });
  }
  return `<section class="status-list">${rows}</section>`;
}

function logList(state) {
  if (state.logs.length === 0) return '<p class="empty-log">No desktop events yet.</p>';
  return state.logs.map((entry) => `<div class="log-row ${entry.level === 'error' ? 'error' : 'info'}"`
    + ` data-key="log-${h(entry.id)}">`
    + `<time>${h(formatTimeOfDay(entry.at, true, true))}</time>`
    + `<span>${h(entry.message)}</span></div>`).join('');
}

function diagnosticsSection(state) {
  const expanded = state.diagnosticsExpanded;
  const toggle = '<button type="button" id="toggle-diagnostics" class="tertiary compact utility-button" '
    + `aria-expanded="${expanded}">${expanded ? 'Hide diagnostics' : 'Show diagnostics'}</button>`;
  if (!expanded) return `<section class="diagnostics">${toggle}</section>`;
  return `<section class="diagnostics">${toggle}<div class="logs"><div class="logs-header">`
    + '<div class="logs-title"><p class="section-label">Diagnostics</p>'
    + '<small>Recent application and connection activity</small></div><div class="logs-actions">'
    + '<button type="button" id="copy-diagnostics" class="secondary compact utility-button">'
    + `${h(state.diagnosticsCopyStatus || 'Copy diagnostics')}</button>`
    + '<button type="button" id="clear-logs" class="tertiary compact utility-button">Clear</button></div></div>'
    + `<div class="log-list" aria-live="polite">${logList(state)}</div></div></section>`;
}

/** The whole content of the root element for the current state at time `now`. */
export function pageMarkup(state, now) {
  const transport = describeTransport(state);
  const resolution = currentResolution(state);
  const ready = isReadyToPresent(state, resolution.status);
  const notice = ready ? null : describeNotice(state, resolution.status, now);
  const showRestart = state.connectionMode === 'direct_bluetooth' && state.bluetoothStatus !== 'starting';
  const codeOnHand = state.connectionMode === 'relay' && state.pairingCode !== NO_PAIRING_CODE;

  let middle = '';
  if (ready) middle = readyCard(state, resolution);
  else if (notice) middle = noticeSection(notice);

  return '<section class="shell">'
    + '<header class="titlebar"><h1>Cuevane</h1><p class="subtitle">Garmin presentation remote</p></header>'
    + modeSection(state)
    + targetSection(state, resolution)
    + summaryCard(state, transport, showRestart)
    + middle
    + (codeOnHand && !isWatchReady(state) ? pairingPanel(state, now) : '')
    + statusList(state, now, codeOnHand)
    + diagnosticsSection(state)
    + '</section>';
}
