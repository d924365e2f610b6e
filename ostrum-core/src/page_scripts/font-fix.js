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

    // splice: common/style-element.js

    var inject = function () {
      try {
        adoptSheet(ID, css);
        var el = styleElement(ID);
        // At document creation there is no element to attach to yet; the
        // DOMContentLoaded run catches up.
        if (!el) return;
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
