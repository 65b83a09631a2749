'use strict';
// The detail of a logged request and its replay: the bodies as the native
// side gives them, text never markup, copy as curl, Replay as it was and
// edited, the errors, replays out of the figures, the capture switch, the
// keyboard, axe, and screenshots for a look by eye.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { setup, openSignedIn, T0 } = require('./harness');

const AXE = require.resolve('axe-core/axe.min.js');
const ONLINE = { state: 'online', name: 'mysite', port: 3000, url: 'https://mysite.tun.example', since: T0 };
const EVIL = '<img src=x onerror="window.__pwned=1">';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

// ---- Fixtures: records as the contract gives them ----

function body(kind, extra) {
  const b = { size: 0, kept: 0, complete: true, encoding: '', decoded: true, kind, text: '', fields: [], hex: '', note: '' };
  return Object.assign(b, extra);
}

const JSON_BODY = body('json', { size: 17, kept: 17, text: '{\n  "ok": true\n}' });

function exchange(id, extra) {
  return Object.assign({
    id, replayOf: 0, time: new Date(T0 + 1123).toISOString(), statusMs: 12.5, totalMs: 40.2, state: 'done', failure: '',
    request: { method: 'POST', target: '/hook?a=1', version: 'HTTP/1.1',
      headers: [['Host', 'mysite.tun.example'], ['Content-Type', 'application/json'], ['Content-Length', '17']],
      body: JSON_BODY },
    answer: { version: 'HTTP/1.1', status: 200, reason: 'OK',
      headers: [['Content-Type', 'text/plain'], ['Content-Length', '5']], body: body('text', { size: 5, kept: 5, text: 'hello' }) },
    websocket: null, replayable: true,
    curl: "curl -X POST 'http://localhost:3000/hook?a=1' -H 'Content-Type: application/json' --data-raw '{\"ok\":true}'",
  }, extra);
}

function event(id, extra) {
  return Object.assign({ id, time: T0, method: 'POST', path: '/hook?a=1', status: '200 OK', failed: false, ms: 40 }, extra);
}

// ---- Helpers ----

// A signed-in page with the tunnel online and one logged request per id.
async function live(opts, ids) {
  const p = await openSignedIn(env, Object.assign({ state: { tunnel: ONLINE } }, opts));
  for (const id of ids || [7]) await p.emit('tunnel:request', event(id, { path: '/r' + id }));
  return p;
}

// Opens the row of request `id` with Exchange answering `answer`.
async function open(p, id, answer) {
  if (answer) await p.set('Exchange', answer);
  await p.click(`#requests .grid-row:has(.cell-path[title="/r${id}"])`);
}

const calls = async (p, method) => (await p.calls(method)).map((c) => c.args);
const focusedId = (p) => p.page.evaluate(() => {
  const e = document.activeElement;
  return e.id || (e.closest('.grid-row') ? 'row:' + e.querySelector('.cell-path').title : e.tagName);
});

// Each part of the detail (So'rov, Javob, ...) as its heading and the
// texts of its pieces, so a test can compare what a person would read.
async function parts(p) {
  return p.page.evaluate(() => [...document.querySelectorAll('#detail-content .detail-part')].map((part) => {
    const out = { title: part.querySelector('h3').textContent, lines: [] };
    for (const e of part.children) {
      if (e.tagName === 'H3') continue;
      if (e.tagName === 'DL') out.lines.push(...[...e.children].map((d) => d.textContent));
      else if (e.classList.contains('detail-sub')) {
        for (const s of e.children) {
          if (s.tagName === 'DL') out.lines.push(...[...s.children].map((d) => d.children[0].textContent + ': ' + d.children[1].textContent));
          else if (s.tagName === 'TABLE') out.lines.push(...[...s.rows].map((r) => [...r.cells].map((c) => c.textContent).join(' = ')));
          else out.lines.push(s.tagName === 'P' && s.classList.contains('note') ? 'note: ' + s.textContent : s.textContent);
        }
      } else out.lines.push(e.textContent);
    }
    return out;
  }));
}

async function axe(p) {
  await p.page.evaluate(fs.readFileSync(AXE, 'utf8'));
  await p.page.clock.resume();
  return p.page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5) }));
  });
}

// ---- Tests ----

