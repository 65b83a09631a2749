'use strict';
// The tunnel view: the setup fields, the name check, start and stop, and how
// each status record shows.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setup, openSignedIn, idle, T0 } = require('./harness');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

const PORT_INVALID = "Port 1 dan 65535 gacha bo'lsin.";
const NAME_INVALID = 'Nom 3\u201332 belgi: kichik lotin harflari, raqamlar va chiziqcha.';
const TAKEN = 'Bu nom band.';

async function verdict(p) {
  return p.page.evaluate(() => {
    const m = document.getElementById('name-msg');
    const g = document.getElementById('name-group');
    return {
      text: m.hidden ? null : m.textContent,
      msgClass: m.className,
      group: ['bad', 'good'].filter((c) => g.classList.contains(c)).join(' '),
      chips: [...document.querySelectorAll('#suggestions .chip')].map((b) => b.textContent),
      chipsShown: !document.getElementById('suggestions').hidden,
    };
  });
}

async function setupError(p) {
  return (await p.shown('setup-error')) ? p.text('setup-error') : null;
}

test('typing cleans the port and the name and clears a start error', async () => {
  const p = await openSignedIn(env);
  await p.page.evaluate(() => {
    const e = document.getElementById('setup-error');
    e.textContent = 'old';
    e.hidden = false;
  });
  await p.page.type('#port', 'a8b0:8x0');
  assert.equal(await p.page.inputValue('#port'), '8080');
  assert.equal(await setupError(p), null);
  await p.page.type('#port', '12345');
  assert.equal(await p.page.inputValue('#port'), '80801', 'at most 5 characters');

  await p.page.evaluate(() => { document.getElementById('setup-error').hidden = false; });
  await p.page.type('#name', 'My_Site!');
  assert.equal(await p.page.inputValue('#name'), 'mysite');
  assert.equal(await setupError(p), null);
  await p.page.fill('#name', 'a'.repeat(40));
  assert.equal((await p.page.inputValue('#name')).length, 32);
  await p.close();
});

test('the name check runs once, 400 ms after the last keystroke', async () => {
  const p = await openSignedIn(env);
  for (const ch of 'shop') {
    await p.page.type('#name', ch);
    await p.tick(300);
  }
  assert.deepEqual(await p.calls('CheckName'), []);
  await p.tick(99);
  assert.deepEqual(await p.calls('CheckName'), []);
  await p.tick(1);
  assert.deepEqual((await p.calls('CheckName')).map((c) => c.args), [['shop']]);
  assert.deepEqual(await verdict(p),
    { text: "Bo'sh", msgClass: 'field-msg good', group: 'good', chips: [], chipsShown: false });
  await p.close();
});

test('name verdicts from the service', async () => {
  const cases = [
    {
      answer: { value: { name: 'shop', available: false, code: 'name_taken', suggestions: ['shop-1', 'shop2'] } },
      want: { text: TAKEN + " Bo'sh nomlar:", msgClass: 'field-msg bad', group: 'bad', chips: ['shop-1', 'shop2'], chipsShown: true },
    },
    {
      answer: { value: { name: 'shop', available: false, code: 'name_taken' } },
      want: { text: TAKEN, msgClass: 'field-msg bad', group: 'bad', chips: [], chipsShown: false },
    },
    {
      answer: { value: { name: 'shop', available: false, code: 'name_reserved', suggestions: [] } },
      want: { text: "Bu nomdan foydalanib bo'lmaydi.", msgClass: 'field-msg bad', group: 'bad', chips: [], chipsShown: false },
    },
    {
      answer: { value: { name: 'shop', available: false } },
      want: { text: 'Kutilmagan xatolik yuz berdi.', msgClass: 'field-msg bad', group: 'bad', chips: [], chipsShown: false },
    },
    {
      answer: { value: { name: 'shop', available: true } },
      want: { text: "Bo'sh", msgClass: 'field-msg good', group: 'good', chips: [], chipsShown: false },
    },
  ];
  const p = await openSignedIn(env);
  for (const c of cases) {
    await p.set('CheckName', c.answer);
    await p.page.fill('#name', 'shop');
    await p.tick(400);
    assert.deepEqual(await verdict(p), c.want, JSON.stringify(c.answer));
  }
  // Emptying the field clears the verdict without asking.
  const asked = (await p.calls('CheckName')).length;
  await p.page.fill('#name', '');
  await p.tick(400);
  assert.deepEqual(await verdict(p), { text: null, msgClass: 'field-msg', group: '', chips: [], chipsShown: false });
  assert.equal((await p.calls('CheckName')).length, asked);
  await p.close();
});

