'use strict';
// Sign-in, the sign-in screen's return on a lost session, outside links,
// the toast and the confirmation box's keyboard handling.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openSignedIn, ME, T0 } = require('./harness');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

const MSG = {
  network: "Serverga ulanib bo'lmadi. Internetni tekshiring.",
  auth_failed: 'Kirish muddati tugagan. Qaytadan kiring.',
  device_revoked: 'Bu kompyuter hisobdan chiqarilgan. Qaytadan kiring.',
  not_logged_in: 'Qaytadan kiring.',
  user_disabled: 'Hisob bloklangan.',
  unknown: 'Kutilmagan xatolik yuz berdi.',
};

async function loginScreen(p) {
  return {
    screen: await p.screen(),
    error: (await p.shown('login-error')) ? await p.text('login-error') : null,
    wait: await p.shown('login-wait'),
    button: await p.page.isEnabled('#google-btn'),
  };
}

test('sign-in: waiting while Login runs, then the shell with the new address', async () => {
  const p = await env.open({ answers: { Login: { hold: true } } });
  await p.click('#google-btn');
  assert.deepEqual(await loginScreen(p), { screen: 'login', error: null, wait: true, button: false });
  assert.equal(await p.text('login-wait'), 'Brauzerda davom eting\u2026 Bekor qilish');
  // A second click on the disabled button starts nothing.
  await p.page.click('#google-btn', { force: true });
  assert.equal((await p.calls('Login')).length, 1);
  await p.settleCall('Login', { value: 'mary-jane@example.com' });
  assert.equal(await p.screen(), 'shell');
  assert.equal(await p.text('side-email'), 'mary-jane@example.com');
  assert.equal(await p.text('side-avatar'), 'MJ');
  assert.equal((await p.calls('Me')).length, 1);
  await p.close();
});

test('sign-in failures show the code\'s message and make the button usable again', async () => {
  const cases = [
    ['network', MSG.network],
    ['google_not_configured', 'Google bilan kirish bu versiyada sozlanmagan.'],
    ['cancelled', 'Bekor qilindi.'],
    ['no_such_code', MSG.unknown],
    ['', MSG.unknown],
  ];
  const p = await env.open();
  for (const [code, text] of cases) {
    await p.set('Login', { error: code });
    await p.click('#google-btn');
    assert.deepEqual(await loginScreen(p), { screen: 'login', error: text, wait: false, button: true }, code);
  }
  // The next attempt hides the old message while it waits.
  await p.set('Login', { hold: true });
  await p.click('#google-btn');
  assert.deepEqual(await loginScreen(p), { screen: 'login', error: null, wait: true, button: false });
  await p.close();
});

test('cancelling a sign-in asks the application and shows its code', async () => {
  const p = await env.open({ answers: { Login: { hold: true } } });
  await p.click('#google-btn');
  await p.click('#login-cancel');
  assert.equal((await p.calls('CancelLogin')).length, 1);
  await p.settleCall('Login', { error: 'login_cancelled' });
  assert.deepEqual(await loginScreen(p), { screen: 'login', error: 'Kirish bekor qilindi.', wait: false, button: true });
  await p.close();
});

test('outside links open through the bridge and never navigate', async () => {
  const p = await env.open();
  const links = await p.page.evaluate(() => [...document.querySelectorAll('a')]
    .map((a) => [a.getAttribute('href'), a.getAttribute('data-url'), a.textContent]));
  assert.equal(links.length, 4);
  for (const [href] of links) assert.equal(href, '#');
  const [terms, privacy, privacy2, support] = links.map((l) => l[1]);
  assert.match(terms, /^https:\/\/[^/]+\/terms$/);
  assert.match(privacy, /^https:\/\/[^/]+\/privacy$/);
  assert.equal(privacy2, privacy);
  assert.equal(new URL(terms).host, new URL(privacy).host);
  assert.match(support, /^https:\/\/t\.me\/\w+$/);
  assert.match(links[3][2], /^@\w+$/);
  assert.equal(await p.page.locator('.legal').textContent(),
    'Davom etish orqali siz Foydalanish shartlari va Maxfiylik siyosatiga rozilik bildirasiz.');

  const start = p.page.url();
  await p.click('.legal a >> nth=0');
  await p.click('.legal a >> nth=1');
  await p.click('.login-footer a');
  assert.equal(p.page.url(), start);
  assert.deepEqual((await p.calls('OpenURL')).map((c) => c.args), [[terms], [privacy], [privacy]]);

  // The support link lives in the help view of the shell.
  await p.set('Login', { value: 'a@b.c' });
  await p.click('#google-btn');
  await p.click('.nav-item[data-view=help]');
  await p.click('#view-help a');
  assert.equal(p.page.url(), start);
  assert.deepEqual((await p.calls('OpenURL')).slice(-1)[0].args, [support]);
  await p.close();
});

