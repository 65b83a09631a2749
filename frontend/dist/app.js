'use strict';

// ---- Page settings -------------------------------------------------------
// The service's web site (owner of /terms and /privacy), the domain shown as
// the name suffix until the account record brings the real one, the support
// contact on Telegram, and the year of the copyright notice.
var SITE_URL = 'https://pellowbank.app';
var DEFAULT_DOMAIN = 'pellowbank.app';
var SUPPORT_URL = 'https://t.me/pellowbank_help';
var SUPPORT_HANDLE = '@pellowbank_help';
var COPYRIGHT_YEAR = 2025;
var PRODUCT = 'Pellowbank';

// ---- State ---------------------------------------------------------------

var state = {
  email: '',
  me: null,
  view: 'tunnel',
  tunnel: { state: 'idle' },
  requests: [],
  count: 0,
  totalMs: 0,
  okCount: 0,
  capture: true
};

var MSG = {
  network: "Serverga ulanib bo'lmadi. Internetni tekshiring.",
  google_not_configured: 'Google bilan kirish bu versiyada sozlanmagan.',
  login_cancelled: 'Kirish bekor qilindi.',
  cancelled: 'Bekor qilindi.',
  not_logged_in: 'Qaytadan kiring.',
  auth_failed: 'Kirish muddati tugagan. Qaytadan kiring.',
  device_revoked: 'Bu kompyuter hisobdan chiqarilgan. Qaytadan kiring.',
  user_disabled: 'Hisob bloklangan.',
  rate_limited: "Urinishlar juda ko'p. Birozdan keyin qayta urinib ko'ring.",
  version: "Ilovaning yangi versiyasini o'rnating.",
  unavailable: 'Server hozir kirishni qabul qilmayapti.',
  name_invalid: 'Nom 3\u201332 belgi: kichik lotin harflari, raqamlar va chiziqcha.',
  name_reserved: "Bu nomdan foydalanib bo'lmaydi.",
  name_taken: 'Bu nom band.',
  name_limit: "Nomlar soni chegarasiga yetdingiz. \u00ABHisob\u00BB bo'limida bittasini bo'shating.",
  port_invalid: "Port 1 dan 65535 gacha bo'lsin.",
  replaced: 'Bu nom boshqa oynada yoki kompyuterda ochildi.',
  revoked: "Tunnel yopildi: nom bo'shatildi yoki kompyuter hisobdan chiqarildi.",
  not_found: 'Topilmadi.',
  internal: "Serverda xatolik. Birozdan keyin qayta urinib ko'ring.",
  no_such_exchange: "Bu so'rovning tafsilotlari endi saqlanmagan: ular yangi so'rovlarga joy bo'shatgan yoki tunnel to'xtatilgan.",
  body_incomplete: "So'rov tanasi to'liq saqlanmagan: uni faqat tahrirlab yuborish mumkin.",
  not_running: 'Tunnel ishlamayapti. Qayta yuborish uchun uni ishga tushiring.',
  local_unreachable: "Saytingizga ulanib bo'lmadi. U kompyuterda ishlayotganini tekshiring.",
  bad_arguments: "So'rovni yuborib bo'lmadi: metod, manzil va sarlavhalarni tekshiring.",
  unknown: 'Kutilmagan xatolik yuz berdi.'
};

var SESSION_GONE = ['auth_failed', 'device_revoked', 'not_logged_in', 'user_disabled'];
var ACTIVE = ['connecting', 'online', 'offline'];
var NAME_REFUSALS = ['name_taken', 'name_reserved', 'name_invalid'];
var NAME_RE = /^[a-z0-9][a-z0-9-]{1,30}[a-z0-9]$/;
var MAX_REQUESTS = 200;

var toastTimer = null;
var checkTimer = null;
var checkSeq = 0;
var closeModal = null;   // answers the open confirmation box, if any
var qrOpener = null;     // what had the focus before the QR dialog opened
var loginPending = false;
var startBusy = false;

// ---- Shared helpers ------------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

function el(tag, cls, text) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function api() {
  return window.bridge && window.bridge.App;
}

function codeOf(err) {
  if (typeof err === 'string') return err;
  return err && err.message ? String(err.message) : '';
}

function msg(code) {
  var key = code === undefined || code === null ? '' : String(code);
  return Object.prototype.hasOwnProperty.call(MSG, key) ? MSG[key] : MSG.unknown;
}

function isSessionGone(code) {
  return SESSION_GONE.indexOf(code) >= 0;
}

// A session-gone code sends the user back to sign in. A question still open
// about the shell's content is answered no: it no longer applies. While a
// sign-in is already waiting, the screen stays as it is so the button cannot
// start a second, overlapping sign-in.
function sessionGone(code) {
  if (closeModal) closeModal(false);
  if (loginPending) return;
  showLogin(msg(code));
}

function handleError(err, place) {
  var code = codeOf(err);
  if (isSessionGone(code)) {
    sessionGone(code);
    return;
  }
  if (place) {
    place.textContent = msg(code);
    place.hidden = false;
  } else {
    toast(msg(code));
  }
}

function initials(email) {
  var text = String(email || '') || '?';
  var local = text.split('@')[0];
  var clean = local.replace(/[^A-Za-z0-9]/g, ' ').trim();
  var parts = clean.split(/ +/).filter(function (p) { return p !== ''; });
  var out = parts.length >= 2 ? parts[0].charAt(0) + parts[1].charAt(0) : clean.slice(0, 2);
  return (out || '?').toUpperCase();
}

function toast(text) {
  var t = $('toast');
  t.textContent = text;
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () {
    toastTimer = null;
    t.hidden = true;
  }, 2600);
}

function confirmBox(text, okLabel) {
  // A box still open answers no before the new question replaces it.
  if (closeModal) closeModal(false);
  var modal = $('modal');
  var ok = $('modal-ok');
  var cancel = $('modal-cancel');
  $('modal-text').textContent = text;
  ok.textContent = okLabel || 'Ha';
  cancel.textContent = 'Bekor qilish';
  modal.hidden = false;
  return new Promise(function (resolve) {
    function onOk() { finish(true); }
    function onCancel() { finish(false); }
    function finish(answer) {
      modal.hidden = true;
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancel);
      closeModal = null;
      resolve(answer);
    }
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    closeModal = finish;
    // Keyboard focus must not stay on the button behind the box.
    cancel.focus();
  });
}

function store(key, value) {
  try {
    if (value === undefined) {
      var v = window.localStorage.getItem(key);
      return v === null ? undefined : v;
    }
    window.localStorage.setItem(key, String(value));
  } catch (e) {
    return undefined;
  }
  return undefined;
}

function list(value) {
  return Array.isArray(value) ? value : [];
}

function pad2(n) {
  return (n < 10 ? '0' : '') + n;
}