test('a suggestion or a name from the names card is checked at once', async () => {
  const p = await openSignedIn(env, { answers: { CheckName: [
    { value: { name: 'shop', available: false, code: 'name_taken', suggestions: ['shop-1', 'shop2'] } },
    { value: { name: 'shop2', available: true } },
  ] } });
  await p.page.fill('#name', 'shop');
  await p.tick(400);
  await p.click('#suggestions .chip >> nth=1');
  await p.tick(0);
  assert.equal(await p.page.inputValue('#name'), 'shop2');
  assert.deepEqual((await p.calls('CheckName')).map((c) => c.args[0]), ['shop', 'shop2']);
  assert.equal((await verdict(p)).text, "Bo'sh");

  await p.click('#my-names .btn-small >> nth=1');
  await p.tick(0);
  assert.equal(await p.page.inputValue('#name'), 'beta');
  assert.deepEqual((await p.calls('CheckName')).map((c) => c.args[0]), ['shop', 'shop2', 'beta']);
  await p.close();
});

test('only the latest name check counts', async () => {
  const p = await openSignedIn(env, { answers: { CheckName: { hold: true } } });
  await p.page.type('#name', 'abc');
  await p.tick(400);
  await p.page.type('#name', 'd');
  await p.tick(400);
  assert.deepEqual((await p.calls('CheckName')).map((c) => c.args[0]), ['abc', 'abcd']);
  // The older answer arriving first shows nothing.
  await p.settleCall('CheckName', { value: { name: 'abc', available: false, code: 'name_taken', suggestions: ['x-1'] } });
  assert.deepEqual(await verdict(p), { text: null, msgClass: 'field-msg', group: '', chips: [], chipsShown: false });
  await p.settleCall('CheckName', { value: { name: 'abcd', available: true } });
  assert.equal((await verdict(p)).text, "Bo'sh");

  // A newer answer first, then the overtaken one: the newer verdict stays.
  await p.page.type('#name', 'e');
  await p.tick(400);
  await p.page.type('#name', 'f');
  await p.tick(400);
  await p.settleCall('CheckName', { value: { name: 'abcdef', available: true } }, true);
  await p.settleCall('CheckName', { value: { name: 'abcde', available: false, code: 'name_taken' } });
  assert.equal((await verdict(p)).text, "Bo'sh");
  await p.close();
});

test('the start\'s own check overtakes one still waiting', async () => {
  const p = await openSignedIn(env, { answers: { CheckName: { hold: true } } });
  await p.page.fill('#port', '3000');
  await p.page.fill('#name', 'mysite');
  await p.tick(400);
  await p.click('#start-btn');
  assert.equal(await p.page.evaluate(() => window.__double.heldCount('CheckName')), 2);
  await p.settleCall('CheckName', { value: { available: true } }, true);
  assert.deepEqual((await p.calls('Start')).map((c) => c.args), [[3000, 'mysite']]);
  await p.settleCall('CheckName', { value: { available: false, code: 'name_taken' } });
  assert.equal((await verdict(p)).text, "Bo'sh");
  await p.close();
});

test('a failed name check shows a toast even when overtaken', async () => {
  const p = await openSignedIn(env, { answers: { CheckName: { hold: true } } });
  await p.page.type('#name', 'abc');
  await p.tick(400);
  await p.page.type('#name', 'd');
  await p.tick(400);
  await p.settleCall('CheckName', { error: 'network' });
  assert.equal(await p.text('toast'), "Serverga ulanib bo'lmadi. Internetni tekshiring.");
  assert.equal(await p.shown('toast'), true);
  assert.equal((await verdict(p)).text, null);
  await p.close();
});

