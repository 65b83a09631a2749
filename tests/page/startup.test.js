'use strict';
// Start-up: the document before the script, waiting for the bridge, and the
// first screen from State().
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openSignedIn, appState, T0 } = require('./harness');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

const SCREENS = ['#login', '#shell', '#modal', '#toast'];

test('the document shows no screen before the script has run', async () => {
  const p = await env.open({ blockScript: true });
  for (const s of SCREENS) assert.equal(await p.visible(s), false, s);
  const ids = await p.page.evaluate(() => {
    const all = [...document.querySelectorAll('[id]')].map((e) => e.id);
    return { count: all.length, unique: new Set(all).size };
  });
  assert.equal(ids.count, ids.unique, 'every id appears once');
  const head = await p.page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    charset: document.characterSet,
    viewport: document.querySelector('meta[name=viewport]').content,
    scriptLast: document.body.lastElementChild.outerHTML,
    noValidate: document.getElementById('setup-form').noValidate,
  }));
  assert.deepEqual(head, {
    lang: 'uz', title: 'Pellowbank', charset: 'UTF-8',
    viewport: 'width=device-width, initial-scale=1',
    scriptLast: '<script src="app.js"></script>', noValidate: true,
  });
  await p.page.unrouteAll({ behavior: 'ignoreErrors' });
  p.errors.length = 0;
  await p.close();
});

test('without a bridge the page waits about 2 s and stays blank', async () => {
  const p = await env.open({ noBridge: true });
  await p.tick(2100);
  assert.equal(await p.screen(), 'blank');
  // It has given up: a bridge that comes much later is not looked for.
  await p.attachBridge();
  await p.tick(5000);
  assert.equal(await p.screen(), 'blank');
  assert.deepEqual(await p.calls(), []);
  await p.close();
});

test('a bridge that appears late is picked up at the next 40 ms step', async () => {
  const p = await env.open({ noBridge: true });
  await p.tick(130);
  assert.equal(await p.screen(), 'blank');
  await p.attachBridge();
  await p.tick(29);
  assert.deepEqual(await p.calls(), []);
  await p.tick(1);
  assert.deepEqual((await p.calls()).map((c) => c.method), ['State']);
  assert.equal(await p.screen(), 'login');
  await p.close();
});

test('a bridge that is already there is used at once', async () => {
  const p = await env.open();
  // No fake time has passed at all.
  assert.equal(await p.page.evaluate(() => Date.now()), T0);
  assert.equal(await p.screen(), 'login');
  await p.close();
});

test('signed out: the sign-in screen, ready, with the version', async () => {
  const p = await env.open();
  assert.equal(await p.screen(), 'login');
  assert.equal(await p.text('login-version'), 'v1.0.0-beta');
  assert.equal(await p.shown('login-wait'), false);
  assert.equal(await p.shown('login-error'), false);
  assert.equal(await p.page.isEnabled('#google-btn'), true);
  assert.deepEqual((await p.calls()).map((c) => c.method), ['State']);
  const copyright = await p.page.locator('.login-footer span').first().textContent();
  assert.match(copyright, /^\u00A9 \d{4} Pellowbank$/);
  await p.close();
});

test('signed in: the shell on the tunnel view, the account loaded and drawn', async () => {
  const p = await openSignedIn(env, { state: { email: 'alice@example.com' } });
  assert.equal(await p.screen(), 'shell');
  assert.equal(await p.text('side-email'), 'alice@example.com');
  assert.equal(await p.text('side-avatar'), 'AL');
  assert.deepEqual((await p.calls()).map((c) => c.method), ['State', 'Me']);
  const views = await p.page.evaluate(() => ['tunnel', 'account', 'help']
    .map((v) => [v, !document.getElementById('view-' + v).hidden,
      document.querySelector('.nav-item[data-view=' + v + ']').classList.contains('active')]));
  assert.deepEqual(views, [['tunnel', true, true], ['account', false, false], ['help', false, false]]);
  assert.equal(await p.shown('setup'), true);
  assert.equal(await p.shown('live'), false);
  assert.equal(await p.text('name-suffix'), '.tun.example');
  assert.equal(await p.text('requests'), "Hozircha so'rov yo'q. Manzilni brauzerda oching.");
  assert.equal(await p.text('stat-count'), '0');
  assert.equal(await p.text('stat-avg'), '\u2014');
  assert.equal(await p.page.evaluate(() => window.__double.subscribers('tunnel:status')), 1);
  assert.equal(await p.page.evaluate(() => window.__double.subscribers('tunnel:request')), 1);
  // The page fetches its own four files and nothing else (the browser's own
  // favicon request aside).
  const fetched = new Set(env.served.filter((f) => f !== '/favicon.ico'));
  assert.deepEqual([...fetched].sort(), ['/app.css', '/app.js', '/index.html', '/logo.png']);
  await p.close();
});

