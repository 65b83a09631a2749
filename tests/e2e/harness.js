'use strict';
// Shared fixture for the end-to-end tests: an own Xvfb display, the
// development server and the sample site, and the real pellowbank window
// launched and driven by WebKitWebDriver. Every process is started in a
// process group of its own and ended, by its recorded id, when the test file
// ends (also when it fails).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const net = require('node:net');
const zlib = require('node:zlib');
const { spawn } = require('node:child_process');
const { test } = require('node:test');
const { Builder, By } = require('selenium-webdriver');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = path.resolve(process.env.PB_BUILD_DIR || path.join(ROOT, 'build'));
const BIN = {
  app: path.join(BUILD, 'src/app/pellowbank'),
  devserver: path.join(BUILD, 'src/devserver/pellowbank-devserver'),
  site: path.join(BUILD, 'src/samplesite/pellowbank-sample-site'),
  cli: path.join(BUILD, 'src/cli/pellowbank-cli'),
};
const ARTIFACTS = path.resolve(process.env.PB_E2E_ARTIFACTS || path.join(BUILD, 'e2e-artifacts'));
const WRAPPER = path.join(__dirname, 'launch-app.sh');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A promise that rejects when `ms` passes first.
function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Polls fn until it returns a truthy value; its last error or value is in the
// failure message.
async function until(fn, ms, what) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = v;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what} (last: ${JSON.stringify(last)})`);
    await sleep(100);
  }
}

// ---- processes ----

const groups = new Set();  // process-group ids of what this file started

function spawnGroup(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { detached: true, stdio: opts.stdio || ['ignore', 'pipe', 'pipe'], env: opts.env || process.env });
  groups.add(child.pid);
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    resolve({ code, signal });
  }));
  child.exited.then(() => {
    // The group may still hold the program's helpers; end them too.
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
    groups.delete(child.pid);
  });
  if (opts.log) {
    const out = fs.createWriteStream(opts.log);
    child.stdout && child.stdout.pipe(out);
    child.stderr && child.stderr.pipe(out);
  }
  return child;
}

async function endGroup(child, ms = 3000) {
  if (!groups.has(child.pid)) return child.exited;
  try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ }
  const done = await Promise.race([child.exited, sleep(ms).then(() => null)]);
  if (done) return done;
  try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
  return child.exited;
}

function killAllGroups() {
  for (const g of groups) {
    try { process.kill(-g, 'SIGKILL'); } catch { /* gone */ }
  }
}
process.on('exit', killAllGroups);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => {
    killAllGroups();
    process.exit(128 + (sig === 'SIGINT' ? 2 : sig === 'SIGTERM' ? 15 : 1));
  });
}

// Lines of a child's stdout as they come; waitLine(re) gives the first match.
function lineReader(stream) {
  const lines = [];
  const waiters = [];
  let buf = '';
  stream.setEncoding('utf8');
  stream.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      lines.push(line);
      for (const w of waiters.slice()) if (w.re.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
    }
  });
  return {
    lines,
    waitLine(re, ms, what) {
      const hit = lines.find((l) => re.test(l));
      if (hit !== undefined) return Promise.resolve(hit);
      return within(ms, new Promise((resolve) => waiters.push({ re, resolve })), what || String(re));
    },
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// ---- the fixture ----

class Fixture {
  constructor(name) {
    this.name = name;
    this.work = fs.mkdtempSync(path.join(os.tmpdir(), `pb-e2e-${name}-`));
    this.shots = path.join(ARTIFACTS, name);
    fs.rmSync(this.shots, { recursive: true, force: true });
    fs.mkdirSync(this.shots, { recursive: true });
    this.shotCount = 0;
    this.children = [];
    // No session bus unless a test brings one: an address that cannot
    // connect, so that nothing autolaunches a bus we would leave behind.
    this.noBus = `unix:path=${path.join(this.work, 'no-bus')}`;
  }

  track(child) {
    this.children.push(child);
    return child;
  }

  async startDisplay() {
    const fb = path.join(this.work, 'fb');
    fs.mkdirSync(fb);
    const x = this.track(spawnGroup('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x800x24', '-fbdir', fb, '-nolisten', 'tcp'],
      { stdio: ['ignore', 'pipe', 'ignore'] }));
    const r = lineReader(x.stdout);
    const n = (await r.waitLine(/^\d+$/, 10000, 'Xvfb display number')).trim();
    this.display = `:${n}`;
    this.framebuffer = path.join(fb, 'Xvfb_screen0');
  }

  async startDevserver(opts = {}) {
    const args = ['--listen', opts.listen || '127.0.0.1:0', '--public', opts.public || '127.0.0.1:0'];
    if (opts.state) args.push('--state', opts.state);
    const child = this.track(spawnGroup(BIN.devserver, args, { stdio: ['ignore', 'pipe', 'pipe'] }));
    child.stderr.pipe(fs.createWriteStream(path.join(this.work, 'devserver.log'), { flags: 'a' }));
    const r = lineReader(child.stdout);
    const api = (await r.waitLine(/^api /, 10000, 'devserver api line')).split(' ')[1];
    const pub = (await r.waitLine(/^public /, 10000, 'devserver public line')).split(' ')[1];
    const token = (await r.waitLine(/^admin-token /, 10000, 'devserver admin token')).split(' ')[1];
    this.server = { child, api, public: pub, token, publicPort: Number(new URL(pub).port) };
    return this.server;
  }

  async stopDevserver() {
    const r = await endGroup(this.server.child);
    this.server = null;
    return r;
  }

  async startSite() {
    const child = this.track(spawnGroup(BIN.site, ['--port', '0'], { stdio: ['ignore', 'pipe', 'ignore'] }));
    const r = lineReader(child.stdout);
    const url = (await r.waitLine(/^site /, 10000, 'sample site line')).split(' ')[1];
    this.site = { child, url, port: Number(new URL(url).port) };
    return this.site;
  }

  // A fresh identity: config, data and cache folders of its own.
  home(name) {
    const dir = path.join(this.work, name);
    for (const sub of ['config', 'data', 'cache']) fs.mkdirSync(path.join(dir, sub), { recursive: true });
    return {
      dir,
      identity: path.join(dir, 'config', 'pellowbank', 'identity.json'),
      env: { XDG_CONFIG_HOME: path.join(dir, 'config'), XDG_DATA_HOME: path.join(dir, 'data'), XDG_CACHE_HOME: path.join(dir, 'cache') },
    };
  }

  env(home, extra = {}) {
    const env = { ...process.env, ...home.env, DISPLAY: this.display, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8',
      NO_AT_BRIDGE: '1', DBUS_SESSION_BUS_ADDRESS: this.noBus, ...extra };
    for (const k of ['WAYLAND_DISPLAY', 'PELLOWBANK_SERVER', 'PELLOWBANK_DEV_EMAIL', 'WEBKIT_INSPECTOR_SERVER'])
      if (!(k in extra)) delete env[k];
    return env;
  }

  // Launches the program through its own WebKitWebDriver and opens a session.
  async launch(home, extra = {}) {
    const port = await freePort();
    const n = this.children.length;
    const status = path.join(this.work, `app-${n}.status`);
    const env = this.env(home, { ...extra, PB_E2E_APP: BIN.app, PB_E2E_STATUS: status });
    const driverProc = this.track(spawnGroup('WebKitWebDriver', [`--port=${port}`, '--host=local'],
      { env, log: path.join(this.work, `driver-${n}.log`) }));
    const url = `http://127.0.0.1:${port}`;
    await until(() => new Promise((resolve) => {
      http.get(`${url}/status`, (res) => { res.resume(); resolve(res.statusCode === 200); }).on('error', () => resolve(false));
    }), 10000, 'WebKitWebDriver to answer');
    const driver = await within(30000, new Builder().usingServer(url).withCapabilities({
      browserName: 'pellowbank',
      'webkitgtk:browserOptions': { binary: WRAPPER, args: [] },
    }).build(), 'a WebDriver session with the program');
    const app = new AppWindow(this, driver, driverProc, status);
    // The first full screenshot can show an older frame.
    await app.driver.takeScreenshot().catch(() => {});
    return app;
  }

  // The whole X screen (native dialogs included), from Xvfb's framebuffer.
  screen(name) {
    const file = path.join(this.shots, `${String(++this.shotCount).padStart(2, '0')}-${name}.png`);
    fs.writeFileSync(file, xwdToPng(fs.readFileSync(this.framebuffer)));
    return file;
  }

  // Top-level X windows titled "Pellowbank" that are mapped.
  async windows() {
    const r = await run('xdotool', ['search', '--onlyvisible', '--name', '^Pellowbank$'], { env: { ...process.env, DISPLAY: this.display }, timeout: 5000 });
    return r.stdout.split('\n').filter(Boolean);
  }

  async xdotool(args) {
    return run('xdotool', args, { env: { ...process.env, DISPLAY: this.display }, timeout: 5000 });
  }

  async close() {
    for (const c of this.children.slice().reverse()) await endGroup(c);
    if (!process.env.PB_E2E_KEEP) fs.rmSync(this.work, { recursive: true, force: true });
    else console.log(`kept ${this.work}`);
  }
}

