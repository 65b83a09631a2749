'use strict';
// The page under a flood of request events, in headless Chromium (the page
// tests' fixture): the main thread's time per event with the log full (200
// rows), as the page draws now (once per animation frame, only new rows)
// and, as a baseline in the same run, drawn whole on every event as it was.
// Prints figures, never passes or fails.
//   node bench/page-flood.js        (run from the repository; needs tests/page's npm packages)
const path = require('node:path');

const pageTests = path.join(__dirname, '..', 'tests', 'page');
module.paths.unshift(path.join(pageTests, 'node_modules'));
const { setup, openSignedIn, T0 } = require(path.join(pageTests, 'harness'));

const ONLINE = { state: 'online', name: 'flood', port: 3000, url: 'https://flood.tun.example', since: T0 };

// Runs in the page: counts the drawings and, for the baseline, draws the
// whole log on every event.
function instrument(wholeEachEvent) {
  window.__bench = { draws: 0 };
  const draw = window.drawRequests;
  window.drawRequests = function () {
    draw();
    window.__bench.draws += 1;
  };
  if (wholeEachEvent) window.drawRequestsSoon = function () { window.renderRequests(); };
}

// The renderer's main-thread time so far (script, style, layout, paint), in ms.
async function mainThreadMs(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  if (process.env.PB_BENCH_DETAIL) console.log(metrics.filter((m) => /Duration|Count/.test(m.name)).map((m) => m.name + '=' + m.value.toFixed(3)).join(' '));
  return 1000 * metrics.find((m) => m.name === 'TaskDuration').value;
}

function event(i) {
  return { time: 1741582800000 + i, method: i % 7 ? 'GET' : 'POST', path: '/assets/file-' + i + '.js',
    status: i % 50 ? '200 OK' : '404 Not Found', failed: i % 97 === 0, ms: 1 + (i % 9) };
}

// Delivers `total` events in bursts of `burst`, `gapMs` apart; returns the
// handlers' own time and the number of drawings.
async function flood(p, total, burst, gapMs) {
  return p.page.evaluate(async ([total, burst, gapMs, base]) => {
    const mk = (i) => ({ time: base + i, method: i % 7 ? 'GET' : 'POST', path: '/assets/file-' + i + '.js',
      status: i % 50 ? '200 OK' : '404 Not Found', failed: i % 97 === 0, ms: 1 + (i % 9) });
    window.__bench.draws = 0;
    let handlerMs = 0;
    for (let sent = 0; sent < total;) {
      const t = performance.now();
      for (let i = 0; i < burst && sent < total; i++, sent++) window.__double.emit('tunnel:request', mk(sent));
      handlerMs += performance.now() - t;
      if (gapMs) await new Promise((r) => setTimeout(r, gapMs));
    }
    // Let the last drawing come.
    for (let i = 0; i < 100 && window.requestsDrawing.pending; i++) await new Promise((r) => setTimeout(r, 10));
    return { handlerMs, draws: window.__bench.draws };
  }, [total, burst, gapMs, 1741582800000]);
}

async function check(p, total) {
  return p.page.evaluate((total) => {
    const rows = document.querySelectorAll('#requests .grid-row').length;
    const first = document.querySelector('#requests .cell-path').textContent;
    return { rows, first, count: document.getElementById('stat-count').textContent, want: '/assets/file-' + (total - 1) + '.js' };
  }, total);
}

async function run(env, name, wholeEachEvent, total, burst, gapMs) {
  const p = await openSignedIn(env, { state: { tunnel: ONLINE } });
  await p.page.clock.resume();  // real time: animation frames come as in a window
  await p.page.evaluate(instrument, wholeEachEvent);
  for (let i = 0; i < 200; i++) await p.page.evaluate((e) => window.__double.emit('tunnel:request', e), event(i));
  await p.page.waitForFunction(() => !window.requestsDrawing.pending);
  const cdp = await p.page.context().newCDPSession(p.page);
  await cdp.send('Performance.enable');
  const before = await mainThreadMs(cdp);
  const m = await flood(p, total, burst, gapMs);
  const busy = (await mainThreadMs(cdp)) - before;
  const c = await check(p, total);
  const right = c.rows === 200 && c.first === c.want && c.count === String(total + 200);
  await p.close();
  const perEvent = busy / total;
  console.log(`${name.padEnd(44)} ${perEvent.toFixed(4)} ms/event  (main thread ${busy.toFixed(0)} ms, ` +
    `handlers ${m.handlerMs.toFixed(0)} ms, ${m.draws} drawings)  rows and figures right: ${right ? 'yes' : 'NO'}`);
  return perEvent;
}

(async () => {
  const env = await setup();
  try {
    console.log('page flood, Chromium, log full (200 rows); main-thread time per event');
    const base = await run(env, 'baseline: whole log drawn per event, 2,000', true, 2000, 2000, 0);
    const once = await run(env, '2,000 events delivered at once', false, 2000, 2000, 0);
    const spread = await run(env, '20,000 events over 2 s (100 every 10 ms)', false, 20000, 100, 10);
    console.log(`ratio to the baseline: at once ${(once / base).toFixed(4)}, spread ${(spread / base).toFixed(4)}`);
  } finally {
    await env.teardown();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