function sleep(ms) {
  return new Promise(function (resolve) { setTimeout(resolve, ms); });
}

// ---- Start-up and wiring -------------------------------------------------

function applySettings() {
  var urls = {
    terms: SITE_URL + '/terms',
    privacy: SITE_URL + '/privacy',
    support: SUPPORT_URL
  };
  document.querySelectorAll('a[data-link]').forEach(function (a) {
    var url = urls[a.getAttribute('data-link')];
    if (url) a.setAttribute('data-url', url);
    if (a.getAttribute('data-link') === 'support') a.textContent = SUPPORT_HANDLE;
  });
  document.querySelectorAll('[data-text="copyright"]').forEach(function (e) {
    e.textContent = '\u00A9 ' + COPYRIGHT_YEAR + ' ' + PRODUCT;
  });
  $('name-suffix').textContent = '.' + DEFAULT_DOMAIN;
}

async function waitBridge() {
  for (var i = 0; i < 50; i++) {
    if (window.bridge && window.runtime) return;
    await sleep(40);
  }
}

async function boot() {
  applySettings();
  await waitBridge();
  wire();
  $('port').value = store('pb.port') || '';
  $('name').value = store('pb.name') || '';
  var app = api();
  // Without a bridge nothing can work; the page stays blank.
  if (!app) return;
  var s = (await app.State()) || {};
  $('login-version').textContent = 'v' + (s.version === undefined || s.version === null ? '' : s.version);
  state.email = s.email ? String(s.email) : '';
  if (!s.loggedIn) {
    showLogin('');
    return;
  }
  showApp();
  setCapture(s.Capture !== false);
  applyTunnel(s.tunnel);
  renderRequests();
}

function wire() {
  $('google-btn').addEventListener('click', login);
  $('login-cancel').addEventListener('click', function () {
    var app = api();
    if (app) Promise.resolve(app.CancelLogin()).catch(function () {});
  });
  document.querySelectorAll('a[data-url]').forEach(function (a) {
    a.addEventListener('click', function (e) {
      e.preventDefault();
      openOutside(a.getAttribute('data-url'));
    });
  });
  document.querySelectorAll('.nav-item').forEach(function (b) {
    b.addEventListener('click', function () { setView(b.getAttribute('data-view')); });
  });
  $('setup-form').addEventListener('submit', start);
  $('stop-btn').addEventListener('click', stop);
  $('logout-btn').addEventListener('click', logout);
  $('port').addEventListener('input', onPortInput);
  $('name').addEventListener('input', onNameInput);
  $('copy-btn').addEventListener('click', copyUrl);
  $('open-btn').addEventListener('click', function () {
    var url = $('live-url').textContent;
    if (url) openOutside(url);
  });
  $('qr-btn').addEventListener('click', showQr);
  $('qr-close').addEventListener('click', hideQr);
  $('qr-modal').addEventListener('click', function (e) {
    if (e.target === e.currentTarget) hideQr();  // the backdrop, not the box
  });
  wireDetail();
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && !$('modal').hidden) $('modal-cancel').click();
    else if (e.key === 'Escape' && !$('qr-modal').hidden) hideQr();
    else if (e.key === 'Escape') detailEscape();
    // The dialog holds one button: Tab stays on it, not on the page behind.
    if (e.key === 'Tab' && !$('qr-modal').hidden) {
      e.preventDefault();
      $('qr-close').focus();
    }
  });
  if (window.runtime && typeof window.runtime.EventsOn === 'function') {
    window.runtime.EventsOn('tunnel:status', function (v) {
      var t = eventRecord(v);
      if (t && typeof t === 'object') applyTunnel(t);
    });
    window.runtime.EventsOn('tunnel:request', function (v) {
      var r = eventRecord(v);
      if (r && typeof r === 'object') addRequest(r);
    });
    // Under a flood the shell keeps the newest request events and sums up
    // the oldest in one record, so the figures stay exact.
    window.runtime.EventsOn('tunnel:shed', function (v) {
      var s = eventRecord(v);
      if (s && typeof s === 'object') addShed(s);
    });
  }
  setInterval(tick, 30000);
}

// An event's value is its record; a shell that hands over the JSON text
// instead is read the same way.
function eventRecord(value) {
  if (typeof value !== 'string') return value;
  try {
    return JSON.parse(value);
  } catch (e) {
    return null;
  }
}

function tick() {
  if (state.tunnel.state !== 'online') return;
  updateSub();
  loadMe();
}

function openOutside(url) {
  var app = api();
  if (!app || !url) return;
  Promise.resolve(app.OpenURL(url)).catch(function () {});
}

// ---- Screens -------------------------------------------------------------

function showLogin(text) {
  $('shell').hidden = true;
  $('login').hidden = false;
  $('login-wait').hidden = true;
  $('google-btn').disabled = false;
  var e = $('login-error');
  if (text) {
    e.textContent = text;
    e.hidden = false;
  } else {
    e.hidden = true;
    e.textContent = '';
  }
}

async function login() {
  $('login-error').hidden = true;
  $('google-btn').disabled = true;
  $('login-wait').hidden = false;
  loginPending = true;
  var email;
  try {
    email = await api().Login();
  } catch (err) {
    loginPending = false;
    showLogin(msg(codeOf(err)));
    return;
  }
  loginPending = false;
  state.email = email === undefined || email === null ? '' : String(email);
  showApp();
}

function showApp() {
  $('login').hidden = true;
  $('shell').hidden = false;
  $('side-email').textContent = state.email;
  $('side-avatar').textContent = initials(state.email);
  setView(state.view);
  loadMe();
}

function setView(view) {
  state.view = view;
  document.querySelectorAll('.nav-item').forEach(function (b) {
    b.classList.toggle('active', b.getAttribute('data-view') === view);
  });
  ['tunnel', 'account', 'help'].forEach(function (v) {
    $('view-' + v).hidden = v !== view;
  });
  if (view === 'account') loadMe();
}

async function loadMe() {
  var me;
  try {
    me = await api().Me();
  } catch (err) {
    handleError(err);
    return;
  }
  state.me = me || null;
  renderMe();
}

// ---- Tunnel view ---------------------------------------------------------

function validName(name) {
  return NAME_RE.test(name) && name.indexOf('xn--') !== 0;
}

function onPortInput() {
  var p = $('port');
  var v = p.value.replace(/[^0-9]/g, '').slice(0, 5);
  if (v !== p.value) p.value = v;
  $('setup-error').hidden = true;
}

function onNameInput() {
  var n = $('name');
  var v = n.value.toLowerCase().replace(/[^a-z0-9-]/g, '').slice(0, 32);
  if (v !== n.value) n.value = v;
  $('setup-error').hidden = true;
  checkNameSoon();
}

