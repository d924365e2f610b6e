'use strict';
const { describe, it, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { useAppSuite, evaluateScripts, STYLE_IDS } = require('./support/browser');

const BAR = 28;

const EXPECTED_BUTTONS = [
  {
    action: 'refresh', label: 'Refresh', className: 'ostrum-win-chrome-btn ostrum-win-chrome-btn--refresh',
    viewBox: '0 0 24 24', icon: 12,
    d: 'M17.65 6.35C16.2 4.9 14.21 4 12 4c-4.42 0-7.99 3.58-7.99 8s3.57 8 7.99 8c3.73 0 6.84-2.55 7.73-6h-2.08c-.82 2.33-3.04 4-5.65 4-3.31 0-6-2.69-6-6s2.69-6 6-6c1.66 0 3.14.69 4.22 1.78L13 11h7V4l-2.35 2.35z',
  },
  { action: 'minimize', label: 'Minimize', className: 'ostrum-win-chrome-btn', viewBox: '0 0 10 10', icon: 10, d: 'M1 5h8v1H1z' },
  { action: 'maximize', label: 'Maximize', className: 'ostrum-win-chrome-btn', viewBox: '0 0 10 10', icon: 10, d: 'M1.5 1.5h7v7h-7zm1 1v5h5v-5z' },
  {
    action: 'close', label: 'Close', className: 'ostrum-win-chrome-btn ostrum-win-chrome-btn--close',
    viewBox: '0 0 10 10', icon: 10,
    d: 'M1.2 2.1 2.1 1.2 5 4.1 7.9 1.2 8.8 2.1 5.9 5l2.9 2.9-.9.9L5 5.9 2.1 8.8l-.9-.9L4.1 5z',
  },
];

describe('page layout under the scripts', () => {
  const suite = useAppSuite();
  beforeEach(() => suite.app.load(suite.server));
  afterEach(() => assert.deepEqual(suite.app.errors, []));

  it('builds one bar with the expected markup, however often the scripts run', async () => {
    await evaluateScripts(suite.app.page);
    await evaluateScripts(suite.app.page);
    const dom = await suite.app.page.evaluate((styleIds) => {
      const root = document.getElementById('ostrum-win-chrome');
      const drag = root.children[0];
      const controls = root.children[1];
      return {
        roots: document.querySelectorAll('#ostrum-win-chrome').length,
        styles: styleIds.map((id) => [id, document.querySelectorAll('#' + id).length, document.getElementById(id).parentNode.localName]),
        rootParent: root.parentNode === document.documentElement,
        role: root.getAttribute('role'),
        label: root.getAttribute('aria-label'),
        children: root.children.length,
        drag: [drag.className, drag.getAttribute('aria-hidden'), drag.children.length],
        controls: controls.className,
        buttons: [...controls.children].map((b) => ({
          tag: b.localName,
          type: b.type,
          action: b.dataset.action,
          className: b.className,
          title: b.title,
          aria: b.getAttribute('aria-label'),
          viewBox: b.querySelector('svg').getAttribute('viewBox'),
          d: [...b.querySelectorAll('path')].map((p) => p.getAttribute('d')),
        })),
      };
    }, STYLE_IDS);

    assert.equal(dom.roots, 1);
    assert.deepEqual(dom.styles, STYLE_IDS.map((id) => [id, 1, 'head']));
    assert.ok(dom.rootParent, 'the bar hangs off the document element, outside the body');
    assert.equal(dom.role, 'banner');
    assert.equal(dom.label, 'Window');
    assert.equal(dom.children, 2);
    assert.deepEqual(dom.drag, ['ostrum-win-chrome-drag', 'true', 0]);
    assert.equal(dom.controls, 'ostrum-win-chrome-controls');
    assert.deepEqual(dom.buttons, EXPECTED_BUTTONS.map((b) => ({
      tag: 'button', type: 'button', action: b.action, className: b.className,
      title: b.label, aria: b.label, viewBox: b.viewBox, d: [b.d],
    })));
  });

  it('draws a 28 px bar over the top with the buttons packed to the right', async () => {
    const g = await suite.app.page.evaluate(() => {
      const rect = (el) => el.getBoundingClientRect().toJSON();
      const root = document.getElementById('ostrum-win-chrome');
      const region = (el) => getComputedStyle(el).getPropertyValue('-webkit-app-region');
      const body = getComputedStyle(document.body);
      return {
        vw: innerWidth,
        vh: innerHeight,
        root: rect(root),
        z: getComputedStyle(root).zIndex,
        buttons: [...root.querySelectorAll('button')].map((b) => ({
          rect: rect(b),
          icon: rect(b.querySelector('svg')),
          region: region(b),
        })),
        drag: { rect: rect(root.children[0]), region: region(root.children[0]) },
        controlsRegion: region(root.children[1]),
        bodyBorder: [body.borderTopWidth, body.borderTopStyle, body.borderTopColor],
        bodyMargin: body.marginTop,
        chromeVar: getComputedStyle(document.documentElement).getPropertyValue('--ostrum-win-chrome-h').trim(),
        pane: rect(document.getElementById('pane')),
        fixedPane: rect(document.getElementById('fixed-pane')),
        topHit: document.elementFromPoint(innerWidth - 10, 10).closest('#ostrum-win-chrome') !== null,
      };
    });

    assert.deepEqual([g.root.x, g.root.y, g.root.width, g.root.height], [0, 0, g.vw, BAR]);
    assert.equal(g.z, '2147483646');
    assert.ok(g.topHit, 'nothing of the page covers the bar');
    assert.equal(g.chromeVar, '28px');
    assert.deepEqual(g.bodyBorder, ['28px', 'solid', 'rgba(0, 0, 0, 0)']);
    assert.equal(g.bodyMargin, '0px');

    // Four 46 px buttons, left to right in order, the last one at the right edge.
    g.buttons.forEach((b, i) => {
      assert.equal(b.rect.width, 46);
      assert.equal(b.rect.y, 0);
      assert.equal(b.rect.right, g.vw - 46 * (3 - i));
      assert.equal(b.icon.width, EXPECTED_BUTTONS[i].icon);
      assert.equal(b.icon.height, EXPECTED_BUTTONS[i].icon);
      assert.equal(b.region, 'no-drag');
    });
    // Only the filler drags, and it fills the rest of the bar.
    assert.equal(g.drag.region, 'drag');
    assert.equal(g.controlsRegion, 'no-drag');
    assert.deepEqual([g.drag.rect.x, g.drag.rect.right], [0, g.buttons[0].rect.x]);

    // Panes sized to the viewport are capped so their bottom stays visible;
    // fixed panes start below the bar and still reach the bottom.
    assert.equal(g.pane.y, BAR);
    assert.equal(g.pane.height, g.vh - BAR);
    assert.deepEqual([g.fixedPane.y, g.fixedPane.bottom], [BAR, g.vh]);
  });

  it('collapses the toolbar but keeps it in the layout', async () => {
    const t = await suite.app.page.evaluate(() => {
      const bar = document.querySelector('header.vellum-toolbar.app');
      const view = bar.querySelector('.toolbar-view');
      const s = getComputedStyle(bar);
      return {
        connected: bar.isConnected,
        height: bar.getBoundingClientRect().height,
        viewHeight: view.getBoundingClientRect().height,
        width: bar.offsetWidth,
        bodyWidth: document.body.clientWidth,
        buttonWidths: [...view.querySelectorAll('button')].map((b) => b.offsetWidth),
        visibility: s.visibility,
        opacity: s.opacity,
        pointerEvents: s.pointerEvents,
        nextTop: document.getElementById('sheet').getBoundingClientRect().y,
      };
    });
    assert.ok(t.connected);
    assert.equal(t.height, 0);
    assert.equal(t.viewHeight, 0);
    assert.equal(t.width, t.bodyWidth, 'the page can still measure the toolbar width');
    assert.ok(t.buttonWidths.every((w) => w > 0), 'toolbar buttons keep their widths');
    assert.deepEqual([t.visibility, t.opacity, t.pointerEvents], ['hidden', '0', 'none']);
    assert.equal(t.nextTop, BAR, 'content starts right below the bar');
  });

  it('colours the bar for the dark and light schemes', async () => {
    const DARK_HOVER = ['rgba(255, 255, 255, 0.08)', 'rgb(255, 255, 255)'];
    const LIGHT_HOVER = ['rgba(0, 0, 0, 0.06)', 'rgb(29, 29, 31)'];
    const CLOSE_HOVER = ['rgb(229, 72, 77)', 'rgb(255, 255, 255)'];
    const cases = [
      // scheme, bar [background, colour, bottom border], hovered button, its [background, colour]
      ['dark', ['rgb(18, 18, 18)', 'rgb(179, 179, 179)', 'rgba(255, 255, 255, 0.08)'], 'minimize', DARK_HOVER],
      ['dark', null, 'close', CLOSE_HOVER],
      ['light', ['rgb(245, 245, 247)', 'rgb(110, 110, 115)', 'rgba(0, 0, 0, 0.08)'], 'refresh', LIGHT_HOVER],
      ['light', null, 'close', CLOSE_HOVER],
    ];
    for (const [scheme, bar, hovered, hover] of cases) {
      await suite.app.page.emulateMedia({ colorScheme: scheme });
      await suite.app.page.mouse.move(500, 300);
      const idle = await suite.app.page.evaluate(() => {
        const root = document.getElementById('ostrum-win-chrome');
        const s = getComputedStyle(root);
        const b = getComputedStyle(root.querySelector('button'));
        return { bar: [s.backgroundColor, s.color, s.borderBottomColor], button: [b.backgroundColor, b.color] };
      });
      if (bar) {
        assert.deepEqual(idle.bar, bar, scheme);
        assert.deepEqual(idle.button, ['rgba(0, 0, 0, 0)', bar[1]], `${scheme} idle button`);
      }
      await suite.app.page.hover(`[data-action="${hovered}"]`);
      const seen = await suite.app.page.$eval(`[data-action="${hovered}"]`, (b) => {
        const s = getComputedStyle(b);
        return [s.backgroundColor, s.color];
      });
      assert.deepEqual(seen, hover, `${scheme} hover on ${hovered}`);
    }
  });

  it('maps the company system fonts to Windows fonts', async () => {
    const fonts = await suite.app.page.evaluate(() => {
      const sheet = document.getElementById('ostrum-win-font-fix').sheet;
      return {
        faces: [...sheet.cssRules]
          .filter((r) => r instanceof CSSFontFaceRule)
          .map((r) => [r.style.getPropertyValue('font-family'), r.style.getPropertyValue('src')]),
        text: getComputedStyle(document.getElementById('text')).fontFamily,
      };
    });
    const WIN = 'local("Segoe UI"), local(Arial)';
    const expected = [
      '-apple-system', 'BlinkMacSystemFont', 'SF Pro Text', 'SF Pro Display', 'SF Pro',
      'SFNS Text', 'SFNSDisplay', '.SF NS Text', '.SF NS Display', 'Helvetica Neue',
    ].map((f) => [f, WIN]);
    expected.push(['Apple Color Emoji', 'local("Segoe UI Emoji"), local("Segoe UI Symbol")']);
    assert.deepEqual(
      fonts.faces.map(([family, src]) => [family.replace(/^"|"$/g, ''), src.replace(/"Arial"/, 'Arial')]),
      expected);
    assert.equal(fonts.text, '"Segoe UI", "Helvetica Neue", Arial, sans-serif');
  });

  it('gives the sign-in iframe the font and toolbar styles but no bar', async () => {
    const frame = suite.app.page.frames().find((f) => f.url().includes('/frame.html'));
    assert.ok(frame, 'the fixture iframe loaded');
    // The page-load hook only reaches the main document; repeated runs there
    // must not leak into the frame.
    const inside = await frame.evaluate(() => ({
      bar: document.getElementById('ostrum-win-chrome') !== null,
      chromeStyle: document.getElementById('ostrum-win-chrome-style') !== null,
      marker: window.__ostrumWinChrome === true,
      fontFix: document.getElementById('ostrum-win-font-fix')?.parentNode.localName,
      toolbarHide: document.getElementById('ostrum-win-toolbar-hide')?.parentNode.localName,
      toolbarHeight: document.getElementById('toolbar').getBoundingClientRect().height,
      toolbarVisibility: getComputedStyle(document.getElementById('toolbar')).visibility,
      font: getComputedStyle(document.getElementById('text')).fontFamily,
      bodyBorder: getComputedStyle(document.body).borderTopWidth,
    }));
    assert.deepEqual(inside, {
      bar: false,
      chromeStyle: false,
      marker: false,
      fontFix: 'head',
      toolbarHide: 'head',
      toolbarHeight: 0,
      toolbarVisibility: 'hidden',
      font: '"Segoe UI", "Helvetica Neue", Arial, sans-serif',
      bodyBorder: '0px',
    });
  });

  it('keeps the bar, the hidden toolbar and the fonts under a policy that forbids inline styles', async () => {
    await suite.app.load(suite.server, '/app.html?csp=style-self');
    const g = await suite.app.page.evaluate(() => {
      const root = document.getElementById('ostrum-win-chrome');
      const bar = getComputedStyle(root);
      return {
        enforced: getComputedStyle(document.getElementById('fixed-pane')).position !== 'fixed',
        styleTexts: ['ostrum-win-font-fix', 'ostrum-win-toolbar-hide', 'ostrum-win-chrome-style']
          .map((id) => document.getElementById(id).textContent.length > 0),
        root: root.getBoundingClientRect().toJSON(),
        barStyle: [bar.position, bar.backgroundColor],
        vw: innerWidth,
        toolbarHeight: document.getElementById('toolbar').getBoundingClientRect().height,
        bodyBorder: getComputedStyle(document.body).borderTopWidth,
        font: getComputedStyle(document.getElementById('text')).fontFamily,
      };
    });
    assert.ok(g.enforced, 'the fixture must forbid inline styles');
    assert.deepEqual(g.styleTexts, [true, true, true], 'the style elements keep their text');
    assert.deepEqual([g.root.x, g.root.y, g.root.width, g.root.height], [0, 0, g.vw, BAR]);
    assert.deepEqual(g.barStyle, ['fixed', 'rgb(18, 18, 18)']);
    assert.equal(g.toolbarHeight, 0);
    assert.equal(g.bodyBorder, '28px');
    assert.equal(g.font, '"Segoe UI", "Helvetica Neue", Arial, sans-serif');

    await suite.app.page.click('#ostrum-win-chrome [data-action="close"]');
    assert.deepEqual(await suite.app.page.evaluate(() => window.__probe.opened),
      [suite.server.origin + '/__ostrum_win_chrome__/close']);
  });
});
