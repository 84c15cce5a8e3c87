// The phone remote's QR code as SVG markup. It is built from numbers only (the code's size and its
// modules, checked by protocol.js), so no outside text can reach the markup through it.

const QUIET_ZONE = 4; // modules of white around the code, as scanners expect

/** One path of dark runs, row by row, on a white square with its quiet zone. */
export function qrSvg(size, modules) {
  const side = size + 2 * QUIET_ZONE;
  let path = '';
  for (let y = 0; y < size; y += 1) {
    let x = 0;
    while (x < size) {
      if (modules[y * size + x] !== '1') {
        x += 1;
        continue;
      }
      const start = x;
      while (x < size && modules[y * size + x] === '1') x += 1;
      path += `M${start + QUIET_ZONE} ${y + QUIET_ZONE}h${x - start}v1h-${x - start}z`;
    }
  }
  return `<svg class="phone-remote-qr" viewBox="0 0 ${side} ${side}" role="img" `
    + 'aria-label="QR code of the phone remote" shape-rendering="crispEdges">'
    + `<rect width="${side}" height="${side}" fill="#fff"/><path d="${path}" fill="#000"/></svg>`;
}
