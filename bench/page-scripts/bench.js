'use strict';
// Main-thread cost of the three page scripts on a page that adds and removes
// thousands of nodes every frame, measured with and without the scripts in
// Debian's Chromium, and the most style writes the scripts make in a frame.
//
//   node bench/page-scripts/bench.js [--frames N] [--nodes N] [--chunks N] [--render]
//
// Uses playwright-core from tests/page-scripts (run `npm ci` there first).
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
    frames: { type: 'string', default: '20' }, // frames per measured chunk
    nodes: { type: 'string', default: '2000' }, // nodes added and removed per frame
    chunks: { type: 'string', default: '24' }, // chunks per variant, rotated
    render: { type: 'boolean', default: false },
  },
});
const FRAMES = Number(opts.frames);
const NODES = Number(opts.nodes);
const CHUNKS = Number(opts.chunks);
// By default the churned nodes are not rendered: the base cost is then the
// DOM work alone, the worst case for the scripts' share. --render lays them
// out and paints them, where the chrome CSS also changes the page's own
// rendering cost.
const CHURN_STYLE = opts.render ? '' : ' style="display:none"';

const { SCRIPTS } = require(path.join(ROOT, 'tests', 'page-scripts', 'support', 'scripts'));
const OBSERVED_STYLES = ['ostrum-win-toolbar-hide', 'ostrum-win-chrome-style'];
const STYLE_IDS = ['ostrum-win-font-fix', ...OBSERVED_STYLES];
const PAGE_TEXT = '/* page */';

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>churn</title></head>
<body>
<header class="vellum-toolbar app"><div class="toolbar-view"><button>B</button></div></header>
<div id="pane" style="height:100vh;overflow:hidden"><div id="churn"${CHURN_STYLE}></div></div>
</body></html>`;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const sum = (xs) => xs.reduce((a, b) => a + b, 0);
const ms = (sec) => (sec * 1000).toFixed(1) + ' ms';
const pct = (x) => (x * 100).toFixed(2) + ' %';

// Times the scripts' own mutation callbacks and the frames they schedule.
// Runs before the page scripts.
function timeCallbacks() {
  const self = { ms: 0 };
  window.__self = self;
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
}

// Counts the scripts' writes to their style elements per animation frame and
// element. Every write replaces the text node, even with the same text; the
// page's own writes are left out. Only used in the runs that count writes:
// its observer would add to the cost measured elsewhere.
function countWrites([ids, pageText]) {
  const writes = new Map();
  window.__writes = writes;
  new MutationObserver((records) => {
    for (const r of records) {
      const t = r.target;
      if (t.nodeType !== 1 || t.localName !== 'style' || !ids.includes(t.id)) continue;
      if (r.addedNodes[0] && r.addedNodes[0].data === pageText) continue;
      const key = document.timeline.currentTime + ' ' + t.id;
      writes.set(key, (writes.get(key) || 0) + 1);
    }
  }).observe(document, { childList: true, subtree: true });
}

// Each frame the nodes added last frame go and a fresh batch comes in.
// `hostile` also overwrites the observed style texts, so the scripts must
// write them back.
function churn([frames, nodes, hostile, pageText, ids]) {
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
        for (const id of ids) {
          const el = document.getElementById(id);
          if (el) el.textContent = pageText;
        }
      }
      if (++n < frames) requestAnimationFrame(tick);
      else resolve();
    };
    requestAnimationFrame(tick);
  });
}

// A page set up the way the program sets up its window: the scripts as
// document-creation scripts, evaluated again after the load.
async function preparePage(browser, url, { scripts, instrument }) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  const page = await context.newPage();
  await page.addInitScript(instrument.fn, instrument.arg);
  if (scripts) for (const s of SCRIPTS) await page.addInitScript({ content: s });
  await page.goto(url);
  if (scripts) for (const s of SCRIPTS) await page.evaluate(s);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const cdp = await context.newCDPSession(page);
  // Thread CPU time rather than wall time: the machine may be busy.
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  const metrics = async () => Object.fromEntries(
    (await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  return {
    page,
    close: () => context.close(),
    async measure(hostile = false) {
      await page.evaluate(() => { window.gc(); if (window.__self) window.__self.ms = 0; });
      const before = await metrics();
      await page.evaluate(churn, [FRAMES, NODES, hostile, PAGE_TEXT, OBSERVED_STYLES]);
      const after = await metrics();
      return {
        task: after.TaskDuration - before.TaskDuration,
        script: after.ScriptDuration - before.ScriptDuration,
        self: (await page.evaluate(() => (window.__self ? window.__self.ms : 0))) / 1000,
      };
    },
  };
}

async function maxWritesPerFrame(browser, url, hostile) {
  const p = await preparePage(browser, url, { scripts: true, instrument: { fn: countWrites, arg: [STYLE_IDS, PAGE_TEXT] } });
  try {
    await p.page.evaluate(() => window.__writes.clear());
    await p.measure(hostile);
    const counts = await p.page.evaluate(() => [...window.__writes.values()]);
    return { max: counts.length ? Math.max(...counts) : 0, total: sum(counts) };
  } finally {
    await p.close();
  }
}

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
      '--disable-sync', '--disable-quic', '--js-flags=--expose-gc'],
  });
  try {
    const noop = { fn: () => {}, arg: undefined };
    // Two pages without the scripts: their difference is the noise floor of
    // this machine at this time, against which the overhead is to be read.
    const variants = [
      await preparePage(browser, url, { scripts: false, instrument: noop }),
      await preparePage(browser, url, { scripts: false, instrument: noop }),
      await preparePage(browser, url, { scripts: true, instrument: { fn: timeCallbacks, arg: undefined } }),
    ];
    for (const v of variants) await v.measure(); // warm-up
    // Short chunks in rotating order, so that changes in the machine's load
    // hit all variants alike.
    const results = variants.map(() => []);
    for (let i = 0; i < CHUNKS; i++) {
      for (let k = 0; k < variants.length; k++) {
        const j = (i + k) % variants.length;
        results[j].push(await variants[j].measure());
      }
    }
    for (const v of variants) await v.close();
    const [b, b2, w] = results;
    const churning = await maxWritesPerFrame(browser, url, false);
    const hostile = await maxWritesPerFrame(browser, url, true);

    const total = (xs, k) => sum(xs.map((x) => x[k]));
    const overall = total(w, 'task') / total(b, 'task') - 1;
    const paired = median(b.map((x, i) => w[i].task / x.task - 1));
    const floor = total(b2, 'task') / total(b, 'task') - 1;
    const floorPaired = median(b.map((x, i) => b2[i].task / x.task - 1));
    const self = total(w, 'self') / total(w, 'task');

    console.log(`page-scripts bench: ${NODES} nodes added and ${NODES} removed per frame` +
      `${opts.render ? ', rendered' : ', not rendered'}; ${CHUNKS} chunks of ${FRAMES} frames per variant`);
    console.log('  renderer main thread CPU time, all chunks:');
    console.log(`    TaskDuration    without ${ms(total(b, 'task'))}   with ${ms(total(w, 'task'))}`);
    console.log(`    ScriptDuration  without ${ms(total(b, 'script'))}   with ${ms(total(w, 'script'))}`);
    console.log(`  main-thread overhead of the scripts: ${pct(overall)} overall, ${pct(paired)} median of paired chunks`);
    console.log(`  noise floor (a second page without the scripts): ${pct(floor)} overall, ${pct(floorPaired)} median of paired chunks`);
    console.log(`  time inside the scripts' own callbacks: ${pct(self)} of main-thread time`);
    console.log(`  style writes per frame and element: max ${churning.max} on the churning page (total ${churning.total}),` +
      ` max ${hostile.max} when the page overwrites both observed styles every frame (total ${hostile.total} in ${FRAMES} frames)`);
    const ok = overall < 0.05 && churning.max <= 1 && hostile.max <= 1;
    console.log(ok ? 'bench: within target (< 5 %, at most 1 write per frame)' : 'bench: OUTSIDE target');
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
