'use strict';
// Serves the fixture pages on 127.0.0.1 and stands in for the program's
// navigation hook: requests to the reserved path are recorded and answered
// 204, which cancels the navigation and leaves the page in place.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const FIXTURES = path.join(__dirname, '..', 'fixtures');
const CHROME_PATH = '/__ostrum_win_chrome__/';

async function startServer() {
  const chromeHits = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname.startsWith(CHROME_PATH)) {
      chromeHits.push(req.url);
      res.writeHead(204);
      res.end();
      return;
    }
    const name = path.basename(url.pathname);
    const file = path.join(FIXTURES, name);
    if (!name.endsWith('.html') || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    const headers = { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' };
    const policies = { 'trusted-types': "require-trusted-types-for 'script'", 'style-self': "style-src 'self'" };
    const csp = policies[url.searchParams.get('csp')];
    if (csp) headers['content-security-policy'] = csp;
    res.writeHead(200, headers);
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    chromeHits,
    url: (p) => origin + p,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

module.exports = { startServer, CHROME_PATH };
