// The pages of velmctl serve. Everything from the database reaches the page as text
// (textContent), never as markup.
'use strict';

const DETECTORS = {1: 'netscan', 2: 'hostscan', 11: 'icmpflood', 12: 'synflood', 13: 'udpflood', 21: 'games', 22: 'p2p'};

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function row(cells) {
  const tr = document.createElement('tr');
  for (const c of cells) {
    if (c instanceof Node) { const td = el('td'); td.appendChild(c); tr.appendChild(td); }
    else if (typeof c === 'number') tr.appendChild(el('td', c, 'num'));
    else tr.appendChild(el('td', c));
  }
  return tr;
}

function pad(n) { return String(n).padStart(2, '0'); }
function localTime(epoch) {
  const d = new Date(epoch * 1000);
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes());
}
function human(v) {
  const units = ['', 'k', 'M', 'G', 'T', 'P'];
  let i = 0;
  while (Math.abs(v) >= 1000 && i < units.length - 1) { v /= 1000; i++; }
  return (i ? v.toFixed(1) : String(Math.round(v * 10) / 10)) + units[i];
}

function showError(message) {
  document.getElementById('error').textContent = message;
}

async function api(path, params) {
  const q = new URLSearchParams(params).toString();
  const r = await fetch('/api/' + path + (q ? '?' + q : ''), {headers: {Accept: 'application/json'}});
  const body = await r.json();
  if (!r.ok) throw new Error(body.error || ('HTTP ' + r.status));
  return body;
}

function clear(tbody) { while (tbody.firstChild) tbody.removeChild(tbody.firstChild); }

// Bars from the zero line, as wide as two thirds of the narrowest step.
function barPlotter(e) {
  const ctx = e.drawingContext, points = e.points;
  const bottom = e.dygraph.toDomYCoord(0, 0);
  let sep = Infinity;
  for (let i = 1; i < points.length; i++) sep = Math.min(sep, points[i].canvasx - points[i - 1].canvasx);
  const width = Math.max(1, Math.floor(sep === Infinity ? 8 : sep * 2 / 3));
  ctx.fillStyle = e.color;
  for (const p of points) {
    if (p.canvasy === undefined || isNaN(p.canvasy)) continue;
    ctx.fillRect(p.canvasx - width / 2, p.canvasy, width, bottom - p.canvasy);
  }
}

// ---- Overview ----
async function overview() {
  const tbody = document.querySelector('#collectors tbody');
  const graphs = [];
  async function load() {
    const data = await api('collectors', {});
    clear(tbody);
    graphs.length = 0;
    for (const c of data.collectors) {
      const link = el('a', c.name === '' ? '(unnamed)' : c.name);
      link.href = '/collector.html?' + new URLSearchParams({collector: c.id}).toString();
      const spark = el('div', null, 'spark');
      const tr = row([c.id, link, c.port, c.state, c.flows_per_s, human(c.bytes_per_s), spark, c.drops_hour]);
      tr.dataset.id = c.id;
      tbody.appendChild(tr);
      graphs.push(new Dygraph(spark, c.sparkline.map(p => [new Date(p[0] * 1000), p[1]]), {
        labels: ['time', 'bytes'], legend: 'never', axes: {x: {drawAxis: false, drawGrid: false}, y: {drawAxis: false, drawGrid: false}},
        interactionModel: {}, fillGraph: true, strokeWidth: 1, valueRange: [0, null]}));
    }
    document.body.dataset.state = 'ready';
  }
  try { await load(); } catch (e) { showError(e.message); }
  window.velm = {graphs};
  setInterval(() => load().catch(e => showError(e.message)), 60000);
}

