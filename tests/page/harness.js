'use strict';
// Shared fixture for the page tests: serves frontend/dist on loopback, runs
// Debian's chromium through playwright-core, and injects a bridge double
// before the page's own script.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');

const DIST = path.resolve(__dirname, '..', '..', 'frontend', 'dist');
const ARTIFACTS = path.join(__dirname, 'artifacts');
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

// A fixed instant for every page: Monday 10 March 2025, 10:00:00 in the
// pages' time zone (Asia/Tashkent, UTC+5).
const T0 = Date.UTC(2025, 2, 10, 5, 0, 0);

const ME = {
  email: 'john.doe@example.com',
  domain: 'tun.example',
  names: ['alpha', 'beta'],
  max_names: 3,
  usage_today: 1536,
  daily_quota: 1048576,
  rate_limit: 0,
  online: ['alpha'],
  devices: [
    { id: 'dev-1', name: 'WORKSTATION', created_at: '2025-01-01T00:00:00Z',
      last_seen: new Date(T0).toISOString(), current: true },
    { id: 'dev-2', name: 'LAPTOP', created_at: '2025-01-01T00:00:00Z',
      last_seen: new Date(T0 - 2 * 3600 * 1000).toISOString(), current: false },
  ],
};

function idle(extra) {
  return Object.assign({ state: 'idle', name: '', port: 0, url: '' }, extra);
}

function appState(extra) {
  return Object.assign({ loggedIn: true, email: 'john.doe@example.com',
    version: '1.0.0-beta', tunnel: idle() }, extra);
}

// Runs inside the page before any of its scripts.
function installDouble(cfg) {
  const calls = [];
  const answers = cfg.answers;
  const held = [];
  const handlers = {};

  function next(method) {
    const a = answers[method];
    if (Array.isArray(a)) return a.length > 1 ? a.shift() : a[0];
    return a;
  }

  function call(method, args) {
    calls.push({ method, args: JSON.parse(JSON.stringify(args)) });
    const a = next(method);
    if (a && a.hold) {
      return new Promise((resolve, reject) => held.push({ method, resolve, reject }));
    }
    if (a && a.error !== undefined) return Promise.reject(new Error(a.error));
    return Promise.resolve(a && 'value' in a ? JSON.parse(JSON.stringify(a.value)) : null);
  }

  const App = new Proxy({}, {
    get(_, method) {
      if (typeof method !== 'string' || method === 'then') return undefined;
      return (...args) => call(method, args);
    },
  });
  const runtime = {
    EventsOn(name, cb) { (handlers[name] = handlers[name] || []).push(cb); },
  };

  window.__double = {
    calls,
    set(method, answer) { answers[method] = answer; },
    heldCount(method) { return held.filter((h) => h.method === method).length; },
    // Settles the oldest held call of a method, or the newest one.
    settle(method, answer, newest) {
      const matching = held.map((h, i) => (h.method === method ? i : -1)).filter((i) => i >= 0);
      const i = matching.length ? matching[newest ? matching.length - 1 : 0] : -1;
      if (i < 0) throw new Error('no held call of ' + method);
      const h = held.splice(i, 1)[0];
      if (answer && answer.error !== undefined) h.reject(new Error(answer.error));
      else h.resolve(answer && 'value' in answer ? answer.value : null);
    },
    emit(name, value) {
      (handlers[name] || []).forEach((cb) => cb(JSON.parse(JSON.stringify(value))));
    },
    subscribers(name) { return (handlers[name] || []).length; },
  };

  window.__double.attach = function attach() {
    window.bridge = { App };
    window.runtime = runtime;
  };
  if (!cfg.noBridge) window.__double.attach();
}

// The headers the shells send with every page file (as the build's
// shell_shim_print gives them), so that the page is tested under the same
// policy.
const PAGE_HEADERS = (() => {
  const build = process.env.PB_BUILD_DIR || path.join(__dirname, '..', '..', 'build');
  const text = execFileSync(path.join(build, 'tests', 'shell', 'shell_shim_print'), ['headers'], { encoding: 'utf8' });
  const out = {};
  for (const line of text.split('\n').filter(Boolean)) {
    const colon = line.indexOf(': ');
    out[line.slice(0, colon).toLowerCase()] = line.slice(colon + 2);
  }
  return out;
})();

function startServer() {
  const served = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const name = url.pathname === '/' ? '/index.html' : url.pathname;
    served.push(name);
    const file = path.join(DIST, path.normalize(name));
    if (!file.startsWith(DIST + path.sep) || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, Object.assign({ 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' },
      PAGE_HEADERS));
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ server, served, origin: 'http://127.0.0.1:' + server.address().port });
    });
  });
}

const LAUNCH_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update',
  '--disable-sync'];