test('before the account loads the suffix shows the page\'s own domain', async () => {
  const p = await openSignedIn(env, { answers: { Me: { hold: true } } });
  assert.match(await p.text('name-suffix'), /^\.[a-z0-9.-]+$/);
  assert.notEqual(await p.text('name-suffix'), '.tun.example');
  await p.close();
});

test('a tunnel already online shows the live panel from State alone', async () => {
  const tunnel = { state: 'online', name: 'mysite', port: 3000,
    url: 'https://mysite.tun.example', since: T0 - 5 * 60e3 };
  const p = await openSignedIn(env, { state: { tunnel }, answers: { Me: { hold: true } } });
  assert.equal(await p.shown('setup'), false);
  assert.equal(await p.shown('live'), true);
  assert.equal(await p.text('live-name'), 'mysite');
  assert.equal(await p.text('live-url'), 'https://mysite.tun.example');
  assert.equal(await p.cls('live-pill'), 'pill online');
  assert.equal(await p.text('live-sub'), '\u2192 localhost:3000 ga uzatilmoqda \u00B7 5 daqiqadan beri');
  assert.equal(await p.shown('nav-dot'), true);
  await p.close();
});

test('saved port and name are restored without a name check', async () => {
  const p = await openSignedIn(env, { storage: { 'pb.port': '8080', 'pb.name': 'mysite' } });
  assert.equal(await p.page.inputValue('#port'), '8080');
  assert.equal(await p.page.inputValue('#name'), 'mysite');
  await p.tick(5000);
  assert.deepEqual(await p.calls('CheckName'), []);
  assert.equal(await p.shown('name-msg'), false);
  await p.close();
});

test('storage that cannot be used leaves the fields empty and a start still works', async () => {
  const p = await env.open({
    answers: { State: { value: appState() } },
    before: () => {
      Object.defineProperty(window, 'localStorage', { get() { throw new Error('denied'); } });
    },
  });
  assert.equal(await p.screen(), 'shell');
  assert.equal(await p.page.inputValue('#port'), '');
  await p.page.fill('#port', '3000');
  await p.page.fill('#name', 'mysite');
  await p.click('#start-btn');
  assert.deepEqual((await p.calls('Start')).map((c) => c.args), [[3000, 'mysite']]);
  await p.close();
});

test('the page runs under the shells\' policy: nothing refused, and an inline script of others is', async () => {
  const { PAGE_HEADERS } = require('./harness');
  const p = await openSignedIn(env);
  assert.deepEqual(p.errors, [], 'the page itself breaks no rule of the policy');
  await p.page.evaluate(() => {
    window.__refused = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__refused.push(e.violatedDirective));
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.body.appendChild(s);
  });
  await p.settle();
  const refused = await p.page.evaluate(() => ({ seen: window.__refused, ran: window.__inline === 1 }));
  assert.ok(PAGE_HEADERS['content-security-policy'].includes("script-src 'self'"));
  assert.deepEqual(refused, { seen: ['script-src-elem'], ran: false });
  // The browser reports the refusal it made; that one is expected.
  assert.ok(p.errors.every((e) => /Content Security Policy/.test(String(e.message || e))), String(p.errors));
  p.errors.length = 0;
  await p.close();
});
