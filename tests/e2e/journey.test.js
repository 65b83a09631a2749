'use strict';
// One user's way through the real window, as a person uses it: first start,
// sign-in with a development address, the account, a tunnel to the sample
// site, visitors, the server going away and coming back, the same name opened
// from pellowbank-cli, releasing a name, revoking a device, a restart of the
// program, sign-out. Steps run in order; after a failed step the rest are
// skipped.
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { By } = require('selenium-webdriver');
const h = require('./harness');

const EMAIL = 'ali.valiyev@example.test';
const NAME = 'mening-saytim';

let fx, home, cliHome, app, state, serverPorts;

before(async () => {
  fx = new h.Fixture('journey');
  await fx.startDisplay();
  state = path.join(fx.work, 'devserver-state.json');
  await fx.startDevserver({ state });
  serverPorts = { api: new URL(fx.server.api).port, public: fx.server.publicPort };
  await fx.startSite();
  home = fx.home('user');
  cliHome = fx.home('cli');
});
after(async () => {
  if (app) await app.quit();
  if (fx) await fx.close();
});

const step = h.steps(() => app);

const launch = () => fx.launch(home, { PELLOWBANK_SERVER: fx.server.api, PELLOWBANK_DEV_EMAIL: EMAIL });
const cliEnv = (extra = {}) => ({ ...process.env, ...cliHome.env, PELLOWBANK_DEV_EMAIL: EMAIL, ...extra });
const publicHost = () => `${NAME}.localhost:${serverPorts.public}`;

// The request table as the page shows it, newest first.
function tableRows() {
  return app.page(`return [...document.querySelectorAll('#requests .grid-row')].map((r) => ({
    time: r.querySelector('.cell-time').textContent,
    method: r.querySelector('.cell-method').textContent,
    path: r.querySelector('.cell-path').textContent,
    status: r.querySelector('.status').textContent,
    kind: r.querySelector('.status').className,
    ms: r.querySelector('.cell-ms').textContent,
  }));`);
}

function listRows(id) {
  return app.page(`return [...document.querySelectorAll('#' + args[0] + ' .list-row')].map((r) => r.textContent.replace(/\\s+/g, ' ').trim());`, id);
}

async function confirm(text, okLabel, shotName) {
  await app.waitShown('modal');
  assert.equal(await app.text('modal-text'), text);
  assert.equal(await app.text('modal-ok'), okLabel);
  await app.shot(shotName);
  await app.click('modal-ok');
  await until(async () => !(await app.shown('modal')), 'the confirmation box to close');
}

const until = (fn, what, ms = 10000) => h.until(fn, ms, what);

step('first start shows the sign-in screen', async () => {
  app = await launch();
  await app.waitShown('login');
  assert.equal(await app.shown('shell'), false);
  assert.equal(await app.el('google-btn').isEnabled(), true);
  assert.equal((await app.bridge('State')).loggedIn, false);
  await app.shot('first-start-sign-in');
});

step('signing in with a development address opens the application shell', async () => {
  await app.click('google-btn');
  await app.waitShown('shell');
  assert.equal(await app.shown('login'), false);
  await app.waitText('side-email', EMAIL);
  assert.equal(await app.text('side-avatar'), 'AV');
  assert.ok(fs.existsSync(home.identity), 'the identity is saved');
});

step('the account loads: domain suffix and the names card', async () => {
  await app.waitText('name-suffix', '.localhost');
  await app.waitText('names-count', '0 / 3');
  assert.equal(await app.text('my-names'), "Hali nom yo'q");
  await app.shot('signed-in-account-loaded');
});

step('port and name: the name check answers, start opens the tunnel', async () => {
  await app.type('port', `${fx.site.port}x`);  // a stray letter is dropped
  assert.equal(await app.el('port').getAttribute('value'), String(fx.site.port));
  await app.type('name', 'admin');
  await app.waitText('name-msg', "Bu nomdan foydalanib bo'lmaydi. Bo'sh nomlar:");
  assert.match(await app.el('name-group').getAttribute('class'), /\bbad\b/);
  const chips = await app.page("return [...document.querySelectorAll('#suggestions .chip')].map((b) => b.textContent);");
  assert.ok(chips.length > 0 && chips.every((c) => /^admin-?[a-z0-9-]*$/.test(c) && c !== 'admin'), `free names offered: ${chips}`);
  await app.shot('setup-name-reserved');
  await app.type('name', 'Mening_Saytim');  // typed as a person might: cleaned to the pattern
  await until(async () => (await app.el('name').getAttribute('value')) === 'meningsaytim', 'the name field cleaned');
  await app.type('name', NAME);
  await app.waitText('name-msg', "Bo'sh");
  assert.match(await app.el('name-group').getAttribute('class'), /\bgood\b/);
  await app.shot('setup-name-free');
  await app.click('start-btn');
});