// One browser and one server per test file; call from before().
async function setup() {
  const srv = await startServer();
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: LAUNCH_ARGS,
    headless: true,
  });
  const env = { browser, origin: srv.origin, served: srv.served, pages: [] };

  // Opens the page with the double. Options: answers (method -> answer, or a
  // list of answers used in turn; an answer is {value}, {error: code} or
  // {hold: true}), storage (local storage to preload), width/height,
  // noBridge (attach it later with attachBridge), blockScript, before (a
  // function run in the page before its script).
  env.open = async function open(opts) {
    opts = opts || {};
    const context = await browser.newContext({
      viewport: { width: opts.width || 1120, height: opts.height || 720 },
      timezoneId: 'Asia/Tashkent',
      locale: 'uz-UZ',
    });
    const outside = [];
    await context.route('**/*', (route) => {
      const u = route.request().url();
      if (u.startsWith(srv.origin + '/')) return route.continue();
      if (u.startsWith('data:')) return route.continue();
      outside.push(u);
      return route.abort();
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    page.on('console', (m) => { if (m.type() === 'error') errors.push(new Error(m.text())); });
    // The installed clock runs until paused; start it early enough that
    // pausing at T0 is never in its past.
    await page.clock.install({ time: T0 - 60000 });
    await page.clock.pauseAt(T0);
    const answers = Object.assign({
      State: { value: appState({ loggedIn: false, email: '' }) },
      Me: { value: ME },
      CheckName: { value: { name: 'x', available: true } },
      Login: { value: 'john.doe@example.com' },
    }, opts.answers);
    await page.addInitScript(installDouble, {
      answers, noBridge: !!opts.noBridge,
    });
    if (opts.storage) {
      await page.addInitScript((s) => {
        if (sessionStorage.getItem('__seeded')) return;
        sessionStorage.setItem('__seeded', '1');
        for (const k of Object.keys(s)) localStorage.setItem(k, s[k]);
      }, opts.storage);
    }
    if (opts.before) await page.addInitScript(opts.before);
    if (opts.blockScript) await page.route('**/app.js', (r) => r.abort());
    await page.goto(srv.origin + '/');
    const h = new Handle(page, context, errors, outside);
    env.pages.push(h);
    if (!opts.noBridge && !opts.blockScript) {
      await page.waitForFunction(() => window.__double.calls.some((c) => c.method === 'State'));
      await h.settle();
    }
    return h;
  };

  env.teardown = async function teardown() {
    await browser.close();
    await new Promise((r) => srv.server.close(r));
  };
  return env;
}

class Handle {
  constructor(page, context, errors, outside) {
    this.page = page;
    this.context = context;
    this.errors = errors;
    this.outside = outside;
  }

  // Each evaluation is a task of its own, so every promise chain that the
  // previous step started and that waits on no timer has run by then.
  async settle() {
    await this.page.evaluate(() => 0);
  }

  async attachBridge() {
    await this.page.evaluate(() => window.__double.attach());
  }

  async calls(method) {
    const all = await this.page.evaluate(() => window.__double.calls);
    return method ? all.filter((c) => c.method === method) : all;
  }

  async clearCalls() {
    await this.page.evaluate(() => { window.__double.calls.length = 0; });
  }

  async set(method, answer) {
    await this.page.evaluate(([m, a]) => window.__double.set(m, a), [method, answer]);
  }

  async settleCall(method, answer, newest) {
    await this.page.evaluate(([m, a, n]) => window.__double.settle(m, a, n), [method, answer, !!newest]);
    await this.settle();
  }

  async emit(name, value) {
    await this.page.evaluate(([n, v]) => window.__double.emit(n, v), [name, value]);
    if (name === 'tunnel:request' || name === 'tunnel:shed') await this.frame();
    else await this.settle();
  }

  // The page draws the request log in an animation frame, at most every
  // 200 ms; under the installed clock that comes when the clock moves on.
  async frame() {
    await this.page.clock.runFor(216);
    await this.settle();
  }

  async status(value) {
    await this.emit('tunnel:status', value);
  }

  async tick(ms) {
    await this.page.clock.runFor(ms);
    await this.settle();
  }

  async text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  async shown(id) {
    return this.page.evaluate((i) => {
      const e = document.getElementById(i);
      if (!e) throw new Error('no element ' + i);
      return !e.hidden;
    }, id);
  }

  async visible(selector) {
    return this.page.locator(selector).first().isVisible();
  }

  async cls(id) {
    return this.page.evaluate((i) => document.getElementById(i).className, id);
  }

  async click(selector) {
    await this.page.click(selector);
    await this.settle();
  }

  // Screens at a glance, for compact assertions.
  async screen() {
    return this.page.evaluate(() => {
      const $ = (i) => document.getElementById(i);
      if (!$('login').hidden && $('shell').hidden) return 'login';
      if ($('login').hidden && !$('shell').hidden) return 'shell';
      if ($('login').hidden && $('shell').hidden) return 'blank';
      return 'both';
    });
  }

  async close() {
    const errors = this.errors.slice();
    const outside = this.outside.slice();
    await this.context.close();
    assert.deepEqual(errors.map((e) => String(e.message || e)), [], 'page errors');
    assert.deepEqual(outside, [], 'requests outside the page\'s origin');
  }

  async shot(name) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await this.page.screenshot({ path: path.join(ARTIFACTS, name + '.png') });
  }
}

// Signs in through State and returns the handle on the shell.
async function openSignedIn(env, opts) {
  opts = opts || {};
  const answers = Object.assign({ State: { value: appState(opts.state) } }, opts.answers);
  return env.open(Object.assign({}, opts, { answers }));
}

module.exports = { setup, openSignedIn, appState, idle, ME, T0, ARTIFACTS, PAGE_HEADERS };
