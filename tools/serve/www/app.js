// SPDX-License-Identifier: Apache-2.0
// The tavor-serve page: plain JavaScript against the service's /v1 API.
//
// The token: the page never comes with it. It is taken from the address's
// fragment (#token=..., which `tavor-serve --print-url` prints and which a
// browser never sends to a server), or pasted by the user, and kept in this
// tab's sessionStorage; the fragment is wiped from the address bar and the
// history at once.
'use strict';

const TOKEN_KEY = 'tavor-serve-token';
const IMAGE_BYTES = 2048;

const $ = (id) => document.getElementById(id);

let token = null;
let reader = null;
let events = null; // the AbortController of the event stream
let commands = [];
let readers = [];

// The token from the address's fragment, or the one this tab kept. A
// fragment that holds a token goes from the address and the history at once,
// whether it can be used or not; one that cannot throws.
function takeTokenFromFragment() {
  if (window.location.hash.startsWith('#token=')) {
    const text = window.location.hash.slice('#token='.length);
    history.replaceState(null, '', window.location.pathname + window.location.search);
    let given = null;
    try {
      given = decodeURIComponent(text);
    } catch (error) {
      given = null;
    }
    if (given === null || !/^[!-~]+$/.test(given)) {
      sessionStorage.removeItem(TOKEN_KEY);
      throw new Error('the token in the address is not valid');
    }
    sessionStorage.setItem(TOKEN_KEY, given);
  }
  return sessionStorage.getItem(TOKEN_KEY);
}

function setStatus(text, failed) {
  const status = $('status');
  status.textContent = text;
  status.className = failed ? 'failed' : '';
}

async function api(method, path, body) {
  const options = { method, headers: { Authorization: 'Bearer ' + token } };
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  let answer;
  try {
    answer = await response.json();
  } catch (error) {
    answer = { ok: false, error: 'no JSON in the answer' };
  }
  if (response.status === 401) {
    forgetToken('the service refused the token');
  }
  return { status: response.status, answer };
}

function showAnswer(what, status, answer) {
  const line = $('result-line');
  const text = answer.ok ? 'done' : (answer.error || answer.message || answer.text || 'failed');
  line.textContent = what + ': HTTP ' + status + ', ' + text;
  line.className = answer.ok ? 'done' : 'failed';
  line.dataset.ok = answer.ok ? 'true' : 'false';
  const shown = Object.assign({}, answer);
  if (typeof shown.image === 'string') shown.image = shown.image.slice(0, 64) + '... (' + IMAGE_BYTES + ' bytes)';
  $('result').textContent = JSON.stringify(shown, null, 2);
}

async function run(path, body) {
  if (!reader) return null;
  const what = path.replace(/\//g, ' ');
  setStatus(what + '...');
  try {
    const { status, answer } = await api('POST', '/v1/readers/' + encodeURIComponent(reader) + '/' + path, body);
    showAnswer(what, status, answer);
    setStatus(answer.ok ? 'ready' : what + ' failed', !answer.ok);
    return answer;
  } catch (error) {
    setStatus('the service did not answer: ' + error.message, true);
    return null;
  }
}

function showPresence(state, detail) {
  const tag = $('tag-state');
  tag.dataset.state = state;
  if (state === 'present') {
    const what = Object.keys(detail).filter((key) => key !== 'reader' && !key.endsWith('_text'))
      .map((key) => key + ' ' + detail[key]).join(', ');
    tag.textContent = 'present' + (what ? ' (' + what + ')' : '');
  } else if (state === 'absent') {
    tag.textContent = 'removed';
  } else {
    tag.textContent = 'not known yet';
  }
}

function showProgress(done, total) {
  $('image-progress').max = total;
  $('image-progress').value = done;
  $('image-progress-text').textContent = done + ' / ' + total;
}

function handleEvent(name, data) {
  if (name === 'tag-present') showPresence('present', data);
  else if (name === 'tag-removed') showPresence('absent', data);
  else if (name === 'progress') showProgress(data.done, data.total);
  else if (name === 'reader-gone') $('reader-state').textContent = 'gone';
}

// Server-Sent Events read through fetch: EventSource cannot send the
// Authorization header, and the token does not belong in an address.
async function listen(name) {
  if (events) events.abort();
  const controller = new AbortController();
  events = controller;
  while (!controller.signal.aborted) {
    try {
      const response = await fetch('/v1/readers/' + encodeURIComponent(name) + '/events', {
        headers: { Authorization: 'Bearer ' + token }, signal: controller.signal,
      });
      if (!response.ok) throw new Error('HTTP ' + response.status);
      const stream = response.body.getReader();
      const decoder = new TextDecoder();
      let buffer = '';
      for (;;) {
        const { value, done } = await stream.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          let event = 'message';
          let data = '';
          for (const line of block.split('\n')) {
            if (line.startsWith('event: ')) event = line.slice(7);
            else if (line.startsWith('data: ')) data += line.slice(6);
          }
          if (data) handleEvent(event, JSON.parse(data));
        }
      }
    } catch (error) {
      if (controller.signal.aborted) return;
    }
    await new Promise((resolve) => setTimeout(resolve, 2000));
  }
}

