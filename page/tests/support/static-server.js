// Serves page/ over http on a free local port, with the same content security policy the host
// sends, so module loading and the policy behave as in the app.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const PAGE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const CONTENT_SECURITY_POLICY = "default-src 'self'; connect-src 'none'; img-src 'self' data:; "
  + "style-src 'self' 'unsafe-inline'; script-src 'self'";

const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript' };

export async function startStaticServer() {
  const server = http.createServer(async (request, response) => {
    const urlPath = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
    const file = path.resolve(PAGE_DIR, `.${urlPath === '/' ? '/index.html' : urlPath}`);
    const type = TYPES[path.extname(file)];
    if (!file.startsWith(`${PAGE_DIR}${path.sep}`) || file.includes(`${path.sep}tests${path.sep}`) || !type) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, {
        'Content-Type': `${type}; charset=utf-8`,
        'Content-Security-Policy': CONTENT_SECURITY_POLICY,
        'Cache-Control': 'no-store',
      });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/index.html`, close: () => new Promise((r) => server.close(r)) };
}
