'use strict';
// The account record in every place it shows, and the account actions.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openSignedIn, ME, T0 } = require('./harness');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

function me(extra) {
  return Object.assign(JSON.parse(JSON.stringify(ME)), extra);
}

async function listOf(p, id) {
  return p.page.evaluate((i) => {
    const box = document.getElementById(i);
    return [...box.children].map((row) => {
      if (!row.classList.contains('list-row')) return [row.className, row.textContent];
      const main = row.querySelector('.list-main');
      const action = main.nextElementSibling;
      return [
        [...main.children].map((c) => [c.className, c.textContent]),
        action ? [action.tagName.toLowerCase(), action.className, action.textContent] : null,
      ];
    });
  }, id);
}

test('the record is drawn into the setup panel, the live panel and the account view', async () => {
  const p = await openSignedIn(env);
  assert.equal(await p.text('name-suffix'), '.tun.example');
  assert.equal(await p.text('names-count'), '2 / 3');
  assert.deepEqual(await listOf(p, 'my-names'), [
    [[['list-title mono', 'alpha'], ['online-text', 'Ishlayapti']], ['button', 'btn-small', 'Tanlash']],
    [[['list-title mono', 'beta']], ['button', 'btn-small', 'Tanlash']],
  ]);
  assert.equal(await p.text('stat-traffic'), '1,5 KB');
  assert.equal(await p.text('stat-quota'), '1,0 MB dan');

  await p.click('.nav-item[data-view=account]');
  assert.equal(await p.text('acc-email'), 'john.doe@example.com');
  assert.equal(await p.text('acc-avatar'), 'JD');
  assert.equal(await p.text('acc-traffic'), '1,5 KB');
  assert.equal(await p.text('acc-quota'), '/ 1,0 MB');
  assert.equal(await p.text('acc-rate'), '');
  assert.equal(await p.text('acc-names-count'), '2 / 3');
  assert.deepEqual(await listOf(p, 'acc-names'), [
    [[['list-title mono', 'alpha.tun.example'], ['online-text', 'Ishlayapti']], ['button', 'btn-small danger', "Bo'shatish"]],
    [[['list-title mono', 'beta.tun.example'], ['muted small', 'Ishlamayapti']], ['button', 'btn-small danger', "Bo'shatish"]],
  ]);
  assert.deepEqual(await listOf(p, 'acc-devices'), [
    [[['list-title strong', 'WORKSTATION'], ['muted small', 'Hozir faol']], ['span', 'tag', 'Shu kompyuter']],
    [[['list-title strong', 'LAPTOP'], ['muted small', 'Oxirgi marta: 2 soat oldin']], ['button', 'btn-small neutral', 'Chiqarish']],
  ]);
  await p.close();
});