test('the detail: request, answer, sizes, timing, and the log goes on beside it', async () => {
  const p = await live({}, [7]);
  await open(p, 7, { value: exchange(7) });
  assert.deepEqual(await calls(p, 'Exchange'), [[7]]);
  assert.equal(await p.shown('detail'), true);
  assert.equal(await p.text('detail-summary'), 'POST /hook?a=110:00:01');
  assert.deepEqual(await parts(p), [
    { title: "So'rov", lines: ['POST /hook?a=1 HTTP/1.1', 'Sarlavhalar', 'Host: mysite.tun.example',
      'Content-Type: application/json', 'Content-Length: 17', 'Tana', 'JSON \u00B7 17 B', '{\n  "ok": true\n}'] },
    { title: 'Javob', lines: ['200 OKHTTP/1.1', 'Javobgacha 12,5 ms \u00B7 Jami 40,2 ms', 'Sarlavhalar',
      'Content-Type: text/plain', 'Content-Length: 5', 'Tana', 'Matn \u00B7 5 B', 'hello'] },
  ]);
  // The log keeps coming in while the detail is open.
  await p.emit('tunnel:request', event(8, { path: '/r8' }));
  assert.equal(await p.page.locator('#requests .grid-row').count(), 2);
  assert.equal(await p.text('stat-count'), '2');
  assert.equal(await p.shown('detail'), true);
  assert.equal(await p.page.getAttribute('#requests .grid-row.open', 'aria-current'), 'true');

  // A failed exchange, one still open with a WebSocket, slow timings.
  const ws = { toSite: { messages: 3, bytes: 120 }, toVisitor: { messages: 2, bytes: 2048 } };
  await open(p, 8, { value: exchange(8, { state: 'open', answer: { version: 'HTTP/1.1', status: 101, reason: 'Switching Protocols',
    headers: [['Upgrade', 'websocket']], body: body('empty') }, statusMs: 1234.4, totalMs: null, websocket: ws }) });
  const got = await parts(p);
  assert.deepEqual(got[1].lines.slice(0, 2), ['101 Switching ProtocolsHTTP/1.1', 'Javobgacha 1234 ms \u00B7 Jami davom etmoqda']);
  assert.deepEqual(got[1].lines.slice(-2), ['Tana', "Tana yo'q"]);
  assert.deepEqual(got[2], { title: 'WebSocket', lines: ['Saytga3 ta xabar, 120 B', 'Saytdan2 ta xabar, 2,0 KB'] });
  await p.emit('tunnel:request', event(9, { path: '/r9', failed: true, status: '502 local site unreachable' }));
  await open(p, 9, { value: exchange(9, { state: 'failed', failure: '502 local site unreachable', answer: null, statusMs: null }) });
  assert.deepEqual((await parts(p))[1], { title: 'Javob', lines: ['502 Sayt ishlamayapti', 'Javobgacha \u2014 \u00B7 Jami 40,2 ms'] });
  // Stopping clears what was kept: the detail closes with the live panel.
  await p.status({ state: 'idle', name: 'mysite', port: 3000, url: '' });
  await p.status(ONLINE);
  assert.equal(await p.shown('detail'), false);
  assert.equal(await p.cls('live'), 'live');
  await p.close();
});

test('each kind of body as the native side gives it, with its notes', async () => {
  const cases = [
    ['json', JSON_BODY, ['JSON \u00B7 17 B', '{\n  "ok": true\n}']],
    ['form', body('form', { size: 15, kept: 15, text: 'a=1&b=x+y&c=%3D', fields: [['a', '1'], ['b', 'x y'], ['c', '=']] }),
      ['Forma maydonlari \u00B7 15 B', 'Maydon = Qiymat', 'a = 1', 'b = x y', 'c = =']],
    ['text', body('text', { size: 12, kept: 12, text: 'line 1\nline 2' }), ['Matn \u00B7 12 B', 'line 1\nline 2']],
    ['binary', body('binary', { size: 10000, kept: 10000, hex: '00000000  89 50 4e 47  |.PNG|' }),
      ["Ikkilik ma'lumot \u00B7 9,8 KB", "note: Dastlabki 4 KB ko'rsatilgan.", '00000000  89 50 4e 47  |.PNG|']],
    ['empty', body('empty'), ["Tana yo'q"]],
    ['kept in part', body('text', { size: 3 << 20, kept: 1 << 20, complete: false, note: 'truncated', text: 'abc' }),
      ['Matn \u00B7 3,0 MB', 'note: Tananing faqat boshi saqlangan: 1,0 MB / 3,0 MB.', 'abc']],
    ['compressed, not decoded', body('binary', { size: 40, kept: 40, encoding: 'br', decoded: false, note: 'encoding_unsupported', hex: '00000000  1b' }),
      ["Ikkilik ma'lumot \u00B7 40 B \u00B7 br", "note: br siqish usuli qo'llab-quvvatlanmaydi, asl baytlar ko'rsatilgan.", '00000000  1b']],
    ['decoding failed', body('binary', { size: 40, kept: 40, encoding: 'gzip', decoded: false, note: 'decode_failed', hex: '00000000  1f 8b' }),
      ["Ikkilik ma'lumot \u00B7 40 B \u00B7 gzip", "note: gzip bilan siqilgan tanani ochib bo'lmadi, asl baytlar ko'rsatilgan.", '00000000  1f 8b']],
    ['gzip decoded', body('json', { size: 30, kept: 30, encoding: 'gzip', text: '[]' }), ['JSON \u00B7 30 B \u00B7 gzip', '[]']],
    ['an unknown note', body('text', { size: 3, kept: 3, text: 'abc', note: 'something_new' }),
      ['Matn \u00B7 3 B', "note: Tanani to'liq ko'rsatib bo'lmadi.", 'abc']],
  ];
  const p = await live({}, cases.map((_, i) => i + 1));
  for (const [i, [name, b, want]] of cases.entries()) {
    await open(p, i + 1, { value: exchange(i + 1, { request: Object.assign(exchange(0).request, { body: b }) }) });
    const req = (await parts(p))[0].lines;
    assert.deepEqual(req.slice(req.indexOf('Tana') + 1), want, name);
  }
  await p.close();
});

