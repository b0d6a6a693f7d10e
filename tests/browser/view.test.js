// The dashboard view (/dashboard) in headless Chromium at a desktop's
// 1280x800 and a phone's 390x844, against one server and small data: the
// time axis shows gaps at their true width, the y axis fits the data, a
// zoom asks the server again and shows every reading and extreme of the
// new range, the back button restores the view, node states change live,
// a thousand nodes cost a screenful of rows and requests, nothing is asked
// of the outside network, axe-core finds no serious accessibility fault, the
// firing count is always in the top bar, a firing alert shows in the alert
// panel (from /GetAlerts), the node list and the status table until it
// clears, and the rules page (/alerts.html), linked from the top bar, edits
// rules and has no serious accessibility fault either.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const SIZES = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];
// The health model's silent window for every node, kept short.
const SILENT_MS = 3000;
const AXE = path.join(__dirname, 'node_modules', 'axe-core', 'axe.min.js');

let server;
let browser;
const now = Date.now();
const MINUTE = 60000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

// GAP: a reading every 10 minutes for 5 days, airPressure from 1000 to
// 1020, none for the 12 hours after reading 299 (readings 300..371).
const gapFirst = now - 5 * DAY - HOUR;
const gapTime = (seq) => gapFirst + seq * 10 * MINUTE;
// LONG: a reading every 10 s for 3 days (25,920 readings, far more than a
// chart's point cap), lumen 300..349 with one peak and one dip in one hour.
const longFirst = now - 3 * DAY - HOUR;
const longTime = (seq) => longFirst + seq * 10000;
const PEAK_SEQ = 12000;
const DIP_SEQ = 12150;
const hourFrom = longTime(PEAK_SEQ - 100);
const hourTo = hourFrom + HOUR;

before(async () => {
  h.settings();
  h.clearTables();
  h.sql(`INSERT INTO nodedata (receiveTime, Nodename, airPressure, lumen, humidity)
         SELECT ${gapFirst} + seq * 600000, 'GAP', 1000 + seq % 21, 300, 40 FROM seq_0_to_720
         WHERE seq < 300 OR seq > 371;
         INSERT INTO nodedata (receiveTime, Nodename, airPressure, lumen, humidity)
         SELECT ${longFirst} + seq * 10000, 'LONG', 1013,
                IF(seq = ${PEAK_SEQ}, 5000, IF(seq = ${DIP_SEQ}, -50, 300 + seq % 50)), 40
         FROM seq_0_to_25919;`);
  server = await h.startServer(`refreshSeconds=1&healthSilentWindow=${SILENT_MS}`);
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) {
    await server.stop();
    fs.rmSync(server.dir, { recursive: true, force: true });
  }
});

// A browser context of the given size whose requests to anything but the
// test server are refused and recorded in `context.outside`; the view must
// never need one.
async function offlineContext(size) {
  const context = await browser.newContext({ viewport: size });
  context.outside = [];
  context.seriesRequests = [];
  await context.route((url) => url.hostname !== '127.0.0.1', async (route) => {
    context.outside.push(route.request().url());
    await route.abort('internetdisconnected');
  });
  context.on('request', (r) => { if (r.url().includes('/GetSeries?')) context.seriesRequests.push(r.url()); });
  return context;
}

// Opens the view at `query` and waits until its chart has drawn an answer.
async function openView(context, query) {
  const page = await context.newPage();
  page.on('pageerror', (e) => { throw e; });
  await page.goto(server.url(`/dashboard?${query}`));
  await waitForDrawing(page, 0);
  return page;
}

// Waits until the chart has drawn more than `count` answers and none is
// awaited; returns the number drawn.
async function waitForDrawing(page, count) {
  await page.waitForFunction((n) => window.kivDashboard && kivDashboard.chart.plot &&
    kivDashboard.chart.drawn > n && !kivDashboard.chart.asking, count);
  return page.evaluate(() => kivDashboard.chart.drawn);
}

