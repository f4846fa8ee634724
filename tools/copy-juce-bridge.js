// Copies JUCE's JavaScript bridge library (index.js and check_native_interop.js) from the npm
// package juce-framework-frontend-mirror into web/js/juce/, where the page imports it and the
// build embeds it. Run by `npm ci` / `npm install` as the postinstall script. Plain node, no deps.
'use strict';
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..');
const from = path.join(root, 'node_modules', 'juce-framework-frontend-mirror');
const to = path.join(root, 'web', 'js', 'juce');
const files = ['index.js', 'check_native_interop.js'];

fs.mkdirSync(to, { recursive: true });
for (const name of files) {
  const src = path.join(from, name);
  if (!fs.existsSync(src)) {
    console.error(`copy-juce-bridge: ${src} is missing; is juce-framework-frontend-mirror installed?`);
    process.exit(1);
  }
  fs.copyFileSync(src, path.join(to, name));
}
console.log(`copy-juce-bridge: ${files.join(', ')} -> ${path.relative(root, to)}/`);
