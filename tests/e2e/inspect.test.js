'use strict';
// A captured exchange in the real window: a visitor's JSON request through
// the tunnel to a local site that records what it is sent, its detail opened
// from the log, and the request sent again, edited and as it was, straight
// to the site: the new answer beside the original, replays marked in the log
// and left out of its figures; then a body kept only in part, the site gone,
// and Stop. Steps run in order; after a failed step the rest are skipped.
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { By } = require('selenium-webdriver');
const h = require('./harness');

const EMAIL = 'nodira.karimova@example.test';
const NAME = 'tafsilot';
const PATH = '/api/hook?manba=e2e';
const SENT = JSON.stringify({ ism: 'Ali', yosh: 30, teglar: ['a', 'b'] });
// Typed into the edit form: not ASCII, so its length in bytes is not its
// length in characters.
const EDITED = '{"ism":"Gʻulom","shahar":"Toshkent"}';
const pretty = (text) => JSON.stringify(JSON.parse(text), null, 2);

let fx, site, app, firstId;

// A local site that keeps what it is sent (at most 20 requests of 512 KiB
// each) and answers 201 with how many it has kept.
function startRecordingSite() {
  const seen = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    let size = 0;
    req.on('data', (d) => {
      size += d.length;
      if (size > 512 * 1024) req.destroy();
      else chunks.push(d);
    });
    req.on('end', () => {
      if (seen.length < 20) seen.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString('utf8') });
      const body = JSON.stringify({ saved: seen.length });
      res.writeHead(201, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
    });
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve({ server, seen, port: server.address().port }));
  });
}

function stopSite() {
  if (!site.server.listening) return;
  site.server.closeAllConnections();
  site.server.close();
}

before(async () => {
  fx = new h.Fixture('inspect');
  await fx.startDisplay();
  await fx.startDevserver();
  site = await startRecordingSite();
});
after(async () => {
  if (app) {
    // A running tunnel would hold the window's closing on a question.
    await app.bridge('Stop').catch(() => {});
    await app.quit();
  }
  if (site) stopSite();
  if (fx) await fx.close();
});

const step = h.steps(() => app);

const until = (fn, what, ms = 10000) => h.until(fn, ms, what);
const within = (p, what) => h.within(10000, p, what);
const host = () => `${NAME}.localhost:${fx.server.publicPort}`;