test('a 12-hour gap in a 5-day series takes its share of the width, and readings from 1000 to 1020 fill the height', async () => {
  for (const size of SIZES) {
    const context = await offlineContext(size);
    const page = await openView(context, 's=airPressure:GAP&range=all');
    const shown = await page.evaluate(([before, after]) => {
      const u = kivDashboard.chart.plot;
      const dpr = devicePixelRatio;
      const xs = u.data[0], ys = u.data[1];
      const i = xs.indexOf(before), j = xs.indexOf(after);
      let broken = false;
      for (let k = i + 1; k < j; k++) if (ys[k] === null) broken = true;
      // The line's own pixels in the column in the middle of the gap.
      const mid = Math.round((u.valToPos(before, 'x', true) + u.valToPos(after, 'x', true)) / 2);
      const stroke = u.series[1].stroke();
      const probe = document.createElement('canvas').getContext('2d');
      probe.fillStyle = stroke; probe.fillRect(0, 0, 1, 1);
      const [r, g, b] = probe.getImageData(0, 0, 1, 1).data;
      const column = u.ctx.getImageData(mid, u.bbox.top, 1, u.bbox.height).data;
      let linePixels = 0;
      for (let p = 0; p < column.length; p += 4) {
        if (Math.abs(column[p] - r) + Math.abs(column[p + 1] - g) + Math.abs(column[p + 2] - b) < 60) linePixels++;
      }
      return {
        found: i >= 0 && j > i, broken, linePixels,
        gapPx: u.valToPos(after, 'x') - u.valToPos(before, 'x'),
        widthPx: u.bbox.width / dpr,
        fillPx: u.valToPos(1000, 'hPa') - u.valToPos(1020, 'hPa'),
        heightPx: u.bbox.height / dpr,
        label: u.axes[1].label,
      };
    }, [gapTime(299), gapTime(372)]);
    const at = `${size.width}x${size.height}`;
    assert.ok(shown.found, `${at}: the readings around the gap are drawn`);
    assert.ok(shown.broken, `${at}: the line breaks at the gap`);
    assert.equal(shown.linePixels, 0, `${at}: no line is drawn across the gap`);
    assert.ok(shown.gapPx >= shown.widthPx / 10,
              `${at}: the gap spans ${shown.gapPx.toFixed(1)} of ${shown.widthPx.toFixed(1)} px`);
    assert.ok(shown.fillPx >= shown.heightPx / 2,
              `${at}: 1000..1020 fill ${shown.fillPx.toFixed(1)} of ${shown.heightPx.toFixed(1)} px`);
    assert.equal(shown.label, 'airPressure (hPa)');
    // The tooltip of a reading: node, quantity, value with unit, local time.
    const point = await page.evaluate((t) => {
      const u = kivDashboard.chart.plot, r = u.over.getBoundingClientRect();
      return { x: r.left + u.valToPos(t, 'x'), y: r.top + r.height / 2 };
    }, gapTime(100));
    await page.mouse.move(point.x, point.y);
    await page.waitForSelector('#tooltip:not([hidden])');
    const tip = await page.textContent('#tooltip');
    const parts = tip.match(/^GAP · airPressure: (\d+) hPa(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)$/);
    assert.ok(parts, `${at}: the tooltip says "${tip}"`);
    // The reading at the local time shown has the value shown.
    const [, value, ...clock] = parts.map(Number);
    const local = new Date(clock[0], clock[1] - 1, clock[2], clock[3], clock[4], clock[5]).getTime();
    const seq = Math.round((local - gapFirst) / (10 * MINUTE));
    assert.ok(Math.abs(gapTime(seq) - local) < 1000 && Math.abs(seq - 100) <= 3, `${at}: ${tip}`);
    assert.equal(value, 1000 + (seq % 21), `${at}: ${tip}`);
    assert.deepEqual(context.outside, [], `${at}: nothing is asked of the outside network`);
    assert.ok(await page.$eval('#alerts', (e) => e.hidden), `${at}: no alert panel while nothing fires`);
    await page.waitForSelector('#alertCount:text-is("0 alerts firing")', { timeout: 10000 });
    assert.ok(await page.isVisible('header #alertCount'), `${at}: the firing count shows while nothing fires`);
    await context.close();
  }
});

