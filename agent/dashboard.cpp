// rdragent: the dashboard. One static page with no secret in it: the page
// asks for the API token once, keeps it in the tab's sessionStorage (gone
// when the tab closes) and sends it as a bearer token with every /api/*
// request. A token given in the address's fragment (#token=...), which is
// never sent to the server, is taken the same way and then wiped from the
// address. Every text from the store is put in with textContent, never as
// markup.
#include "dashboard.h"

namespace Tarnwick::RdrAccess::Agent {

// Holds the dashboard's page, script and style as three raw string literals, which the HTTP server
// sends unchanged. The page is an empty frame: the login form and the board both start hidden, and
// the script shows one of them and fills the three table bodies. The texts are tied together by
// ids and class names, so renaming one means changing it in each text that uses it. The column
// headings must keep the order in which readerRow, punchRow and eventRow add their cells. The
// script and style stay out of the markup because the policy sent with the page allows neither
// inline.
const char* const kDashboardHtml = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>rdragent</title>
<link rel="stylesheet" href="/dashboard.css">
<script src="/dashboard.js" defer></script>
</head>
<body>
<header>
  <h1>rdragent</h1>
  <span id="status" class="status">starting</span>
</header>
<form id="login" hidden>
  <label for="token">API token</label>
  <input id="token" type="password" autocomplete="off" spellcheck="false">
  <button type="submit">Open</button>
  <span id="login-error" class="error"></span>
</form>
<main id="board" hidden>
  <section>
    <h2>Readers <span id="reader-count" class="count"></span></h2>
    <table>
      <thead><tr><th>Line</th><th>Address</th><th>Family</th><th>State</th><th>Last seen</th><th>Clock drift</th><th>Last error</th></tr></thead>
      <tbody id="readers"></tbody>
    </table>
  </section>
  <section>
    <h2>Latest punches</h2>
    <table>
      <thead><tr><th>#</th><th>Time</th><th>Line</th><th>Address</th><th>Event</th><th>User</th></tr></thead>
      <tbody id="punches"></tbody>
    </table>
  </section>
  <section>
    <h2>Latest events</h2>
    <table>
      <thead><tr><th>#</th><th>Time</th><th>Line</th><th>Address</th><th>Kind</th><th>Detail</th></tr></thead>
      <tbody id="events"></tbody>
    </table>
  </section>
</main>
</body>
</html>
)HTML";