test('markup in headers, bodies, fields and curl shows as text', async () => {
  const x = exchange(7, {
    request: { method: '<b>GET</b>', target: '/' + EVIL, version: 'HTTP/1.1', headers: [['X-' + EVIL, EVIL]],
      body: body('form', { size: 9, kept: 9, fields: [[EVIL, '<script>window.__pwned=2</script>']] }) },
    answer: { version: 'HTTP/1.1', status: 200, reason: '<i>OK</i>', headers: [['Set-Cookie', EVIL]],
      body: body('text', { size: 40, kept: 40, text: '<!doctype html><body>' + EVIL + '</body>' }) },
    curl: "curl '" + EVIL + "'",
  });
  const p = await live({ answers: { CopyText: { value: null } } }, [7]);
  await open(p, 7, { value: x });
  const seen = await p.page.evaluate(() => {
    const d = document.getElementById('detail');
    return { tags: d.querySelectorAll('img, b, i, script, body').length, text: d.textContent };
  });
  assert.equal(seen.tags, 0);
  for (const t of ['<b>GET</b>', 'X-' + EVIL + EVIL, '<script>window.__pwned=2</script>', '<i>OK</i>', '<!doctype html><body>' + EVIL]) {
    assert.ok(seen.text.includes(t), t);
  }
  await p.click('#curl-btn');
  assert.deepEqual(await calls(p, 'CopyText'), [["curl '" + EVIL + "'"]]);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  await p.close();
});

test('copy as curl hands the detail\'s text to CopyText and says so for a moment', async () => {
  const p = await live({ answers: { CopyText: [{ value: null }, { error: 'no window' }] } }, [7]);
  await open(p, 7, { value: exchange(7) });
  await p.click('#curl-btn');
  assert.deepEqual(await calls(p, 'CopyText'), [[exchange(7).curl]]);
  assert.equal(await p.text('curl-btn'), 'Nusxalandi');
  await p.tick(1500);
  assert.equal(await p.text('curl-btn'), "curl'ni nusxalash");
  await p.click('#curl-btn');
  assert.equal(await p.text('toast'), "Nusxalab bo'lmadi.");
  // A detail without a curl text has nothing to copy.
  await p.emit('tunnel:request', event(8, { path: '/r8' }));
  await open(p, 8, { value: exchange(8, { curl: '' }) });
  assert.equal(await p.page.isDisabled('#curl-btn'), true);
  await p.close();
});

