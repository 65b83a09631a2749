'use strict';
// The request log: rows, the 200-row limit and the two figures.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openSignedIn, T0 } = require('./harness');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

const ONLINE = { state: 'online', name: 'mysite', port: 3000, url: 'https://mysite.tun.example', since: T0 };

function req(extra) {
  return Object.assign({ time: T0, method: 'GET', path: '/', status: '200 OK', failed: false, ms: 10 }, extra);
}

async function rows(p) {
  return p.page.evaluate(() => [...document.querySelectorAll('#requests .grid-row')].map((r) =>
    [...r.children].map((c) => {
      const badge = c.querySelector('.status');
      return badge ? [badge.className, badge.textContent] : [c.className, c.textContent];
    })));
}

// How many rows the log shows, and the paths of its first and last.
async function pathSpan(p) {
  return p.page.evaluate(() => {
    const paths = [...document.querySelectorAll('#requests .cell-path')].map((c) => c.textContent);
    return { n: paths.length, first: paths[0], last: paths[paths.length - 1] };
  });
}

test('rows, newest first, and the figures', async () => {
  const p = await openSignedIn(env, { state: { tunnel: ONLINE } });
  const nineFive = await p.page.evaluate(() => new Date(2025, 2, 10, 9, 5, 3).getTime());
  await p.emit('tunnel:request', req({ time: nineFive, path: '/a', ms: 10 }));
  await p.emit('tunnel:request', req({ method: 'POST', path: '/api/x?y=1', status: '404 Not Found', ms: 11 }));
  await p.emit('tunnel:request', req({ path: '/ws', status: '101 Switching Protocols', ms: 11 }));
  await p.emit('tunnel:request', req({ path: '/slow', status: 'no answer in time', failed: true, ms: 30000 }));
  await p.emit('tunnel:request', req({ method: 'HEAD', path: '', status: '502 local site unreachable', failed: true, ms: 3 }));
  assert.deepEqual(await rows(p), [
    [['cell-time', '10:00:00'], ['cell-method', 'HEAD'], ['cell-path', ''], ['status bad', '502 Sayt ishlamayapti'], ['cell-ms', '\u2014']],
    [['cell-time', '10:00:00'], ['cell-method', 'GET'], ['cell-path', '/slow'], ['status bad', 'Javob kelmadi'], ['cell-ms', '\u2014']],
    [['cell-time', '10:00:00'], ['cell-method', 'GET'], ['cell-path', '/ws'], ['status info', '101 WebSocket'], ['cell-ms', '11 ms']],
    [['cell-time', '10:00:00'], ['cell-method', 'POST'], ['cell-path', '/api/x?y=1'], ['status warn', '404 Not Found'], ['cell-ms', '11 ms']],
    [['cell-time', '09:05:03'], ['cell-method', 'GET'], ['cell-path', '/a'], ['status ok', '200 OK'], ['cell-ms', '10 ms']],
  ]);
  // Failed requests count but do not enter the average: 32 / 3 rounds to 11.
  assert.equal(await p.text('stat-count'), '5');
  assert.equal(await p.text('stat-avg'), '11 ms');
  assert.equal(await p.page.getAttribute('#requests .grid-row:nth-child(4) .cell-path', 'title'), '/api/x?y=1');
  await p.close();
});

test('the average rounds halves up and shows a dash while nothing was answered', async () => {
  const p = await openSignedIn(env, { state: { tunnel: ONLINE } });
  await p.emit('tunnel:request', req({ failed: true, status: '502 local site closed the connection', ms: 7 }));
  assert.equal(await p.text('stat-count'), '1');
  assert.equal(await p.text('stat-avg'), '\u2014');
  await p.emit('tunnel:request', req({ ms: 1 }));
  await p.emit('tunnel:request', req({ ms: 2 }));
  assert.equal(await p.text('stat-avg'), '2 ms');
  await p.close();
});

test('the log keeps the newest 200 rows while the count goes on', async () => {
  const p = await openSignedIn(env, { state: { tunnel: ONLINE } });
  await p.page.evaluate((base) => {
    for (let i = 1; i <= 201; i++) {
      window.__double.emit('tunnel:request', Object.assign({}, base, { path: '/r' + i, ms: i % 2 ? 10 : 20 }));
    }
  }, req());
  await p.frame();
  const got = await pathSpan(p);
  assert.deepEqual(got, { n: 200, first: '/r201', last: '/r2' });
  assert.equal(await p.text('stat-count'), '201');
  // The average covers all 201, also the dropped one: (101*10 + 100*20) / 201.
  assert.equal(await p.text('stat-avg'), '15 ms');
  await p.emit('tunnel:request', req({ path: '/r202' }));
  assert.equal(await p.page.locator('#requests .grid-row').count(), 200);
  assert.equal(await p.text('stat-count'), '202');
  await p.close();
});