test('a lost session from any call returns to the sign-in screen with its message', async () => {
  const online = { state: 'online', name: 'mysite', port: 3000, url: 'https://mysite.tun.example', since: T0 };
  const places = [
    {
      name: 'account load at start-up',
      code: 'device_revoked',
      opts: { answers: { Me: { error: 'device_revoked' } } },
      act: async () => {},
    },
    {
      name: 'account load on choosing the account view',
      code: 'user_disabled',
      act: async (p) => {
        await p.click('.nav-item[data-view=help]');
        await p.set('Me', { error: 'user_disabled' });
        await p.click('.nav-item[data-view=account]');
      },
    },
    {
      name: 'name check',
      code: 'device_revoked',
      act: async (p) => {
        await p.set('CheckName', { error: 'device_revoked' });
        await p.page.type('#name', 'mysite');
        await p.tick(400);
      },
    },
    {
      name: 'start',
      code: 'not_logged_in',
      act: async (p) => {
        await p.set('Start', { error: 'not_logged_in' });
        await p.page.fill('#port', '3000');
        await p.page.fill('#name', 'mysite');
        await p.click('#start-btn');
      },
    },
    {
      name: 'release',
      code: 'auth_failed',
      act: async (p) => {
        await p.click('.nav-item[data-view=account]');
        await p.set('ReleaseName', { error: 'auth_failed' });
        await p.click('#acc-names .btn-small >> nth=0');
        await p.click('#modal-ok');
      },
    },
    {
      name: 'revoke',
      code: 'not_logged_in',
      act: async (p) => {
        await p.click('.nav-item[data-view=account]');
        await p.set('RevokeDevice', { error: 'not_logged_in' });
        await p.click('#acc-devices button');
        await p.click('#modal-ok');
      },
    },
    {
      name: 'refused tunnel',
      code: 'auth_failed',
      act: async (p) => {
        await p.status({ state: 'rejected', name: 'mysite', port: 3000, url: '', code: 'auth_failed' });
      },
    },
    {
      name: 'the 30-second refresh while online',
      code: 'user_disabled',
      opts: { state: { tunnel: online } },
      act: async (p) => {
        await p.set('Me', { error: 'user_disabled' });
        await p.tick(30000);
      },
    },
  ];
  for (const place of places) {
    const p = await openSignedIn(env, place.opts || {});
    await place.act(p);
    assert.deepEqual(await loginScreen(p),
      { screen: 'login', error: MSG[place.code], wait: false, button: true }, place.name);
    assert.deepEqual(await p.calls('Logout'), [], place.name + ': no sign-out at the application');
    assert.equal(await p.shown('toast'), false, place.name + ': no toast');
    await p.close();
  }
});

test('a lost session closes an open question unanswered', async () => {
  const online = { state: 'online', name: 'mysite', port: 3000, url: 'https://mysite.tun.example', since: T0 };
  const p = await openSignedIn(env, { state: { tunnel: online } });
  await p.click('.nav-item[data-view=account]');
  await p.click('#acc-names .btn-small >> nth=0');
  assert.equal(await p.shown('modal'), true);
  await p.set('Me', { error: 'auth_failed' });
  await p.tick(30000);
  assert.equal(await p.screen(), 'login');
  assert.equal(await p.shown('modal'), false);
  assert.deepEqual(await p.calls('ReleaseName'), []);
  await p.close();
});