test('traffic figures and bars', async () => {
  const cases = [
    { rec: { usage_today: 0, daily_quota: 0 }, stat: ['0 B', 'cheklanmagan'], acc: ['0 B', 'cheklanmagan'], width: '0%', full: false },
    { rec: { usage_today: 5000, daily_quota: 0 }, stat: ['4,9 KB', 'cheklanmagan'], acc: ['4,9 KB', 'cheklanmagan'], width: '0%', full: false },
    { rec: { usage_today: 512, daily_quota: 1024 }, stat: ['512 B', '1,0 KB dan'], acc: ['512 B', '/ 1,0 KB'], width: '50%', full: false },
    { rec: { usage_today: 1024, daily_quota: 1024 }, stat: ['1,0 KB', '1,0 KB dan'], acc: ['1,0 KB', '/ 1,0 KB'], width: '100%', full: true },
    { rec: { usage_today: 3 * 1024 ** 3, daily_quota: 1024 ** 3 }, stat: ['3,0 GB', '1,0 GB dan'], acc: ['3,0 GB', '/ 1,0 GB'], width: '100%', full: true },
    { rec: { usage_today: 10, daily_quota: -1 }, stat: ['10 B', 'cheklanmagan'], acc: ['10 B', 'cheklanmagan'], width: '0%', full: false },
  ];
  const p = await openSignedIn(env);
  for (const c of cases) {
    await p.set('Me', { value: me(c.rec) });
    await p.click('.nav-item[data-view=account]');
    const got = await p.page.evaluate(() => {
      const t = (i) => document.getElementById(i).textContent;
      const bar = (i) => [document.getElementById(i).style.width, document.getElementById(i).classList.contains('full')];
      return { stat: [t('stat-traffic'), t('stat-quota')], acc: [t('acc-traffic'), t('acc-quota')],
        bars: [bar('stat-bar'), bar('acc-bar')] };
    });
    assert.deepEqual(got, { stat: c.stat, acc: c.acc, bars: [[c.width, c.full], [c.width, c.full]] }, JSON.stringify(c.rec));
  }
  await p.set('Me', { value: me({ rate_limit: 1048576 }) });
  await p.click('.nav-item[data-view=account]');
  assert.equal(await p.text('acc-rate'), 'Tezlik chegarasi: 1,0 MB/s');
  await p.set('Me', { value: me({ rate_limit: 0 }) });
  await p.click('.nav-item[data-view=account]');
  assert.equal(await p.text('acc-rate'), '');
  await p.close();
});

test('no names, missing lists and markup in the record', async () => {
  const p = await openSignedIn(env, { answers: { Me: { value: me({ names: [], online: [] }) } } });
  assert.equal(await p.text('names-count'), '0 / 3');
  assert.deepEqual(await listOf(p, 'my-names'), [['list-empty', "Hali nom yo'q"]]);
  await p.click('.nav-item[data-view=account]');
  assert.equal(await p.text('acc-names-count'), '0 / 3');
  assert.deepEqual(await listOf(p, 'acc-names'), [['list-empty', "Hali nom yo'q"]]);

  const bare = me({ devices: [{ id: 'd', name: '<b>BOX</b>', last_seen: new Date(T0 - 90e3).toISOString(), current: false }] });
  delete bare.names;
  delete bare.online;
  await p.set('Me', { value: bare });
  await p.click('.nav-item[data-view=account]');
  assert.deepEqual(await listOf(p, 'acc-names'), [['list-empty', "Hali nom yo'q"]]);
  assert.deepEqual(await listOf(p, 'acc-devices'), [
    [[['list-title strong', '<b>BOX</b>'], ['muted small', 'Oxirgi marta: 2 daqiqa oldin']], ['button', 'btn-small neutral', 'Chiqarish']],
  ]);
  const noDevices = me();
  delete noDevices.devices;
  await p.set('Me', { value: noDevices });
  await p.click('.nav-item[data-view=account]');
  assert.deepEqual(await listOf(p, 'acc-devices'), []);
  await p.close();
});

test('releasing a name asks first, then calls, toasts and reloads', async () => {
  const p = await openSignedIn(env);
  await p.click('.nav-item[data-view=account]');
  await p.click('#acc-names .btn-small >> nth=1');
  assert.equal(await p.text('modal-text'),
    "beta.tun.example nomi bo'shatilsinmi? Uni boshqa foydalanuvchi egallab olishi mumkin.");
  assert.equal(await p.text('modal-ok'), "Bo'shatish");
  await p.click('#modal-cancel');
  assert.deepEqual(await p.calls('ReleaseName'), []);

  await p.set('Me', { value: me({ names: ['alpha'] }) });
  const loads = (await p.calls('Me')).length;
  await p.click('#acc-names .btn-small >> nth=1');
  await p.click('#modal-ok');
  assert.deepEqual((await p.calls('ReleaseName')).map((c) => c.args), [['beta']]);
  assert.equal(await p.text('toast'), "Nom bo'shatildi");
  assert.equal((await p.calls('Me')).length, loads + 1);
  assert.equal(await p.text('acc-names-count'), '1 / 3');

  // A failed release: its message as a toast, the list as drawn.
  await p.set('ReleaseName', { error: 'not_found' });
  await p.click('#acc-names .btn-small >> nth=0');
  await p.click('#modal-ok');
  assert.equal(await p.text('toast'), 'Topilmadi.');
  assert.equal((await p.calls('Me')).length, loads + 1);
  assert.equal(await p.text('acc-names-count'), '1 / 3');
  await p.close();
});

