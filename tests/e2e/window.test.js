'use strict';
// The real window under Xvfb: start-up, the page and its bridge, the single
// instance with and without a session bus, and closing while a tunnel runs.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

let fx;
before(async () => {
  fx = new h.Fixture('window');
  await fx.startDisplay();
  await fx.startDevserver();
  await fx.startSite();
});
after(async () => { if (fx) await fx.close(); });

function buildSetting(name) {
  const cache = fs.readFileSync(path.join(path.dirname(path.dirname(path.dirname(h.BIN.app))), 'CMakeCache.txt'), 'utf8');
  const m = cache.match(new RegExp(`^${name}:STRING=(.*)$`, 'm'));
  return m ? m[1] : null;
}

test('the program starts, serves the page, answers State through the bridge, and closes without a question', async () => {
  const app = await fx.launch(fx.home('start'));
  try {
    assert.equal(await app.driver.getCurrentUrl(), 'pellowbank://app/');
    assert.equal(await app.driver.getTitle(), 'Pellowbank');
    const rect = await app.driver.manage().window().getRect();
    assert.deepEqual([rect.width, rect.height], [1120, 720]);

    const version = buildSetting('PB_VERSION_TEXT');
    assert.ok(version, 'the build has a version text');
    assert.deepEqual(await app.bridge('State'), {
      loggedIn: false, email: '', version, tunnel: { state: 'idle', name: '', port: 0, url: '' }, Capture: true,
    });
    // A bridge error arrives as the error's text alone.
    await assert.rejects(app.bridge('Me'), /page: not_logged_in$/);

    await app.waitShown('login');
    await app.waitText('login-version', `v${version}`);
    assert.equal(await app.shown('shell'), false);
    assert.equal((await fx.windows()).length, 1, 'one window');
    // The page's policy is in force: a script the page did not ship is refused.
    assert.equal(await app.page(`const s = document.createElement('script');
      s.textContent = 'window.__inline = 1'; document.body.appendChild(s);
      await new Promise((r) => setTimeout(r, 50)); return window.__inline === 1;`), false);
    await app.shot('started-sign-in');
  } finally {
    await app.quit();
  }
  assert.deepEqual(await app.exitStatus(), { code: 0 });
  assert.equal((await fx.windows()).length, 0, 'no window and no question left');
});

test('a second launch hands over to the running window and exits 0, with and without a session bus', async () => {
  const home = fx.home('second');
  const bus = fx.track(h.spawnGroup('dbus-daemon', ['--session', '--nofork', '--print-address=1',
    `--address=unix:path=${path.join(fx.work, 'session-bus')}`], { stdio: ['ignore', 'pipe', 'ignore'] }));
  const busAddress = (await h.lineReader(bus.stdout).waitLine(/^unix:/, 10000, 'the session bus address')).trim();

  const app = await fx.launch(home);
  try {
    const [main] = await fx.windows();
    assert.ok(main, 'the first window is mapped');
    for (const [label, address] of [['without a session bus', fx.noBus], ['with a session bus', busAddress]]) {
      // Hidden first, so the hand-over shows in the window coming back.
      await fx.xdotool(['windowunmap', '--sync', main]);
      assert.deepEqual(await fx.windows(), [], `${label}: window hidden`);
      const t0 = Date.now();
      const second = await h.run(h.BIN.app, [], { env: fx.env(home, { DBUS_SESSION_BUS_ADDRESS: address }), timeout: 15000 });
      assert.equal(second.signal, null, `${label}: the second launch ended by itself (${second.stderr})`);
      assert.equal(second.code, 0, `${label}: exit status (${second.stderr})`);
      assert.ok(Date.now() - t0 < 10000, `${label}: handed over quickly`);
      await h.until(async () => (await fx.windows()).length === 1, 5000, `${label}: the first window shown again`);
      assert.deepEqual(await fx.windows(), [main], `${label}: no second window`);
      assert.equal((await app.bridge('State')).loggedIn, false, `${label}: the first one still answers`);
    }
    await app.shot('after-second-launch');
  } finally {
    await app.quit();
  }
  assert.deepEqual(await app.exitStatus(), { code: 0 });
});

// Signs in through the bridge and opens a tunnel to the sample site.
async function withTunnel(name) {
  const app = await fx.launch(fx.home(name), { PELLOWBANK_SERVER: fx.server.api, PELLOWBANK_DEV_EMAIL: `${name}@example.test` });
  await app.click('google-btn');
  await app.waitShown('shell');
  await app.bridge('Start', fx.site.port, name);
  await h.until(async () => (await app.bridge('State')).tunnel.state === 'online', 15000, 'the tunnel online');
  await app.waitText('live-pill', 'Ishlayapti');
  const host = `${name}.localhost:${fx.server.publicPort}`;
  assert.equal((await h.visit(fx.server.publicPort, host, '/')).status, 200);
  await app.waitShown('live');
  await h.sleep(500);  // Xvfb's framebuffer trails the window's last paint
  fx.screen(`${name}-before-close`);
  const [main] = await fx.windows();
  // The driver's close request takes the user's way (delete-event), so the
  // question comes up as a second top-level window.
  app.driver.close().catch(() => {});
  const ws = await h.until(async () => { const w = await fx.windows(); return w.length === 2 && w; }, 10000, 'the question dialog');
  return { app, host, main, dialog: ws.find((w) => w !== main) };
}

test('closing while a tunnel runs asks first; No keeps the window and the tunnel', async () => {
  const { app, host, main, dialog } = await withTunnel('close-no');
  try {
    await h.sleep(500);
    fx.screen('close-question');
    await fx.xdotool(['windowfocus', '--sync', dialog, 'key', '--clearmodifiers', 'Escape']);
    await h.until(async () => (await fx.windows()).length === 1, 10000, 'the dialog gone after No');
    assert.deepEqual(await fx.windows(), [main]);
    assert.equal((await h.visit(fx.server.publicPort, host, '/')).status, 200, 'the tunnel still serves');
    await h.sleep(500);
    assert.throws(() => fs.readFileSync(app.statusFile), /ENOENT/, 'the program still runs');
    fx.screen('close-answered-no');
  } finally {
    await app.quit({ waitExit: 0 });  // the driver has let go of the window; its process group ends
  }
});

test('closing while a tunnel runs asks first; Yes ends the program with 0 and the tunnel with it', async () => {
  const { app, host, dialog } = await withTunnel('close-yes');
  try {
    await fx.xdotool(['windowfocus', '--sync', dialog, 'key', '--clearmodifiers', 'alt+y']);
    assert.deepEqual(await app.exitStatus(), { code: 0 });
    assert.deepEqual(await fx.windows(), []);
    const after = await h.visit(fx.server.publicPort, host, '/');
    assert.notEqual(after.status, 200, 'the tunnel is gone');
  } finally {
    await app.quit();
  }
});
