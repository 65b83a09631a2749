'use strict';
// Draws frontend/dist/logo.png (192x192): a blue rounded square with a white
// tunnel arch around a dot. Run with: node frontend/tools/draw-logo.js
// Other sizes (desktop icons): node frontend/tools/draw-logo.js SIZE OUT.png
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const SIZE = Number(process.argv[2] || 192);
const SCALE = 192 / SIZE; // the drawing is laid out on a 192-unit square
const SUB = SIZE < 64 ? 8 : 4; // samples per axis for anti-aliasing
const TOP = [0x1A, 0x9F, 0xE0];
const BOTTOM = [0x0B, 0x6F, 0xA4];

function inRoundRect(x, y, r) {
  const cx = Math.min(Math.max(x, r), 192 - r);
  const cy = Math.min(Math.max(y, r), 192 - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

// Upper half of a circle, stroked with round caps.
function onArc(x, y, cx, cy, radius, width) {
  const half = width / 2;
  if (y <= cy) {
    const d = Math.hypot(x - cx, y - cy);
    if (Math.abs(d - radius) <= half) return true;
  }
  return Math.hypot(x - (cx - radius), y - cy) <= half ||
         Math.hypot(x - (cx + radius), y - cy) <= half;
}

function white(x, y) {
  const cx = 96, cy = 132;
  return onArc(x, y, cx, cy, 60, 18) ||
         onArc(x, y, cx, cy, 30, 18) ||
         Math.hypot(x - cx, y - cy) <= 9;
}

const rows = [];
for (let py = 0; py < SIZE; py++) {
  const row = Buffer.alloc(1 + SIZE * 4);
  row[0] = 0; // filter: none
  for (let px = 0; px < SIZE; px++) {
    let bg = 0, fg = 0;
    for (let sy = 0; sy < SUB; sy++) {
      for (let sx = 0; sx < SUB; sx++) {
        const x = (px + (sx + 0.5) / SUB) * SCALE;
        const y = (py + (sy + 0.5) / SUB) * SCALE;
        if (!inRoundRect(x, y, 44)) continue;
        if (white(x, y)) fg++; else bg++;
      }
    }
    const n = SUB * SUB;
    const t = py / (SIZE - 1);
    const base = TOP.map((c, i) => c + (BOTTOM[i] - c) * t);
    const cover = bg + fg;
    const o = 1 + px * 4;
    if (cover === 0) continue;
    for (let i = 0; i < 3; i++) {
      row[o + i] = Math.round((base[i] * bg + 255 * fg) / cover);
    }
    row[o + 3] = Math.round(255 * cover / n);
  }
  rows.push(row);
}

const CRC_TABLE = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xFFFFFFFF;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xFF] ^ (c >>> 8);
  return (c ^ 0xFFFFFFFF) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(SIZE, 0);
ihdr.writeUInt32BE(SIZE, 4);
ihdr[8] = 8;  // bit depth
ihdr[9] = 6;  // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A]),
  chunk('IHDR', ihdr),
  chunk('IDAT', zlib.deflateSync(Buffer.concat(rows), { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
const out = process.argv[3] || path.join(__dirname, '..', 'dist', 'logo.png');
fs.writeFileSync(out, png);
console.log('wrote', out, png.length, 'bytes');