test('send again: Replay(id, null), the new answer beside the original', async () => {
  const p = await live({ answers: { Replay: { hold: true } } }, [7]);
  await open(p, 7, { value: exchange(7) });
  await p.click('#replay-btn');
  assert.deepEqual(await calls(p, 'Replay'), [[7, null]]);
  assert.equal(await p.text('replay-state'), 'Yuborilmoqda\u2026');
  await p.click('#replay-btn');
  assert.equal((await calls(p, 'Replay')).length, 1, 'one replay at a time');
  const answer = { version: 'HTTP/1.1', status: 500, reason: 'Internal Server Error',
    headers: [['Content-Type', 'application/json']], body: body('json', { size: 19, kept: 19, text: '{\n  "err": "boom"\n}' }) };
  await p.settleCall('Replay', { value: exchange(12, { replayOf: 7, answer, statusMs: 3.25, totalMs: 5 }) });
  assert.equal(await p.text('replay-state'), 'Yangi javob: 500 Internal Server Error \u00B7 5,0 ms');
  const got = await parts(p);
  assert.deepEqual(got.map((x) => x.title), ["So'rov", 'Avvalgi javob', 'Yangi javob']);
  assert.deepEqual(got[1].lines.slice(0, 2), ['200 OKHTTP/1.1', 'Javobgacha 12,5 ms \u00B7 Jami 40,2 ms']);
  assert.deepEqual(got[2].lines, ['500 Internal Server ErrorHTTP/1.1', 'Javobgacha 3,3 ms \u00B7 Jami 5,0 ms', 'Sarlavhalar',
    'Content-Type: application/json', 'Tana', 'JSON \u00B7 19 B', '{\n  "err": "boom"\n}']);
  const side = await p.page.evaluate(() => [...document.querySelectorAll('.answers > .detail-part')].map((e) => Math.round(e.getBoundingClientRect().top)));
  assert.equal(side[0], side[1], 'side by side');
  // The replay's answer that never came: its failure, as in the log.
  await p.set('Replay', { value: exchange(13, { replayOf: 7, state: 'failed', failure: 'no answer in time', answer: null, statusMs: null, totalMs: 30000 }) });
  await p.click('#replay-btn');
  assert.equal(await p.text('replay-state'), 'Yangi javob: Javob kelmadi \u00B7 30000 ms');
  assert.deepEqual((await parts(p))[2].lines, ['Javob kelmadi', 'Javobgacha \u2014 \u00B7 Jami 30000 ms']);
  await p.close();
});

test('edit and send: the form starts from the request, and Replay gets the edit as the contract gives it', async () => {
  const x = exchange(7, { request: { method: 'POST', target: '/hook?a=1', version: 'HTTP/1.1',
    headers: [['Host', 'mysite.tun.example'], ['Content-Encoding', 'gzip'], ['Transfer-Encoding', 'chunked'],
      ['content-length', '40'], ['X-Token', 'a: b']],
    body: body('json', { size: 40, kept: 40, encoding: 'gzip', text: '{\n  "ok": true\n}' }) } });
  const sent = exchange(12, { replayOf: 7, request: Object.assign(exchange(0).request, { method: 'PUT', target: '/hook?a=2' }) });
  const p = await live({ answers: { Replay: { value: sent } } }, [7]);
  await open(p, 7, { value: x });
  await p.click('#edit-btn');
  assert.equal(await p.page.getAttribute('#edit-btn', 'aria-expanded'), 'true');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'edit-method');
  const form = () => p.page.evaluate(() => ['edit-method', 'edit-target', 'edit-headers', 'edit-body']
    .map((i) => document.getElementById(i).value));
  // The body is shown decoded, so it goes out so: its encoding and length
  // headers are left to the other side.
  assert.deepEqual(await form(), ['POST', '/hook?a=1', 'Host: mysite.tun.example\nX-Token: a: b', '{\n  "ok": true\n}']);
  assert.equal(await p.text('edit-body-hint'), 'Tana siqilmagan holda yuboriladi.');

  // What the form refuses, without calling Replay.
  const refusals = [
    ['#edit-method', 'GET X', "Metod bitta so'z bo'lsin, masalan GET yoki POST."],
    ['#edit-method', '', "Metod bitta so'z bo'lsin, masalan GET yoki POST."],
    ['#edit-target', '/a b', "Manzil bo'sh joysiz yozilsin, masalan /api/users?id=1."],
    ['#edit-headers', 'Host: x\n\nno colon here', "Har qatorda bitta sarlavha bo'lsin: Nom: qiymat. 3-qatorni tekshiring."],
    ['#edit-headers', 'Bad Name: x', "Har qatorda bitta sarlavha bo'lsin: Nom: qiymat. 1-qatorni tekshiring."],
  ];
  for (const [field, value, want] of refusals) {
    const was = await p.page.inputValue(field);
    await p.page.fill(field, value);
    await p.click('#edit-send');
    assert.equal(await p.text('edit-error'), want, value);
    await p.page.fill(field, was);
  }
  assert.deepEqual(await calls(p, 'Replay'), []);

  await p.page.fill('#edit-method', 'PUT');
  await p.page.fill('#edit-target', '  /hook?a=2 ');
  await p.page.fill('#edit-headers', 'Host: mysite.tun.example\n\nX-Token:  c:d \nX-Empty:');
  await p.page.fill('#edit-body', '{"ok": false, "name": "Oʻzbek"}');
  await p.click('#edit-send');
  assert.deepEqual(await calls(p, 'Replay'), [[7, { method: 'PUT', target: '/hook?a=2',
    headers: [['Host', 'mysite.tun.example'], ['X-Token', 'c:d'], ['X-Empty', '']], body: '{"ok": false, "name": "Oʻzbek"}' }]]);
  assert.equal(await p.shown('edit-error'), false);
  assert.equal(await p.shown('edit-form'), true, 'the form stays for the next try');
  // The new answer names what was sent when that differs.
  assert.equal(await p.page.textContent('.answers > .detail-part:nth-child(2) .sent'), 'Yuborilgan: PUT /hook?a=2');
  await p.close();
});

