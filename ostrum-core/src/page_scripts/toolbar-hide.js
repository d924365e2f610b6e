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

    var inject = function () {
      try {
        var el = document.getElementById(ID);
        if (!el) {
          var parent = document.head || document.documentElement;
          if (!parent) return;
          el = document.createElement('style');
          el.id = ID;
          parent.appendChild(el);
        }
        // Every write is a mutation the observer sees: writing the same text
        // again would wake it up every frame for ever.
        if (el.textContent !== css) el.textContent = css;
      } catch (e) { /* never disturb the page */ }
    };

    inject();
    if (!window.__ostrumBaseToolbarObserver) {
      var observer = new MutationObserver(function () {
        try {
          if (window.__ostrumBaseToolbarPending) return;
          window.__ostrumBaseToolbarPending = true;
          requestAnimationFrame(function () {
            window.__ostrumBaseToolbarPending = false;
            inject();
          });
        } catch (e) { /* never disturb the page */ }
      });
      // The document node rather than its element: at document creation the
      // element does not exist yet, and a replaced element stays covered.
      observer.observe(document, { childList: true, subtree: true });
      window.__ostrumBaseToolbarObserver = observer;
    }
  } catch (e) { /* never disturb the page */ }
})();
