// The remote's start: the relay API on fetch, the session in the tab's session storage (never a
// cookie or the address), the view, and the events of buttons, keys, the screen and the network.
import { createRelayApi } from './api.js';
import { commandForKey, pairingCodeFrom } from './input.js';
import { createRemote } from './remote.js';
import { createView } from './view.js';

const STORAGE_KEY = 'cuevane.remote';
const ID_CHARACTERS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';

// Storage can be missing or refuse access (a private mode): the remote then forgets on reload.
function tabStore() {
  let storage = null;
  try {
    storage = window.sessionStorage;
  } catch {
    storage = null;
  }
  const guard = (fn, fallback) => {
    try {
      return storage ? fn(storage) : fallback;
    } catch {
      return fallback;
    }
  };
  return {
    load: () => guard((s) => JSON.parse(s.getItem(STORAGE_KEY) ?? 'null'), null),
    save: (value) => guard((s) => s.setItem(STORAGE_KEY, JSON.stringify(value))),
    clear: () => guard((s) => s.removeItem(STORAGE_KEY)),
  };
}

// Twelve characters, as the relay allows: unique within the session for all practical purposes.
function newCommandId() {
  const bytes = crypto.getRandomValues(new Uint8Array(11));
  return `r${Array.from(bytes, (b) => ID_CHARACTERS[b % ID_CHARACTERS.length]).join('')}`;
}

const timers = {
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (id) => window.clearTimeout(id),
};
const clock = { now: () => Date.now() };

const view = createView(document);
let drawPending = false;
const draw = () => {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    view.render(remote.state, clock.now());
    keepScreenOn();
  });
};

const remote = createRemote({
  api: createRelayApi({ fetch: (...args) => window.fetch(...args), base: document.baseURI, timers }),
  store: tabStore(),
  clock,
  timers,
  newCommandId,
  onChange: draw,
});

// The screen stays on while paired and shown, where the browser can do that.
let wakeLock = null;
let wakeLockAsked = false;
async function keepScreenOn() {
  const wanted = remote.state.phase === 'paired' && document.visibilityState === 'visible';
  if (wanted && !wakeLock && !wakeLockAsked && navigator.wakeLock) {
    wakeLockAsked = true;
    try {
      wakeLock = await navigator.wakeLock.request('screen');
      wakeLock.addEventListener('release', () => { wakeLock = null; });
    } catch {
      wakeLock = null; // refused (battery saver, no secure context): the remote works all the same
    }
    wakeLockAsked = false;
  } else if (!wanted && wakeLock) {
    const held = wakeLock;
    wakeLock = null;
    held.release().catch(() => {});
  }
}

document.addEventListener('click', (event) => {
  const button = event.target instanceof Element ? event.target.closest('button') : null;
  if (!button || button.disabled) return;
  if (button.dataset.command) remote.press(button.dataset.command);
  else if (button.id === 'pair-again') {
    remote.pairAgain();
    document.getElementById('code').focus();
  } else if (button.id === 'leave') remote.askLeave();
  else if (button.id === 'leave-yes') remote.leave();
  else if (button.id === 'leave-no') remote.stay();
});

const codeInput = document.getElementById('code');
document.getElementById('pair-form').addEventListener('submit', (event) => {
  event.preventDefault();
  remote.pair(codeInput.value);
});
// Six digits are the whole code: pairing starts without a second tap.
codeInput.addEventListener('input', () => {
  if (pairingCodeFrom(codeInput.value)) remote.pair(codeInput.value);
});

document.addEventListener('keydown', (event) => {
  if (event.target instanceof HTMLInputElement) return;
  const command = commandForKey(event);
  if (!command || remote.state.phase !== 'paired') return;
  event.preventDefault(); // space and the arrows would scroll the page
  remote.press(command);
});

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') remote.resume();
  draw();
});
window.addEventListener('pageshow', () => remote.resume());
window.addEventListener('online', () => remote.resume());
window.addEventListener('offline', () => remote.networkLost());
window.setInterval(() => {
  remote.tick();
  if (document.visibilityState === 'visible') draw();
}, 1000);

// The code in the address pairs at once; it leaves the address (and the tab's history) right away.
const { hash } = window.location;
if (hash) window.history.replaceState(null, '', window.location.pathname + window.location.search);
remote.start(hash);
draw();