// A screenshot once the page has painted what the test just did.
async function shot(name) {
  await app.page('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
  return app.shot(name);
}

// The log as the page shows it, newest first.
function tableRows() {
  return app.page(`return [...document.querySelectorAll('#requests .grid-row')].map((r) => {
    const mark = r.querySelector('.replay-mark');
    return { method: r.querySelector('.cell-method').textContent, path: r.querySelector('.cell-path').lastChild.textContent,
      status: r.querySelector('.status').textContent, replay: !mark.hidden && mark.textContent === 'qayta' };
  });`);
}

// The request events behind the log's rows, newest first.
function records() {
  return app.page("return [...document.querySelectorAll('#requests .grid-row')].map((r) => r.dataReq);");
}

// Opens the row of the log at `index` (0: the newest), or of the record
// with this id.
async function openRow(index, id) {
  if (id !== undefined) index = (await records()).findIndex((r) => r.id === id);
  const rows = await app.driver.findElements(By.css('#requests .grid-row'));
  await within(rows[index].click(), `click row ${index}`);
  await app.waitShown('detail-main');
}

// The open detail: its summary, and each part (the request, then the
// answers) with its first line, status, headers, body's description and text.
function detailShown() {
  return app.page(`const q = (root, sel) => { const e = root.querySelector(sel); return e ? e.textContent : null; };
    const sub = (p, title) => [...p.querySelectorAll('.detail-sub')].find((s) => q(s, 'h4') === title);
    return {
      summary: q(document, '#detail-summary .detail-line'),
      replayMark: !!document.querySelector('#detail-summary .replay-mark'),
      sideBySide: document.querySelector('#detail-content .answers').classList.contains('two'),
      parts: [...document.querySelectorAll('#detail-content .detail-part')].map((p) => {
        const body = sub(p, 'Tana');
        return {
          title: q(p, 'h3'), line: q(p, '.detail-line'), status: q(p, '.detail-line .status'), sent: q(p, '.sent'),
          headers: [...p.querySelectorAll('dl.headers > div')].map((d) => [q(d, 'dt'), q(d, 'dd')]),
          about: body && q(body, 'p.muted'), body: body && q(body, 'pre.code'),
        };
      }),
    };`);
}

step('the tunnel starts in the window, forwarding to the recording site, with capture on', async () => {
  app = await fx.launch(fx.home('user'), { PELLOWBANK_SERVER: fx.server.api, PELLOWBANK_DEV_EMAIL: EMAIL });
  await app.click('google-btn');
  await app.waitShown('shell');
  await app.waitText('name-suffix', '.localhost');
  await app.type('port', String(site.port));
  await app.type('name', NAME);
  await app.waitText('name-msg', "Bo'sh");
  await app.click('start-btn');
  await app.waitText('live-pill', 'Ishlayapti', 15000);
  assert.equal((await app.bridge('State')).Capture, true);
  assert.equal(await app.el('capture-btn').getAttribute('aria-checked'), 'true');
});

step("a visitor's JSON POST opens from its row: the body as pretty JSON, the answer's status and body", async () => {
  const r = await h.visit(fx.server.publicPort, host(), PATH, 'POST', { body: SENT, headers: { 'Content-Type': 'application/json' } });
  assert.deepEqual([r.status, r.body], [201, '{"saved":1}']);
  assert.deepEqual(site.seen.map((s) => [s.method, s.url, s.body]), [['POST', PATH, SENT]]);
  await app.waitText('stat-count', '1');
  assert.deepEqual(await tableRows(), [{ method: 'POST', path: PATH, status: '201 Created', replay: false }]);
  const [rec] = await records();
  assert.ok(Number.isInteger(rec.id) && rec.id > 0, `the event's id: ${rec.id}`);
  assert.equal('replay' in rec, false, 'a visitor\'s request is not marked');
  firstId = rec.id;

  await openRow(0);
  const d = await detailShown();
  assert.equal(d.summary, `POST ${PATH}`);
  assert.equal(d.replayMark, false);
  assert.equal(d.sideBySide, false);
  assert.deepEqual(d.parts.map((p) => p.title), ["So'rov", 'Javob']);
  const [req, answer] = d.parts;
  assert.equal(req.line, `POST ${PATH} HTTP/1.1`);
  assert.ok(req.headers.some(([n, v]) => n.toLowerCase() === 'content-type' && v === 'application/json'), JSON.stringify(req.headers));
  assert.ok(req.headers.some(([n, v]) => n.toLowerCase() === 'host' && v === host()), JSON.stringify(req.headers));
  assert.equal(req.about, `JSON · ${SENT.length} B`);
  assert.equal(req.body, pretty(SENT));
  assert.equal(answer.status, '201 Created');
  assert.equal(answer.body, '{\n  "saved": 1\n}');
  await shot('detail-original');
});

let avgBefore;
step('sent again edited: the site gets the edited body, the new answer shows beside the original', async () => {
  avgBefore = await app.text('stat-avg');
  await app.click('edit-btn');
  await app.waitShown('edit-form');
  assert.equal(await app.el('edit-method').getAttribute('value'), 'POST');
  assert.equal(await app.el('edit-target').getAttribute('value'), PATH);
  assert.equal(await app.el('edit-body').getAttribute('value'), pretty(SENT));
  const headers = await app.el('edit-headers').getAttribute('value');
  assert.match(headers, /^Content-Type: application\/json$/mi);
  assert.doesNotMatch(headers, /^content-length:/mi, 'the length is set anew for the edited body');
  await app.type('edit-body', EDITED);
  await app.click('edit-send');
  await app.waitText('replay-state', /^Yangi javob: 201 Created · [\d,]+ ms$/);

  assert.equal(site.seen.length, 2, 'the site got the replay');
  const got = site.seen[1];
  assert.deepEqual([got.method, got.url, got.body], ['POST', PATH, EDITED]);
  assert.equal(got.headers['content-length'], String(Buffer.byteLength(EDITED)));
  assert.equal(got.headers['content-type'], 'application/json');
  assert.equal(got.headers.host, host(), 'the edit kept the Host it was shown');

  const d = await detailShown();
  assert.equal(d.sideBySide, true);
  assert.deepEqual(d.parts.map((p) => [p.title, p.status, p.body, p.sent]), [
    ["So'rov", null, pretty(SENT), null],
    ['Avvalgi javob', '201 Created', '{\n  "saved": 1\n}', null],
    ['Yangi javob', '201 Created', '{\n  "saved": 2\n}', null],
  ]);
  // Its row comes with the request event, marked, and is not counted.
  await until(async () => (await tableRows()).length === 2, 'the replay in the log');
  assert.deepEqual(await tableRows(), [
    { method: 'POST', path: PATH, status: '201 Created', replay: true },
    { method: 'POST', path: PATH, status: '201 Created', replay: false },
  ]);
  const [replayed] = await records();
  assert.equal(replayed.replay, true);
  assert.ok(replayed.id > firstId, `a new id: ${replayed.id} after ${firstId}`);
  assert.equal(await app.text('stat-count'), '1');
  assert.equal(await app.text('stat-avg'), avgBefore);
  // The form stays open for another try; closed, the answers are in sight.
  await app.click('edit-cancel');
  await app.page("document.querySelector('#detail-content .answers').scrollIntoView();");
  await shot('detail-replay-beside-original');
});

step("the replay's row opens its own detail: marked, with the edited request", async () => {
  await openRow(0);
  const d = await detailShown();
  assert.equal(d.replayMark, true);
  assert.equal(d.parts[0].body, pretty(EDITED));
  assert.equal(d.parts[0].about, `JSON · ${Buffer.byteLength(EDITED)} B`);
  assert.equal(d.parts[1].status, '201 Created');
  const [replayed] = await records();
  const x = await app.bridge('Exchange', replayed.id);
  assert.deepEqual([x.id, x.replayOf, x.state, x.request.body.text], [replayed.id, firstId, 'done', pretty(EDITED)]);
});

step('"Qayta yuborish" on the original sends it as the site first got it, again uncounted', async () => {
  await openRow(1);
  assert.equal((await detailShown()).replayMark, false);
  await app.click('replay-btn');
  await app.waitText('replay-state', /^Yangi javob: 201 Created · /);
  assert.equal(site.seen.length, 3);
  assert.deepEqual(site.seen[2], site.seen[0], 'the same method, target, headers and body');
  assert.equal((await detailShown()).parts[2].body, '{\n  "saved": 3\n}');
  await until(async () => (await tableRows()).length === 3, 'the second replay in the log');
  assert.deepEqual((await tableRows()).map((r) => r.replay), [true, true, false]);
  assert.equal(await app.text('stat-count'), '1');
  assert.equal(await app.text('stat-avg'), avgBefore);
});

step('a body kept only in part can be sent again only edited', async () => {
  const big = 'x'.repeat(300 * 1024);
  const r = await h.visit(fx.server.publicPort, host(), '/upload', 'PUT', { body: big, headers: { 'Content-Type': 'text/plain' } });
  assert.equal(r.status, 201);
  await app.waitText('stat-count', '2');
  await openRow(0);
  assert.equal(await app.el('replay-btn').isEnabled(), false);
  assert.equal(await app.shown('replay-reason'), true);
  assert.equal(await app.page(`return [...document.querySelectorAll('#detail-content .detail-part')][0]
    .querySelector('.note').textContent;`), 'Tananing faqat boshi saqlangan: 64 KB / 300 KB.');
  const [rec] = await records();
  await assert.rejects(app.bridge('Replay', rec.id, null), /page: body_incomplete$/);
  assert.equal(site.seen.length, 4, 'nothing sent');
});

step('with the site gone, sending again says so and adds nothing to the log', async () => {
  stopSite();
  await openRow(undefined, firstId);
  await app.click('replay-btn');
  await app.waitText('replay-state', "Saytingizga ulanib bo'lmadi. U kompyuterda ishlayotganini tekshiring.");
  assert.match(await app.el('replay-state').getAttribute('class'), /\bbad\b/);
  assert.equal(site.seen.length, 4);
  await h.sleep(500);  // a request event would be drawn by now
  assert.equal((await tableRows()).length, 4);
  assert.equal(await app.text('stat-count'), '2');
});

step('stopping the tunnel clears what was kept', async () => {
  assert.equal((await app.bridge('Exchange', firstId)).id, firstId);
  await app.click('stop-btn');
  await app.waitShown('setup', 15000);
  await assert.rejects(app.bridge('Exchange', firstId), /page: no_such_exchange$/);
});
