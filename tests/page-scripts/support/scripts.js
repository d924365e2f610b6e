'use strict';
// The page scripts as the build embeds them: each `// splice: NAME` line is
// replaced by the file NAME beside the script (cmake/splice.cmake).
const fs = require('node:fs');
const path = require('node:path');

const SCRIPT_DIR = path.join(__dirname, '..', '..', '..', 'ostrum-core', 'src', 'page_scripts');
const SPLICE_LINE = /^[ \t]*\/\/ splice: ([^ \t\r\n]+)[ \t]*\r?\n/m;

function readScript(name) {
  let text = fs.readFileSync(path.join(SCRIPT_DIR, name), 'utf8');
  for (let m; (m = SPLICE_LINE.exec(text));) {
    const piece = fs.readFileSync(path.join(SCRIPT_DIR, m[1]), 'utf8');
    text = text.slice(0, m.index) + piece + text.slice(m.index + m[0].length);
  }
  return text;
}

// In the order the program registers and evaluates them.
const SCRIPTS = ['font-fix.js', 'toolbar-hide.js', 'window-chrome.js'].map(readScript);

module.exports = { SCRIPTS };