test('edit hints: a binary body and a body kept in part', async () => {
  const p = await live({}, [7, 8]);
  await open(p, 7, { value: exchange(7, { request: Object.assign(exchange(0).request, { body: body('binary', { size: 9, kept: 9, hex: '00' }) }) }) });
  await p.click('#edit-btn');
  assert.equal(await p.page.inputValue('#edit-body'), '');
  assert.equal(await p.text('edit-body-hint'), "Ikkilik tanani bu yerda tahrirlab bo'lmaydi: bu maydonga yozilgani yuboriladi.");
  assert.equal(await p.page.getAttribute('#edit-body', 'aria-describedby'), 'edit-body-hint');
  await open(p, 8, { value: exchange(8, { replayable: false, request: Object.assign(exchange(0).request,
    { body: body('text', { size: 100, kept: 4, complete: false, note: 'truncated', text: 'abcd' }) }) }) });
  assert.equal(await p.shown('edit-form'), false, 'a new detail starts with the form closed');
  await p.click('#edit-btn');
  assert.equal(await p.page.inputValue('#edit-body'), 'abcd');
  assert.equal(await p.text('edit-body-hint'), 'Tananing faqat saqlangan boshi olindi.');
  await p.close();
});

test('replayable false: as-is is disabled with the reason, edited still goes', async () => {
  const p = await live({ answers: { Replay: { value: exchange(12, { replayOf: 7 }) } } }, [7, 8]);
  await open(p, 7, { value: exchange(7, { replayable: false }) });
  assert.equal(await p.page.isDisabled('#replay-btn'), true);
  assert.equal(await p.shown('replay-reason'), true);
  assert.equal(await p.text('replay-reason'), "So'rov tanasi to'liq saqlanmagan, shuning uchun uni faqat tahrirlab yuborish mumkin.");
  assert.equal(await p.page.getAttribute('#replay-btn', 'aria-describedby'), 'replay-reason');
  await p.click('#edit-btn');
  await p.click('#edit-send');
  assert.equal((await calls(p, 'Replay')).length, 1);
  assert.notEqual((await calls(p, 'Replay'))[0][1], null);
  // The next detail that can be replayed has the button back.
  await open(p, 8, { value: exchange(8) });
  assert.equal(await p.page.isDisabled('#replay-btn'), false);
  assert.equal(await p.shown('replay-reason'), false);
  assert.equal(await p.page.getAttribute('#replay-btn', 'aria-describedby'), null);
  await p.close();
});

