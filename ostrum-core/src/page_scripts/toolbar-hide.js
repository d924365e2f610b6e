(function () {
  'use strict';
  try {
    var ID = 'ostrum-win-toolbar-hide';
    // The toolbar keeps its place in the layout (the page measures its width)
    // but takes no space and shows nothing.
    var css =
      '.vellum-toolbar-view,header.vellum-toolbar.app,header.vellum-toolbar,' +
      '.cw-toolbar,header.vellum-toolbar .toolbar-view,' +
      '.vellum-toolbar-view .toolbar-view,[class*="vellum-toolbar"]{' +
      'position:absolute !important;top:0 !important;left:0 !important;' +
      'width:100% !important;height:0 !important;min-height:0 !important;' +
      'max-height:0 !important;margin:0 !important;padding:0 !important;' +
      'border:0 !important;opacity:0 !important;visibility:hidden !important;' +
      'pointer-events:none !important;z-index:-1 !important;}\n';

    // Under a page policy that forbids inline styles the element's text is
    // ignored; a constructed sheet is no inline style and applies all the
    // same. One sheet per document, however often the script runs, adopted
    // again whenever the page may have replaced the list.
    var adopt = function () {
      try {
        if (typeof CSSStyleSheet !== 'function' || !('adoptedStyleSheets' in document)) return;
        var sheets = window.__ostrumWinSheets || (window.__ostrumWinSheets = {});
        var sheet = sheets[ID];
        if (!sheet) {
          sheet = sheets[ID] = new CSSStyleSheet();
          sheet.replaceSync(css);
        }
        var adopted = document.adoptedStyleSheets;
        if (adopted.indexOf(sheet) < 0) document.adoptedStyleSheets = adopted.concat([sheet]);
      } catch (e) { /* never disturb the page */ }
    };

    var inject = function () {
      try {
        adopt();
        var el = document.getElementById(ID);
        if (!el) {
          var parent = document.head || document.documentElement;
          if (!parent) return;
          el = document.createElement('style');
          el.id = ID;
          parent.appendChild(el);
        }
        // Every write is a mutation, even with the same text: writing only
        // what differs lets the observers settle.
        if (el.textContent !== css) el.textContent = css;
      } catch (e) { /* never disturb the page */ }
    };

    inject();
    if (!window.__ostrumBaseToolbarObserver) {
      var observer;
      // Watch only where the style element can be removed or rewritten: the
      // element itself and the child lists along its path to the document.
      // A whole-document watch would cost a record for every node a busy
      // page adds or removes.
      var watch = function () {
        try {
          var el = document.getElementById(ID);
          observer.observe(document, { childList: true });
          if (document.documentElement) {
            observer.observe(document.documentElement, { childList: true });
          }
          if (!el) return;
          for (var n = el.parentNode; n && n !== document; n = n.parentNode) {
            observer.observe(n, { childList: true });
          }
          observer.observe(el, { childList: true, characterData: true, subtree: true });
        } catch (e) { /* never disturb the page */ }
      };
      observer = new MutationObserver(function () {
        try {
          if (window.__ostrumBaseToolbarPending) return;
          window.__ostrumBaseToolbarPending = true;
          // Unwatched until the frame: the inject then sees every change
          // made meanwhile, and the watch is laid again along the new path.
          observer.disconnect();
          requestAnimationFrame(function () {
            window.__ostrumBaseToolbarPending = false;
            inject();
            watch();
          });
        } catch (e) { /* never disturb the page */ }
      });
      watch();
      window.__ostrumBaseToolbarObserver = observer;
    }
  } catch (e) { /* never disturb the page */ }
})();
