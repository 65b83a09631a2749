'use strict';
// The page's small functions, by table, evaluated in the real page.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, T0 } = require('./harness');

let env;
let p;
before(async () => {
  env = await setup();
  p = await env.open();
});
after(async () => {
  await p.close();
  await env.teardown();
});

// Runs fn(input) in the page for every row and returns [input, output] pairs.
async function run(fnName, inputs) {
  return p.page.evaluate(([name, rows]) => rows.map((x) => [x, window[name](x)]), [fnName, inputs]);
}

function table(rows) {
  return rows.map(([input, out]) => [input, out]);
}

test('initials', async () => {
  const rows = [
    ['', '?'],
    ['john.doe@example.com', 'JD'],
    ['alice@example.com', 'AL'],
    ['x@example.com', 'X'],
    ['j_smith@example.com', 'JS'],
    ['___@example.com', '?'],
    ['@example.com', '?'],
    ['mary-jane.watson@example.com', 'MJ'],
    ['7zip@example.com', '7Z'],
    ['no-at-sign', 'NA'],
    ['ünï@example.com', 'N'],
    ['a@b@c', 'A'],
  ];
  assert.deepEqual(await run('initials', rows.map((r) => r[0])), table(rows));
  assert.equal(await p.page.evaluate(() => initials(undefined)), '?');
});

test('bytes', async () => {
  const rows = [
    [0, '0 B'],
    [null, '0 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1,0 KB'],
    [1280, '1,3 KB'],
    [1536, '1,5 KB'],
    [10240, '10 KB'],
    [1048575, '1024 KB'],
    [1048576, '1,0 MB'],
    [5 * 1024 ** 3, '5,0 GB'],
    [1024 ** 4, '1,0 TB'],
    [2048 * 1024 ** 4, '2048 TB'],
  ];
  assert.deepEqual(await run('bytes', rows.map((r) => r[0])), table(rows));
  assert.equal(await p.page.evaluate(() => bytes(undefined)), '0 B');
});

test('ago counts from now on the control API\'s timestamps', async () => {
  const iso = (secondsAgo) => new Date(T0 - secondsAgo * 1000).toISOString();
  const rows = [
    [iso(0), 'hozir'],
    [iso(89), 'hozir'],
    [iso(90), '2 daqiqa oldin'],
    [iso(3599), '60 daqiqa oldin'],
    [iso(3600), '1 soat oldin'],
    [iso(5400), '2 soat oldin'],
    [iso(86399), '24 soat oldin'],
    [iso(86400), '1 kun oldin'],
    [iso(3 * 86400), '3 kun oldin'],
    [iso(-600), 'hozir'],
    ['2025-03-10T09:00:00+05:00', '1 soat oldin'],
  ];
  assert.deepEqual(await run('ago', rows.map((r) => r[0])), table(rows));
});

test('since counts minutes and hours from Unix milliseconds', async () => {
  const rows = [
    [T0, 'hozirgina'],
    [T0 - 59e3, 'hozirgina'],
    [T0 - 60e3, '1 daqiqadan beri'],
    [T0 - 3599e3, '59 daqiqadan beri'],
    [T0 - 3600e3, '1 soatdan beri'],
    [T0 - 150 * 60e3, '2 soatdan beri'],
    [T0 + 60e3, 'hozirgina'],
  ];
  assert.deepEqual(await run('since', rows.map((r) => r[0])), table(rows));
});

test('statusKind and statusText', async () => {
  const rows = [
    // [status, failed, kind, text]
    ['200 OK', false, 'ok', '200 OK'],
    ['101 Switching Protocols', false, 'info', '101 WebSocket'],
    ['100 Continue', false, 'info', '100 Continue'],
    ['304 Not Modified', false, 'ok', '304 Not Modified'],
    ['404 Not Found', false, 'warn', '404 Not Found'],
    ['499 Closed', false, 'warn', '499 Closed'],
    ['500 Internal Server Error', false, 'bad', '500 Internal Server Error'],
    ['503 Service Unavailable', false, 'bad', '503 Service Unavailable'],
    ['99 Odd', false, 'ok', '99 Odd'],
    ['garbled line', false, 'ok', 'garbled line'],
    ['', false, 'ok', ''],
    ['502 local site unreachable', true, 'bad', '502 Sayt ishlamayapti'],
    ['502 local site closed the connection', true, 'bad', '502 Sayt ishlamayapti'],
    ['no answer in time', true, 'bad', 'Javob kelmadi'],
  ];
  const got = await p.page.evaluate((rs) => rs.map(([status, failed]) => {
    const r = { status, failed, time: 0, method: 'GET', path: '/', ms: 1 };
    return [status, failed, statusKind(r), statusText(r)];
  }), rows);
  assert.deepEqual(got, rows);
});