test('zooming into one hour asks the server again and shows all its readings and extremes; back restores the view', async () => {
  const context = await offlineContext(SIZES[0]);
  const page = await openView(context, 's=lumen:LONG&range=all');
  const whole = await page.evaluate(() => {
    const c = kivDashboard.chart, ys = c.plot.data[1].filter((v) => v != null);
    return { points: ys.length, max: Math.max(...ys), min: Math.min(...ys), from: c.shownFrom, to: c.shownTo };
  });
  assert.ok(whole.points < 25920, `the whole series comes reduced (${whole.points} points)`);
  assert.equal(whole.max, 5000, 'the peak survives the reduction');
  assert.equal(whole.min, -50, 'the dip survives the reduction');

  // Drag across the hour on the plot.
  const drawn = await page.evaluate(() => kivDashboard.chart.drawn);
  const box = await page.evaluate(([from, to]) => {
    const u = kivDashboard.chart.plot, r = u.over.getBoundingClientRect();
    return { x0: r.left + u.valToPos(from, 'x'), x1: r.left + u.valToPos(to, 'x'), y: r.top + r.height / 2 };
  }, [hourFrom, hourTo]);
  const asked = context.seriesRequests.length;
  await page.mouse.move(box.x0, box.y);
  await page.mouse.down();
  await page.mouse.move((box.x0 + box.x1) / 2, box.y, { steps: 4 });
  await page.mouse.move(box.x1, box.y, { steps: 4 });
  await page.mouse.up();
  await waitForDrawing(page, drawn);
  const zoomed = await page.evaluate(() => {
    const c = kivDashboard.chart, v = kivDashboard.view();
    const ys = c.plot.data[1].filter((y) => y != null);
    return { view: v, points: ys.length, max: Math.max(...ys), min: Math.min(...ys), href: location.href };
  });
  assert.equal(zoomed.view.range, null);
  const span = zoomed.view.to - zoomed.view.from;
  assert.ok(Math.abs(span - HOUR) < 15 * MINUTE, `about an hour is shown (${span} ms)`);
  const asks = context.seriesRequests.slice(asked).map((u) => new URL(u).searchParams);
  assert.ok(asks.some((q) => q.get('Nodename') === 'LONG' && Number(q.get('from')) === zoomed.view.from &&
                             Number(q.get('to')) === zoomed.view.to),
            'the zoomed range was asked of the server');
  const [[stored]] = h.sql(`SELECT COUNT(*) FROM nodedata WHERE Nodename = 'LONG'
                            AND receiveTime BETWEEN ${zoomed.view.from} AND ${zoomed.view.to}`);
  assert.equal(zoomed.points, Number(stored), 'every reading of the hour is drawn');
  assert.equal(zoomed.max, 5000);
  assert.equal(zoomed.min, -50);
  assert.match(zoomed.href, /from=\d+&to=\d+/, 'the view is in the address');
  const csv = new URL(await page.getAttribute('#csvLink', 'href'), server.url('/')).searchParams;
  assert.deepEqual([csv.get('Nodename'), Number(csv.get('from')), Number(csv.get('to')), csv.get('format')],
                   ['LONG', zoomed.view.from, zoomed.view.to, 'csv'], 'the CSV link is of the shown range');

  const again = await page.evaluate(() => kivDashboard.chart.drawn);
  await page.goBack();
  await waitForDrawing(page, again);
  const back = await page.evaluate(() => ({ view: kivDashboard.view(), from: kivDashboard.chart.shownFrom,
                                            to: kivDashboard.chart.shownTo }));
  assert.equal(back.view.range, 'all');
  assert.deepEqual(back.view.series, [{ node: 'LONG', q: 'lumen' }]);
  assert.equal(back.from, whole.from);
  assert.equal(back.to, whole.to);
  assert.deepEqual(context.outside, []);
  await context.close();
});

