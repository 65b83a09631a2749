'use strict';
// The script each shell backend injects, run under a fake window of either
// host: calls travel as records and settle their promises, failures reject
// with the program's text, events reach EventsOn, and the script stays inert
// on any other origin or in a frame.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const vm = require('node:vm');
const { execFileSync } = require('node:child_process');

const buildDir = process.env.PB_BUILD_DIR || path.join(__dirname, '..', '..', 'build');
const tool = path.join(buildDir, 'tests', 'shell', 'shell_shim_print');
const shim = (host) => execFileSync(tool, [host, 'Version', 'StartTunnel'], { encoding: 'utf8' });

// A window of the WebView2 host: posted records are kept; answer() delivers
// a message to the page's listener.
function webview2Window(origin, framed) {
  const posted = [];
  const listeners = [];
  const win = {
    location: { origin: new URL(origin).origin, protocol: new URL(origin).protocol },
    chrome: {
      webview: {
        postMessage: (s) => posted.push(JSON.parse(s)),
        addEventListener: (type, fn) => type === 'message' && listeners.push(fn),
      },
    },
    console,
  };
  win.top = framed ? {} : win;
  return { win, posted, answer: (data) => listeners.forEach((fn) => fn({ data })) };
}

// A window of the WebKit host: postMessage gives the program's answer.
function webkitWindow(origin, reply) {
  const posted = [];
  const win = {
    location: { origin: new URL(origin).origin, protocol: new URL(origin).protocol },
    webkit: { messageHandlers: { pellowbank: { postMessage: (s) => { posted.push(JSON.parse(s)); return reply(); } } } },
    console,
  };
  win.top = win;
  return { win, posted };
}

// Values made in the script's own realm, as plain values of this one.
const plain = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

function run(host, win) {
  vm.runInNewContext(shim(host), Object.assign(win, { window: win }));
  return win;
}

test('webview2: calls carry ids and settle by them, in any order', async () => {
  const { win, posted, answer } = webview2Window('https://app.pellowbank.invalid/', false);
  run('webview2', win);
  const a = win.bridge.App.Version();
  const b = win.bridge.App.StartTunnel(8080, 'demo');
  assert.deepEqual(posted, [
    { id: 1, method: 'Version', args: [] },
    { id: 2, method: 'StartTunnel', args: [8080, 'demo'] },
  ]);
  answer({ id: 2, ok: false, payload: 'name_taken' });
  answer({ id: 99, ok: true, payload: '"stray"' });  // no such call: ignored
  answer({ id: 1, ok: true, payload: '{"version":"1.0.0"}' });
  answer({ id: 1, ok: true, payload: '"late"' });  // settled already: ignored
  assert.deepEqual(plain(await a), { version: '1.0.0' });
  await assert.rejects(b, (e) => e.name === 'Error' && e.message === 'name_taken');
});

test('webview2: a null answer resolves to undefined', async () => {
  const { win, answer } = webview2Window('https://app.pellowbank.invalid/', false);
  run('webview2', win);
  const p = win.bridge.App.Version();
  answer({ id: 1, ok: true, payload: 'null' });
  assert.equal(await p, undefined);
});

test('webkit: the handler\'s promise carries the answer', async () => {
  let reply = () => Promise.resolve('[1,2]');
  const { win, posted } = webkitWindow('pellowbank://app', () => reply());
  run('webkit', win);
  assert.deepEqual(plain(await win.bridge.App.StartTunnel(1)), [1, 2]);
  assert.deepEqual(posted, [{ method: 'StartTunnel', args: [1] }]);
  reply = () => Promise.reject(new Error('offline'));
  await assert.rejects(win.bridge.App.Version(), /offline/);
});

test('events reach EventsOn listeners until they are removed', () => {
  const { win } = webview2Window('https://app.pellowbank.invalid/', false);
  run('webview2', win);
  const seen = [];
  const off = win.runtime.EventsOn('tunnel:status', (v) => seen.push(v));
  win.__pellowbankEmit('tunnel:status', { state: 'online' });
  win.__pellowbankEmit('tunnel:request', { path: '/' });
  off();
  win.__pellowbankEmit('tunnel:status', { state: 'offline' });
  assert.deepEqual(plain(seen), [{ state: 'online' }]);
});

test('inert on another origin or in a frame', () => {
  const cases = [
    ['webview2', webview2Window('https://example.com/', false).win],
    ['webview2', webview2Window('https://app.pellowbank.invalid.example.com/', false).win],
    ['webview2', webview2Window('https://app.pellowbank.invalid/', true).win],
    ['webview2', webkitWindow('https://app.pellowbank.invalid/', () => null).win],  // no chrome.webview
    ['webkit', webkitWindow('https://app.pellowbank.invalid/', () => null).win],
  ];
  for (const [host, win] of cases) {
    run(host, win);
    assert.equal(win.bridge, undefined, `${host} ${win.location.origin}`);
    assert.equal(win.runtime, undefined);
  }
});