test('start refuses a bad port or an empty name without any call', async () => {
  const cases = [
    { port: '', name: 'mysite', error: PORT_INVALID, focus: 'port' },
    { port: '0', name: 'mysite', error: PORT_INVALID, focus: 'port' },
    { port: '65536', name: 'mysite', error: PORT_INVALID, focus: 'port' },
    { port: '99999', name: '', error: PORT_INVALID, focus: 'port' },
    { port: '3000', name: '', error: null, focus: 'name', verdict: 'Sayt uchun nom yozing.' },
    { port: '3000', name: '   ', error: null, focus: 'name', verdict: 'Sayt uchun nom yozing.' },
    { port: '3000', name: 'ab', error: null, focus: 'start-btn', verdict: NAME_INVALID },
    { port: '3000', name: 'xn--abc', error: null, focus: 'start-btn', verdict: NAME_INVALID },
  ];
  const p = await openSignedIn(env);
  await p.clearCalls();
  for (const c of cases) {
    await p.page.evaluate(({ port, name }) => {
      document.getElementById('port').value = port;
      document.getElementById('name').value = name;
    }, c);
    await p.click('#start-btn');
    const label = JSON.stringify(c);
    assert.equal(await setupError(p), c.error, label);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), c.focus, label);
    if (c.verdict) {
      assert.deepEqual([(await verdict(p)).text, (await verdict(p)).group], [c.verdict, 'bad'], label);
    }
  }
  assert.deepEqual(await p.calls(), []);
  assert.equal(await p.page.evaluate(() => localStorage.getItem('pb.port')), null);
  await p.close();
});

test('start checks the name, saves the settings, resets the log and calls Start', async () => {
  const p = await openSignedIn(env, { answers: { Start: { hold: true } } });
  await p.emit('tunnel:request', { time: T0, method: 'GET', path: '/', status: '200 OK', failed: false, ms: 5 });
  assert.equal(await p.text('stat-count'), '1');
  await p.page.fill('#port', '00080');
  await p.page.fill('#name', ' MySite ');
  await p.tick(400);
  await p.clearCalls();
  await p.page.press('#name', 'Enter');
  await p.settle();
  assert.deepEqual((await p.calls()).map((c) => [c.method, c.args]),
    [['CheckName', ['mysite']], ['Start', [80, 'mysite']]]);
  assert.deepEqual(await p.page.evaluate(() => [localStorage.getItem('pb.port'), localStorage.getItem('pb.name')]),
    ['80', 'mysite']);
  assert.equal(await p.text('stat-count'), '0');
  assert.equal(await p.text('stat-avg'), '\u2014');
  assert.equal(await p.text('requests'), "Hozircha so'rov yo'q. Manzilni brauzerda oching.");
  assert.equal(await p.page.isDisabled('#start-btn'), true);
  // Enter while the button is disabled starts nothing more.
  await p.page.press('#port', 'Enter');
  await p.settle();
  assert.equal((await p.calls('Start')).length, 1);
  // The first status record enables it again.
  await p.status({ state: 'connecting', name: 'mysite', port: 80, url: '' });
  assert.equal(await p.page.isEnabled('#start-btn'), true);
  await p.settleCall('Start', { value: null });
  await p.close();
});

test('start stops on a taken name and goes on when the check fails', async () => {
  const p = await openSignedIn(env, { answers: {
    CheckName: { value: { available: false, code: 'name_taken', suggestions: ['mysite-2'] } },
  } });
  await p.page.fill('#port', '3000');
  await p.page.fill('#name', 'mysite');
  await p.click('#start-btn');
  assert.deepEqual(await p.calls('Start'), []);
  assert.equal((await verdict(p)).text, TAKEN + " Bo'sh nomlar:");

  await p.set('CheckName', { error: 'internal' });
  await p.click('#start-btn');
  assert.equal(await p.text('toast'), "Serverda xatolik. Birozdan keyin qayta urinib ko'ring.");
  assert.deepEqual((await p.calls('Start')).map((c) => c.args), [[3000, 'mysite']]);
  await p.close();
});

test('a rejected Start shows its message and enables the button again', async () => {
  const p = await openSignedIn(env, { answers: { Start: { error: 'port_invalid' } } });
  await p.page.fill('#port', '3000');
  await p.page.fill('#name', 'mysite');
  await p.click('#start-btn');
  assert.equal(await setupError(p), PORT_INVALID);
  assert.equal(await p.page.isEnabled('#start-btn'), true);
  // Editing either field hides it.
  await p.page.type('#name', 'x');
  assert.equal(await setupError(p), null);
  await p.close();
});