function checkNameSoon(delay) {
  clearTimeout(checkTimer);
  checkTimer = setTimeout(function () {
    checkTimer = null;
    checkName();
  }, delay === undefined || delay === null ? 400 : delay);
}

function setNameMsg(kind, text) {
  var g = $('name-group');
  g.classList.toggle('bad', kind === 'bad');
  g.classList.toggle('good', kind === 'good');
  var m = $('name-msg');
  m.className = kind ? 'field-msg ' + kind : 'field-msg';
  m.textContent = text || '';
  m.hidden = !text;
}

function setSuggestions(names) {
  var box = $('suggestions');
  box.textContent = '';
  list(names).forEach(function (n) {
    var b = el('button', 'chip', n);
    b.type = 'button';
    b.addEventListener('click', function () {
      $('name').value = String(n);
      checkNameSoon(0);
    });
    box.appendChild(b);
  });
  box.hidden = list(names).length === 0;
}

function showNameRefusal(code, suggestions) {
  var names = list(suggestions);
  setNameMsg('bad', msg(code) + (names.length ? " Bo'sh nomlar:" : ''));
  setSuggestions(names);
}

// Gives 'free', 'taken' or 'none' (no answer).
async function checkName() {
  var name = $('name').value.trim().toLowerCase();
  var seq = ++checkSeq;
  setSuggestions(null);
  if (!name) {
    setNameMsg('', '');
    return 'none';
  }
  if (!validName(name)) {
    setNameMsg('bad', msg('name_invalid'));
    return 'taken';
  }
  var r;
  try {
    r = await api().CheckName(name);
  } catch (err) {
    handleError(err);
    return 'none';
  }
  if (seq !== checkSeq) return 'none';
  r = r || {};
  if (r.available === true) {
    setNameMsg('good', "Bo'sh");
    return 'free';
  }
  showNameRefusal(r.code, r.suggestions);
  return 'taken';
}

async function start(ev) {
  if (ev) ev.preventDefault();
  // One start at a time: a second submit while the first is still checking
  // the name or waiting for Start would call Start twice.
  if (startBusy) return;
  var err = $('setup-error');
  err.hidden = true;
  var digits = /^[0-9]+/.exec($('port').value.trim());
  var port = digits ? parseInt(digits[0], 10) : NaN;
  var name = $('name').value.trim().toLowerCase();
  if (!(port >= 1 && port <= 65535)) {
    err.textContent = msg('port_invalid');
    err.hidden = false;
    $('port').focus();
    return;
  }
  if (!name) {
    setNameMsg('bad', 'Sayt uchun nom yozing.');
    $('name').focus();
    return;
  }
  startBusy = true;
  try {
    clearTimeout(checkTimer);
    checkTimer = null;
    var verdict = await checkName();
    if (verdict === 'taken') return;
    store('pb.port', String(port));
    store('pb.name', name);
    closeDetail(false);
    state.requests = [];
    state.count = 0;
    state.totalMs = 0;
    state.okCount = 0;
    renderRequests();
    $('start-btn').disabled = true;
    try {
      await api().Start(port, name);
    } catch (e) {
      $('start-btn').disabled = false;
      handleError(e, err);
    }
  } finally {
    startBusy = false;
  }
}

async function stop() {
  var b = $('stop-btn');
  b.disabled = true;
  try {
    await api().Stop();
  } catch (e) {
    // Stop does not fail in practice; the status records tell the rest.
  }
  b.disabled = false;
}

function applyTunnel(t) {
  t = t || { state: 'idle' };
  var prev = state.tunnel ? state.tunnel.state : '';
  state.tunnel = t;
  var active = ACTIVE.indexOf(t.state) >= 0;
  $('setup').hidden = active;
  $('live').hidden = !active;
  if (!active) {
    hideQr();
    closeDetail(false);
  }
  $('nav-dot').hidden = t.state !== 'online';
  $('start-btn').disabled = false;
  var url = $('live-url');
  if (active) {
    $('live-name').textContent = t.name || '';
    var pill = $('live-pill');
    if (t.state === 'online') {
      pill.className = 'pill online';
      pill.textContent = 'Ishlayapti';
      url.textContent = t.url || '';
    } else if (t.state === 'offline') {
      pill.className = 'pill wait';
      pill.textContent = 'Aloqa uzildi \u00B7 qayta ulanmoqda';
    } else {
      pill.className = 'pill wait';
      pill.textContent = 'Ulanmoqda\u2026';
    }
    if (!url.textContent && state.me) {
      url.textContent = 'https://' + (t.name || '') + '.' + (state.me.domain || '');
    }
    updateSub();
    if (t.state === 'online' && prev !== 'online') loadMe();
    return;
  }
  url.textContent = '';
  if (t.state === 'rejected') {
    if (isSessionGone(t.code)) {
      sessionGone(t.code);
      return;
    }
    if (NAME_REFUSALS.indexOf(t.code) >= 0) {
      showNameRefusal(t.code, t.suggestions);
    } else {
      var err = $('setup-error');
      err.textContent = msg(t.code);
      err.hidden = false;
    }
  }
  if (prev === 'online') loadMe();
}

function updateSub() {
  var t = state.tunnel;
  var line = '\u2192 localhost:' + (t.port === undefined || t.port === null ? '' : t.port);
  if (t.state === 'online') line += ' ga uzatilmoqda \u00B7 ' + since(t.since);
  $('live-sub').textContent = line;
}

function since(ms) {
  var minutes = Math.floor((Date.now() - Number(ms)) / 60000);
  if (!(minutes >= 1)) return 'hozirgina';
  if (minutes < 60) return minutes + ' daqiqadan beri';
  return Math.floor(minutes / 60) + ' soatdan beri';
}

async function copyUrl() {
  var url = $('live-url').textContent;
  if (!url) return;
  try {
    await api().CopyText(url);
  } catch (e) {
    return;
  }
  saidCopied($('copy-label'), 'Nusxalash');
}

// A copy button's label says it is done for a moment.
function saidCopied(label, back) {
  label.textContent = 'Nusxalandi';
  clearTimeout(label.copiedTimer);
  label.copiedTimer = setTimeout(function () {
    label.copiedTimer = null;
    label.textContent = back;
  }, 1500);
}

// ---- QR code -------------------------------------------------------------

async function showQr() {
  var url = $('live-url').textContent;
  if (!url) return;
  var code;
  try {
    code = await api().QRCode(url);
  } catch (e) {
    return;
  }
  if (!code || !(code.size > 0) || !Array.isArray(code.rows) || $('live').hidden) return;
  var box = $('qr-code');
  while (box.firstChild) box.removeChild(box.firstChild);
  box.appendChild(qrSvg(code));
  $('qr-url').textContent = url;
  qrOpener = document.activeElement;
  $('qr-modal').hidden = false;
  $('qr-close').focus();
}

