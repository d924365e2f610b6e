(function () {
  'use strict';
  try {
    var ID = 'ostrum-win-font-fix';
    var ALIASED = [
      '-apple-system', 'BlinkMacSystemFont', 'SF Pro Text', 'SF Pro Display',
      'SF Pro', 'SFNS Text', 'SFNSDisplay', '.SF NS Text', '.SF NS Display',
      'Helvetica Neue'
    ];
    var css = '';
    for (var i = 0; i < ALIASED.length; i++) {
      css += '@font-face{font-family:"' + ALIASED[i] + '";' +
        'src:local("Segoe UI"),local("Arial");}\n';
    }
    css += '@font-face{font-family:"Apple Color Emoji";' +
      'src:local("Segoe UI Emoji"),local("Segoe UI Symbol");}\n';
    css += 'html,body,p,span,div,li,td,th,input,textarea,[contenteditable],' +
      '.ck-content,.ProseMirror{' +
      'font-family:"Segoe UI","Helvetica Neue",Arial,sans-serif !important;}\n';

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
          // At document creation there is no element to attach to yet;
          // the DOMContentLoaded run catches up.
          var parent = document.head || document.documentElement;
          if (!parent) return;
          el = document.createElement('style');
          el.id = ID;
          parent.appendChild(el);
        }
        // Never called from an observer, so an unconditional write cannot loop.
        el.textContent = css;
      } catch (e) { /* never disturb the page */ }
    };

    inject();
    if (!window.__ostrumWinFontFix) {
      window.__ostrumWinFontFix = true;
      document.addEventListener('DOMContentLoaded', inject);
    }
  } catch (e) { /* never disturb the page */ }
})();
