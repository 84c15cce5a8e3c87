// Draws the remote's state into the fixed page (index.html). Texts go in with textContent only,
// so nothing from the relay or the desktop can ever become markup.
import {
  connectionText, endedText, leaveProblemText, outcomeText, pairingProblemText,
} from './wording.js';
import { elapsedMs, formatElapsed, isRunning } from './timer.js';

export function createView(doc) {
  const $ = (id) => doc.getElementById(id);
  const setText = (element, text) => {
    if (element.textContent !== text) element.textContent = text;
  };
  const show = (element, shown) => {
    if (element.hidden === shown) element.hidden = !shown;
  };
  const tone = (element, value) => {
    const wanted = value ? `tone-${value}` : '';
    for (const name of [...element.classList]) if (name.startsWith('tone-') && name !== wanted) element.classList.remove(name);
    if (wanted) element.classList.add(wanted);
  };

  function render(state, now) {
    const paired = state.phase === 'paired';
    doc.body.dataset.phase = state.phase;
    show($('pairing'), state.phase === 'pairing');
    show($('ended'), state.phase === 'ended');
    show($('controls'), paired);

    const connection = connectionText(state.connection);
    setText($('connection-text'), connection.text);
    tone($('connection'), connection.tone);

    const problem = pairingProblemText(state.pairingProblem);
    setText($('pair-message'), problem);
    show($('pair-message'), problem !== '');
    $('pair').disabled = state.pairingBusy;
    setText($('pair'), state.pairingBusy ? 'Pairing…' : 'Pair');

    setText($('ended-reason'), state.phase === 'ended' ? endedText(state.endedReason) : '');

    const outcome = outcomeText(state.current, state.notSent);
    setText($('outcome'), outcome ? outcome.text : 'Ready. Tap Next to move on.');
    tone($('outcome'), outcome ? outcome.tone : 'neutral');
    $('outcome').dataset.status = state.current ? state.current.status : '';
    // Which command the outcome speaks of: two Nexts in a row read the same.
    $('outcome').dataset.commandId = state.current ? state.current.id : '';

    setText($('timer'), formatElapsed(elapsedMs(state.timer, now)));
    $('timer-box').dataset.running = String(isRunning(state.timer));

    show($('leave'), !state.leaving);
    show($('leave-confirm'), state.leaving);
    $('leave-yes').disabled = state.leaveBusy;
    const leaveProblem = leaveProblemText(state.leaveProblem);
    setText($('leave-message'), leaveProblem);
    show($('leave-message'), leaveProblem !== '');
  }

  return { render };
}