function hideQr() {
  if ($('qr-modal').hidden) return;
  $('qr-modal').hidden = true;
  if (qrOpener && typeof qrOpener.focus === 'function') qrOpener.focus();
  qrOpener = null;
}

// Black modules on white with the quiet zone of four modules that readers
// need, as one path of horizontal runs; each module a whole number of CSS
// pixels and edges left unsmoothed, so that the code stays crisp.
function qrSvg(code) {
  var NS = 'http://www.w3.org/2000/svg';
  var quiet = 4;
  var side = code.size + 2 * quiet;
  var px = Math.max(2, Math.floor(264 / side)) * side;
  var svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('viewBox', '0 0 ' + side + ' ' + side);
  svg.setAttribute('width', String(px));
  svg.setAttribute('height', String(px));
  svg.setAttribute('shape-rendering', 'crispEdges');
  var ground = document.createElementNS(NS, 'rect');
  ground.setAttribute('width', String(side));
  ground.setAttribute('height', String(side));
  ground.setAttribute('fill', '#FFFFFF');
  svg.appendChild(ground);
  var d = '';
  for (var y = 0; y < code.size; y++) {
    var row = String(code.rows[y] || '');
    for (var x = 0; x < code.size; x++) {
      if (row.charAt(x) !== '1') continue;
      var run = 1;
      while (x + run < code.size && row.charAt(x + run) === '1') run++;
      d += 'M' + (x + quiet) + ' ' + (y + quiet) + 'h' + run + 'v1h-' + run + 'z';
      x += run - 1;
    }
  }
  var modules = document.createElementNS(NS, 'path');
  modules.setAttribute('d', d);
  modules.setAttribute('fill', '#000000');
  svg.appendChild(modules);
  return svg;
}

// ---- Request log ---------------------------------------------------------

// Each event is recorded at once; the figures and the table are drawn in an
// animation frame, at most five times a second, and only the rows that came
// since the last drawing are made: a flood of visitors must not freeze the
// window, and eyes cannot follow faster.
var DRAW_GAP_MS = 200;
var requestsDrawing = { fresh: 0, whole: true, pending: false, last: -Infinity };

// A replay is the user's own test, not a visitor: it is shown and never
// counted.
function addRequest(r) {
  if (!r) return;
  if (!state.capture) uncaptured.add(r);
  state.requests.unshift(r);
  if (state.requests.length > MAX_REQUESTS) state.requests.pop();
  if (!r.replay) {
    state.count += 1;
    if (!r.failed) {
      state.totalMs += Number(r.ms) || 0;
      state.okCount += 1;
    }
  }
  requestsDrawing.fresh += 1;
  drawRequestsSoon();
}

function addShed(s) {
  var count = Math.max(0, Number(s.count) || 0);
  var failed = Math.min(count, Math.max(0, Number(s.failed) || 0));
  state.count += count;
  state.okCount += count - failed;
  state.totalMs += Math.max(0, Number(s.ms) || 0);
  drawRequestsSoon();
}

function drawRequestsSoon() {
  if (requestsDrawing.pending) return;
  requestsDrawing.pending = true;
  var inFrame = function () {
    var later = window.requestAnimationFrame || function (fn) { return setTimeout(fn, 16); };
    later(function () {
      requestsDrawing.pending = false;
      drawRequests();
    });
  };
  var wait = requestsDrawing.last + DRAW_GAP_MS - Date.now();
  if (wait > 0) setTimeout(inFrame, wait);
  else inFrame();
}

// The log replaced as a whole (a new start, a fresh state): drawn at once.
function renderRequests() {
  requestsDrawing.whole = true;
  drawRequests();
}

