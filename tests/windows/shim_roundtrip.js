'use strict';
// The page's bridge script as the program injected it, run under node with a
// fake WebView2 window, with its calls answered by the real program through
// the stand-in engine:
//   node shim_roundtrip.js plan SHIM PAGE      prints the scenario: the calls
//                                              the script posts, then a wait
//                                              for each answer
//   node shim_roundtrip.js check SHIM JOURNAL  makes the same calls again,
//                                              hands the script the answers
//                                              the journal recorded, and
//                                              checks how each call settled
// The script numbers its calls from 1 in each run, so both runs post the
// same records; `check` asserts that they did.
const fs = require('node:fs');
const vm = require('node:vm');

const [mode, shimFile, arg] = process.argv.slice(2);
const page = 'https://app.pellowbank.invalid/';

// What the page calls, and how each call must settle.
const calls = [
  ['State', [], (r) => r.ok && typeof r.value === 'object' && r.value.loggedIn === false],
  ['Start', [0, 'x'], (r) => !r.ok && r.error === 'port_invalid'],
  ['CheckName', ["o'zbek \u2014 \u2713"], (r) => !r.ok && r.error === 'not_logged_in'],
  ['QRCode', ['https://demo.example/\u00fc?a=1&b=2'], (r) => r.ok && r.value.size >= 21 && r.value.rows.length === r.value.size],
  ['Stop', [], (r) => r.ok && r.value === undefined],
];

function load() {
  const posted = [];
  const listeners = [];
  const win = {
    location: { origin: new URL(page).origin, protocol: 'https:' },
    chrome: {
      webview: {
        postMessage: (s) => posted.push(s),
        addEventListener: (type, fn) => type === 'message' && listeners.push(fn),
      },
    },
    console,
  };
  win.top = win;
  vm.runInNewContext(fs.readFileSync(shimFile, 'utf8'), Object.assign(win, { window: win }));
  const settled = calls.map(([method, args]) =>
    win.bridge.App[method](...args).then(
      (value) => ({ ok: true, value: value === undefined ? value : JSON.parse(JSON.stringify(value)) }),
      (e) => ({ ok: false, error: e && e.message }),
    ),
  );
  return { posted, settled, deliver: (data) => listeners.forEach((fn) => fn({ data })) };
}

async function main() {
  const { posted, settled, deliver } = load();
  if (mode === 'plan') {
    const lines = ['wait navigated'];
    for (const text of posted) lines.push(`post ${arg} ${text}`);
    for (const text of posted) lines.push(`wait reply ${JSON.parse(text).id}`);
    lines.push('close');
    process.stdout.write(lines.join('\n') + '\n');
    return 0;
  }
  const planned = fs.readFileSync(arg.replace(/\.journal$/, '.scenario'), 'utf8');
  let failed = 0;
  const report = (ok, what) => {
    console.log(`${ok ? 'ok  ' : 'FAIL'} roundtrip: ${what}`);
    if (!ok) failed++;
  };
  report(posted.every((text) => planned.includes(`post ${page} ${text}\n`)), 'the same records posted as planned');
  const prefix = 'PostWebMessageAsJson ';
  for (const line of fs.readFileSync(arg, 'utf8').split(/\r?\n/)) {
    const at = line.indexOf(prefix);
    if (at >= 0) deliver(JSON.parse(line.slice(at + prefix.length)));
  }
  const timeout = new Promise((resolve) => setTimeout(() => resolve('unsettled'), 5000));
  for (let i = 0; i < calls.length; i++) {
    const [method, , want] = calls[i];
    const r = await Promise.race([settled[i], timeout]);
    report(r !== 'unsettled' && want(r), `${method} settled as expected: ${JSON.stringify(r).slice(0, 120)}`);
  }
  return failed ? 1 : 0;
}

main().then((code) => process.exit(code), (e) => {
  console.log(`FAIL roundtrip: ${e.stack}`);
  process.exit(1);
});
