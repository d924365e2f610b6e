'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { before, after } = require('node:test');
const { chromium } = require('playwright-core');
const { startServer } = require('./server');

const CHROMIUM = process.env.OSTRUM_CHROMIUM || '/usr/bin/chromium';
const SCRIPT_DIR = path.join(__dirname, '..', '..', '..', 'ostrum-core', 'src', 'page_scripts');

// In the order the program registers and evaluates them.
const SCRIPTS = ['font-fix.js', 'toolbar-hide.js', 'window-chrome.js'].map((name) =>
  fs.readFileSync(path.join(SCRIPT_DIR, name), 'utf8'));

const STYLE_IDS = ['ostrum-win-font-fix', 'ostrum-win-toolbar-hide', 'ostrum-win-chrome-style'];

function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--disable-quic',
    ],
  });
}

// Runs before the page scripts in every frame. Records every write to the
// scripts' style elements (each write replaces the text node, even with the
// same text), the navigations and pop-ups the page asks for (a pop-up opens
// only while `realPopups` is set), and the animation frames that mutation
// callbacks schedule. Writes and schedules are bucketed by
// animation frame time.
function probe(styleIds) {
  const OriginalObserver = window.MutationObserver;
  const originalRaf = window.requestAnimationFrame.bind(window);
  const frameTime = () => (document.timeline ? document.timeline.currentTime : 0);
  const bump = (map, key) => map.set(key, (map.get(key) || 0) + 1);
  const p = {
    writes: [], // { id, frame, text }
    schedules: new Map(), // frame time -> frames requested from mutation callbacks
    observerCalls: 0,
    navigations: [],
    opened: [],
    realPopups: false,
    pageText: null, // text the test page itself writes; not counted as the scripts'
    reset() {
      p.writes = [];
      p.schedules = new Map();
      p.observerCalls = 0;
    },
  };
  window.__probe = p;

  let inObserver = 0;
  window.MutationObserver = function (callback) {
    return new OriginalObserver(function (records, observer) {
      p.observerCalls++;
      inObserver++;
      try {
        return callback.call(this, records, observer);
      } finally {
        inObserver--;
      }
    });
  };
  window.MutationObserver.prototype = OriginalObserver.prototype;
  window.requestAnimationFrame = function (cb) {
    if (inObserver) bump(p.schedules, frameTime());
    return originalRaf(cb);
  };

  new OriginalObserver((records) => {
    for (const r of records) {
      const t = r.target;
      if (t.nodeType !== 1 || t.localName !== 'style' || !styleIds.includes(t.id)) continue;
      const added = r.addedNodes[0];
      const text = added ? added.data : '';
      if (text === p.pageText) continue;
      p.writes.push({ id: t.id, frame: frameTime(), text });
    }
  }).observe(document, { childList: true, subtree: true });

  const originalOpen = window.open;
  window.open = function (url, ...rest) {
    p.opened.push(new URL(url, location.href).href);
    return p.realPopups ? originalOpen.call(this, url, ...rest) : null;
  };

  if (window.navigation) {
    window.navigation.addEventListener('navigate', (e) => p.navigations.push(e.destination.url));
  }
}

function nextFrames(frame, n = 1) {
  return frame.evaluate((count) => new Promise((resolve) => {
    let i = 0;
    const tick = () => (++i >= count ? resolve() : requestAnimationFrame(tick));
    requestAnimationFrame(tick);
  }), n);
}

// A page set up the way the program sets up its window: the three scripts as
// document-creation scripts (Playwright runs them in every frame, as WebView2
// does), and evaluated once more after each load, as the page-load hook does.
// One page serves a whole test file; load() gives each test a fresh document.
async function newAppPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 600 } });
  const page = await context.newPage();
  const app = { context, page, errors: [] };
  page.on('pageerror', (e) => app.errors.push(e));
  await page.addInitScript(probe, STYLE_IDS);
  for (const s of SCRIPTS) await page.addInitScript({ content: s });

  let loads = 0;
  app.load = async (server, pathAndQuery = '/app.html', { colorScheme = 'dark' } = {}) => {
    app.errors.length = 0;
    await page.emulateMedia({ colorScheme });
    // A distinct query each time, so that a load is never a same-document
    // fragment navigation.
    const url = new URL(server.url(pathAndQuery));
    url.searchParams.set('load', String(++loads));
    await page.goto(url.href);
    await evaluateScripts(page);
    await nextFrames(page, 2);
  };
  return app;
}

async function evaluateScripts(frame) {
  for (const s of SCRIPTS) await frame.evaluate(s);
}

// One fixture server, browser and app page for a whole test file, started and
// closed with the file's suite. The fields are set once `before` has run.
function useAppSuite() {
  const suite = { server: null, browser: null, app: null };
  before(async () => {
    suite.server = await startServer();
    suite.browser = await launch();
    suite.app = await newAppPage(suite.browser);
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}

module.exports = { launch, newAppPage, useAppSuite, evaluateScripts, nextFrames, SCRIPTS, STYLE_IDS };