class AppWindow {
  constructor(fx, driver, driverProc, statusFile) {
    this.fx = fx;
    this.driver = driver;
    this.driverProc = driverProc;
    this.statusFile = statusFile;
  }

  // Runs an async function body in the page; `done(value)` ends it.
  async page(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
        .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e && e.message || e) }));`;
    const r = await within(20000, this.driver.executeAsyncScript(script, ...args), 'a script in the page');
    if (!r.ok) throw new Error(`page: ${r.e}`);
    return r.v;
  }

  bridge(method, ...args) {
    return this.page('return await window.bridge.App[args[0]](...args.slice(1));', method, ...args);
  }

  el(id) {
    return this.driver.findElement(By.id(id));
  }

  async text(id) {
    return this.page('const e = document.getElementById(args[0]); return e ? e.textContent : null;', id);
  }

  // Shown: neither it nor an ancestor hidden.
  async shown(id) {
    return this.page(`let e = document.getElementById(args[0]); if (!e) return false;
      for (; e; e = e.parentElement) if (e.hidden) return false; return true;`, id);
  }

  waitText(id, want, ms = 10000) {
    return until(async () => {
      const t = await this.text(id);
      return want instanceof RegExp ? want.test(t || '') : t === want;
    }, ms, `#${id} to read ${want}`);
  }

  waitShown(id, ms = 10000) {
    return until(() => this.shown(id), ms, `#${id} to show`);
  }

  async click(id) {
    await within(10000, this.el(id).click(), `click #${id}`);
  }

  async type(id, text) {
    const e = this.el(id);
    await within(10000, e.clear(), `clear #${id}`);
    await within(10000, e.sendKeys(text), `type into #${id}`);
  }

  // Clicks the button with this text inside the element with this id.
  async clickButtonIn(id, label, rowText) {
    const ok = await this.page(`const root = document.getElementById(args[0]);
      for (const row of root.querySelectorAll('.list-row')) {
        if (args[2] && !row.textContent.includes(args[2])) continue;
        const b = [...row.querySelectorAll('button')].find((b) => b.textContent.trim() === args[1]);
        if (b) { b.setAttribute('data-e2e-target', '1'); return true; }
      }
      return false;`, id, label, rowText || '');
    if (!ok) throw new Error(`no "${label}" button in #${id}${rowText ? ` on the row of ${rowText}` : ''}`);
    const b = await this.driver.findElement(By.css('[data-e2e-target="1"]'));
    await this.page('document.querySelector(\'[data-e2e-target="1"]\').removeAttribute(\'data-e2e-target\');');
    await within(10000, b.click(), `click "${label}"`);
  }

  async shot(name) {
    const data = await within(15000, this.driver.takeScreenshot(), 'a screenshot');
    const file = path.join(this.fx.shots, `${String(++this.fx.shotCount).padStart(2, '0')}-${name}.png`);
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
    return file;
  }

  // The program's exit status once it has ended (written by launch-app.sh).
  exitStatus(ms = 15000) {
    return until(() => {
      try {
        const s = fs.readFileSync(this.statusFile, 'utf8').trim();
        return s === '' ? null : { code: Number(s) };
      } catch { return null; }
    }, ms, 'the program to end');
  }

  // Ends the session (the program closes its window), gives the program up
  // to `waitExit` ms to end by itself, then ends the driver's process group.
  async quit({ waitExit = 10000 } = {}) {
    await within(15000, this.driver.quit(), 'ending the WebDriver session').catch(() => {});
    if (waitExit > 0) await this.exitStatus(waitExit).catch(() => {});
    await endGroup(this.driverProc);
  }
}