test('a node that stops posting shows silent within its window and a second, and live after its next reading', async () => {
  await h.registerNodes(server, 1);
  const [[name]] = h.sql('SELECT Nodename FROM nodestatus ORDER BY createTime DESC LIMIT 1');
  const context = await offlineContext(SIZES[1]);
  const page = await openView(context, `s=airPressure:${name}&range=1h`);
  const stateOf = () => page.evaluate((n) => {
    const li = document.querySelector(`#nodeList li[data-name="${n}"] .state`);
    return li ? li.textContent : null;
  }, name);
  await page.waitForFunction((n) => {
    const s = document.querySelector(`#nodeList li[data-name="${n}"] .state`);
    return s && s.textContent === 'never';
  }, name);
  await h.postReading(server, name, 1013, 300, 40);
  await page.waitForFunction((n) => {
    const s = document.querySelector(`#nodeList li[data-name="${n}"] .state`);
    return s && s.textContent === 'live';
  }, name, { timeout: 10000 });
  const [[last]] = h.sql(`SELECT MAX(receiveTime) FROM nodedata WHERE Nodename = '${name}'`);
  await page.waitForFunction((n) => {
    const s = document.querySelector(`#nodeList li[data-name="${n}"] .state`);
    return s && s.textContent === 'silent';
  }, name, { timeout: SILENT_MS + 10000, polling: 50 });
  const silentAfter = Date.now() - Number(last);
  assert.ok(silentAfter <= SILENT_MS + 1000, `silent ${silentAfter} ms after the reading`);
  assert.ok(silentAfter >= SILENT_MS, `not silent before its window (${silentAfter} ms)`);

  // A node registered while the page is open appears without a reload.
  await h.registerNodes(server, 1);
  const [[newest]] = h.sql('SELECT Nodename FROM nodestatus ORDER BY createTime DESC LIMIT 1');
  await h.postReading(server, name, 1014, 301, 41);
  await page.waitForFunction((n) => {
    const s = document.querySelector(`#nodeList li[data-name="${n}"] .state`);
    return s && s.textContent === 'live';
  }, name, { timeout: 10000 });
  await page.waitForFunction((n) => !!document.querySelector(`#nodeList li[data-name="${n}"]`), newest,
                             { timeout: 10000 });
  assert.equal(await stateOf(), 'live');
  // The chart of the node took the new reading without a reload.
  await page.waitForFunction(() => kivDashboard.chart.plot.data[1].includes(1014), null, { timeout: 10000 });
  assert.match(await page.textContent(`#nodeList li[data-name="${name}"] .values`), /1014 hPa/);
  await context.close();
});

test('every view at both sizes: no serious accessibility fault, touch targets of 44 px on the phone', async () => {
  for (const size of SIZES) {
    const context = await offlineContext(size);
    for (const query of ['s=airPressure:GAP&range=all', 's=airPressure:GAP&range=all&view=status']) {
      const page = await context.newPage();
      await page.goto(server.url(`/dashboard?${query}`));
      if (query.includes('status')) {
        await page.waitForFunction(() => document.querySelectorAll('#statusTable tbody tr').length > 0);
      } else {
        await waitForDrawing(page, 0);
      }
      await page.addScriptTag({ path: AXE });
      const faults = await page.evaluate(async () => {
        const result = await axe.run(document, { resultTypes: ['violations'] });
        return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
          .map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
      });
      assert.deepEqual(faults, [], `${size.width}x${size.height} ${query}`);
      if (size.width < 500) {
        const small = await page.evaluate(() => Array.from(
          document.querySelectorAll('button, input, select, summary, a.tab, .csv a'))
          .filter((e) => e.offsetParent !== null)
          .map((e) => ({ what: e.outerHTML.slice(0, 60), r: e.getBoundingClientRect() }))
          .filter((e) => e.r.height < 44 || e.r.width < 44).map((e) => e.what));
        assert.deepEqual(small, [], `${query}: controls under 44 px`);
      }
      await page.close();
    }
    assert.deepEqual(context.outside, []);
    await context.close();
  }
});