function drawRequests() {
  requestsDrawing.last = Date.now();
  setText($('stat-count'), String(state.count));
  setText($('stat-avg'), state.okCount > 0 ? Math.round(state.totalMs / state.okCount) + ' ms' : '\u2014');
  var body = $('requests');
  var fresh = Math.min(requestsDrawing.fresh, state.requests.length);
  requestsDrawing.fresh = 0;
  if (!state.requests.length) {
    body.textContent = '';
    var empty = el('div', 'empty');
    empty.setAttribute('role', 'row');
    empty.appendChild(cell('span', '', "Hozircha so'rov yo'q. Manzilni brauzerda oching."));
    body.appendChild(empty);
    requestsDrawing.whole = false;
    return;
  }
  var first = body.firstElementChild;
  if (requestsDrawing.whole || (first && first.classList.contains('empty'))) {
    body.textContent = '';
    fresh = state.requests.length;
    requestsDrawing.whole = false;
  }
  if (!fresh) {
    syncRows();
    return;
  }
  var focused = body.contains(document.activeElement) ? document.activeElement : null;
  // The rows on screen are the log as it was, newest first: the new ones go
  // on top, and the rows pushed past the limit at the bottom are taken up
  // to show them (filled anew, not made again).
  var spare = [];
  var surplus = body.children.length + fresh - state.requests.length;
  while (surplus-- > 0 && spare.length < fresh) spare.push(body.removeChild(body.lastChild));
  var frag = document.createDocumentFragment();
  for (var i = 0; i < fresh; i++) frag.appendChild(fillRow(spare.pop() || requestRow(), state.requests[i]));
  body.insertBefore(frag, body.firstChild);
  while (body.children.length > state.requests.length) body.removeChild(body.lastChild);
  syncRows();
  // A focused row pushed out of the log hands the focus to the oldest one
  // left, so the keyboard stays in the log.
  if (focused && !body.contains(document.activeElement) && body.lastElementChild) {
    rovingRec = null;
    focusRow(body.lastElementChild);
  }
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function cell(tag, cls, text) {
  var c = el(tag, cls, text);
  c.setAttribute('role', 'cell');
  return c;
}

// An empty row of the log: time, method, path (after the mark of a
// replay), result, duration.
function requestRow() {
  var row = el('div', 'grid-row');
  row.setAttribute('role', 'row');
  row.tabIndex = -1;
  row.appendChild(cell('span', 'cell-time'));
  row.appendChild(cell('span', 'cell-method'));
  var path = cell('span', 'cell-path');
  path.appendChild(el('span', 'replay-mark'));
  path.appendChild(el('span'));
  row.appendChild(path);
  var result = cell('span');
  result.appendChild(el('span'));
  row.appendChild(result);
  row.appendChild(cell('span', 'cell-ms'));
  return row;
}

function fillRow(row, r) {
  var c = row.children;
  var path = r.path === undefined || r.path === null ? '' : String(r.path);
  row.dataReq = r;
  setText(c[0], clock(r.time));
  setText(c[1], r.method === undefined || r.method === null ? '' : String(r.method));
  var mark = c[2].firstChild;
  setText(mark, r.replay ? 'qayta' : '');
  mark.hidden = !r.replay;
  setText(c[2].lastChild, path);
  c[2].title = path;
  var badge = c[3].firstChild;
  badge.className = 'status ' + statusKind(r);
  setText(badge, statusText(r));
  badge.title = badge.textContent;
  setText(c[4], r.failed ? '\u2014' : r.ms + ' ms');
  return row;
}

function statusNumber(status) {
  var m = /^[0-9]+/.exec(String(status === undefined || status === null ? '' : status));
  return m ? parseInt(m[0], 10) : NaN;
}

function statusKind(r) {
  if (r.failed) return 'bad';
  var n = statusNumber(r.status);
  if (n >= 500) return 'bad';
  if (n >= 400) return 'warn';
  if (n >= 100 && n <= 199) return 'info';
  return 'ok';
}

function statusText(r) {
  var s = String(r.status === undefined || r.status === null ? '' : r.status);
  if (r.failed) return s.indexOf('502') === 0 ? '502 Sayt ishlamayapti' : 'Javob kelmadi';
  if (s.indexOf('101') === 0) return '101 WebSocket';
  return s;
}

function clock(ms) {
  var d = new Date(Number(ms));
  if (isNaN(d.getTime())) return '';
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
}

// ---- Request detail and replay -------------------------------------------

// The detail opened from the log: its row's record, what Exchange gave, and
// the last replay ({busy}, {data} or {code}). A new detail or a closed one
// makes the answers still on their way for the old one fall on nothing.
var detail = null;
var rovingRec = null;   // the record whose row holds the log's one tab stop
var uncaptured = new WeakSet();  // records that came, or were cleared, with capture off
var captureBusy = false;

var TOKEN_RE = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;
var TARGET_RE = /^[^\s\u0000-\u001f\u007f]+$/;
var KIND_LABEL = { json: 'JSON', form: 'Forma maydonlari', text: 'Matn', binary: "Ikkilik ma'lumot" };
// Sent anew by the other side, or wrong once the body is edited as text.
var EDIT_DROPS = ['content-length', 'transfer-encoding'];

function wireDetail() {
  var log = $('requests');
  log.addEventListener('click', function (e) {
    var row = rowFrom(e.target);
    if (row) openDetail(row.dataReq);
  });
  log.addEventListener('keydown', onLogKey);
  log.addEventListener('focusin', function (e) {
    var row = rowFrom(e.target);
    if (row && rovingRec !== row.dataReq) {
      rovingRec = row.dataReq;
      syncRows();
    }
  });
  $('detail-close').addEventListener('click', function () { closeDetail(true); });
  $('replay-btn').addEventListener('click', function () { sendReplay(null); });
  $('edit-btn').addEventListener('click', function () {
    if ($('edit-form').hidden) openEdit();
    else closeEdit();
  });
  $('edit-cancel').addEventListener('click', closeEdit);
  $('edit-form').addEventListener('submit', submitEdit);
  $('curl-btn').addEventListener('click', copyCurl);
  $('capture-btn').addEventListener('click', toggleCapture);
}

function rowFrom(node) {
  var row = node && node.closest ? node.closest('.grid-row') : null;
  return row && row.dataReq && $('requests').contains(row) ? row : null;
}

function rowOf(rec) {
  var rows = $('requests').children;
  for (var i = 0; i < rows.length; i++) if (rows[i].dataReq === rec) return rows[i];
  return null;
}

function focusRow(row) {
  rovingRec = row.dataReq || null;
  syncRows();
  row.focus();
}

// One row of the log is in the tab order (the last one used, else the
// newest); the open one is marked.
function syncRows() {
  var rows = $('requests').children;
  var open = detail ? detail.rec : null;
  var stop = rovingRec ? rowOf(rovingRec) : null;
  if (!stop) {
    rovingRec = null;
    stop = rows.length && rows[0].dataReq ? rows[0] : null;
  }
  for (var i = 0; i < rows.length; i++) {
    var row = rows[i];
    if (!row.dataReq) continue;
    var t = row === stop ? 0 : -1;
    if (row.tabIndex !== t) row.tabIndex = t;
    var isOpen = row.dataReq === open;
    row.classList.toggle('open', isOpen);
    if (isOpen) row.setAttribute('aria-current', 'true');
    else row.removeAttribute('aria-current');
    var none = !hasDetail(row.dataReq);
    row.classList.toggle('no-detail', none);
    var title = none ? "Tafsilot yo'q" : '';
    if (row.title !== title) row.title = title;
  }
}

function onLogKey(e) {
  var row = rowFrom(e.target);
  if (!row) return;
  var to;
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    openDetail(row.dataReq);
    return;
  }
  if (e.key === 'ArrowDown') to = row.nextElementSibling;
  else if (e.key === 'ArrowUp') to = row.previousElementSibling;
  else if (e.key === 'Home') to = row.parentNode.firstElementChild;
  else if (e.key === 'End') to = row.parentNode.lastElementChild;
  else return;
  e.preventDefault();
  if (to && to.dataReq) focusRow(to);
}

function hasDetail(rec) {
  return Number(rec.id) > 0 && !uncaptured.has(rec);
}

async function openDetail(rec) {
  if (detail && detail.rec === rec) {
    $('detail-title').focus();
    return;
  }
  var d = { rec: rec, data: null, replay: null };
  detail = d;
  rovingRec = rec;
  closeEdit(true);
  $('live').classList.add('inspecting');
  $('detail').hidden = false;
  syncRows();
  // The log and the detail fill the window: the page goes to its end.
  var main = document.querySelector('.main');
  main.scrollTop = main.scrollHeight;
  $('detail-title').focus({ preventScroll: true });
  if (!hasDetail(rec)) {
    detailNote(noDetailText());
    return;
  }
  detailNote('Yuklanmoqda\u2026');
  var data;
  try {
    data = await api().Exchange(Number(rec.id));
  } catch (err) {
    if (detail === d) detailNote(msg(codeOf(err)));
    return;
  }
  if (detail !== d) return;
  if (!data || typeof data !== 'object') {
    detailNote(msg('no_such_exchange'));
    return;
  }
  d.data = data;
  renderDetail();
}

function noDetailText() {
  if (!state.capture) {
    return "Tafsilotlarni saqlash o'chiq, shuning uchun so'rovlarning tafsilotlari yo'q. " +
      "Ularni ko'rish uchun \u00ABTafsilotlarni saqlash\u00BBni yoqing.";
  }
  return "Bu so'rovning tafsilotlari saqlanmagan.";
}

function detailNote(text) {
  var n = $('detail-note');
  n.textContent = text;
  n.hidden = false;
  $('detail-main').hidden = true;
  setText($('replay-state'), '');
}

