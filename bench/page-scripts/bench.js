'use strict';
// Main-thread cost of the three page scripts on a page that adds and removes
// thousands of nodes every frame, measured with and without the scripts in
// Debian's Chromium. Prints the ratio and the style writes per frame.
//
//   node bench/page-scripts/bench.js [--frames N] [--nodes N] [--rounds N] [--render]
//
// Uses playwright-core from tests/page-scripts (run `npm ci` there first).
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { parseArgs } = require('node:util');

const ROOT = path.join(__dirname, '..', '..');
let chromium;
try {
  ({ chromium } = require(path.join(ROOT, 'tests', 'page-scripts', 'node_modules', 'playwright-core')));
} catch {
  console.error("bench: playwright-core missing: run 'npm ci' in tests/page-scripts");
  process.exit(1);
}

const { values: opts } = parseArgs({
  options: {
    frames: { type: 'string', default: '120' },
    nodes: { type: 'string', default: '2000' },
    rounds: { type: 'string', default: '6' },
    render: { type: 'boolean', default: false },
  },
});
const FRAMES = Number(opts.frames);
const NODES = Number(opts.nodes);
const ROUNDS = Number(opts.rounds);
// By default the churned nodes are not rendered: the base cost is then the
// DOM work alone, the worst case for the scripts' share. --render lays them
// out and paints them, where the chrome CSS also changes the page's own
// rendering cost.
const CHURN_STYLE = opts.render ? '' : ' style="display:none"';

const SCRIPTS = ['font-fix.js', 'toolbar-hide.js', 'window-chrome.js'].map((n) =>
  fs.readFileSync(path.join(ROOT, 'ostrum-core', 'src', 'page_scripts', n), 'utf8'));
