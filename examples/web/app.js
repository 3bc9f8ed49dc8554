// SPDX-License-Identifier: Apache-2.0
// A web application's page that uses tavor-serve from a site of its own: the
// way a page allowed with --allow-origin gets the token, keeps it, and copes
// with the browser's Local Network Access check. Plain JavaScript, no build
// step; docs/serve.md ("Pages of other sites") tells the whole story.
//
// The token: the user pastes it once (from the token file); the page keeps
// it in this site's localStorage, bound to the service address it was given
// for, and sends it to that address only. The address may only be this
// computer's own (loopback): no page, link or query string can make the
// page send the token elsewhere.
'use strict';

const STORE_KEY = 'reader-desk.tavor-serve';

const $ = (id) => document.getElementById(id);

let service = null;  // "http://127.0.0.1:8217"
let token = null;

// A tavor-serve address on this computer, as an origin, or null.
function loopbackOrigin(text) {
  let url;
  try {
    url = new URL(text);
  } catch (error) {
    return null;
  }
  const loopback = url.hostname === '127.0.0.1' || url.hostname === 'localhost' || url.hostname === '[::1]';
  if (url.protocol !== 'http:' || !loopback || url.username || url.password || url.pathname !== '/' ||
      url.search || url.hash) {
    return null;
  }
  return url.origin;
}

function load() {
  try {
    const kept = JSON.parse(localStorage.getItem(STORE_KEY) || 'null');
    if (kept && loopbackOrigin(kept.service) === kept.service && typeof kept.token === 'string') return kept;
  } catch (error) {
    // Nothing usable kept.
  }
  return null;
}

function keep() {
  localStorage.setItem(STORE_KEY, JSON.stringify({ service, token }));
}

function forget(why) {
  localStorage.removeItem(STORE_KEY);
  token = null;
  $('desk').hidden = true;
  show('token', why || 'paste the token from the token file');
}

function show(state, text) {
  $('status').dataset.state = state;
  $('status').textContent = text;
}

// The service could not be reached. The browser tells a page nothing more
// than "failed to fetch": what the page knows about itself says which of the
// likely causes it is.
function unreachable(permission) {
  if (!window.isSecureContext) {
    return 'this page is not a secure context (http:// from another computer): the browser lets only ' +
      'https:// pages reach this computer. Serve the page over https';
  }
  if (permission === 'denied') {
    return 'this browser was told not to let this site reach devices on this computer: allow ' +
      '"Local network access" in the site\'s settings, then connect again';
  }
  return 'tavor-serve did not answer at ' + service + ': is it running there? (Or the question ' +
    'whether this site may reach this computer was dismissed: connect again to be asked again.)';
}

async function permissionState() {
  // Chromium's name for the permission to reach this computer; a browser
  // without Local Network Access does not know it.
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch (error) {
      // Not known here.
    }
  }
  return 'not asked by this browser';
}

async function showPermission() {
  const state = await permissionState();
  $('permission').textContent = state;
  return state;
}

class Refused extends Error {}

async function call(method, path, body) {
  const options = { method, headers: { Authorization: 'Bearer ' + token } };
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(service + path, options);
  } catch (error) {
    throw new Refused(unreachable(await showPermission()));
  }
  await showPermission();
  const answer = await response.json().catch(() => ({ ok: false, error: 'no JSON in the answer' }));
  if (response.status === 401) {
    forget('tavor-serve refused the token: paste it again');
    throw new Refused('');
  }
  if (response.status === 403) {
    throw new Refused('tavor-serve does not allow this site: start it with --allow-origin ' +
      window.location.origin);
  }
  return { status: response.status, answer };
}

async function connect() {
  show('connecting', 'connecting to ' + service);
  try {
    const { status, answer } = await call('GET', '/v1/readers');
    if (!answer.ok) throw new Refused('tavor-serve answered HTTP ' + status + ': ' + (answer.error || ''));
    const select = $('reader');
    select.replaceChildren();
    for (const reader of answer.readers) {
      const option = document.createElement('option');
      option.value = reader.name;
      option.textContent = reader.name + ' (' + reader.state + ')';
      select.append(option);
    }
    $('desk').hidden = false;
    show('connected', 'connected to tavor-serve ' + answer.version + ' at ' + service);
  } catch (error) {
    if (!(error instanceof Refused)) throw error;
    if (error.message) show('unreachable', error.message);
  }
}

async function run(command, body) {
  const reader = encodeURIComponent($('reader').value);
  try {
    const { status, answer } = await call('POST', '/v1/readers/' + reader + '/' + command, body);
    if (!answer.ok) {
      $('tag').textContent = 'HTTP ' + status + ': ' + (answer.message || answer.error || answer.text);
      return null;
    }
    return answer;
  } catch (error) {
    if (!(error instanceof Refused)) throw error;
    if (error.message) show('unreachable', error.message);
    return null;
  }
}

function wire() {
  $('own-origin').textContent = window.location.origin;
  $('setup').addEventListener('submit', (event) => {
    event.preventDefault();
    const origin = loopbackOrigin($('service-input').value.trim());
    if (!origin) {
      show('token', 'the address must be tavor-serve\'s on this computer, e.g. http://127.0.0.1:8217');
      return;
    }
    const pasted = $('token-input').value.trim();
    if (pasted) {
      service = origin;
      token = pasted;
      keep();
      $('token-input').value = '';
    } else if (!token || origin !== service) {
      show('token', 'paste the token from the token file');
      return;
    }
    connect();
  });
  $('forget').addEventListener('click', () => forget());
  $('read-tag').addEventListener('click', async () => {
    const answer = await run('rom');
    if (answer) $('tag').textContent = answer.rom;
  });
  $('beep').addEventListener('click', () => run('beep', { parameter: 1 }));
}

async function start() {
  wire();
  await showPermission();
  const kept = load();
  if (!kept) {
    forget();
    return;
  }
  service = kept.service;
  token = kept.token;
  $('service-input').value = service;
  await connect();
}

start();