test('a second submit while the first is still checking does not start twice', async () => {
  const p = await openSignedIn(env, { answers: { CheckName: { hold: true } } });
  await p.page.fill('#port', '3000');
  await p.page.fill('#name', 'mysite');
  await p.click('#start-btn');
  await p.page.press('#name', 'Enter');
  await p.settle();
  assert.equal(await p.page.evaluate(() => window.__double.heldCount('CheckName')), 1);
  await p.settleCall('CheckName', { value: { available: true } });
  assert.equal((await p.calls('Start')).length, 1);
  await p.close();
});

async function live(p) {
  return p.page.evaluate(() => {
    const $ = (i) => document.getElementById(i);
    return {
      panel: $('live').hidden ? 'setup' : 'live',
      setupShown: !$('setup').hidden,
      pill: $('live').hidden ? null : [$('live-pill').className, $('live-pill').textContent],
      url: $('live-url').textContent,
      sub: $('live').hidden ? null : $('live-sub').textContent,
      dot: !$('nav-dot').hidden,
      name: $('live').hidden ? null : $('live-name').textContent,
    };
  });
}

test('every tunnel state shows as its table says', async () => {
  const p = await openSignedIn(env);
  const base = { name: 'mysite', port: 3000, url: '' };
  const steps = [
    {
      status: { state: 'connecting' },
      want: { panel: 'live', setupShown: false, pill: ['pill wait', 'Ulanmoqda\u2026'],
        url: 'https://mysite.tun.example', sub: '\u2192 localhost:3000', dot: false, name: 'mysite' },
      loads: 0,
    },
    {
      status: { state: 'online', url: 'https://mysite.edge.tun.example', since: T0 - 5 * 60e3 },
      want: { panel: 'live', setupShown: false, pill: ['pill online', 'Ishlayapti'],
        url: 'https://mysite.edge.tun.example',
        sub: '\u2192 localhost:3000 ga uzatilmoqda \u00B7 5 daqiqadan beri', dot: true, name: 'mysite' },
      loads: 1,
    },
    {
      status: { state: 'online', url: 'https://mysite.edge.tun.example', since: T0 - 125 * 60e3 },
      want: { panel: 'live', setupShown: false, pill: ['pill online', 'Ishlayapti'],
        url: 'https://mysite.edge.tun.example',
        sub: '\u2192 localhost:3000 ga uzatilmoqda \u00B7 2 soatdan beri', dot: true, name: 'mysite' },
      loads: 0,
    },
    {
      status: { state: 'offline', code: 'network', retryIn: 4 },
      want: { panel: 'live', setupShown: false, pill: ['pill wait', 'Aloqa uzildi \u00B7 qayta ulanmoqda'],
        url: 'https://mysite.edge.tun.example', sub: '\u2192 localhost:3000', dot: false, name: 'mysite' },
      loads: 0,
    },
    {
      status: { state: 'connecting' },
      want: { panel: 'live', setupShown: false, pill: ['pill wait', 'Ulanmoqda\u2026'],
        url: 'https://mysite.edge.tun.example', sub: '\u2192 localhost:3000', dot: false, name: 'mysite' },
      loads: 0,
    },
    {
      status: { state: 'online', url: '', since: T0 },
      want: { panel: 'live', setupShown: false, pill: ['pill online', 'Ishlayapti'],
        url: 'https://mysite.tun.example',
        sub: '\u2192 localhost:3000 ga uzatilmoqda \u00B7 hozirgina', dot: true, name: 'mysite' },
      loads: 1,
    },
    {
      status: { state: 'idle' },
      want: { panel: 'setup', setupShown: true, pill: null, url: '', sub: null, dot: false, name: null },
      loads: 1,
    },
    {
      status: { state: 'rejected', code: 'replaced' },
      want: { panel: 'setup', setupShown: true, pill: null, url: '', sub: null, dot: false, name: null },
      error: 'Bu nom boshqa oynada yoki kompyuterda ochildi.',
      loads: 0,
    },
    {
      status: { state: 'online', url: 'https://mysite.tun.example', since: T0 },
      want: { panel: 'live', setupShown: false, pill: ['pill online', 'Ishlayapti'],
        url: 'https://mysite.tun.example', sub: '\u2192 localhost:3000 ga uzatilmoqda \u00B7 hozirgina',
        dot: true, name: 'mysite' },
      loads: 1,
    },
    {
      status: { state: 'rejected', code: 'revoked' },
      want: { panel: 'setup', setupShown: true, pill: null, url: '', sub: null, dot: false, name: null },
      error: "Tunnel yopildi: nom bo'shatildi yoki kompyuter hisobdan chiqarildi.",
      loads: 1,
    },
  ];
  for (const step of steps) {
    const before = (await p.calls('Me')).length;
    await p.status(Object.assign({}, base, step.status));
    const label = JSON.stringify(step.status);
    assert.deepEqual(await live(p), step.want, label);
    assert.equal((await p.calls('Me')).length - before, step.loads, label + ': account loads');
    if (step.error) assert.equal(await setupError(p), step.error, label);
  }
  await p.close();
});