step('the live panel shows "Ishlayapti" and the public address', async () => {
  await app.waitText('live-pill', 'Ishlayapti', 15000);
  assert.equal(await app.el('live-pill').getAttribute('class'), 'pill online');
  assert.equal(await app.shown('live'), true);
  assert.equal(await app.shown('setup'), false);
  assert.equal(await app.text('live-name'), NAME);
  assert.equal(await app.text('live-url'), `http://${publicHost()}`);
  assert.equal(await app.text('live-sub'), `→ localhost:${fx.site.port} ga uzatilmoqda · hozirgina`);
  assert.equal(await app.shown('nav-dot'), true);
  assert.equal(await app.text('requests'), "Hozircha so'rov yo'q. Manzilni brauzerda oching.");
  assert.deepEqual([await app.text('stat-count'), await app.text('stat-avg')], ['0', '—']);
  await until(async () => (await listRows('my-names')).includes(`${NAME}IshlayaptiTanlash`), 'the names card to list the name online');
  await app.shot('live-online');
});

step('visitors fetch pages and the rows appear with the right figures', async () => {
  const visits = [['GET', '/'], ['GET', '/yoq-sahifa'], ['POST', '/forma?x=1']];
  const answers = [];
  const t0 = Date.now();
  for (const [method, p] of visits) answers.push(await h.visit(serverPorts.public, publicHost(), p, method));
  assert.deepEqual(answers.map((a) => a.status), [200, 404, 404]);
  assert.match(answers[0].body, /Hello from a local site/);

  await app.waitText('stat-count', '3');
  const rows = await tableRows();
  assert.deepEqual(rows.map((r) => [r.method, r.path, r.status, r.kind]), [
    ['POST', '/forma?x=1', '404 Not Found', 'status warn'],
    ['GET', '/yoq-sahifa', '404 Not Found', 'status warn'],
    ['GET', '/', '200 OK', 'status ok'],
  ]);
  for (const r of rows) {
    assert.match(r.ms, /^\d+ ms$/);
    assert.match(r.time, /^\d\d:\d\d:\d\d$/);
    // The page's clock is local time, as is this one (same TZ).
    const [hh, mm, ss] = r.time.split(':').map(Number);
    const at = new Date(t0);
    at.setHours(hh, mm, ss, 0);
    assert.ok(Math.abs(at - t0) < 10000, `row time ${r.time} near the visit`);
  }
  const avg = Math.round(rows.reduce((s, r) => s + parseInt(r.ms, 10), 0) / rows.length);
  assert.equal(await app.text('stat-avg'), `${avg} ms`);
  await app.shot('live-requests');
});

step('the server goes away and comes back: "Aloqa uzildi · qayta ulanmoqda", then "Ishlayapti"', async () => {
  await fx.stopDevserver();
  await app.waitText('live-pill', 'Aloqa uzildi · qayta ulanmoqda', 15000);
  assert.equal(await app.el('live-pill').getAttribute('class'), 'pill wait');
  assert.equal(await app.text('live-url'), `http://${publicHost()}`, 'the address stays');
  assert.equal(await app.text('live-sub'), `→ localhost:${fx.site.port}`);
  assert.equal(await app.shown('nav-dot'), false);
  await app.shot('live-offline');

  await fx.startDevserver({ state, listen: `127.0.0.1:${serverPorts.api}`, public: `127.0.0.1:${serverPorts.public}` });
  await app.waitText('live-pill', 'Ishlayapti', 30000);
  assert.equal((await h.visit(serverPorts.public, publicHost(), '/')).status, 200);
  await app.waitText('stat-count', '4');
  await app.shot('live-back-online');
});

let cliTunnel, cliLog;
step('the same name opened from pellowbank-cli ends the window\'s tunnel with the "replaced" message', async () => {
  const login = await h.run(h.BIN.cli, ['--server', fx.server.api, 'login'], { env: cliEnv(), timeout: 15000 });
  assert.equal(login.code, 0, login.stderr);
  cliLog = path.join(fx.work, 'cli-tunnel.log');
  cliTunnel = fx.track(h.spawnGroup(h.BIN.cli, ['tunnel', '--port', String(fx.site.port), '--name', NAME],
    { env: cliEnv(), log: cliLog }));
  await until(() => /tunnel ready: /.test(fs.readFileSync(cliLog, 'utf8')), 'the CLI tunnel ready', 15000);

  await app.waitShown('setup', 15000);
  await app.waitText('setup-error', 'Bu nom boshqa oynada yoki kompyuterda ochildi.');
  assert.equal(await app.shown('setup-error'), true);
  assert.equal(await app.shown('live'), false);
  assert.equal((await app.bridge('State')).tunnel.state, 'rejected');
  assert.equal((await h.visit(serverPorts.public, publicHost(), '/')).status, 200, 'the CLI serves the name now');
  await app.shot('replaced-by-cli');
});