function closeDetail(returnFocus) {
  if (!detail) return;
  var rec = detail.rec;
  detail = null;
  closeEdit(true);
  $('detail').hidden = true;
  $('live').classList.remove('inspecting');
  syncRows();
  if (!returnFocus) return;
  var row = rowOf(rec) || $('requests').firstElementChild;
  if (row && row.dataReq) focusRow(row);
}

// Escape leaves the edit form first, then the detail; only while the focus
// is in the log, the detail or nowhere.
function detailEscape() {
  if (!detail || $('live').hidden) return;
  var at = document.activeElement;
  if (at && at !== document.body && !$('log-area').contains(at)) return;
  if (!$('edit-form').hidden && $('edit-form').contains(at)) closeEdit();
  else closeDetail(true);
}

function renderDetail() {
  var d = detail.data;
  var req = d.request || {};
  $('detail-note').hidden = true;
  $('detail-main').hidden = false;
  setText($('replay-state'), '');
  $('replay-state').classList.remove('bad');

  var sum = $('detail-summary');
  sum.textContent = '';
  var line = el('p', 'detail-line mono');
  line.appendChild(el('strong', '', text(req.method)));
  line.appendChild(document.createTextNode(' ' + text(req.target)));
  sum.appendChild(line);
  sum.appendChild(el('span', 'muted small', clock(Date.parse(d.time))));
  if (Number(d.replayOf) > 0) sum.appendChild(el('span', 'replay-mark', 'qayta'));

  var canReplay = d.replayable !== false;
  $('replay-btn').disabled = !canReplay;
  $('replay-reason').hidden = canReplay;
  if (canReplay) $('replay-btn').removeAttribute('aria-describedby');
  else $('replay-btn').setAttribute('aria-describedby', 'replay-reason');
  $('curl-btn').disabled = !d.curl;

  var content = $('detail-content');
  content.textContent = '';
  content.appendChild(requestPart(req));
  content.appendChild(el('div', 'answers'));
  if (d.websocket) content.appendChild(websocketPart(d.websocket));
  renderAnswers();
}

// The original answer, and beside it the replay's once there is one.
function renderAnswers() {
  var box = $('detail-content').querySelector('.answers');
  var r = detail.replay;
  box.textContent = '';
  if (r && r.data) {
    box.classList.add('two');
    box.appendChild(answerPart('Avvalgi javob', detail.data));
    box.appendChild(answerPart('Yangi javob', r.data, sentLine(r.data)));
  } else {
    box.classList.remove('two');
    box.appendChild(answerPart('Javob', detail.data));
  }
}

// The request a replay sent, when it is not the original's.
function sentLine(x) {
  var a = detail.data.request || {};
  var b = (x && x.request) || {};
  if (text(a.method) === text(b.method) && text(a.target) === text(b.target)) return '';
  return 'Yuborilgan: ' + text(b.method) + ' ' + text(b.target);
}

function requestPart(req) {
  var part = el('section', 'detail-part');
  part.appendChild(el('h3', '', "So'rov"));
  part.appendChild(el('p', 'detail-line mono', [req.method, req.target, req.version].map(text).join(' ')));
  part.appendChild(headersPart(req.headers));
  part.appendChild(bodyPart(req.body));
  return part;
}

function answerPart(title, x, sent) {
  var part = el('section', 'detail-part');
  part.appendChild(el('h3', '', title));
  if (sent) part.appendChild(el('p', 'muted small mono sent', sent));
  var a = x.answer;
  var head = el('p', 'detail-line');
  var badge;
  if (a) {
    var status = text(a.status) + (a.reason ? ' ' + text(a.reason) : '');
    badge = el('span', 'status ' + statusKind({ status: a.status }), status);
    head.appendChild(badge);
    head.appendChild(el('span', 'mono muted', text(a.version)));
  } else if (x.state === 'failed') {
    var failed = { failed: true, status: x.failure };
    head.appendChild(el('span', 'status bad', statusText(failed)));
  } else {
    head.appendChild(el('span', 'status info', 'Javob kutilmoqda'));
  }
  part.appendChild(head);
  part.appendChild(timing(x));
  if (a) {
    part.appendChild(headersPart(a.headers));
    part.appendChild(bodyPart(a.body));
  }
  return part;
}

function timing(x) {
  var total = x.totalMs === null || x.totalMs === undefined
    ? (x.state === 'open' ? 'davom etmoqda' : '\u2014')
    : millis(x.totalMs);
  var p = el('p', 'timing muted small');
  p.appendChild(el('span', '', 'Javobgacha ' + millis(x.statusMs)));
  p.appendChild(document.createTextNode(' \u00B7 '));
  p.appendChild(el('span', '', 'Jami ' + total));
  return p;
}

function millis(v) {
  if (v === null || v === undefined || !isFinite(Number(v))) return '\u2014';
  var n = Number(v);
  return (n < 100 ? n.toFixed(1).replace('.', ',') : String(Math.round(n))) + ' ms';
}

function websocketPart(ws) {
  var part = el('section', 'detail-part');
  part.appendChild(el('h3', '', 'WebSocket'));
  var dl = el('dl', 'headers');
  [['Saytga', ws.toSite], ['Saytdan', ws.toVisitor]].forEach(function (p) {
    var c = p[1] || {};
    var d = el('div');
    d.appendChild(el('dt', '', p[0]));
    d.appendChild(el('dd', '', (Number(c.messages) || 0) + ' ta xabar, ' + bytes(c.bytes)));
    dl.appendChild(d);
  });
  part.appendChild(dl);
  return part;
}

function headersPart(headers) {
  var box = el('div', 'detail-sub');
  var rows = pairs(headers);
  box.appendChild(el('h4', '', 'Sarlavhalar'));
  if (!rows.length) {
    box.appendChild(el('p', 'muted small', "Sarlavha yo'q"));
    return box;
  }
  var dl = el('dl', 'headers mono');
  rows.forEach(function (h) {
    var d = el('div');
    d.appendChild(el('dt', '', h[0]));
    d.appendChild(el('dd', '', h[1]));
    dl.appendChild(d);
  });
  box.appendChild(dl);
  return box;
}

// [[name, value], ...] as texts; anything else is left out.
function pairs(v) {
  return list(v).filter(Array.isArray).map(function (p) { return [text(p[0]), text(p[1])]; });
}

function text(v) {
  return v === undefined || v === null ? '' : String(v);
}