test('every error code is told in Uzbek, and a late answer for another row is dropped', async () => {
  const replayErrors = [
    ['no_such_exchange', "Bu so'rovning tafsilotlari endi saqlanmagan: ular yangi so'rovlarga joy bo'shatgan yoki tunnel to'xtatilgan."],
    ['body_incomplete', "So'rov tanasi to'liq saqlanmagan: uni faqat tahrirlab yuborish mumkin."],
    ['not_running', 'Tunnel ishlamayapti. Qayta yuborish uchun uni ishga tushiring.'],
    ['local_unreachable', "Saytingizga ulanib bo'lmadi. U kompyuterda ishlayotganini tekshiring."],
    ['bad_arguments', "So'rovni yuborib bo'lmadi: metod, manzil va sarlavhalarni tekshiring."],
    ['something_new', 'Kutilmagan xatolik yuz berdi.'],
  ];
  const p = await live({}, [7, 8, 9]);
  await open(p, 7, { value: exchange(7) });
  for (const [code, want] of replayErrors) {
    await p.set('Replay', { error: code });
    await p.click('#replay-btn');
    assert.equal(await p.text('replay-state'), want, code);
    assert.equal(await p.cls('replay-state'), 'replay-state bad');
    assert.deepEqual((await parts(p)).map((x) => x.title), ["So'rov", 'Javob'], 'no new answer');
  }
  for (const [code, want] of replayErrors.filter(([c]) => c === 'no_such_exchange' || c === 'bad_arguments')) {
    await open(p, 8, { error: code });
    assert.equal(await p.text('detail-note'), want, 'Exchange ' + code);
    assert.equal(await p.shown('detail-main'), false);
    await open(p, 7, { value: exchange(7) });
  }
  // Row 8's answer comes after row 9 was opened: row 9's detail stays.
  await p.set('Exchange', { hold: true });
  await open(p, 8);
  await open(p, 9);
  await p.settleCall('Exchange', { value: exchange(8, { request: Object.assign(exchange(0).request, { target: '/eight' }) }) });
  assert.equal(await p.text('detail-note'), 'Yuklanmoqda\u2026');
  await p.settleCall('Exchange', { value: exchange(9) });
  assert.equal(await p.page.textContent('#detail-summary .detail-line'), 'POST /hook?a=1');
  await p.close();
});

test('replays are marked in the log and left out of every figure', async () => {
  const p = await live({}, []);
  await p.emit('tunnel:request', event(1, { path: '/a', ms: 10 }));
  await p.emit('tunnel:request', event(2, { path: '/a', ms: 500, replay: true }));
  await p.emit('tunnel:request', event(3, { path: '/b', failed: true, status: 'no answer in time', replay: true }));
  await p.emit('tunnel:request', event(4, { path: '/c', ms: 20, replay: false }));
  await p.emit('tunnel:shed', { count: 10, failed: 0, ms: 300 });
  const rows = await p.page.evaluate(() => [...document.querySelectorAll('#requests .cell-path')].map((c) =>
    [c.textContent, !c.querySelector('.replay-mark').hidden]));
  assert.deepEqual(rows, [['/c', false], ['qayta/b', true], ['qayta/a', true], ['/a', false]]);
  assert.equal(await p.text('stat-count'), '12');
  assert.equal(await p.text('stat-avg'), '28 ms');  // (10 + 20 + 300) / 12: no 500
  // A replay's own detail says it is one.
  await p.set('Exchange', { value: exchange(2, { replayOf: 1 }) });
  await p.click('#requests .grid-row:nth-child(3)');
  assert.equal(await p.page.textContent('#detail-summary .replay-mark'), 'qayta');
  await p.close();
});

