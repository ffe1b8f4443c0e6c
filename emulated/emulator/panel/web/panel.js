// The emulator's control panel. It shows what the emulator prints and what
// it sends to its clients, from one live stream (server-sent events: a
// snapshot first, then every entry), and sends the emulator commands of its
// own language, which answer as they do on standard input.
'use strict';

(() => {
  // Every request carries the token that the page's address holds.
  const token = new URLSearchParams(location.search).get('token') || '';
  const CHART_SECONDS = 600;  // shown: the last ten minutes
  const KEEP_POINTS = 3600;
  const KEEP_TIMELINE = 1000;
  const KEEP_ERRORS = 200;
  const KEEP_LINES = 500;
  const NAMES = 1000;

  const $ = (selector, root = document) => root.querySelector(selector);

  const model = {
    channels: null,
    values: new Map(),
    timeline: [],
    errors: [],
    lines: [],
    server: {},
    fps: [[], []],
    battery: [[], []],
  };

  function emptyChannels() {
    const one = () => ({clients: new Map(), stalled: new Map(), refused: 0, malformed: 0, lastRefused: ''});
    return {status: one(), pipe: one()};
  }
  model.channels = emptyChannels();

  function keep(list, item, limit) {
    list.push(item);
    if (list.length > limit) list.splice(0, list.length - limit);
  }

  function clock(t, withMs = true) {
    const d = new Date(t);
    const two = (n) => String(n).padStart(2, '0');
    const s = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
    return withMs ? `${s}.${String(d.getMilliseconds()).padStart(3, '0')}` : s;
  }

  function parse(text) {
    try {
      return JSON.parse(text);
    } catch (e) {
      return null;
    }
  }

  // The escapes of the command language (as the recorders write them): any
  // text fits on one line, an '=' in a name is escaped.
  function escapeText(text, isName) {
    let out = '';
    for (let i = 0; i < text.length; ++i) {
      const c = text.charCodeAt(i);
      const edge = (isName && i === 0) || i + 1 === text.length;
      if (c === 0x5c) out += '\\\\';
      else if (c === 0x3d && isName) out += '\\=';
      else if (c === 0x0a) out += '\\n';
      else if (c === 0x0d) out += '\\r';
      else if (c === 0x09) out += '\\t';
      else if (c < 0x20 || c > 0x7e || (c === 0x20 && edge)) out += '\\u' + c.toString(16).padStart(4, '0');
      else out += text[i];
    }
    return out;
  }

  // --- commands ----------------------------------------------------------

  async function send(line) {
    const answer = $('#answer');
    answer.textContent = '\u2026 ' + line;
    answer.className = 'answer';
    let status = 0;
    let text = '';
    try {
      const response = await fetch('api/command', {
        method: 'POST',
        headers: {'X-Olun-Token': token, 'Content-Type': 'text/plain; charset=utf-8'},
        body: line,
      });
      status = response.status;
      text = await response.text();
    } catch (e) {
      text = String(e);
    }
    const ev = parse(text);
    if (status === 200 && ev && ev.event === 'ack') {
      answer.textContent = '\u2713 ' + ev.command;
    } else if (status === 200 && ev && ev.event === 'error') {
      answer.textContent = '\u2717 ' + ev.command + ': ' + ev.reason;
      answer.className = 'answer bad';
    } else if (status === 202) {
      answer.textContent = 'queued: ' + line + ' (its answer follows below, in the events)';
    } else {
      answer.textContent = `HTTP ${status}: ${text.trim()}`;
      answer.className = 'answer bad';
    }
    return ev;
  }

  document.addEventListener('click', (e) => {
    const button = e.target.closest('button[data-command]');
    if (!button) return;
    e.preventDefault();
    send(button.dataset.command);
  });
  $('#down').addEventListener('click', () => send('down ' + $('#down-ms').value));
  for (const form of document.querySelectorAll('form.setter')) {
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      send(form.dataset.verb + ' ' + $('input', form).value);
    });
  }
  $('#entry-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const kind = $('#entry-kind').value;
    send(`${kind} ${escapeText($('#entry-name').value, true)}=${escapeText($('#entry-value').value, false)}`);
  });
  $('#command-form').addEventListener('submit', (e) => {
    e.preventDefault();
    send($('#command').value);
  });
  $('#play-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const file = $('#recording-path').value.trim() || $('#recording').value;
    if (!file) return;
    const speed = $('#speed').value || '1';
    send(`play --speed ${speed}${$('#loop').checked ? ' --loop' : ''} ${file}`);
  });
  $('#timeline-filter').addEventListener('input', () => dirty());

  // --- what the stream brings --------------------------------------------

  function onLine(entry) {
    keep(model.lines, entry, KEEP_LINES);
    const ev = parse(entry.text);
    if (!ev || typeof ev !== 'object') return;
    if (ev.op) {
      keep(model.timeline, {t: entry.t, ev}, KEEP_TIMELINE);
      return;
    }
    if (ev.event === 'error') {
      keep(model.errors, {t: entry.t, ev}, KEEP_ERRORS);
      return;
    }
    const ch = model.channels[ev.channel];
    if (!ch) return;
    if (ev.event === 'connected') ch.clients.set(ev.id, entry.t);
    else if (ev.event === 'stalled') ch.stalled.set(ev.id, entry.t);
    else if (ev.event === 'disconnected') {
      ch.clients.delete(ev.id);
      ch.stalled.delete(ev.id);
    } else if (ev.event === 'refused' || ev.event === 'malformed') {
      ch[ev.event] += 1;
      ch.lastRefused = ev.reason || '';
      keep(model.errors, {t: entry.t, ev}, KEEP_ERRORS);
    }
  }

  function addPoint(series, t, value) {
    series[0].push(t / 1000);
    series[1].push(value);
    if (series[0].length > KEEP_POINTS) {
      series[0].splice(0, series[0].length - KEEP_POINTS);
      series[1].splice(0, series[1].length - KEEP_POINTS);
    }
  }

  function onSent(sent) {
    const key = sent.channel + '\u0000' + sent.name;
    if (model.values.has(key) || model.values.size < 2 * NAMES) model.values.set(key, sent);
    const number = Number(sent.value);
    if (sent.type !== 'bool' && String(sent.value).trim() !== '' && Number.isFinite(number)) {
      if (sent.channel === 'status' && sent.name === 'FPS') addPoint(model.fps, sent.t, number);
      if (sent.channel === 'pipe' && sent.name === 'Battery') addPoint(model.battery, sent.t, number);
    }
  }

  function load(snapshot) {
    model.channels = emptyChannels();
    for (const name of ['status', 'pipe']) {
      const from = snapshot.channels[name];
      const ch = model.channels[name];
      for (const c of from.clients) ch.clients.set(c.id, c.since);
      for (const c of from.stalled) ch.stalled.set(c.id, c.since);
      ch.refused = from.refused;
      ch.malformed = from.malformed;
      ch.lastRefused = from.lastRefused;
    }
    model.values = new Map();
    for (const sent of snapshot.values) model.values.set(sent.channel + '\u0000' + sent.name, sent);
    model.fps = [snapshot.fps.map((p) => p[0] / 1000), snapshot.fps.map((p) => p[1])];
    model.battery = [snapshot.battery.map((p) => p[0] / 1000), snapshot.battery.map((p) => p[1])];
    model.timeline = snapshot.timeline.map((entry) => ({t: entry.t, ev: parse(entry.text)})).filter((e) => e.ev);
    model.errors = snapshot.errors.map((entry) => ({t: entry.t, ev: parse(entry.text)})).filter((e) => e.ev);
    model.lines = snapshot.lines.slice();
    model.server = snapshot.state;
    const select = $('#recording');
    select.textContent = '';
    for (const name of snapshot.recordings) {
      const option = document.createElement('option');
      option.value = option.textContent = name;
      select.append(option);
    }
    dirty();
  }

  // --- drawing -------------------------------------------------------------

  function chart(element, label, color, range) {
    return new uPlot({
      width: Math.max(element.clientWidth, 300),
      height: 200,
      scales: {x: {time: true}, y: {range}},
      series: [{}, {label, stroke: color, width: 2, points: {show: false}}],
      axes: [{}, {size: 50}],
      legend: {show: true},
    }, [[], []], element);
  }
  const charts = {
    fps: chart($('#fps-chart'), 'FPS', '#2b6cb0', (u, min, max) => [Math.min(0, min), Math.max(100, max + 5)]),
    battery: chart($('#battery-chart'), 'Battery %', '#1f8a4c', () => [0, 100]),
  };
  window.addEventListener('resize', () => {
    for (const [name, c] of Object.entries(charts)) {
      c.setSize({width: Math.max($(`#${name}-chart`).clientWidth, 300), height: 200});
    }
  });

  // From the first point kept (ten minutes back at most, ten seconds at
  // least) to now.
  function drawChart(c, series) {
    const last = series[0].length ? series[0][series[0].length - 1] : 0;
    const max = Math.max(Date.now() / 1000, last);
    const first = series[0].length ? series[0][0] : max;
    c.setData([series[0], series[1]], false);
    c.setScale('x', {min: Math.min(max - 10, Math.max(max - CHART_SECONDS, first)), max});
  }

  function since(t) {
    const s = Math.max(0, Math.round((Date.now() - t) / 1000));
    return s < 120 ? `${s} s` : `${Math.round(s / 60)} min`;
  }

  function drawChannels() {
    for (const name of ['status', 'pipe']) {
      const ch = model.channels[name];
      const root = $(`#channel-${name}`);
      root.classList.toggle('up', ch.clients.size > 0);
      root.classList.toggle('none', ch.clients.size === 0);
      const list = $('.clients', root);
      list.textContent = '';
      for (const [id, t] of ch.clients) {
        const li = document.createElement('li');
        li.textContent = `client ${id}, connected since ${clock(t, false)} (${since(t)})`;
        list.append(li);
      }
      for (const [id, t] of ch.stalled) {
        const li = document.createElement('li');
        li.textContent = `client ${id}, stalled since ${clock(t, false)}`;
        list.append(li);
      }
      if (!list.children.length) list.innerHTML = '<li>no client</li>';
      $('.counts', root).textContent = `refused ${ch.refused}, malformed ${ch.malformed}` +
          (ch.lastRefused ? ` (last: ${ch.lastRefused})` : '');
    }
  }

  function drawServer() {
    const s = model.server || {};
    const badges = $('#server-badges');
    badges.textContent = '';
    const badge = (text, kind) => {
      const b = document.createElement('span');
      b.className = 'badge ' + kind;
      b.textContent = text;
      badges.append(b);
    };
    if (s.down) badge('down', 'bad');
    else badge('up', 'good');
    if (s.stalled) badge('stalled', 'warn');
    if (s.playing) badge('playing ' + s.playing, 'warn');
    const rows = [
      ['FPS reports', s.fps ? String(s.fps) : '70 to 74'],
      ['ServerState', s.serverState],
      ['ConnectType', s.connectType],
      ['wire version', s.wireVersion],
      ['greeting', s.greeting ? 'on' : 'off'],
      ['periodic reports', s.periodic ? 'on' : 'off'],
    ];
    const dl = $('#server-state');
    dl.textContent = '';
    for (const [k, v] of rows) {
      const dt = document.createElement('dt');
      dt.textContent = k;
      const dd = document.createElement('dd');
      dd.textContent = v;
      dl.append(dt, dd);
    }
    $('#playing').textContent = s.playing ?
      `playing ${s.playing} at speed ${s.speed}${s.loop ? ', looping' : ''}` : 'nothing plays';
  }

  function cell(row, text) {
    const td = document.createElement('td');
    td.textContent = text;
    row.append(td);
  }

  function valueText(type, value) {
    return type === 'text' ? String(value) : JSON.stringify(value);
  }

  function drawTimeline() {
    const filter = $('#timeline-filter').value.trim().toLowerCase();
    const body = $('#timeline tbody');
    body.textContent = '';
    let shown = 0;
    for (let i = model.timeline.length - 1; i >= 0 && shown < 300; --i) {
      const {t, ev} = model.timeline[i];
      if (filter && !String(ev.name).toLowerCase().includes(filter)) continue;
      const row = document.createElement('tr');
      cell(row, clock(t));
      cell(row, ev.channel);
      cell(row, String(ev.id));
      cell(row, ev.name);
      cell(row, valueText(ev.type, ev.value));
      cell(row, ev.type);
      body.append(row);
      ++shown;
    }
  }

  function drawValues() {
    const body = $('#values tbody');
    body.textContent = '';
    const sorted = [...model.values.values()].sort((a, b) =>
      a.channel === b.channel ? (a.name < b.name ? -1 : 1) : (a.channel === 'status' ? -1 : 1));
    for (const v of sorted) {
      const row = document.createElement('tr');
      cell(row, v.channel);
      cell(row, v.name);
      cell(row, valueText(v.type, v.value));
      cell(row, clock(v.t, false));
      body.append(row);
    }
  }

  function drawErrors() {
    const list = $('#errors ul');
    list.textContent = '';
    for (let i = model.errors.length - 1; i >= 0 && i >= model.errors.length - 100; --i) {
      const {t, ev} = model.errors[i];
      const li = document.createElement('li');
      li.textContent = `${clock(t)} ${ev.command || ev.channel || ''}: ${ev.reason || ''}`;
      list.append(li);
    }
  }

  function drawLines() {
    const pre = $('#lines');
    const atBottom = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
    pre.textContent = model.lines.slice(-300).map((e) => `${clock(e.t)} ${e.text}`).join('\n');
    if (atBottom) pre.scrollTop = pre.scrollHeight;
  }

  let scheduled = false;
  function dirty() {
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(() => {
      scheduled = false;
      drawChannels();
      drawServer();
      drawChart(charts.fps, model.fps);
      drawChart(charts.battery, model.battery);
      drawTimeline();
      drawValues();
      drawErrors();
      drawLines();
    });
  }
  // The ages of the connections and the charts' window move on.
  setInterval(dirty, 1000);

  // --- the stream ----------------------------------------------------------

  const streamBadge = $('#stream');
  function streamState(text, kind) {
    streamBadge.textContent = text;
    streamBadge.className = 'badge ' + kind;
  }
  const events = new EventSource('events?token=' + encodeURIComponent(token));
  events.addEventListener('open', () => streamState('live', 'good'));
  events.addEventListener('error', () => {
    if (events.readyState !== EventSource.CLOSED) streamState('reconnecting', 'warn');
  });
  events.addEventListener('snapshot', (e) => load(JSON.parse(e.data)));
  events.addEventListener('line', (e) => {
    onLine(JSON.parse(e.data));
    dirty();
  });
  events.addEventListener('sent', (e) => {
    onSent(JSON.parse(e.data));
    dirty();
  });
  events.addEventListener('state', (e) => {
    model.server = JSON.parse(e.data);
    dirty();
  });
  // Too many pages were opened: this one, the oldest, gave up its place.
  events.addEventListener('evicted', () => {
    events.close();
    streamState('another page took this one\u2019s place: reload to take it back', 'bad');
  });

  // For tests and for a look from the browser's console.
  window.olunPanel = {model, charts, send};
})();
