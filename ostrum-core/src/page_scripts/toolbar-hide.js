(function () {
  'use strict';
  try {
    var ID = 'ostrum-win-toolbar-hide';
    // splice: common/toolbar-css.js
    var css = TOOLBAR_HIDE_CSS;

    // splice: common/style-element.js

    var inject = function () {
      try {
        adoptSheet(ID, css);
        var el = styleElement(ID);
        // Every write is a mutation, even with the same text: writing only
        // what differs lets the observers settle.
        if (el && el.textContent !== css) el.textContent = css;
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
