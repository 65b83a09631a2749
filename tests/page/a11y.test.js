'use strict';
// Every screen and state of the page under axe-core: no serious or critical
// violation. Moderate and minor ones are printed (and written to
// artifacts/a11y.txt) for a person to weigh.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setup, openSignedIn, T0, ARTIFACTS } = require('./harness');

const AXE = require.resolve('axe-core/axe.min.js');
const QR = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures', 'qr-mysite.json'), 'utf8'));
const ONLINE = { state: 'online', name: 'mysite', port: 3000, url: 'https://mysite.tun.example', since: T0 };

let env;
const minor = [];
const pairs = new Map();  // "text on background" -> {ratio, large, where}
before(async () => { env = await setup(); });
after(async () => {
  await env.teardown();
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  fs.writeFileSync(path.join(ARTIFACTS, 'a11y.txt'), minor.join('\n') + '\n');
  if (minor.length) console.log('# axe, moderate and minor:\n# ' + minor.join('\n# '));
  // Every colour pair of text on its background on any screen, lowest first;
  // WCAG AA asks 4.5:1 (3:1 for large text).
  const rows = [...pairs.entries()].sort((a, b) => a[1].ratio - b[1].ratio).map(([k, v]) =>
    `${v.ratio.toFixed(2)}  ${v.ratio < (v.large ? 3 : 4.5) ? 'under AA' : 'AA      '}  ${k}${v.large ? ' (large)' : ''}  e.g. ${v.where}`);
  fs.writeFileSync(path.join(ARTIFACTS, 'contrast.txt'), rows.join('\n') + '\n');
});

// The colours of every piece of text on screen and of the background behind
// it (the first opaque one up the tree), named by the style's tokens.
async function colourPairs(p, state) {
  const found = await p.page.evaluate(() => {
    const tokens = {};
    const root = getComputedStyle(document.documentElement);
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        if (rule.selectorText !== ':root') continue;
        for (const name of rule.style) {
          const probe = document.createElement('i');
          probe.style.color = root.getPropertyValue(name).trim();
          document.body.appendChild(probe);
          tokens[getComputedStyle(probe).color] = tokens[getComputedStyle(probe).color] || name;
          probe.remove();
        }
      }
    }
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      const e = t.parentElement;
      if (!t.textContent.trim() || !e.getClientRects().length || !e.checkVisibility({ visibilityProperty: true })) continue;
      const s = getComputedStyle(e);
      let bg = 'rgb(255, 255, 255)';
      for (let n = e; n; n = n.parentElement) {
        const b = getComputedStyle(n).backgroundColor;
        if (b !== 'rgba(0, 0, 0, 0)' && !b.startsWith('rgba')) { bg = b; break; }
      }
      const size = parseFloat(s.fontSize), bold = Number(s.fontWeight) >= 700;
      out.push({ fg: s.color, bg, large: size >= 24 || (bold && size >= 18.66),
        fgName: tokens[s.color] || s.color, bgName: tokens[bg] || bg, where: (e.id ? '#' + e.id : e.className || e.tagName) });
    }
    return out;
  });
  const lum = (c) => {
    const [r, g, b] = c.match(/\d+/g).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  for (const f of found) {
    const [a, b] = [lum(f.fg), lum(f.bg)];
    const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    const key = `${f.fgName} on ${f.bgName}`;
    const had = pairs.get(key);
    if (!had || (had.large && !f.large)) pairs.set(key, { ratio, large: f.large, where: `${state}: ${f.where}` });
  }
}

async function axe(p) {
  // Through the driver: the page's policy refuses a script tag of ours.
  await p.page.evaluate(fs.readFileSync(AXE, 'utf8'));
  // axe waits on timers of its own; the page's clock is paused.
  await p.page.clock.resume();
  return p.page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5) }));
  });
}

const req = (i, extra) => Object.assign({ time: T0, method: 'GET', path: '/page/' + i, status: '200 OK', failed: false, ms: 12 }, extra);

