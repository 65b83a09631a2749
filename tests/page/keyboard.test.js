'use strict';
// The whole way through the page with the keyboard alone: Tab to each
// control, Enter to use it, Escape to close each dialog. At every step the
// focused control must show that it has the focus; a screenshot of it goes
// to artifacts/keyboard/ for a person to look at.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setup, T0, ARTIFACTS } = require('./harness');

const QR = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures', 'qr-mysite.json'), 'utf8'));
const SHOTS = path.join(ARTIFACTS, 'keyboard');
const ONLINE = { state: 'online', name: 'mysite', port: 3000, url: 'https://mysite.tun.example', since: T0 };

let env;
before(async () => {
  env = await setup();
  fs.rmSync(SHOTS, { recursive: true, force: true });
  fs.mkdirSync(SHOTS, { recursive: true });
});
after(async () => { await env.teardown(); });

// Presses Tab until the focus is on `selector` (at most 40 times).
async function tabTo(p, selector) {
  for (let i = 0; i < 40; i++) {
    if (await p.page.evaluate((s) => document.activeElement && document.activeElement.matches(s), selector)) return;
    await p.page.keyboard.press('Tab');
  }
  const at = await p.page.evaluate(() => document.activeElement && (document.activeElement.id || document.activeElement.className));
  assert.fail(`Tab never reached ${selector} (the focus is on ${at})`);
}

// Whether the focused control shows its focus (an outline or a ring on it or
// on the field around it), and a screenshot of it.
let shot = 0;
async function focusShown(p, step) {
  const box = await p.page.evaluate(() => {
    const e = document.activeElement;
    for (let n = e, up = 0; n && up < 3; n = n.parentElement, up++) {
      const s = getComputedStyle(n);
      const outline = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0;
      if (outline || s.boxShadow !== 'none') {
        const r = n.getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height };
      }
    }
    return null;
  });
  assert.ok(box, `${step}: the focus shows`);
  const pad = 14;
  const x = Math.max(0, box.x - pad), y = Math.max(0, box.y - pad);
  await p.page.screenshot({ path: path.join(SHOTS, `${String(++shot).padStart(2, '0')}-${step}.png`),
    clip: { x, y, width: box.width + 2 * pad, height: box.height + 2 * pad } });
}

async function press(p, key) {
  await p.page.keyboard.press(key);
  await p.settle();
}

const calls = async (p, method) => (await p.calls(method)).map((c) => c.args);

test('keyboard only: sign in, start, copy, open, QR, stop, release a name, revoke a device', async () => {
  const p = await env.open({ answers: {
    Login: { value: 'john.doe@example.com' }, QRCode: { value: QR },
  } });
  await tabTo(p, '#google-btn');
  await focusShown(p, 'sign-in');
  await press(p, 'Enter');
  assert.equal(await p.screen(), 'shell');

  await tabTo(p, '#port');
  await focusShown(p, 'port');
  await p.page.keyboard.type('3000');
  await tabTo(p, '#name');
  await focusShown(p, 'name');
  await p.page.keyboard.type('mysite');
  await press(p, 'Enter');
  assert.deepEqual(await calls(p, 'Start'), [[3000, 'mysite']]);
  await p.status(ONLINE);

  await tabTo(p, '#copy-btn');
  await focusShown(p, 'copy');
  await press(p, 'Enter');
  assert.deepEqual(await calls(p, 'CopyText'), [['https://mysite.tun.example']]);
  await tabTo(p, '#open-btn');
  await focusShown(p, 'open');
  await press(p, 'Enter');
  assert.deepEqual(await calls(p, 'OpenURL'), [['https://mysite.tun.example']]);
  await tabTo(p, '#qr-btn');
  await focusShown(p, 'qr');
  await press(p, 'Enter');
  assert.equal(await p.shown('qr-modal'), true);
  await focusShown(p, 'qr-dialog');
  await press(p, 'Escape');
  assert.equal(await p.shown('qr-modal'), false);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'qr-btn', 'the focus comes back');
  await tabTo(p, '#stop-btn');
  await focusShown(p, 'stop');
  await press(p, 'Enter');
  assert.equal((await calls(p, 'Stop')).length, 1);
  await p.status({ state: 'idle', name: 'mysite', port: 3000, url: '' });

  await tabTo(p, '.nav-item[data-view=account]');
  await focusShown(p, 'account-nav');
  await press(p, 'Enter');
  assert.equal(await p.shown('view-account'), true);
  await tabTo(p, '#acc-names .btn-small');
  await focusShown(p, 'release');
  await press(p, 'Enter');
  assert.equal(await p.shown('modal'), true);
  await focusShown(p, 'release-dialog');
  await press(p, 'Escape');
  assert.equal(await p.shown('modal'), false);
  assert.deepEqual(await calls(p, 'ReleaseName'), [], 'Escape releases nothing');
  await tabTo(p, '#acc-names .btn-small');
  await press(p, 'Enter');
  await tabTo(p, '#modal-ok');
  await focusShown(p, 'release-yes');
  await press(p, 'Enter');
  assert.deepEqual(await calls(p, 'ReleaseName'), [['alpha']]);

  await tabTo(p, '#acc-devices button');
  await focusShown(p, 'revoke');
  await press(p, 'Enter');
  assert.equal(await p.shown('modal'), true);
  await tabTo(p, '#modal-ok');
  await press(p, 'Enter');
  assert.deepEqual(await calls(p, 'RevokeDevice'), [['dev-2']]);
  await p.close();
});