function bodyPart(b) {
  b = b && typeof b === 'object' ? b : {};
  var box = el('div', 'detail-sub');
  box.appendChild(el('h4', '', 'Tana'));
  var size = Number(b.size) || 0;
  var kept = Number(b.kept) || 0;
  if (!size && b.kind !== 'binary' && !text(b.text)) {
    box.appendChild(el('p', 'muted small', "Tana yo'q"));
    return box;
  }
  var about = [KIND_LABEL[b.kind] || '', bytes(size), text(b.encoding)].filter(Boolean);
  box.appendChild(el('p', 'muted small', about.join(' \u00B7 ')));
  bodyNotes(b, size, kept).forEach(function (n) { box.appendChild(el('p', 'note', n)); });
  var fields = pairs(b.fields);
  if (b.kind === 'form' && fields.length) {
    box.appendChild(fieldsTable(fields));
  } else if (b.kind === 'binary') {
    var hex = el('pre', 'code hex', b.hex);
    hex.tabIndex = 0;  // it scrolls sideways
    box.appendChild(hex);
  } else if (text(b.text)) {
    box.appendChild(el('pre', 'code', b.text));
  } else {
    box.appendChild(el('p', 'muted small', "Tana saqlanmagan"));
  }
  return box;
}

function bodyNotes(b, size, kept) {
  var out = [];
  var enc = text(b.encoding);
  if (b.complete === false || b.note === 'truncated') {
    out.push("Tananing faqat boshi saqlangan: " + bytes(kept) + ' / ' + bytes(size) + '.');
  }
  if (b.note === 'decode_failed') {
    out.push((enc ? enc + ' bilan siqilgan tanani' : 'Tanani') + " ochib bo'lmadi, asl baytlar ko'rsatilgan.");
  } else if (b.note === 'encoding_unsupported') {
    out.push((enc || 'Bu') + " siqish usuli qo'llab-quvvatlanmaydi, asl baytlar ko'rsatilgan.");
  } else if (b.note && b.note !== 'truncated') {
    out.push("Tanani to'liq ko'rsatib bo'lmadi.");
  }
  if (b.kind === 'binary' && kept > 4096) out.push("Dastlabki 4 KB ko'rsatilgan.");
  return out;
}

function fieldsTable(fields) {
  var table = el('table', 'fields');
  var head = el('tr');
  head.appendChild(el('th', '', 'Maydon'));
  head.appendChild(el('th', '', 'Qiymat'));
  table.appendChild(el('thead')).appendChild(head);
  var tbody = table.appendChild(el('tbody'));
  fields.forEach(function (f) {
    var tr = el('tr');
    tr.appendChild(el('td', 'mono', f[0]));
    tr.appendChild(el('td', 'mono', f[1]));
    tbody.appendChild(tr);
  });
  return table;
}

// ---- Replay ----

function openEdit() {
  if (!detail || !detail.data) return;
  var req = detail.data.request || {};
  var b = req.body && typeof req.body === 'object' ? req.body : {};
  var decoded = b.decoded !== false && !!text(b.encoding);
  var drops = decoded ? EDIT_DROPS.concat('content-encoding') : EDIT_DROPS;
  $('edit-method').value = text(req.method);
  $('edit-target').value = text(req.target);
  $('edit-headers').value = pairs(req.headers).filter(function (h) {
    return drops.indexOf(h[0].toLowerCase()) < 0;
  }).map(function (h) { return h[0] + ': ' + h[1]; }).join('\n');
  var editable = b.kind === 'json' || b.kind === 'form' || b.kind === 'text';
  $('edit-body').value = editable ? text(b.text) : '';
  var hint = '';
  if (b.kind === 'binary') hint = "Ikkilik tanani bu yerda tahrirlab bo'lmaydi: bu maydonga yozilgani yuboriladi.";
  else if (b.complete === false) hint = "Tananing faqat saqlangan boshi olindi.";
  else if (decoded && editable) hint = 'Tana siqilmagan holda yuboriladi.';
  var h = $('edit-body-hint');
  h.textContent = hint;
  h.hidden = !hint;
  if (hint) $('edit-body').setAttribute('aria-describedby', 'edit-body-hint');
  else $('edit-body').removeAttribute('aria-describedby');
  $('edit-error').hidden = true;
  $('edit-form').hidden = false;
  $('edit-btn').setAttribute('aria-expanded', 'true');
  $('edit-method').focus();
}

function closeEdit(quiet) {
  var form = $('edit-form');
  if (form.hidden) return;
  form.hidden = true;
  $('edit-btn').setAttribute('aria-expanded', 'false');
  if (quiet !== true) $('edit-btn').focus();
}

function submitEdit(ev) {
  ev.preventDefault();
  var edit = readEdit();
  if (typeof edit === 'string') {
    $('edit-error').textContent = edit;
    $('edit-error').hidden = false;
    return;
  }
  $('edit-error').hidden = true;
  sendReplay(edit);
}

// The form as Replay's edit, or what is wrong with it.
function readEdit() {
  var method = $('edit-method').value.trim();
  var target = $('edit-target').value.trim();
  if (!TOKEN_RE.test(method)) return "Metod bitta so'z bo'lsin, masalan GET yoki POST.";
  if (!TARGET_RE.test(target)) return "Manzil bo'sh joysiz yozilsin, masalan /api/users?id=1.";
  var headers = [];
  var lines = $('edit-headers').value.split('\n');
  for (var i = 0; i < lines.length; i++) {
    if (!lines[i].trim()) continue;
    var colon = lines[i].indexOf(':');
    var name = colon > 0 ? lines[i].slice(0, colon).trim() : '';
    if (!TOKEN_RE.test(name)) return "Har qatorda bitta sarlavha bo'lsin: Nom: qiymat. " + (i + 1) + '-qatorni tekshiring.';
    headers.push([name, lines[i].slice(colon + 1).trim()]);
  }
  return { method: method, target: target, headers: headers, body: $('edit-body').value };
}

async function sendReplay(edit) {
  var d = detail;
  if (!d || !d.data || (d.replay && d.replay.busy)) return;
  var out = $('replay-state');
  d.replay = { busy: true };
  out.classList.remove('bad');
  setText(out, 'Yuborilmoqda\u2026');
  var data;
  try {
    data = await api().Replay(Number(d.data.id), edit);
  } catch (err) {
    if (detail !== d) return;
    d.replay = { code: codeOf(err) };
    out.classList.add('bad');
    setText(out, msg(d.replay.code));
    renderAnswers();
    return;
  }
  if (detail !== d) return;
  if (!data || typeof data !== 'object') data = { state: 'failed', failure: '' };
  d.replay = { data: data };
  var a = data.answer;
  setText(out, 'Yangi javob: ' + (a ? text(a.status) + ' ' + text(a.reason) : statusText({ failed: true, status: data.failure })) +
    ' \u00B7 ' + millis(data.totalMs));
  renderAnswers();
}

async function copyCurl() {
  if (!detail || !detail.data || !detail.data.curl) return;
  try {
    await api().CopyText(String(detail.data.curl));
  } catch (e) {
    toast("Nusxalab bo'lmadi.");
    return;
  }
  saidCopied($('curl-btn'), "curl'ni nusxalash");
}