// The view as the docs show it (docs/dashboard-*.png), into the artifacts.
async function screenshots(page, name) {
  const artifacts = h.settings().artifacts;
  for (const size of SIZES) {
    await page.setViewportSize(size);
    for (const status of [false, true]) {
      await page.click(status ? '#tab-status' : '#tab-chart');
      if (status) {
        await page.waitForSelector(`#statusTable tbody tr th:text-is("${name}")`);
      } else {
        await page.waitForFunction(() => kivDashboard.chart.plot && !kivDashboard.chart.asking);
      }
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(artifacts, `dashboard-${status ? 'status' : 'chart'}-${size.width}.png`) });
    }
  }
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.setViewportSize(SIZES[0]);
  await page.click('#tab-chart');
  await page.waitForFunction(() => kivDashboard.chart.plot && !kivDashboard.chart.asking);
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(artifacts, 'dashboard-chart-dark-1280.png') });
  await page.emulateMedia({ colorScheme: 'light' });
}

test('a firing alert shows in the count, the panel (linked to its chart at that moment), the node list and the status table, until it clears', async () => {
  await h.registerNodes(server, 1);
  const [[name]] = h.sql('SELECT Nodename FROM nodestatus ORDER BY createTime DESC LIMIT 1');
  const made = await fetch(server.url('/postAlertRule'), {
    method: 'POST', body: `rule humid-view node=${name} quantity=humidity above=90 for=0s clear=85`,
  });
  assert.equal(made.status, 200, await made.text());
  const context = await offlineContext(SIZES[1]);
  const page = await openView(context, `s=lumen:LONG&range=all`);
  assert.ok(await page.$eval('#alerts', (e) => e.hidden), 'no alert panel while nothing fires');
  await page.waitForSelector('#alertCount:text-is("0 alerts firing")', { timeout: 10000 });
  // The node's cell in the status table's alert column comes to say `text`.
  const statusCellSays = async (text) => {
    await page.click('#tab-status');
    await page.waitForSelector(`#statusTable tbody tr:has(th:text-is("${name}")) td.alertcell:text-is("${text}")`,
                               { timeout: 10000 });
  };
  await statusCellSays('none');
  await page.click('#tab-chart');

  await h.postReading(server, name, 1013, 300, 95);
  const [[at]] = h.sql(`SELECT MAX(receiveTime) FROM nodedata WHERE Nodename = '${name}'`);
  const item = `#alerts:not([hidden]) li[data-rule="humid-view"][data-node="${name}"]`;
  await page.waitForSelector(item, { timeout: 10000 });
  assert.equal(await page.textContent('#alerts h2'), '1 alert firing');
  // The count in the top bar, in words and marked.
  assert.equal(await page.textContent('header #alertCount'), '1 alert firing');
  assert.ok(await page.$eval('#alertCount', (e) => e.classList.contains('firing')));
  assert.match(await page.textContent(item), new RegExp(`^${name}: humid-view \\(humidity\\), value 95 since `));
  // The node's row in the list says it.
  await page.fill('#filter', name);
  const mark = `#nodeList li[data-name="${name}"] .alertmark`;
  await page.waitForSelector(mark);
  assert.equal(await page.textContent(mark), '1 alert firing · ');
  assert.equal(await page.getAttribute(mark, 'title'), 'humid-view (humidity)');
  await page.fill('#filter', '');
  // And its row in the status table.
  await statusCellSays('humid-view (humidity)');
  await page.click('#tab-chart');
  await screenshots(page, name);
  await page.setViewportSize(SIZES[1]);

  const link = new URL(await page.getAttribute(`${item} a`, 'href'), server.url('/'));
  assert.equal(link.pathname, '/dashboard');
  assert.deepEqual(link.searchParams.getAll('s'), [`humidity:${name}`]);
  const from = Number(link.searchParams.get('from')), to = Number(link.searchParams.get('to'));
  assert.ok(from < Number(at) && Number(at) < to, `the linked range ${from}..${to} holds the reading at ${at}`);
  // The link opens the chart of that node and quantity, with the reading.
  // The click loads the page anew: until its script has run there is no
  // kivDashboard to ask.
  await page.click(`${item} a`);
  await page.waitForFunction(() => window.kivDashboard && kivDashboard.chart.plot && kivDashboard.chart.plot.data[1] &&
                                   kivDashboard.chart.plot.data[1].includes(95), null, { timeout: 10000 });
  assert.deepEqual((await page.evaluate(() => kivDashboard.view())).series, [{ node: name, q: 'humidity' }]);

  // Back under the clear value: resolved, the panel hides again and the
  // count says 0.
  await h.postReading(server, name, 1013, 300, 80);
  await page.waitForSelector('#alerts[hidden]', { state: 'attached', timeout: 10000 });
  await page.waitForSelector('#alertCount:text-is("0 alerts firing")', { timeout: 10000 });
  assert.ok(!(await page.$eval('#alertCount', (e) => e.classList.contains('firing'))));
  await statusCellSays('none');
  assert.deepEqual(context.outside, []);
  await context.close();
  const gone = await fetch(server.url('/deleteAlertRule?name=humid-view'), { method: 'POST' });
  assert.equal(gone.status, 200, await gone.text());
});