test('a refused name shows under the name field with its free names', async () => {
  const p = await openSignedIn(env);
  await p.status({ state: 'connecting', name: 'shop', port: 3000, url: '' });
  await p.status({ state: 'rejected', name: 'shop', port: 3000, url: '', code: 'name_taken',
    suggestions: ['shop-1', 'shop-2'] });
  assert.deepEqual(await verdict(p), { text: TAKEN + " Bo'sh nomlar:", msgClass: 'field-msg bad',
    group: 'bad', chips: ['shop-1', 'shop-2'], chipsShown: true });
  assert.equal(await setupError(p), null);
  assert.equal(await p.shown('setup'), true);
  await p.click('#suggestions .chip >> nth=0');
  await p.tick(0);
  assert.equal(await p.page.inputValue('#name'), 'shop-1');
  assert.deepEqual((await p.calls('CheckName')).map((c) => c.args[0]), ['shop-1']);
  await p.close();
});

test('connecting before the account loads: no address, copy and open do nothing', async () => {
  const p = await openSignedIn(env, { answers: { Me: { hold: true } } });
  await p.status({ state: 'connecting', name: 'mysite', port: 3000, url: '' });
  assert.equal(await p.text('live-url'), '');
  await p.click('#copy-btn');
  await p.click('#open-btn');
  assert.deepEqual(await p.calls('CopyText'), []);
  assert.deepEqual(await p.calls('OpenURL'), []);
  assert.equal(await p.text('copy-label'), 'Nusxalash');
  await p.close();
});

test('copy shows its feedback for 1.5 s; a failed copy shows nothing; open opens outside', async () => {
  const p = await openSignedIn(env);
  await p.status({ state: 'online', name: 'mysite', port: 3000, url: 'https://mysite.tun.example', since: T0 });
  await p.click('#copy-btn');
  assert.deepEqual((await p.calls('CopyText')).map((c) => c.args), [['https://mysite.tun.example']]);
  assert.equal(await p.text('copy-label'), 'Nusxalandi');
  await p.tick(1499);
  assert.equal(await p.text('copy-label'), 'Nusxalandi');
  await p.tick(1);
  assert.equal(await p.text('copy-label'), 'Nusxalash');

  await p.set('CopyText', { error: 'clipboard busy' });
  await p.click('#copy-btn');
  assert.equal(await p.text('copy-label'), 'Nusxalash');
  assert.equal(await p.shown('toast'), false);

  const url = p.page.url();
  await p.click('#open-btn');
  assert.deepEqual((await p.calls('OpenURL')).map((c) => c.args), [['https://mysite.tun.example']]);
  assert.equal(p.page.url(), url);
  await p.close();
});

test('stop: the button waits for Stop to answer', async () => {
  const p = await openSignedIn(env, { answers: { Stop: { hold: true } } });
  await p.status({ state: 'online', name: 'mysite', port: 3000, url: 'https://mysite.tun.example', since: T0 });
  await p.click('#stop-btn');
  assert.equal(await p.page.isDisabled('#stop-btn'), true);
  await p.settleCall('Stop', { value: null });
  assert.equal(await p.page.isEnabled('#stop-btn'), true);
  // A failing Stop also gives the button back.
  await p.set('Stop', { error: 'unknown' });
  await p.click('#stop-btn');
  assert.equal(await p.page.isEnabled('#stop-btn'), true);
  assert.equal((await p.calls('Stop')).length, 2);
  // The page leaves the tunnel's state to the status records.
  assert.equal(await p.shown('live'), true);
  await p.close();
});

