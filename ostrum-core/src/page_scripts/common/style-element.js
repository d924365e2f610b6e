    // Under a page policy that forbids inline styles the element's text is
    // ignored; a constructed sheet is no inline style and applies all the
    // same. One sheet per document, however often the script runs, adopted
    // again whenever the page may have replaced the list.
    var adoptSheet = function (id, css) {
      try {
        if (typeof CSSStyleSheet !== 'function' || !('adoptedStyleSheets' in document)) return;
        var sheets = window.__ostrumWinSheets || (window.__ostrumWinSheets = {});
        var sheet = sheets[id];
        if (!sheet) {
          sheet = sheets[id] = new CSSStyleSheet();
          sheet.replaceSync(css);
        }
        var adopted = document.adoptedStyleSheets;
        if (adopted.indexOf(sheet) < 0) document.adoptedStyleSheets = adopted.concat([sheet]);
      } catch (e) { /* never disturb the page */ }
    };

    // The script's style element, made when missing; null while there is no
    // element to attach it to (at document creation).
    var styleElement = function (id) {
      var el = document.getElementById(id);
      if (el) return el;
      var parent = document.head || document.documentElement;
      if (!parent) return null;
      el = document.createElement('style');
      el.id = id;
      parent.appendChild(el);
      return el;
    };