// Tests that run as steps in order: after a failed step the rest are
// skipped, and the window (`app()`, the one open at the time) is shot as the
// failure left it.
function steps(app) {
  let failed = false;
  return (name, fn) => test(name, async (t) => {
    if (failed) return t.skip('an earlier step failed');
    try {
      await fn(t);
    } catch (e) {
      failed = true;
      if (app()) await app().shot(`FAILED-${name.replace(/[^a-z0-9]+/gi, '-').slice(0, 40)}`).catch(() => {});
      throw e;
    }
  });
}

// Runs a command to its end (bounded); gives its status and output.
function run(cmd, args, opts = {}) {
  return new Promise((resolve) => {
    const child = spawnGroup(cmd, args, { env: opts.env });
    let stdout = '', stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, opts.timeout || 15000);
    child.exited.then(({ code, signal }) => { clearTimeout(timer); resolve({ code, signal, stdout, stderr }); });
  });
}

// A visitor's request at the public front door, by Host header; `send`
// gives it a body and headers of its own.
function visit(publicPort, host, reqPath, method = 'GET', send = {}) {
  return within(10000, new Promise((resolve, reject) => {
    const headers = { ...send.headers, Host: host };
    const req = http.request({ host: '127.0.0.1', port: publicPort, path: reqPath, method, headers, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end(send.body);
  }), `${method} ${host}${reqPath}`);
}

async function admin(server, method, p, body) {
  const res = await within(10000, fetch(`${server.api}${p}`, {
    method, headers: { Authorization: `Bearer ${server.token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  }), `admin ${p}`);
  return { status: res.status, body: await res.text() };
}

// ---- XWD (Xvfb's framebuffer file) to PNG ----

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

// Xvfb writes a ZPixmap of 32 bits per pixel; that is all this reads.
function xwdToPng(xwd) {
  const u = (i) => xwd.readUInt32BE(i * 4);
  const headerSize = u(0), width = u(4), height = u(5), byteOrder = u(7), bpp = u(11), bytesPerLine = u(12);
  const ncolors = u(19);
  if (bpp !== 32) throw new Error(`framebuffer with ${bpp} bits per pixel`);
  const masks = [u(14), u(15), u(16)];
  const shift = (m) => { let s = 0; while (m && !(m & 1)) { m >>>= 1; s++; } return s; };
  const shifts = masks.map(shift);
  const pixels = headerSize + ncolors * 12;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const at = pixels + y * bytesPerLine + x * 4;
      const p = byteOrder === 0 ? xwd.readUInt32LE(at) : xwd.readUInt32BE(at);
      for (let c = 0; c < 3; c++) raw[row + 1 + x * 3 + c] = (p & masks[c]) >>> shifts[c];
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 2;  // 8-bit RGB
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), pngChunk('IHDR', ihdr),
    pngChunk('IDAT', zlib.deflateSync(raw)), pngChunk('IEND', Buffer.alloc(0))]);
}

module.exports = { BIN, ARTIFACTS, Fixture, steps, run, visit, admin, until, within, sleep, spawnGroup, endGroup, lineReader };