async function loadReaders() {
  const { status, answer } = await api('GET', '/v1/readers');
  if (status === 401) return;
  if (!answer.ok) {
    setStatus('cannot list the readers: HTTP ' + status + ' ' + (answer.error || ''), true);
    return;
  }
  readers = answer.readers;
  const select = $('reader-select');
  const chosen = select.value;
  select.replaceChildren();
  for (const item of readers) {
    const option = document.createElement('option');
    option.value = item.name;
    option.textContent = item.name + ' (' + item.state + ')';
    select.append(option);
  }
  if (readers.some((item) => item.name === chosen)) select.value = chosen;
  selectReader(select.value);
}

function selectReader(name) {
  reader = name || null;
  const item = readers.find((entry) => entry.name === name);
  $('reader-state').textContent = item ? item.state : '';
  showPresence(item ? item.tag : 'unknown', {});
  if (reader) listen(reader);
}

async function loadCommands() {
  const { answer } = await api('GET', '/v1/commands');
  if (!answer.ok) return;
  commands = answer.commands.filter((command) => command.family !== 'none');
  const select = $('command-select');
  select.replaceChildren();
  for (const command of commands) {
    const option = document.createElement('option');
    option.value = command.path;
    option.textContent = command.name;
    select.append(option);
  }
  showCommand();
}

function showCommand() {
  const command = commands.find((entry) => entry.path === $('command-select').value);
  const args = $('command-args');
  args.replaceChildren();
  if (!command) return;
  $('command-summary').textContent = command.summary + (command.details ? '. ' + command.details : '');
  for (const argument of command.arguments) {
    const label = document.createElement('label');
    label.textContent = argument.key + (argument.kind === 'hex' ? ' (hex)' : '') + ' ';
    const input = document.createElement('input');
    input.type = argument.secret ? 'password' : 'text';
    input.dataset.key = argument.key;
    input.dataset.kind = argument.kind;
    input.id = 'arg-' + argument.key;
    input.autocomplete = 'off';
    label.append(input);
    args.append(label);
  }
}

function commandBody() {
  const body = {};
  for (const input of $('command-args').querySelectorAll('input')) {
    if (input.value === '') continue;
    body[input.dataset.key] = input.dataset.kind === 'number' && /^[0-9]+$/.test(input.value)
      ? Number(input.value) : input.value;
  }
  return body;
}

function saveImage(hex) {
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.substr(i * 2, 2), 16);
  const link = $('image-save');
  if (link.href) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  link.hidden = false;
}

function forgetToken(why) {
  sessionStorage.removeItem(TOKEN_KEY);
  token = null;
  if (events) events.abort();
  $('main').hidden = true;
  $('token-panel').hidden = false;
  setStatus(why || 'no token', Boolean(why));
}

async function start() {
  try {
    token = takeTokenFromFragment();
  } catch (error) {
    forgetToken(error.message + '; paste the token instead');
    return;
  }
  if (!token) {
    forgetToken();
    return;
  }
  $('token-panel').hidden = true;
  $('main').hidden = false;
  setStatus('connecting');
  await loadReaders();
  if (!token) return;
  await loadCommands();
  if (reader) setStatus('ready');
}

function wire() {
  $('token-form').addEventListener('submit', (event) => {
    event.preventDefault();
    sessionStorage.setItem(TOKEN_KEY, $('token-input').value.trim());
    $('token-input').value = '';
    start().catch((error) => forgetToken('the page could not start: ' + error.message));
  });
  $('token-forget').addEventListener('click', () => forgetToken());
  $('reader-select').addEventListener('change', () => selectReader($('reader-select').value));
  $('beep-button').addEventListener('click', () => run('beep', { parameter: Number($('beep-parameter').value) }));
  $('page-read').addEventListener('click', async () => {
    const answer = await run('page/read', { page: Number($('page-number').value) });
    if (answer && answer.ok) $('page-data').value = answer.data.match(/../g).join(' ');
  });
  $('page-write').addEventListener('click', () =>
    run('page/write', { page: Number($('page-number').value), data: $('page-data').value }));
  $('mag-write').addEventListener('click', () => run('mag/write', { text: $('mag-text').value }));
  $('mag-read').addEventListener('click', async () => {
    const answer = await run('mag/read');
    if (answer && answer.ok) $('mag-data').textContent = answer.data_text !== undefined ? answer.data_text : answer.data;
  });
  $('image-read').addEventListener('click', async () => {
    showProgress(0, IMAGE_BYTES);
    $('image-sum').textContent = '';
    $('image-save').hidden = true;
    $('image-read').disabled = true;
    const answer = await run('image');
    $('image-read').disabled = false;
    if (answer && answer.ok) {
      showProgress(IMAGE_BYTES, IMAGE_BYTES);
      $('image-sum').textContent = answer.sum;
      saveImage(answer.image);
    }
  });
  $('command-select').addEventListener('change', showCommand);
  $('command-run').addEventListener('click', () => run($('command-select').value, commandBody()));
}

wire();
start().catch((error) => forgetToken('the page could not start: ' + error.message));
// A new address with a token, given to the open page.
window.addEventListener('hashchange', () => {
  if (window.location.hash.startsWith('#token=')) {
    start().catch((error) => forgetToken('the page could not start: ' + error.message));
  }
});