test('a thousand nodes: natural order, a filter, a screenful of rows and of sparkline requests', async () => {
  h.sql(`INSERT INTO nodestatus (Nodename, createTime) SELECT CONCAT('N', seq), ${now} FROM seq_0_to_999;
         -- ESP2 may be registered by an earlier test already.
         INSERT IGNORE INTO nodestatus (Nodename, createTime) VALUES ('ESP2', ${now}), ('ESP10', ${now});`);
  const context = await offlineContext(SIZES[0]);
  const page = await openView(context, 's=airPressure:GAP&range=24h');
  await page.waitForFunction(() => kivDashboard.health.nodes.length > 1000);
  const order = await page.evaluate(() => kivDashboard.health.nodes.map((n) => n.name));
  assert.ok(order.indexOf('ESP2') < order.indexOf('ESP10'), 'ESP2 before ESP10');
  assert.ok(order.indexOf('N9') < order.indexOf('N10') && order.indexOf('N99') < order.indexOf('N100'));
  const rows = await page.evaluate(() => document.querySelectorAll('#nodeList li').length);
  assert.ok(rows > 5 && rows < 40, `${rows} rows in the document`);
  // Scrolled to the end: the last node is there, and still few rows.
  await page.evaluate(() => { const s = document.getElementById('nodeScroll'); s.scrollTop = s.scrollHeight; });
  await page.waitForFunction(() => !!document.querySelector('#nodeList li[data-name="N999"]'));
  await page.waitForTimeout(1500);
  const sparks = context.seriesRequests.filter((u) => u.includes('points=384')).length;
  assert.ok(sparks < 80, `${sparks} sparkline requests for ${order.length} nodes`);
  assert.ok(await page.evaluate(() => document.querySelectorAll('#nodeList li').length) < 40);
  await page.fill('#filter', 'N99');
  await page.waitForFunction(() => document.querySelectorAll('#nodeList li').length === 11);
  const shown = await page.$$eval('#nodeList li', (lis) => lis.map((li) => li.dataset.name));
  assert.deepEqual(shown.sort(), ['N99', 'N990', 'N991', 'N992', 'N993', 'N994', 'N995', 'N996', 'N997', 'N998', 'N999']);
  await context.close();
});