// ---- Collector ----
function collectorPage() {
  const url = new URLSearchParams(location.search);
  const collector = url.get('collector') || '';
  const state = {range: {}, step: 60, graph: null, selected: null};
  if (url.get('from')) { state.range.from = url.get('from'); if (url.get('to')) state.range.to = url.get('to'); }
  else state.range.last = url.get('last') || '1h';
  for (const k of ['by', 'n', 'sort']) if (url.get(k)) document.getElementById(k).value = url.get(k);
  // The filter lives in the address bar too, so that a narrowed view can be passed on.
  state.where = url.get('where') || '';
  document.getElementById('where').value = state.where;
  window.velm = state;
  function withWhere(params) {
    return state.where.trim() === '' ? params : Object.assign({where: state.where}, params);
  }
  function keepInAddressBar() {
    const q = new URLSearchParams({collector: collector});
    for (const k of ['last', 'from', 'to']) if (state.range[k]) q.set(k, state.range[k]);
    for (const k of ['by', 'n', 'sort']) q.set(k, document.getElementById(k).value);
    if (state.where.trim() !== '') q.set('where', state.where);
    history.replaceState(null, '', '/collector.html?' + q.toString());
  }
  // A drill-down adds the clicked row's term; an "or" in the filter so far keeps its own parentheses.
  function addTerm(term) {
    const w = state.where.trim();
    state.where = w === '' ? term : (/\bor\b/i.test(w) ? '(' + w + ')' : w) + ' and ' + term;
    document.getElementById('where').value = state.where;
    keepInAddressBar();
    load();
  }
  let pending = 0;
  function busy(delta) {
    pending += delta;
    document.body.dataset.state = pending === 0 ? 'ready' : 'loading';
  }

  async function loadTop(range, label) {
    busy(1);
    try {
      const params = Object.assign({collector: collector, by: document.getElementById('by').value,
                                    n: document.getElementById('n').value, sort: document.getElementById('sort').value}, range);
      const data = await api('top', withWhere(params));
      document.getElementById('top-title').textContent = 'Top talkers ' + label;
      const table = document.getElementById('top');
      const head = table.querySelector('thead'), body = table.querySelector('tbody');
      clear(head); clear(body);
      const titles = data.key === 'pair' ? ['source', 'destination'] : [data.title];
      const h = document.createElement('tr');
      for (const t of titles.concat(['bytes', 'packets', 'flows', 'share %'])) h.appendChild(el('th', t, t === titles[0] || titles.includes(t) ? '' : 'num'));
      head.appendChild(h);
      for (const r of data.rows) {
        const tr = row(r.key.concat([r.bytes, r.packets, r.flows, r.share]));
        if (r.term) {
          tr.className = 'drill';
          tr.title = 'add "' + r.term + '" to the filter';
          tr.dataset.term = r.term;
          tr.addEventListener('click', () => addTerm(r.term));
        }
        body.appendChild(tr);
      }
      const notes = document.getElementById('top-notes');
      clear(notes);
      for (const n of data.notes) notes.appendChild(el('li', n));
      state.top = data;
    } catch (e) { showError(e.message); } finally { busy(-1); }
  }

  async function loadFlows(range) {
    busy(1);
    try {
      const data = await api('flows', withWhere(Object.assign({collector: collector, n: 100}, range)));
      const tbody = document.querySelector('#flows tbody');
      clear(tbody);
      for (const f of data.flows)
        tbody.appendChild(row([localTime(f.st), f.proto === null ? '-' : f.proto, f.source === null ? '-' : f.source,
          f.sp === null ? '-' : f.sp, f.destination === null ? '-' : f.destination, f.dp === null ? '-' : f.dp,
          f.bytes, f.packets, f.app === null ? '-' : f.app]));
      const notes = document.getElementById('flows-notes');
      clear(notes);
      for (const n of data.notes) if (n.startsWith('refused')) notes.appendChild(el('li', n));
      state.flows = data;
    } catch (e) { showError(e.message); } finally { busy(-1); }
  }

  async function loadEvents(range) {
    busy(1);
    try {
      const an = await api('anomalies', Object.assign({collector: collector, n: 200}, range));
      const tbody = document.querySelector('#anomalies tbody');
      clear(tbody);
      for (const a of an.anomalies)
        tbody.appendChild(row([localTime(a.time), DETECTORS[a.type] || String(a.type), a.source, a.destination, a.probability, a.incident === null ? '' : a.incident, a.details]));
      const inc = await api('incidents', Object.assign({collector: collector, state: 'all', n: 100}, range));
      const ibody = document.querySelector('#collector-incidents tbody');
      clear(ibody);
      for (const i of inc.incidents) {
        const link = el('a', i.id);
        link.href = '/incidents.html#incident-' + i.id;
        ibody.appendChild(row([link, localTime(i.start), localTime(i.end), i.level, i.source, i.destination, i.state]));
      }
    } catch (e) { showError(e.message); } finally { busy(-1); }
  }

  async function load() {
    showError('');
    keepInAddressBar();
    busy(1);
    try {
      // Minutes up to two days, hours beyond.
      let seconds = 3600;
      if (state.range.last) {
        const m = /^(\d+)([smhdw])$/.exec(state.range.last);
        if (m) seconds = Number(m[1]) * {s: 1, m: 60, h: 3600, d: 86400, w: 604800}[m[2]];
      } else {
        const to = state.range.to ? Number(state.range.to) : Date.now() / 1000;
        seconds = to - Number(state.range.from);
      }
      const step = seconds > 2 * 86400 ? 'hour' : 'minute';
      state.step = step === 'hour' ? 3600 : 60;
      const data = await api('traffic', withWhere(Object.assign({collector: collector, step: step}, state.range)));
      state.traffic = data;
      document.getElementById('title').textContent = 'Collector ' + data.collector + ': ' + data.name;
      document.title = 'velmd: ' + data.name;
      document.getElementById('range').textContent = data.range.from_local + ' .. ' + data.range.to_local + ', per ' + step +
        ': ' + human(data.total.bytes) + 'B, ' + human(data.total.packets) + ' packets' +
        (state.where.trim() === '' ? '' : ' where ' + state.where);
      // Where the range reaches before the whole per-minute history, say so rather than let an
      // older part look quiet.
      const history = document.getElementById('history');
      history.textContent = data.history.hint;
      history.hidden = data.history.hint === '';
      const points = data.points.map(p => [new Date(p[0] * 1000), p[1], p[2]]);
      const full = {from: data.range.from, to: data.range.to};
      const options = {
        labels: ['time', 'bytes', 'packets'], ylabel: 'bytes', y2label: 'packets',
        series: {bytes: {plotter: barPlotter}, packets: {axis: 'y2'}},
        axes: {y: {valueFormatter: human, axisLabelFormatter: human}, y2: {axisLabelFormatter: human}},
        legend: 'follow', labelsKMB: false,
        clickCallback: (e, x) => {
          const from = Math.floor(x / 1000);
          state.selected = from;
          loadTop({from: String(from), to: String(from + state.step)}, 'of the ' + (state.step === 60 ? 'minute ' : 'hour ') + localTime(from));
        },
        zoomCallback: (minX, maxX) => {
          const from = Math.max(full.from, Math.floor(minX / 60000) * 60), to = Math.min(full.to, Math.ceil(maxX / 60000) * 60 + state.step);
          if (from <= full.from && to >= full.to) { loadTop(rangeParams(full), 'of the range'); return; }
          loadTop({from: String(from), to: String(to)}, localTime(from) + ' .. ' + localTime(to));
        },
      };
      if (state.graph) state.graph.destroy();
      state.graph = new Dygraph(document.getElementById('graph'), points, options);
      state.points = points.length;
      await Promise.all([loadTop(rangeParams(full), 'of the range'), loadFlows(rangeParams(full)), loadEvents(rangeParams(full))]);
    } catch (e) { showError(e.message); } finally { busy(-1); }
  }
  function rangeParams(r) { return {from: String(r.from), to: String(r.to)}; }

  for (const b of document.querySelectorAll('button[data-last]'))
    b.addEventListener('click', () => { state.range = {last: b.dataset.last}; load(); });
  document.getElementById('apply').addEventListener('click', () => {
    const f = document.getElementById('from').value, t = document.getElementById('to').value;
    if (!f) { showError('choose the start of the range'); return; }
    state.range = {from: String(Math.floor(new Date(f).getTime() / 1000))};
    if (t) state.range.to = String(Math.floor(new Date(t).getTime() / 1000));
    load();
  });
  document.getElementById('filter-form').addEventListener('submit', (e) => {
    e.preventDefault();
    state.where = document.getElementById('where').value;
    keepInAddressBar();
    load();
  });
  document.getElementById('filter-clear').addEventListener('click', () => {
    state.where = '';
    document.getElementById('where').value = '';
    keepInAddressBar();
    load();
  });
  for (const id of ['by', 'n', 'sort'])
    document.getElementById(id).addEventListener('change', () => {
      keepInAddressBar();
      const r = state.traffic ? rangeParams(state.traffic.range) : state.range;
      loadTop(r, 'of the range');
    });
  load();
}

