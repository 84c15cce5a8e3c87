// Every text the remote shows. The desktop's own words (a failure's reason) are passed through
// as they are: the view puts them into the page as text, never as markup.

export const COMMAND_LABELS = Object.freeze({
  NEXT_SLIDE: 'Next slide',
  PREVIOUS_SLIDE: 'Previous slide',
  START_PRESENTATION: 'Start',
  END_PRESENTATION: 'End',
  TOGGLE_BLACK_SCREEN: 'Black screen',
});

const label = (command) => COMMAND_LABELS[command] ?? command;

/** The connection line: { text, tone } with tone good, waiting, bad or neutral. */
export function connectionText(connection) {
  switch (connection) {
    case 'online': return { text: 'Connected', tone: 'good' };
    case 'unknown': return { text: 'Paired', tone: 'neutral' };
    case 'offline': return { text: 'No connection to the relay', tone: 'bad' };
    case 'desktop_away': return { text: 'The computer is not answering', tone: 'waiting' };
    default: return { text: 'Not paired', tone: 'neutral' };
  }
}

/** What became of the last command: { text, tone }, or null before the first one. */
export function outcomeText(current, notSent = 0) {
  if (!current) return null;
  const name = label(current.command);
  const dropped = notSent > 0 ? ` ${notSent === 1 ? 'One tap' : `${notSent} taps`} after it not sent.` : '';
  switch (current.status) {
    case 'sending': return { text: `${name}: sending…`, tone: 'waiting' };
    case 'retrying': return { text: `${name}: no answer yet, trying again…${dropped}`, tone: 'waiting' };
    case 'done': return { text: `${name}: done`, tone: 'good' };
    case 'no_answer':
      return { text: `${name}: no answer from the computer. Check the screen before you try again.${dropped}`, tone: 'bad' };
    default: {
      if (current.message) return { text: `${name} failed: ${current.message}`, tone: 'bad' };
      if (current.httpStatus) return { text: `${name} failed: the relay refused it (${current.httpStatus}).`, tone: 'bad' };
      return { text: `${name} failed.`, tone: 'bad' };
    }
  }
}

export function pairingProblemText(problem) {
  if (!problem) return '';
  switch (problem.kind) {
    case 'format': return 'Enter the six digits the Cuevane window shows.';
    case 'wrong_code':
      return 'That code is wrong, has expired or was already used. Check the code in the Cuevane window, '
        + 'or make a new one there with "New pairing code".';
    case 'too_many': {
      const seconds = Math.max(1, Math.ceil(problem.seconds));
      return `Too many wrong codes. Wait ${seconds} second${seconds === 1 ? '' : 's'}, then try again.`;
    }
    case 'busy': return 'The relay is busy. Try again in a moment.';
    case 'desktop_timeout':
      return 'The computer did not answer, and the code is now used. Make a new pairing code in the Cuevane window.';
    case 'unreachable': return 'Cannot reach the relay. Check that this phone is online, then try again.';
    default: return `The relay answered in a way this page does not know (${problem.status}). Try again.`;
  }
}

export function endedText(reason) {
  switch (reason) {
    case 'left': return 'You left. The computer no longer takes commands from this phone.';
    case 'expired': return 'The pairing has expired.';
    case 'ended_while_waiting': return 'The pairing ended on the computer while a command was waiting.';
    default:
      return 'The pairing ended on the computer: a new pairing code was made, the remote was disconnected, '
        + 'or Cuevane was closed.';
  }
}

export function leaveProblemText(problem) {
  if (problem === 'unreachable') return 'Cannot reach the relay to leave. Try again.';
  if (problem === 'busy') return 'The relay could not take that now. Try again.';
  return '';
}