test('requests are recorded whatever is on screen, and shown as text', async () => {
  const p = await openSignedIn(env);
  await p.click('.nav-item[data-view=help]');
  const evil = '/<img src=x onerror="window.__pwned=1">';
  await p.emit('tunnel:request', req({ method: '<b>GET</b>', path: evil }));
  await p.click('.nav-item[data-view=tunnel]');
  await p.status(ONLINE);
  assert.equal(await p.text('stat-count'), '1');
  assert.deepEqual((await rows(p))[0].slice(1, 3), [['cell-method', '<b>GET</b>'], ['cell-path', evil]]);
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('#requests img, #requests b').length), 0);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  // Stopping leaves the log as it is until the next start.
  await p.status({ state: 'idle', name: 'mysite', port: 3000, url: '' });
  await p.status(Object.assign({}, ONLINE));
  assert.equal(await p.text('stat-count'), '1');
  await p.close();
});

test('events handed over as JSON text are read the same; broken ones are ignored', async () => {
  const p = await openSignedIn(env);
  await p.emit('tunnel:status', JSON.stringify(ONLINE));
  assert.equal(await p.shown('live'), true);
  await p.emit('tunnel:request', JSON.stringify(req({ path: '/as-text' })));
  await p.emit('tunnel:request', '{broken');
  await p.emit('tunnel:status', 'null');
  assert.equal(await p.text('stat-count'), '1');
  assert.equal(await p.page.textContent('#requests .cell-path'), '/as-text');
  assert.equal(await p.text('live-url'), ONLINE.url);
  await p.close();
});

test('a summary of shed request events adds to the figures and to no row', async () => {
  const p = await openSignedIn(env, { state: { tunnel: ONLINE } });
  await p.emit('tunnel:request', req({ ms: 10 }));
  // 1,000 shed events, 400 of them failed, the other 600 took 12,000 ms.
  await p.emit('tunnel:shed', { count: 1000, failed: 400, ms: 12000 });
  await p.emit('tunnel:request', req({ ms: 20 }));
  assert.equal(await p.text('stat-count'), '1002');
  assert.equal(await p.text('stat-avg'), String(Math.round(12030 / 602)) + ' ms');
  assert.equal((await rows(p)).length, 2);
  await p.close();
});

test('a flood is recorded at once and drawn once a frame, only the new rows made', async () => {
  const p = await openSignedIn(env, { state: { tunnel: ONLINE } });
  await p.emit('tunnel:request', req({ path: '/first' }));
  await p.page.evaluate(() => { document.querySelector('#requests .grid-row').dataset.kept = 'yes'; });
  const during = await p.page.evaluate((base) => {
    for (let i = 1; i <= 2000; i++) {
      window.__double.emit('tunnel:request', Object.assign({}, base, { path: '/f' + i, failed: i % 4 === 0, ms: 4 }));
    }
    return document.querySelectorAll('#requests .grid-row').length;
  }, req());
  assert.equal(during, 1, 'nothing is drawn inside the burst');
  await p.frame();
  const got = await pathSpan(p);
  assert.deepEqual(got, { n: 200, first: '/f2000', last: '/f1801' });
  assert.equal(await p.text('stat-count'), '2001');
  assert.equal(await p.text('stat-avg'), '4 ms');  // (1500 * 4 + 10) / 1501
  // A few more: the rows already there are kept, not made again.
  await p.page.evaluate(() => { document.querySelector('#requests .grid-row').dataset.kept = 'yes'; });
  for (const path of ['/g1', '/g2', '/g3']) await p.page.evaluate((r) => window.__double.emit('tunnel:request', r), req({ path }));
  await p.frame();
  assert.deepEqual(await p.page.evaluate(() => {
    const all = [...document.querySelectorAll('#requests .grid-row')];
    return [all.length, all.findIndex((r) => r.dataset.kept === 'yes')];
  }), [200, 3]);
  await p.close();
});
