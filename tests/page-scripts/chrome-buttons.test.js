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
  const opened = () => suite.app.page.evaluate(() => window.__probe.opened);
  const at = (ms) => suite.app.page.clock.setFixedTime(T0 + ms);

  it('each button asks once for its action path on the page origin as a pop-up, without query or hash', async () => {
    for (const [i, action] of ACTIONS.entries()) {
      await at(1000 * i);
      await suite.app.page.click(btn(action)); // pointerdown, then its click
    }
    assert.deepEqual(await opened(), ACTIONS.map((a) => suite.server.origin + CHROME_PATH + a));
    await nextFrames(suite.app.page, 3);
    // The page itself goes nowhere, and nothing is asked of the server.
    assert.deepEqual(await navigations(), []);
    assert.deepEqual(suite.server.chromeHits, []);
  });

  it('acts at once on a page that guards its unsaved work, which stays; its own navigation is still guarded', async () => {
    const page = suite.app.page;
    const dialogs = [];
    const onDialog = (d) => {
      dialogs.push(d.type());
      d.dismiss();
    };
    page.on('dialog', onDialog);
    try {
      await page.evaluate(() => {
        window.__probe.realPopups = true;
        window.__unsaved = 'draft';
        window.addEventListener('beforeunload', (e) => {
          e.preventDefault();
          e.returnValue = '';
        });
      });
      await page.click(btn('close'));
      // A real pop-up, as the engine opens it for a page without the program.
      for (let i = 0; i < 200 && !suite.server.chromeHits.length; i++) await new Promise((r) => setTimeout(r, 10));
      assert.deepEqual(suite.server.chromeHits, [CHROME_PATH + 'close']);
      assert.deepEqual(dialogs, []);
      assert.equal(await page.evaluate(() => window.__unsaved), 'draft');

      // The page's guard itself is left alone (dismissed: the page stays).
      await page.evaluate(() => { location.href = '/app.html?left=1'; });
      for (let i = 0; i < 100 && !dialogs.length; i++) await new Promise((r) => setTimeout(r, 20));
      assert.deepEqual(dialogs, ['beforeunload']);
      assert.equal(await page.evaluate(() => window.__unsaved), 'draft');
    } finally {
      page.off('dialog', onDialog);
      for (const other of page.context().pages()) if (other !== page) await other.close();
    }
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
      assert.equal((await opened()).length, total, `click at +${ms} ms`);
    }
  });

  it('a press held longer than the debounce acts once, on press', async () => {
    const box = await suite.app.page.locator(btn('maximize')).boundingBox();
    await suite.app.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await suite.app.page.mouse.down();
    assert.equal((await opened()).length, 1);
    await at(1000);
    await suite.app.page.mouse.up();
    assert.equal((await opened()).length, 1);
  });

  it('keyboard activation acts through click alone', async () => {
    await suite.app.page.focus(btn('refresh'));
    await suite.app.page.keyboard.press('Enter');
    await at(1000);
    await suite.app.page.keyboard.press('Space');
    const url = suite.server.origin + CHROME_PATH + 'refresh';
    assert.deepEqual(await opened(), [url, url]);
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
      assert.deepEqual(await opened(), [], name);
    }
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
    assert.equal((await opened()).length, 1);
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
    assert.deepEqual(await opened(), [suite.server.origin + CHROME_PATH + 'close']);
  });
});
