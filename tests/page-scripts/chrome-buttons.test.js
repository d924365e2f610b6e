'use strict';
const { describe, it, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { CHROME_PATH } = require('./support/server');
const { useAppSuite, nextFrames } = require('./support/browser');

const T0 = Date.UTC(2026, 0, 1);
const ACTIONS = ['refresh', 'minimize', 'maximize', 'close'];
const btn = (action) => `#ostrum-win-chrome [data-action="${action}"]`;

describe('window chrome buttons', () => {
  const suite = useAppSuite();
  beforeEach(async () => {
    suite.server.chromeHits.length = 0;
    await suite.app.load(suite.server, '/app.html?doc=1#section');
    await suite.app.page.clock.setFixedTime(T0);
  });
  afterEach(() => {
    assert.deepEqual(suite.app.errors, []);
  });

  const navigations = () => suite.app.page.evaluate(() => window.__probe.navigations);
  const at = (ms) => suite.app.page.clock.setFixedTime(T0 + ms);

  // The server sees the request the program's navigation hook would see.
  async function waitForHits(n) {
    for (let i = 0; i < 200 && suite.server.chromeHits.length < n; i++) {
      await new Promise((r) => setTimeout(r, 10));
    }
    return suite.server.chromeHits.slice();
  }

  it('each button navigates once to its action path on the page origin, without query or hash', async () => {
    for (const [i, action] of ACTIONS.entries()) {
      await at(1000 * i);
      await suite.app.page.click(btn(action)); // pointerdown, then its click
    }
    const expected = ACTIONS.map((a) => suite.server.origin + CHROME_PATH + a);
    assert.deepEqual(await navigations(), expected);
    assert.deepEqual(await waitForHits(4), ACTIONS.map((a) => CHROME_PATH + a));
    await nextFrames(suite.app.page, 3);
    assert.equal(suite.server.chromeHits.length, 4);
  });

  it('debounces actions 250 ms apart on Date.now()', async () => {
    // [ms after T0, actions performed so far]
    const steps = [
      [0, 1],
      [249, 1],
      [250, 2],
      [499, 2], // measured from the last accepted action, not the last click
      [500, 3],
      [-60000, 4], // clock set back: the buttons must not lock up
      [-59900, 4],
    ];
    for (const [ms, total] of steps) {
      await at(ms);
      await suite.app.page.click(btn('maximize'));
      assert.equal((await navigations()).length, total, `click at +${ms} ms`);
    }
  });

  it('a press held longer than the debounce acts once, on press', async () => {
    const box = await suite.app.page.locator(btn('maximize')).boundingBox();
    await suite.app.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await suite.app.page.mouse.down();
    assert.equal((await navigations()).length, 1);
    await at(1000);
    await suite.app.page.mouse.up();
    assert.equal((await navigations()).length, 1);
  });

  it('keyboard activation acts through click alone', async () => {
    await suite.app.page.focus(btn('refresh'));
    await suite.app.page.keyboard.press('Enter');
    await at(1000);
    await suite.app.page.keyboard.press('Space');
    const url = suite.server.origin + CHROME_PATH + 'refresh';
    assert.deepEqual(await navigations(), [url, url]);
  });

  it('ignores other mouse buttons and the drag filler', async () => {
    const cases = [
      ['right button on a button', () => suite.app.page.click(btn('close'), { button: 'right' })],
      ['middle button on a button', () => suite.app.page.click(btn('close'), { button: 'middle' })],
      ['left button on the drag filler', () => suite.app.page.click('#ostrum-win-chrome .ostrum-win-chrome-drag')],
    ];
    for (const [name, act] of cases) {
      await act();
      await nextFrames(suite.app.page, 2);
      assert.deepEqual(await navigations(), [], name);
    }
    assert.deepEqual(suite.server.chromeHits, []);
  });

  it('keeps the press and click away from the page', async () => {
    await suite.app.page.evaluate(() => {
      window.__seen = [];
      for (const type of ['pointerdown', 'mousedown', 'mouseup', 'click']) {
        document.addEventListener(type, () => window.__seen.push(type));
      }
    });
    await suite.app.page.click(btn('minimize'));
    assert.deepEqual(await suite.app.page.evaluate(() => window.__seen), []);
    assert.equal((await navigations()).length, 1);
  });

  it('works under a Trusted Types policy', async () => {
    await suite.app.load(suite.server, '/app.html?csp=trusted-types');
    const enforced = await suite.app.page.evaluate(() => {
      try {
        document.createElement('div').innerHTML = '<b></b>';
        return false;
      } catch {
        return true;
      }
    });
    assert.ok(enforced, 'the fixture must enforce Trusted Types');
    await suite.app.page.click(btn('close'));
    assert.deepEqual(await navigations(), [suite.server.origin + CHROME_PATH + 'close']);
  });
});
