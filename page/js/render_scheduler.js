// When the page draws. Changes only ask for a render; the drawing happens once per animation
// frame however many changes came in, and it waits while a watch command is on its way, since the
// web view has one thread: a render there sits between the watch and the presentation.
//
// Injected: `draw()`, `requestFrame(callback)` / `cancelFrame(handle)` (animation frames),
// `timers` (setTimeout/clearTimeout) and `now()`.

// Animation frames stop while the window is hidden or minimised; the page must still catch up
// (the tray shows its state), so a plain timer stands in when no frame comes.
const FRAME_FALLBACK_MS = 100;
// A command that takes longer than this (an app being activated, a slow host) lets the page show
// that it is running rather than freeze the view.
export const HOLD_LIMIT_MS = 150;

export function createRenderScheduler({ draw, requestFrame, cancelFrame, timers, now }) {
  let wanted = false; // a change is waiting to be drawn
  let wantedSince = 0;
  let holds = 0;
  let frame = null;
  let timer = null;

  function disarm() {
    if (frame !== null) cancelFrame(frame);
    if (timer !== null) timers.clearTimeout(timer);
    frame = null;
    timer = null;
  }

  function armFrame() {
    if (frame !== null) return;
    frame = requestFrame(flush);
    if (timer === null) timer = timers.setTimeout(flush, FRAME_FALLBACK_MS);
  }

  function armHoldLimit() {
    if (timer !== null) return;
    timer = timers.setTimeout(flush, Math.max(0, HOLD_LIMIT_MS - (now() - wantedSince)));
  }

  function flush() {
    disarm();
    if (!wanted) return;
    if (holds > 0 && now() - wantedSince < HOLD_LIMIT_MS) {
      armHoldLimit();
      return;
    }
    wanted = false;
    draw();
  }

  /** Asks for a render of the state as it will be when the frame comes. */
  function request() {
    if (!wanted) {
      wanted = true;
      wantedSince = now();
    }
    if (holds === 0) armFrame();
    else armHoldLimit();
  }

  /**
   * Keeps renders back until the returned release is called (once; later calls do nothing), or
   * until a waiting render is HOLD_LIMIT_MS old.
   */
  function hold() {
    holds += 1;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      holds -= 1;
      if (holds === 0 && wanted) {
        disarm();
        armFrame();
      }
    };
  }

  return { request, hold, pending: () => wanted };
}
