// The presentation timer, as the watch runs it: a Start the desktop carried out starts it from
// zero, an End it carried out stops it, and so does any answer saying the presentation ended
// (result "X"). Times are wall-clock milliseconds, so a phone that slept shows the true time.

export const STOPPED = Object.freeze({ startedAt: null, stoppedAt: null });

/** The timer after the desktop answered `command` (first sent at `sentAt`) with `result` E, X or D. */
export function timerAfter(timer, command, result, sentAt, answeredAt) {
  if (command === 'START_PRESENTATION' && result === 'E') return { startedAt: sentAt, stoppedAt: null };
  const ended = (command === 'END_PRESENTATION' && result === 'E') || result === 'X';
  if (ended && isRunning(timer)) return { startedAt: timer.startedAt, stoppedAt: answeredAt };
  return timer;
}

export const isRunning = (timer) => timer.startedAt !== null && timer.stoppedAt === null;

export function elapsedMs(timer, now) {
  if (timer.startedAt === null) return 0;
  const end = timer.stoppedAt ?? now;
  return Math.max(0, end - timer.startedAt);
}

/** "0:07", "12:34", "1:02:03". */
export function formatElapsed(ms) {
  const total = Math.floor(ms / 1000);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = String(total % 60).padStart(2, '0');
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${seconds}` : `${minutes}:${seconds}`;
}

/** A stored timer, or STOPPED for anything that is not one. */
export function readTimer(value) {
  const time = (t) => (t === null || Number.isFinite(t) ? t : undefined);
  if (typeof value !== 'object' || value === null) return STOPPED;
  const startedAt = time(value.startedAt);
  const stoppedAt = time(value.stoppedAt);
  if (startedAt === undefined || stoppedAt === undefined || (startedAt === null && stoppedAt !== null)) return STOPPED;
  return { startedAt, stoppedAt };
}