const PAGE_TEXT = '/* page */';
const STYLE_IDS = ['ostrum-win-font-fix', 'ostrum-win-toolbar-hide', 'ostrum-win-chrome-style'];

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>churn</title></head>
<body>
<header class="vellum-toolbar app"><div class="toolbar-view"><button>B</button></div></header>
<div id="pane" style="height:100vh;overflow:hidden"><div id="churn"${CHURN_STYLE}></div></div>
</body></html>`;

// Runs before the page scripts. Counts the scripts' writes to their style
// elements per animation frame and element (every write replaces the text
// node, even with the same text; the page's own writes are left out), and
// times the scripts' mutation callbacks and the frames they schedule.
function instrument([ids, pageText]) {
  const writes = new Map(); // "frame id" -> count
  const self = { ms: 0 };
  window.__bench = { writes, self };
  const Original = window.MutationObserver;
  const raf = window.requestAnimationFrame.bind(window);
  let inside = 0;
  const timed = (fn, thisArg, args) => {
    const t = performance.now();
    inside++;
    try {
      return fn.apply(thisArg, args);
    } finally {
      inside--;
      self.ms += performance.now() - t;
    }
  };
  window.MutationObserver = function (cb) {
    return new Original(function (...args) { return timed(cb, this, args); });
  };
  window.MutationObserver.prototype = Original.prototype;
  window.requestAnimationFrame = function (cb) {
    if (!inside) return raf(cb);
    return raf(function (...args) { return timed(cb, this, args); });
  };
  new Original((records) => {
    for (const r of records) {
      const t = r.target;
      if (t.nodeType !== 1 || t.localName !== 'style' || !ids.includes(t.id)) continue;
      if (r.addedNodes[0] && r.addedNodes[0].data === pageText) continue;
      const key = document.timeline.currentTime + ' ' + t.id;
      writes.set(key, (writes.get(key) || 0) + 1);
    }
  }).observe(document, { childList: true, subtree: true });
}

// Each frame: the nodes added last frame go, a fresh batch of `nodes`
// elements (each with a text child) comes in. `hostile` also overwrites the
// observed style texts, forcing the scripts to write back.
function churn([frames, nodes, hostile, PAGE_TEXT]) {
  return new Promise((resolve) => {
    const box = document.getElementById('churn');
    let n = 0;
    const tick = () => {
      box.replaceChildren();
      for (let i = 0; i < nodes; i++) {
        const d = document.createElement('div');
        d.textContent = 'row ' + i;
        box.appendChild(d);
      }
      if (hostile) {
        for (const id of ['ostrum-win-toolbar-hide', 'ostrum-win-chrome-style']) {
          const el = document.getElementById(id);
          if (el) el.textContent = PAGE_TEXT;
        }
      }
      if (++n < frames) requestAnimationFrame(tick);
      else resolve();
    };
    requestAnimationFrame(tick);
  });
}

async function run(browser, url, withScripts, hostile = false) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  try {
    const page = await context.newPage();
    await page.addInitScript(instrument, [STYLE_IDS, PAGE_TEXT]);
    if (withScripts) for (const s of SCRIPTS) await page.addInitScript({ content: s });
    await page.goto(url);
    if (withScripts) for (const s of SCRIPTS) await page.evaluate(s);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

    const cdp = await context.newCDPSession(page);
    // Thread CPU time, so that other load on the machine counts less.
    await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
    const metrics = async () => Object.fromEntries(
      (await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    await page.evaluate(() => { window.__bench.writes.clear(); window.__bench.self.ms = 0; });
    const before = await metrics();
    await page.evaluate(churn, [FRAMES, NODES, hostile, PAGE_TEXT]);
    const after = await metrics();
    const { writes, selfMs } = await page.evaluate(() => ({
      writes: [...window.__bench.writes.values()],
      selfMs: window.__bench.self.ms,
    }));
    return {
      task: after.TaskDuration - before.TaskDuration,
      script: after.ScriptDuration - before.ScriptDuration,
      self: selfMs / 1000,
      maxWrites: writes.length ? Math.max(...writes) : 0,
      totalWrites: writes.reduce((a, b) => a + b, 0),
    };
  } finally {
    await context.close();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const ms = (s) => (s * 1000).toFixed(1) + ' ms';

async function main() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(PAGE);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}/`;
  const browser = await chromium.launch({
    executablePath: process.env.OSTRUM_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--disable-quic'],
  });
  try {
    await run(browser, url, true); // warm-up
    const base = [];
    const withS = [];
    // Alternate, so that drift in the machine's load hits both sides alike.
    for (let r = 0; r < ROUNDS; r++) {
      base.push(await run(browser, url, false));
      withS.push(await run(browser, url, true));
    }
    const hostile = await run(browser, url, true, true);

    const bTask = median(base.map((x) => x.task));
    const wTask = median(withS.map((x) => x.task));
    const bScript = median(base.map((x) => x.script));
    const wScript = median(withS.map((x) => x.script));
    const ratios = base.map((b, i) => withS[i].task / b.task - 1);
    const overhead = median(ratios);
    const self = median(withS.map((x) => x.self / x.task));
    const maxWrites = Math.max(...withS.map((x) => x.maxWrites));
    const pct = (x) => (x * 100).toFixed(2) + ' %';

    console.log(`page-scripts bench: ${FRAMES} frames, ${NODES} nodes added and ${NODES} removed per frame` +
      `${opts.render ? ', rendered' : ', not rendered'}, ${ROUNDS} rounds`);
    console.log(`  renderer main thread CPU, median per run:`);
    console.log(`    TaskDuration    without ${ms(bTask)}   with ${ms(wTask)}`);
    console.log(`    ScriptDuration  without ${ms(bScript)}   with ${ms(wScript)}`);
    console.log(`  overhead, with vs without (median of paired rounds): ${pct(overhead)}` +
      `   [rounds: ${ratios.map(pct).join(', ')}]`);
    console.log(`  time inside the scripts' own callbacks: ${pct(self)} of main-thread time` +
      ` (${ms(median(withS.map((x) => x.self)))} per run)`);
    console.log(`  style writes per frame and element, churning page: max ${maxWrites}` +
      ` (total ${withS.reduce((a, x) => a + x.totalWrites, 0)})`);
    console.log(`  style writes per frame and element, page overwriting both observed styles every frame:` +
      ` max ${hostile.maxWrites} (total ${hostile.totalWrites} over ${FRAMES} frames)`);
    const ok = overhead < 0.05 && maxWrites <= 1 && hostile.maxWrites <= 1;
    console.log(ok ? 'bench: within target (< 5 %, <= 1 write per frame)' : 'bench: OUTSIDE target');
    process.exitCode = ok ? 0 : 2;
  } finally {
    await browser.close();
    server.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
