(function () {
  'use strict';
  try {
    // The sign-in form lives in an iframe and must not get window buttons.
    if (window.self !== window.top) return;
    if (window.__ostrumWinChrome) return;
    window.__ostrumWinChrome = true;
  } catch (e) {
    return;
  }
  try {
    var STYLE_ID = 'ostrum-win-chrome-style';
    var ROOT_ID = 'ostrum-win-chrome';
    var CHROME_PATH = '/__ostrum_win_chrome__/';
    var DEBOUNCE_MS = 250;
    var SVG_NS = 'http://www.w3.org/2000/svg';
    var R = '#' + ROOT_ID;
    var BTN = R + ' .ostrum-win-chrome-btn';

    var css =
      // Same rules as the toolbar-hide script.
      '.vellum-toolbar-view,header.vellum-toolbar.app,header.vellum-toolbar,' +
      '.cw-toolbar,header.vellum-toolbar .toolbar-view,' +
      '.vellum-toolbar-view .toolbar-view,[class*="vellum-toolbar"]{' +
      'position:absolute !important;top:0 !important;left:0 !important;' +
      'width:100% !important;height:0 !important;min-height:0 !important;' +
      'max-height:0 !important;margin:0 !important;padding:0 !important;' +
      'border:0 !important;opacity:0 !important;visibility:hidden !important;' +
      'pointer-events:none !important;z-index:-1 !important;}\n' +
      'html{--ostrum-win-chrome-h:28px;height:100% !important;' +
      'overflow:hidden !important;}\n' +
      // A border rather than padding reserves the bar's space; the transform
      // makes fixed-position panes start below the bar instead of being cut
      // off at the bottom.
      'body{height:100% !important;max-height:100% !important;' +
      'margin:0 !important;' +
      'border-top:var(--ostrum-win-chrome-h) solid transparent !important;' +
      'box-sizing:border-box !important;transform:translateZ(0) !important;' +
      'overflow:hidden !important;}\n' +
      'body>*{max-height:100% !important;box-sizing:border-box !important;}\n' +
      // Panes sized to the viewport keep their bottom controls reachable.
      '[style*="100vh"]{' +
      'max-height:calc(100vh - var(--ostrum-win-chrome-h)) !important;}\n' +
      R + '{position:fixed;top:0;left:0;right:0;' +
      'height:var(--ostrum-win-chrome-h);z-index:2147483646;display:flex;' +
      'flex-direction:row;align-items:stretch;justify-content:flex-end;' +
      'box-sizing:border-box;pointer-events:none;background:#121212;' +
      'color:#b3b3b3;border-bottom:1px solid rgba(255,255,255,0.08);' +
      'font-family:"Segoe UI",system-ui,sans-serif;}\n' +
      // Only the filler drags: WebView2 does not reliably deliver clicks to
      // buttons nested inside a drag region.
      '.ostrum-win-chrome-drag{flex:1 1 auto;min-width:0;pointer-events:auto;' +
      '-webkit-app-region:drag;app-region:drag;}\n' +
      '.ostrum-win-chrome-controls{display:flex;flex-direction:row;' +
      'align-items:stretch;flex:0 0 auto;height:100%;pointer-events:auto;' +
      '-webkit-app-region:no-drag;app-region:no-drag;}\n' +
      '@media (prefers-color-scheme: light){' + R + '{background:#f5f5f7;' +
      'color:#6e6e73;border-bottom-color:rgba(0,0,0,0.08);}}\n' +
      BTN + '{width:46px;border:none;background:transparent;color:inherit;' +
      'cursor:default;display:inline-flex;align-items:center;' +
      'justify-content:center;padding:0;' +
      '-webkit-app-region:no-drag;app-region:no-drag;}\n' +
      R + ' svg{display:block;pointer-events:none;width:10px;height:10px;}\n' +
      R + ' .ostrum-win-chrome-btn--refresh svg{width:12px;height:12px;}\n' +
      BTN + ':hover{background:rgba(255,255,255,0.08);color:#fff;}\n' +
      '@media (prefers-color-scheme: light){' + BTN + ':hover{' +
      'background:rgba(0,0,0,0.06);color:#1d1d1f;}}\n' +
      // Last, so that it wins over both generic hover rules.
      R + ' .ostrum-win-chrome-btn--close:hover{background:#e5484d;' +
      'color:#fff;}\n';

    var BUTTONS = [
      { action: 'refresh', title: 'Refresh', extra: 'ostrum-win-chrome-btn--refresh',
        box: '0 0 24 24',
        path: 'M17.65 6.35C16.2 4.9 14.21 4 12 4c-4.42 0-7.99 3.58-7.99 8s3.57 8 7.99 8c3.73 0 6.84-2.55 7.73-6h-2.08c-.82 2.33-3.04 4-5.65 4-3.31 0-6-2.69-6-6s2.69-6 6-6c1.66 0 3.14.69 4.22 1.78L13 11h7V4l-2.35 2.35z' },
      { action: 'minimize', title: 'Minimize', extra: '',
        box: '0 0 10 10', path: 'M1 5h8v1H1z' },
      { action: 'maximize', title: 'Maximize', extra: '',
        box: '0 0 10 10', path: 'M1.5 1.5h7v7h-7zm1 1v5h5v-5z' },
      { action: 'close', title: 'Close', extra: 'ostrum-win-chrome-btn--close',
        box: '0 0 10 10',
        path: 'M1.2 2.1 2.1 1.2 5 4.1 7.9 1.2 8.8 2.1 5.9 5l2.9 2.9-.9.9L5 5.9 2.1 8.8l-.9-.9L4.1 5z' }
    ];

    var acted = false;
    var lastActionAt = 0;
    // Taken before the page's own scripts run, which may replace it.
    var openWindow = window.open;

    var action = function (name) {
      try {
        var now = Date.now();
        var since = now - lastActionAt;
        // A clock stepped backwards must not lock the buttons.
        if (acted && since >= 0 && since < DEBOUNCE_MS) return;
        acted = true;
        lastActionAt = now;
        var url = new URL(location.href);
        url.pathname = CHROME_PATH + name;
        url.search = '';
        url.hash = '';
        // Asked for as a pop-up, not as a navigation of the page: the
        // program hears of it before anything loads, and a page that guards
        // its unsaved work (beforeunload) is not asked whether it may leave.
        openWindow.call(window, url.href, '_blank');
      } catch (e) { /* never disturb the page */ }
    };

    // Under a page policy that forbids inline styles the element's text is
    // ignored; a constructed sheet is no inline style and applies all the
    // same. One sheet per document, however often the script runs, adopted
    // again whenever the page may have replaced the list.
    var adopt = function () {
      try {
        if (typeof CSSStyleSheet !== 'function' || !('adoptedStyleSheets' in document)) return;
        var sheets = window.__ostrumWinSheets || (window.__ostrumWinSheets = {});
        var sheet = sheets[STYLE_ID];
        if (!sheet) {
          sheet = sheets[STYLE_ID] = new CSSStyleSheet();
          sheet.replaceSync(css);
        }
        var adopted = document.adoptedStyleSheets;
        if (adopted.indexOf(sheet) < 0) document.adoptedStyleSheets = adopted.concat([sheet]);
      } catch (e) { /* never disturb the page */ }
    };

    var ensureStyle = function () {
      adopt();
      var el = document.getElementById(STYLE_ID);
      if (!el) {
        var parent = document.head || document.documentElement;
        if (!parent) return;
        el = document.createElement('style');
        el.id = STYLE_ID;
        parent.appendChild(el);
      }
      // Every write is a mutation, even with the same text: writing only
      // what differs lets the observers settle.
      if (el.textContent !== css) el.textContent = css;
    };

    var makeButton = function (def) {
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'ostrum-win-chrome-btn' + (def.extra ? ' ' + def.extra : '');
      btn.setAttribute('data-action', def.action);
      btn.title = def.title;
      btn.setAttribute('aria-label', def.title);
      var svg = document.createElementNS(SVG_NS, 'svg');
      svg.setAttribute('viewBox', def.box);
      svg.setAttribute('aria-hidden', 'true');
      svg.setAttribute('focusable', 'false');
      var path = document.createElementNS(SVG_NS, 'path');
      path.setAttribute('fill', 'currentColor');
      path.setAttribute('d', def.path);
      svg.appendChild(path);
      btn.appendChild(svg);
      return btn;
    };

    var ensureChrome = function () {
      try {
        ensureStyle();
        if (document.getElementById(ROOT_ID)) return;
        // Outside the transformed body, so that fixed stays viewport-relative.
        var parent = document.documentElement || document.body;
        if (!parent) return;

        var root = document.createElement('div');
        root.id = ROOT_ID;
        root.setAttribute('role', 'banner');
        root.setAttribute('aria-label', 'Window');

        var drag = document.createElement('div');
        drag.className = 'ostrum-win-chrome-drag';
        drag.setAttribute('aria-hidden', 'true');
        root.appendChild(drag);

        var controls = document.createElement('div');
        controls.className = 'ostrum-win-chrome-controls';
        for (var i = 0; i < BUTTONS.length; i++) {
          controls.appendChild(makeButton(BUTTONS[i]));
        }
        root.appendChild(controls);

        // Pointerdown comes before WebView2's drag-region hit-testing can
        // swallow the click; the click that follows is absorbed below.
        var pressed = null;
        var onPress = function (ev) {
          try {
            if (typeof ev.button === 'number' && ev.button !== 0) return;
            var t = ev.target;
            if (t && t.nodeType !== 1) t = t.parentElement;
            if (!t || typeof t.closest !== 'function') return;
            var btn = t.closest('[data-action]');
            if (!btn || !root.contains(btn)) return;
            ev.preventDefault();
            ev.stopPropagation();
            if (ev.type === 'click') {
              // A press held past the debounce must not act a second time on
              // release (maximize would undo itself); keyboard clicks have
              // detail 0 and no press before them.
              var ofPress = pressed === btn && ev.detail > 0;
              pressed = null;
              if (ofPress) return;
            } else {
              pressed = btn;
            }
            action(btn.getAttribute('data-action'));
          } catch (e) { /* never disturb the page */ }
        };
        root.addEventListener('pointerdown', onPress, true);
        root.addEventListener('click', onPress, true);

        parent.appendChild(root);
      } catch (e) { /* never disturb the page */ }
    };

    var pending = false;
    var observer = null;
    // Watch only where the style element or the bar can be removed or
    // rewritten: the style itself and the child lists along both paths to
    // the document. A whole-document watch would cost a record for every
    // node a busy page adds or removes.
    var watch = function () {
      try {
        observer.observe(document, { childList: true });
        if (document.documentElement) {
          observer.observe(document.documentElement, { childList: true });
        }
        var style = document.getElementById(STYLE_ID);
        var root = document.getElementById(ROOT_ID);
        var ends = [style, root];
        for (var i = 0; i < ends.length; i++) {
          for (var n = ends[i] && ends[i].parentNode; n && n !== document; n = n.parentNode) {
            observer.observe(n, { childList: true });
          }
        }
        if (style) {
          observer.observe(style, { childList: true, characterData: true, subtree: true });
        }
      } catch (e) { /* never disturb the page */ }
    };
    var boot = function () {
      try {
        ensureChrome();
        if (window.__ostrumWinChromeObserver) return;
        observer = new MutationObserver(function () {
          try {
            if (pending) return;
            pending = true;
            // Unwatched until the frame, as in the toolbar-hide script.
            observer.disconnect();
            requestAnimationFrame(function () {
              pending = false;
              ensureChrome();
              watch();
            });
          } catch (e) { /* never disturb the page */ }
        });
        watch();
        window.__ostrumWinChromeObserver = observer;
      } catch (e) { /* never disturb the page */ }
    };

    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', boot);
    } else {
      boot();
    }
  } catch (e) { /* never disturb the page */ }
})();