// ---- Capture ----

async function toggleCapture() {
  if (captureBusy) return;
  var on = !state.capture;
  captureBusy = true;
  try {
    await api().SetCapture(on);
  } catch (err) {
    handleError(err);
    return;
  } finally {
    captureBusy = false;
  }
  setCapture(on);
}

// Turning capture off clears what was kept: every row so far loses its
// detail, and an open one says so.
function setCapture(on) {
  state.capture = on;
  $('capture-btn').setAttribute('aria-checked', on ? 'true' : 'false');
  if (!on) state.requests.forEach(function (r) { uncaptured.add(r); });
  if (detail && !hasDetail(detail.rec)) {
    detail.data = null;
    closeEdit(true);
    detailNote(noDetailText());
  }
  syncRows();
}

// ---- Account -------------------------------------------------------------

function bytes(n) {
  var v = Number(n);
  if (!v) return '0 B';
  var units = ['B', 'KB', 'MB', 'GB', 'TB'];
  var u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  if (u === 0) return v + ' B';
  var text = v < 10 ? v.toFixed(1) : Math.round(v).toFixed(0);
  return text.replace('.', ',') + ' ' + units[u];
}

function ago(timestamp) {
  var seconds = (Date.now() - Date.parse(timestamp)) / 1000;
  if (!(seconds > 0)) seconds = 0;
  if (seconds < 90) return 'hozir';
  if (seconds < 3600) return Math.round(seconds / 60) + ' daqiqa oldin';
  if (seconds < 86400) return Math.round(seconds / 3600) + ' soat oldin';
  return Math.round(seconds / 86400) + ' kun oldin';
}

function fillBar(bar, fill) {
  bar.style.width = fill + '%';
  bar.classList.toggle('full', fill >= 100);
}

function namesCount(me) {
  return list(me.names).length + ' / ' + (Number(me.max_names) || 0);
}

function listRow(main, action) {
  var row = el('div', 'list-row');
  row.appendChild(main);
  if (action) row.appendChild(action);
  return row;
}

function smallButton(cls, text, onClick) {
  var b = el('button', cls, text);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

function renderMe() {
  var me = state.me;
  if (!me) return;
  var domain = me.domain === undefined || me.domain === null ? '' : String(me.domain);
  var names = list(me.names);
  var online = list(me.online);

  $('name-suffix').textContent = '.' + domain;

  $('names-count').textContent = namesCount(me);
  var mine = $('my-names');
  mine.textContent = '';
  if (!names.length) mine.appendChild(el('span', 'list-empty', "Hali nom yo'q"));
  names.forEach(function (name) {
    var main = el('div', 'list-main');
    main.appendChild(el('span', 'list-title mono', name));
    if (online.indexOf(name) >= 0) main.appendChild(el('span', 'online-text', 'Ishlayapti'));
    mine.appendChild(listRow(main, smallButton('btn-small', 'Tanlash', function () {
      $('name').value = String(name);
      checkNameSoon(0);
    })));
  });

  var usage = Number(me.usage_today) || 0;
  var quota = Number(me.daily_quota) || 0;
  var fill = quota > 0 ? Math.min(usage / quota * 100, 100) : 0;
  $('stat-traffic').textContent = bytes(usage);
  $('stat-quota').textContent = quota > 0 ? bytes(quota) + ' dan' : 'cheklanmagan';
  fillBar($('stat-bar'), fill);
  $('acc-traffic').textContent = bytes(usage);
  $('acc-quota').textContent = quota > 0 ? '/ ' + bytes(quota) : 'cheklanmagan';
  fillBar($('acc-bar'), fill);

  var rate = Number(me.rate_limit) || 0;
  $('acc-rate').textContent = rate > 0 ? 'Tezlik chegarasi: ' + bytes(rate) + '/s' : '';

  $('acc-email').textContent = me.email === undefined || me.email === null ? '' : String(me.email);
  $('acc-avatar').textContent = initials(me.email);

  $('acc-names-count').textContent = namesCount(me);
  var accNames = $('acc-names');
  accNames.textContent = '';
  if (!names.length) accNames.appendChild(el('span', 'list-empty', "Hali nom yo'q"));
  names.forEach(function (name) {
    var main = el('div', 'list-main');
    main.appendChild(el('span', 'list-title mono', name + '.' + domain));
    if (online.indexOf(name) >= 0) main.appendChild(el('span', 'online-text', 'Ishlayapti'));
    else main.appendChild(el('span', 'muted small', 'Ishlamayapti'));
    accNames.appendChild(listRow(main, smallButton('btn-small danger', "Bo'shatish", function () {
      releaseName(name);
    })));
  });

  var devices = $('acc-devices');
  devices.textContent = '';
  list(me.devices).forEach(function (d) {
    if (!d) return;
    var main = el('div', 'list-main');
    main.appendChild(el('span', 'list-title strong', d.name));
    main.appendChild(el('span', 'muted small', d.current ? 'Hozir faol' : 'Oxirgi marta: ' + ago(d.last_seen)));
    var action = d.current
      ? el('span', 'tag', 'Shu kompyuter')
      : smallButton('btn-small neutral', 'Chiqarish', function () { revokeDevice(d); });
    devices.appendChild(listRow(main, action));
  });
}

async function releaseName(name) {
  var domain = state.me && state.me.domain ? state.me.domain : '';
  var yes = await confirmBox(name + '.' + domain +
    " nomi bo'shatilsinmi? Uni boshqa foydalanuvchi egallab olishi mumkin.", "Bo'shatish");
  if (!yes) return;
  try {
    await api().ReleaseName(name);
  } catch (err) {
    handleError(err);
    return;
  }
  toast("Nom bo'shatildi");
  loadMe();
}

async function revokeDevice(device) {
  var yes = await confirmBox(device.name + ' hisobdan chiqarilsinmi?', 'Chiqarish');
  if (!yes) return;
  try {
    await api().RevokeDevice(device.id);
  } catch (err) {
    handleError(err);
    return;
  }
  toast('Qurilma chiqarildi');
  loadMe();
}

async function logout() {
  var running = state.tunnel.state !== 'idle' && state.tunnel.state !== 'rejected';
  var yes = await confirmBox(running
    ? "Tunnel to'xtatiladi va hisobdan chiqasiz. Davom etilsinmi?"
    : 'Hisobdan chiqilsinmi?', 'Chiqish');
  if (!yes) return;
  try {
    await api().Logout();
  } catch (err) {
    // Sign-out does not fail in practice; stay where we are if it does.
    return;
  }
  state.me = null;
  showLogin('');
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', boot);
} else {
  boot();
}
