'use strict';
// Layout at the window's opening size and at its minimum, long texts, the
// hidden attribute, button states, and screenshots for a look by eye.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { setup, openSignedIn, ME, T0, ARTIFACTS } = require('./harness');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

const SIZES = [
  { width: 1120, height: 720, tag: '1120x720' },
  { width: 960, height: 620, tag: '960x620' },
];

const LONG = {
  email: 'averyveryverylongfirstname.andaverylongsurname@an-extremely-long-company-domain.example.com',
  name: 'a-really-long-name-for-my-site-1',
  domain: 'tunnels.a-long-service-domain.example',
  device: 'DESKTOP-WITH-A-VERY-LONG-NAME-THAT-GOES-ON-AND-ON-AND-ON',
  path: '/api/v1/search?q=' + 'very-long-query-'.repeat(20),
};

function longMe() {
  return Object.assign(JSON.parse(JSON.stringify(ME)), {
    email: LONG.email,
    domain: LONG.domain,
    names: [LONG.name, 'beta'],
    online: [LONG.name],
    devices: [
      { id: 'd1', name: LONG.device, last_seen: new Date(T0).toISOString(), current: true },
      { id: 'd2', name: LONG.device + '-2', last_seen: new Date(T0 - 3 * 86400e3).toISOString(), current: false },
    ],
  });
}

// Our encoder's matrix for https://shop.tun.example.
const QR_SHOP = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures', 'qr-shop.json'), 'utf8'));