test('the capture switch: SetCapture, and rows without detail say so', async () => {
  const p = await live({ state: { tunnel: ONLINE, Capture: false }, answers: { SetCapture: { value: null } } }, [1]);
  const sw = p.page.getByRole('switch', { name: 'Tafsilotlarni saqlash' });
  assert.equal(await sw.getAttribute('aria-checked'), 'false', 'from AppState');
  await open(p, 1);
  assert.equal(await p.text('detail-note'), "Tafsilotlarni saqlash o'chiq, shuning uchun so'rovlarning tafsilotlari yo'q. " +
    'Ularni ko\'rish uchun \u00ABTafsilotlarni saqlash\u00BBni yoqing.');
  assert.equal(await p.page.getAttribute('#requests .grid-row', 'title'), "Tafsilot yo'q");
  await sw.click();
  await p.settle();
  assert.deepEqual(await calls(p, 'SetCapture'), [[true]]);
  assert.equal(await sw.getAttribute('aria-checked'), 'true');
  await p.emit('tunnel:request', event(2, { path: '/r2' }));
  // The row that came with capture off still has nothing; the new one has.
  await open(p, 1);
  assert.equal(await p.text('detail-note'), "Bu so'rovning tafsilotlari saqlanmagan.");
  await open(p, 2, { value: exchange(2) });
  assert.equal(await p.shown('detail-main'), true);
  assert.deepEqual(await calls(p, 'Exchange'), [[2]]);
  // Off again: what was kept is gone, the open detail too.
  await sw.click();
  await p.settle();
  assert.deepEqual(await calls(p, 'SetCapture'), [[true], [false]]);
  assert.equal(await p.shown('detail-main'), false);
  assert.match(await p.text('detail-note'), /^Tafsilotlarni saqlash o'chiq/);
  assert.deepEqual(await p.page.$$eval('#requests .grid-row', (rows) => rows.map((r) => r.title)), ["Tafsilot yo'q", "Tafsilot yo'q"]);
  // A refused switch stays as it was.
  await p.set('SetCapture', { error: 'something' });
  await sw.click();
  await p.settle();
  assert.equal(await sw.getAttribute('aria-checked'), 'false');
  assert.equal(await p.text('toast'), 'Kutilmagan xatolik yuz berdi.');
  await p.close();

  const q = await live({}, []);
  assert.equal(await q.page.getAttribute('#capture-btn', 'aria-checked'), 'true', 'on by default');
  await q.close();
});

test('keyboard: reach a row, open it, tab through the detail, Escape goes back to the row', async () => {
  const p = await live({ answers: { CopyText: { value: null } } }, [1, 2, 3]);
  await p.set('Exchange', { value: exchange(2, { answer: Object.assign(exchange(0).answer,
    { body: body('binary', { size: 8, kept: 8, hex: '00000000  89 50 4e 47 0d 0a 1a 0a  |.PNG....|' }) }) }) });
  await p.page.focus('#stop-btn');
  const tabs = [];
  for (let i = 0; i < 12 && !(await focusedId(p)).startsWith('row:'); i++) {
    await p.page.keyboard.press('Tab');
    tabs.push(await focusedId(p));
  }
  // One tab stop for the whole log: the newest row.
  assert.deepEqual(tabs.slice(-2), ['capture-btn', 'row:/r3']);
  await p.page.keyboard.press('ArrowDown');
  await p.page.keyboard.press('ArrowDown');
  await p.page.keyboard.press('ArrowUp');
  assert.equal(await focusedId(p), 'row:/r2');
  await p.page.keyboard.press('End');
  assert.equal(await focusedId(p), 'row:/r1');
  await p.page.keyboard.press('Home');
  await p.page.keyboard.press('ArrowDown');
  await p.page.keyboard.press('Enter');
  await p.settle();
  assert.equal(await focusedId(p), 'detail-title');
  assert.deepEqual(await calls(p, 'Exchange'), [[2]]);
  const order = [];
  for (let i = 0; i < 5; i++) {
    await p.page.keyboard.press('Tab');
    order.push(await p.page.evaluate(() => document.activeElement.id || document.activeElement.className));
  }
  // The hex dump scrolls sideways, so it takes the focus too.
  assert.deepEqual(order, ['detail-close', 'replay-btn', 'edit-btn', 'curl-btn', 'code hex']);
  // Live updates leave the focus where it is.
  await p.page.focus('#curl-btn');
  await p.emit('tunnel:request', event(4, { path: '/r4' }));
  assert.equal(await focusedId(p), 'curl-btn');
  // Escape in the edit form leaves the form; again, the detail.
  await p.page.focus('#edit-btn');
  await p.page.keyboard.press('Enter');
  await p.settle();
  assert.equal(await focusedId(p), 'edit-method');
  await p.page.keyboard.press('Escape');
  assert.equal(await focusedId(p), 'edit-btn');
  assert.equal(await p.shown('edit-form'), false);
  await p.page.keyboard.press('Escape');
  assert.equal(await p.shown('detail'), false);
  assert.equal(await focusedId(p), 'row:/r2');
  // Space opens too; the row keeps the focus while new rows come on top.
  await p.page.keyboard.press('Space');
  await p.settle();
  assert.equal(await p.shown('detail'), true);
  await p.page.keyboard.press('Escape');
  await p.emit('tunnel:request', event(5, { path: '/r5' }));
  assert.equal(await focusedId(p), 'row:/r2');
  assert.deepEqual(await p.page.$$eval('#requests .grid-row', (rows) => rows.map((r) => r.tabIndex)), [-1, -1, -1, 0, -1]);
  await p.close();
});

test('a focused row pushed out of the log hands the focus to the oldest row left', async () => {
  const p = await live({}, []);
  await p.page.evaluate((base) => {
    for (let i = 1; i <= 200; i++) window.__double.emit('tunnel:request', Object.assign({}, base, { id: i, path: '/r' + i }));
  }, event(0));
  await p.frame();
  await p.page.focus('#requests .grid-row:last-child');
  assert.equal(await focusedId(p), 'row:/r1');
  await p.emit('tunnel:request', event(201, { path: '/r201' }));
  assert.equal(await focusedId(p), 'row:/r2');
  assert.equal(await p.page.$$eval('#requests .grid-row', (rows) => rows.filter((r) => r.tabIndex === 0).length), 1);
  await p.close();
});

test('axe on the open detail with the edit form and a replay beside it', async () => {
  const p = await live({ answers: { Replay: { value: exchange(12, { replayOf: 7 }) } } }, [7]);
  await p.emit('tunnel:request', event(12, { path: '/r12', replay: true }));
  await open(p, 7, { value: exchange(7, { answer: Object.assign(exchange(0).answer,
    { body: body('binary', { size: 8, kept: 8, hex: '00000000  89 50 4e 47 0d 0a 1a 0a  |.PNG....|' }) }),
  request: Object.assign(exchange(0).request, { body: body('form', { size: 3, kept: 3, fields: [['a', '1']] }) }) }) });
  await p.click('#replay-btn');
  await p.click('#edit-btn');
  const found = await axe(p);
  const bad = found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(bad, [], JSON.stringify(found, null, 1));
  const region = p.page.getByRole('region', { name: "So'rov tafsilotlari" });
  assert.equal(await region.getByRole('heading', { level: 2 }).textContent(), "So'rov tafsilotlari");
  for (const name of ['Yopish', 'Qayta yuborish', 'Tahrirlab yuborish', "curl'ni nusxalash", 'Yuborish', 'Bekor qilish']) {
    assert.equal(await region.getByRole('button', { name, exact: true }).count(), 1, name);
  }
  for (const label of ['Metod', 'Manzil', 'Sarlavhalar', 'Tana']) {
    assert.equal(await region.getByLabel(label, { exact: true }).count(), 1, label);
  }
  await p.close();
});

for (const size of [{ width: 1120, height: 720, tag: '1120x720' }, { width: 960, height: 620, tag: '960x620' }]) {
  test(`the detail at ${size.tag}: beside the log, inside the window; screenshots`, async () => {
    const p = await openSignedIn(env, { width: size.width, height: size.height, state: { tunnel: ONLINE },
      answers: { Replay: { value: exchange(12, { replayOf: 7, answer: { version: 'HTTP/1.1', status: 404, reason: 'Not Found',
        headers: [['Content-Type', 'text/html; charset=utf-8'], ['Content-Length', '9']], body: body('text', { size: 9, kept: 9, text: 'Not Found' }) },
      statusMs: 2.1, totalMs: 2.4 }) } } });
    const rows = [['GET', '/', '200 OK', 12], ['GET', '/assets/app-4f3a9c.js', '200 OK', 8],
      ['POST', '/api/login', '401 Unauthorized', 41], ['GET', '/health', '502 local site unreachable', 1],
      ['POST', '/hook?a=1', '200 OK', 40]];
    for (const [i, [method, path, status, ms]] of rows.entries()) {
      await p.emit('tunnel:request', { id: i + 3, time: T0 - (rows.length - i) * 7000, method, path, status, failed: status.startsWith('502'), ms });
    }
    await p.set('Exchange', { value: exchange(7) });
    await p.click('#requests .grid-row:nth-child(1)');
    await p.shot(`inspect-${size.tag}`);
    await p.click('#replay-btn');
    await p.emit('tunnel:request', { id: 12, time: T0, method: 'POST', path: '/hook?a=1', status: '404 Not Found', failed: false, ms: 2, replay: true });
    await p.shot(`inspect-replay-${size.tag}`);
    await p.click('#edit-btn');
    await p.shot(`inspect-edit-${size.tag}`);
    const box = await p.page.evaluate(() => {
      const r = (s) => document.querySelector(s).getBoundingClientRect();
      const m = document.querySelector('.main');
      const d = document.getElementById('detail-scroll');
      return { log: r('.table-card'), detail: r('#detail'), path: r('#requests .cell-path').width,
        sideScroll: m.scrollWidth > m.clientWidth, detailScroll: d.scrollHeight > d.clientHeight };
    });
    assert.equal(Math.round(box.log.top), Math.round(box.detail.top), 'beside the log');
    assert.ok(box.log.top >= 0 && box.detail.bottom <= size.height && box.log.bottom <= size.height, 'inside the window');
    assert.ok(box.detail.height >= size.height - 64 - 1, 'the window\'s height: ' + box.detail.height);
    assert.deepEqual([box.sideScroll, box.detailScroll], [false, true], 'the detail scrolls in itself');
    assert.ok(box.path >= 120, 'the path keeps its room: ' + box.path);
    // Closed, the log has its five columns back at full width.
    await p.click('#detail-close');
    assert.equal(await p.page.evaluate(() => [...document.querySelector('#requests .grid-row').children]
      .filter((c) => c.getClientRects().length).length), 5);
    await p.close();
  });
}
