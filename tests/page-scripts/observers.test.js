'use strict';
const { describe, it, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { CHROME_PATH } = require('./support/server');
const { useAppSuite, evaluateScripts, nextFrames, STYLE_IDS } = require('./support/browser');

const OBSERVED_STYLES = ['ostrum-win-toolbar-hide', 'ostrum-win-chrome-style'];

// Snapshot of what the scripts maintain in one document.
function chromeState() {
  const text = (id) => document.getElementById(id)?.textContent ?? null;
  return {
    root: document.querySelectorAll('#ostrum-win-chrome').length,
    buttons: document.querySelectorAll('#ostrum-win-chrome button').length,
    toolbarHide: text('ostrum-win-toolbar-hide'),
    chromeStyle: text('ostrum-win-chrome-style'),
  };
}

describe('mutation observers', () => {
  const suite = useAppSuite();
  beforeEach(() => suite.app.load(suite.server));
  afterEach(() => assert.deepEqual(suite.app.errors, []));

  const frames = () => suite.app.page.frames();
  const resetProbes = () => Promise.all(frames().map((f) => f.evaluate(() => window.__probe.reset())));
  const probes = () => Promise.all(frames().map((f) => f.evaluate(() => {
    const p = window.__probe;
    return { url: location.pathname, writes: p.writes, schedules: [...p.schedules.values()], observerCalls: p.observerCalls };
  })));

  it('rebuilds what the page removes or rewrites on the next frame', async () => {
    const cases = [
      ['bar root removed', () => document.getElementById('ostrum-win-chrome').remove()],
      ['chrome style removed', () => document.getElementById('ostrum-win-chrome-style').remove()],
      ['chrome style rewritten', () => { document.getElementById('ostrum-win-chrome-style').textContent = 'body{}'; }],
      ['chrome style text node edited', () => { document.getElementById('ostrum-win-chrome-style').firstChild.data = ''; }],
      ['toolbar style removed', () => document.getElementById('ostrum-win-toolbar-hide').remove()],
      ['toolbar style emptied', () => { document.getElementById('ostrum-win-toolbar-hide').textContent = ''; }],
      ['toolbar style text node edited', () => { document.getElementById('ostrum-win-toolbar-hide').firstChild.data = 'x{}'; }],
      ['head cleared', () => document.head.replaceChildren()],
      ['document element replaced', () => document.replaceChild(document.createElement('html'), document.documentElement)],
    ];
    const expected = await suite.app.page.evaluate(chromeState);
    assert.equal(expected.root, 1);

    for (const [name, mutate] of cases) {
      await suite.app.load(suite.server);
      // Functions cannot be handed to the page; they travel as source.
      const seen = await suite.app.page.evaluate(async ([mutateSrc, stateSrc]) => {
        (0, eval)(`(${mutateSrc})`)();
        // Let the observers see the change, then wait for the frame they asked for.
        await null;
        await new Promise((r) => requestAnimationFrame(r));
        return (0, eval)(`(${stateSrc})`)();
      }, [mutate.toString(), chromeState.toString()]);
      assert.deepEqual(seen, expected, name);
    }
  });

  it('a rebuilt bar still acts', async () => {
    await suite.app.page.evaluate(() => document.getElementById('ostrum-win-chrome').remove());
    await nextFrames(suite.app.page, 1);
    await suite.app.page.click('#ostrum-win-chrome [data-action="refresh"]');
    assert.deepEqual(await suite.app.page.evaluate(() => window.__probe.opened),
      [suite.server.origin + CHROME_PATH + 'refresh']);
  });

  it('goes quiet on an idle page', async () => {
    await nextFrames(suite.app.page, 5);
    await resetProbes();
    await nextFrames(suite.app.page, 120); // about 2 s
    for (const p of await probes()) {
      assert.deepEqual(p.writes, [], `style writes in ${p.url}`);
      assert.equal(p.observerCalls, 0, `observer callbacks in ${p.url}`);
    }
  });

  it('re-injects at most once per frame on a page that mutates every frame', async () => {
    const FRAMES = 60;
    const before = await suite.app.page.evaluate(chromeState);
    await resetProbes();
    const ran = await suite.app.page.evaluate((count) => new Promise((resolve) => {
      const box = document.getElementById('churn');
      let n = 0;
      const tick = () => {
        for (let i = 0; i < 200; i++) box.appendChild(document.createElement('div'));
        box.replaceChildren();
        // Style libraries add and drop style elements in the head.
        const sheet = document.head.appendChild(document.createElement('style'));
        sheet.textContent = `#churn{order:${n}}`;
        if (n % 2) sheet.remove();
        if (++n < count) requestAnimationFrame(tick);
        else resolve(n);
      };
      requestAnimationFrame(tick);
    }), FRAMES);
    await nextFrames(suite.app.page, 2);
    const [main] = await probes();
    assert.equal(ran, FRAMES);
    assert.deepEqual(main.writes, [], 'the text never changed, so nothing is written');
    assert.ok(main.schedules.length > 0, 'the head churn reaches the observers');
    // Two observers (toolbar-hide and chrome), one queued frame each at most.
    assert.ok(main.schedules.every((n) => n <= 2), `frames queued per frame: ${main.schedules}`);
    assert.ok(main.schedules.length <= FRAMES + 2, `frames with a re-injection: ${main.schedules.length}`);
    assert.deepEqual(await suite.app.page.evaluate(chromeState), before);
  });

  it('writes the style text at most once per frame while the page keeps overwriting it', async () => {
    const FRAMES = 40;
    const HOSTILE = '/* page */';
    const before = await suite.app.page.evaluate(chromeState);
    await suite.app.page.evaluate((text) => { window.__probe.pageText = text; }, HOSTILE);
    await resetProbes();
    await suite.app.page.evaluate(([count, text, ids]) => new Promise((resolve) => {
      let n = 0;
      const tick = () => {
        for (const id of ids) document.getElementById(id).textContent = text;
        if (++n < count) requestAnimationFrame(tick);
        else resolve();
      };
      requestAnimationFrame(tick);
    }), [FRAMES, HOSTILE, OBSERVED_STYLES]);
    await nextFrames(suite.app.page, 3);

    const [main] = await probes();
    for (const id of OBSERVED_STYLES) {
      const writes = main.writes.filter((w) => w.id === id);
      const perFrame = new Map();
      for (const w of writes) perFrame.set(w.frame, (perFrame.get(w.frame) || 0) + 1);
      assert.ok(writes.length > 0, `${id} is written back while the page overwrites it`);
      assert.ok(writes.length <= FRAMES + 1, `${id}: ${writes.length} writes for ${FRAMES} frames`);
      assert.ok([...perFrame.values()].every((n) => n === 1), `${id} writes per frame: ${[...perFrame.values()]}`);
    }

    // Once the page stops, the text is back and the writes stop.
    assert.deepEqual(await suite.app.page.evaluate(chromeState), before);
    await resetProbes();
    await nextFrames(suite.app.page, 30);
    assert.deepEqual((await probes())[0].writes, []);
  });

  it('copes with a document that has no element yet', async () => {
    // A bare context: the scripts run only when evaluated below.
    const context = await suite.browser.newContext();
    try {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e));
      await page.goto(suite.server.url('/frame.html'));
      await page.evaluate(() => document.documentElement.remove());
      await evaluateScripts(page);
      const seen = await page.evaluate(async (styleIds) => {
        const html = document.createElement('html');
        html.appendChild(document.createElement('body'));
        document.appendChild(html);
        await null;
        await new Promise((r) => requestAnimationFrame(r));
        return {
          styles: styleIds.map((id) => document.getElementById(id)?.parentNode === html),
          bar: document.getElementById('ostrum-win-chrome')?.parentNode === html,
        };
      }, STYLE_IDS);
      // Font-fix only runs at injection time and on DOMContentLoaded.
      assert.deepEqual(seen, { styles: [false, true, true], bar: true });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
