// Brings a live DOM subtree in line with freshly built markup, changing only what differs: a new
// status line rewrites one text node instead of rebuilding the page. Elements that stay keep
// their identity, so focus, scroll offsets and an open selector list survive without help.
// Nodes are never moved, only patched, inserted or removed: moving a focused element would blur it.

/** An element's identity across renders: its id, or its data-key (rows of a list). */
const keyOf = (node) => (node.nodeType === 1 ? node.id || node.getAttribute('data-key') || '' : '');
const firstClass = (node) => (node.getAttribute('class') || '').split(' ')[0];

/** Whether `live` can be patched into `next` rather than replaced. */
function compatible(live, next) {
  if (live.nodeType !== next.nodeType) return false;
  if (live.nodeType !== 1) return true;
  return live.tagName === next.tagName && keyOf(live) === keyOf(next) && firstClass(live) === firstClass(next);
}

function syncAttributes(live, next) {
  for (const name of live.getAttributeNames()) {
    if (!next.hasAttribute(name)) live.removeAttribute(name);
  }
  for (const name of next.getAttributeNames()) {
    const value = next.getAttribute(name);
    if (live.getAttribute(name) !== value) live.setAttribute(name, value);
  }
}

// Once the user has picked an option, the `selected` attribute no longer moves the selection.
function syncSelection(live, next) {
  const chosen = [...next.options].find((option) => option.hasAttribute('selected'));
  if (chosen && live.value !== chosen.value) live.value = chosen.value;
}

/**
 * Patches one node. `keep(live)` may answer true to leave a live element (and everything under
 * it) exactly as it is for this render.
 */
function patchNode(live, next, keep) {
  if (live.nodeType !== 1) {
    if (live.data !== next.data) live.data = next.data;
    return;
  }
  if (keep(live)) return;
  syncAttributes(live, next);
  patchChildren(live, next, keep);
  if (live.tagName === 'SELECT') syncSelection(live, next);
}

/**
 * Makes the children of `live` match the children of `next` (a parsed template's content or an
 * element of it). Nodes of `next` that are inserted are moved out of it.
 */
export function patchChildren(live, next, keep = () => false) {
  let cursor = live.firstChild;
  for (const wanted of [...next.childNodes]) {
    let match = cursor && compatible(cursor, wanted) ? cursor : null;
    if (!match) {
      for (let later = cursor ? cursor.nextSibling : null; later; later = later.nextSibling) {
        if (compatible(later, wanted)) {
          match = later;
          break;
        }
      }
    }
    if (match) {
      // Whatever sits before the match has no counterpart any more.
      while (cursor !== match) {
        const gone = cursor;
        cursor = cursor.nextSibling;
        gone.remove();
      }
      patchNode(match, wanted, keep);
      cursor = match.nextSibling;
    } else {
      live.insertBefore(wanted, cursor);
    }
  }
  while (cursor) {
    const gone = cursor;
    cursor = cursor.nextSibling;
    gone.remove();
  }
}
