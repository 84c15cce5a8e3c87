// One watch command, end to end: the page checks the transport and the permission, resolves the
// target, asks the host to dispatch, and answers the service exactly once.
import { failureText } from './protocol.js';
import { isPresentationEnded } from './errors.js';
import { PERMISSION_REQUIRED_TEXT, permissionRequiredText } from './input_permission.js';
import { resolvePresentationTarget } from './targets.js';
import { STORAGE_KEYS, writeStored } from './state.js';
import { titleCase } from './wording.js';

export const DISPATCH_TEXTS = Object.freeze({
  transportChangedBefore: 'The command transport changed before dispatch. Try again.',
  transportChangedDuring: 'The command transport changed during dispatch.',
  permissionRequired: PERMISSION_REQUIRED_TEXT,
});

/**
 * The `dispatch_slide_key` arguments for one command and the black-screen belief after it
 * succeeds (`blackScreenAfter` undefined: unchanged). Slides move off a black screen, and
 * starting or ending a show always leaves the screen visible.
 */
export function dispatchArguments(command, targetId, blackScreenActive) {
  const args = { command, targetId };
  switch (command) {
    case 'TOGGLE_BLACK_SCREEN':
      args.blackScreenActive = !blackScreenActive;
      return { args, blackScreenAfter: !blackScreenActive };
    case 'NEXT_SLIDE': case 'PREVIOUS_SLIDE':
      if (blackScreenActive) args.blackScreenActive = false;
      return { args, blackScreenAfter: false };
    case 'START_PRESENTATION': case 'END_PRESENTATION':
      return { args, blackScreenAfter: false };
    default:
      return { args, blackScreenAfter: undefined };
  }
}

const fail = (text) => { throw new Error(text); };

// The watch hears the resolution's own sentence ("Open Firefox, then try again."); the page shows
// it under the code of the same failure from the engine, so the notice says what is wrong and
// offers what helps instead of an unclassified "needs attention".
const RESOLUTION_CODES = Object.freeze({
  not_running: 'PRESENTATION_TARGET_NOT_RUNNING',
  ambiguous: 'PRESENTATION_TARGET_AMBIGUOUS',
});

class ResolutionFailure extends Error {
  constructor(resolution) {
    super(resolution.detail);
    this.shownText = `${RESOLUTION_CODES[resolution.status]}: ${resolution.detail}`;
  }
}

/**
 * `context`: the page state, the host bridge, the service client, storage, `log(level, text)`,
 * `render()` (asks for a render) and `holdRender()` (keeps renders back until the returned
 * release is called). Returns `dispatchRequestedCommand(requestId, command, transport)`.
 */
export function createDispatchFlow({
  state, bridge, client, storage, log, render, holdRender = () => () => {}, describeInputPermission = async () => {},
}) {
  // Which apps run and which is in front, looked at as the command arrives: the presenter may have
  // switched decks since the last periodic refresh. A look that fails leaves the last list.
  async function lookAtDesktop() {
    try {
      const targets = await bridge.listPresentationTargets();
      if (Array.isArray(targets)) state.presentationTargets = targets;
    } catch {
      // The periodic refresh reports detection failures; the command goes on with what is known.
    }
  }

  // "Automatic" picks by what is in front now, so it always looks. A named target is only refused
  // on the list's word when the list says it is not running, so only then is a look worth its
  // time (the engine checks a running target's front-most state itself); the focused window needs none.
  function needsFreshLook() {
    if (state.selectedTargetId === 'automatic') return true;
    if (state.selectedTargetId === 'focused_window') return false;
    const resolution = resolvePresentationTarget(
      state.selectedTargetId, state.presentationTargets, state.lastSuccessfulTargetId);
    return resolution.status !== 'ready';
  }

  // Steps up to the host's answer; throws the failure text. Returns the engine's result text.
  async function runDispatch(command, transport) {
    if (state.connectionMode !== transport) fail(DISPATCH_TEXTS.transportChangedBefore);
    // Beside the permission check, so that it adds as little wait as it can.
    const looked = needsFreshLook() ? lookAtDesktop() : null;
    if (command !== 'PING') {
      const trusted = (await bridge.checkAccessibilityPermission()) === true;
      state.accessibilityStatus = trusted ? 'granted' : 'denied';
      if (!trusted) {
        // Refused anyway: there is time to ask the host how to word the cause.
        await describeInputPermission();
        fail(permissionRequiredText(state.inputPermission));
      }
    }
    await looked;
    const resolution = resolvePresentationTarget(
      state.selectedTargetId, state.presentationTargets, state.lastSuccessfulTargetId);
    if (resolution.status === 'ambiguous' || resolution.status === 'not_running') throw new ResolutionFailure(resolution);
    const targetId = resolution.target.id;
    const { args, blackScreenAfter } = dispatchArguments(command, targetId, state.blackScreenActive);
    const result = await bridge.dispatchSlideKey(args);
    if (state.connectionMode !== transport) fail(DISPATCH_TEXTS.transportChangedDuring);
    state.dispatchedCommands.push(command);
    if (targetId !== 'focused_window') state.lastSuccessfulTargetId = targetId;
    if (blackScreenAfter !== undefined) {
      state.blackScreenActive = blackScreenAfter;
      writeStored(storage, STORAGE_KEYS.blackScreenActive, blackScreenAfter ? 'true' : 'false');
    }
    return typeof result === 'string' ? result : failureText(result ?? '');
  }

  /** Runs one requested command and answers it exactly once. */
  async function dispatchRequestedCommand(requestId, command, transport) {
    // Nothing is drawn until the service has its answer: the web view's only thread would
    // otherwise render between the watch and the presentation. The state changes below are shown
    // by the render that follows (or, for a slow command, once the hold runs out).
    const releaseRender = holdRender();
    state.activeDispatches += 1;
    log('info', `Dispatch requested: ${titleCase(command)}.`);
    render();
    let failure = null;
    let shown = null;
    try {
      const resultText = await runDispatch(command, transport);
      await client.inputDispatchResult(requestId, 'executed');
      log('info', `Dispatch completed: ${titleCase(command)}. ${resultText}`);
    } catch (error) {
      failure = failureText(error);
      shown = error instanceof ResolutionFailure ? error.shownText : failure;
    }
    if (failure !== null) {
      try {
        await client.inputDispatchResult(requestId, 'failed', failure);
      } catch {
        // Nothing more can reach the service; keep the buttons' state honest and stop here.
        state.activeDispatches -= 1;
        releaseRender();
        render();
        return;
      }
      state.lastAnsweredFailure = { answered: failure, shown };
      if (isPresentationEnded(failure)) {
        state.lastError = '';
        log('info', 'Presentation end detected and reported to the watch.');
      } else {
        state.lastError = shown;
        log('error', `Dispatch failed: ${failure}`);
      }
    }
    state.activeDispatches -= 1;
    releaseRender();
    render();
  }

  return dispatchRequestedCommand;
}