test('revoking a device asks first, then calls, toasts and reloads', async () => {
  const p = await openSignedIn(env);
  await p.click('.nav-item[data-view=account]');
  await p.click('#acc-devices button');
  assert.equal(await p.text('modal-text'), 'LAPTOP hisobdan chiqarilsinmi?');
  assert.equal(await p.text('modal-ok'), 'Chiqarish');
  await p.page.keyboard.press('Escape');
  await p.settle();
  assert.deepEqual(await p.calls('RevokeDevice'), []);

  const loads = (await p.calls('Me')).length;
  await p.click('#acc-devices button');
  await p.click('#modal-ok');
  assert.deepEqual((await p.calls('RevokeDevice')).map((c) => c.args), [['dev-2']]);
  assert.equal(await p.text('toast'), 'Qurilma chiqarildi');
  assert.equal((await p.calls('Me')).length, loads + 1);

  await p.set('RevokeDevice', { error: 'rate_limited' });
  await p.click('#acc-devices button');
  await p.click('#modal-ok');
  assert.equal(await p.text('toast'), "Urinishlar juda ko'p. Birozdan keyin qayta urinib ko'ring.");
  await p.close();
});

test('signing out asks according to the tunnel, then returns to the sign-in screen', async () => {
  const running = "Tunnel to'xtatiladi va hisobdan chiqasiz. Davom etilsinmi?";
  const plain = 'Hisobdan chiqilsinmi?';
  const cases = [
    ['idle', plain], ['rejected', plain], ['connecting', running], ['online', running], ['offline', running],
  ];
  const p = await openSignedIn(env);
  await p.click('.nav-item[data-view=account]');
  for (const [st, question] of cases) {
    await p.status({ state: st, name: 'mysite', port: 3000, url: '', code: st === 'rejected' ? 'internal' : undefined });
    await p.click('#logout-btn');
    assert.equal(await p.text('modal-text'), question, st);
    assert.equal(await p.text('modal-ok'), 'Chiqish');
    await p.click('#modal-cancel');
  }
  assert.deepEqual(await p.calls('Logout'), []);

  await p.set('Logout', { hold: true });
  await p.click('#logout-btn');
  await p.click('#modal-ok');
  assert.equal(await p.screen(), 'shell', 'waits for Logout');
  await p.settleCall('Logout', { value: null });
  assert.equal(await p.screen(), 'login');
  assert.equal(await p.shown('login-error'), false);
  assert.equal(await p.page.evaluate(() => state.me), null);
  // What was drawn stays until the next record replaces it.
  assert.equal(await p.text('acc-email'), 'john.doe@example.com');
  // With no record, a new tunnel gets no built address.
  await p.status({ state: 'idle', name: 'mysite', port: 3000, url: '' });
  await p.status({ state: 'connecting', name: 'other', port: 3000, url: '' });
  assert.equal(await p.text('live-url'), '');
  await p.close();
});

test('the last account answer to arrive is the one drawn', async () => {
  const p = await openSignedIn(env, { answers: { Me: { hold: true } } });
  await p.click('.nav-item[data-view=account]');
  // Two loads are waiting now: the shell's and the view's.
  await p.settleCall('Me', { value: me({ email: 'second@example.com' }) }, true);
  await p.settleCall('Me', { value: me({ email: 'first@example.com' }) });
  assert.equal(await p.text('acc-email'), 'first@example.com');
  await p.close();
});