// name, what shows in that state, how to open the page, and what to do to
// reach the state.
const states = [
  ['sign-in, ready', 'google-btn', { state: { loggedIn: false } }, async () => {}],
  ['sign-in, waiting', 'login-wait', { state: { loggedIn: false }, answers: { Login: { hold: true } } }, async (p) => {
    await p.click('#google-btn');
  }],
  ['sign-in, an error', 'login-error', { state: { loggedIn: false }, answers: { Login: { error: 'network' } } }, async (p) => {
    await p.click('#google-btn');
  }],
  ['tunnel, idle', 'setup', {}, async () => {}],
  ['tunnel, connecting', 'live', {}, async (p) => {
    await p.status({ state: 'connecting', name: 'mysite', port: 3000, url: '' });
  }],
  ['tunnel, online with requests', 'live', {}, async (p) => {
    await p.status(ONLINE);
    for (let i = 0; i < 5; i++) await p.emit('tunnel:request', req(i, i === 3 ? { failed: true, status: 'no answer in time' } : {}));
  }],
  ['tunnel, offline with a retry', 'live', {}, async (p) => {
    await p.status({ state: 'offline', name: 'mysite', port: 3000, url: '', code: 'network', retryIn: 8 });
  }],
  ['tunnel, rejected', 'setup', {}, async (p) => {
    await p.status({ state: 'rejected', name: 'mysite', port: 3000, url: '', code: 'name_taken' });
  }],
  ['account, names and devices', 'view-account', {}, async (p) => {
    await p.click('.nav-item[data-view=account]');
  }],
  ['help', 'view-help', {}, async (p) => {
    await p.click('.nav-item[data-view=help]');
  }],
  ['dialog: release a name', 'modal', {}, async (p) => {
    await p.click('.nav-item[data-view=account]');
    await p.click('#acc-names .btn-small >> nth=0');
  }],
  ['dialog: sign out', 'modal', {}, async (p) => {
    await p.click('.nav-item[data-view=account]');
    await p.click('#logout-btn');
  }],
  ['dialog: the QR code', 'qr-modal', { answers: { QRCode: { value: QR } } }, async (p) => {
    await p.status(ONLINE);
    await p.click('#qr-btn');
  }],
];

for (const [name, shows, opts, reach] of states) {
  test(`axe: ${name}`, async () => {
    const o = Object.assign({}, opts);
    const p = o.state && o.state.loggedIn === false
      ? await env.open({ answers: Object.assign({}, o.answers) })
      : await openSignedIn(env, o);
    await reach(p);
    assert.equal(await p.shown(shows), true, `#${shows} shows`);
    await colourPairs(p, name);
    const found = await axe(p);
    await p.close();
    for (const v of found.filter((v) => v.impact === 'moderate' || v.impact === 'minor'))
      minor.push(`${name}: ${v.impact} ${v.id} (${v.help}): ${v.nodes.join(', ')}`);
    const bad = found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
    assert.deepEqual(bad, [], JSON.stringify(bad, null, 1));
  });
}

test('what a screen reader is told: the log a table, the state and notices announced, every control named', async () => {
  const p = await openSignedIn(env, { answers: { QRCode: { value: QR } } });
  await p.status({ state: 'connecting', name: 'mysite', port: 3000, url: '' });
  assert.equal(await p.page.getByRole('status').filter({ hasText: 'Ulanmoqda' }).count(), 1);
  await p.status(ONLINE);
  assert.equal(await p.page.getByRole('status').filter({ hasText: 'Ishlayapti' }).count(), 1);
  await p.emit('tunnel:request', req(1, { status: '404 Not Found' }));
  const table = p.page.getByRole('table', { name: "Kelgan so'rovlar" });
  assert.deepEqual(await table.getByRole('columnheader').allTextContents(),
    ['Vaqt', 'Metod', 'Manzil', 'Natija', 'Davomiylik']);
  assert.equal(await table.getByRole('row').count(), 2, 'the head and one request');
  assert.deepEqual(await table.getByRole('row').nth(1).getByRole('cell').allTextContents(),
    ['10:00:00', 'GET', '/page/1', '404 Not Found', '12 ms']);
  // Every control on screen has a name (icon buttons an Uzbek one).
  for (const view of ['tunnel', 'account', 'help']) {
    await p.click(`.nav-item[data-view=${view}]`);
    const unnamed = await p.page.evaluate(() => [...document.querySelectorAll('button, a, input')]
      .filter((e) => e.getClientRects().length && !(e.getAttribute('aria-label') || e.textContent.trim() ||
        (e.labels && e.labels.length) || e.getAttribute('title')))
      .map((e) => e.id || e.className));
    assert.deepEqual(unnamed, [], view);
  }
  await p.click('.nav-item[data-view=tunnel]');
  assert.equal(await p.page.getByRole('button', { name: 'QR kod' }).count(), 1);
  await p.click('#qr-btn');
  const dialog = p.page.getByRole('dialog', { name: 'Telefonda oching' });
  assert.equal(await dialog.count(), 1);
  assert.equal(await dialog.getByRole('img', { name: /QR/ }).count(), 1);
  await p.close();
});