test('clock shows local time of day with leading zeros', async () => {
  const got = await p.page.evaluate(() => [
    clock(new Date(2025, 2, 10, 9, 5, 3).getTime()),
    clock(new Date(2025, 2, 10, 23, 59, 59, 999).getTime()),
    clock(new Date(2025, 2, 10, 0, 0, 0).getTime()),
  ]);
  assert.deepEqual(got, ['09:05:03', '23:59:59', '00:00:00']);
});

test('name pattern and the xn-- rule decide whether the service is asked', async () => {
  const long = 'a' + 'b'.repeat(30) + 'c';
  const rows = [
    // [field text, result, name sent or null]
    ['ab', 'taken', null],
    ['abc', 'free', 'abc'],
    ['a-b', 'free', 'a-b'],
    ['a--b', 'free', 'a--b'],
    [long, 'free', long],
    [long + 'd', 'taken', null],
    ['-ab', 'taken', null],
    ['ab-', 'taken', null],
    ['xn--abc', 'taken', null],
    ['xn-abc', 'free', 'xn-abc'],
    ['a_b', 'taken', null],
    ['  MySite ', 'free', 'mysite'],
    ['', 'none', null],
  ];
  const got = await p.page.evaluate(async (rs) => {
    const out = [];
    for (const [text] of rs) {
      const before = window.__double.calls.length;
      document.getElementById('name').value = text;
      const result = await checkName();
      const sent = window.__double.calls.slice(before).filter((c) => c.method === 'CheckName');
      out.push([text, result, sent.length ? sent[0].args[0] : null]);
    }
    return out;
  }, rows);
  assert.deepEqual(got, rows);
  const invalid = await p.page.evaluate(() => {
    document.getElementById('name').value = 'xn--abc';
    return checkName().then(() => document.getElementById('name-msg').textContent);
  });
  assert.equal(invalid, 'Nom 3\u201332 belgi: kichik lotin harflari, raqamlar va chiziqcha.');
});

test('msg has every code of the table and falls back to the unknown text', async () => {
  const rows = [
    ['network', "Serverga ulanib bo'lmadi. Internetni tekshiring."],
    ['google_not_configured', 'Google bilan kirish bu versiyada sozlanmagan.'],
    ['login_cancelled', 'Kirish bekor qilindi.'],
    ['cancelled', 'Bekor qilindi.'],
    ['not_logged_in', 'Qaytadan kiring.'],
    ['auth_failed', 'Kirish muddati tugagan. Qaytadan kiring.'],
    ['device_revoked', 'Bu kompyuter hisobdan chiqarilgan. Qaytadan kiring.'],
    ['user_disabled', 'Hisob bloklangan.'],
    ['rate_limited', "Urinishlar juda ko'p. Birozdan keyin qayta urinib ko'ring."],
    ['version', "Ilovaning yangi versiyasini o'rnating."],
    ['unavailable', 'Server hozir kirishni qabul qilmayapti.'],
    ['name_invalid', 'Nom 3\u201332 belgi: kichik lotin harflari, raqamlar va chiziqcha.'],
    ['name_reserved', "Bu nomdan foydalanib bo'lmaydi."],
    ['name_taken', 'Bu nom band.'],
    ['name_limit', "Nomlar soni chegarasiga yetdingiz. \u00ABHisob\u00BB bo'limida bittasini bo'shating."],
    ['port_invalid', "Port 1 dan 65535 gacha bo'lsin."],
    ['replaced', 'Bu nom boshqa oynada yoki kompyuterda ochildi.'],
    ['revoked', "Tunnel yopildi: nom bo'shatildi yoki kompyuter hisobdan chiqarildi."],
    ['not_found', 'Topilmadi.'],
    ['internal', "Serverda xatolik. Birozdan keyin qayta urinib ko'ring."],
    ['unknown', 'Kutilmagan xatolik yuz berdi.'],
  ];
  assert.deepEqual(await run('msg', rows.map((r) => r[0])), table(rows));
  const unknown = 'Kutilmagan xatolik yuz berdi.';
  const odd = ['no_such_code', '', 'toString', '__proto__', 'constructor', 'NETWORK'];
  assert.deepEqual(await run('msg', odd), odd.map((c) => [c, unknown]));
  assert.equal(await p.page.evaluate(() => msg(undefined)), unknown);
});