test('on a touch screen, two fingers pinch to zoom and one finger pans, each asking the server again', async () => {
  const context = await browser.newContext({ viewport: SIZES[1], hasTouch: true, isMobile: true });
  await context.route((url) => url.hostname !== '127.0.0.1', (route) => route.abort());
  const page = await openView(context, 's=lumen:LONG&range=all');
  const cdp = await context.newCDPSession(page);
  const touch = async (type, xs, y) => cdp.send('Input.dispatchTouchEvent', {
    type, touchPoints: xs.map((x, id) => ({ x, y, id })),
  });
  const plot = () => page.evaluate(() => {
    const c = kivDashboard.chart, r = c.plot.over.getBoundingClientRect();
    return { from: c.shownFrom, to: c.shownTo, left: r.left, width: r.width, y: r.top + r.height / 2,
             view: kivDashboard.view(), drawn: c.drawn };
  });
  const before = await plot();
  const mid = before.left + before.width / 2;
  await touch('touchStart', [mid - 40, mid + 40], before.y);
  await touch('touchMove', [mid - 60, mid + 60], before.y);
  await touch('touchMove', [mid - 80, mid + 80], before.y);
  await touch('touchEnd', [], before.y);
  await waitForDrawing(page, before.drawn);
  const pinched = await plot();
  const ratio = (pinched.view.to - pinched.view.from) / (before.to - before.from);
  assert.ok(ratio > 0.4 && ratio < 0.6, `pinching the fingers twice as far apart halves the range (${ratio})`);

  await touch('touchStart', [mid], pinched.y);
  await touch('touchMove', [mid + pinched.width / 8], pinched.y);
  await touch('touchMove', [mid + pinched.width / 4], pinched.y);
  await touch('touchEnd', [], pinched.y);
  await waitForDrawing(page, pinched.drawn);
  const panned = await plot();
  const span = pinched.view.to - pinched.view.from;
  const shift = pinched.view.from - panned.view.from;
  assert.ok(Math.abs(shift - span / 4) < span / 20, `a drag of a quarter of the width moves back a quarter (${shift / span})`);
  assert.ok(Math.abs((panned.view.to - panned.view.from) - span) <= 2, 'panning keeps the span');
  await context.close();
});

test('the rules page: linked from the view\'s top bar at both sizes, adds and deletes rules, no serious accessibility fault', async () => {
  await h.registerNodes(server, 1);
  const [[name]] = h.sql('SELECT Nodename FROM nodestatus ORDER BY createTime DESC LIMIT 1');
  for (const [i, size] of SIZES.entries()) {
    const at = `${size.width}x${size.height}`;
    const context = await offlineContext(size);
    const page = await openView(context, 's=airPressure:GAP&range=all');
    const box = await page.locator('header #tab-rules').boundingBox();
    assert.ok(box && box.x >= 0 && box.y >= 0 && box.x + box.width <= size.width && box.y + box.height <= size.height,
              `${at}: the rules link is in sight (${JSON.stringify(box)})`);
    assert.equal(await page.textContent('#tab-rules'), 'Alert rules');
    await page.click('#tab-rules');
    await page.waitForURL(server.url('/alerts.html'));
    await page.waitForSelector('#statement');
    if (i === 0) {
      // A bad rule is refused with its name; a good one is added and fires.
      await page.fill('#statement', 'rule page-bad node=* quantity=humidity');
      await page.click('#add button[type=submit]');
      await page.waitForSelector('#message.error');
      assert.match(await page.textContent('#message'), /page-bad/);
      await page.fill('#statement', `rule page-made node=${name} quantity=humidity above=90 for=0s clear=85`);
      await page.click('#add button[type=submit]');
      await page.waitForSelector('#message:text-is("done")');
      await page.waitForSelector('#rules tbody td:text-is("page-made")');
      await h.postReading(server, name, 1013, 300, 95);
    }
    // The firing state, so that every table has a row.
    await page.waitForSelector(`#states tbody tr:has(td:text-is("page-made")) td.firing`, { timeout: 15000 });
    await page.addScriptTag({ path: AXE });
    const faults = await page.evaluate(async () => {
      const result = await axe.run(document, { resultTypes: ['violations'] });
      return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
    });
    assert.deepEqual(faults, [], `${at} /alerts.html`);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= size.width, `${at}: the page fits the width (${wide} px)`);
    if (i === SIZES.length - 1) {
      await page.click('button[aria-label="delete page-made"]');
      await page.waitForSelector('#rules tbody td:text-is("page-made")', { state: 'detached' });
    }
    assert.deepEqual(context.outside, []);
    await context.close();
  }
  h.sql("DELETE FROM alertstates; DELETE FROM alertevents; DELETE FROM alertoutbox");
});