// The text zbarimg reads in an image; null when zbarimg is not installed.
function readQR(file) {
  try {
    return execFileSync('zbarimg', ['--quiet', '--raw', file],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch (e) {
    if (e.code === 'ENOENT') return null;
    throw e;
  }
}

const REQUESTS = [
  ['GET', '/', '200 OK', false, 12],
  ['GET', '/assets/app-4f3a9c.js', '200 OK', false, 8],
  ['GET', '/assets/logo.svg', '304 Not Modified', false, 3],
  ['POST', '/api/login', '401 Unauthorized', false, 41],
  ['GET', '/ws', '101 Switching Protocols', false, 5],
  ['GET', '/api/report', 'no answer in time', true, 30000],
  ['GET', '/favicon.ico', '404 Not Found', false, 2],
  ['POST', '/api/orders', '500 Internal Server Error', false, 120],
  ['GET', '/health', '502 local site unreachable', true, 1],
];

async function playRequests(p, list) {
  await p.page.evaluate(([rows, t0]) => {
    rows.forEach(([method, path, status, failed, ms], i) => {
      window.__double.emit('tunnel:request', { time: t0 - (rows.length - i) * 7000, method, path, status, failed, ms });
    });
  }, [list, T0]);
  await p.frame();
}

// Box of an element, and whether its text is cut with an ellipsis.
async function measure(p, selector) {
  return p.page.evaluate((sel) => {
    const e = document.querySelector(sel);
    if (!e) throw new Error('missing ' + sel);
    const cs = getComputedStyle(e);
    const r = e.getBoundingClientRect();
    return {
      width: r.width, right: r.right,
      cut: cs.textOverflow === 'ellipsis' && cs.whiteSpace === 'nowrap' && e.scrollWidth > e.clientWidth,
      height: r.height,
    };
  }, selector);
}

async function noSideScroll(p) {
  return p.page.evaluate(() => {
    const m = document.querySelector('.main');
    return m.scrollWidth <= m.clientWidth && document.documentElement.scrollWidth <= window.innerWidth;
  });
}

for (const size of SIZES) {
  test(`setup panel at ${size.tag}: fixed columns, long texts cut short`, async () => {
    const p = await openSignedIn(env, { width: size.width, height: size.height,
      state: { email: LONG.email }, answers: { Me: { value: longMe() } } });
    assert.equal((await measure(p, '.sidebar')).width, 232);
    assert.equal((await measure(p, '.side')).width, 290);
    const main = await measure(p, '.main');
    const form = await measure(p, '#setup-form');
    assert.equal(form.width, main.width - 88 - 290 - 24, 'the form takes what is left');
    assert.equal((await measure(p, '#side-email')).cut, true);
    assert.ok((await measure(p, '#side-email')).right <= 232);
    const title = await measure(p, '#my-names .list-title');
    const side = await measure(p, '.side');
    assert.ok(title.right <= side.right, 'name stays inside its card');
    assert.equal((await measure(p, '.input-group')).right <= form.right, true);
    assert.equal(await noSideScroll(p), true);
    await p.close();
  });

  test(`live panel at ${size.tag}: the path column gives up the width, the table scrolls`, async () => {
    const p = await openSignedIn(env, { width: size.width, height: size.height,
      answers: { Me: { value: longMe() } } });
    await p.status({ state: 'online', name: LONG.name, port: 3000,
      url: 'https://' + LONG.name + '.' + LONG.domain, since: T0 - 12 * 60e3 });
    const many = [];
    for (let i = 0; i < 200; i++) many.push(['GET', LONG.path + i, '200 OK', false, 10]);
    await playRequests(p, many);
    const cols = await p.page.evaluate(() => [...document.querySelector('#requests .grid-row').children]
      .map((c) => Math.round(c.getBoundingClientRect().width)));
    assert.deepEqual([cols[0], cols[1], cols[3], cols[4]], [84, 72, 200, 84]);
    const card = await measure(p, '.table-card');
    assert.equal(cols[2], Math.round(card.width - 2 - 40 - 440 - 48), 'the path takes the rest');
    assert.equal((await measure(p, '#requests .cell-path')).cut, true);
    assert.equal((await measure(p, '#live-url')).cut, true);
    const stopBox = await p.page.evaluate(() => document.getElementById('stop-btn').getBoundingClientRect().left);
    assert.ok((await measure(p, '.live-head .title')).right <= stopBox, 'the title leaves room for stop');
    assert.ok((await measure(p, '#stop-btn')).right <= size.width - 44);
    // The quota under "Bugungi trafik" is never cut short.
    assert.equal((await measure(p, '#stat-quota')).cut, false);
    assert.ok(card.height >= 220);
    const scroll = await p.page.evaluate(() => {
      const body = document.getElementById('requests');
      const m = document.querySelector('.main');
      const c = document.querySelector('.table-card').getBoundingClientRect();
      return { table: body.scrollHeight > body.clientHeight, page: m.scrollHeight <= m.clientHeight,
        bottom: c.bottom <= window.innerHeight };
    });
    assert.deepEqual(scroll, { table: true, page: true, bottom: true });
    assert.equal(await noSideScroll(p), true);
    await p.close();
  });

  test(`account view at ${size.tag}: long address, names and devices cut short`, async () => {
    const p = await openSignedIn(env, { width: size.width, height: size.height,
      answers: { Me: { value: longMe() } } });
    await p.click('.nav-item[data-view=account]');
    assert.equal((await measure(p, '.sidebar')).width, 232);
    assert.equal((await measure(p, '#acc-email')).cut, true);
    assert.equal((await measure(p, '#acc-names .list-title')).cut, true);
    assert.equal((await measure(p, '#acc-devices .list-title')).cut, true);
    const cards = await p.page.evaluate(() => [...document.querySelectorAll('.grid2 > .card')]
      .map((c) => Math.round(c.getBoundingClientRect().width)));
    assert.equal(cards.length, 4);
    assert.equal(new Set(cards).size, 1, 'two equal columns');
    assert.ok((await measure(p, '#logout-btn')).right <= (await measure(p, '.profile')).right);
    assert.equal(await noSideScroll(p), true);
    await p.close();
  });
}

test('the hidden attribute wins over every display class', async () => {
  const p = await openSignedIn(env);
  const classes = ['login', 'login-center', 'shell', 'sidebar', 'card', 'card form', 'card stat', 'list-row',
    'list-main', 'row', 'side', 'setup', 'live', 'view', 'modal', 'toast', 'grid-row', 'grid-row thead',
    'btn-primary', 'btn-secondary', 'btn-danger', 'btn-small', 'btn-google', 'chip', 'nav-item', 'nav-dot',
    'pill online', 'status ok', 'avatar', 'input-group', 'chips', 'stats', 'grid2', 'help', 'me', 'me-text',
    'url-card', 'actions', 'tag', 'steps', 'num', 'faq', 'empty', 'online-text', 'live-dot', 'bar',
    'log-area', 'card detail', 'detail-main', 'edit-form', 'answers two', 'replay-mark', 'switch', 'btn-icon'];
  const shown = await p.page.evaluate((list) => list.filter((cls) => {
    const e = document.createElement('div');
    e.className = cls;
    e.hidden = true;
    document.getElementById('view-tunnel').appendChild(e);
    const d = getComputedStyle(e).display;
    e.remove();
    return d !== 'none';
  }), classes);
  assert.deepEqual(shown, []);
  for (const id of ['login', 'modal', 'toast', 'live', 'view-account', 'nav-dot', 'login-wait']) {
    assert.equal(await p.visible('#' + id), false, id);
  }
  await p.close();
});

test('a disabled start button keeps its colour on hover; a disabled stop button does not', async () => {
  const p = await openSignedIn(env, { answers: { Stop: { hold: true } } });
  const look = (sel) => p.page.evaluate((s) => {
    const cs = getComputedStyle(document.querySelector(s));
    return [cs.backgroundColor, cs.opacity, cs.cursor];
  }, sel);
  const enabled = await look('#start-btn');
  await p.page.evaluate(() => { document.getElementById('start-btn').disabled = true; });
  await p.page.hover('#start-btn', { force: true });
  assert.deepEqual(await look('#start-btn'), [enabled[0], '0.55', 'default']);
  await p.page.evaluate(() => { document.getElementById('start-btn').disabled = false; });
  await p.page.hover('#start-btn');
  assert.notEqual((await look('#start-btn'))[0], enabled[0], 'an enabled one darkens');

  await p.status({ state: 'online', name: 'mysite', port: 3000, url: 'https://mysite.tun.example', since: T0 });
  await p.click('#stop-btn');
  await p.page.mouse.move(0, 0);
  const rest = await look('#stop-btn');
  await p.page.hover('#stop-btn', { force: true });
  const hovered = await look('#stop-btn');
  assert.equal(hovered[1], '0.55');
  assert.notEqual(hovered[0], rest[0]);
  assert.equal(hovered[0], 'rgb(254, 240, 238)');
  await p.close();
});

test('screenshots of every screen at both sizes', async () => {
  for (const size of SIZES) {
    const base = { width: size.width, height: size.height };
    const out = await env.open(base);
    await out.shot(`signin-${size.tag}`);
    await out.set('Login', { hold: true });
    await out.click('#google-btn');
    await out.shot(`signin-waiting-${size.tag}`);
    await out.settleCall('Login', { error: 'network' });
    await out.shot(`signin-error-${size.tag}`);
    await out.close();

    const p = await openSignedIn(env, Object.assign({ storage: { 'pb.port': '5173', 'pb.name': 'shop' },
      answers: { CheckName: { value: { available: false, code: 'name_taken', suggestions: ['shop-uz', 'shop-2025', 'myshop'] } },
        QRCode: { value: QR_SHOP } } }, base));
    await p.shot(`setup-${size.tag}`);
    await p.page.fill('#name', 'shop');
    await p.tick(400);
    await p.shot(`setup-taken-${size.tag}`);
    await p.status({ state: 'connecting', name: 'shop', port: 5173, url: '' });
    await p.shot(`live-connecting-${size.tag}`);
    await p.status({ state: 'online', name: 'shop', port: 5173, url: 'https://shop.tun.example', since: T0 - 12 * 60e3 });
    await playRequests(p, REQUESTS);
    await p.shot(`live-requests-${size.tag}`);
    await p.click('#qr-btn');
    await p.shot(`live-qr-${size.tag}`);
    // A reader finds the address in the screenshot, as a phone would.
    const read = readQR(path.join(ARTIFACTS, `live-qr-${size.tag}.png`));
    if (read !== null) assert.equal(read, 'https://shop.tun.example');
    await p.page.keyboard.press('Escape');
    await p.click('.nav-item[data-view=account]');
    await p.shot(`account-${size.tag}`);
    await p.click('#acc-devices button');
    await p.shot(`account-confirm-${size.tag}`);
    await p.click('#modal-cancel');
    await p.click('.nav-item[data-view=help]');
    await p.shot(`help-${size.tag}`);
    await p.close();
  }
});