test('other failures of an account load show a toast and keep what was drawn', async () => {
  const p = await openSignedIn(env);
  await p.set('Me', { error: 'network' });
  await p.click('.nav-item[data-view=account]');
  assert.equal(await p.screen(), 'shell');
  assert.equal(await p.shown('toast'), true);
  assert.equal(await p.text('toast'), MSG.network);
  assert.equal(await p.text('acc-email'), 'john.doe@example.com');
  await p.set('Me', { error: '' });
  await p.click('.nav-item[data-view=account]');
  assert.equal(await p.text('toast'), MSG.unknown);
  await p.close();
});

test('a lost session while a new sign-in waits does not re-open the button', async () => {
  const online = { state: 'online', name: 'mysite', port: 3000, url: 'https://mysite.tun.example', since: T0 };
  const p = await openSignedIn(env, {
    state: { tunnel: online },
    answers: { Me: { error: 'auth_failed' }, Login: { hold: true } },
  });
  assert.equal(await p.screen(), 'login');
  await p.click('#google-btn');
  await p.tick(30000);
  assert.ok((await p.calls('Me')).length >= 2, 'the refresh ran');
  assert.deepEqual(await loginScreen(p), { screen: 'login', error: null, wait: true, button: false });
  await p.set('Me', { value: ME });
  await p.settleCall('Login', { value: 'john.doe@example.com' });
  assert.equal(await p.screen(), 'shell');
  await p.close();
});

test('the view last shown survives sign-out and sign-in', async () => {
  const p = await openSignedIn(env);
  await p.click('.nav-item[data-view=help]');
  await p.click('.nav-item[data-view=account]');
  await p.click('#logout-btn');
  await p.click('#modal-ok');
  assert.deepEqual(await loginScreen(p), { screen: 'login', error: null, wait: false, button: true });
  assert.equal((await p.calls('Logout')).length, 1);
  await p.click('#google-btn');
  assert.equal(await p.screen(), 'shell');
  assert.equal(await p.shown('view-account'), true);
  assert.equal(await p.shown('view-tunnel'), false);
  await p.close();
});

test('toasts: a second one replaces the first and hides 2.6 s after itself', async () => {
  const p = await openSignedIn(env);
  await p.page.evaluate(() => toast('first'));
  await p.tick(1000);
  await p.page.evaluate(() => toast('second'));
  assert.equal(await p.text('toast'), 'second');
  await p.tick(2599);
  assert.equal(await p.shown('toast'), true);
  await p.tick(1);
  assert.equal(await p.shown('toast'), false);
  await p.close();
});

test('the confirmation box: Escape and cancel answer no, the backdrop does nothing', async () => {
  const p = await openSignedIn(env);
  // Escape with no box open does nothing.
  await p.page.keyboard.press('Escape');
  await p.click('.nav-item[data-view=account]');
  await p.clearCalls();

  await p.click('#logout-btn');
  assert.equal(await p.shown('modal'), true);
  assert.equal(await p.text('modal-text'), 'Hisobdan chiqilsinmi?');
  assert.equal(await p.text('modal-ok'), 'Chiqish');
  assert.equal(await p.text('modal-cancel'), 'Bekor qilish');
  await p.page.mouse.click(10, 10);
  await p.settle();
  assert.equal(await p.shown('modal'), true, 'backdrop click keeps the box');
  await p.page.keyboard.press('Escape');
  await p.settle();
  assert.equal(await p.shown('modal'), false);

  await p.click('#logout-btn');
  await p.click('#modal-cancel');
  assert.equal(await p.shown('modal'), false);
  // A later box with no label of its own says "Ha"; old answers are gone.
  const answer = p.page.evaluate(() => confirmBox('Rostdanmi?'));
  assert.equal(await p.text('modal-ok'), 'Ha');
  await p.click('#modal-ok');
  assert.equal(await answer, true);
  assert.deepEqual(await p.calls('Logout'), []);
  assert.equal(await p.screen(), 'shell');
  await p.close();
});

test('markup in the e-mail address is shown as text', async () => {
  const email = '<img src=x onerror="window.__pwned=1">@example.com';
  const p = await openSignedIn(env, { state: { email } });
  assert.equal(await p.text('side-email'), email);
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('#shell img').length), 1);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  await p.close();
});