step('the account view: release the name (the CLI\'s tunnel ends) and revoke the CLI\'s device', async () => {
  await within(app.driver.findElement(By.css('.nav-item[data-view="account"]')).click(), 'click the account item');
  await app.waitShown('view-account');
  await app.waitText('acc-email', EMAIL);
  await until(async () => (await listRows('acc-names')).includes(`${NAME}.localhostIshlayaptiBo'shatish`), 'the name listed online');
  await until(async () => (await listRows('acc-devices')).length === 2, 'two devices listed');
  const devices = await listRows('acc-devices');
  assert.equal(devices.filter((d) => d.endsWith('Hozir faolShu kompyuter')).length, 1, `this computer: ${devices}`);
  assert.equal(devices.filter((d) => d.endsWith('Chiqarish')).length, 1, `the CLI's device: ${devices}`);
  await app.shot('account-view');

  await app.clickButtonIn('acc-names', "Bo'shatish", NAME);
  await confirm(`${NAME}.localhost nomi bo'shatilsinmi? Uni boshqa foydalanuvchi egallab olishi mumkin.`, "Bo'shatish", 'release-confirm');
  await app.waitText('toast', 'Nom bo\'shatildi');
  await app.waitText('acc-names', "Hali nom yo'q");
  assert.equal(await app.text('acc-names-count'), '0 / 3');
  const cliEnd = await h.within(15000, cliTunnel.exited, 'the CLI tunnel to end after the release');
  assert.notEqual(cliEnd.code, 0, 'the CLI reports its tunnel closed');
  assert.match(fs.readFileSync(cliLog, 'utf8'), /revoked/);
  assert.notEqual((await h.visit(serverPorts.public, publicHost(), '/')).status, 200, 'nothing serves the name');
  await app.shot('name-released');

  const cliDevice = devices.find((d) => d.endsWith('Chiqarish'));
  const deviceName = await app.page(`const b = [...document.querySelectorAll('#acc-devices .list-row')]
    .find((r) => r.querySelector('button')); return b.querySelector('.list-title').textContent;`);
  assert.ok(cliDevice.startsWith(deviceName));
  await app.clickButtonIn('acc-devices', 'Chiqarish');
  await confirm(`${deviceName} hisobdan chiqarilsinmi?`, 'Chiqarish', 'revoke-confirm');
  await app.waitText('toast', 'Qurilma chiqarildi');
  await until(async () => (await listRows('acc-devices')).length === 1, 'one device left');
  const me = await h.run(h.BIN.cli, ['me'], { env: cliEnv(), timeout: 15000 });
  assert.equal(me.code, 1);
  assert.match(me.stderr, /^error: device_revoked/m);
  await app.shot('device-revoked');
});

step('the program restarts and finds the user signed in', async () => {
  await app.quit();
  assert.deepEqual(await app.exitStatus(0), { code: 0 }, 'no tunnel: closes without a question, status 0');
  app = await launch();
  await app.waitShown('shell');
  assert.equal(await app.shown('login'), false);
  await app.waitText('side-email', EMAIL);
  const st = await app.bridge('State');
  assert.equal(st.loggedIn, true);
  assert.equal(st.email, EMAIL);
  await app.shot('restarted-signed-in');
});

step('sign out from the account view; the next start shows the sign-in screen', async () => {
  await within(app.driver.findElement(By.css('.nav-item[data-view="account"]')).click(), 'click the account item');
  await app.waitShown('view-account');
  await app.click('logout-btn');
  await confirm('Hisobdan chiqilsinmi?', 'Chiqish', 'sign-out-confirm');
  await app.waitShown('login');
  assert.equal(await app.shown('shell'), false);
  assert.equal(fs.existsSync(home.identity), false, 'the identity is gone');
  await app.shot('signed-out');

  await app.quit();
  assert.deepEqual(await app.exitStatus(0), { code: 0 });
  app = await launch();
  await app.waitShown('login');
  assert.equal((await app.bridge('State')).loggedIn, false);
});

function within(p, what) {
  return h.within(10000, p, what);
}