// ---- Incidents ----
async function incidentsPage() {
  const box = document.getElementById('incidents');
  try {
    const data = await api('incidents', {n: 100});
    if (data.incidents.length === 0) box.appendChild(el('p', 'No open incidents.'));
    for (const i of data.incidents) {
      const div = el('div', null, 'incident');
      div.id = 'incident-' + i.id;
      div.dataset.id = i.id;
      const h = el('h2', null);
      h.appendChild(el('span', 'Incident ' + i.id + ' '));
      h.appendChild(el('span', i.level, 'sev' + i.severity));
      h.appendChild(el('span', ' ' + i.source + ' \u2192 ' + i.destination + ' (' + i.where + ', ' + i.state + ')', 'pair'));
      div.appendChild(h);
      div.appendChild(el('p', localTime(i.start) + ' .. ' + localTime(i.end), 'note'));
      const at = el('table', null, 'alerts');
      const ah = document.createElement('tr');
      for (const t of ['alert', 'collector', 'type', 'start', 'end', 'level', 'probability']) ah.appendChild(el('th', t));
      at.appendChild(ah);
      for (const a of i.alerts) {
        const link = el('a', a.collector_name === null ? String(a.collector) : a.collector_name);
        link.href = '/collector.html?' + new URLSearchParams({collector: a.collector, from: a.start - a.start % 60, to: a.end - a.end % 60 + 60}).toString();
        at.appendChild(row([a.id, link, DETECTORS[a.type] || String(a.type), localTime(a.start), localTime(a.end), a.severity, a.probability]));
      }
      div.appendChild(at);
      if (i.findings.length) {
        const ft = el('table', null, 'findings');
        const fh = document.createElement('tr');
        for (const t of ['finding', 'time', 'type', 'source', 'destination', 'probability', 'details']) fh.appendChild(el('th', t));
        ft.appendChild(fh);
        for (const f of i.findings) ft.appendChild(row([f.id, localTime(f.time), DETECTORS[f.type] || String(f.type), f.source, f.destination, f.probability, f.details]));
        div.appendChild(ft);
      }
      box.appendChild(div);
    }
  } catch (e) { showError(e.message); }
  document.body.dataset.state = 'ready';
}

document.addEventListener('DOMContentLoaded', () => {
  const page = document.body.dataset.page;
  if (page === 'overview') overview();
  else if (page === 'collector') collectorPage();
  else if (page === 'incidents') incidentsPage();
});