test('the 30-second refresh runs only while online', async () => {
  const p = await openSignedIn(env);
  await p.tick(60000);
  assert.equal((await p.calls('Me')).length, 1, 'idle: no refresh');
  await p.status({ state: 'online', name: 'mysite', port: 3000, url: 'https://mysite.tun.example', since: T0 + 60e3 });
  assert.equal((await p.calls('Me')).length, 2);
  await p.tick(30000);
  assert.equal(await p.text('live-sub'), '\u2192 localhost:3000 ga uzatilmoqda \u00B7 hozirgina');
  await p.tick(30000);
  assert.equal(await p.text('live-sub'), '\u2192 localhost:3000 ga uzatilmoqda \u00B7 1 daqiqadan beri');
  assert.equal((await p.calls('Me')).length, 4);
  await p.status({ state: 'offline', name: 'mysite', port: 3000, url: '', code: 'network', retryIn: 8 });
  await p.tick(90000);
  assert.equal((await p.calls('Me')).length, 4, 'offline: no refresh');
  assert.equal(await p.text('live-sub'), '\u2192 localhost:3000');
  await p.close();
});

// The matrix the native side gives for the address (our encoder's output).
const QR_MYSITE = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures', 'qr-mysite.json'), 'utf8'));

test('QR code: a dialog with the code drawn crisp, the address, Escape and the close button', async () => {
  const p = await openSignedIn(env, { answers: { QRCode: { value: QR_MYSITE } } });
  await p.status({ state: 'online', name: 'mysite', port: 3000, url: 'https://mysite.tun.example', since: T0 });
  assert.equal(await p.shown('qr-modal'), false);
  await p.click('#qr-btn');
  assert.deepEqual((await p.calls('QRCode')).map((c) => c.args), [['https://mysite.tun.example']]);
  assert.equal(await p.shown('qr-modal'), true);
  assert.equal(await p.text('qr-url'), 'https://mysite.tun.example');
  const drawn = await p.page.evaluate(() => {
    const svg = document.querySelector('#qr-code svg');
    const box = svg.getBoundingClientRect();
    return { viewBox: svg.getAttribute('viewBox'), width: box.width, height: box.height,
      crisp: svg.getAttribute('shape-rendering'), focus: document.activeElement.id };
  });
  const side = QR_MYSITE.size + 8;
  assert.equal(drawn.viewBox, `0 0 ${side} ${side}`);
  assert.equal(drawn.width % side, 0);  // whole pixels per module
  assert.ok(drawn.width >= 200 && drawn.width === drawn.height, String(drawn.width));
  assert.equal(drawn.crisp, 'crispEdges');
  assert.equal(drawn.focus, 'qr-close');
  // Tab stays in the dialog; Escape closes it and gives the focus back.
  await p.page.keyboard.press('Tab');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'qr-close');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.shown('qr-modal'), false);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'qr-btn');
  // The button closes it too, and a stopped tunnel takes it away.
  await p.click('#qr-btn');
  await p.click('#qr-close');
  assert.equal(await p.shown('qr-modal'), false);
  await p.click('#qr-btn');
  await p.status(idle());
  assert.equal(await p.shown('qr-modal'), false);
  await p.close();
});

test('QR code: nothing opens without an address or when the native side fails', async () => {
  // Connecting before the account loads: no address to show yet.
  const p = await openSignedIn(env, { answers: { Me: { hold: true },
    QRCode: { error: 'unknown' } } });
  await p.status({ state: 'connecting', name: 'mysite', port: 3000, url: '' });
  await p.click('#qr-btn');
  assert.deepEqual(await p.calls('QRCode'), []);
  await p.status({ state: 'online', name: 'mysite', port: 3000, url: 'https://mysite.tun.example', since: T0 });
  await p.click('#qr-btn');
  assert.equal((await p.calls('QRCode')).length, 1);
  assert.equal(await p.shown('qr-modal'), false);
  await p.close();
});
