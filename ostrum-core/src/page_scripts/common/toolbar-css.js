    // The toolbar keeps its place in the layout (the page measures its width)
    // but takes no space and shows nothing.
    var TOOLBAR_HIDE_CSS =
      '.vellum-toolbar-view,header.vellum-toolbar.app,header.vellum-toolbar,' +
      '.cw-toolbar,header.vellum-toolbar .toolbar-view,' +
      '.vellum-toolbar-view .toolbar-view,[class*="vellum-toolbar"]{' +
      'position:absolute !important;top:0 !important;left:0 !important;' +
      'width:100% !important;height:0 !important;min-height:0 !important;' +
      'max-height:0 !important;margin:0 !important;padding:0 !important;' +
      'border:0 !important;opacity:0 !important;visibility:hidden !important;' +
      'pointer-events:none !important;z-index:-1 !important;}\n';
