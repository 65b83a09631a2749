'use strict';
// Writes packaging/windows/pellowbank.ico: the logo in the nine sizes the
// program file carries (256 down to 16 pixels square, 32-bit colour), each
// entry a PNG drawn by frontend/tools/draw-logo.js.
// Run with: node packaging/windows/make-icon.js
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const SIZES = [256, 128, 64, 48, 40, 32, 24, 20, 16];
const draw = path.join(__dirname, '..', '..', 'frontend', 'tools', 'draw-logo.js');
const out = process.argv[2] || path.join(__dirname, 'pellowbank.ico');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pb-icon-'));

const images = SIZES.map((size) => {
  const file = path.join(tmp, `${size}.png`);
  execFileSync(process.execPath, [draw, String(size), file]);
  const png = fs.readFileSync(file);
  // Colour type 6 (RGBA) at 8 bits per channel: 32-bit colour.
  if (png.readUInt32BE(16) !== size || png[24] !== 8 || png[25] !== 6) {
    throw new Error(`${file}: not a ${size}px RGBA PNG`);
  }
  return png;
});
fs.rmSync(tmp, { recursive: true, force: true });

const header = Buffer.alloc(6);
header.writeUInt16LE(0, 0); // reserved
header.writeUInt16LE(1, 2); // type: icon
header.writeUInt16LE(SIZES.length, 4);
let offset = 6 + 16 * SIZES.length;
const entries = SIZES.map((size, i) => {
  const e = Buffer.alloc(16);
  e.writeUInt8(size === 256 ? 0 : size, 0); // 0 means 256
  e.writeUInt8(size === 256 ? 0 : size, 1);
  e.writeUInt8(0, 2); // no palette
  e.writeUInt8(0, 3);
  e.writeUInt16LE(1, 4); // planes
  e.writeUInt16LE(32, 6); // bits per pixel
  e.writeUInt32LE(images[i].length, 8);
  e.writeUInt32LE(offset, 12);
  offset += images[i].length;
  return e;
});
fs.writeFileSync(out, Buffer.concat([header, ...entries, ...images]));
console.log(`${out}: ${SIZES.join(', ')} px`);
