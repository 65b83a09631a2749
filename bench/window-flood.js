'use strict';
// The real window (WebKitGTK, on an own Xvfb display, the end-to-end tests'
// fixture) under a flood of visitors through the tunnel: a paced load at the
// public front door for a while, and meanwhile a bridge call from the page
// every 100 ms. Prints the rate reached, the bridge calls' latency (as the
// page sees it), whether the page's request count equals the requests
// answered through the tunnel, and the memory of the window's processes
// before, at the peak and after. Figures only; it never passes or fails.
//   node bench/window-flood.js [RATE] [SECONDS]   (default 5000 20; needs the
//   build with the desktop program and tests/e2e's npm packages)
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const e2e = path.join(__dirname, '..', 'tests', 'e2e');
module.paths.unshift(path.join(e2e, 'node_modules'));
const h = require(path.join(e2e, 'harness'));

const RATE = Number(process.argv[2] || 5000);
const SECONDS = Number(process.argv[3] || 20);
const NAME = 'sel';

// The resident memory (kB) of the program and of its web processes.
function memory(appPid) {
  const kids = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((d) => {
    try {
      return fs.readFileSync(`/proc/${d}/stat`, 'utf8').split(') ')[1].split(' ')[1] === String(appPid);
    } catch { return false; }
  });
  const rss = (pid) => {
    try {
      return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
    } catch { return 0; }
  };
  return { app: rss(appPid), web: kids.reduce((sum, k) => sum + rss(k), 0) };
}

function appPid() {
  const want = fs.realpathSync(h.BIN.app);
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (fs.readlinkSync(`/proc/${d}/exe`) === want) return Number(d);
    } catch { /* not ours to read */ }
  }
  return 0;
}

// Sends RATE requests a second for SECONDS over at most 64 kept-alive
// connections; a request that finds every connection busy is counted late
// and sent when one frees.
async function flood(port, host) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
  let sent = 0, answered = 0, failed = 0, inFlight = 0;
  const statuses = {};
  const one = () => new Promise((resolve) => {
    inFlight++;
    const req = http.request({ host: '127.0.0.1', port, path: '/', headers: { Host: host }, agent }, (res) => {
      res.resume();
      statuses[res.statusCode] = (statuses[res.statusCode] || 0) + 1;
      res.on('end', () => { if (res.statusCode === 200) answered++; else failed++; inFlight--; resolve(); });
    });
    req.on('error', () => { failed++; inFlight--; resolve(); });
    req.end();
  });
  const start = Date.now();
  while (Date.now() - start < SECONDS * 1000) {
    const due = Math.floor(((Date.now() - start) / 1000) * RATE);
    // Never more than 4,096 waiting: a load that outruns the tunnel queues here, bounded.
    while (sent < due && inFlight < 4096) { one(); sent++; }
    await h.sleep(5);
  }
  for (let i = 0; i < 600 && inFlight > 0; i++) await h.sleep(50);
  agent.destroy();
  return { sent, answered, failed, statuses, seconds: (Date.now() - start) / 1000 };
}

(async () => {
  const fx = new h.Fixture('window-flood');
  let app;
  try {
    await fx.startDisplay();
    await fx.startDevserver();
    await fx.startSite();
    app = await fx.launch(fx.home('flood'), { PELLOWBANK_SERVER: fx.server.api, PELLOWBANK_DEV_EMAIL: 'flood@example.test' });
    await app.click('google-btn');
    await app.waitShown('shell');
    await app.bridge('Start', fx.site.port, NAME);
    await h.until(async () => (await app.bridge('State')).tunnel.state === 'online', 15000, 'the tunnel online');
    const host = `${NAME}.localhost:${fx.server.publicPort}`;
    await h.visit(fx.server.publicPort, host, '/');
    const pid = appPid();
    await h.sleep(1000);
    const before = memory(pid);

    const mb = (kb) => (kb / 1024).toFixed(1);
    const ratio = (m) => `${(m.app / before.app).toFixed(2)}/${(m.web / before.web).toFixed(2)}`;
    console.log(`window flood (WebKitGTK): asked ${RATE}/s for ${SECONDS} s, twice; ` +
      `memory (MB) of the program/its web process before: ${mb(before.app)}/${mb(before.web)}`);
    let counted = 1;
    // Two rounds: memory kept after the first must not grow in the second.
    for (const round of [1, 2]) {
      // A bridge call every 100 ms from the page, timed there.
      await app.page(`window.__lat = []; window.__calling = true;
        (async () => { while (window.__calling) {
          const t = performance.now(); await window.bridge.App.State(); window.__lat.push(performance.now() - t);
          await new Promise((r) => setTimeout(r, 100)); } })(); return true;`);
      let peak = { ...before };
      const sampler = setInterval(() => {
        const m = memory(pid);
        peak = { app: Math.max(peak.app, m.app), web: Math.max(peak.web, m.web) };
      }, 250);
      const load = await flood(fx.server.publicPort, host);
      const lat = await app.page('window.__calling = false; return window.__lat;');
      // Every request through the tunnel is counted on the page.
      counted += load.answered + load.failed;
      const want = String(counted);
      const t0 = Date.now();
      await h.until(async () => (await app.text('stat-count')) === want, 60000, `the page's count to reach ${want}`)
        .catch(() => {});
      const shown = await app.text('stat-count');
      const caughtUp = (Date.now() - t0) / 1000;
      await h.sleep(5000);
      clearInterval(sampler);
      const after = memory(pid);

      lat.sort((a, b) => a - b);
      const pct = (q) => lat.length ? lat[Math.min(lat.length - 1, Math.floor(q * lat.length))].toFixed(1) : '-';
      console.log(`round ${round}: sent ${load.sent}, answered ${load.answered}, failed ${load.failed}: ` +
        `${Math.round(load.answered / load.seconds)} answered/s; statuses ${JSON.stringify(load.statuses)}`);
      console.log(`  bridge calls during the flood: ${lat.length}, p50 ${pct(0.5)} ms, p99 ${pct(0.99)} ms, max ${pct(1)} ms`);
      console.log(`  the page's count ${shown}, requests through the tunnel ${want}: ` +
        `${shown === want ? 'equal' : 'DIFFERENT'} (${caughtUp.toFixed(1)} s after the flood)`);
      console.log(`  memory (MB): peak ${mb(peak.app)}/${mb(peak.web)}, 5 s after ${mb(after.app)}/${mb(after.web)} ` +
        `(to before: ${ratio(after)})`);
    }
  } finally {
    if (app) await app.quit().catch(() => {});
    await fx.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