// On load the fragment's token is stored first, so that refresh finds it. Each refresh fetches
// three lists together and redraws only if all succeed; otherwise the old rows stay and it tries
// again after 2 seconds. The next run is armed only when the current one ends, so a slow answer
// does not pile up timed requests. A 401 returns before that point: the token is dropped and
// polling rests until a new one is entered. before=9007199254740991 is 2^53 - 1, the largest safe
// integer in JavaScript, used to get the newest 20 rows. drift(2) gives "+2.0 s".
const char* const kDashboardJs = R"JS('use strict';
(function () {
  const REFRESH_MS = 2000;
  const LATEST = 20;
  const KEY = 'rdragent-token';
  const $ = (id) => document.getElementById(id);
  let timer = null;

  function takeFragmentToken() {
    const m = /^#token=([^&]+)/.exec(window.location.hash);
    if (!m) return;
    sessionStorage.setItem(KEY, decodeURIComponent(m[1]));
    history.replaceState(null, '', window.location.pathname + window.location.search);
  }

  function showLogin(message) {
    if (timer !== null) { clearTimeout(timer); timer = null; }
    $('board').hidden = true;
    $('login').hidden = false;
    $('login-error').textContent = message || '';
    $('status').textContent = 'no token';
    $('token').focus();
  }

  async function api(path) {
    const token = sessionStorage.getItem(KEY);
    const res = await fetch(path, { headers: { 'Authorization': 'Bearer ' + token }, cache: 'no-store' });
    if (res.status === 401) throw { auth: true };
    if (!res.ok) throw new Error(path + ': ' + res.status);
    return res.json();
  }

  function cell(row, text, cls) {
    const td = document.createElement('td');
    td.textContent = text === null || text === undefined ? '' : String(text);
    if (cls) td.className = cls;
    row.appendChild(td);
    return td;
  }

  function drift(v) {
    if (typeof v !== 'number') return '';
    return (v >= 0 ? '+' : '') + v.toFixed(1) + ' s';
  }

  function when(text) {
    if (!text) return 'never';
    return text.replace('T', ' ').replace(/\.\d+Z$/, 'Z');
  }

  function fill(body, rows, make) {
    const out = document.createDocumentFragment();
    for (const r of rows) out.appendChild(make(r));
    body.replaceChildren(out);
  }

  function readerRow(r) {
    const tr = document.createElement('tr');
    tr.dataset.line = r.line;
    tr.dataset.address = r.address;
    cell(tr, r.line);
    cell(tr, r.address, 'num');
    cell(tr, r.family);
    const state = cell(tr, '');
    const badge = document.createElement('span');
    badge.className = 'state state-' + r.state;
    badge.textContent = r.state;
    state.appendChild(badge);
    cell(tr, when(r.last_seen));
    cell(tr, drift(r.clock_drift), 'num');
    cell(tr, r.last_error, 'error');
    return tr;
  }

  function punchRow(p) {
    const tr = document.createElement('tr');
    tr.dataset.id = p.id;
    cell(tr, p.id, 'num');
    cell(tr, p.time ? p.time.replace('T', ' ') : '');
    cell(tr, p.line);
    cell(tr, p.address, 'num');
    cell(tr, p.event);
    cell(tr, p.user_id);
    return tr;
  }

  function eventRow(e) {
    const tr = document.createElement('tr');
    tr.dataset.id = e.id;
    cell(tr, e.id, 'num');
    cell(tr, e.time ? e.time.replace('T', ' ') : when(e.received_at));
    cell(tr, e.line);
    cell(tr, e.address, 'num');
    cell(tr, e.kind, 'kind');
    cell(tr, e.detail);
    return tr;
  }

  async function refresh() {
    timer = null;
    try {
      const newest = '?before=9007199254740991&limit=' + LATEST;
      const [readers, punches, events] = await Promise.all([
        api('/api/readers'), api('/api/punches' + newest), api('/api/events' + newest)]);
      fill($('readers'), readers.readers, readerRow);
      $('reader-count').textContent = '(' + readers.readers.length + ')';
      fill($('punches'), punches.punches, punchRow);
      fill($('events'), events.events, eventRow);
      $('login').hidden = true;
      $('board').hidden = false;
      $('status').textContent = 'updated ' + new Date().toLocaleTimeString();
      $('status').className = 'status';
    } catch (e) {
      if (e && e.auth) {
        sessionStorage.removeItem(KEY);
        showLogin('the agent refused the token');
        return;
      }
      $('status').textContent = 'cannot reach the agent (' + (e && e.message ? e.message : e) + ')';
      $('status').className = 'status error';
    }
    timer = setTimeout(refresh, REFRESH_MS);
  }

  document.addEventListener('DOMContentLoaded', () => {
    takeFragmentToken();
    $('login').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const t = $('token').value.trim();
      $('token').value = '';
      if (!t) return;
      sessionStorage.setItem(KEY, t);
      refresh();
    });
    if (sessionStorage.getItem(KEY)) refresh(); else showLogin('');
  });
})();
)JS";

// The first rule needs its !important: the form's own display: flex would otherwise override the
// browser's rule for hidden elements, and the login form would show beside the board. The
// state-ok, state-failing, state-stale and state-unknown classes spell the words the server puts
// in a reader's state; a new state word needs a rule here, or its white text has no badge colour
// behind it. The pale .error colour is for the dark header, while td.error and form .error are
// more specific and so win on light backgrounds. Only error cells wrap; other cells stay on one
// line.
const char* const kDashboardCss = R"CSS(
[hidden] { display: none !important; }
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: #1d2330; background: #f4f6f9; }
header { display: flex; align-items: baseline; gap: 1em; padding: 0.6em 1.2em; background: #1d2330; color: #fff; }
h1 { font-size: 1.2em; margin: 0; }
h2 { font-size: 1em; margin: 1.2em 0 0.4em; }
main, form { padding: 0 1.2em 1.2em; }
form { padding-top: 1.2em; display: flex; gap: 0.6em; align-items: center; }
table { border-collapse: collapse; width: 100%; background: #fff; box-shadow: 0 1px 2px rgba(0,0,0,0.08); }
th, td { text-align: left; padding: 0.3em 0.6em; border-bottom: 1px solid #e3e7ee; white-space: nowrap; }
th { background: #eaeef4; font-weight: 600; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
td.error { color: #9b1c1c; white-space: normal; }
.count { color: #6b7280; font-weight: normal; }
.status { font-size: 0.9em; opacity: 0.85; }
.status.error, .error { color: #f59e9e; }
form .error { color: #9b1c1c; }
.state { display: inline-block; min-width: 5em; text-align: center; border-radius: 0.8em; padding: 0 0.6em; color: #fff; }
.state-ok { background: #1f8a4c; }
.state-failing { background: #c62828; }
.state-stale { background: #d98c00; }
.state-unknown { background: #7b8494; }
)CSS";

}  // namespace Tarnwick::RdrAccess::Agent
