// The dashboard view of kiv-server: every node's health at a glance, charts
// of up to four series on a real time axis, and the status table.
//
// Everything it shows comes from the server's JSON and text routes:
//   /GetHealth       node states, last readings, usual intervals, latest values
//   /GetSeries       chart points of one node's quantity for a time range,
//                    capped by `points` (the server's M4 reduction keeps every
//                    column's first, last, smallest and largest reading)
//   /GetstatusLeft, /GetstatusRight   the plain-text reports
//   /export          the CSV of the shown range
//   /GetAlerts       the firing count and alerts (a server without the route
//                    shows neither)
// Every zoom, pan or range change asks /GetSeries again for the visible
// range, so detail appears as one zooms in and no extreme is lost. The view
// (series, range, page) lives in the address, so it can be bookmarked and the
// back button returns to the previous one.
(function () {
  'use strict';

  var settings = window.kivSettings || { refreshSeconds: 5, maxPoints: 8192 };
  var UNITS = { airPressure: 'hPa', lumen: 'lx', humidity: '%' };
  var QUANTITIES = ['airPressure', 'lumen', 'humidity'];
  var PRESETS = { '1h': 3600e3, '24h': 86400e3, '7d': 7 * 86400e3, '30d': 30 * 86400e3, all: null };
  var DEFAULT_RANGE = '24h';
  var MAX_SERIES = 4;
  var ROW_HEIGHT = 64;
  var SPARK_AGE_MS = 60000;
  var SPARK_PARALLEL = 3;
  // Health is asked at least every 5 s while the refresh is on, so that
  // states change soon; refreshSeconds 0 turns every refresh off.
  var HEALTH_SECONDS = settings.refreshSeconds > 0 ? Math.max(1, Math.min(settings.refreshSeconds, 5)) : 0;

  var $ = function (id) { return document.getElementById(id); };

  // ---------------------------------------------------------------- helpers

  // Names in natural order: ESP2 before ESP10.
  function naturalCompare(a, b) {
    var ax = String(a).match(/(\d+|\D+)/g) || [];
    var bx = String(b).match(/(\d+|\D+)/g) || [];
    for (var i = 0; i < Math.min(ax.length, bx.length); i++) {
      var x = ax[i], y = bx[i];
      if (x === y) continue;
      var xd = /^\d/.test(x), yd = /^\d/.test(y);
      if (xd && yd) {
        var d = Number(x) - Number(y);
        if (d !== 0) return d;
        return x.length - y.length;
      }
      return x < y ? -1 : 1;
    }
    return ax.length - bx.length;
  }

  function pad(n, w) { var s = String(n); while (s.length < (w || 2)) s = '0' + s; return s; }
  function localTime(ms) {
    if (ms == null) return '';
    var d = new Date(ms);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
           pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }
  function inputTime(ms) { return localTime(ms).replace(' ', 'T'); }
  function ago(ms) {
    if (ms == null) return 'never seen';
    var s = Math.max(0, Math.round(ms / 1000));
    if (s < 90) return s + ' s ago';
    if (s < 5400) return Math.round(s / 60) + ' min ago';
    if (s < 36 * 3600) return Math.round(s / 3600) + ' h ago';
    return Math.round(s / 86400) + ' d ago';
  }
  function duration(ms) {
    if (ms == null) return '';
    if (ms < 120000) return Math.round(ms / 1000) + ' s';
    if (ms < 7200000) return Math.round(ms / 60000) + ' min';
    return Math.round(ms / 3600000) + ' h';
  }
  function withUnit(value, quantity) {
    if (value == null || value === '') return '';
    var unit = UNITS[quantity] || '';
    var n = Number(value);
    var text = isFinite(n) ? String(Math.round(n * 100) / 100) : String(value);
    return unit === '%' ? text + ' %' : text + ' ' + unit;
  }
  function make(tag, props, children) {
    var e = document.createElement(tag);
    if (props) Object.keys(props).forEach(function (k) {
      if (k === 'text') e.textContent = props[k];
      else if (k === 'className') e.className = props[k];
      else e.setAttribute(k, props[k]);
    });
    (children || []).forEach(function (c) { if (c) e.appendChild(c); });
    return e;
  }
  function css(name) { return getComputedStyle(document.documentElement).getPropertyValue(name).trim(); }
  function getJson(url) {
    return fetch(url, { cache: 'no-store' }).then(function (r) {
      if (!r.ok) { var e = new Error(url + ': ' + r.status); e.status = r.status; throw e; }
      return r.json();
    });
  }
  function getText(url) {
    return fetch(url, { cache: 'no-store' }).then(function (r) { return r.ok ? r.text() : ''; });
  }

  // ----------------------------------------------------------------- health

  // The health of every node as /GetHealth gives it, read leniently so that
  // a field the server adds or renames later costs nothing.
  var health = { nodes: [], byName: {}, offset: 0, loaded: false, source: 'none' };
  // -1 stands for "unknown" in the health model's times.
  function num(v) { return v == null || v === '' || Number(v) < 0 ? null : Number(v); }
  function normaliseNode(n) {
    var latest = n.latest || n.values || n.latestValues || {};
    var values = {};
    QUANTITIES.forEach(function (q) {
      var v = latest[q] != null ? latest[q] : n[q];
      if (v != null && v !== '') values[q] = Number(v);
    });
    return {
      name: String(n.name != null ? n.name : n.Nodename),
      state: String(n.state || 'unknown'),
      lastReading: num(n.lastReading != null ? n.lastReading : n.lastSeen),
      usualInterval: num(n.usualInterval),
      silentAfter: num(n.silentAfter),
      lateAfter: num(n.lateAfter),
      readings: num(n.readings),
      registeredAt: num(n.registeredAt != null ? n.registeredAt : n.createTime),
      latest: values,
    };
  }
  function serverNow() { return Date.now() + health.offset; }
  // The state at this moment: a node the server called live or late turns
  // silent here as soon as its window has passed, between two answers.
  function stateNow(node) {
    if ((node.state === 'live' || node.state === 'late') && node.lastReading != null &&
        node.silentAfter != null && serverNow() - node.lastReading > node.silentAfter) return 'silent';
    return node.state;
  }
  function loadHealth() {
    var asked = Date.now();
    return getJson('/GetHealth').then(function (data) {
      var list = Array.isArray(data) ? data : (data.nodes || []);
      if (data.now != null) health.offset = Number(data.now) - (asked + Date.now()) / 2;
      health.source = 'health';
      return list.map(normaliseNode);
    }).catch(function (e) {
      if (e.status !== 404) throw e;
      // A server without the health route: the registered names only.
      health.source = 'names';
      return getText('/GetNodeNameList').then(function (text) {
        return (text.match(/"([^"]*)"/g) || []).map(function (q) {
          return normaliseNode({ name: q.slice(1, -1), state: 'unknown' });
        });
      });
    }).then(function (nodes) {
      nodes.sort(function (a, b) { return naturalCompare(a.name, b.name); });
      health.nodes = nodes;
      health.byName = {};
      nodes.forEach(function (n) { health.byName[n.name] = n; });
      health.loaded = true;
      onHealth();
    });
  }

  // ------------------------------------------------------------- the address

  // The view: which page, which series (node and quantity, at most four) and
  // which range (a preset relative to now, or fixed times in ms).
  var view = { page: 'chart', series: [], range: DEFAULT_RANGE, from: null, to: null };

  function readAddress() {
    var q = new URLSearchParams(location.search);
    var v = { page: q.get('view') === 'status' ? 'status' : 'chart', series: [], range: null, from: null, to: null };
    q.getAll('s').forEach(function (s) {
      var at = s.indexOf(':');
      if (at < 0) return;
      var quantity = s.slice(0, at), node = s.slice(at + 1);
      if (UNITS[quantity] && node && v.series.length < MAX_SERIES) v.series.push({ node: node, q: quantity });
    });
    var from = Number(q.get('from')), to = Number(q.get('to'));
    if (q.has('from') && q.has('to') && isFinite(from) && isFinite(to) && from < to) {
      v.from = from; v.to = to;
    } else {
      v.range = PRESETS.hasOwnProperty(q.get('range')) ? q.get('range') : DEFAULT_RANGE;
    }
    return v;
  }
  function address(v) {
    var q = new URLSearchParams();
    if (v.page === 'status') q.set('view', 'status');
    v.series.forEach(function (s) { q.append('s', s.q + ':' + s.node); });
    if (v.range) q.set('range', v.range);
    else { q.set('from', String(Math.round(v.from))); q.set('to', String(Math.round(v.to))); }
    return location.pathname + '?' + q.toString();
  }
  function copyView(v) {
    return { page: v.page, series: v.series.map(function (s) { return { node: s.node, q: s.q }; }),
             range: v.range, from: v.from, to: v.to };
  }
  // Shows `next` and records it as a new step of the history (or replaces
  // the current step).
  function go(next, replace) {
    view = copyView(next);
    var url = address(view);
    if (replace) history.replaceState(null, '', url); else history.pushState(null, '', url);
    render();
  }
  window.addEventListener('popstate', function () { view = readAddress(); render(); });

  // ------------------------------------------------------------ the node list

  var list = { rows: [], shownFrom: -1, shownTo: -1, filter: '' };
  var sparks = {};   // "quantity:node" -> { at, times, values, asking }
  var sparkQueue = [];
  var sparkAsking = 0;

  function sparkQuantity() { return view.series.length ? view.series[0].q : 'airPressure'; }
  function filtered() {
    var f = list.filter.trim().toLowerCase();
    if (!f) return health.nodes;
    return health.nodes.filter(function (n) {
      return n.name.toLowerCase().indexOf(f) >= 0 || stateNow(n) === f;
    });
  }
  function onChart(name) { return view.series.some(function (s) { return s.node === name; }); }

  function stateBadge(state) { return make('span', { className: 'state ' + state, text: state }); }
  function valuesText(n) {
    return QUANTITIES.filter(function (q) { return n.latest[q] != null; })
      .map(function (q) { return withUnit(n.latest[q], q); }).join(' · ') || 'no values yet';
  }

  function renderRow(li, n) {
    var state = stateNow(n);
    var seen = n.lastReading == null ? 'no reading yet' : 'last seen ' + ago(serverNow() - n.lastReading);
    var firing = firingByNode[n.name] || [];
    var key = n.name + '|' + state + '|' + seen + '|' + valuesText(n) + '|' + onChart(n.name) + '|' +
              view.series.length + '|' + sparkQuantity() + '|' + firingText(n.name);
    if (li.dataset.key === key) return;
    li.dataset.key = key;
    li.className = onChart(n.name) ? 'shown' : '';
    li.textContent = '';
    var seenSpan = make('span', { className: 'seen', text: seen });
    if (n.lastReading != null) seenSpan.title = localTime(n.lastReading);
    var canvas = make('canvas', { className: 'spark', width: '96', height: '40', 'aria-hidden': 'true' });
    var pick = make('button', {
      type: 'button', className: 'pick', 'aria-pressed': String(onChart(n.name)),
      title: 'Show ' + n.name + ' on the chart',
    }, [stateBadge(state), make('span', { className: 'name', text: n.name }), canvas, seenSpan,
        make('span', { className: 'values' }, [
          // The node's firing alerts lead its second line, in words.
          firing.length ? make('span', { className: 'alertmark', title: firingText(n.name),
                                         text: firingCount(firing.length) + ' · ' }) : null,
          document.createTextNode(valuesText(n)),
        ])]);
    pick.addEventListener('click', function () { showNode(n.name); });
    var add = make('button', {
      type: 'button', className: 'add', text: '+', 'aria-label': 'Add ' + n.name + ' to the chart',
    });
    if (view.series.length >= MAX_SERIES) add.disabled = true;
    add.addEventListener('click', function () { addSeries(n.name); });
    li.appendChild(pick);
    li.appendChild(add);
    drawSpark(canvas, n.name);
  }

  // Draws only the rows in sight (and a few beyond), so that a thousand
  // nodes cost a screenful of elements.
  function renderList() {
    var rows = filtered();
    var ul = $('nodeList'), scroll = $('nodeScroll');
    ul.style.height = rows.length * ROW_HEIGHT + 'px';
    var first = Math.max(0, Math.floor(scroll.scrollTop / ROW_HEIGHT) - 4);
    var last = Math.min(rows.length, Math.ceil((scroll.scrollTop + scroll.clientHeight) / ROW_HEIGHT) + 4);
    var keep = {};
    for (var i = first; i < last; i++) keep[rows[i].name] = i;
    Array.prototype.slice.call(ul.children).forEach(function (li) {
      if (!(li.dataset.name in keep)) ul.removeChild(li);
    });
    var have = {};
    Array.prototype.forEach.call(ul.children, function (li) { have[li.dataset.name] = li; });
    for (var j = first; j < last; j++) {
      var n = rows[j];
      var li = have[n.name];
      if (!li) {
        li = make('li');
        li.dataset.name = n.name;
        ul.appendChild(li);
      }
      li.style.top = j * ROW_HEIGHT + 'px';
      li.setAttribute('aria-setsize', String(rows.length));
      li.setAttribute('aria-posinset', String(j + 1));
      renderRow(li, n);
    }
    $('nodeCount').textContent = rows.length + ' of ' + health.nodes.length + ' nodes';
    renderSummary();
    scheduleSparks();
  }

  // The count of nodes per state, in the top bar.
  function renderSummary() {
    var counts = {};
    health.nodes.forEach(function (n) { var s = stateNow(n); counts[s] = (counts[s] || 0) + 1; });
    var parts = ['live', 'late', 'silent', 'never', 'unregistered', 'unknown']
      .filter(function (s) { return counts[s]; }).map(function (s) { return counts[s] + ' ' + s; });
    $('summary').textContent = health.nodes.length + ' nodes' + (parts.length ? ': ' + parts.join(', ') : '');
  }

  // Sparklines of the last 24 hours for the rows in sight only, a few
  // requests at a time, each kept for a minute.
  var sparkTimer = null;
  function scheduleSparks() {
    if (sparkTimer) clearTimeout(sparkTimer);
    sparkTimer = setTimeout(function () {
      sparkTimer = null;
      var q = sparkQuantity();
      sparkQueue = [];
      Array.prototype.forEach.call($('nodeList').children, function (li) {
        var s = sparks[q + ':' + li.dataset.name];
        if (!s || (!s.asking && Date.now() - s.at > SPARK_AGE_MS)) sparkQueue.push(li.dataset.name);
      });
      pumpSparks();
    }, 150);
  }
  function pumpSparks() {
    while (sparkAsking < SPARK_PARALLEL && sparkQueue.length) {
      var name = sparkQueue.shift(), q = sparkQuantity(), key = q + ':' + name;
      var old = sparks[key];
      sparks[key] = { at: Date.now(), times: old ? old.times : [], values: old ? old.values : [], asking: true };
      sparkAsking++;
      var now = serverNow();
      (function (key, name) {
        getJson('/GetSeries?Nodename=' + encodeURIComponent(name) + '&DATAname=' + q +
                '&from=' + Math.round(now - 86400e3) + '&points=384')
          .then(function (s) {
            sparks[key] = { at: Date.now(), times: s.receiveTime.map(Number), values: s.values.map(Number), asking: false, from: now - 86400e3, to: now };
          })
          .catch(function () { sparks[key].asking = false; })
          .then(function () {
            sparkAsking--;
            var li = $('nodeList').querySelector('li[data-name="' + CSS.escape(name) + '"]');
            if (li) drawSpark(li.querySelector('canvas'), name);
            pumpSparks();
          });
      })(key, name);
    }
  }
  function drawSpark(canvas, name) {
    var s = sparks[sparkQuantity() + ':' + name];
    if (!canvas || !s || !s.times.length) return;
    var ctx = canvas.getContext('2d');
    var w = canvas.width, h = canvas.height;
    ctx.clearRect(0, 0, w, h);
    var from = s.from || s.times[0], to = s.to || s.times[s.times.length - 1];
    var lo = Math.min.apply(null, s.values), hi = Math.max.apply(null, s.values);
    if (hi === lo) { hi += 1; lo -= 1; }
    var gap = Math.max((to - from) / 48, 4 * usualInterval(name, s.times));
    ctx.strokeStyle = css('--series0');
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    for (var i = 0; i < s.times.length; i++) {
      var x = (s.times[i] - from) / Math.max(1, to - from) * (w - 2) + 1;
      var y = h - 2 - (s.values[i] - lo) / (hi - lo) * (h - 4);
      if (i === 0 || s.times[i] - s.times[i - 1] > gap) ctx.moveTo(x, y); else ctx.lineTo(x, y);
    }
    ctx.stroke();
  }

  $('filter').addEventListener('input', function (e) { list.filter = e.target.value; $('nodeScroll').scrollTop = 0; renderList(); });
  $('nodeScroll').addEventListener('scroll', function () { renderList(); }, { passive: true });

  // ------------------------------------------------------------- the chart

  var chart = { plot: null, data: [], tables: [], key: '', asked: 0, asking: false, shownFrom: null, shownTo: null, note: '' };

  // The range [from, to] in ms that the view asks for; null ends for "all".
  function wantedRange() {
    if (view.range) {
      var d = PRESETS[view.range];
      if (d == null) return { from: null, to: null };
      var now = serverNow();
      return { from: now - d, to: now };
    }
    return { from: view.from, to: view.to };
  }
  function pointCap() {
    var w = $('plotBox').clientWidth || 800;
    return Math.max(400, Math.min(settings.maxPoints || 8192, 4 * Math.ceil(w)));
  }
  // The usual gap between readings of a node: the health model's figure, or
  // the median gap of the points at hand.
  function usualInterval(name, times) {
    var n = health.byName[name];
    if (n && n.usualInterval) return n.usualInterval;
    var gaps = [];
    for (var i = 1; i < times.length; i++) gaps.push(times[i] - times[i - 1]);
    if (!gaps.length) return 0;
    gaps.sort(function (a, b) { return a - b; });
    return gaps[gaps.length >> 1];
  }
  function seriesUrl(s, from, to, cap) {
    var url = '/GetSeries?Nodename=' + encodeURIComponent(s.node) + '&DATAname=' + s.q + '&points=' + cap;
    if (from != null) url += '&from=' + Math.floor(from);
    if (to != null) url += '&to=' + Math.ceil(to);
    return url;
  }
  // One series' points with a null wherever the gap between two of them is
  // longer than a few usual intervals (and than the reduction's column), so
  // that the line breaks there.
  function withGaps(name, times, values, from, to, cap) {
    var column = from != null && to != null ? (to - from) / (cap / 4) : 0;
    if (!column && times.length > 1) column = (times[times.length - 1] - times[0]) / (cap / 4);
    var limit = Math.max(4 * usualInterval(name, times), 2.5 * column, 1);
    var xs = [], ys = [];
    for (var i = 0; i < times.length; i++) {
      if (i > 0 && times[i] - times[i - 1] > limit) { xs.push((times[i] + times[i - 1]) / 2); ys.push(null); }
      xs.push(times[i]); ys.push(values[i]);
    }
    return [xs, ys];
  }

  function unitsOf(series) {
    var units = [];
    series.forEach(function (s) { if (units.indexOf(UNITS[s.q]) < 0) units.push(UNITS[s.q]); });
    return units;
  }
  function axisLabel(unit) {
    var names = [];
    view.series.forEach(function (s) { if (UNITS[s.q] === unit && names.indexOf(s.q) < 0) names.push(s.q); });
    return names.join(', ') + ' (' + unit + ')';
  }

  function makePlot() {
    if (chart.plot) { chart.plot.destroy(); chart.plot = null; }
    var box = $('plotBox');
    box.textContent = '';
    if (!window.uPlot || !view.series.length) return;
    var units = unitsOf(view.series);
    var colours = [css('--series0'), css('--series1'), css('--series2'), css('--series3')];
    var text = css('--text'), grid = css('--grid');
    var scales = { x: { time: true, range: function (u, min, max) {
      if (chart.shownFrom != null && chart.shownTo != null) return [chart.shownFrom, chart.shownTo];
      return [min, max];
    } } };
    var axes = [{ stroke: text, grid: { stroke: grid }, ticks: { stroke: grid } }];
    units.forEach(function (unit, i) {
      scales[unit] = { range: function (u, min, max) {
        if (min == null || max == null) return [0, 1];
        var span = max - min;
        var padding = span > 0 ? span * 0.05 : Math.max(Math.abs(max) * 0.01, 1);
        return [min - padding, max + padding];
      } };
      axes.push({ scale: unit, side: i === 0 ? 3 : 1, label: axisLabel(unit), stroke: text,
                  grid: { show: i === 0, stroke: grid }, ticks: { stroke: grid }, size: 60 });
    });
    var series = [{}];
    view.series.forEach(function (s, i) {
      series.push({ label: s.node + ' ' + s.q, scale: UNITS[s.q], stroke: colours[i], width: 1.5,
                    spanGaps: false, points: { show: false } });
    });
    var opts = {
      width: box.clientWidth || 600,
      height: box.clientHeight || 300,
      ms: 1,
      scales: scales,
      axes: axes,
      series: series,
      legend: { show: false },
      cursor: { drag: { x: true, y: false, setScale: false }, points: { show: true } },
      hooks: {
        setSelect: [function (u) {
          if (u.select.width < 4) return;
          var from = u.posToVal(u.select.left, 'x'), to = u.posToVal(u.select.left + u.select.width, 'x');
          u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
          zoomTo(from, to);
        }],
        setCursor: [showTooltip],
      },
    };
    chart.plot = new uPlot(opts, chart.data.length ? chart.data : [[]].concat(view.series.map(function () { return []; })), box);
    box.addEventListener('mouseleave', function () { $('tooltip').hidden = true; });
  }

  function showTooltip(u) {
    var tip = $('tooltip');
    var idx = u.cursor.idx;
    if (idx == null || u.cursor.left < 0) { tip.hidden = true; return; }
    var lines = [];
    var t = u.data[0][idx];
    // The nearest reading only when it is near the pointer.
    if (Math.abs(u.valToPos(t, 'x') - u.cursor.left) > 24) { tip.hidden = true; return; }
    view.series.forEach(function (s, i) {
      var v = u.data[i + 1] ? u.data[i + 1][idx] : null;
      if (v != null) lines.push(s.node + ' · ' + s.q + ': ' + withUnit(v, s.q));
    });
    if (!lines.length) { tip.hidden = true; return; }
    tip.textContent = '';
    lines.forEach(function (l) { tip.appendChild(make('div', { text: l })); });
    tip.appendChild(make('div', { className: 'time', text: localTime(t) }));
    tip.hidden = false;
    var box = $('plotBox');
    var left = box.offsetLeft + u.bbox.left / devicePixelRatio + u.cursor.left + 12;
    var top = box.offsetTop + u.bbox.top / devicePixelRatio + u.cursor.top + 12;
    var maxLeft = box.offsetLeft + box.clientWidth - tip.offsetWidth;
    tip.style.left = Math.max(0, Math.min(left, maxLeft)) + 'px';
    tip.style.top = top + 'px';
  }

  // Asks /GetSeries for every series over the wanted range and draws the
  // answer; an answer that arrives after a newer question is dropped.
  function loadChart() {
    var ask = ++chart.asked;
    var range = wantedRange();
    var cap = pointCap();
    var series = view.series.slice();
    if (!series.length) { chart.data = []; makePlot(); note('Pick a node in the list to chart it.'); return Promise.resolve(); }
    chart.asking = true;
    var started = performance.now();
    return Promise.all(series.map(function (s) {
      return getJson(seriesUrl(s, range.from, range.to, cap)).catch(function () { return null; });
    })).then(function (answers) {
      if (ask !== chart.asked) return;
      chart.asking = false;
      chart.tables = answers.map(function (a) {
        return a ? { times: a.receiveTime.map(Number), values: a.values.map(Number) } : { times: [], values: [] };
      });
      chart.cap = cap;
      chart.range = range;
      chart.fetchMs = performance.now() - started;
      draw();
      var empty = chart.tables.every(function (t) { return !t.times.length; });
      var failed = answers.some(function (a) { return a === null; });
      note(failed ? 'Some series could not be read; try again.' : empty ? 'No readings in this range.' : '');
    });
  }

  function draw() {
    var range = chart.range || wantedRange();
    var from = range.from, to = range.to;
    var all = [];
    chart.tables.forEach(function (t) { if (t.times.length) { all.push(t.times[0]); all.push(t.times[t.times.length - 1]); } });
    if (from == null) from = all.length ? Math.min.apply(null, all) : serverNow() - 3600e3;
    if (to == null) to = all.length ? Math.max.apply(null, all) : serverNow();
    if (to <= from) { from -= 30000; to += 30000; }
    chart.shownFrom = from;
    chart.shownTo = to;
    var tables = chart.tables.map(function (t, i) {
      return withGaps(view.series[i].node, t.times, t.values, range.from, range.to, chart.cap || pointCap());
    });
    chart.data = tables.length ? uPlot.join(tables) : [];
    var key = view.series.map(function (s) { return s.q + ':' + s.node; }).join(',') + '|' + document.documentElement.dataset.scheme;
    var painted = performance.now();
    if (!chart.plot || chart.key !== key) {
      chart.key = key;
      makePlot();
    } else {
      chart.plot.setData(chart.data, true);
    }
    chart.paintMs = performance.now() - painted;
    chart.drawn = (chart.drawn || 0) + 1;
    updateCsv();
  }

  function note(text) { $('chartNote').textContent = text; }

  function updateCsv() {
    var link = $('csvLink');
    var q = new URLSearchParams();
    if (view.series.length) q.set('Nodename', view.series[0].node);
    if (chart.shownFrom != null) { q.set('from', String(Math.floor(chart.shownFrom))); q.set('to', String(Math.ceil(chart.shownTo))); }
    q.set('format', 'csv');
    link.href = '/export?' + q.toString();
    link.textContent = view.series.length ? 'CSV of ' + view.series[0].node + ', shown range' : 'CSV of every node';
  }

  // The live part: while a range that ends now is shown, the readings that
  // arrived since the newest one at hand are asked for and appended; the
  // whole range is asked again when it has grown past the point cap.
  function liveChart() {
    if (!view.range || chart.asking || !chart.tables.length || view.page !== 'chart') return Promise.resolve();
    var series = view.series.slice();
    var ask = chart.asked;
    return Promise.all(series.map(function (s, i) {
      var t = chart.tables[i];
      var newest = t && t.times.length ? t.times[t.times.length - 1] : (chart.range.to || serverNow() - 60000);
      return getJson(seriesUrl(s, newest, null, chart.cap)).catch(function () { return null; });
    })).then(function (answers) {
      if (ask !== chart.asked) return;
      var added = 0, grown = false;
      answers.forEach(function (a, i) {
        var t = chart.tables[i];
        if (!a || !t) return;
        var newest = t.times.length ? t.times[t.times.length - 1] : -Infinity;
        var known = 0;
        for (var k = t.times.length - 1; k >= 0 && t.times[k] === newest; k--) known++;
        for (var j = 0; j < a.receiveTime.length; j++) {
          var time = Number(a.receiveTime[j]);
          if (time < newest) continue;
          if (time === newest && known > 0) { known--; continue; }
          t.times.push(time); t.values.push(Number(a.values[j])); added++;
        }
        if (t.times.length > chart.cap * 1.25) grown = true;
      });
      if (grown) return loadChart();
      if (!added && PRESETS[view.range] == null) return;
      var range = wantedRange();
      if (range.from != null) {
        chart.tables.forEach(function (t) {
          var cut = 0;
          while (cut < t.times.length && t.times[cut] < range.from) cut++;
          if (cut) { t.times.splice(0, cut); t.values.splice(0, cut); }
        });
      }
      chart.range = range;
      draw();
    });
  }

  // Zoom and pan: each change asks the server again for the new range.
  function currentSpan() {
    if (chart.shownFrom != null) return { from: chart.shownFrom, to: chart.shownTo };
    var r = wantedRange();
    return { from: r.from != null ? r.from : serverNow() - 86400e3, to: r.to != null ? r.to : serverNow() };
  }
  function zoomTo(from, to, replace) {
    if (!(to > from)) return;
    if (to - from < 1000) { var mid = (from + to) / 2; from = mid - 500; to = mid + 500; }
    var next = copyView(view);
    next.range = null; next.from = Math.floor(from); next.to = Math.ceil(to);
    go(next, replace);
  }
  function zoomBy(factor, centre, replace) {
    var s = currentSpan();
    var c = centre != null ? centre : (s.from + s.to) / 2;
    zoomTo(c - (c - s.from) * factor, c + (s.to - c) * factor, replace);
  }
  function panBy(fraction) {
    var s = currentSpan();
    var shift = (s.to - s.from) * fraction;
    zoomTo(s.from + shift, s.to + shift);
  }
  $('panLeft').addEventListener('click', function () { panBy(-0.5); });
  $('panRight').addEventListener('click', function () { panBy(0.5); });
  $('zoomIn').addEventListener('click', function () { zoomBy(0.5); });
  $('zoomOut').addEventListener('click', function () { zoomBy(2); });
  $('plotBox').addEventListener('keydown', function (e) {
    var handled = true;
    if (e.key === 'ArrowLeft') panBy(-0.25);
    else if (e.key === 'ArrowRight') panBy(0.25);
    else if (e.key === '+' || e.key === '=') zoomBy(0.5);
    else if (e.key === '-') zoomBy(2);
    else handled = false;
    if (handled) e.preventDefault();
  });
  // The wheel zooms around the pointer; one gesture is one step of history.
  var wheelStep = 0;
  $('plotBox').addEventListener('wheel', function (e) {
    if (!chart.plot) return;
    e.preventDefault();
    var u = chart.plot;
    var x = e.clientX - u.over.getBoundingClientRect().left;
    var centre = u.posToVal(Math.max(0, Math.min(x, u.over.clientWidth)), 'x');
    var now = Date.now();
    zoomBy(e.deltaY < 0 ? 0.8 : 1.25, centre, now - wheelStep < 400);
    wheelStep = now;
  }, { passive: false });
  // Touch: one finger pans, two fingers pinch to zoom; the range is asked
  // for when the fingers leave.
  var touch = null;
  $('plotBox').addEventListener('touchstart', function (e) {
    if (!chart.plot) return;
    var u = chart.plot, rect = u.over.getBoundingClientRect();
    var xs = Array.prototype.map.call(e.touches, function (t) { return t.clientX - rect.left; });
    touch = { xs: xs, from: chart.shownFrom, to: chart.shownTo, width: rect.width, moved: false };
  }, { passive: true });
  $('plotBox').addEventListener('touchmove', function (e) {
    if (!touch || !chart.plot) return;
    var rect = chart.plot.over.getBoundingClientRect();
    var xs = Array.prototype.map.call(e.touches, function (t) { return t.clientX - rect.left; });
    var span = touch.to - touch.from, perPx = span / touch.width;
    var from, to;
    if (xs.length >= 2 && touch.xs.length >= 2) {
      var d0 = Math.abs(touch.xs[1] - touch.xs[0]) || 1, d1 = Math.abs(xs[1] - xs[0]) || 1;
      var c0 = touch.from + (touch.xs[0] + touch.xs[1]) / 2 * perPx;
      var newSpan = span * d0 / d1;
      var c1 = (xs[0] + xs[1]) / 2 / touch.width;
      from = c0 - c1 * newSpan; to = from + newSpan;
    } else if (xs.length === 1 && touch.xs.length === 1) {
      var dx = xs[0] - touch.xs[0];
      if (Math.abs(dx) < 8 && !touch.moved) return;
      from = touch.from - dx * perPx; to = touch.to - dx * perPx;
    } else return;
    e.preventDefault();
    touch.moved = true;
    touch.nextFrom = from; touch.nextTo = to;
    chart.shownFrom = from; chart.shownTo = to;
    chart.plot.setScale('x', { min: from, max: to });
  }, { passive: false });
  $('plotBox').addEventListener('touchend', function (e) {
    if (!touch || e.touches.length) return;
    var t = touch;
    touch = null;
    if (t.moved && t.nextFrom != null) zoomTo(t.nextFrom, t.nextTo);
  });

  document.querySelectorAll('.presets button').forEach(function (b) {
    b.addEventListener('click', function () {
      var next = copyView(view);
      next.range = b.dataset.range; next.from = null; next.to = null;
      go(next);
    });
  });
  $('customRange').addEventListener('submit', function (e) {
    e.preventDefault();
    var from = new Date($('fromInput').value).getTime(), to = new Date($('toInput').value).getTime();
    if (!isFinite(from) || !isFinite(to) || from >= to) { note('The custom range needs a start before its end.'); return; }
    zoomTo(from, to);
  });

  // The series under the chart: each with its quantity to change and a
  // button to take it off.
  function renderSeriesList() {
    var ul = $('seriesList');
    ul.textContent = '';
    var colours = [css('--series0'), css('--series1'), css('--series2'), css('--series3')];
    view.series.forEach(function (s, i) {
      var select = make('select', { 'aria-label': 'Quantity of ' + s.node });
      QUANTITIES.forEach(function (q) {
        var o = make('option', { value: q, text: q + ' (' + UNITS[q] + ')' });
        if (q === s.q) o.selected = true;
        select.appendChild(o);
      });
      select.addEventListener('change', function () {
        var next = copyView(view); next.series[i].q = select.value; go(next);
      });
      var remove = make('button', { type: 'button', text: '×', 'aria-label': 'Take ' + s.node + ' ' + s.q + ' off the chart' });
      remove.addEventListener('click', function () {
        var next = copyView(view); next.series.splice(i, 1); go(next);
      });
      var swatch = make('span', { className: 'swatch', 'aria-hidden': 'true' });
      swatch.style.background = colours[i];
      ul.appendChild(make('li', null, [swatch, make('span', { text: s.node }), select, remove]));
    });
    if (view.series.length && view.series.length < MAX_SERIES) {
      var other = QUANTITIES.filter(function (q) {
        return !view.series.some(function (s) { return s.node === view.series[0].node && s.q === q; });
      })[0];
      if (other) {
        var b = make('button', { type: 'button', text: '+ ' + other + ' of ' + view.series[0].node });
        b.addEventListener('click', function () {
          var next = copyView(view); next.series.push({ node: view.series[0].node, q: other }); go(next);
        });
        ul.appendChild(make('li', null, [b]));
      }
    }
  }

  function showNode(name) {
    var next = copyView(view);
    var q = next.series.length ? next.series[0].q : 'airPressure';
    next.series = [{ node: name, q: q }];
    next.page = 'chart';
    go(next);
  }
  function addSeries(name) {
    if (view.series.length >= MAX_SERIES) return;
    var next = copyView(view);
    var q = next.series.length ? next.series[0].q : 'airPressure';
    if (next.series.some(function (s) { return s.node === name && s.q === q; })) return;
    next.series.push({ node: name, q: q });
    go(next);
  }

  // ------------------------------------------------------------- the status

  function averagesOf(report) {
    var out = {};
    var at = report.indexOf('[average data]');
    if (at < 0) return out;
    report.slice(at).split('\n').slice(2).forEach(function (line) {
      var f = line.split(' | ');
      if (f.length === 4) out[f[0]] = { airPressure: f[1], lumen: f[2], humidity: f[3] };
    });
    return out;
  }
  function countsOf(report) {
    var out = {};
    var at = report.indexOf('[number of records]');
    if (at < 0) return out;
    var lines = report.slice(at).split('\n');
    for (var i = 1; i < lines.length && lines[i]; i++) {
      var c = lines[i].lastIndexOf(':');
      if (c > 0) out[lines[i].slice(0, c)] = lines[i].slice(c + 1);
    }
    return out;
  }
  function loadStatus() {
    return Promise.all([getText('/GetstatusLeft'), getText('/GetstatusRight')]).then(function (r) {
      if ($('reportLeft').textContent !== r[0]) $('reportLeft').textContent = r[0];
      if ($('reportRight').textContent !== r[1]) $('reportRight').textContent = r[1];
      var averages = averagesOf(r[0]), counts = countsOf(r[0]);
      var tbody = $('statusTable').tBodies[0];
      var frag = document.createDocumentFragment();
      health.nodes.forEach(function (n) {
        var a = averages[n.name] || {};
        var seen = make('td', { text: n.lastReading == null ? 'never' : ago(serverNow() - n.lastReading) });
        if (n.lastReading != null) seen.title = localTime(n.lastReading);
        var state = make('td', null, [stateBadge(stateNow(n))]);
        if (n.usualInterval) state.title = 'usually every ' + duration(n.usualInterval);
        frag.appendChild(make('tr', null, [
          make('th', { scope: 'row', text: n.name }), state,
          make('td', { className: 'alertcell' + (firingByNode[n.name] ? ' firing' : ''),
                       text: firingText(n.name) || 'none' }),
          seen,
          make('td', { text: n.registeredAt == null ? 'not registered' : localTime(n.registeredAt) }),
          make('td', { className: 'num', text: n.readings != null ? String(n.readings) : (counts[n.name] || '0') }),
          make('td', { className: 'num', text: withUnit(a.airPressure, 'airPressure') }),
          make('td', { className: 'num', text: withUnit(a.lumen, 'lumen') }),
          make('td', { className: 'num', text: withUnit(a.humidity, 'humidity') }),
          make('td', { text: valuesText(n) }),
        ]));
      });
      tbody.textContent = '';
      tbody.appendChild(frag);
    });
  }

  // ------------------------------------------------------------- the alerts

  // Alerts, from a server that has the route (/GetAlerts: {"firing":N,
  // "alerts":[{rule, node, kind, quantity, state, since, value, url}, ...]}):
  // the firing count, always in the top bar ("0 alerts firing"), and a panel
  // with each firing alert, linked to this view's chart of its node around
  // the moment it began (its quantity; humidity for a silent node), shown
  // while something fires. Each node's firing alerts also show in its row of
  // the node list and of the status table. Without the route (404) the
  // count, the panel and the rules tab stay hidden.
  var ALERT_SPAN_MS = 30 * 60 * 1000;
  var alertsMissing = false;
  // The firing alerts by node name, each a list of {rule, quantity}; the
  // key changes whenever one of them does.
  var firingByNode = {}, firingKey = '';
  function alertHref(a) {
    var since = Number(a.since);
    var q = UNITS[a.quantity] ? a.quantity : 'humidity';
    if (!a.node || !isFinite(since)) return a.url || '#';
    return address({ page: 'chart', series: [{ node: a.node, q: q }], range: null,
                     from: since - ALERT_SPAN_MS, to: since + ALERT_SPAN_MS });
  }
  function firingCount(count) { return count + (count === 1 ? ' alert firing' : ' alerts firing'); }
  // A node's firing alerts as one text: "humid-high (humidity), quiet".
  function firingText(name) {
    return (firingByNode[name] || []).map(function (a) {
      return a.rule + (a.quantity ? ' (' + a.quantity + ')' : '');
    }).join(', ');
  }
  function loadAlerts() {
    if (alertsMissing) return Promise.resolve();
    return getJson('/GetAlerts').then(function (data) {
      var alerts = Array.isArray(data) ? data : (data.alerts || []);
      var firing = alerts.filter(function (a) { return !a.state || a.state === 'firing'; });
      var count = data.firing != null ? Number(data.firing) : firing.length;
      var counter = $('alertCount');
      counter.hidden = false;
      counter.textContent = firingCount(count);
      counter.className = 'alertcount' + (count > 0 ? ' firing' : '');
      var panel = $('alerts');
      panel.textContent = '';
      panel.appendChild(make('h2', { text: firingCount(count) }));
      var ul = make('ul');
      var byNode = {};
      firing.forEach(function (a) {
        var since = a.since != null ? ' since ' + localTime(Number(a.since)) : '';
        var what = (a.rule || a.name || '') + (a.kind ? ' (' + (a.quantity || a.kind) + ')' : '');
        var value = a.value != null ? ', value ' + a.value : '';
        var text = [a.node || a.Nodename, what].filter(Boolean).join(': ') + value + since;
        ul.appendChild(make('li', { 'data-rule': a.rule || '', 'data-node': a.node || '' },
                            [make('a', { href: alertHref(a), text: text })]));
        var node = a.node || a.Nodename;
        if (node) (byNode[node] = byNode[node] || []).push({ rule: a.rule || a.name || '', quantity: a.quantity });
      });
      panel.appendChild(ul);
      panel.appendChild(make('p', null, [make('a', { href: '/alerts.html', text: 'Rules and every state' })]));
      panel.hidden = count === 0 && !firing.length;
      var key = JSON.stringify(byNode);
      if (key !== firingKey) {
        firingByNode = byNode;
        firingKey = key;
        if (view.page === 'status') loadStatus(); else renderList();
      }
    }).catch(function (e) {
      if (e.status === 404) {
        alertsMissing = true;
        $('alertCount').hidden = true;
        $('tab-rules').hidden = true;
      } else {
        $('alertCount').textContent = 'alerts could not be read';
        $('alertCount').className = 'alertcount';
      }
      $('alerts').hidden = true;
    });
  }

  // ------------------------------------------------------------- the whole

  function render() {
    var status = view.page === 'status';
    $('chartView').hidden = status;
    $('statusView').hidden = !status;
    $('tab-chart').setAttribute('aria-current', status ? 'false' : 'page');
    $('tab-status').setAttribute('aria-current', status ? 'page' : 'false');
    $('tab-chart').href = address(Object.assign(copyView(view), { page: 'chart' }));
    $('tab-status').href = address(Object.assign(copyView(view), { page: 'status' }));
    document.querySelectorAll('.presets button').forEach(function (b) {
      b.setAttribute('aria-pressed', String(view.range === b.dataset.range));
    });
    if (status) { loadStatus(); return; }
    renderSeriesList();
    renderList();
    var r = view.range ? wantedRange() : { from: view.from, to: view.to };
    if (r.from != null) $('fromInput').value = inputTime(r.from);
    if (r.to != null) $('toInput').value = inputTime(r.to);
    var key = address(view);
    if (key !== chart.loadedFor || !chart.tables.length) {
      chart.loadedFor = key;
      chart.shownFrom = chart.shownTo = null;
      loadChart();
    }
  }
  // Tabs switch pages without a reload.
  ['tab-chart', 'tab-status'].forEach(function (id) {
    $(id).addEventListener('click', function (e) {
      e.preventDefault();
      var next = copyView(view); next.page = id === 'tab-status' ? 'status' : 'chart'; go(next);
    });
  });

  function onHealth() {
    if (!view.series.length && health.nodes.length && !chart.autoPicked) {
      // A first visit shows the first node that has readings.
      chart.autoPicked = true;
      var first = health.nodes.filter(function (n) { return n.lastReading != null; })[0] || health.nodes[0];
      var next = copyView(view);
      next.series = [{ node: first.name, q: 'airPressure' }];
      go(next, true);
      return;
    }
    if (view.page === 'chart') renderList(); else { renderSummary(); loadStatus(); }
  }

  var resizeTimer = null;
  window.addEventListener('resize', function () {
    if (resizeTimer) clearTimeout(resizeTimer);
    resizeTimer = setTimeout(function () {
      var box = $('plotBox');
      if (chart.plot) chart.plot.setSize({ width: box.clientWidth, height: box.clientHeight });
      renderList();
    }, 100);
  });
  var scheme = window.matchMedia('(prefers-color-scheme: dark)');
  document.documentElement.dataset.scheme = scheme.matches ? 'dark' : 'light';
  scheme.addEventListener('change', function () {
    document.documentElement.dataset.scheme = scheme.matches ? 'dark' : 'light';
    if (chart.tables.length) draw();
    Object.keys(sparks).forEach(function (k) { sparks[k].at = 0; });
    renderList();
  });

  // The clock: "last seen" and the states move on every second; health is
  // asked every few seconds, the chart's new readings every refresh.
  var healthTimer = 0, liveTimer = 0;
  setInterval(function () {
    if (document.hidden) return;
    if (view.page === 'chart') renderList();
    healthTimer++; liveTimer++;
    if (HEALTH_SECONDS > 0 && healthTimer >= HEALTH_SECONDS) {
      healthTimer = 0;
      loadHealth().catch(function () {});
      loadAlerts();
    }
    if (settings.refreshSeconds > 0 && liveTimer >= settings.refreshSeconds) {
      liveTimer = 0;
      liveChart();
    }
  }, 1000);

  view = readAddress();
  history.replaceState(null, '', address(view));
  if (!window.uPlot) note('The chart library did not load.');
  render();
  loadHealth().catch(function () { note('The node list could not be read.'); });
  loadAlerts();

  // For the browser tests and the benchmark: the chart and what it drew.
  window.kivDashboard = {
    chart: chart,
    view: function () { return copyView(view); },
    health: health,
    naturalCompare: naturalCompare,
    zoomTo: zoomTo,
  };
})();
